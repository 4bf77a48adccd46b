#!/bin/sh
# Configures and builds Fetchwell in ./build (Release). Extra arguments go to cmake.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build -j"$(nproc)"

#!/bin/sh
# Builds Fetchwell and runs every test.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh
cd build
ctest --output-on-failure -j2 --timeout 900

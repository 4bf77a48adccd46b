#!/bin/sh
# Fails when a tracked C++ file differs from what clang-format (the repo's .clang-format) makes.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "clang-format: all files formatted"

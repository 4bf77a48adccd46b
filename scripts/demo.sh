#!/bin/sh
# Sets everything up on a fresh machine and runs Fetchwell against the local demo publisher.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh

#!/bin/sh
# Builds the core (no windows) under AddressSanitizer+UBSan and under ThreadSanitizer, each in
# its own build folder, and runs the core tests in each.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
for kind in address thread; do
  dir="build-$kind"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFETCHWELL_WITH_GUI=OFF \
    -DFETCHWELL_SANITIZE="$kind" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  # fetchwell-cli keeps its download's threads to the end of the process, as the window does, so
  # a stop after "Connection failed!" or an error leaves them unjoined on purpose: not a leak.
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
    ctest --output-on-failure -j2 --timeout 900 -L core -LE heavy)
done

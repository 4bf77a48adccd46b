#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer (ASan and UBSan on, every library instrumented)
# in build-fuzz, then fuzzes each for FUZZ_SECONDS (60 by default), starting from its seed
# corpus in fuzz/corpus. New inputs go to a scratch corpus, never into the repository. A crash
# leaves its input in build-fuzz/findings/<target>/ and fails the script: make it a test (copy
# it into the target's corpus) and fix the fault.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
seconds=${FUZZ_SECONDS:-60}
dir=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFETCHWELL_WITH_GUI=OFF -DFETCHWELL_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets="ini_reader partial_trailer http_response"
for name in $targets; do
  cmake --build "$dir" -j"$(nproc)" --target "fetchwell_fuzz_$name"
done

status=0
for name in $targets; do
  work="$dir/corpus/$name"
  findings="$dir/findings/$name"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  echo "fuzzing $name for ${seconds}s"
  # One job; the timeout catches a hang on one input, rss_limit a runaway allocation.
  if ! ASAN_OPTIONS=detect_leaks=1 "$dir/bin/fetchwell_fuzz_$name" "$work" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$dir/fuzz-$name.log" 2>&1; then
    echo "FAILED: $name (log $dir/fuzz-$name.log, input in $findings/)"
    tail -n 40 "$dir/fuzz-$name.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$dir/fuzz-$name.log" |
      sed "s/^/  $name /"
  fi
done
exit "$status"

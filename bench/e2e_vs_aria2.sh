#!/bin/bash
# End-to-end speed and memory: fetchwell-cli against aria2c, both fetching the verified demo
# installer (705 MB) from nginx on local ports acting as the 12 demo mirror hosts (15 list
# entries, the last three repeating hosts 10 to 12). aria2c gets a Metalink v4 with the same
# 705 MD5 piece digests and the same URLs (no whole-file hash). The two alternate over RUNS
# runs each, with `sync` between runs; the script prints both medians, the ratio and each
# one's peak memory (maximum resident set).
#
#   bash bench/e2e_vs_aria2.sh [BUILD_DIR [RUNS]]      (defaults: build, 3)
set -euo pipefail

SOURCE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$SOURCE/build}")
RUNS=${2:-3}
WORK="$BUILD/bench-e2e"
CLI="$BUILD/bin/fetchwell-cli"
GENERATOR="$BUILD/bin/fetchwell-demo-installer"
TABLE="$SOURCE/integrity/BlockDigestTable.txt"
FILE_NAME=ef_setup_3.0.0.exe
FILE_SIZE=739053359
SERVED="$WORK/files/$FILE_NAME"
PUBLISHER_STARTED=0

die() {
  echo "e2e_vs_aria2: $*" >&2
  exit 1
}

for tool in "$CLI" "$GENERATOR"; do
  [ -x "$tool" ] || die "missing $tool (build it first: cmake --build $BUILD -j2)"
done
command -v aria2c >/dev/null || die "aria2c is missing (sh scripts/install-deps.sh)"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (sh scripts/install-deps.sh)"
[ -f "$TABLE" ] || die "missing the digest table $TABLE"

publisher() {
  sh "$SOURCE/scripts/publisher.sh" --dir "$WORK/publisher" --base-port "$BASE" \
    --file "$SERVED" "$@"
}

cleanup() {
  [ "$PUBLISHER_STARTED" = 1 ] && publisher stop >/dev/null
  rm -rf "$WORK/run"
}
trap cleanup EXIT

# shellcheck source=bench/aria2_common.sh
. "$SOURCE/bench/aria2_common.sh"

# publisher.sh itself refuses ports already in use, so a failed start just means: try others.
start_publisher() {
  for _ in $(seq 20); do
    BASE=$((30000 + (RANDOM * 32768 + RANDOM) % 25000))
    if publisher start >/dev/null 2>"$WORK/publisher.err"; then
      PUBLISHER_STARTED=1
      return
    fi
  done
  die "could not start nginx on free local ports: $(tail -n 3 "$WORK/publisher.err")"
}

mirror_urls() {
  local p
  for p in $(seq $((BASE + 1)) $((BASE + 12))) $((BASE + 10)) $((BASE + 11)) $((BASE + 12)); do
    echo "http://127.0.0.1:$p/ef/20081112/$FILE_NAME"
  done
}


# run_one NAME: one download into a fresh folder; appends "seconds peak_kib" to NAME.times.
run_one() {
  local name=$1 dir="$WORK/run" timing="$WORK/time.out"
  local -a cmd
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ "$name" = fetchwell ]; then
    cmd=("$CLI")
    while read -r url; do cmd+=(--mirror "$url"); done < <(mirror_urls)
    cmd+=(--quiet "$dir")
  else
    cmd=(aria2c -q -x15 -s15 -k1M --min-split-size=1M --file-allocation=falloc
      --check-integrity=true --realtime-chunk-checksum=true --auto-file-renaming=false
      -d "$dir" -M "$WORK/demo.meta4")
  fi
  sync
  /usr/bin/time -f '%e %M' -o "$timing" "${cmd[@]}" >"$WORK/$name.out" 2>&1 ||
    die "$name failed: $(tail -n 5 "$WORK/$name.out")"
  cmp -s "$SERVED" "$dir/$FILE_NAME" || die "$name produced a file that differs from the served one"
  tail -n 1 "$timing" >>"$WORK/$name.times"
  echo "  $name: $(tail -n 1 "$timing" | awk '{printf "%.2f s, peak %.1f MiB", $1, $2 / 1024}')"
  rm -rf "$dir"
}

median_seconds() { awk '{print $1}' "$WORK/$1.times" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
peak_mib() { awk '$2 > m {m = $2} END {printf "%.1f", m / 1024}' "$WORK/$1.times"; }

mkdir -p "$WORK"
rm -f "$WORK/fetchwell.times" "$WORK/aria2c.times"
make_served_file
start_publisher
mirror_urls | write_metalink "$WORK/demo.meta4"
echo "nginx mirrors on 127.0.0.1:$((BASE + 1))..$((BASE + 12)); $RUNS runs each, alternating"
for ((run = 1; run <= RUNS; run++)); do
  echo "run $run:"
  if ((run % 2)); then
    run_one fetchwell
    run_one aria2c
  else
    run_one aria2c
    run_one fetchwell
  fi
done

fw=$(median_seconds fetchwell)
ar=$(median_seconds aria2c)
echo
echo "median wall time: fetchwell-cli $fw s, aria2c $ar s, ratio fetchwell/aria2c $(awk -v a="$fw" -v b="$ar" 'BEGIN {printf "%.2f", a / b}')"
echo "peak memory:      fetchwell-cli $(peak_mib fetchwell) MiB, aria2c $(peak_mib aria2c) MiB"

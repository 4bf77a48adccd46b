#!/bin/bash
# Home-line speed and memory: fetchwell-cli against aria2c, both fetching the verified demo
# installer (705 MB) from mirrors that behave like real ones seen from a home line
# (fetchwell-bench-home-line: each mirror with its own bandwidth shared by its connections,
# a round trip per connection and per request, and faults after a named scenario). Every run
# of every tool gets fresh mirrors, so no tool meets a mirror the other one already drained or
# turned bad. aria2c gets a Metalink v4 with the same 705 MD5 piece digests and that run's URLs
# (no whole-file hash). The two alternate which goes first, with `sync` between runs.
#
# Per scenario it prints both medians, the ideal time (the file's size over the bandwidth of
# the mirrors that never fail), fetchwell/ideal, fetchwell/aria2c and each one's peak memory
# (maximum resident set). For dead-first it also prints when fetchwell-cli's partial file
# (the file name + ".sl") first appeared, polled every 50 ms. A tool that fails is recorded as
# failed with its time, and the script goes on; logs stay in BUILD_DIR/bench-home-line/logs.
#
#   bash bench/home_line_vs_aria2.sh [BUILD_DIR [RUNS [SCENARIO...]]]
#   (defaults: build, 3, healthy bad trickle dead-first)
set -euo pipefail

SOURCE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$SOURCE/build}")
RUNS=${2:-3}
shift $(($# > 2 ? 2 : $#))
SCENARIOS=("$@")
[ ${#SCENARIOS[@]} -gt 0 ] || SCENARIOS=(healthy bad trickle dead-first)
WORK="$BUILD/bench-home-line"
LOGS="$WORK/logs"
CLI="$BUILD/bin/fetchwell-cli"
GENERATOR="$BUILD/bin/fetchwell-demo-installer"
HOME_LINE="$BUILD/bin/fetchwell-bench-home-line"
TABLE="$SOURCE/integrity/BlockDigestTable.txt"
FILE_NAME=ef_setup_3.0.0.exe
FILE_SIZE=739053359
SERVED="$WORK/files/$FILE_NAME"
# A tool that has not finished after this long has hung: it is stopped and counted as failed.
TOOL_LIMIT_S=900
MIRRORS_PID=
MIRRORS_IN=

die() {
  echo "home_line_vs_aria2: $*" >&2
  exit 1
}

for tool in "$CLI" "$GENERATOR" "$HOME_LINE"; do
  [ -x "$tool" ] || die "missing $tool (build it first: cmake --build $BUILD -j2)"
done
command -v aria2c >/dev/null || die "aria2c is missing (sh scripts/install-deps.sh)"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (sh scripts/install-deps.sh)"
[ -f "$TABLE" ] || die "missing the digest table $TABLE"
for scenario in "${SCENARIOS[@]}"; do
  "$HOME_LINE" --ideal-rate --scenario "$scenario" >/dev/null || die "unknown scenario $scenario"
done

stop_mirrors() {
  [ -n "$MIRRORS_PID" ] || return 0
  # Closing their stdin ends the mirrors; they then print each mirror's bytes on stderr.
  exec {MIRRORS_IN}>&-
  wait "$MIRRORS_PID" || true
  MIRRORS_PID=
}

cleanup() {
  stop_mirrors
  rm -rf "$WORK/run"
}
trap cleanup EXIT

# shellcheck source=bench/aria2_common.sh
. "$SOURCE/bench/aria2_common.sh"

# start_mirrors SCENARIO LOG: fresh mirrors; their URLs in URLS, their report in LOG.
start_mirrors() {
  local scenario=$1 log=$2 out="$WORK/mirrors.out" fifo="$WORK/mirrors.in"
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  "$HOME_LINE" --file "$SERVED" --scenario "$scenario" <"$fifo" >"$out" 2>"$log" &
  MIRRORS_PID=$!
  exec {MIRRORS_IN}>"$fifo"
  for _ in $(seq 300); do
    grep -qx ready "$out" 2>/dev/null && break
    kill -0 "$MIRRORS_PID" 2>/dev/null || die "the mirrors did not start: $(tail -n 3 "$log")"
    sleep 0.1
  done
  grep -qx ready "$out" || die "the mirrors did not say ready"
  mapfile -t URLS < <(grep '^http' "$out")
}


# watch_partial FILE OUT: writes to OUT the seconds from now until FILE first exists.
watch_partial() {
  local file=$1 out=$2 begin
  begin=$(date +%s.%N)
  while [ ! -e "$file" ]; do sleep 0.05; done
  awk -v a="$begin" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f\n", b - a}' >"$out"
}

# run_one SCENARIO TOOL RUN: one download into a fresh folder from fresh mirrors; appends
# "seconds peak_kib ok|failed" to SCENARIO.TOOL.times.
run_one() {
  local scenario=$1 name=$2 run=$3 dir="$WORK/run" timing="$WORK/time.out"
  local tag="$scenario.$name.$run" status=ok watcher='' started=''
  local -a cmd
  rm -rf "$dir"
  mkdir -p "$dir"
  start_mirrors "$scenario" "$LOGS/$tag.mirrors"
  if [ "$name" = fetchwell ]; then
    cmd=("$CLI")
    for url in "${URLS[@]}"; do cmd+=(--mirror "$url"); done
    cmd+=(--quiet "$dir")
  else
    printf '%s\n' "${URLS[@]}" | write_metalink "$WORK/run.meta4"
    cmd=(aria2c -q -s12 -x12 -k1M --min-split-size=1M --file-allocation=falloc
      --realtime-chunk-checksum=true --check-integrity=true --auto-file-renaming=false
      -d "$dir" -M "$WORK/run.meta4")
  fi
  sync
  rm -f "$WORK/started"
  if [ "$name" = fetchwell ] && [ "$scenario" = dead-first ]; then
    watch_partial "$dir/$FILE_NAME.sl" "$WORK/started" &
    watcher=$!
  fi
  if ! /usr/bin/time -f '%e %M' -o "$timing" timeout -s INT -k 30 "$TOOL_LIMIT_S" "${cmd[@]}" \
    >"$LOGS/$tag.out" 2>&1; then
    status=failed
  elif ! cmp -s "$SERVED" "$dir/$FILE_NAME"; then
    status=failed
    echo "the file differs from the served one" >>"$LOGS/$tag.out"
  fi
  if [ -n "$watcher" ]; then
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    [ -s "$WORK/started" ] && started=$(cat "$WORK/started")
    echo "${started:-never}" >>"$WORK/$scenario.$name.started"
  fi
  stop_mirrors
  # /usr/bin/time writes its line last, after any "Command exited with non-zero status".
  echo "$(tail -n 1 "$timing" 2>/dev/null || echo "nan 0") $status" >>"$WORK/$scenario.$name.times"
  printf '  %-9s %s\n' "$name" "$(tail -n 1 "$WORK/$scenario.$name.times" | awk -v s="$started" '{
    line = sprintf("%.2f s, peak %.1f MiB", $1, $2 / 1024)
    if ($3 != "ok") line = line ", FAILED"
    if (s != "") line = line ", download started after " s " s"
    print line }')"
  [ "$status" = ok ] || echo "            (log: $LOGS/$tag.out)"
  rm -rf "$dir"
}

# Medians and peaks over the successful runs only; "-" when there are none.
median_seconds() { awk '$3 == "ok" {print $1}' "$1" | sort -n | awk '{a[NR]=$1} END {if (!NR) print "-"; else print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
peak_mib() { awk '$3 == "ok" && $2 > m {m = $2} END {if (m) printf "%.1f", m / 1024; else print "-"}' "$1"; }
failures() { awk '$3 != "ok" {n++} END {print n + 0}' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'; }

mkdir -p "$WORK" "$LOGS"
make_served_file
echo "fresh mirrors on 127.0.0.1 for every run; $RUNS runs per tool and scenario, alternating"
for scenario in "${SCENARIOS[@]}"; do
  rm -f "$WORK/$scenario".*.times "$WORK/$scenario".*.started
  echo
  echo "== $scenario"
  for ((run = 1; run <= RUNS; run++)); do
    echo " run $run:"
    if ((run % 2)); then
      run_one "$scenario" fetchwell "$run"
      run_one "$scenario" aria2c "$run"
    else
      run_one "$scenario" aria2c "$run"
      run_one "$scenario" fetchwell "$run"
    fi
  done
done

echo
echo "summary (medians over successful runs; ideal = file size / bandwidth of the mirrors that never fail)"
for scenario in "${SCENARIOS[@]}"; do
  rate=$("$HOME_LINE" --ideal-rate --scenario "$scenario")
  ideal=$(awk -v s="$FILE_SIZE" -v r="$rate" 'BEGIN {printf "%.2f", s / r}')
  fw=$(median_seconds "$WORK/$scenario.fetchwell.times")
  ar=$(median_seconds "$WORK/$scenario.aria2c.times")
  echo "== $scenario: ideal $ideal s ($(awk -v r="$rate" 'BEGIN {printf "%.1f", r / 1e6}') MB/s)"
  echo "  median wall time: fetchwell-cli $fw s ($(failures "$WORK/$scenario.fetchwell.times") failed)," \
    "aria2c $ar s ($(failures "$WORK/$scenario.aria2c.times") failed)"
  echo "  fetchwell/ideal $(ratio "$fw" "$ideal"), fetchwell/aria2c $(ratio "$fw" "$ar")"
  echo "  peak memory: fetchwell-cli $(peak_mib "$WORK/$scenario.fetchwell.times") MiB," \
    "aria2c $(peak_mib "$WORK/$scenario.aria2c.times") MiB"
  if [ -f "$WORK/$scenario.fetchwell.started" ]; then
    echo "  fetchwell-cli's partial file appeared after (s): $(tr '\n' ' ' <"$WORK/$scenario.fetchwell.started")"
  fi
done

#!/bin/bash
# The demo publisher script: serving, the report log, starting twice, a taken port, and a
# stop that ends only the nginx it started.
#   bash publisher_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

e2e_init "$1" "$2" publisher
SCRIPT="$E2E_SOURCE/scripts/publisher.sh"
FILE="$E2E_WORK/served.bin"
head -c 3000000 /dev/urandom >"$FILE"
SLEEPER=""

cleanup() {
  local status=$?
  for dir in a b c; do
    sh "$SCRIPT" --dir "$E2E_WORK/$dir" stop >/dev/null 2>&1 || true
  done
  [ -z "$SLEEPER" ] || kill "$SLEEPER" 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT

pub() { sh "$SCRIPT" --dir "$E2E_WORK/$1" --base-port "$2" --file "$FILE" "${@:3}"; }

# Another program may take one of the free ports before nginx binds it: try other ones.
started=""
for attempt in 1 2 3 4 5; do
  base=$(pick_base_port fresh)
  if pub a "$base" start >"$E2E_WORK/start-a.log" 2>&1; then
    started=1
    break
  fi
  log "start on base port $base failed (attempt $attempt): $(cat "$E2E_WORK/start-a.log")"
done
[ -n "$started" ] || fail "start: $(cat "$E2E_WORK/start-a.log")"
url="http://127.0.0.1:$((base + 7))/ef/20081112/$E2E_FILE_NAME"
pid=$(cat "$E2E_WORK/a/nginx.pid")

# Every mirror port serves the file with HEAD and Range; other paths are not found.
for ((p = base + 1; p <= base + 12; p++)); do
  length=$(curl -sfI "http://127.0.0.1:$p/ef/20081112/$E2E_FILE_NAME" |
    tr -d '\r' | sed -n 's/^Content-Length: //Ip')
  [ "$length" = 3000000 ] || fail "HEAD on port $p gave Content-Length '$length'"
done
curl -sf -r 1048576-2097151 "$url" -o "$E2E_WORK/range.bin"
cmp "$E2E_WORK/range.bin" <(tail -c +1048577 "$FILE" | head -c 1048576) || fail "ranged GET"
code=$(curl -s -o /dev/null -w '%{http_code}' -r 1048576-2097151 "$url")
[ "$code" = 206 ] || fail "ranged GET answered $code"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$((base + 1))/other.exe")
[ "$code" = 404 ] || fail "an unknown path answered $code"
log "ok: mirrors serve HEAD and Range"

curl -sf "http://127.0.0.1:$base/downloader/" | grep -q "$E2E_FILE_NAME" || fail "page"
query='name=ember%20fall%20300&start=20240102093015&timezone=-480&times=2&speed=721&version=1.1.0.0'
[ "$(curl -sf "http://127.0.0.1:$base/downloader.php?$query")" = OK ] || fail "report answer"
curl -sf "http://127.0.0.1:$base/downloader.php?second=1" >/dev/null
[ "$(cat "$E2E_WORK/a/logs/report.log")" = "$query
second=1" ] || fail "report log holds: $(cat "$E2E_WORK/a/logs/report.log")"
log "ok: page and report log"

out=$(pub a "$base" start 2>&1) || fail "second start failed: $out"
[[ "$out" == *"already running"* ]] || fail "second start said: $out"
[ "$(cat "$E2E_WORK/a/nginx.pid")" = "$pid" ] || fail "second start replaced nginx"
log "ok: starting twice says so"

if out=$(pub b $((base + 5)) start 2>&1); then fail "a taken port went unnoticed"; fi
[[ "$out" == *"port $((base + 5))"*"already in use"* ]] || fail "taken port said: $out"
kill -0 "$pid" || fail "the first publisher died"
log "ok: a taken port is named"

# A pid file naming some other process must not make stop end that process.
sleep 300 &
SLEEPER=$!
mkdir -p "$E2E_WORK/b"
echo "$SLEEPER" >"$E2E_WORK/b/nginx.pid"
sh "$SCRIPT" --dir "$E2E_WORK/b" stop >/dev/null
kill -0 "$SLEEPER" || fail "stop ended a process it did not start"

sh "$SCRIPT" --dir "$E2E_WORK/a" stop >/dev/null
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "stop left nginx running"
for ((p = base; p <= base + 12; p++)); do
  [ -z "$(ss -Hltn "sport = :$p")" ] || fail "port $p still open after stop"
done
if sh "$SCRIPT" --dir "$E2E_WORK/a" status >/dev/null; then fail "status after stop"; fi
log "ok: stop ends exactly its own nginx"

# --rate 512k holds each 1 MiB block request to about two seconds, also on a kept-alive
# connection (nginx's own first-second allowance let a third to a half of each out at once:
# 1.0 to 1.9 s). Only a lower bound on the sum of three: load can only slow them.
pub c "$base" --rate 512k start >"$E2E_WORK/start-c.log" 2>&1 || fail "start: $(cat "$E2E_WORK/start-c.log")"
took=$(curl -sf -r 0-1048575 -o /dev/null -o /dev/null -o /dev/null -w '%{time_total}\n' \
  "$url" "$url" "$url" | awk '{ sum += $1 } END { print sum }')
awk -v took="$took" 'BEGIN { exit !(took >= 5.2) }' || fail "3 MiB at --rate 512k took only ${took}s"
sh "$SCRIPT" --dir "$E2E_WORK/c" stop >/dev/null
log "ok: --rate throttles block requests (3 x 1 MiB in ${took}s at 512k)"
log "PASS"

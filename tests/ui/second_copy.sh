#!/bin/sh
# A second copy of the program shows its message box, exits with code 0 once the box is
# answered (Return presses its OK button), and leaves the first copy running.
# Run under an X server: xvfb-run -a sh second_copy.sh path/to/fetchwell
set -u
program="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/fetchwell-second-copy-XXXXXX")
first=""
second=""
cleanup() {
  [ -n "$second" ] && kill "$second" 2>/dev/null
  [ -n "$first" ] && kill "$first" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A home of its own: the start-up search must not find (and verify, and start) a finished
# installer in the user's ~/Downloads, nor write the user's record.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" TMPDIR="$work/tmp"
mkdir -p "$HOME/Downloads" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# This build's page lives on the demo publisher's port: send the page view's requests, the
# loopback ones included, to a proxy port where nothing listens (9 is privileged and unused).
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --proxy-server=http://127.0.0.1:9 --proxy-bypass-list=<-loopback>"

"$program" >"$work/first.log" 2>&1 &
first=$!
timeout 60 xdotool search --sync --all --pid "$first" --name '^EF_3.0.0 Downloader$' >/dev/null ||
  fail "the first copy shows no window"

"$program" >"$work/second.log" 2>&1 &
second=$!
box=$(timeout 30 xdotool search --sync --all --onlyvisible --pid "$second" \
  --name '^EF_3.0.0 Downloader$' | head -n 1)
[ -n "$box" ] || fail "the second copy shows no message box"
kill -0 "$second" 2>/dev/null || fail "the second copy ended before its box was answered"
xdotool windowfocus --sync "$box" key Return

# Wait for the second copy to end, at most 30 seconds.
tries=0
while kill -0 "$second" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || fail "the second copy did not end after its box was answered"
  sleep 0.1
done
wait "$second"
code=$?
second=""
[ "$code" -eq 0 ] || fail "the second copy exited with code $code"
kill -0 "$first" 2>/dev/null || fail "the first copy did not survive"
echo "second copy exited with 0; first copy still running"

#!/bin/bash
# End to end: the program starts with the installer already downloaded, checks it and starts
# it; after "Exit" nothing of the program is left running (the web engine's helper processes
# included) but the installer, which holds none of the program's descriptors.
#   bash e2e_exit_clean.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

e2e_init "$1" "$2" exit_clean
trap e2e_cleanup EXIT
# No download here: the program needs no publisher, only a build and the finished file.
e2e_served_file
E2E_BASE_PORT=$(pick_base_port)
e2e_build_program
e2e_fresh_home
e2e_start_display

# The finished file where the record says; a link to the shared copy when the file system
# allows it (the program only reads it and adds the owner's execute bit).
ln "$E2E_SERVED" "$E2E_TARGET" 2>/dev/null || cp "$E2E_SERVED" "$E2E_TARGET"
mkdir -p "$(dirname "$E2E_RECORD")"
printf '[PATH]\npath=%s/\nseconds=60\ntimes=1\nstart=20240101000000\n' "$E2E_DOWNLOADS" \
  >"$E2E_RECORD"

# Every process below pid $1 (children, their children, ...), one per line.
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

session_of() { cut -d' ' -f6 "/proc/$1/stat" 2>/dev/null || true; }
describe() { printf '%s %s\n' "$1" "$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)"; }

# Polls like wait_for, but returns false at the timeout instead of failing.
wait_for_quietly() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

e2e_start_program fetchwell-run.log
wait_for 120 "the main window" main_window_shown
wait_for 300 "the installer to be checked and started" installer_started
wait_for 30 "the installer's window" window_exists "Setup - Emberfall Online"
# The demo installer's window is an xmessage on this test's display.
installer_pid=""
for pid in $(pgrep -x xmessage || true); do
  if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "DISPLAY=$E2E_DISPLAY"; then
    installer_pid=$pid
  fi
done
[ -n "$installer_pid" ] || fail "no process for the installer's window"
log "installer window's process: $installer_pid"
screenshot 1-installer-started

# The program's processes: itself and whatever it started in its own session (the installer
# runs in a session of its own).
program_session=$(session_of "$E2E_APP_PID")
program_pids=("$E2E_APP_PID")
for pid in $(descendants "$E2E_APP_PID"); do
  if [ "$(session_of "$pid")" = "$program_session" ]; then program_pids+=("$pid"); fi
done
for pid in "${program_pids[@]}"; do describe "$pid"; done >"$E2E_ARTIFACTS/program-processes.txt"
log "${#program_pids[@]} processes of the program (list in program-processes.txt)"
ls -l "/proc/$installer_pid/fd" >"$E2E_ARTIFACTS/installer-fds.txt" 2>&1 || true
if grep -q -e memfd -e qtwebengine -e '\.pak' "$E2E_ARTIFACTS/installer-fds.txt"; then
  fail "the installer holds descriptors of the program: $(cat "$E2E_ARTIFACTS/installer-fds.txt")"
fi

none_of_the_program_left() {
  local pid
  for pid in "${program_pids[@]}"; do
    if [ -d "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ]; then
      return 1
    fi
  done
  return 0
}

# "Exit" as a user presses it, with the main window in front of the installer's box.
bring_main_window_forward
wid=$(find_window "$E2E_TITLE")
[ -n "$wid" ] || fail "the main window is missing"
x xdotool mousemove --window "$wid" 520 349 click 1
log "pressed Exit"
exit_pressed=$SECONDS
wait_for 30 "the program to end after Exit" program_ended
# The helpers end within moments once nothing holds their channels to the program; the bound
# is generous for a loaded machine, and the time taken is logged.
if ! wait_for_quietly 15 none_of_the_program_left; then
  for pid in "${program_pids[@]}"; do
    if [ -d "/proc/$pid" ]; then describe "$pid"; fi
  done >"$E2E_ARTIFACTS/left-running.txt"
  fail "processes of the program still run after it ended: $(cat "$E2E_ARTIFACTS/left-running.txt")"
fi
log "ok: no process of the program left, $((SECONDS - exit_pressed)) s after Exit"
kill -0 "$installer_pid" 2>/dev/null || fail "the installer ended with the program"
log "ok: the installer still runs"
kill -TERM "$installer_pid" 2>/dev/null || true
log "PASS"

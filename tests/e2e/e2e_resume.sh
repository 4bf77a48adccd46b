#!/bin/bash
# End to end: the program is killed (SIGKILL) mid-download and started again; it finds its
# record, resumes the partial file without asking, and finishes.
#   bash e2e_resume.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

e2e_init "$1" "$2" resume
trap e2e_cleanup EXIT
e2e_start_publisher_and_build
e2e_fresh_home
e2e_start_display

e2e_start_program fetchwell-run1.log
wait_for 120 "the main window" main_window_shown
wait_for 30 "the \"Save to\" question" window_exists "Save to"
answer_dialog "Save to" Return
wait_for 60 "the partial file" test -f "$E2E_PARTIAL"
wait_for 300 "some blocks stored" stored_at_least 100
screenshot 1-before-kill

kill -KILL "$E2E_APP_PID"
wait "$E2E_APP_PID" 2>/dev/null || true
stored=$(stored_blocks)
log "killed the program with $stored of $E2E_BLOCKS blocks stored"
[ -f "$E2E_PARTIAL" ] || fail "the partial file is gone after the kill"
[ "$stored" -lt "$E2E_BLOCKS" ] || fail "the download finished before the kill; slow the mirrors"
[ "$(record_value times)" = 1 ] || fail "record times is '$(record_value times)' after run 1"
wait_for 20 "the killed window to go" window_gone "$E2E_TITLE"
stored_map=$(status_map)
requests_before=$(wc -l <"$E2E_ACCESS_LOG")

e2e_start_program fetchwell-run2.log
wait_for 120 "the main window again" main_window_shown
wait_for 120 "the download to resume without a question" \
  resumed_without_question $((stored + 20))
screenshot 2-resumed
window_shot 2-resumed-window

wait_for 900 "the download to finish" download_finished
check_finished_download 2
refetched=$(blocks_requested_since "$requests_before" "$stored_map")
[ -z "$refetched" ] || fail "blocks stored before the kill were fetched again: $refetched"
log "ok: no block stored before the kill was fetched again"
bring_main_window_forward
screenshot 3-finished
window_shot 3-finished-window
close_main_window
log "PASS"

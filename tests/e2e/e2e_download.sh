#!/bin/bash
# End to end: a user starts the program, answers the start-up question "Save to" with Yes
# from the keyboard, and the download runs to the installer's start.
#   bash e2e_download.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"

e2e_init "$1" "$2" download
trap e2e_cleanup EXIT
e2e_start_publisher_and_build
e2e_fresh_home
e2e_start_display

e2e_start_program fetchwell.log
wait_for 120 "the main window" main_window_shown
wait_for 30 "the \"Save to\" question" window_exists "Save to"
sleep 2 # the page paints a moment after the window
screenshot 1-start
window_shot 1-start-window
answer_dialog "Save to" Return
wait_for 20 "the question to close" window_gone "Save to"

wait_for 60 "the partial file" test -f "$E2E_PARTIAL"
wait_for 300 "a fifth of the blocks" stored_at_least 140
screenshot 2-mid
window_shot 2-mid-window

wait_for 900 "the download to finish" download_finished
check_finished_download 1
bring_main_window_forward
screenshot 3-finished
window_shot 3-finished-window
close_main_window
log "PASS"

# shellcheck shell=bash
# Shared pieces of the end-to-end tests (sourced by bash scripts, never run alone).
#
# Each test gets: a private publisher on free high ports serving the demo installer, a build
# of the program whose mirror list, page and report host point at that publisher, a fresh
# HOME, and its own Xvfb display with a small window manager. Everything it starts is
# stopped again by `e2e_cleanup`, which the caller installs as an EXIT trap.

E2E_FILE_NAME=ef_setup_3.0.0.exe
E2E_FILE_SIZE=739053359
E2E_TRAILER=729
E2E_BLOCKS=705
E2E_TITLE='EF_3.0.0 Downloader'
E2E_PIDS=()

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }

fail() {
  log "FAIL: $*"
  exit 1
}

# wait_for TIMEOUT_SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local timeout=$1 what=$2
  shift 2
  local deadline=$((SECONDS + timeout))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out after ${timeout}s waiting for: $what"
    sleep 0.2
  done
}

# e2e_init SOURCE BUILD CASE: folders for one test case; sets E2E_SOURCE, E2E_BUILD, E2E_WORK,
# E2E_ARTIFACTS.
e2e_init() {
  E2E_SOURCE=$(realpath "$1")
  E2E_BUILD=$(realpath "$2")
  E2E_CASE=$3
  E2E_WORK="$E2E_BUILD/e2e-work/$E2E_CASE"
  E2E_ARTIFACTS="$E2E_BUILD/e2e-artifacts/$E2E_CASE"
  rm -rf "$E2E_WORK" "$E2E_ARTIFACTS"
  mkdir -p "$E2E_WORK" "$E2E_ARTIFACTS"
  log "work folder $E2E_WORK, artifacts in $E2E_ARTIFACTS"
}

# The served file, made once by the demo installer generator and shared by every case and by
# the heavy C++ tests (tests/support/SharedDemoInstaller.h: same file, same lock); made again
# when the generator is newer than it.
e2e_served_file() {
  local generator="$E2E_BUILD/bin/fetchwell-demo-installer"
  local cache="$E2E_BUILD/test-cache"
  E2E_SERVED="$cache/$E2E_FILE_NAME"
  [ -x "$generator" ] || fail "missing $generator (build the target fetchwell-demo-installer)"
  mkdir -p "$cache"
  (
    flock 9
    if [ "$(stat -c %s "$E2E_SERVED" 2>/dev/null || echo 0)" != "$E2E_FILE_SIZE" ] ||
      [ "$generator" -nt "$E2E_SERVED" ]; then
      log "making the demo installer in $E2E_SERVED"
      "$generator" "$E2E_SERVED.part" >/dev/null
      mv -f "$E2E_SERVED.part" "$E2E_SERVED"
    fi
    chmod 755 "$cache" "$E2E_SERVED"
  ) 9>"$cache/.lock"
  [ "$(stat -c %s "$E2E_SERVED")" = "$E2E_FILE_SIZE" ] || fail "served file has the wrong size"
}

# True when none of the 13 ports from $1 up has a TCP socket of any state on it.
ports_free() {
  local p
  for ((p = $1; p <= $1 + 12; p++)); do
    [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ] || return 1
  done
}

# The first port the system hands out to outgoing connections: ports below it are only ever
# taken by a program that asks for them by number.
ephemeral_low() {
  local low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  echo "$low"
}

# A base port with 13 free ports above it, all below the ephemeral range and clear of the
# demo publisher's 18080..18092: the last one used when still free (so the test build need
# not be rebuilt, unless $1 is "fresh"), else a random one. Another program may still take
# one before the publisher binds it; callers retry with a fresh base then.
pick_base_port() {
  local remembered="$E2E_BUILD/e2e-build/e2e-base-port" base low span
  low=$(ephemeral_low)
  span=$((low - 13 - 20000))
  [ "$span" -gt 100 ] || fail "ephemeral range starts too low ($low) for the test ports"
  if [ "${1:-}" != fresh ] && [ -f "$remembered" ] && base=$(cat "$remembered") && port_base_usable "$base" "$low"; then
    echo "$base"
    return
  fi
  for _ in $(seq 50); do
    base=$((20000 + (RANDOM * 32768 + RANDOM) % span))
    if port_base_usable "$base" "$low"; then
      echo "$base"
      return
    fi
  done
  fail "no 13 free ports found"
}

port_base_usable() {
  local base=$1 low=$2
  [ "$base" -ge 1024 ] && [ $((base + 12)) -lt "$low" ] || return 1
  [ $((base + 12)) -lt 18080 ] || [ "$base" -gt 18092 ] || return 1
  ports_free "$base"
}

# The program built against a publisher on E2E_BASE_PORT: 12 mirror hosts, entries 13 to 15
# repeating hosts 10 to 12, as in the demo build.
e2e_build_program() {
  local dir="$E2E_BUILD/e2e-build" mirrors="" p
  for p in $(seq $((E2E_BASE_PORT + 1)) $((E2E_BASE_PORT + 12))) \
    $((E2E_BASE_PORT + 10)) $((E2E_BASE_PORT + 11)) $((E2E_BASE_PORT + 12)); do
    mirrors="${mirrors:+$mirrors;}http://127.0.0.1:$p/ef/20081112/$E2E_FILE_NAME"
  done
  mkdir -p "$dir"
  (
    flock 9
    log "building the test program for base port $E2E_BASE_PORT in $dir"
    cmake -S "$E2E_SOURCE" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DFETCHWELL_WITH_GUI=ON \
      -DFETCHWELL_WITH_WEBENGINE="${E2E_WEBENGINE:-ON}" -DFETCHWELL_MIRRORS="$mirrors" \
      -DFETCHWELL_PAGE_URL="http://127.0.0.1:$E2E_BASE_PORT/downloader/" \
      -DFETCHWELL_REPORT_HOST="127.0.0.1:$E2E_BASE_PORT" >"$E2E_WORK/configure.log" 2>&1 ||
      { tail -n 30 "$E2E_WORK/configure.log"; exit 1; }
    cmake --build "$dir" --target fetchwell -j2 >"$E2E_WORK/build.log" 2>&1 ||
      { tail -n 40 "$E2E_WORK/build.log"; exit 1; }
    echo "$E2E_BASE_PORT" >"$dir/e2e-base-port"
  ) 9>"$dir.lock" || fail "building the test program failed (logs in $E2E_WORK)"
  E2E_PROGRAM="$dir/bin/fetchwell"
  [ -x "$E2E_PROGRAM" ] || fail "no program at $E2E_PROGRAM"
}

publisher() {
  sh "$E2E_SOURCE/scripts/publisher.sh" --dir "$E2E_WORK/publisher" \
    --base-port "$E2E_BASE_PORT" --file "$E2E_SERVED" --rate "${E2E_RATE:-2m}" "$@"
}

# Ports, the test build and the publisher; another run may take the ports between the check
# and the start, so a failed start tries other ports.
e2e_start_publisher_and_build() {
  e2e_served_file
  for attempt in 1 2 3; do
    if [ "$attempt" = 1 ]; then E2E_BASE_PORT=$(pick_base_port); else E2E_BASE_PORT=$(pick_base_port fresh); fi
    e2e_build_program
    if publisher start >"$E2E_WORK/publisher-start.log" 2>&1; then
      E2E_PUBLISHER_STARTED=1
      E2E_REPORT_LOG="$E2E_WORK/publisher/logs/report.log"
      E2E_ACCESS_LOG="$E2E_WORK/publisher/logs/access.log"
      log "publisher on 127.0.0.1:$E2E_BASE_PORT..$((E2E_BASE_PORT + 12))"
      return
    fi
    log "publisher start failed (attempt $attempt): $(cat "$E2E_WORK/publisher-start.log")"
  done
  fail "could not start the test publisher"
}

# A fresh HOME with a Downloads folder (the first place the start-up search offers) and
# a private runtime folder; the rest of the environment is cleared.
e2e_fresh_home() {
  E2E_HOME="$E2E_WORK/home"
  E2E_DOWNLOADS="$E2E_HOME/Downloads"
  mkdir -p "$E2E_DOWNLOADS" "$E2E_WORK/runtime"
  chmod 700 "$E2E_WORK/runtime"
  E2E_TARGET="$E2E_DOWNLOADS/$E2E_FILE_NAME"
  E2E_PARTIAL="$E2E_TARGET.sl"
  E2E_RECORD="$E2E_HOME/.cache/$E2E_TITLE.tmp"
}

# Xvfb on a display number it picks itself, and matchbox-window-manager on it.
e2e_start_display() {
  local fifo="$E2E_WORK/displayfd"
  rm -f "$fifo"
  Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$fifo" >"$E2E_WORK/xvfb.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 20 "Xvfb to start" test -s "$fifo"
  E2E_DISPLAY=":$(tr -cd '0-9' <"$fifo")"
  log "Xvfb on $E2E_DISPLAY"
  DISPLAY=$E2E_DISPLAY matchbox-window-manager -use_titlebar yes \
    >"$E2E_WORK/wm.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 10 "the window manager" x_has_wm
}

x_has_wm() { DISPLAY=$E2E_DISPLAY xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; }

x() { DISPLAY=$E2E_DISPLAY "$@"; }

# Window id of a visible top-level window whose title matches the extended regex $1
# (empty when none).
find_window_matching() {
  { x xdotool search --onlyvisible --name "$1" 2>/dev/null || true; } | sed -n 1p
}

# Window id of a visible top-level window whose title is exactly $1 (empty when none). The
# main window's title carries the progress in front while a download runs ("11.70% ...").
find_window() {
  local pattern
  pattern="^$(printf '%s' "$1" | sed 's/[].[^$*+?(){}|\\]/\\&/g')\$"
  if [ "$1" = "$E2E_TITLE" ]; then
    pattern="^([0-9.,]+% )?${pattern#^}"
  fi
  find_window_matching "$pattern"
}

window_exists() { [ -n "$(find_window "$1")" ]; }

# Starts the program under test with the fresh HOME; sets E2E_APP_PID.
e2e_start_program() {
  local logname=$1
  env -i PATH="$PATH" HOME="$E2E_HOME" USER="${USER:-root}" LANG=C.UTF-8 \
    TZ="${E2E_TZ:-XST-8}" DISPLAY="$E2E_DISPLAY" XDG_RUNTIME_DIR="$E2E_WORK/runtime" \
    QTWEBENGINE_DISABLE_SANDBOX=1 QT_LOGGING_RULES=qt.webenginecontext.info=false \
    "$E2E_PROGRAM" >"$E2E_ARTIFACTS/$logname" 2>&1 &
  E2E_APP_PID=$!
  E2E_PIDS+=("$E2E_APP_PID")
  log "started $E2E_PROGRAM (pid $E2E_APP_PID)"
}

program_alive() { kill -0 "$E2E_APP_PID" 2>/dev/null; }

main_window_shown() {
  program_alive || fail "the program ended early (log: $E2E_ARTIFACTS)"
  window_exists "$E2E_TITLE"
}

# screenshot NAME: the whole screen into the artifacts; fails when it is blank.
screenshot() {
  local file="$E2E_ARTIFACTS/$1.png" colours
  x import -window root "$file" || fail "screenshot $1 failed"
  colours=$(identify -format %k "$file")
  log "screenshot $file ($colours colours)"
  [ "$colours" -gt 5 ] || fail "screenshot $1 is blank ($colours colours)"
}

# The main window alone, as the screen shows it (a question box in front of it included);
# fails when it is missing or blank.
window_shot() {
  local wid file="$E2E_ARTIFACTS/$1.png" colours info left top width height size
  wid=$(find_window "$E2E_TITLE")
  [ -n "$wid" ] || fail "the main window is missing"
  info=$(x xwininfo -id "$wid") || fail "the main window is missing"
  left=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  top=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  width=$(sed -n 's/.*Width: *//p' <<<"$info")
  height=$(sed -n 's/.*Height: *//p' <<<"$info")
  # The test's window manager stretches every main window to the screen; a fixed-size window
  # is cut back to the size it asked for, which is what a user's desktop shows.
  size=$(x xprop -id "$wid" WM_NORMAL_HINTS |
    sed -n 's/.*program specified maximum size: \([0-9]*\) by \([0-9]*\).*/\1x\2/p')
  [ -n "$size" ] || size="${width}x${height}"
  x import -window root -crop "$size+$left+$top" +repage "$file" || fail "window shot $1 failed"
  colours=$(identify -format %k "$file")
  log "window shot $file ($colours colours, $(identify -format %wx%h "$file"))"
  [ "$colours" -gt 5 ] || fail "the main window is blank in $1 ($colours colours)"
}

# Answers a question box as a user would: brings it forward and presses a key on it.
answer_dialog() {
  local title=$1 key=$2 wid
  wid=$(find_window "$title")
  [ -n "$wid" ] || fail "no window titled \"$title\""
  x xdotool windowactivate --sync "$wid" 2>/dev/null || x xdotool windowfocus --sync "$wid"
  sleep 0.3
  x xdotool key --clearmodifiers "$key"
  log "answered \"$title\" with $key"
}

# Number of blocks marked stored in the partial file's status map (0 when there is none).
stored_blocks() {
  [ -f "$E2E_PARTIAL" ] || { echo 0; return; }
  { tail -c "$E2E_TRAILER" "$E2E_PARTIAL" 2>/dev/null || true; } | cut -c "1-$E2E_BLOCKS" | tr -cd 2 | wc -c
}

# The partial file's status map (705 characters).
status_map() { tail -c "$E2E_TRAILER" "$E2E_PARTIAL" | cut -c "1-$E2E_BLOCKS"; }

# blocks_requested_since LINE MAP: the blocks marked "2" in MAP that a mirror was asked for
# after line LINE of the publisher's access log.
blocks_requested_since() {
  local map=$2 first block
  tail -n "+$(($1 + 1))" "$E2E_ACCESS_LOG" | sed -n 's/.*"bytes=\([0-9]*\)-[0-9]*"$/\1/p' |
    while read -r first; do
      block=$((first / 1048576 + 1))
      if [ "${map:block-1:1}" = 2 ]; then echo "$block"; fi
    done | sort -un | tr '\n' ' '
}

stored_at_least() { [ "$(stored_blocks)" -ge "$1" ]; }

download_finished() {
  program_alive || fail "the program ended during the download"
  [ -f "$E2E_TARGET" ] && [ ! -e "$E2E_PARTIAL" ]
}

report_received() { [ -s "$E2E_REPORT_LOG" ]; }

installer_started() { [ -s "$E2E_DOWNLOADS/installer-started.log" ]; }

record_value() { sed -n "s/^$1=//p" "$E2E_RECORD" | tr -d '\r'; }

# Checks shared by every case once the download is done; $1 is the expected run count.
check_finished_download() {
  local runs=$1 query mode
  cmp "$E2E_SERVED" "$E2E_TARGET" || fail "the downloaded file differs from the served one"
  log "ok: downloaded file is byte-identical to the served one"

  wait_for 60 "the completion report" report_received
  [ "$(wc -l <"$E2E_REPORT_LOG")" -eq 1 ] || fail "expected one report, got: $(cat "$E2E_REPORT_LOG")"
  query=$(head -n 1 "$E2E_REPORT_LOG")
  log "report query: $query"
  # XST-8 is UTC+8: the bias is UTC minus local standard time in minutes.
  [[ "$query" =~ ^name=ember%20fall%20300\&start=[0-9]{14}\&timezone=-480\&times=$runs\&speed=[0-9]+\&version=1\.1\.0\.0$ ]] ||
    fail "unexpected report query: $query"
  log "ok: report query"

  wait_for 60 "the demo installer's mark" installer_started
  log "ok: the installer was started ($(head -n 1 "$E2E_DOWNLOADS/installer-started.log"))"

  [ -f "$E2E_RECORD" ] || fail "no record file at $E2E_RECORD"
  cp "$E2E_RECORD" "$E2E_ARTIFACTS/record.ini"
  mode=$(stat -c %a "$E2E_RECORD")
  [ "$mode" = 600 ] || fail "record file mode is $mode, not 600"
  [ "$(head -n 1 "$E2E_RECORD" | tr -d '\r')" = "[PATH]" ] || fail "record lacks [PATH]"
  [ "$(record_value path)" = "$E2E_DOWNLOADS/" ] ||
    fail "record path is '$(record_value path)', expected '$E2E_DOWNLOADS/'"
  [[ "$(record_value start)" =~ ^[0-9]{14}$ ]] || fail "record start is '$(record_value start)'"
  [ "$(record_value times)" = "$runs" ] || fail "record times is '$(record_value times)'"
  log "ok: record file (mode 600, path, start, times=$runs)"
}

# Closes the main window as a user would (Alt+F4 through the window manager); the program
# writes the seconds into the record and ends.
close_main_window() {
  local wid
  wid=$(find_window "$E2E_TITLE")
  [ -n "$wid" ] || fail "the main window is missing"
  x xdotool windowactivate --sync "$wid" 2>/dev/null || true
  x xdotool key --clearmodifiers alt+F4
  wait_for 30 "the program to end after closing its window" program_ended
  [[ "$(record_value seconds)" =~ ^[0-9]+$ ]] || fail "record seconds is '$(record_value seconds)'"
  cp "$E2E_RECORD" "$E2E_ARTIFACTS/record-after-exit.ini"
  log "ok: closed; record seconds=$(record_value seconds)"
}

program_ended() { ! kill -0 "$E2E_APP_PID" 2>/dev/null; }

e2e_cleanup() {
  local status=$? pid
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${E2E_PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${E2E_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "${E2E_PUBLISHER_STARTED:-0}" = 1 ]; then
    cp "$E2E_WORK/publisher/logs/"*.log "$E2E_ARTIFACTS/" 2>/dev/null || true
    publisher stop >/dev/null 2>&1 || true
  fi
  # The downloaded copies are large; keep them only when a run failed.
  if [ "$status" = 0 ]; then
    rm -rf "$E2E_WORK/home/Downloads"
  fi
  exit "$status"
}

window_gone() { ! window_exists "$1"; }

# True once at least $1 blocks are stored; fails at once if any question box shows up.
resumed_without_question() {
  program_alive || fail "the program ended early"
  window_exists "Save to" && fail "the program asked \"Save to\" instead of resuming"
  window_exists "Browse" && fail "the program opened the folder chooser instead of resuming"
  stored_at_least "$1"
}

# The demo installer opens a box of its own; a user clicks the main window to see it again.
bring_main_window_forward() {
  local wid
  wid=$(find_window "$E2E_TITLE")
  [ -n "$wid" ] || fail "the main window is missing"
  x xdotool windowactivate --sync "$wid" 2>/dev/null || x xdotool windowraise "$wid"
  sleep 1
}

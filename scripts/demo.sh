#!/bin/sh
# Sets everything up on a fresh machine and runs Fetchwell against the local demo publisher:
# installs the packages, builds the programs, makes the demo installer once, starts the demo
# publisher when it is not running, then runs the window in the foreground.
set -eu
cd "$(dirname "$0")/.."

DEMO_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/fetchwell-demo"
SERVED="$DEMO_DIR/files/ef_setup_3.0.0.exe"
SERVED_SIZE=739053359

sh scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target fetchwell fetchwell-cli fetchwell-demo-installer

if [ "$(stat -c %s "$SERVED" 2>/dev/null || echo 0)" != "$SERVED_SIZE" ]; then
  echo "Making the demo installer in $SERVED ..."
  mkdir -p "$(dirname "$SERVED")"
  # Written under a temporary name so an interrupted run never leaves a short file behind.
  build/bin/fetchwell-demo-installer "$SERVED.part"
  mv -f "$SERVED.part" "$SERVED"
fi

if ! sh scripts/publisher.sh status >/dev/null; then
  sh scripts/publisher.sh start
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No graphical display here (DISPLAY is not set); run this from a desktop session." >&2
  echo "The demo publisher keeps running; stop it with: sh scripts/publisher.sh stop" >&2
  exit 1
fi

# The web view's sandbox cannot run as root; a root session gets the page without it.
if [ "$(id -u)" = 0 ]; then
  QTWEBENGINE_DISABLE_SANDBOX=1
  export QTWEBENGINE_DISABLE_SANDBOX
fi

# Quiet the web engine's start-up report on the terminal.
QT_LOGGING_RULES="${QT_LOGGING_RULES:-qt.webenginecontext.info=false}"
export QT_LOGGING_RULES

echo "Starting Fetchwell. The demo publisher keeps running afterwards;"
echo "stop it with: sh scripts/publisher.sh stop"
status=0
build/bin/fetchwell || status=$?
exit "$status"

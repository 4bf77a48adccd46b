#!/bin/sh
# Installs the Debian packages Fetchwell needs to build, test and run its demo.
# Idempotent and quiet when everything is there; as root it runs apt-get directly,
# otherwise through sudo. Waits for the apt lock instead of failing on it.
set -eu

PACKAGES="build-essential cmake pkg-config git curl ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev
  libcurl4-openssl-dev libx11-dev libxkbcommon-dev libgl-dev
  qt6-base-dev qt6-webengine-dev fonts-dejavu-core
  nginx xvfb xdotool x11-utils imagemagick aria2 matchbox-window-manager clang-format
  time iproute2 openssl clang-14 libclang-rt-14-dev dpkg-dev file"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
# shellcheck disable=SC2086
$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends $missing >/dev/null

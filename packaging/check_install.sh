#!/bin/sh
# Installs the build into a scratch prefix and checks that the programs, the menu entry and
# its icons land where a desktop looks for them.
#   sh check_install.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
for f in bin/fetchwell bin/fetchwell-cli share/applications/fetchwell.desktop \
  share/icons/hicolor/scalable/apps/fetchwell.svg share/icons/hicolor/48x48/apps/fetchwell.png \
  share/icons/hicolor/256x256/apps/fetchwell.png; do
  [ -s "$prefix/$f" ] || { echo "missing: $f"; status=1; }
done
for f in bin/fetchwell bin/fetchwell-cli; do
  [ -x "$prefix/$f" ] || { echo "not executable: $f"; status=1; }
done
entry="$prefix/share/applications/fetchwell.desktop"
for line in '[Desktop Entry]' 'Type=Application' 'Exec=fetchwell' 'Icon=fetchwell'; do
  grep -qxF "$line" "$entry" || { echo "desktop entry lacks: $line"; status=1; }
done
exit "$status"

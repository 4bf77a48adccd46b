#!/bin/sh
# Builds the Debian package of the build with cpack, then checks its files, its control
# fields and that apt would install it on this system.
#   sh check_deb.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
  cat "$out/cpack.log"
  echo "cpack failed"
  exit 1
fi
set -- "$out"/fetchwell_*.deb
[ -f "$1" ] || { cat "$out/cpack.log"; echo "no package in $out"; exit 1; }
deb=$1
echo "package: $(basename "$deb")"

status=0
dpkg-deb -c "$deb" | awk '{ print $NF }' >"$out/files"
for f in ./usr/bin/fetchwell ./usr/bin/fetchwell-cli ./usr/share/applications/fetchwell.desktop \
  ./usr/share/icons/hicolor/scalable/apps/fetchwell.svg \
  ./usr/share/icons/hicolor/48x48/apps/fetchwell.png \
  ./usr/share/icons/hicolor/256x256/apps/fetchwell.png; do
  grep -qxF "$f" "$out/files" || { echo "missing from the package: $f"; status=1; }
done
dpkg-deb -c "$deb" | grep -E ' \./usr/bin/fetchwell(-cli)?$' | grep -q '^-rwxr-xr-x' ||
  { echo "the programs are not executable"; status=1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = fetchwell ] || { echo "Package: $(field Package)"; status=1; }
[ -n "$(field Version)" ] || { echo "no Version"; status=1; }
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  { echo "Architecture: $(field Architecture)"; status=1; }
case "$(field Maintainer)" in
  *Fetchwell*'<'*@*'>') ;;
  *) echo "Maintainer: $(field Maintainer)"; status=1 ;;
esac
depends=$(field Depends)
echo "Depends: $depends"
# From the libraries the programs link (shlibdeps) and the one added by hand.
for dependency in libc6 libcurl4 libqt6widgets6 libqt6webenginecore6-bin; do
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qxF "$dependency" ||
    { echo "Depends lacks $dependency"; status=1; }
done

if ! apt-get install --simulate -o Debug::NoLocking=1 "$deb" >"$out/apt.log" 2>&1; then
  cat "$out/apt.log"
  echo "apt-get install --simulate failed"
  status=1
fi
grep -q '^Inst fetchwell ' "$out/apt.log" || { cat "$out/apt.log"; echo "apt would not install it"; status=1; }
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer. The Debian package of the normal
# build is unpacked into a scratch root and its programs started from there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

# The package: built by cpack, unpacked without installing, its programs run from there.
package="$top/build/release/package"
rm -rf "$package"
cpack --config build/release/CPackConfig.cmake -G DEB -B "$package" >/dev/null
deb=$(ls "$package"/tarvik_*.deb)
root="$package/root"
dpkg -x "$deb" "$root"
"$root/usr/bin/tarvik-cli" --help >/dev/null
"$root/usr/bin/tarvik-sim" --help >/dev/null
env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/tarvik" --version
for f in usr/share/applications/tarvik.desktop usr/share/icons/hicolor/128x128/apps/tarvik.png \
  usr/share/tarvik/user-guide.html; do
  [[ -s "$root/$f" ]] || { echo "package lacks $f" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' ||
  { echo "package declares no Qt dependency" >&2; exit 1; }
echo "package $(basename "$deb") unpacks and starts"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The fuzz targets of the file readers, a short fixed number of runs on the committed corpus.
"$top/scripts/fuzz.sh"

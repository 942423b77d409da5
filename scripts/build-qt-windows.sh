#!/usr/bin/env bash
# Builds Qt 6 for Windows (mingw-w64, shared libraries): Core, Gui, Widgets and the windows
# platform plugin, from Debian's own qt6-base source package of the installed Qt's version
# (apt-get source; nothing is downloaded from elsewhere), with only what tarvik uses. The
# result is kept outside the repository, in ~/.cache/tarvik/qt6-mingw-VERSION (or
# $TARVIK_QT_CACHE/qt6-mingw-VERSION), and built only where it is absent. Prints its folder.
# Usage: scripts/build-qt-windows.sh [JOBS]; scripts/build-qt-windows.sh --cached prints the
# folder only when it is built already (else exits with 1, building nothing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cached_only=0
[[ ${1:-} == --cached ]] && { cached_only=1; shift; }
jobs=${1:-$(nproc)}
version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
version=${version%%[+-]*}  # 6.4.2
cache=${TARVIK_QT_CACHE:-$HOME/.cache/tarvik}
prefix="$cache/qt6-mingw-$version"
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi
((cached_only)) && exit 1
"$top/scripts/install-deps.sh" "$top/scripts/packages-windows.txt" >&2

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
# The source packages of the suite the system installs from.
if ! apt-cache showsrc qt6-base >/dev/null 2>&1 || [[ -z $(apt-cache showsrc qt6-base 2>/dev/null) ]]; then
  suites=$(grep -h '^Suites:' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 | cut -d: -f2)
  $sudo tee /etc/apt/sources.list.d/tarvik-deb-src.sources >/dev/null <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites:${suites:- bookworm}
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  $sudo apt-get update -qq >&2
fi

work="$cache/qt6-mingw-$version.work"
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt-get source -qq "qt6-base=$(dpkg-query -W -f='${Version}' qt6-base-dev)" >&2)
src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'qt6-base-*' | head -n 1)
[[ -d "$src" ]] || { echo "no qt6-base source unpacked in $work" >&2; exit 1; }

# Qt's own host tools (moc, rcc, uic) are the installed Linux Qt's. Without OpenGL (the window
# paints with the raster engine), so without its dynamic loading either; fonts through GDI (no
# Direct2D or DirectWrite); and without tablet events, whose Wintab header Debian's source
# leaves out.
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
  -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF -DQT_GENERATE_SBOM=OFF \
  -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF \
  -DFEATURE_printsupport=OFF -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF \
  -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF -DFEATURE_system_zlib=OFF \
  -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
  -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_jpeg=OFF \
  -DFEATURE_sql_sqlite=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF \
  -DFEATURE_direct2d=OFF -DFEATURE_directwrite=OFF -DFEATURE_directwrite3=OFF \
  -DFEATURE_accessibility=ON \
  -DFEATURE_dynamicgl=OFF -DFEATURE_tabletevent=OFF >&2
cmake --build "$work/build" -j "$jobs" >&2
cmake --install "$work/build" >&2
rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"

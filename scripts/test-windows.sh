#!/usr/bin/env bash
# The Windows build: tarvik-cli.exe and the tests cross-built with mingw-w64 (build/windows),
# the tests run under wine, then tarvik-cli.exe against the Linux virtual programmer through
# a COM port of the build's wine prefix (dosdevices/com7 -> the simulator's terminal): whole
# PIC and AVR cards written and read back, with the same output, files and card contents as
# the Linux tarvik-cli. Usage: scripts/test-windows.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
"$top/scripts/install-deps.sh" "$top/scripts/packages-windows.txt"
jobs=$(nproc)

cmake --preset windows >/dev/null
# The build's wine prefix is made before the build lists the test programs' tests under wine:
# made by the first of those listings, the others wait for it within their own time-out.
"$top/scripts/wine-run.sh" "$top/build/windows/wine" cmd /c exit
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"

# The Linux side: the virtual programmer, and tarvik-cli to compare with.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target tarvik-sim tarvik-cli
sim="$top/build/release/sim/tool/tarvik-sim"
prefix="$top/build/windows/wine"
wine_run=("$top/scripts/wine-run.sh" "$prefix")
com=com7
work="$top/build/windows/cards"
rm -rf "$work"
mkdir -p "$work"
: >"$work/empty.ini"  # the settings: every default

sim_pid=""
stop_sim() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
cleanup() {
  stop_sim
  rm -f "$prefix/dosdevices/$com"
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# Starts the simulator with the given options; its terminal becomes the prefix's COM7.
start_sim() {
  local out="$work/sim.out"
  : >"$out"
  "$sim" "$@" >"$out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    [[ -s "$out" ]] && break
    sleep 0.05
  done
  pty=$(head -n 1 "$out")
  [[ -c "$pty" ]] || { echo "tarvik-sim did not start:" >&2; cat "$out" >&2; exit 1; }
  ln -sfn "$pty" "$prefix/dosdevices/$com"
}

# Raw card contents for the simulator: N bytes of a pattern (little-endian words masked to
# MASK when given).
pattern() {
  python3 -c '
import sys
n, seed, mask = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3], 16)
out = bytearray()
x = seed
while len(out) < n:
    x = (x * 1103515245 + 12345) & 0x7FFFFFFF
    w = (x >> 8) & mask
    out += bytes([w & 0xFF, w >> 8])
sys.stdout.buffer.write(out[:n])' "$@"
}

# One card type: a card holding the pattern is read by the Linux tarvik-cli; those files are
# written to a fresh card and read back, once by each side; both sides' output, files and
# resulting cards must be the same.
compare_card() {
  local card=$1 write=$2 read=$3
  shift 3
  local -a files=("$@")  # option, file name pairs
  local seed="$work/$card/seed"
  mkdir -p "$seed"
  start_sim --card "$card" --program "$work/$card/program.bin" --data "$work/$card/data.bin" \
    --eeprom "$work/$card/eeprom.bin"
  local -a read_args=() write_args=()
  for ((i = 0; i < ${#files[@]}; i += 2)); do
    read_args+=("${files[i]}" "${files[i + 1]}")
    write_args+=("${files[i]}" "../seed/${files[i + 1]}")
  done
  (cd "$seed" && "$top/build/release/cli/tarvik-cli" --settings "$work/empty.ini" --port "$pty" \
    --card "$card" "${read_args[@]}" "$read" >/dev/null)
  stop_sim
  for side in linux windows; do
    local dir="$work/$card/$side"
    mkdir -p "$dir/state"
    start_sim --card "$card" --state-dir "$dir/state"
    local -a cli=("$top/build/release/cli/tarvik-cli" --port "$pty")
    [[ $side == windows ]] && cli=("${wine_run[@]}" "$top/build/windows/cli/tarvik-cli.exe" --port COM7)
    local start=$SECONDS
    (cd "$dir" && XDG_STATE_HOME="$dir/xdg-state" "${cli[@]}" --settings "$work/empty.ini" --card "$card" \
      --yes "${write_args[@]}" "$write" >write.out 2>write.err &&
      XDG_STATE_HOME="$dir/xdg-state" "${cli[@]}" --settings "$work/empty.ini" --card "$card" \
        "${read_args[@]}" "$read" >read.out 2>read.err) ||
      { echo "card $card, $side: tarvik-cli failed" >&2; cat "$dir"/*.out "$dir"/*.err >&2; exit 1; }
    echo "card $card: $side $write + $read in $((SECONDS - start)) s"
    stop_sim  # the simulator saves the card into state/
    # The title names the port: COM7 on one side, the terminal on the other.
    sed -i -E 's/^(title: .*)\((COM7|\/dev\/pts\/[0-9]+)\)$/\1(PORT)/' "$dir/write.out" "$dir/read.out"
    rm -rf "$dir/xdg-state"
  done
  diff -r "$work/$card/linux" "$work/$card/windows" ||
    { echo "card $card: tarvik-cli.exe and tarvik-cli differ" >&2; exit 1; }
  for ((i = 0; i < ${#files[@]}; i += 2)); do
    cmp "$seed/${files[i + 1]}" "$work/$card/linux/${files[i + 1]}" ||
      { echo "card $card: ${files[i + 1]} did not come back" >&2; exit 1; }
  done
}

# PICCARD1 (PIC16F84 + 24C16) and JUPITER (AT90S2323 + 24C16), the smallest of each family.
mkdir -p "$work/0" "$work/8"
pattern 2048 1 3FFF >"$work/0/program.bin"
pattern 64 2 FFFF >"$work/0/data.bin"
pattern 2048 3 FFFF >"$work/0/eeprom.bin"
compare_card 0 write-pic-card read-pic-card --pic pic.hex --pic-ee ee.bin
pattern 2048 4 FFFF >"$work/8/program.bin"
pattern 128 5 FFFF >"$work/8/data.bin"
pattern 2048 6 FFFF >"$work/8/eeprom.bin"
compare_card 8 write-avr-card read-avr-card --avr-flash flash.bin --avr-int-ee int-ee.bin \
  --avr-ext-ee ext-ee.bin
echo "tarvik-cli.exe under wine: the same cards, output and files as tarvik-cli"

# The window. Qt for mingw (scripts/build-qt-windows.sh, kept in ~/.cache/tarvik) took 10.6
# minutes to fetch, configure and build on two cores: it is used where it is built already,
# built first with TARVIK_WINDOWS_QT=build, and under test.sh (TARVIK_CI_START, its start)
# built when the run will still end within its hour with it (about 15 minutes with the window).
want_qt=${TARVIK_WINDOWS_QT:-}
if [[ -z "$want_qt" && -n "${TARVIK_CI_START:-}" ]] &&
  (($(date +%s) - TARVIK_CI_START + 15 * 60 <= 60 * 60)); then
  want_qt=build
fi
if [[ $want_qt == build ]]; then
  qt=$("$top/scripts/build-qt-windows.sh" "$jobs")
else
  qt=$("$top/scripts/build-qt-windows.sh" --cached) || qt=""
fi
if [[ -z "$qt" ]]; then
  echo "tarvik.exe not built: no Qt for mingw (TARVIK_WINDOWS_QT=build builds it)"
  exit 0
fi
cmake --preset windows -DTARVIK_BUILD_UI=ON -DTARVIK_QT_WINDOWS="$qt" >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs" -R '^tarvik_'

# The folder tarvik.exe ships in, and its zip: the programs, the Qt libraries, the platform
# plugin, the mingw runtime, the user's guide and the open box's firmware.
dist="$top/build/windows/dist/tarvik"
rm -rf "$(dirname "$dist")"
mkdir -p "$dist"
ui="$top/build/windows/ui"
cp "$ui"/tarvik.exe "$ui"/*.dll "$top/build/windows/cli/tarvik-cli.exe" "$ui/user-guide.html" "$dist/"
cp -r "$ui/platforms" "$dist/"
[[ -f "$top/build/windows/box/box.hex" ]] && cp "$top/build/windows/box/box.hex" "$dist/"
x86_64-w64-mingw32-strip --strip-unneeded "$dist"/*.exe "$dist"/*.dll "$dist"/platforms/*.dll
# Every DLL the programs and libraries import is the system's or in the folder.
for f in "$dist"/*.exe "$dist"/*.dll "$dist"/platforms/*.dll; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'); do
    # api-ms-win-…: the system's API sets, which no file of that name stands for.
    [[ ${dll,,} == api-ms-win-* || -f "$dist/$dll" ||
      -f "$prefix/drive_c/windows/system32/${dll,,}" ]] ||
      { echo "$(basename "$f") needs $dll, which is not in $dist" >&2; exit 1; }
  done
done
"${wine_run[@]}" "$dist/tarvik.exe" --version | grep -q "^tarvik " ||
  { echo "tarvik.exe --version from $dist did not answer" >&2; exit 1; }
# The window from that folder on Xvfb, against the virtual programmer: its pictures (a PIC
# card read whole, the dialogs) in build/windows/screenshots.
shots="$top/build/windows/screenshots"
rm -rf "$shots"
mkdir -p "$shots"
start_sim --card 0
# Started within a moment of the simulator, the window's read found no answers (every time,
# under wine; tarvik-cli.exe does not): it is given a second.
sleep 1
xvfb-run -a -s "-screen 0 1600x900x24" "${wine_run[@]}" "$dist/tarvik.exe" --port COM7 \
  --screenshot "Z:${shots//\//\\}" >"$work/window.out" 2>&1 ||
  { echo "tarvik.exe --screenshot failed:" >&2; cat "$work/window.out" >&2; exit 1; }
stop_sim
[[ -s "$shots/main-pic.png" ]] || { echo "tarvik.exe made no main-pic.png" >&2; exit 1; }
echo "tarvik.exe under wine: main window and dialogs in $shots"
(cd "$(dirname "$dist")" && cmake -E tar cf tarvik-windows.zip --format=zip tarvik)
echo "Windows package: $(dirname "$dist")/tarvik-windows.zip"

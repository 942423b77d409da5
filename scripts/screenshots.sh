#!/usr/bin/env bash
# Makes the pictures in docs/screenshots (or in the folder given): the program under Xvfb with
# the openbox window manager (installed for this only), against the virtual programmer, once
# with a PIC card and once with an AVR card. Usage: scripts/screenshots.sh [DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [[ "${1:-}" == --inside ]]; then
  # Under Xvfb: a window manager, then one run of the program per virtual card.
  out=$2
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  sleep 1
  work=$(mktemp -d)
  trap 'kill $wm 2>/dev/null || true; rm -rf "$work"' EXIT
  # A card EEPROM with some text in it, so that the dump's text column shows Windows-1251.
  for _ in $(seq 64); do printf 'Tarvik! Карта 1 0123456789 ' ; done | iconv -f UTF-8 -t CP1251 >"$work/ee.bin"
  for card in 0 10; do
    "$top/build/release/sim/tool/tarvik-sim" --card "$card" --eeprom "$work/ee.bin" >"$work/sim.out" 2>&1 &
    sim=$!
    for _ in $(seq 100); do
      [[ -s "$work/sim.out" ]] && break
      sleep 0.05
    done
    args=(--port "$(head -n 1 "$work/sim.out")" --screenshot "$out")
    [[ $card != 0 ]] && args+=(--card "$card")
    "$top/build/release/ui/tarvik" "${args[@]}"
    kill "$sim"
    wait "$sim" 2>/dev/null || true
    : >"$work/sim.out"
  done
  exit 0
fi

out=$(realpath -m "${1:-$top/docs/screenshots}")
"$top/scripts/install-deps.sh"
"$top/scripts/install-deps.sh" "$top/scripts/packages-screenshots.txt"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tarvik tarvik-sim
# Wide enough for the dump window to stand beside the centred main window.
xvfb-run -a -s "-screen 0 1600x900x24" "$top/scripts/screenshots.sh" --inside "$out"

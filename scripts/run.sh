#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program (arguments are passed on to it).
# With no programmer box on a USB or ACM serial port it first starts the virtual programmer
# (tarvik-sim) on a pseudo-terminal with a card inserted and points the program at it for
# this run; the virtual card keeps its contents between runs, and the simulator stops when
# the program ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

program="$top/build/release/ui/tarvik"
shopt -s nullglob
boxes=(/dev/ttyUSB* /dev/ttyACM*)
if ((${#boxes[@]})); then
  echo "Serial adapter found (${boxes[*]}): choose its port in \"Настройки\" → \"Выбрать COM-порт\"."
  exec "$program" "$@"
fi

sim="$top/build/release/sim/tool/tarvik-sim"
state="${XDG_STATE_HOME:-$HOME/.local/state}/tarvik/virtual-card"
mkdir -p "$state"
out=$(mktemp)
link=()
# While it runs the port dialog lists it under this name too.
[[ -n "${XDG_RUNTIME_DIR:-}" && -d "$XDG_RUNTIME_DIR" ]] && link=(--link "$XDG_RUNTIME_DIR/tarvik-sim")
"$sim" --card 0 --state-dir "$state" "${link[@]}" >"$out" 2>&1 &
sim_pid=$!
cleanup() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT

for _ in $(seq 100); do
  [[ -s "$out" ]] && break
  sleep 0.05
done
pty=$(head -n 1 "$out")
if [[ ! -c "$pty" ]]; then
  echo "The virtual programmer did not start:" >&2
  cat "$out" >&2
  exit 1
fi
echo "No programmer box found: using the virtual programmer on $pty (card PICCARD1/GOLDWAFER)."
"$program" --port "$pty" "$@"

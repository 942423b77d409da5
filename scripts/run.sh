#!/usr/bin/env bash
# Installs what is missing, builds the program and the virtual programmer, and starts the
# program (arguments are passed on to it).
#   --card N|TEXT  the card type to start with: index 0..12 or the card-type entry's text; the
#                  virtual programmer then holds a card of that type
#   --port NAME    the port of a real box: no virtual programmer is started
# With no programmer box on a USB or ACM serial port (and no --port) it first starts the
# virtual programmer (tarvik-sim) on a pseudo-terminal with a card inserted and points the
# program at it for this run; the virtual card keeps its contents between runs, and the
# simulator stops when the program ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

card=""
port_given=0
args=()
while (($#)); do
  case "$1" in
    --card)
      (($# >= 2)) || { echo "--card needs a card type (0..12 or its text)" >&2; exit 2; }
      card=$2
      shift 2
      ;;
    --card=*)
      card=${1#--card=}
      shift
      ;;
    --port | --port=*)
      port_given=1
      args+=("$1")
      if [[ $1 == --port ]]; then
        (($# >= 2)) || { echo "--port needs a port name" >&2; exit 2; }
        args+=("$2")
        shift
      fi
      shift
      ;;
    *)
      args+=("$1")
      shift
      ;;
  esac
done
[[ -n "$card" ]] && args+=(--card "$card")

# Only what running needs: the test command installs the tools of the tests.
"$top/scripts/install-deps.sh" "$top/scripts/packages-run.txt"
cmake --preset app >/dev/null
cmake --build --preset app -j "$(nproc)" --target tarvik tarvik-sim

program="$top/build/app/ui/tarvik"
if ((port_given)); then
  exec "$program" "${args[@]}"
fi
shopt -s nullglob
boxes=(/dev/ttyUSB* /dev/ttyACM*)
if ((${#boxes[@]})); then
  echo "Serial adapter found (${boxes[*]}): choose its port in \"Настройки\" → \"Выбрать COM-порт\"."
  exec "$program" "${args[@]}"
fi

sim="$top/build/app/sim/tool/tarvik-sim"
# One virtual card per card type, each keeping its contents between runs.
state="${XDG_STATE_HOME:-$HOME/.local/state}/tarvik/virtual-card"
[[ -n "$card" && "$card" != 0 ]] && state+="-${card//[^A-Za-z0-9]/_}"
mkdir -p "$state"

# While it runs the port dialog lists it under $XDG_RUNTIME_DIR/tarvik-sim too; without
# XDG_RUNTIME_DIR the program takes the same private folder as this.
runtime=${XDG_RUNTIME_DIR:-}
private_dir() { mkdir -p "$(dirname "$1")" 2>/dev/null && mkdir -p -m 0700 "$1" 2>/dev/null &&
  [[ -d "$1" && ! -L "$1" && -O "$1" ]] && chmod 0700 "$1"; }
if [[ -z "$runtime" ]]; then
  runtime="${XDG_CACHE_HOME:-$HOME/.cache}/tarvik/runtime"
  private_dir "$runtime" || { runtime="/tmp/tarvik-$(id -u)"; private_dir "$runtime" || runtime=""; }
fi
link=()
[[ -n "$runtime" && -d "$runtime" ]] && link=(--link "$runtime/tarvik-sim")

out=$(mktemp)
"$sim" --card "${card:-0}" --state-dir "$state" "${link[@]}" >"$out" 2>&1 &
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
echo "No programmer box found: using the virtual programmer on $pty (card ${card:-0})."
"$program" --port "$pty" "${args[@]}"

#!/usr/bin/env bash
# Builds and runs every benchmark (bench/*.cpp), then prints the tables of
# docs/performance.md from their results. Usage: scripts/bench.sh [--update-docs] [ARGS...]
# --update-docs writes the tables into docs/performance.md; ARGS go to every program
# (e.g. --benchmark_filter=...). Results: build/release/bench/results/.
#
# bench_session's long real-time workflows (BM_Wire: tarvik-sim on a pseudo-terminal, one
# exchange at a time, minutes each) wait on the clock, not on the CPU, so without a filter
# of the caller's they run as parallel shards of bench_session beside the rest of it (the
# virtual-time benchmarks): the whole run takes as long as its longest shard, about five
# minutes instead of half an hour.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
update=0
if [[ "${1:-}" == "--update-docs" ]]; then
  update=1
  shift
fi
"$top/scripts/install-deps.sh"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
results=build/release/bench/results
rm -rf "$results"
mkdir -p "$results"
filtered=0
for a in "$@"; do [[ "$a" == --benchmark_filter=* ]] && filtered=1; done
run() {  # run PROGRAM OUTNAME ARGS...
  local b=$1 out=$2
  shift 2
  "$b" --benchmark_out="$results/$out.json" --benchmark_out_format=json "$@" >"$results/$out.txt"
}
for b in build/release/bench/bench_*; do
  [[ -x "$b" ]] || continue
  name=$(basename "$b")
  [[ "$name" == bench_session ]] && continue
  echo "== $name"
  "$b" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" |
    tee "$results/$name.txt"
done
session=build/release/bench/bench_session
if [[ -x "$session" ]]; then
  echo "== bench_session"
  "$session" --limits >"$results/limits.txt"
  if ((filtered)); then
    run "$session" bench_session "$@"
  else
    shards=('^BM_Wire/AvrCardWrite/' '^BM_Wire/AvrCardRead/'
            '^BM_Wire/(PicCardWrite|AvrCardEeprom)' '^BM_Wire/(PicCardRead|PicCardEeprom)'
            '-^BM_Wire/(AvrCard|PicCard)')
    pids=()
    for i in "${!shards[@]}"; do
      run "$session" "bench_session.$i" --benchmark_filter="${shards[$i]}" "$@" &
      pids+=($!)
    done
    failed=0
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    ((failed == 0)) || { echo "a bench_session shard failed" >&2; exit 1; }
  fi
  cat "$results"/bench_session*.txt
fi
if ((update)); then
  python3 "$top/scripts/bench_tables.py" "$results" --update docs/performance.md
else
  python3 "$top/scripts/bench_tables.py" "$results"
fi

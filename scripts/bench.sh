#!/usr/bin/env bash
# Builds and runs every benchmark (bench/*.cpp), then prints the tables of
# docs/performance.md from their results. Usage: scripts/bench.sh [--update-docs] [ARGS...]
# --update-docs writes the tables into docs/performance.md; ARGS go to every program
# (e.g. --benchmark_filter=...). Results: build/release/bench/results/.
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
for b in build/release/bench/bench_*; do
  [[ -x "$b" ]] || continue
  name=$(basename "$b")
  echo "== $name"
  "$b" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" |
    tee "$results/$name.txt"
done
if ((update)); then
  python3 "$top/scripts/bench_tables.py" "$results" --update docs/performance.md
else
  python3 "$top/scripts/bench_tables.py" "$results"
fi

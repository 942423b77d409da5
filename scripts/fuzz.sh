#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each for a fixed number of runs,
# starting from the committed corpus (fuzz/corpus/<target>). New inputs go to a scratch
# folder in build/fuzz, never into the repository. Usage: scripts/fuzz.sh [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
runs=${1:-20000}
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIK_BUILD_FUZZ=ON -DTARVIK_BUILD_UI=OFF -DTARVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_hex fuzz_settings -j "$(nproc)"
for target in hex settings; do
  scratch="$build/scratch/$target"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  echo "== fuzz_$target: $runs runs"
  "$build/fuzz/fuzz_$target" -runs="$runs" -max_len=4096 -artifact_prefix="$build/" \
    -print_final_stats=0 "$scratch" "fuzz/corpus/$target" 2>&1 | tail -n 1
done

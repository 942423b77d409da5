#!/usr/bin/env bash
# The line-fault, signal and parallel-run attack on tarvik-cli and its judge
# (tests/faults/fault_runs.py; docs/reliability.md, "The fault runs").
#   scripts/fault-runs.sh          the bounded run that ctest runs (label faults): a seeded
#                                  sample, about three minutes
#   scripts/fault-runs.sh --long   every step of every workflow under every line fault, 90
#                                  signal runs, five parallel trials a card (688 runs, about
#                                  25 minutes with the 10 jobs it starts; --jobs 16: 16)
# Further arguments go to the runner: --seed N, --jobs N, --work DIR (keeps every run's
# folder), --case KEY (one case again), --cards pic|avr, --workflows …, --families ….
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --preset release >/dev/null
cmake --build --preset release -j 6 --target tarvik-cli tarvik-sim line-fault-proxy
runner=(python3 "$top/tests/faults/fault_runs.py" --build "$top/build/release")
if [[ ${1:-} == --long ]]; then
  shift
  exec "${runner[@]}" --long --signal-cases 90 --parallel-trials 5 --jobs 10 "$@"
fi
exec "${runner[@]}" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer. The Debian package of the normal
# build is unpacked into a scratch root and its programs started from there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# The run's start, for the parts that fit their work to the hour a CI run has.
export TARVIK_CI_START=${TARVIK_CI_START:-$(date +%s)}
"$top/scripts/install-deps.sh"
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
# The bounded fault runs (tests/faults): about three minutes of mostly waiting on the virtual
# card's real-time line, so they run on their own rather than in every suite run.
ctest --preset faults

# The package: lintian, unpacked and started; on a clean root machine installed, run and removed.
"$top/scripts/package-check.sh"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
ctest --preset asan-faults

# The fuzz targets of the file readers, a short fixed number of runs on the committed corpus.
"$top/scripts/fuzz.sh"

# The Windows build, its tests under wine, and tarvik-cli.exe on whole cards against the
# virtual programmer (scripts/test-windows.sh).
"$top/scripts/test-windows.sh"

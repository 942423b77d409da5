#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine: scripts/wine-run.sh PREFIX PROGRAM [ARGS...]
# PREFIX is the build's own wine prefix (made on first use). A wine server of that prefix is
# started first and kept a while, so that what the server prints at its start and end never
# lands in the program's output, and the programs of a test run share one server and wine's
# services.
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [[ ! -f "$prefix/system.reg" ]]; then
    "$wine" wineboot -i >"$prefix.log" 2>&1 9>&- || { cat "$prefix.log" >&2; exit 1; }
    "$wineserver" -w
  fi
  # Kept for 5 minutes after its last program ends (a program that comes as a server ends
  # cannot reach it). Where a new server starts, a silent program starts wine's own services
  # first: started by the program, they would hold its output open.
  if "$wineserver" -p300 >/dev/null 2>&1 9>&-; then
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"
exec "$wine" "$@"

#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt (or of the list given, with the lists
# it names) that are not installed yet.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
# One list, and the lists it names by a line "@FILE" (beside it).
read_list() {
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if [[ "$pkg" == @* ]]; then
      read_list "$(dirname "$1")/${pkg#@}"
      continue
    fi
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done <"$1"
}
read_list "${1:-$here/packages.txt}"
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# The Debian package of the release build: built by cpack, checked by lintian (no error) and
# desktop-file-validate, unpacked into a scratch root and its programs started from there.
# As root (CI's clean machine) it is also installed for real, run as root and as an
# unprivileged user, and removed again: nothing may be written under /usr by a run, and
# nothing of it may be left after the removal.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
package="$top/build/release/package"
rm -rf "$package"
cpack --config build/release/CPackConfig.cmake -G DEB -B "$package" >/dev/null
deb=$(ls "$package"/tarvik_*.deb)
root="$package/root"
dpkg -x "$deb" "$root"
"$root/usr/bin/tarvik-cli" --help >/dev/null
"$root/usr/bin/tarvik-sim" --help >/dev/null
env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/tarvik" --version
for f in usr/share/applications/tarvik.desktop usr/share/icons/hicolor/128x128/apps/tarvik.png \
  usr/share/tarvik/user-guide.html usr/share/doc/tarvik/copyright usr/share/doc/tarvik/changelog.gz \
  usr/share/man/man1/tarvik.1.gz usr/share/man/man1/tarvik-cli.1.gz usr/share/man/man1/tarvik-sim.1.gz; do
  [[ -s "$root/$f" ]] || { echo "package lacks $f" >&2; exit 1; }
done
if command -v avr-gcc >/dev/null; then
  [[ -s "$root/usr/share/tarvik/box/box.hex" ]] || { echo "package lacks box.hex" >&2; exit 1; }
fi
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' ||
  { echo "package declares no Qt dependency" >&2; exit 1; }
desktop-file-validate "$root/usr/share/applications/tarvik.desktop"
# lintian warns that it runs as root; only its errors fail the check.
lint=$(lintian --allow-root "$deb" 2>&1 || true)
if grep -q '^E:' <<<"$lint"; then
  echo "$lint" >&2
  exit 1
fi
echo "package $(basename "$deb") unpacks, starts and passes lintian"

[[ $(id -u) -eq 0 ]] || exit 0
if dpkg-query -W -f='${Status}' tarvik 2>/dev/null | grep -q "install ok installed"; then
  echo "tarvik is installed on this machine already: the install check is left out" >&2
  exit 0
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
stamp=$(mktemp)
# The window until a signal ends it, which writes its settings as a close does.
run_window() {
  local home=$1
  shift
  set +e
  "$@" env HOME="$home" XDG_CONFIG_HOME= QT_QPA_PLATFORM=offscreen \
    timeout -s TERM 3 /usr/bin/tarvik --port /dev/null >/dev/null 2>&1
  set -e
  [[ -s "$home/.config/tarvik/Zu.ini" ]] || { echo "no settings written in $home" >&2; exit 1; }
}
roothome=$(mktemp -d)
run_window "$roothome"
userhome=$(mktemp -d)
chown nobody "$userhome"
run_window "$userhome" runuser -u nobody --
# Where the program lives: other packages may be installed meanwhile elsewhere under /usr.
written=$(find /usr/bin /usr/share/tarvik /usr/share/doc/tarvik -newer "$stamp" 2>/dev/null || true)
[[ -z "$written" ]] || { echo "a run wrote under /usr: $written" >&2; exit 1; }
files=$(dpkg -L tarvik | grep -v '^/usr$\|/$' )
apt-get remove -y -qq --purge tarvik >/dev/null
for f in $files; do
  [[ -d $f || ! -e $f ]] || { echo "left after removal: $f" >&2; exit 1; }
done
[[ ! -e /usr/bin/Zu.ini ]] || { echo "left after removal: /usr/bin/Zu.ini" >&2; exit 1; }
rm -rf "$roothome" "$userhome" "$stamp"
echo "package installs, runs as root and as a user without writing under /usr, and removes cleanly"

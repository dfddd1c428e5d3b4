#!/usr/bin/env bash
# The Debian package on this machine, as a user gets it: lintian on it,
# installed with dpkg, every file's owner and mode, what its scripts did, the
# desktop files, metainfo and units checked by their own tools; the installed
# service started as its units say and the installed window driven on a
# virtual display in the demo's world by a user of the service's group (a
# connect over OpenVPN UDP) and by a user outside it (told how to join, no
# hang), neither writing outside their homes; then purged, and nothing of it
# left. The machine is left as it was found, also when a step fails.
#
#   installed_test.sh <bin folder> <tray host>
#   MV_PACKAGE_DEB  the package (the test is skipped without it)
#   MV_PACKAGE_CA   folder with the ca.crt the package was built with and its
#                   ca.key (the world's servers are signed with it)
#   MV_PACKAGE_SHOTS  a folder for screenshots of the journeys (optional)
set -euo pipefail
bin=$(cd "$1" && pwd)
tray=$2
deb=${MV_PACKAGE_DEB:-}
ca=${MV_PACKAGE_CA:-}
if [ -z "$deb" ]; then
  echo "No package given (MV_PACKAGE_DEB): skipped. scripts/test --package builds one and runs this."
  exit 77
fi
deb=$(realpath "$deb")
[ "$(id -u)" -eq 0 ] || { echo "installed_test.sh: needs root" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

status=0
fail() {
  echo "    FAILED: $*"
  status=1
}
ok() { echo "    ok:  $*"; }
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# What is there already is not ours to remove afterwards.
if dpkg-query -W -f='${Status}' marevo 2>/dev/null | grep -q 'installed'; then
  echo "installed_test.sh: marevo is installed on this machine already (dpkg --purge marevo removes it)" >&2
  exit 1
fi
for what in "group marevo" "passwd marevo-pkg-in" "passwd marevo-pkg-out"; do
  if getent $what >/dev/null; then echo "installed_test.sh: $what exists already" >&2; exit 1; fi
done
if ip link show marevo0 >/dev/null 2>&1; then
  echo "installed_test.sh: this machine has a device marevo0 already" >&2
  exit 1
fi

scratch=$(mktemp -d /tmp/mvpkg.XXXXXX)
chmod 755 "$scratch"
ping_range=$(sysctl -n net.ipv4.ping_group_range)
installed=
users=()
cleanup() {
  set +e
  if [ -n "$installed" ]; then
    echo "== clean-up: dpkg --purge marevo"
    dpkg --purge marevo >/dev/null 2>&1
  fi
  for user in "${users[@]}"; do userdel "$user" 2>/dev/null; done
  ip link delete marevo0 2>/dev/null
  sysctl -q -w net.ipv4.ping_group_range="$ping_range"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "== lintian $(basename "$deb")"
# Errors and warnings fail; the warnings the package explains are overridden
# in its lintian-overrides.
check "lintian: no error, no warning left unexplained" lintian --fail-on error,warning --display-info "$deb"

echo "== dpkg -i"
installed=1
dpkg -i "$deb" > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; exit 1; }
ok "installed"
dpkg -L marevo | sort > "$scratch/files"
check "dpkg --verify: the files are as the package has them" test -z "$(dpkg --verify marevo)"

echo "== files, owners and modes"
expected=(
  /usr/bin/marevo /usr/bin/marevo-cli /usr/sbin/marevod
  /usr/share/marevo/skin.sk /usr/share/marevo/language/chs.lng /usr/share/marevo/language/cht.lng
  /usr/share/marevo/language/eng.lng
  /usr/lib/marevo/libmvwebview.so /usr/lib/marevo/openvpn/template.ovpn /usr/lib/marevo/openvpn/ca.crt
  /usr/lib/marevo/openvpn/openvpn /usr/lib/marevo/route/mvroute /usr/lib/marevo/route/china.tem
  /usr/lib/marevo/config/template.dll
  /usr/lib/systemd/system/marevod.socket /usr/lib/systemd/system/marevod.service
  /usr/lib/sysusers.d/marevo.conf /usr/lib/sysctl.d/50-marevo.conf
  /usr/share/applications/org.marevo.client.desktop /etc/xdg/autostart/marevo.desktop
  /usr/share/metainfo/org.marevo.client.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/marevo.svg
  /usr/share/man/man1/marevo.1.gz /usr/share/man/man1/marevo-cli.1.gz /usr/share/man/man8/marevod.8.gz
  /usr/share/bash-completion/completions/marevo-cli
  /usr/share/doc/marevo/copyright
)
for size in 16 22 24 32 48 64 128 256; do expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/marevo.png"); done
for f in "${expected[@]}"; do
  grep -qxF "$f" "$scratch/files" || fail "the package has $f"
done
ok "the package has its ${#expected[@]} expected files"
check "mvupdate is not shipped (an installed copy is updated by its package)" \
  test -z "$(grep mvupdate "$scratch/files")"
executables=(/usr/bin/marevo /usr/bin/marevo-cli /usr/sbin/marevod /usr/lib/marevo/route/mvroute)
bad=()
while read -r path; do
  [ -L "$path" ] && continue
  read -r owner mode type < <(stat -c '%U:%G %a %F' "$path")
  if [ "$owner" != root:root ]; then bad+=("$path is $owner"); fi
  want=644
  [ "$type" = directory ] && want=755
  for x in "${executables[@]}"; do [ "$path" = "$x" ] && want=755; done
  if [ "$mode" != "$want" ]; then bad+=("$path has mode $mode, not $want"); fi
done < "$scratch/files"
check "every file and folder is root's, 0644 or 0755 (executables), writable by root only" test ${#bad[@]} -eq 0
for b in "${bad[@]}"; do echo "      $b"; done
dir=/usr/lib/marevo
unsafe=
while :; do
  read -r owner mode < <(stat -c '%u %a' "$dir")
  if [ "$owner" != 0 ] || (( 8#$mode & 022 )); then unsafe+=" $dir($owner,$mode)"; fi
  [ "$dir" = / ] && break
  dir=$(dirname "$dir")
done
check "the service's data folder is root's and writable by nobody else all the way up$unsafe" test -z "$unsafe"
check "openvpn/openvpn leads to the system's OpenVPN" \
  test "$(readlink -f /usr/lib/marevo/openvpn/openvpn)" = "$(readlink -f /usr/sbin/openvpn)"
check "the CA is the one the package was built with" cmp -s /usr/lib/marevo/openvpn/ca.crt "$ca/ca.crt"

echo "== what the package's scripts did"
gid=$(getent group marevo | cut -d: -f3 || true)
check "the group marevo exists, a system group (gid $gid)" test -n "$gid" -a "${gid:-1000}" -lt 1000
check "the socket is enabled for sockets.target" \
  test "$(readlink -f /etc/systemd/system/sockets.target.wants/marevod.socket)" = /usr/lib/systemd/system/marevod.socket
check "ordinary users may open ICMP datagram sockets" \
  test "$(sysctl -n net.ipv4.ping_group_range | tr -s '\t ' ' ')" = "0 2147483647"

echo "== the desktop files, the metainfo, the units and the manual pages"
for entry in /usr/share/applications/org.marevo.client.desktop /etc/xdg/autostart/marevo.desktop; do
  out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] && ok "desktop-file-validate $entry" ||
    fail "desktop-file-validate $entry: $out"
done
check "appstreamcli validate" appstreamcli validate --no-net /usr/share/metainfo/org.marevo.client.metainfo.xml
# --man=yes: the units' Documentation= pages are looked up among the installed ones.
check "systemd-analyze verify" systemd-analyze verify --man=yes \
  /usr/lib/systemd/system/marevod.socket /usr/lib/systemd/system/marevod.service
check "man finds marevo(1)" test -n "$(man -w 1 marevo)"
check "man finds marevod(8)" test -n "$(man -w 8 marevod)"

echo "== the installed client in the demo's world"
# A user in the service's group, and one outside it.
for user in marevo-pkg-in marevo-pkg-out; do
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  users+=("$user")
done
usermod -a -G marevo marevo-pkg-in
shots=${MV_PACKAGE_SHOTS:-}
if MV_WORLD_INSTALLED=1 MV_WORLD_CA="$ca" MV_WORLD_USER=marevo-pkg-in \
     "$root/tools/demo/world.sh" "$bin" "$here/installed_journeys.sh" marevo-pkg-out "$tray" $shots; then
  ok "the journeys of both users"
else
  fail "the journeys of both users"
fi
installed_service() {  # the installed service's processes (other copies may run for other tests)
  local p
  for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = /usr/sbin/marevod ] && echo "${p#/proc/}"; done
  return 0
}
check "the service stopped, its socket went with it" \
  test -z "$(installed_service)" -a ! -e /run/marevo/control.sock
check "its state folder is kept, with no tunnel left in it" test -d /run/marevod -a ! -e /run/marevod/tunnel.state
check "nothing was written under /usr: the package's files are as installed" test -z "$(dpkg --verify marevo)"
extra=$(comm -13 "$scratch/files" <(find /usr/lib/marevo /usr/share/marevo | sort))
check "and its folders hold nothing else${extra:+: $extra}" test -z "$extra"

echo "== the installed command line"
# Its language tables from /usr/share/marevo, its files in the user's home;
# with the service stopped it names marevod and ends with its own code.
cli_home=$scratch/cli-home
mkdir -p "$cli_home"
chown marevo-pkg-in: "$cli_home"
cli() { env -i HOME="$cli_home" LANG=C.UTF-8 PATH=/usr/bin:/bin setpriv --reuid marevo-pkg-in --regid marevo-pkg-in \
          --init-groups /usr/bin/marevo-cli "$@"; }
code=0
help=$(cli --help 2>&1) || code=$?
check "marevo-cli --help as a user of the group (exit $code)" test $code -eq 0 -a -n "$help"
code=0
said=$(cli status 2>&1) || code=$?
check "marevo-cli status without the service: exit 6 and a message naming marevod (exit $code)" \
  test $code -eq 6 -a -n "$(echo "$said" | grep marevod)"
check "nothing was written under /usr by it" test -z "$(dpkg --verify marevo)"

echo "== dpkg --purge"
# A TAP device of the tunnels, as the service leaves one behind.
ip tuntap add dev marevo0 mode tap
dpkg --purge marevo > "$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "dpkg --purge"; }
installed=
check "the package is gone from dpkg's records" test -z "$(dpkg-query -W -f='${Status}' marevo 2>/dev/null | grep -v not-installed)"
left=()
while read -r path; do
  [ -d "$path" ] && ! [ -L "$path" ] && continue  # folders of the system stay
  { [ -e "$path" ] || [ -L "$path" ]; } && left+=("$path")
done < "$scratch/files"
for path in /usr/lib/marevo /usr/share/marevo /usr/share/doc/marevo /etc/marevo /run/marevod /run/marevo \
            /etc/xdg/autostart/marevo.desktop; do
  [ -e "$path" ] && left+=("$path")
done
check "no file or folder of the package is left" test ${#left[@]} -eq 0
for path in "${left[@]}"; do echo "      $path"; done
units=$(find /etc/systemd /usr/lib/systemd /var/lib/systemd -name 'marevod*' 2>/dev/null)
check "no unit and no trace of its enabling${units:+: $units}" test -z "$units"
check "the group marevo is gone" test -z "$(getent group marevo)"
check "the TAP device marevo0 is gone" test ! -e /sys/class/net/marevo0

echo
[ $status -eq 0 ] && echo "The package installs, works and leaves without a trace." || echo "The package test FAILED."
exit $status

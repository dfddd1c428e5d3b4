#!/usr/bin/env bash
# Runs a command on a desktop of its own: a private network namespace (only
# loopback), the stand-in service on the built-in address inside it, a
# virtual X server and a session bus. Everything goes when the command ends;
# the namespace has no name and vanishes with its last process.
#
# The command and its session bus run as an ordinary user, as the window
# does: MV_BENCH_USER, by default the system user "marevo-demo" (made when
# missing, as the demo's world does).
#
#   bench/startup/desktop.sh BUILD_DIR COMMAND [ARGS...]      (as root)
set -euo pipefail

if [ -z "${MV_DESKTOP_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "desktop.sh: a private network namespace needs root" >&2
    exit 1
  fi
  exec env MV_DESKTOP_INSIDE=$$ unshare --net -- "$0" "$@"
fi
[ $# -ge 2 ] || { echo "usage: desktop.sh BUILD_DIR COMMAND [ARGS...]" >&2; exit 2; }
build=$(realpath "$1")
shift

ip link set lo up
scratch=$(mktemp -d "/tmp/mvdesk-$MV_DESKTOP_INSIDE.XXXXXX")
chmod 700 "$scratch"
service=
xserver=
cleanup() {
  [ -n "$xserver" ] && kill "$xserver" 2>/dev/null && wait "$xserver" 2>/dev/null
  [ -n "$service" ] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# The client's update check asks the built-in version address at once; the
# stand-in service answers it as the real one would.
"$build/bin/marevo-service" --port 18080 --log "$scratch/service.log" >"$scratch/service.out" 2>&1 &
service=$!

# The X server picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xserver=$!
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && grep -qs 'listening on' "$scratch/service.out" && break
  sleep 0.05
done
[ -s "$scratch/display" ] || { echo "desktop.sh: the X server did not start" >&2; exit 1; }

. "$(dirname "$0")/../../tools/lab/lab_netns.sh"
lab_user "${MV_BENCH_USER:-marevo-demo}"
uid=$lab_uid gid=$lab_gid
home=$scratch/home
mkdir -p "$home/run"
chmod 711 "$scratch"
chown -R "$uid:$gid" "$home"
chmod 700 "$home" "$home/run"

export DISPLAY=:$(head -n1 "$scratch/display")
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
# The bus daemon cannot raise its file limit here and says so on every run.
setpriv --reuid="$uid" --regid="$gid" --init-groups -- \
  dbus-run-session -- "$@" 2> >(grep -v "Failed to set fd limit" >&2)

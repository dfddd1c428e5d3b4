#!/usr/bin/env bash
# Runs the client on the user's display from inside the demo's client
# namespace (see world.sh), for a person to use by hand, as the world's
# ordinary user (the person who started the demo through sudo, where there
# is one), with marevod running the tunnels. The X server's socket is a
# file, so it is reachable from the namespace; an X display over TCP (ssh
# forwarding) is not.
set -euo pipefail
: "${MV_WORLD_PROGRAM:?run it inside tools/demo/world.sh}"

case ${DISPLAY:-} in
  localhost:*|127.*:*) echo "by_hand.sh: a display over TCP ($DISPLAY) cannot be reached from the demo's namespace" >&2
                       exit 1 ;;
esac
uid=$(id -u "$MV_WORLD_USER") gid=$(id -g "$MV_WORLD_USER")
# The person's own session (its bus and notification area) where it is
# theirs; a runtime folder of the demo's otherwise.
runtime=/run/user/$uid
made=
if [ ! -d "$runtime" ]; then
  runtime=$(mktemp -d /tmp/mvdemo-rt.XXXXXX)
  chown "$uid:$gid" "$runtime"
  chmod 700 "$runtime"
  made=$runtime
fi
trap '[ -n "$made" ] && rm -rf "$made"' EXIT
bus=${DBUS_SESSION_BUS_ADDRESS:-}
[ -z "$bus" ] && [ -S "$runtime/bus" ] && bus=unix:path=$runtime/bus
echo "Servers of this world (name, address, round-trip ms, state):"
sed 's/^/  /' <<<"$MV_WORLD_SERVERS"
echo "The client runs as $MV_WORLD_USER; its files: $MV_WORLD_HOME/.config/marevo"
env -u QTWEBENGINE_DISABLE_SANDBOX HOME="$MV_WORLD_HOME" XDG_CONFIG_HOME="$MV_WORLD_HOME/.config" \
  XDG_RUNTIME_DIR="$runtime" ${bus:+DBUS_SESSION_BUS_ADDRESS="$bus"} \
  setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$MV_WORLD_PROGRAM/marevo" || true
echo "--- err.log"
cat "$MV_WORLD_HOME/.config/marevo/err.log" 2>/dev/null || true

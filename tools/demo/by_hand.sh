#!/usr/bin/env bash
# Runs the client on the user's display from inside the demo's client
# namespace (see world.sh), for a person to use by hand. The X server's
# socket is a file, so it is reachable from the namespace; an X display over
# TCP (ssh forwarding) is not.
set -euo pipefail
: "${MV_WORLD_PROGRAM:?run it inside tools/demo/world.sh}"

case ${DISPLAY:-} in
  localhost:*|127.*:*) echo "by_hand.sh: a display over TCP ($DISPLAY) cannot be reached from the demo's namespace" >&2
                       exit 1 ;;
esac
runtime=$(mktemp -d /tmp/mvdemo-rt.XXXXXX)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
echo "Servers of this world (name, address, round-trip ms, state):"
sed 's/^/  /' <<<"$MV_WORLD_SERVERS"
cd "$MV_WORLD_PROGRAM"
XDG_RUNTIME_DIR=$runtime QTWEBENGINE_DISABLE_SANDBOX=1 ./marevo || true
echo "--- err.log"
cat err.log 2>/dev/null || true

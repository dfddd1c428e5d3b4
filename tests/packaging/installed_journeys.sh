#!/usr/bin/env bash
# Runs inside the demo's world (tools/demo/world.sh with MV_WORLD_INSTALLED):
# the installed client's journey as the world's user, who is in the
# service's group, then as a user outside it; then nothing either of them
# owns may be found outside their homes.
#   installed_journeys.sh <user outside the group> <tray host> [screenshots folder]
set -euo pipefail
out_user=$1 tray=$2 shots=${3:-}
journey=$(cd "$(dirname "$0")/../../tools/demo" && pwd)/journey.py
# A failure shows what the service said.
trap '[ $? -eq 0 ] || { echo "--- the service (as its units started it)"; tail -n 40 "$MV_WORLD_DAEMON_LOG"; }' EXIT

journey() {  # plan
  /usr/bin/python3 "$journey" --plan "$1" --tray-host "$tray" ${shots:+--shots "$shots/$1"}
}

journey installed
out_home=$MV_WORLD_DIR/home-outside
mkdir -p "$out_home"
chown "$out_user:" "$out_home"
chmod 700 "$out_home"
MV_WORLD_USER=$out_user MV_WORLD_HOME=$out_home journey refused

echo
echo "Files of $MV_WORLD_USER and $out_user outside their homes:"
left=$(find / \( -path /proc -o -path /sys -o -path "$MV_WORLD_HOME" -o -path "$out_home" \) -prune \
         -o \( -user "$MV_WORLD_USER" -o -user "$out_user" \) -print 2>/dev/null || true)
if [ -n "$left" ]; then
  echo "$left"
  echo "FAILED: written outside the users' homes"
  exit 1
fi
echo "    ok:  none"

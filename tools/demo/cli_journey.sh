#!/usr/bin/env bash
# The command line's journey through the demo's world (run inside
# tools/demo/world.sh): every command as the world's ordinary user would type
# it, its output, and its exit code when that is not 0. Ends with the
# tunnel down and the log-in forgotten.
set -uo pipefail
: "${MV_WORLD_PROGRAM:?run it inside tools/demo/world.sh}"

uid=$(id -u "$MV_WORLD_USER") gid=$(id -g "$MV_WORLD_USER")
cli=$MV_WORLD_PROGRAM/marevo-cli
[ -x "$cli" ] || { echo "cli_journey.sh: $cli is missing (build marevo-cli)" >&2; exit 1; }
failed=0

# Runs a shell line as the user, in English, with the user's files in the
# demo's home; shows it as typed and how it ended.
as_user() {  # expected exit code, the line
  local expect=$1 line=$2 status
  printf '\n$ %s\n' "$line"
  env -i PATH="$MV_WORLD_PROGRAM:/usr/bin:/bin" HOME="$MV_WORLD_HOME" XDG_CONFIG_HOME="$MV_WORLD_HOME/.config" \
    LANG=en_US.UTF-8 MAREVO_CONTROL_SOCKET="$MAREVO_CONTROL_SOCKET" \
    setpriv --reuid="$uid" --regid="$gid" --init-groups -- bash -c "$line" 2>&1
  status=$?
  [ "$status" -ne 0 ] && echo "(exit $status)"
  if [ "$status" -ne "$expect" ]; then
    echo "cli_journey.sh: expected exit $expect" >&2
    failed=1
  fi
  return 0
}

echo "The command line in the demo's world, as $MV_WORLD_USER (password of the demo account: demo)"
as_user 0 "marevo-cli --version"
as_user 3 "echo wrong | marevo-cli login --user demo"
as_user 0 "echo demo | marevo-cli login --user demo --remember"
as_user 0 "marevo-cli servers --ping"
as_user 0 "marevo-cli connect --best --type udp --wait"
address=$(env -i HOME="$MV_WORLD_HOME" XDG_CONFIG_HOME="$MV_WORLD_HOME/.config" LANG=C.UTF-8 \
  MAREVO_CONTROL_SOCKET="$MAREVO_CONTROL_SOCKET" setpriv --reuid="$uid" --regid="$gid" --init-groups -- \
  "$cli" status --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["tunnel_address"] or "")')
if [ -n "$address" ]; then
  # The server's end of the tunnel: the first address of its subnet.
  as_user 0 "fping -c 3 -p 300 -q ${address%.*}.1"
fi
as_user 0 "marevo-cli status"
as_user 0 "marevo-cli status --json"
as_user 0 "marevo-cli disconnect"
as_user 0 "marevo-cli logout"
as_user 9 "marevo-cli servers"
exit $failed

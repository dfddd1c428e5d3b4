#!/usr/bin/env bash
# The user's wait, measured from outside the window: in the demo's world
# (tools/demo/world.sh: marevod, marevo-service and real OpenVPN servers in
# namespaces, the window as an ordinary user on a virtual display), Connect
# is pressed with xdotool and the time runs until the tunnel device holds
# its address, the status line reads "Connected", and after Disconnect until
# the address is gone; a bare openvpn on the same configuration, server and
# management-socket credentials runs in turns with it. With launches > 0 the
# log-in is saved as automatic and the window is then started that many
# times, timed until its server list shows latencies.
#   bench/journey/run.sh [rounds] [server] [protos] [launches]      (as root)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
rounds=${1:-5}
server=${2:-hk1}
protos=${3-udp,tcp}
launches=${4:-0}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target marevo marevod marevo-service echo_responder -j 2 >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The window and marevod write their time-stamped steps.
export MAREVO_TRACE=1
tools/demo/world.sh "$build/bin" dbus-run-session -- /usr/bin/python3 bench/journey/journey_bench.py \
  --rounds "$rounds" --server "$server" --protos "$protos" --launches "$launches"

#!/usr/bin/env bash
# Runs a latency test program in a client network namespace joined by a veth
# pair to a server namespace with four addresses:
#   .1 answers at once, .2 answers after 150 ms (echo_responder), .3 is
#   silenced by a packet filter, .4 answers at once.
# The namespace's own echo replies are off; echo_responder answers instead.
# Everything made here carries this run's process id and is removed at the end.
#
#   latency_lab.sh <echo_responder> <program> [args...]
# The program finds the addresses in MV_LAT_ANSWERING, MV_LAT_DELAYED,
# MV_LAT_SILENT, MV_LAT_ANSWERING2 and the delay in MV_LAT_DELAY_MS.
set -euo pipefail

responder=${1:?usage: latency_lab.sh <echo_responder> <program> [args...]}
shift
[ $# -ge 1 ] || { echo "usage: latency_lab.sh <echo_responder> <program> [args...]" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then echo "latency_lab.sh: network namespaces need root" >&2; exit 1; fi

. "$(dirname "$0")/../../../tools/lab/lab_netns.sh"
lab_sweep mvlat latency_lab
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  lab_remove
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

lab_new mvlat s c
srv=$lab_server cli=$lab_client dir=$lab_dir tag=$lab_tag
# A block of 10.x addresses per run, so labs of parallel runs never look alike.
net=10.$((200 + tag % 50)).$((tag / 50 % 250))
lab_wire ls$tag lc$tag "$net.1/24 $net.2/24 $net.3/24 $net.4/24" $net.100/24

# .3 is cut off by a packet filter before anything can answer it.
ip netns exec "$srv" nft -f - <<NFT
table inet mvlat$tag {
  chain in { type filter hook prerouting priority -300; ip daddr $net.3 icmp type echo-request drop; }
}
NFT

ip netns exec "$srv" "$responder" --ready-file "$dir/ready" --delay-ms 0 --delay-ms $net.2=150 >"$dir/responder.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -s "$dir/ready" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
[ -s "$dir/ready" ] || { echo "echo_responder did not start:"; cat "$dir/responder.log"; exit 1; }

set +e
ip netns exec "$cli" env MV_LAT_ANSWERING=$net.1 MV_LAT_DELAYED=$net.2 MV_LAT_SILENT=$net.3 \
  MV_LAT_ANSWERING2=$net.4 MV_LAT_DELAY_MS=150 MV_LAT_NS="$cli" "$@"
rc=$?
set -e
exit $rc

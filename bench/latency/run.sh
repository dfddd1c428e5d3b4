#!/usr/bin/env bash
# The latency test over 1,000 and 5,000 addresses against fping on the same
# addresses. The addresses sit on one end of a veth pair in a namespace of
# this run (this kernel has no dummy device driver), whose kernel answers
# them; both probers run in a second namespace at the other end, routed
# through a single neighbour. The two alternate, round after round; fping is
# unpaced between targets (-i 0).
#
#   bench/latency/run.sh [build folder] [tries] [rounds] [counts...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
tries=${2:-5}
rounds=${3:-5}
shift $(( $# >= 3 ? 3 : $# ))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 5000)
if [ "$(id -u)" -ne 0 ]; then echo "run.sh: network namespaces need root" >&2; exit 1; fi
command -v fping >/dev/null || { echo "fping is missing (scripts/deps)" >&2; exit 1; }
cmake --build "$build" --target latency_bench >/dev/null
bench=$build/bin/latency_bench

tag=$$
ns=mvlatb$tag
srv=mvlatbs$tag
dev=mvbs$tag
dir=$(mktemp -d /tmp/mvlatb-$tag.XXXXXX)
cleanup() { set +e; ip netns del "$ns" 2>/dev/null; ip netns del "$srv" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$ns"
ip netns add "$srv"
ip link add "$dev" netns "$srv" type veth peer name mvbc$tag netns "$ns"
ip -n "$srv" link set lo up
ip -n "$srv" addr add 10.76.0.2/24 dev "$dev"
ip -n "$srv" link set "$dev" up
ip -n "$ns" link set lo up
ip -n "$ns" addr add 10.76.0.1/24 dev mvbc$tag
ip -n "$ns" link set mvbc$tag up
ip -n "$ns" route add 10.77.0.0/16 via 10.76.0.2
max=0
for c in "${counts[@]}"; do [ "$c" -gt "$max" ] && max=$c; done
# Addresses 10.77.x.y, x = i / 250, y = i % 250 + 1.
awk -v n="$max" -v d="$dev" 'BEGIN { for (i = 0; i < n; i++) printf "addr add 10.77.%d.%d/32 dev %s\n", int(i / 250), i % 250 + 1, d }' \
  >"$dir/batch"
ip -n "$srv" -batch "$dir/batch"

for c in "${counts[@]}"; do
  awk -v n="$c" 'BEGIN { for (i = 0; i < n; i++) printf "10.77.%d.%d\n", int(i / 250), i % 250 + 1 }' >"$dir/addresses"
  echo "== $c addresses"
  ip netns exec "$ns" "$bench" "$dir/addresses" "$tries" "$rounds" "$(command -v fping)" -i 0
done

#!/usr/bin/env bash
# The leak lab: a client namespace (the service and its front end), an
# "ISP" namespace between it and the rest, with a resolver and a leak
# detector, and a VPN namespace with the OpenVPN servers. Everything it
# makes is removed when it ends, however the program ends; labs left behind
# by a run that was killed outright are removed by the next run.
#
#   leak_lab.sh <program> [args...]
#
#   client  c0 198.18.0.2/24 2001:db8:18::2/64 (default route)  ──  i0 198.18.0.1 (resolver)
#           c1 198.18.2.2/24 (a second uplink)                  ──  i1 198.18.2.1
#   ISP     forwards; i2 198.19.0.1/24                          ──  v0 198.19.0.2 (OpenVPN servers)
#
# The leak detector counts, in the ISP namespace, every packet that comes
# from the client and is not for the VPN servers' address and ports (nor
# the links' own neighbour discovery): "nft list counter inet leakwatch
# leaks" there, what it was in the sets "seen4" and "seen6".
#
# The program runs in the client namespace and finds the lab in its
# environment: MV_LAB_SERVER_NS (the VPN namespace), MV_LAB_CLIENT_NS,
# MV_LAB_ISP_NS, MV_LAB_DIR (scratch: ca.crt, server.crt, server.key),
# MV_LAB_SERVER_IP; DBUS_SYSTEM_BUS_ADDRESS names the lab's own system bus,
# on which nothing answers until the program starts its stand-ins.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "leak_lab.sh: network namespaces need root" >&2
  exit 1
fi
[ $# -ge 1 ] || { echo "usage: leak_lab.sh <program> [args...]" >&2; exit 2; }

. "$(dirname "$0")/../../../tools/lab/lab_netns.sh"
lab_sweep mvleak leak_lab
for d in /etc/netns/mvleakc*; do  # resolver files of labs whose namespace is gone
  [ -d "$d" ] && ! ip netns list | grep -qw "$(basename "$d")" && rm -rf "$d"
done
isp=
cleanup() {
  set +e
  [ -n "$isp" ] && { lab_kill_in KILL "$isp"; ip netns del "$isp" 2>/dev/null; }
  [ -n "${lab_client:-}" ] && rm -rf "/etc/netns/$lab_client"
  lab_remove
}
trap cleanup EXIT
lab_new mvleak v c
isp=mvleaki$lab_tag
ip netns add "$isp"
vpn=$lab_server cli=$lab_client dir=$lab_dir

pair() {  # pair <ns a> <dev a> <ns b> <dev b>
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
  ip -n "$1" link set "$2" up
  ip -n "$3" link set "$4" up
}
for ns in "$cli" "$isp" "$vpn"; do ip -n "$ns" link set lo up; done
# Addresses stay on a link that goes down, as a network manager keeps them.
ip netns exec "$cli" sysctl -qw net.ipv6.conf.default.keep_addr_on_down=1
pair "$cli" c0 "$isp" i0
pair "$cli" c1 "$isp" i1
pair "$isp" i2 "$vpn" v0
ip -n "$cli" addr add 198.18.0.2/24 dev c0
ip -n "$cli" -6 addr add 2001:db8:18::2/64 dev c0 nodad
ip -n "$cli" addr add 198.18.2.2/24 dev c1
ip -n "$cli" route add default via 198.18.0.1
ip -n "$cli" -6 route add default via 2001:db8:18::1
ip -n "$isp" addr add 198.18.0.1/24 dev i0
ip -n "$isp" -6 addr add 2001:db8:18::1/64 dev i0 nodad
ip -n "$isp" addr add 198.18.2.1/24 dev i1
ip -n "$isp" addr add 198.19.0.1/24 dev i2
ip netns exec "$isp" sysctl -qw net.ipv4.ip_forward=1
ip -n "$vpn" addr add 198.19.0.2/24 dev v0
ip -n "$vpn" route add default via 198.19.0.1

ip netns exec "$isp" nft -f - <<'NFT'
table inet leakwatch {
  counter leaks { }
  set seen4 { type ipv4_addr . inet_proto; flags dynamic; size 4096; }
  set seen6 { type ipv6_addr . inet_proto; flags dynamic; size 4096; }
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname != { "i0", "i1" } return
    ip daddr 198.19.0.2 udp dport { 1194, 1195 } return
    ip daddr 198.19.0.2 tcp dport 443 return
    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, mld2-listener-report, mld-listener-done } return
    counter name leaks
    add @seen4 { ip daddr . meta l4proto }
    add @seen6 { ip6 daddr . meta l4proto }
  }
}
NFT

# The client's resolver is the ISP's ("ip netns exec" puts this file in place).
mkdir -p "/etc/netns/$cli"
echo "nameserver 198.18.0.1" > "/etc/netns/$cli/resolv.conf"

lab_certificates mv-leak

# The lab's own system bus: the service must never talk to the machine's.
cat > "$dir/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="false"/>
    <allow receive_sender="*"/>
    <allow send_type="signal"/>
  </policy>
</busconfig>
BUS
ip netns exec "$cli" dbus-daemon --config-file="$dir/bus.conf" --fork --nopidfile
for _ in $(seq 50); do [ -S "$dir/system_bus_socket" ] && break; sleep 0.1; done

export MV_LAB_SERVER_NS=$vpn MV_LAB_CLIENT_NS=$cli MV_LAB_ISP_NS=$isp MV_LAB_DIR=$dir
export MV_LAB_SERVER_IP=198.19.0.2 MV_LAB_CLIENT_IP=198.18.0.2
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system_bus_socket
ip netns exec "$cli" "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM HUP
while :; do
  set +e
  wait "$child"
  status=$?
  set -e
  kill -0 "$child" 2>/dev/null || break
done
exit $status

#!/usr/bin/env bash
# Runs a program inside a client network namespace that a veth pair joins to
# a server namespace, with a throw-away certificate authority for OpenVPN
# servers. Everything it makes (namespaces, their devices and processes,
# files) is removed when it ends, however the program ends; labs left behind
# by a run that was killed outright are removed by the next run.
#
#   run_in_lab.sh <program> [args...]
#
# The program finds the lab in its environment:
#   MV_LAB_SERVER_NS  server namespace (run servers with "ip netns exec")
#   MV_LAB_CLIENT_NS  the namespace the program runs in
#   MV_LAB_DIR        scratch folder; ca.crt, server.crt, server.key in it
#   MV_LAB_SERVER_IP, MV_LAB_CLIENT_IP  the two ends of the veth pair
# Addresses exist only inside the two namespaces; DBUS_SYSTEM_BUS_ADDRESS
# names a system bus that is not there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "run_in_lab.sh: network namespaces need root" >&2
  exit 1
fi
[ $# -ge 1 ] || { echo "usage: run_in_lab.sh <program> [args...]" >&2; exit 2; }

. "$(dirname "$0")/../../../tools/lab/lab_netns.sh"
lab_sweep mvlab run_in_lab
trap lab_remove EXIT
lab_new mvlab s c
srv=$lab_server cli=$lab_client dir=$lab_dir

server_ip=10.213.0.1
client_ip=10.213.0.2
lab_wire vs$lab_tag vc$lab_tag $server_ip/24 $client_ip/24 $server_ip

# A certificate authority and a server certificate for this run only.
lab_certificates mv-lab

export MV_LAB_SERVER_NS=$srv MV_LAB_CLIENT_NS=$cli MV_LAB_DIR=$dir
export MV_LAB_SERVER_IP=$server_ip MV_LAB_CLIENT_IP=$client_ip
# A system bus nobody listens on: a service in the lab must not tell the
# machine's resolver or hear the machine's sleep.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/no-system-bus
# The program runs in the background so that a signal to this script is
# passed on to it at once (and the clean-up follows its end).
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

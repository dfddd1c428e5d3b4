#!/usr/bin/env bash
# The demo's world: the service's VPN servers, each a real OpenVPN server
# (UDP and TCP, user name and password checked against the demo account)
# with its own round-trip time, in a "world" network namespace; a client
# namespace joined to it, in which marevo-service answers on 127.0.0.1:18080
# (where a default build's built-in addresses point) and the given command
# runs. Nothing of it touches the machine's own routes, devices or DNS.
# Everything it makes is removed when it ends, however it ends; worlds left
# behind by a run that was killed outright are removed by the next run.
#
#   world.sh <bin folder> <command> [args...]
#
# The command finds the world in its environment:
#   MV_WORLD_NS, MV_WORLD_CLIENT_NS  the two namespaces
#   MV_WORLD_DIR       scratch folder of this run
#   MV_WORLD_PROGRAM   the client's program folder (a copy of the bin folder's
#                      programs and data, with this world's CA for OpenVPN)
#   MV_WORLD_SERVICE_LOG  marevo-service's request log (JSON lines)
#   MV_WORLD_SERVERS   one line per server: name address delay state, where
#                      delay is the echo delay in ms or "-" and state is
#                      "up", "silent" or "unused"
#   MV_WORLD_USER      the ordinary user the window runs as (MV_WORLD_USER
#                      given to world.sh, else the system user "marevo-demo",
#                      made when missing), MV_WORLD_HOME its home for the demo
#   MV_WORLD_DATA      the window's read-only data (language tables)
#   MAREVO_CONTROL_SOCKET  the socket of marevod, the tunnel service, which
#                      runs as root in the client namespace (its log:
#                      MV_WORLD_DAEMON_LOG; MV_WORLD_GRACE sets its grace)
#
# Given to world.sh:
#   MV_WORLD_INSTALLED=1  the installed client rather than the bin folder's:
#                      the window /usr/bin/marevo with its data in
#                      /usr/share/marevo, and marevod started from its
#                      installed units as systemd would (tools/lab/unit_start.py)
#                      at their socket, which the window finds by itself
#                      (MAREVO_CONTROL_SOCKET is not set); whether
#                      MV_WORLD_USER is in the service's group is the
#                      caller's choice; the bin folder gives only the
#                      stand-in service and the echo responder
#   MV_WORLD_CA        a folder with ca.crt and ca.key: the authority that
#                      signs the servers' certificates (an installed client
#                      trusts the one it was built with)
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "world.sh: network namespaces need root" >&2
  exit 1
fi
[ $# -ge 2 ] || { echo "usage: world.sh <bin folder> <command> [args...]" >&2; exit 2; }
bin=$(cd "$1" && pwd)
shift
data=$bin/marevo-service.ini
installed=${MV_WORLD_INSTALLED:-}
units=/usr/lib/systemd/system
if [ -n "$installed" ]; then
  needed=(marevo-service echo_responder "$(basename "$data")")
  for f in /usr/bin/marevo /usr/sbin/marevod $units/marevod.socket $units/marevod.service; do
    [ -e "$f" ] || { echo "world.sh: $f is missing (install the package first)" >&2; exit 1; }
  done
else
  needed=(marevod marevo-service echo_responder "$(basename "$data")" openvpn/template.ovpn)
fi
for f in "${needed[@]}"; do
  [ -e "$bin/$f" ] || { echo "world.sh: $bin/$f is missing (build it first)" >&2; exit 1; }
done
# A front end: the window, the command line, or both.
[ -e "$bin/marevo" ] || [ -e "$bin/marevo-cli" ] ||
  { echo "world.sh: neither $bin/marevo nor $bin/marevo-cli is there (build one first)" >&2; exit 1; }

# Round-trip time of each server of the demo data, by section name ("-":
# silent, it answers nothing at all). Servers not named get 30 ms.
declare -A delay=([hk1]=25 [hk2]=40 [jp1]=60 [kr1]=- [us1]=150 [tw1]=200 [dx1]=85)

. "$(dirname "$0")/../lab/lab_netns.sh"
lab_sweep mvdemo world.sh
child=
daemon=
state_dir=
cleanup() {
  trap - INT TERM HUP
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && sleep 0.5
  # The installed service is stopped as systemd stops it: its socket goes.
  # (It kills what is left after the unit's stop time-out itself.)
  if [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null; then
    wait "$daemon" 2>/dev/null || true
  fi
  lab_remove 0.3
  [ -z "$state_dir" ] || rm -rf "$state_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- the two namespaces and the wire between them
lab_new mvdemo w c
world=$lab_server client=$lab_client dir=$lab_dir tag=$lab_tag
chmod 755 "$dir"
lab_wire dw$tag dc$tag 198.18.255.1/30 198.18.255.2/30 198.18.255.1

# --- a certificate authority and a server certificate for this run only
lab_certificates marevo-demo "${MV_WORLD_CA:-}"

# The demo account's user name and password (the service's data).
password=$(awk '/^\[account demo\]/{a=1;next} /^\[/{a=0} a && /^password=/{sub(/^password=/,"");print;exit}' "$data")
cat > "$dir/check.sh" <<EOF
#!/bin/sh
# \$1: a file with the user name and the password, one a line
[ "\$(sed -n 1p "\$1")" = demo ] && [ "\$(sed -n 2p "\$1")" = '$password' ]
EOF
chmod 755 "$dir/check.sh"

# --- the servers of the service's data: name address availability udp tcp
awk -F= '
  /^\[server / { if (name != "") print name, addr, avail, udp, tcp
                 name = $0; sub(/^\[server /, "", name); sub(/\].*$/, "", name)
                 addr = "-"; avail = "1"; udp = "-"; tcp = "-"; next }
  /^\[/        { if (name != "") print name, addr, avail, udp, tcp; name = ""; next }
  name != "" && $1 == "address"      { addr = $2 }
  name != "" && $1 == "availability" { avail = $2 }
  name != "" && $1 == "udp_port"     { udp = $2 }
  name != "" && $1 == "tcp_port"     { tcp = $2 }
  END { if (name != "") print name, addr, avail, udp, tcp }
' "$data" | tr -d '\r' > "$dir/servers.in"

responder_args=()
: > "$dir/servers"
index=0
silent_rules=
while read -r name addr avail udp tcp; do
  [[ $addr =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || continue
  index=$((index + 1))
  d=${delay[$name]:-30}
  state=up
  [ "$avail" = -1 ] && state=unused
  [ "$d" = - ] && state=silent
  echo "$name $addr $d $state" >> "$dir/servers"
  ip -n "$world" addr add "$addr/32" dev lo
  if [ "$d" = - ]; then
    responder_args+=(--silent "$addr")
    silent_rules+="    ip daddr $addr drop"$'\n'
    continue
  fi
  responder_args+=(--delay-ms "$addr=$d")
  [ "$state" = unused ] && continue
  for proto in udp tcp; do
    port=$udp; ovproto=udp
    [ $proto = tcp ] && port=$tcp ovproto=tcp-server
    [[ $port =~ ^[0-9]+$ ]] || continue
    sdir=$dir/server-$name-$proto
    mkdir -p "$sdir"
    # Each tunnel has its own subnet: 10.(100 + server).(1 UDP | 2 TCP).0/24.
    cat > "$sdir/server.conf" <<EOF
dev tap-$name-$proto
dev-type tap
proto $ovproto
port $port
local $addr
server 10.$((100 + index)).$([ $proto = udp ] && echo 1 || echo 2).0 255.255.255.0
ca $dir/ca.crt
cert $dir/server.crt
key $dir/server.key
dh none
verify-client-cert none
username-as-common-name
duplicate-cn
script-security 2
auth-user-pass-verify $dir/check.sh via-file
keepalive 10 60
verb 3
EOF
    ip netns exec "$world" openvpn --config "$sdir/server.conf" --log "$sdir/server.log" --daemon \
      --writepid "$sdir/pid" 2>/dev/null || true
  done
done < "$dir/servers.in"

# A silent server drops everything (no answer, not even a refusal).
if [ -n "$silent_rules" ]; then
  printf 'table inet mvdemo_silent {\n  chain input {\n    type filter hook input priority 0;\n%s  }\n}\n' \
    "$silent_rules" > "$dir/silent.nft"
  ip netns exec "$world" nft -f "$dir/silent.nft"
fi

ip netns exec "$world" "$bin/echo_responder" --ready-file "$dir/responder.ready" \
  "${responder_args[@]}" > "$dir/responder.log" 2>&1 &

# --- the client's program folder: the programs and shipped data, this
# world's CA beside the OpenVPN template; or the installed client
if [ -n "$installed" ]; then
  program=/usr/bin
  program_data=/usr/share/marevo
else
  program=$dir/program
  program_data=$program
  mkdir -p "$program"
  for f in marevo marevo-cli libmvwebview.so mvupdate mvroute skin.sk config language openvpn route; do
    [ -e "$bin/$f" ] && cp -a "$bin/$f" "$program/"
  done
  rm -f "$program/config/config.ini" "$program/config/usr.db" "$program"/*.log
  cp "$dir/ca.crt" "$program/openvpn/ca.crt"
  [ -e "$program/openvpn/openvpn" ] || ln -s "$(command -v openvpn)" "$program/openvpn/openvpn"
fi

# --- the window's user: an ordinary account, in the service's group
user=${MV_WORLD_USER:-marevo-demo}
lab_user "$user"
uid=$lab_uid gid=$lab_gid
home=$dir/home
mkdir -p "$home"
chown "$uid:$gid" "$home"
chmod 700 "$home"

# --- marevod, the tunnel service, as root in the client namespace; the
# program folder is its data folder (root's, written by nobody else).
# Installed, its units say how it starts, and its data folder is its own.
if [ -n "$installed" ]; then
  # Users' ICMP sockets as the installed sysctl files give them at boot (the
  # namespace starts with the kernel's default).
  ip netns exec "$client" /usr/lib/systemd/systemd-sysctl --prefix=/net/ipv4/ping_group_range
  ip netns exec "$client" /usr/bin/python3 "$(dirname "$0")/../lab/unit_start.py" $units/marevod.socket \
    > "$dir/marevod.log" 2>&1 &
  daemon=$!
else
  socket=$dir/run/control.sock
  mkdir -p "$dir/run"
  # In memory, as /run is where the service is installed: what a tunnel
  # writes there is not waited on by a disk.
  state_dir=$(mktemp -d "/dev/shm/mvdemo-$tag.XXXXXX")
  ln -s "$state_dir" "$dir/state"
  ip netns exec "$client" "$bin/marevod" --socket "$socket" --group "$gid" --data-dir "$program" \
    --state-dir "$state_dir" --grace "${MV_WORLD_GRACE:-30}" > "$dir/marevod.log" 2>&1 &
fi

# --- marevo-service on the client namespace's own loopback
cp "$data" "$dir/service.ini"
# The key it signs the version file with, named relative to its data file.
cp "$bin/marevo-service.key.pem" "$dir/"
ip netns exec "$client" "$bin/marevo-service" --data "$dir/service.ini" --port 18080 \
  --log "$dir/service.log" > "$dir/service.out" 2>&1 &

# Wait for everything to be ready.
ready() {
  [ -s "$dir/responder.ready" ] || return 1
  grep -q listening "$dir/service.out" 2>/dev/null || return 1
  grep -q listening "$dir/marevod.log" 2>/dev/null || return 1
  for log in "$dir"/server-*/server.log; do
    [ -e "$log" ] || continue
    grep -q 'Initialization Sequence Completed' "$log" || return 1
  done
}
for _ in $(seq 200); do ready && break; sleep 0.05; done
if ! ready; then
  echo "world.sh: the world did not come up:" >&2
  tail -n 5 "$dir"/responder.log "$dir"/service.out "$dir"/marevod.log "$dir"/server-*/server.log >&2 || true
  exit 1
fi

export MV_WORLD_NS=$world MV_WORLD_CLIENT_NS=$client MV_WORLD_DIR=$dir
export MV_WORLD_PROGRAM=$program MV_WORLD_SERVICE_LOG=$dir/service.log
export MV_WORLD_USER=$user MV_WORLD_HOME=$home MV_WORLD_DAEMON_LOG=$dir/marevod.log
export MV_WORLD_DATA=$program_data
if [ -n "$installed" ]; then
  unset MAREVO_CONTROL_SOCKET
else
  export MAREVO_CONTROL_SOCKET=$socket
fi
MV_WORLD_SERVERS=$(cat "$dir/servers")
export MV_WORLD_SERVERS
# The command runs in the background so that a signal to this script reaches
# it at once (and the clean-up follows its end).
ip netns exec "$client" "$@" &
child=$!
status=0
while :; do
  set +e
  wait "$child"
  status=$?
  set -e
  kill -0 "$child" 2>/dev/null || break
done
child=
exit $status

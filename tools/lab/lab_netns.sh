# Two private network namespaces joined by a veth pair, for the scripts that
# run tests, benchmarks and the demo against servers of their own. Sourced;
# needs root. A run's namespaces and scratch folder carry its process id, so
# that the next run can remove what a run killed outright left behind.
#
#   lab_sweep <prefix> <word>   removes namespaces "<prefix>?<pid>" and folders
#                               /tmp/<prefix>-<pid>.* whose owner no longer
#                               runs a command line holding <word>
#   lab_new <prefix> <s> <c>    makes namespaces <prefix><s><pid> (server side)
#                               and <prefix><c><pid> (client side) and a
#                               scratch folder: $lab_server, $lab_client,
#                               $lab_dir, $lab_tag (the pid)
#   lab_wire <server dev> <client dev> "<server addr/len>..." <client addr/len> [gateway]
#                               the veth pair, made inside the namespaces (it
#                               never appears among the machine's devices),
#                               its addresses, and the client's default route
#   lab_certificates <name> [ca folder]
#                               a certificate authority and a server
#                               certificate for this run only, in $lab_dir:
#                               ca.crt, server.crt, server.key; with a folder
#                               holding ca.crt and ca.key, that authority signs
#                               the server's certificate instead
#   lab_user [name]             the ordinary user a window runs as: <name>, else
#                               the system user "marevo-demo" (made when
#                               missing): $lab_uid, $lab_gid
#   lab_remove [grace]          ends every process left in the namespaces (asks
#                               them first and waits <grace> seconds when
#                               given), deletes the namespaces and the folder

lab_kill_in() {  # lab_kill_in <signal> <namespace>...
  local ns pid
  for ns in "${@:2}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "-$1" "$pid" 2>/dev/null || true; done
  done
}

lab_sweep() {
  local prefix=$1 word=$2 ns owner d
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$prefix[a-z][0-9]+\$" || true); do
    owner=${ns#"$prefix"?}
    if ! grep -qs "$word" "/proc/$owner/cmdline"; then
      lab_kill_in KILL "$ns"
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  for d in /tmp/"$prefix"-* /dev/shm/"$prefix"-*; do
    [ -d "$d" ] || continue
    owner=${d##*/"$prefix"-}
    owner=${owner%%.*}
    grep -qs "$word" "/proc/$owner/cmdline" || rm -rf "$d"
  done
}

lab_new() {
  lab_tag=$$
  lab_server=$1$2$lab_tag
  lab_client=$1$3$lab_tag
  lab_dir=$(mktemp -d "/tmp/$1-$lab_tag.XXXXXX")
  ip netns add "$lab_server"
  ip netns add "$lab_client"
}

lab_wire() {
  local addr
  ip link add "$1" netns "$lab_server" type veth peer name "$2" netns "$lab_client"
  ip -n "$lab_server" link set lo up
  for addr in $3; do ip -n "$lab_server" addr add "$addr" dev "$1"; done
  ip -n "$lab_server" link set "$1" up
  ip -n "$lab_client" link set lo up
  ip -n "$lab_client" addr add "$4" dev "$2"
  ip -n "$lab_client" link set "$2" up
  if [ -n "${5:-}" ]; then ip -n "$lab_client" route add default via "$5"; fi
}

lab_certificates() {
  (
    [ -z "${2:-}" ] || cp "$2/ca.crt" "$2/ca.key" "$lab_dir/"
    cd "$lab_dir"
    local ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    [ -n "${2:-}" ] || openssl req -x509 $ec -keyout ca.key -out ca.crt -days 3650 -subj "/CN=$1-ca" 2>/dev/null
    openssl req $ec -keyout server.key -out server.csr -subj "/CN=$1-server" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyAgreement\n' > server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.crt 2>/dev/null
  )
}

lab_user() {
  local user=${1:-marevo-demo}
  if ! id -u "$user" >/dev/null 2>&1; then
    [ "$user" = marevo-demo ] || { echo "no user $user" >&2; return 1; }
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  fi
  lab_uid=$(id -u "$user") lab_gid=$(id -g "$user")
}

lab_remove() {
  set +e  # removes all it can
  [ -n "${lab_server:-}" ] || return 0
  if [ -n "${1:-}" ]; then
    lab_kill_in TERM "$lab_client" "$lab_server"
    sleep "$1"
  fi
  lab_kill_in KILL "$lab_client" "$lab_server"
  ip netns del "$lab_client" 2>/dev/null || true
  ip netns del "$lab_server" 2>/dev/null || true
  [ -z "${lab_dir:-}" ] || rm -rf "$lab_dir"
}

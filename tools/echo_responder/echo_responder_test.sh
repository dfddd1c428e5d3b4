#!/usr/bin/env bash
# Tests echo_responder between two network namespaces of this run (a pinging
# side and an answering side with four addresses): per-address delays and
# delay lists, silent addresses, the namespace's own replies switched off,
# and bad arguments refused.
#
#   echo_responder_test.sh <path to echo_responder>
set -euo pipefail

responder=${1:?usage: echo_responder_test.sh <echo_responder>}
if [ "$(id -u)" -ne 0 ]; then echo "needs root (network namespaces)" >&2; exit 1; fi
command -v fping >/dev/null || { echo "fping is missing (scripts/deps)" >&2; exit 1; }

. "$(dirname "$0")/../lab/lab_netns.sh"
lab_sweep mvecho echo_responder_test
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  lab_remove
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
check() {  # check <what> <condition...>
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

net=10.214.0
lab_new mvecho s c
srv=$lab_server cli=$lab_client dir=$lab_dir tag=$lab_tag
lab_wire es$tag ec$tag "$net.1/24 $net.2/24 $net.3/24 $net.4/24" $net.100/24

start() {  # start <responder args...>
  rm -f "$dir/ready"
  ip netns exec "$srv" "$responder" --ready-file "$dir/ready" "$@" >"$dir/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do [ -s "$dir/ready" ] && return 0; kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  echo "echo_responder did not start:"; cat "$dir/out"; exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=; }

# fping's per-request times for one address: "150.21 - 300.4"
times_of() { awk -v a="$1" '$1 == a { $1 = ""; $2 = ""; print }' "$dir/fping"; }
# all_at_least <min> <times...>: every time answered and >= min
all_at_least() { local min=$1; shift; for t; do [ "$t" != - ] && awk -v t="$t" -v m="$min" 'BEGIN{exit !(t >= m)}' || return 1; done; }
all_below() { local max=$1; shift; for t; do [ "$t" != - ] && awk -v t="$t" -v m="$max" 'BEGIN{exit !(t < m)}' || return 1; done; }
all_lost() { for t; do [ "$t" = - ] || return 1; done; }
nth() { local n=$1; shift; echo "${!n}"; }

# --- delays per address, a delay list taken in turn, a silent address
start --verbose --delay-ms 150 --delay-ms $net.2=0 --delay-ms $net.3=40,-,300 --silent $net.4
check "the namespace's own echo replies are off" \
  test "$(ip netns exec "$srv" cat /proc/sys/net/ipv4/icmp_echo_ignore_all)" = 1
ip netns exec "$cli" fping -q -C 3 -p 1100 -t 1000 $net.1 $net.2 $net.3 $net.4 2>"$dir/fping" || true
cat "$dir/fping"
check "default delay for an address not named" all_at_least 150 $(times_of $net.1)
check "three answers from the default address" test "$(times_of $net.1 | wc -w)" = 3
check "an address with delay 0 is not held back" all_below 150 $(times_of $net.2)
check "delay list: first request after 40 ms" all_at_least 40 "$(nth 1 $(times_of $net.3))"
check "delay list: \"-\" leaves the second unanswered" all_lost "$(nth 2 $(times_of $net.3))"
check "delay list: third request after 300 ms" all_at_least 300 "$(nth 3 $(times_of $net.3))"
check "a silent address never answers" all_lost $(times_of $net.4)
check "one reply per request (no duplicates)" bash -c "! grep -qi dup '$dir/fping'"
check "every request is logged" test "$(grep -c ' -> ' "$dir/out")" = 12

# --- large payloads come back whole (fping checks the data)
ip netns exec "$cli" fping -q -C 2 -b 1400 -p 200 $net.2 2>"$dir/fping" || true
check "a 1400-byte request is answered" all_below 150 $(times_of $net.2)
stop

# --- with the responder gone, nothing answers: the kernel stays switched off
ip netns exec "$cli" fping -q -C 1 -t 300 $net.2 2>"$dir/fping" || true
check "no answer without the responder" all_lost $(times_of $net.2)

# --- bad arguments are refused with a usage text, never a crash
while read -r args; do
  set +e
  # shellcheck disable=SC2086
  ip netns exec "$srv" "$responder" $args >/dev/null 2>"$dir/err"
  status=$?
  set -e
  check "refused: $args" test "$status" = 2 -a -s "$dir/err"
done <<'EOF'
--delay-ms
--delay-ms -5
--delay-ms 12x
--delay-ms 10.0.0.1=
--delay-ms 10.0.0.1=5,,6
--delay-ms 10.0.0.999=5
--delay-ms 99999999999999999999
--silent not-an-address
--ready-file
--frobnicate
EOF

# --- the machine's own namespace is off limits (it is no "ip netns" one)
set +e
timeout 5 "$responder" --delay-ms 10 >/dev/null 2>"$dir/err"
status=$?
set -e
check "refuses the machine's own network namespace" test "$status" = 1

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"

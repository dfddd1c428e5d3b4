#!/usr/bin/env bash
# Builds and runs the connect benchmark in a namespace lab and prints the
# comparison: time from the start of a connect to OnConnected, against a
# bare openvpn reaching "Initialization Sequence Completed" on the same
# server, for UDP and TCP, with where each side's time goes; and the same
# connect asked of marevod through its control socket, as the window asks. Several runs
# are summed up at the end: median and min-max of their ratios.
#   bench/tunnel/run.sh [rounds per run] [runs] [-v]      (as root)
# Every process of a run (engine, bare openvpn, the servers) runs under the
# same real-time priority, so that other work on the machine weighs on
# neither side; MV_BENCH_RT=0 runs them as they are.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
rounds=${1:-60}
runs=${2:-3}
verbose=${3:-}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tunnel_connect_bench marevod -j 2 >/dev/null

rt=()
if [ "${MV_BENCH_RT:-1}" != 0 ] && chrt -f 10 true 2>/dev/null; then rt=(chrt -f 10); fi
echo "priority: ${rt[*]:-as started}"
results=$(mktemp /tmp/mv-connect-bench-$$.XXXXXX)
trap 'rm -f "$results" "$results.run"' EXIT
for run in $(seq "$runs"); do
  echo "== run $run of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  set +e
  "${rt[@]}" tests/e2e/tunnel/run_in_lab.sh "$build/bin/tunnel_connect_bench" "$rounds" $verbose \
    >"$results.run" 2>&1
  status=$?
  set -e
  cat "$results.run" >>"$results"
  grep -v '^RESULT' "$results.run" || true
  [ "$status" = 0 ] || echo "run $run failed (exit status $status)"
done
rm -f "$results.run"
echo "== $runs runs: median (min-max) across runs"
for proto in UDP TCP; do
  grep "^RESULT $proto " "$results" | awk -v proto="$proto" '
    function med(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function show(label, col,   i, v, lo, hi) {
      for (i = 1; i <= NR; i++) { v[i] = x[i, col]; if (i == 1 || v[i] < lo) lo = v[i]; if (i == 1 || v[i] > hi) hi = v[i] }
      printf "  %-38s %.3f (%.3f-%.3f)\n", label, med(v, NR), lo, hi
    }
    { for (c = 3; c <= NF; c++) x[NR, c] = $c }
    END {
      if (NR == 0) { print proto ": no result"; exit }
      print proto ":"
      show("engine ms", 3); show("bare mgmt ms", 4); show("bare file ms", 5)
      show("ratio to bare mgmt, of medians", 6); show("ratio to bare mgmt, median of rounds", 7)
      show("ratio to bare file, of medians", 8); show("ratio to bare file, median of rounds", 9)
      show("service ms", 10)
      show("service to bare mgmt, of medians", 11); show("service to bare mgmt, median of rounds", 12)
    }'
done
echo "load average now $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Resident memory of the main window with its three web panes loaded, side
# by side with a minimal program showing one web view, in the same run and
# against the same marevo-service. Web views render in helper processes, so
# each figure is the sum over the program and all its descendants.
#   bench/webpanes_memory/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
rounds=${1:-3}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target webpanes_main_bench webpanes_reference_bench -j 2 >/dev/null
bin=$(realpath "$build/bin")

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
work=$(mktemp -d "/tmp/webpanes_memory.$$.XXXXXX")
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
trap 'kill $service 2>/dev/null || true; rm -rf "$work"' EXIT

"$bin/marevo-service" --port 0 --data "$bin/marevo-service.ini" --log "$work/requests.jsonl" >"$work/service.out" &
service=$!
for _ in $(seq 100); do grep -q listening "$work/service.out" 2>/dev/null && break; sleep 0.1; done
host="127.0.0.1:$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/service.out" | head -1)"

# Sum of VmRSS (kB) of a process and every descendant.
tree_rss() {
  ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      for (p in rss) {
        q = p
        while (q != "" && q != root && q != 0 && q != 1) q = parent[q]
        if (q == root) total += rss[p]
      }
      print total + 0
    }'
}

# Starts a bench program, waits for "ready", lets it settle, measures.
measure() {
  local fifo=$work/in.$RANDOM out=$work/out.$RANDOM
  mkfifo "$fifo"
  "$@" <"$fifo" >"$out" 2>/dev/null &
  local pid=$!
  exec 9>"$fifo"
  for _ in $(seq 600); do grep -q -e ready -e failed "$out" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q ready "$out"; then echo "0"; exec 9>&-; wait "$pid" || true; return; fi
  sleep 2
  tree_rss "$pid"
  exec 9>&-
  wait "$pid" || true
}

# Alternating which one goes first, so neither always runs on a cooler
# machine.
printf '%-6s %14s %14s %7s\n' round "main (kB)" "one view (kB)" ratio
mains=() refs=()
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then
    main=$(measure "$bin/webpanes_main_bench" "$bin" "$host")
    ref=$(measure "$bin/webpanes_reference_bench" "http://$host/right.php")
  else
    ref=$(measure "$bin/webpanes_reference_bench" "http://$host/right.php")
    main=$(measure "$bin/webpanes_main_bench" "$bin" "$host")
  fi
  mains+=("$main") refs+=("$ref")
  ratio=$(awk -v a="$main" -v b="$ref" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-6s %14s %14s %7s\n' "$r" "$main" "$ref" "$ratio"
done
# "median (min-max)" of a list of numbers.
summary() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%d (%d-%d)", m, v[1], v[NR] }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf 'median (min-max): main %s kB, one view %s kB, ratio %s (goal <= 1.00)\n' "$(summary "${mains[@]}")" \
  "$(summary "${refs[@]}")" "$(awk -v a="$(median "${mains[@]}")" -v b="$(median "${refs[@]}")" 'BEGIN { if (b > 0) printf "%.3f", a / b }')"

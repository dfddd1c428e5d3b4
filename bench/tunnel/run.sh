#!/usr/bin/env bash
# Builds and runs the connect benchmark in a namespace lab and prints the
# comparison: time from the start of a connect to OnConnected, against a
# bare openvpn reaching "Initialization Sequence Completed" on the same
# server, for UDP and TCP.
#   bench/tunnel/run.sh [rounds]     (as root)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tunnel_connect_bench -j 2 >/dev/null
exec tests/e2e/tunnel/run_in_lab.sh "$build/bin/tunnel_connect_bench" "${1:-10}"

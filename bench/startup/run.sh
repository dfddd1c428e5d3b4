#!/usr/bin/env bash
# Start-up of the client against the minimal Qt program (bench/qt_minimal):
# the time from launch until the first window (the log-in dialog) has been
# painted, on a virtual X server, warm, alternating, several rounds.
# CLIENT=path/to/marevo measures another build of the client (an older one,
# for a before/after comparison) against this tree's reference.
#   bench/startup/run.sh [rounds]     (as root: it makes a private network namespace)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target marevo marevo-service qt_minimal window_bench runtime_data -j 2 >/dev/null
exec bench/startup/desktop.sh "$build" "$(realpath "$build")/bin/window_bench" --report startup --rounds "${1:-15}" \
  -- "$(realpath "${CLIENT:-$build/bin/marevo}")" -- "$(realpath "$build")/bin/qt_minimal"

#!/usr/bin/env bash
# Resident memory of the client with its log-in dialog up against the
# minimal Qt program (bench/qt_minimal) with its dialog up, each read once
# the program has settled (the update check has run by then), alternating,
# several rounds.
# CLIENT=path/to/marevo measures another build of the client (an older one,
# for a before/after comparison) against this tree's reference.
#   bench/memory/run.sh [rounds]     (as root: it makes a private network namespace)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target marevo marevo-service qt_minimal window_bench runtime_data -j 2 >/dev/null
exec bench/startup/desktop.sh "$build" "$(realpath "$build")/bin/window_bench" --report memory --rounds "${1:-7}" \
  --settle 2000 -- "$(realpath "${CLIENT:-$build/bin/marevo}")" -- "$(realpath "$build")/bin/qt_minimal"

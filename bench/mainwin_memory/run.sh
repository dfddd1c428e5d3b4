#!/usr/bin/env bash
# Resident memory of the main window showing a list of 200 servers against
# the minimal Qt program (bench/qt_minimal) showing its dialog, each read once
# the program has settled, alternating, several rounds.
#   bench/mainwin_memory/run.sh [rounds] [language]     (as root: it makes a private network namespace)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target mainwin_window marevo-service qt_minimal window_bench runtime_data -j 2 >/dev/null
bin=$(realpath "$build")/bin
exec bench/startup/desktop.sh "$build" "$bin/window_bench" --report memory --rounds "${1:-7}" \
  --settle 2000 -- "$bin/mainwin_window" "$bin" "${2:-chs}" 200 -- "$bin/qt_minimal"

#!/usr/bin/env bash
# Start-up of the Windows client under wine against the minimal Qt program
# built the same way (bench/qt_minimal, static Qt for Windows): the time from
# launch until the log-in window has been painted, alternating, on a private
# virtual X server in a private network namespace with the stand-in service
# on the built-in address (bench/startup/desktop.sh), in a wine prefix of its
# own whose server runs in that namespace. Then the installer's size.
#   bench/windows_startup/run.sh [rounds]     (as root; after scripts/test-windows --gui)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
winbuild=$(realpath "${WIN_BUILD_DIR:-build-win64}")
for f in marevo.exe qt_minimal.exe marevo-setup.exe; do
  [ -f "$winbuild/bin/$f" ] || { echo "run.sh: $winbuild/bin/$f missing (scripts/test-windows --gui builds it)" >&2; exit 1; }
done
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target marevo-service window_bench -j 2 >/dev/null
bench/startup/desktop.sh "$build" bench/windows_startup/inside.sh "$(realpath "$build")/bin/window_bench" \
  "$winbuild" "${1:-10}"
echo
echo "installer and programs (bytes):"
for f in marevo-setup.exe marevo.exe qt_minimal.exe mvupdate.exe; do
  printf '  %-18s %10d\n' "$f" "$(stat -c %s "$winbuild/bin/$f")"
done
stripped=$(mktemp)
x86_64-w64-mingw32-strip -o "$stripped" "$winbuild/bin/marevo.exe"
printf '  %-18s %10d\n' "marevo.exe stripped" "$(stat -c %s "$stripped")"
rm -f "$stripped"

#!/usr/bin/env bash
# The part of run.sh inside the private desktop: a wine prefix of its own
# (copied from the Windows stage's), its server started here, and the two
# programs measured through small launchers (wine runs each .exe).
#   inside.sh WINDOW_BENCH WIN_BUILD_DIR ROUNDS
set -euo pipefail
bench=$1 winbuild=$2 rounds=$3
scratch=$(mktemp -d /tmp/mvwinbench.XXXXXX)
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winebrowser.exe=d"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
if [ -f "$winbuild/wineprefix/system.reg" ]; then
  cp -a "$winbuild/wineprefix" "$WINEPREFIX"
else
  wineboot -i >/dev/null 2>&1
fi
wineserver -p 60
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
wine=$(command -v wine64 || command -v wine)
for p in marevo qt_minimal; do
  printf '#!/bin/sh\nexec %s %s\n' "$wine" "$winbuild/bin/$p.exe" >"$scratch/$p"
  chmod +x "$scratch/$p"
done
"$bench" --report startup --rounds "$rounds" -- "$scratch/marevo" -- "$scratch/qt_minimal"

#!/bin/sh
# Runs a window test on a virtual X server whose windows a real window
# manager (openbox) frames and places, on a session bus of its own (the
# accessibility bus is started on it when asked for).
#   run_with_openbox.sh <test program> [arguments]
set -eu
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  QT_QPA_PLATFORM=xcb "$@"
  rc=$?
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  exit $rc
' sh "$@"

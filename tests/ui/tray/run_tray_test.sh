#!/bin/sh
# Runs the tray test on a session bus of its own, with the stand-in
# notification area on it, under a virtual X server.
#   run_tray_test.sh <tray_host> <tray_test> [test arguments]
set -eu
host=$1
shift
exec dbus-run-session -- sh -s "$host" "$@" <<'INNER'
set -u
host=$1
shift
work=$(mktemp -d "/tmp/mvtray-$$-XXXXXX")
chmod 700 "$work"
"$host" >"$work/host.out" 2>"$work/host.err" &
hostpid=$!
tries=0
until grep -q ready "$work/host.out" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$hostpid" 2>/dev/null; then
    echo "the tray host did not start:" >&2
    cat "$work/host.err" >&2
    kill "$hostpid" 2>/dev/null
    rm -rf "$work"
    exit 1
  fi
  sleep 0.1
done
# MV_TRAY_PRELOAD: a library the test program (not the X server) keeps loaded.
XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
  env ${MV_TRAY_PRELOAD:+LD_PRELOAD="$MV_TRAY_PRELOAD"} "$@"
rc=$?
kill "$hostpid" 2>/dev/null
wait "$hostpid" 2>/dev/null
rm -rf "$work"
exit $rc
INNER

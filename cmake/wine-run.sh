#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine: the emulator of the MinGW build.
# Prepares the prefix and a persistent wineserver first, with every standard stream on /dev/null:
# a server started by the program itself would inherit CTest's output pipe and hold CTest up.
# WINEPREFIX comes from the caller (scripts/test-windows.sh makes a fresh one); the default is a
# per-user folder under /tmp. "wine-run.sh --prepare" prepares and exits (a new prefix takes about
# 10 s, longer than CTest's test discovery waits).
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-/tmp/zelta-wine-$(id -u)}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

loader=/usr/lib/wine/wine64
[ -x "$loader" ] || { echo "wine-run: $loader not found (install wine64 and wine)" >&2; exit 127; }

mkdir -p "$WINEPREFIX"
# CTest runs tests in parallel: one of them prepares, the others wait on the lock.
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
  wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run: could not create the prefix $WINEPREFIX" >&2; exit 127; }
fi
# A fresh persistent server (exit 0; 2 means one is running already), then wineboot, so that the
# services Wine keeps beside it (winedevice) start with null streams too. The server leaves by
# itself after 5 idle minutes.
if wineserver -p300 </dev/null >/dev/null 2>&1 9>&-; then
  wineboot </dev/null >/dev/null 2>&1 9>&- || true
fi
flock -u 9
exec 9>&-

[ "${1:-}" != "--prepare" ] || exit 0
exec "$loader" "$@"

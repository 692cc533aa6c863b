#!/usr/bin/env bash
# Usage: wine-run.sh ARCH PROGRAM [ARGS...]   (ARCH: x86_64 or i686; the emulator of the MinGW builds)
#        wine-run.sh ARCH --prepare           (prepares the prefix and exits: a new prefix takes
#                                              about 10 s, longer than CTest's test discovery waits)
# Runs a Windows program under Wine: x86_64 in a 64-bit prefix through wine64, i686 in a 32-bit
# prefix (WINEARCH=win32) through the 32-bit loader. The two prefixes are kept apart: Wine fixes a
# prefix's architecture when it creates it. The prefix is $WINEPREFIX when the caller sets it
# (scripts/test-windows.sh makes a fresh one per architecture), else a per-user folder under /tmp.
# Prepares the prefix and a persistent wineserver first, with every standard stream on /dev/null:
# a server started by the program itself would inherit CTest's output pipe and hold CTest up.
set -euo pipefail
arch=${1:-}
shift || true
case "$arch" in
  x86_64) loader=/usr/lib/wine/wine64 package=wine64 winearch=win64 ;;
  i686)   loader=/usr/lib/wine/wine package=wine32:i386 winearch=win32 ;;
  *) echo "usage: wine-run.sh x86_64|i686 PROGRAM [ARGS...] | --prepare" >&2; exit 2 ;;
esac
export WINEPREFIX="${WINEPREFIX:-/tmp/zelta-wine-$arch-$(id -u)}"
export WINEARCH=$winearch
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

[ -x "$loader" ] || { echo "wine-run: $loader not found (install $package and wine)" >&2; exit 127; }

mkdir -p "$WINEPREFIX"
# CTest runs tests in parallel: one of them prepares, the others wait on the lock.
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
  wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run: could not create the prefix $WINEPREFIX" >&2; exit 127; }
fi
# A prefix made for the other architecture would run the program in the wrong Windows.
if [ "$winearch" = win32 ] && ! grep -q '^#arch=win32' "$WINEPREFIX/system.reg"; then
  echo "wine-run: $WINEPREFIX is not a 32-bit prefix; give i686 a WINEPREFIX of its own" >&2; exit 2
fi
if [ "$winearch" = win64 ] && ! grep -q '^#arch=win64' "$WINEPREFIX/system.reg"; then
  echo "wine-run: $WINEPREFIX is not a 64-bit prefix; give x86_64 a WINEPREFIX of its own" >&2; exit 2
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

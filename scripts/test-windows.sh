#!/usr/bin/env bash
# Usage: test-windows.sh [x86_64|i686]...   (no argument: both, x86_64 first)
# The Windows suite, once per architecture: cross-builds zelta_mifulc_ex.dll and its tests with
# MinGW-w64 (preset mingw for x86_64, mingw32 for i686) and runs them through CTest under Wine;
# then installs the DLL package into a temporary prefix and builds and runs a small Windows
# application against it, and the package's ulc.exe beside the real driver, first under Wine's stub
# winscard ("no PC/SC service"), then over the winscard bridge (tests/windows/bridge) against a
# real pcscd with the virtual readers. Each architecture runs in a fresh Wine prefix of its own,
# which is removed at the end together with its wineserver, whatever the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZELTA_JOBS:-$(nproc)}
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)

# The bridge suites need pcscd in its namespace (scripts/pcsc-netns.sh) and, from the Linux build,
# the virtual reader and the ulc whose commands ulc.exe must share.
. scripts/pcsc-netns.sh
if [ ! -x build/ci/bin/zelta_vreader ] || [ ! -x build/ci/bin/ulc ]; then
  cmake --preset ci
  cmake --build --preset ci -j "$jobs" --target zelta_vreader ulc
fi
vreader=$PWD/build/ci/bin/zelta_vreader
linux_ulc=$PWD/build/ci/bin/ulc

prefixes=()
cleanup() {
  local p
  pcsc_netns_stop
  for p in ${prefixes[@]+"${prefixes[@]}"}; do
    WINEPREFIX=$p wineserver -k </dev/null >/dev/null 2>&1 || true
    WINEPREFIX=$p wineserver -w </dev/null >/dev/null 2>&1 || true
    rm -rf "$p" "$p.lock"
  done
  rm -rf ${work:+"$work"}
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The paired PC/SC benchmark under Wine (bench/pcsc_wine_bench.cpp), once per kind: the floor's
# card in "Virtual PCD 00 00", the driver's in "00 01". Figures only; never failing.
bench_arch() {
  local arch=$1 folder=$2 kind a b
  echo "== PC/SC benchmark under Wine ($arch): bare SCardTransmit (the floor) and the driver's READ, paired"
  for kind in acr122 part3; do
    ip netns exec "$pcsc_ns" "$vreader" --kind "$kind" --port 35963 </dev/null >/dev/null 2>&1 & a=$!
    ip netns exec "$pcsc_ns" "$vreader" --kind "$kind" --port 35964 </dev/null >/dev/null 2>&1 & b=$!
    if ip netns exec "$pcsc_ns" /usr/bin/python3 tests/windows/bridge/wait_cards.py; then
      ip netns exec "$pcsc_ns" bash cmake/wine-run.sh "$arch" "$folder/pcsc_wine_bench.exe" --kind "$kind" ||
        echo "test-windows: the benchmark did not finish (not a failure)"
    else
      echo "test-windows: no cards for the benchmark within 5 s (not a failure)"
    fi
    kill "$a" "$b" 2>/dev/null || true
    wait "$a" "$b" 2>/dev/null || true
    sleep 0.6  # pcscd sees the cards leave before the next ones come
  done
}

run_arch() {
  local arch=$1 preset loader
  case "$arch" in
    x86_64) preset=mingw loader=/usr/lib/wine/wine64 ;;
    i686) preset=mingw32 loader=/usr/lib/wine/wine ;;
    *) echo "test-windows: unknown architecture $arch (x86_64 or i686)" >&2; exit 2 ;;
  esac
  for tool in "$arch-w64-mingw32-g++-posix" "$arch-w64-mingw32-objdump" wineserver wineboot winegcc; do
    command -v "$tool" >/dev/null || { echo "test-windows: $tool missing; run scripts/install-deps.sh" >&2; exit 1; }
  done
  [ -x "$loader" ] || { echo "test-windows: $loader missing; run scripts/install-deps.sh" >&2; exit 1; }

  WINEPREFIX=$(mktemp -d "/tmp/zelta-wine-$arch.XXXXXX")
  export WINEPREFIX
  prefixes+=("$WINEPREFIX")
  work=$(mktemp -d "/tmp/zelta-win-consumer-$arch.XXXXXX")

  echo "test-windows: $arch, preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "test-windows: preparing the $arch Wine prefix $WINEPREFIX"
  bash cmake/wine-run.sh "$arch" --prepare
  ctest --preset "$preset" -j "$jobs"

  echo "test-windows: $arch, the installed package in a Windows application"
  cmake --install "build/$preset" --prefix "$work/prefix" >/dev/null
  # The toolchain confines package searches to the MinGW root, hence the package's folder by name.
  cmake -S tests/consumer/windows -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-$arch.cmake" \
    -Dzelta_mifulc_ex_DIR="$work/prefix/lib/cmake/zelta_mifulc_ex" >/dev/null
  cmake --build "$work/build"
  # Deployed as a Windows application ships: the DLLs beside the program (the scripted driver
  # stands in for the reader maker's zeltacore_ex.dll).
  cp "$work/prefix/bin/zelta_mifulc_ex.dll" "build/$preset/bin/zeltacore_ex.dll" "$work/build/"
  bash cmake/wine-run.sh "$arch" "$work/build/win_consumer.exe"
  # The package's bin/ runs as it is: ulc.exe beside the real driver and the library. Under Wine's
  # stub winscard a PC/SC reader is "no service" (exit 1), not a crash (5) or a missing DLL (53).
  bash cmake/wine-run.sh "$arch" "$work/prefix/bin/ulc.exe" --help >/dev/null
  local rc=0 said
  said=$(bash cmake/wine-run.sh "$arch" "$work/prefix/bin/ulc.exe" info --reader pcsc 2>&1) || rc=$?
  if [ "$rc" -ne 1 ] || ! grep -q 'PC/SC service is not running' <<<"$said"; then
    echo "test-windows: installed ulc.exe info --reader pcsc: exit $rc, said: $said" >&2
    exit 1
  fi
  echo "test-windows: installed ulc.exe runs ($arch)"

  # The same programs over the winscard bridge and a real pcscd (tests/windows/bridge): the stub
  # run above keeps its folders; the bridge goes into copies of them.
  echo "test-windows: $arch over the winscard bridge and pcscd"
  local bits=64 bridged=build/$preset/app-bridge package=$work/package-bridge
  [ "$arch" = x86_64 ] || bits=32
  mkdir -p "build/$preset/bridge"
  # The export list goes to winebuild as its -E file.
  winegcc -m$bits -shared -O2 -Wall -Wextra -Werror -o "build/$preset/bridge/winscard.dll" \
    -Wb,-E,tests/windows/bridge/winscard.exports tests/windows/bridge/bridge.c -ldl
  rm -rf "$bridged" "$package"
  cp -r "build/$preset/app" "$bridged"
  cp -r "$work/prefix/bin" "$package"
  # winegcc writes an ELF winscard.dll.so; beside the program it is found as winscard.dll.
  cp "build/$preset/bridge/winscard.dll.so" "$bridged/winscard.dll"
  cp "build/$preset/bridge/winscard.dll.so" "$package/winscard.dll"
  pcsc_netns_start "$work" || exit 1
  ZELTA_WIN_ARCH=$arch ZELTA_WIN_APP=$PWD/$bridged ZELTA_WIN_PACKAGE=$package ZELTA_WINE_RUN=$PWD/cmake/wine-run.sh \
  ZELTA_VREADER=$vreader ZELTA_LINUX_ULC=$linux_ulc PYTHONDONTWRITEBYTECODE=1 \
    ip netns exec "$pcsc_ns" /usr/bin/python3 -m pytest -q -rf -p no:cacheprovider tests/windows/bridge &
  local rc=0
  wait $! || rc=$?
  [ "$rc" -ne 0 ] || bench_arch "$arch" "$bridged"
  pcsc_netns_stop
  [ "$rc" -eq 0 ] || { tail -n 20 "$work/pcscd.log" >&2; exit "$rc"; }

  # Done with this architecture: its server and prefix go now, not only at the end.
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock" "$work"
  work=
}

for arch in "${archs[@]}"; do run_arch "$arch"; done
echo "test-windows: passed (${archs[*]})"

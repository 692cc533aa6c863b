#!/usr/bin/env bash
# The Windows suite: cross-builds zelta_mifulc_ex.dll and its tests with MinGW-w64 (mingw preset)
# and runs them through CTest under Wine; then installs the DLL package into a temporary prefix
# and builds and runs a small Windows application against it. Everything runs in a fresh Wine
# prefix that is removed at the end, together with its wineserver, whatever the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wineserver wineboot; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool missing; run scripts/install-deps.sh" >&2; exit 1; }
done
[ -x /usr/lib/wine/wine64 ] || { echo "test-windows: /usr/lib/wine/wine64 missing (package wine64)" >&2; exit 1; }

WINEPREFIX=$(mktemp -d /tmp/zelta-wine.XXXXXX)
export WINEPREFIX
work=$(mktemp -d /tmp/zelta-win-consumer.XXXXXX)
cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock" "$work"
}
trap cleanup EXIT

cmake --preset mingw
cmake --build --preset mingw -j "$jobs"
echo "test-windows: preparing the Wine prefix $WINEPREFIX"
bash cmake/wine-run.sh --prepare
ctest --preset mingw -j "$jobs"

echo "test-windows: the installed package in a Windows application"
cmake --install build/mingw --prefix "$work/prefix" >/dev/null
# The toolchain confines package searches to the MinGW root, hence the package's folder by name.
cmake -S tests/consumer/windows -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -Dzelta_mifulc_ex_DIR="$work/prefix/lib/cmake/zelta_mifulc_ex" >/dev/null
cmake --build "$work/build"
# Deployed as a Windows application ships: the DLLs beside the program (the scripted driver
# stands in for the reader maker's zeltacore_ex.dll).
cp "$work/prefix/bin/zelta_mifulc_ex.dll" build/mingw/bin/zeltacore_ex.dll "$work/build/"
bash cmake/wine-run.sh "$work/build/win_consumer.exe"

#!/usr/bin/env bash
# The installed package as a C user meets it: installs the Linux build into a temporary prefix,
# moves the prefix (the package must not depend on where it was installed), runs the installed ulc
# there with no environment at all, then builds
# tests/consumer/consumer.c out of tree twice, through find_package and through pkg-config, and
# runs both against the stand-in driver and its emulated card; then runs the same steps from
# Python (tests/consumer/consumer.py, ctypes) against the installed shared libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
jobs=$(nproc)
work=$(mktemp -d /tmp/zelta-consumer.XXXXXX)
trap 'rm -rf "$work"' EXIT

# By default the ci build that run-all-tests.sh has just made; ZELTA_BUILD_DIR names another
# build folder (configured here like the ci preset when it is new).
build=${ZELTA_BUILD_DIR:-build/ci}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = build/ci ]; then cmake --preset ci; else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTA_WERROR=ON; fi
fi
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

echo "test-consumer: installed files"
(cd "$prefix" && find . \( -type f -o -type l \) | sort | sed 's/^\.\//  /')

echo "test-consumer: the installed ulc runs from the moved prefix, with no environment variable"
env -i "$prefix/bin/ulc" --version
env -i "$prefix/bin/ulc" demo >"$work/demo.log" || { cat "$work/demo.log"; exit 1; }
# Every search path of an installed binary is relative to the binary itself.
for elf in "$prefix/bin/ulc" "$prefix"/lib*/lib*.so.*.*; do
  if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -v '\[\$ORIGIN[^]:]*\]' | grep .; then
    echo "test-consumer: $elf has a search path that is not relative to its own folder"; exit 1
  fi
done

echo "test-consumer: the installed driver exports its documented functions only"
bash "$src/tests/abi/check_driver_elf.sh" "$(find "$prefix" -name 'libzeltacore_ex.so.*.*' | head -1)"
if find "$prefix" -name '*zeltacore_ex_testing*' -o -name zeltacore_ex_test.h | grep -q .; then
  echo "test-consumer: the test build of the driver or its header is installed"; exit 1
fi

echo "test-consumer: through find_package"
cmake -S "$src/tests/consumer/find_package" -B "$work/by_cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/by_cmake.log" || { cat "$work/by_cmake.log"; exit 1; }
cmake --build "$work/by_cmake"
"$work/by_cmake/consumer"

echo "test-consumer: through pkg-config"
pcdir=$(dirname "$(find "$prefix" -name zelta_mifulc_ex.pc | head -1)")
export PKG_CONFIG_PATH=$pcdir
pkg-config --exists --print-errors "zelta_mifulc_ex >= 1.0" zeltacore_ex
libdir=$(pkg-config --variable=libdir zelta_mifulc_ex)
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/consumer_pc" "$src/tests/consumer/consumer.c" \
  $(pkg-config --cflags --libs zelta_mifulc_ex zeltacore_ex) -Wl,-rpath,"$libdir"
"$work/consumer_pc"

echo "test-consumer: from Python (ctypes)"
# The context helper is a static archive, which ctypes cannot load: a tiny shared build of it.
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -shared -fPIC -o "$work/libzelta_context_shared.so" \
  "$src/tests/consumer/context_helper.c" -I"$prefix/include" "$libdir/libzelta_mifulc_ex_context.a"
python3 "$src/tests/consumer/consumer.py" "$libdir" "$work/libzelta_context_shared.so"
echo "test-consumer: passed"

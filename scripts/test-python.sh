#!/usr/bin/env bash
# The Python package as a Python user meets it: installs the build into a temporary prefix (the
# shared libraries the package loads), installs python/ into a fresh venv with the README's line
# (no package index), and runs its pytest suite against the installed package. The PC/SC cases
# (marker pcsc) run where scripts/test-pcsc.sh provides pcscd and zelta_vreader, and skip
# elsewhere.
# Usage: test-python.sh [BUILD_DIR] [pytest arguments]   (default build/ci; e.g. -m pcsc -k trace)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build/ci}
shift || true
work=$(mktemp -d /tmp/zelta-python.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Debian's Python, with python3-venv, python3-setuptools, python3-wheel and python3-pytest:
# another python3 earlier on PATH (pyenv) sees none of them.
python=/usr/bin/python3

if [ ! -f "$build/CMakeCache.txt" ]; then cmake --preset ci; fi
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
libdir=$(dirname "$(find "$work/prefix" -name 'libzelta_ulc_support.so.1' | head -1)")

# The README's install line, on a copy of python/ (pip builds in the source folder it is given).
cp -r "$src/python" "$work/python"
rm -rf "$work/python/build" "$work/python/src/"*.egg-info
(cd "$work" && $python -m venv --system-site-packages .venv &&
  .venv/bin/pip install --quiet --no-build-isolation --no-index ./python) || { echo "test-python: install failed" >&2; exit 1; }

echo "test-python: pytest against $(cd "$work" && .venv/bin/python -c 'import zelta_ulc; print(zelta_ulc.__file__)')"
# From the work folder, so that python/src is never what gets imported.
cd "$work"
ZELTA_ULC_LIB_DIR=$libdir ZELTA_ULC=$src/$build/bin/ulc ZELTA_VPN532=$src/$build/bin/zelta_vpn532 \
  .venv/bin/python -m pytest -p no:cacheprovider -q "$src/python/tests" "$@"
echo "test-python: passed"

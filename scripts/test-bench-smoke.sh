#!/usr/bin/env bash
# Runs every benchmark program once, briefly, as a smoke test: it fails when a program does not
# build, crashes, or finds that a library disagrees with our ciphertext; it never fails on speed.
# Uses the ci preset's build (made by run-all-tests.sh first; made here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
if [ ! -d "$build/bench" ]; then
  cmake --preset ci
  cmake --build --preset ci -j "$(nproc)"
fi

programs=(cipher_bench auth_bench nfc_bench personalise_bench journal_bench)
ran=0
for p in "${programs[@]}"; do
  exe="$build/bin/$p"
  if [ ! -x "$exe" ]; then
    echo "test-bench-smoke: $exe was not built (configure with -DZELTA_BUILD_BENCH=ON)" >&2
    exit 1
  fi
  log=$(mktemp)
  if ! "$exe" --benchmark_min_time=0.01 >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "test-bench-smoke: $p failed" >&2
    exit 1
  fi
  rm -f "$log"
  echo "test-bench-smoke: $p ran"
  ran=$((ran + 1))
done
echo "test-bench-smoke: $ran benchmark programs ran"

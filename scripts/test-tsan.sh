#!/usr/bin/env bash
# The generator's concurrency test under ThreadSanitizer: several threads filling at once.
# Fails on any race report (TSan's exit code) as on any failed expectation.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target random_concurrency_test
# A test that was not instrumented would pass without proving anything.
if ! nm build/tsan/bin/random_concurrency_test | grep __tsan_func_entry >/dev/null; then
  echo "test-tsan: random_concurrency_test is not built with ThreadSanitizer" >&2
  exit 1
fi
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}"
# Races show up by chance: run the case a few times.
ctest --preset tsan -R '^RandomConcurrency\.' --no-tests=error --repeat until-fail:5

#!/usr/bin/env bash
# Writes python/src/zelta_ulc/_status_text.py, the Python package's status names and sentences,
# from ulc's own (cardwork/words/status_text.cpp over driver/zeltacore_status.h), through the program
# zelta_status_table of a build. Run it after adding a status or changing a sentence.
# Usage: gen-python-status.sh [--check] [PROGRAM]   (PROGRAM: default build/ci/bin/zelta_status_table)
#   --check  writes nothing; fails when the committed module differs from what ulc says now
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi
program=${1:-build/ci/bin/zelta_status_table}
module=python/src/zelta_ulc/_status_text.py
if [ ! -x "$program" ]; then
  echo "gen-python-status: no $program; build first (cmake --build --preset ci)" >&2
  exit 1
fi
fresh=$(mktemp)
trap 'rm -f "$fresh"' EXIT
"$program" >"$fresh"
if [ "$check" -eq 1 ]; then
  if ! diff -u "$module" "$fresh"; then
    echo "gen-python-status: $module is out of date with ulc's status texts; run scripts/gen-python-status.sh" >&2
    exit 1
  fi
  echo "gen-python-status: $module is current"
else
  cp "$fresh" "$module"
  echo "gen-python-status: wrote $module"
fi

#!/usr/bin/env bash
# The README as a new reader meets it: its table of ulc's commands against `ulc --help`, then
# every `$` line of its console blocks run in order in a fresh folder, with the build's ulc on
# PATH, each command's output compared with the lines the README shows (tests/readme/run_readme.py).
# Usage: test-readme.sh [BUILD_DIR]   (default build/ci)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
if [ ! -f "$build/CMakeCache.txt" ]; then cmake --preset ci; fi
cmake --build "$build" -j "$(nproc)"
python3 tests/tool/check_words.py "$build/bin/ulc" "$build/share/man/man1/ulc.1" \
  "$build/share/bash-completion/completions/ulc" "$build/share/zsh/_ulc" README.md
python3 tests/readme/run_readme.py README.md "$PWD" "$build/bin"
echo "test-readme: passed"

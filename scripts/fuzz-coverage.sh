#!/usr/bin/env bash
# Source coverage that a fuzz corpus reaches: builds the fuzz targets with clang's coverage
# instrumentation (no sanitizers), replays each corpus once and prints llvm-cov's report for the
# code each target is about. Not part of CI; used for the figures in docs/reliability.md.
# Usage: fuzz-coverage.sh [CORPUS_ROOT]   (default fuzz/corpus; one folder per target)
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=${1:-fuzz/corpus}
build=build/fuzz-coverage
flags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZELTA_BUILD_FUZZ=ON -DZELTA_BUILD_TESTS=OFF -DZELTA_BUILD_TOOL=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target fuzz_library_answers fuzz_card_frames fuzz_card_image >/dev/null
cmake --build "$build" --target fuzz_flipper_dump fuzz_proxmark_dump fuzz_journal_line >/dev/null
report() {
  local target=$1; shift
  rm -f "$build/$target".profraw
  LLVM_PROFILE_FILE="$build/$target.profraw" "$build/bin/$target" -runs=0 "$corpus/$target" >/dev/null 2>&1
  llvm-profdata merge -sparse "$build/$target.profraw" -o "$build/$target.profdata"
  echo "== $target ($(ls "$corpus/$target" | wc -l) inputs)"
  local sources=()
  for s in "$@"; do sources+=("$PWD/$s"); done
  llvm-cov report "$build/bin/$target" -instr-profile="$build/$target.profdata" "${sources[@]}" | sed "s#^$PWD/##"
}
report fuzz_library_answers src/link src/commands src/auth
report fuzz_card_frames driver/emu_card.cpp card/crc_a.cpp
report fuzz_card_image driver/card_image.cpp
report fuzz_flipper_dump cardwork/restore/dump_formats.cpp
report fuzz_proxmark_dump cardwork/restore/dump_formats.cpp cardwork/session/strict_json.cpp
report fuzz_journal_line cardwork/journal/journal_entry.cpp

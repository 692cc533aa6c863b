#!/usr/bin/env bash
# Each libFuzzer target for a bounded time (ZELTA_FUZZ_SECONDS, 45 by default), all at once,
# starting from its committed seed corpus (copied, so the repository is not changed). A crash,
# a broken promise (abort), a sanitizer finding, a leak or a timeout fails the run; the input
# that did it is kept under build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZELTA_FUZZ_SECONDS:-45}
targets=(fuzz_library_answers fuzz_card_frames fuzz_card_image fuzz_pcsc_answers fuzz_nfc_answers fuzz_ndef_message
  fuzz_tlv_walk)
targets+=(fuzz_flipper_dump fuzz_proxmark_dump)  # the dumps restore reads
targets+=(fuzz_journal_line)  # what a later personalise run reads back
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp fuzz/corpus/"$t"/* "$work/$t"/ 2>/dev/null || true
  build/fuzz/bin/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$work/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$t.log" | tail -1)
    echo "$t: ${seconds}s, ${runs:-?} runs, $cov, no finding"
  else
    failed=1
    echo "$t: FINDING"
    tail -n 60 "$work/$t.log"
  fi
done
exit "$failed"

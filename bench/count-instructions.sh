#!/usr/bin/env bash
# Instructions per call of the cipher's operations, exact and repeatable, by valgrind's callgrind.
# Usage: bench/count-instructions.sh [build dir]   (default build/ci; needs ZELTA_BUILD_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
exe="$build/bin/instruction_count"
[ -x "$exe" ] || { echo "count-instructions: $exe not built" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-22s %s\n' operation "instructions per call"
for op in tdes_encrypt tdes_decrypt des_encrypt des_setkey tdes_setkey authenticate openssl_ecb2_encrypt openssl_set_key; do
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/$op" "$exe" "$op" >"$out/$op.log" 2>&1
  calls=$(awk '{print $1}' <(grep ' calls ' "$out/$op.log"))
  total=$(awk '/^totals:/ {print $2}' "$out/$op")
  awk -v op="$op" -v t="$total" -v n="$calls" 'BEGIN { printf "%-22s %.0f\n", op, t / n }'
done

#!/usr/bin/env bash
# The PC/SC tests (CTest label pcsc) and the Python package's (scripts/test-python.sh -m pcsc)
# through a real pcscd with vpcd, and the PC/SC benchmark once. Runs as root: pcscd, vpcd and
# the virtual readers live in a network namespace with only loopback, because vpcd listens on
# every interface. Uses the ci preset's build (made here when
# missing), or the build folder given as $1; further arguments go to ctest (e.g. -R part3 -V).
#
# Environment for the test programs (they run inside the namespace):
#   ZELTA_VREADER      path of zelta_vreader (tests start their own, one per card or fault)
#   ZELTA_PCSC_NETNS   the namespace's name
#   ZELTA_PCSC_REQUIRED=1  a PC/SC test that finds no pcscd fails instead of skipping
# Readers: "Virtual PCD 00 00" takes its card on 127.0.0.1:35963, "Virtual PCD 00 01" on 35964.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
shift || true
fail() { echo "test-pcsc: $*" >&2; exit 1; }

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  cmake --preset ci
  cmake --build --preset ci -j "$(nproc)"
fi
vreader=$(realpath "$build/bin/zelta_vreader")
[ -x "$vreader" ] || fail "no $vreader: build the ci preset first"

# The namespace, pcscd and the machine's PC/SC lock: scripts/pcsc-netns.sh.
. scripts/pcsc-netns.sh
work=$(mktemp -d /tmp/zelta-pcsc.XXXXXX)
cleanup() {
  local rc=$?
  set +e
  pcsc_netns_stop
  if [ "$rc" -ne 0 ] && [ -s "$work/pcscd.log" ]; then
    echo "test-pcsc: the last lines of pcscd's log:" >&2
    tail -n 20 "$work/pcscd.log" >&2
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
pcsc_netns_start "$work" || exit 1
ns=$pcsc_ns

export ZELTA_VREADER=$vreader ZELTA_PCSC_NETNS=$ns ZELTA_PCSC_REQUIRED=1
# The cases share the two readers, so they run one after another.
# In the background with wait, so that a signal reaches the trap at once rather than after ctest.
ip netns exec "$ns" ctest --test-dir "$build" -L pcsc --output-on-failure --no-tests=error -j1 "$@" &
wait $!

# The Python package over both kinds of reader: its PC/SC cases, on the installed package.
echo "== the Python package over PC/SC"
ip netns exec "$ns" bash scripts/test-python.sh "$build" -m pcsc &
wait $!

# The benchmark: the C floor, then pyscard beside it. Figures and ratios only; never failing.
bench=$build/bin/pcsc_bench
if [ -x "$bench" ]; then
  echo "== PC/SC benchmark: bare SCardTransmit (the floor), the library and its driver, and pyscard"
  # Medians of repetitions, and the paired loops: the machine may be busy with other work meanwhile.
  ip netns exec "$ns" "$bench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/floor.json" --benchmark_out_format=json &
  if wait $!; then
    ip netns exec "$ns" /usr/bin/python3 bench/pcsc_bench.py --floor "$work/floor.json" --vreader "$vreader" &
    wait $! || echo "test-pcsc: the pyscard benchmark did not finish (not a failure)"
  else
    echo "test-pcsc: the benchmark did not finish (not a failure)"
  fi
fi
# Cards a minute for ulc personalise's run of one card on both kinds, beside the air-time floor.
pbench=$build/bin/personalise_bench
if [ -x "$pbench" ]; then
  echo "== ulc personalise: one card's run (open, check, data, protection, key, read back, close) beside the floor"
  ip netns exec "$ns" "$pbench" --benchmark_min_time=0.5 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true &
  wait $! || echo "test-pcsc: the personalise benchmark did not finish (not a failure)"
fi
# What `ulc info` and `ulc dump` cost over PC/SC, counted from the virtual reader's log: every
# APDU, the card frames among them (InCommunicateThru, InDataExchange, transceive) and the
# re-selections (InListPassiveTarget, switch protocol). Figures only; never failing.
ulc=$build/bin/ulc
if [ -x "$ulc" ]; then
  echo "== APDUs of ulc over PC/SC (open and close included)"
  protected=$work/protected.bin
  if ! { "$ulc" card new "$protected" >/dev/null && "$ulc" protect --from 0x10 --reader "emu:$protected" >/dev/null; }; then
    protected=
  fi
  # Waits, at most 5 s, until pcscd sees a card in "Virtual PCD 00 00".
  wait_card='
import sys, time
from smartcard import scard
rv, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_SYSTEM)
states, end = [("Virtual PCD 00 00", scard.SCARD_STATE_UNAWARE)], time.monotonic() + 5
while time.monotonic() < end:
    rv, states = scard.SCardGetStatusChange(ctx, 200, states)
    if rv == scard.SCARD_S_SUCCESS and states[0][1] & scard.SCARD_STATE_PRESENT:
        sys.exit(0)
    states = [(states[0][0], states[0][1] & ~scard.SCARD_STATE_CHANGED)]
sys.exit(1)'
  count_apdus() {  # kind, image (may be empty), label, ulc arguments
    local kind=$1 image=$2 label=$3 vpid rc
    shift 3
    local log=$work/count.log extra=()
    rm -f "$log"
    [ -n "$image" ] && extra=(--image "$image")
    ip netns exec "$ns" "$vreader" --kind "$kind" --log "$log" "${extra[@]}" &
    vpid=$!
    ip netns exec "$ns" /usr/bin/python3 -c "$wait_card" || echo "test-pcsc: no card within 5 s"
    ip netns exec "$ns" "$ulc" "$@" --reader "pcsc:Virtual PCD 00 00" >/dev/null 2>&1 && rc=0 || rc=$?
    printf '%-7s %-26s exit %s  APDUs %3s  card frames %3s  re-selections %2s\n' "$kind" "$label" "$rc" \
      "$(grep -c '^>' "$log")" "$(grep -cE '^> FF 00 00 00 .. D4 (42|40)|^> FF C2 00 01 .. 95' "$log")" \
      "$(grep -cE '^> FF 00 00 00 .. D4 4A|^> FF C2 00 02 ' "$log")"
    kill "$vpid" 2>/dev/null || true
    wait "$vpid" 2>/dev/null || true
    sleep 0.6  # pcscd sees the card leave before the next one comes
  }
  for kind in acr122 part3; do
    count_apdus "$kind" "" "info, factory card" info
    count_apdus "$kind" "" "dump, factory card" dump
    if [ -n "$protected" ]; then
      count_apdus "$kind" "$protected" "info, protected from 0x10" info
      count_apdus "$kind" "$protected" "dump, protected from 0x10" dump
    fi
  done
fi
echo "test-pcsc: passed"

#!/usr/bin/env bash
# Usage: check_driver_elf.sh DRIVER [TEST_DRIVER]. Fails unless the driver that is installed
# defines exactly the functions of zeltacore_ex.h and zeltacore_ops.h (no ZELTAx_T_* test hooks,
# no C++ of its own), all of them functions; with TEST_DRIVER, unless the test build has those
# and the test interface of zeltacore_ex_test.h besides.
set -euo pipefail
driver=$1
test_driver=${2:-}
documented=$(printf '%s\n' ZELTAx_A_Exchange ZELTAx_A_SelectAgain ZELTAx_A_Open ZELTAx_A_Close \
  ZELTAx_A_ListReaders ZELTAx_A_LastError ZELTAx_A_ListNfcDevices | sort)
hooks=$(printf '%s\n' ZELTAx_T_InjectFault ZELTAx_T_ClearFaults ZELTAx_T_PeekPages ZELTAx_T_ExchangeCount \
  ZELTAx_T_LastRndA | sort)
fail=0
check() {
  local lib=$1 want=$2 have
  have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
  if [ "$have" != "$want" ]; then
    echo "FAIL: $(basename "$lib") exports other symbols than it should (< wanted, > found):"
    diff <(echo "$want") <(echo "$have") || true
    fail=1
  fi
  if nm -D --defined-only "$lib" | awk '{print $2}' | grep -qv '^T$'; then
    echo "FAIL: an exported symbol of $(basename "$lib") is not a function:"; nm -D --defined-only "$lib"; fail=1
  fi
}
check "$driver" "$documented"
[ -z "$test_driver" ] || check "$test_driver" "$(printf '%s\n%s\n' "$documented" "$hooks" | sort)"
[ "$fail" -eq 0 ] || exit 1
echo "$(basename "$driver") exports: $(echo $documented)"

#!/usr/bin/env bash
# Usage: check_elf.sh LIBRARY. Fails unless the dynamic symbol table defines exactly the seven
# functions and the library needs nothing but the driver and libc.
set -euo pipefail
lib=$1
want=$(printf '%s\n' ZELTAx_MifUlC_Authenticate ZELTAx_MifUlC_AuthenticateStep1 ZELTAx_MifUlC_AuthenticateStep2 \
  ZELTAx_MifUlC_ChangeKey ZELTAx_MifUlC_Read ZELTAx_MifUlC_Write ZELTAx_MifUlC_Write4 | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$have" != "$want" ]; then
  echo "exported symbols differ from the seven functions:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
# Every function must be a function (T), not data.
if nm -D --defined-only "$lib" | awk '{print $2}' | grep -qv '^T$'; then
  echo "an exported symbol is not a function:"; nm -D --defined-only "$lib"; exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
for n in $needed; do
  case "$n" in
    libzeltacore_ex.so*|libc.so.*) ;;
    *) echo "needs $n; only the driver and libc are allowed"; echo "$needed"; exit 1 ;;
  esac
done
echo "$needed" | grep -q '^libzeltacore_ex.so' || { echo "does not import the driver: $needed"; exit 1; }
# The driver is imported, never linked in.
if nm "$lib" 2>/dev/null | grep -E ' [TtDdBb] ZELTAx_A_' ; then echo "driver code is linked in"; exit 1; fi
echo "exports: $(echo $have)"
echo "needs: $(echo $needed)"

#!/usr/bin/env bash
# Usage: check_core_elf.sh LIBRARY HEADER. Fails unless the Python package's core facade defines
# exactly the functions its header declares (none of the card work or C++ runtime linked into it)
# and needs only the C and C++ runtimes, the driver and the library.
set -euo pipefail
lib=$1 header=$2
want=$(grep -o 'ZELTA_ULC_CORE_API [^(]*(' "$header" | grep -o 'zelta_ulc_core_[a-z_]*' | sort)
[ -n "$want" ] || { echo "no functions found in $header"; exit 1; }
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^ZELTA_ULC_CORE@\|^ZELTA_ULC_CORE$' | sort)
if [ "$have" != "$want" ]; then
  echo "exported symbols differ from the header's functions:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
for n in $needed; do
  case "$n" in
    libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.* | libzeltacore_ex.so.* | libzelta_mifulc_ex.so.*) ;;
    *) echo "needs $n; only the C and C++ runtimes, the driver and the library are allowed"; echo "$needed"; exit 1 ;;
  esac
done
echo "exports: $(echo $have)"
echo "needs: $(echo $needed)"

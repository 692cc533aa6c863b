#!/usr/bin/env bash
# Usage: check_support_elf.sh LIBRARY. Fails unless the Python package's support library defines
# exactly its two functions (none of the DES or derivation internals it is built from) and needs
# nothing but libc.
set -euo pipefail
lib=$1
want=$(printf '%s\n' zelta_ulc_support_diversify zelta_ulc_support_prepare_context | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$have" != "$want" ]; then
  echo "exported symbols differ from the two functions:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
for n in $needed; do
  case "$n" in
    libc.so.*) ;;
    *) echo "needs $n; only libc is allowed"; echo "$needed"; exit 1 ;;
  esac
done
echo "exports: $(echo $have)"
echo "needs: $(echo $needed)"

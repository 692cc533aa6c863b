#!/usr/bin/env bash
# Usage: check_pe.sh OBJDUMP LIBRARY_DLL DRIVER_DLL
# Fails unless the library DLL exports exactly the seven functions by name, imports from nothing
# but KERNEL32, msvcrt and zeltacore_ex.dll, and takes from the driver only its two operations;
# and unless the driver DLL (the test stand-in) exports what driver/zeltacore_ex.def promises.
set -euo pipefail
objdump=$1 dll=$2 driver=$3
def=$(dirname "$0")/../../driver/zeltacore_ex.def
fail=0

# Names listed under "[Ordinal/Name Pointer] Table", up to the next blank line.
exports_of() {
  "$objdump" -p "$1" | tr -d '\r' |
    awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF==0 {on=0} on {print $NF}' | sort
}
# "DLL Name:" lines, lower case (the loader ignores case).
imported_dlls_of() {
  "$objdump" -p "$1" | tr -d '\r' | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u
}
# The functions imported from one DLL.
imports_from() {
  "$objdump" -p "$1" | tr -d '\r' |
    awk -v want="$2" 'tolower($0) ~ /dll name:/ {on = (tolower($3) == tolower(want)); getline; next}
                      on && NF==0 {on=0} on && NF>=3 {print $NF}' | sort
}

want_exports=$(printf '%s\n' ZELTAx_MifUlC_Authenticate ZELTAx_MifUlC_AuthenticateStep1 \
  ZELTAx_MifUlC_AuthenticateStep2 ZELTAx_MifUlC_ChangeKey ZELTAx_MifUlC_Read ZELTAx_MifUlC_Write \
  ZELTAx_MifUlC_Write4 | sort)
have_exports=$(exports_of "$dll")
if [ "$have_exports" != "$want_exports" ]; then
  echo "FAIL: $(basename "$dll") exports differ from the seven functions (< wanted, > found):"
  diff <(echo "$want_exports") <(echo "$have_exports") || true
  fail=1
fi

want_dlls=$(printf '%s\n' kernel32.dll msvcrt.dll zeltacore_ex.dll | sort)
have_dlls=$(imported_dlls_of "$dll")
if [ "$have_dlls" != "$want_dlls" ]; then
  echo "FAIL: $(basename "$dll") imports from other DLLs than KERNEL32, msvcrt and zeltacore_ex (< wanted, > found):"
  diff <(echo "$want_dlls") <(echo "$have_dlls") || true
  fail=1
fi

want_driver=$(printf '%s\n' ZELTAx_A_Exchange ZELTAx_A_SelectAgain | sort)
have_driver=$(imports_from "$dll" zeltacore_ex.dll)
if [ "$have_driver" != "$want_driver" ]; then
  echo "FAIL: functions imported from zeltacore_ex.dll differ from the two operations (< wanted, > found):"
  diff <(echo "$want_driver") <(echo "$have_driver") || true
  fail=1
fi

# The generator reads the real Windows clock and module handle, and the runtime's time.
kernel=$(imports_from "$dll" KERNEL32.dll)
for fn in GetSystemTimeAsFileTime GetModuleHandleA; do
  grep -qx "$fn" <<<"$kernel" || { echo "FAIL: $(basename "$dll") does not import $fn from KERNEL32"; fail=1; }
done
imports_from "$dll" msvcrt.dll | grep -qxE '_?time(32|64)?' ||
  { echo "FAIL: $(basename "$dll") does not import time from msvcrt"; fail=1; }

# Every name of the .def must be there in the stand-in, or the import library would promise
# what no driver of ours delivers.
def_names=$(tr -d '\r' <"$def" | sed 's/;.*//' | awk '/^EXPORTS/ {on=1; next} on && NF {print $1}' | sort)
missing=$(comm -23 <(echo "$def_names") <(exports_of "$driver"))
if [ -n "$missing" ]; then
  echo "FAIL: $(basename "$driver") lacks exports that zeltacore_ex.def lists: $missing"
  fail=1
fi

[ "$fail" -eq 0 ] || exit 1
echo "exports: $(echo $have_exports)"
echo "imports: $(echo $have_dlls) (from zeltacore_ex.dll: $(echo $have_driver))"

#!/usr/bin/env bash
# Usage: check_pe.sh OBJDUMP LIBRARY_DLL DRIVER_DLL [ARCH]   (ARCH: x86_64 or i686)
#        check_pe.sh --driver OBJDUMP ZELTACORE_EX_DLL [ARCH] (the real stand-in driver)
#        check_pe.sh --tool OBJDUMP ULC_EXE [ARCH]
# --driver: fails unless the real zeltacore_ex.dll imports from exactly KERNEL32, msvcrt and
# WinSCard, exports exactly its documented functions undecorated (the .def's and zeltacore_ex.h's,
# no test hooks), and carries a version resource. --tool: fails unless ulc.exe imports from exactly the DLLs listed below.
# Fails unless the library DLL exports exactly the seven functions by name, undecorated (no
# stdcall "@N"), imports from nothing but KERNEL32, msvcrt and zeltacore_ex.dll, and takes from the
# driver only its two operations; unless the driver DLL (the test stand-in) exports what
# driver/zeltacore_ex.def promises, undecorated, and imports from the allowed system DLLs only;
# and, with ARCH, unless both DLLs are built for it.
set -euo pipefail
mode=library
case "${1:-}" in
  --driver) mode=driver; shift ;;
  --tool) mode=tool; shift ;;
esac
if [ "$mode" = library ]; then
  objdump=$1 dll=$2 driver=$3 arch=${4:-}
else
  objdump=$1 file=$2 arch=${3:-}
fi
def=$(dirname "$0")/../../driver/zeltacore_ex.def
# What each DLL may import, lower case. A driver backend that needs another system DLL adds it
# here (and only here).
library_imports=(kernel32.dll msvcrt.dll zeltacore_ex.dll)
driver_imports=(kernel32.dll msvcrt.dll)
# The real stand-in driver: the PC/SC backend adds winscard.dll, and nothing else.
real_driver_imports=(kernel32.dll msvcrt.dll winscard.dll)
# ulc.exe: our two DLLs, and bcrypt for BCryptGenRandom.
tool_imports=(bcrypt.dll kernel32.dll msvcrt.dll zelta_mifulc_ex.dll zeltacore_ex.dll)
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

format_of() { "$objdump" -f "$1" | sed -n 's/.*file format //p' | tr -d '\r'; }
want_format_of() {
  case "$1" in
    x86_64) echo pei-x86-64 ;;
    i686) echo pei-i386 ;;
    *) echo "check_pe: unknown architecture $1" >&2; exit 2 ;;
  esac
}
# The names the driver's .def lists.
def_names() { tr -d '\r' <"$def" | sed 's/;.*//' | awk '/^EXPORTS/ {on=1; next} on && NF {print $1}' | sort; }
# The imported DLLs of the file $1 must be exactly the list that follows.
exact_imports() {
  local pe=$1 want have
  shift
  want=$(printf '%s\n' "$@" | sort)
  have=$(imported_dlls_of "$pe")
  if [ "$have" != "$want" ]; then
    echo "FAIL: $(basename "$pe") imports from other DLLs than $* (< wanted, > found):"
    diff <(echo "$want") <(echo "$have") || true
    fail=1
  fi
}

if [ "$mode" != library ]; then
  if [ "$mode" = driver ]; then
    exact_imports "$file" "${real_driver_imports[@]}"
    have=$(exports_of "$file")
    decorated=$(grep -E '@[0-9]+$|^_' <<<"$have" || true)
    [ -z "$decorated" ] || { echo "FAIL: decorated exports: $(echo $decorated)"; fail=1; }
    # Exactly the documented functions: the .def's, and those of zeltacore_ex.h; no test hooks.
    want=$( (def_names; printf '%s\n' ZELTAx_A_Open ZELTAx_A_Close ZELTAx_A_ListReaders ZELTAx_A_LastError ZELTAx_A_ListNfcDevices) | sort)
    if [ "$have" != "$want" ]; then
      echo "FAIL: $(basename "$file") exports other functions than the documented ones (< wanted, > found):"
      diff <(echo "$want") <(echo "$have") || true
      fail=1
    fi
    # The PC/SC calls come from winscard.dll, the ANSI forms (reader names are char strings).
    for fn in SCardEstablishContext SCardListReadersA SCardConnectA SCardTransmit; do
      imports_from "$file" WinSCard.dll | grep -qx "$fn" ||
        { echo "FAIL: $(basename "$file") does not import $fn from WinSCard.dll"; fail=1; }
    done
  else
    exact_imports "$file" "${tool_imports[@]}"
  fi
  "$objdump" -h "$file" | grep -q ' \.rsrc ' || { echo "FAIL: $(basename "$file") has no version resource"; fail=1; }
  if [ -n "$arch" ]; then
    format=$(format_of "$file")
    want_format=$(want_format_of "$arch")
    [ "$format" = "$want_format" ] || { echo "FAIL: $(basename "$file") is $format, not $want_format"; fail=1; }
  fi
  [ "$fail" -eq 0 ] || exit 1
  echo "$(basename "$file"): imports $(echo $(imported_dlls_of "$file"))${arch:+, format $want_format}"
  exit 0
fi

want_exports=$(printf '%s\n' ZELTAx_MifUlC_Authenticate ZELTAx_MifUlC_AuthenticateStep1 \
  ZELTAx_MifUlC_AuthenticateStep2 ZELTAx_MifUlC_ChangeKey ZELTAx_MifUlC_Read ZELTAx_MifUlC_Write \
  ZELTAx_MifUlC_Write4 | sort)
have_exports=$(exports_of "$dll")
if [ "$have_exports" != "$want_exports" ]; then
  echo "FAIL: $(basename "$dll") exports differ from the seven functions (< wanted, > found):"
  diff <(echo "$want_exports") <(echo "$have_exports") || true
  fail=1
fi

# A stdcall export would show as Name@N (or _Name@N): a caller of the header, which declares the
# default convention (cdecl on i686), would then clean up the stack a second time.
decorated=$( (exports_of "$dll"; exports_of "$driver") | grep -E '@[0-9]+$|^_' || true)
if [ -n "$decorated" ]; then
  echo "FAIL: decorated exports: $(echo $decorated)"
  fail=1
fi

exact_imports "$dll" "${library_imports[@]}"
extra=$(comm -13 <(printf '%s\n' "${driver_imports[@]}" | sort) <(imported_dlls_of "$driver"))
if [ -n "$extra" ]; then
  echo "FAIL: $(basename "$driver") imports from DLLs outside ${driver_imports[*]}: $(echo $extra)"
  fail=1
fi

if [ -n "$arch" ]; then
  case "$arch" in
    x86_64) want_format=pei-x86-64 ;;
    i686) want_format=pei-i386 ;;
    *) echo "check_pe: unknown architecture $arch" >&2; exit 2 ;;
  esac
  for f in "$dll" "$driver"; do
    format=$("$objdump" -f "$f" | sed -n 's/.*file format //p' | tr -d '\r')
    [ "$format" = "$want_format" ] || { echo "FAIL: $(basename "$f") is $format, not $want_format"; fail=1; }
  done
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
missing=$(comm -23 <(def_names) <(exports_of "$driver"))
if [ -n "$missing" ]; then
  echo "FAIL: $(basename "$driver") lacks exports that zeltacore_ex.def lists: $missing"
  fail=1
fi

[ "$fail" -eq 0 ] || exit 1
echo "exports: $(echo $have_exports)"
echo "imports: $(echo $(imported_dlls_of "$dll")) (from zeltacore_ex.dll: $(echo $have_driver))"
[ -z "$arch" ] || echo "format: $want_format"

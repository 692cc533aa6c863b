#!/usr/bin/env bash
# Usage: check_no_command_line.sh SOURCE_DIR INCLUDE_DIRS
# The card work stays below the command line: no folder of tools/ulc on its include path (so an
# include of a tool header cannot compile), and no source of it names a header of tools/ulc, nor
# CLI11, printf-style printing to a stream or the process's exit.
set -euo pipefail
src=$1
IFS=';' read -r -a dirs <<<"$2"
fail=0
for d in "${dirs[@]}"; do
  case "$(realpath -m "$d")/" in
    "$(realpath "$src/tools")"/*) echo "cardwork's include path holds $d"; fail=1 ;;
  esac
done
tool_headers=$(cd "$src/tools/ulc" && ls ./*.h | sed 's#^\./##')
while IFS= read -r line; do
  file=${line%%:*}
  header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  if grep -qxF "$(basename "$header")" <<<"$tool_headers"; then
    echo "$file includes the tool's $header"; fail=1
  fi
done < <(grep -rHE '^\s*#\s*include\s+"' "$src/cardwork" --include='*.h' --include='*.cpp')
if grep -rnE '#\s*include\s+<CLI/|\b(std::)?(printf|puts|fprintf|fputs)\s*\(|std::(cout|cerr)|\bexit\s*\(' \
     "$src/cardwork" --include='*.h' --include='*.cpp'; then
  echo "cardwork prints or leaves the process (lines above): that is the command line's job"; fail=1
fi
[ $fail -eq 0 ] && echo "cardwork: ${#dirs[@]} include folders, none of the command line"
exit $fail

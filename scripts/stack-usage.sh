#!/usr/bin/env bash
# Deepest stack path of each of the seven exported functions, from the library as it ships
# (gcc, RelWithDebInfo = -O2), using gcc's per-function frame sizes and call graph
# (-fcallgraph-info=su). Calls that leave the library (the driver, libc) end a path; their own
# stack is theirs. Fails when a path exceeds the limit, a frame is dynamic, or a call is
# recursive or indirect, since then no bound can be given ("dynamic,bounded" frames count at
# their bound).
# Usage: stack-usage.sh [--build-dir DIR] [--limit BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/stack-usage
limit=2048
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--limit BYTES]" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_FLAGS="-fcallgraph-info=su" -DCMAKE_C_FLAGS="-fcallgraph-info=su" \
  -DZELTA_BUILD_TESTS=OFF -DZELTA_BUILD_DRIVER=OFF -DZELTA_BUILD_TOOL=OFF -DZELTA_BUILD_BENCH=OFF \
  -DZELTA_BUILD_FUZZ=OFF >/dev/null
# Fresh objects, so that no .ci file of an older source survives.
cmake --build "$build" --target clean >/dev/null
cmake --build "$build" --target ulc_objects ulc_platform >/dev/null

python3 - "$build/src" "$limit" <<'EOF'
import os, re, sys

root, limit = sys.argv[1], int(sys.argv[2])
exported = ["ZELTAx_MifUlC_Read", "ZELTAx_MifUlC_Write4", "ZELTAx_MifUlC_Write", "ZELTAx_MifUlC_ChangeKey",
            "ZELTAx_MifUlC_Authenticate", "ZELTAx_MifUlC_AuthenticateStep1", "ZELTAx_MifUlC_AuthenticateStep2"]
node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
frames, names, qualifiers, calls = {}, {}, {}, {}
files = []
for folder, _, entries in os.walk(root):
    for entry in entries:
        if entry.endswith(".ci"):
            files.append(os.path.join(folder, entry))
if not files:
    sys.exit("stack-usage: no .ci files under " + root)
for path in files:
    text = open(path).read()
    for title, label in node_re.findall(text):
        parts = label.split("\\n")
        names.setdefault(title, parts[0])
        size = re.match(r"(\d+) bytes \(([^)]*)\)", parts[-1])
        if size:  # defined here; a node without a size is a callee defined elsewhere
            frames[title] = int(size.group(1))
            qualifiers[title] = size.group(2)
    for source, target in edge_re.findall(text):
        calls.setdefault(source, []).append(target)

problems = []
memo = {}
def deepest(fn, stack):
    if fn in stack:
        problems.append("recursion: " + " -> ".join(names.get(f, f) for f in stack + [fn]))
        return 0, [fn]
    if fn not in frames:  # outside the library: the driver, libc
        return 0, [fn + " (outside)"]
    if fn in memo:
        return memo[fn]
    if qualifiers[fn] not in ("static", "dynamic,bounded"):  # bounded: the figure is the bound
        problems.append(f"{names[fn]}: frame is {qualifiers[fn]}")
    best, path = 0, []
    for callee in calls.get(fn, []):
        if callee.startswith("__indirect_call"):
            problems.append(f"{names[fn]}: indirect call")
            continue
        depth, sub = deepest(callee, stack + [fn])
        if depth > best or not path:
            best, path = depth, sub
    memo[fn] = (frames[fn] + best, [fn] + path)
    return memo[fn]

def short(fn):
    n = names.get(fn, fn)
    n = re.sub(r"\(.*", "", n.replace(" (outside)", "")).split(" ")[-1]  # no return type, no arguments
    return n + (" (outside)" if fn.endswith("(outside)") else "")

failed = False
print(f"{'exported function':34} {'bytes':>6}  deepest path (frame bytes)")
for fn in exported:
    if fn not in frames:
        print(f"{fn:34} {'?':>6}  not found in the build"); failed = True; continue
    depth, path = deepest(fn, [])
    steps = " > ".join(short(p) + (f" ({frames[p]})" if p in frames else "") for p in path)
    mark = "" if depth <= limit else "  OVER THE LIMIT"
    failed |= depth > limit
    print(f"{fn:34} {depth:6}  {steps}{mark}")
for p in sorted(set(problems)):
    print("problem:", p); failed = True
print(f"limit {limit} bytes: " + ("exceeded" if failed else "every exported function is within it"))
sys.exit(1 if failed else 0)
EOF

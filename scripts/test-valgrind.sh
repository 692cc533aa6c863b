#!/usr/bin/env bash
# The end-to-end tests (label e2e, and the emulated-card authentication tests) once under
# valgrind memcheck, each test case in its own process as CTest runs it. Any memcheck error or
# definite leak fails the run. Uses the ci preset's build (made by run-all-tests.sh first; made
# here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  cmake --preset ci
  cmake --build --preset ci -j "$(nproc)"
fi
command -v valgrind >/dev/null || { echo "test-valgrind: valgrind is not installed" >&2; exit 1; }

python3 - "$build" "$(nproc)" <<'PY'
import json, os, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build, jobs = sys.argv[1], int(sys.argv[2])
info = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                 check=True, capture_output=True, text=True).stdout)
def labels(test):
    for p in test.get("properties", []):
        if p["name"] == "LABELS":
            return p["value"]
    return []
def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False
# The pcsc registrations of the same programs need scripts/test-pcsc.sh's namespace: left out.
chosen = [t for t in info["tests"] if t.get("command") and is_elf(t["command"][0])
          and "pcsc" not in labels(t)
          and ("e2e" in labels(t) or "emulated" in os.path.basename(t["command"][0]))]
if not chosen:
    sys.exit("test-valgrind: no end-to-end tests found in " + build)
valgrind = ["valgrind", "--quiet", "--error-exitcode=97", "--leak-check=full",
            "--errors-for-leak-kinds=definite", "--track-origins=yes"]

def run(test):
    cwd = next((p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), build)
    r = subprocess.run(valgrind + test["command"], cwd=cwd, capture_output=True, text=True)
    return test["name"], r.returncode, r.stdout + r.stderr

failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, code, output in pool.map(run, chosen):
        if code != 0:
            failed += 1
            why = "memcheck error" if code == 97 else f"exit {code}"
            print(f"FAIL ({why}): {name}\n{output}")
print(f"test-valgrind: {len(chosen) - failed}/{len(chosen)} end-to-end cases clean under memcheck")
sys.exit(1 if failed else 0)
PY

#!/usr/bin/env bash
# The Debian packages as a person who installs them meets them: builds them with make-debs.sh,
# checks them with lintian (no error), installs them with `apt-get install ./*.deb`, then, with no
# environment variable beyond PATH, runs ulc (--version, demo), reads `man ulc`, asks bash and zsh
# for ulc's completion, builds tests/consumer/consumer.c through pkg-config and through
# find_package and runs it, and runs the Python package (installed from python/ into a venv)
# against the installed libraries. Then purges the packages, and whatever apt brought with them,
# and checks that the machine's packages and files under /usr and /etc are as they were.
# Needs root (apt-get), and a machine where none of the packages is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$(mktemp -d /tmp/zelta-debs-test.XXXXXX)
packages=(ulc libzelta-mifulc-ex-dev libzelta-mifulc-ex1)
export DEBIAN_FRONTEND=noninteractive
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture} ${Version}\n' | grep '^.i' | sort
}
# What the packages may have changed: the package set, and every path under /usr and /etc with
# its type and mode (caches under /var, rebuilt by man-db and ldconfig, are not compared).
snapshot() {
  installed_packages >"$1.packages"
  find /usr /etc -xdev -printf '%p %y %m\n' 2>/dev/null | LC_ALL=C sort >"$1.files"
}

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.i'; then
    echo "test-debs: $p is installed already; this test needs a machine without it" \
      "(remove it with: apt-get purge ${packages[*]})" >&2
    exit 1
  fi
done

bash scripts/make-debs.sh "$work/debs"
echo "test-debs: lintian"
lintian --fail-on error --tag-display-limit 0 "$work"/debs/*.deb 2>&1 | grep -v '^running with root privileges' || {
  echo "test-debs: lintian reports an error" >&2; exit 1; }

snapshot "$work/before"
# From here on, whatever happens, the packages go again.
remove_packages() {
  installed_packages >"$work/now.packages"
  local brought
  brought=$(comm -13 "$work/before.packages" "$work/now.packages" | awk '{print $2}')
  # shellcheck disable=SC2086
  [ -z "$brought" ] || $sudo apt-get purge -y -qq $brought >"$work/purge.log" 2>&1 || cat "$work/purge.log"
}
cleanup() {
  remove_packages
  rm -rf "$work"
}
trap cleanup EXIT

echo "test-debs: apt-get install ./*.deb"
(cd "$work/debs" && $sudo apt-get install -y -qq ./*.deb >"$work/apt.log" 2>&1) || { cat "$work/apt.log"; exit 1; }

# Everything below runs as a fresh login would: no variable but PATH and HOME.
clean() { env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" LC_ALL=C.UTF-8 "$@"; }
mkdir -p "$work/home" "$work/cwd"
cd "$work/cwd"

echo "test-debs: ulc --version, ulc demo"
[ "$(clean sh -c 'command -v ulc')" = /usr/bin/ulc ] || { echo "test-debs: ulc is not /usr/bin/ulc" >&2; exit 1; }
version=$(sed -n 's/^project(zelta_mifulc_ex VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(clean ulc --version)" = "ulc $version" ] || { echo "test-debs: ulc --version: $(clean ulc --version)" >&2; exit 1; }
clean ulc demo >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; exit 1; }

echo "test-debs: man ulc"
clean MANPAGER=cat MANWIDTH=100 man ulc >"$work/man.txt" 2>"$work/man.err" || { cat "$work/man.err"; exit 1; }
grep -q '^NAME' "$work/man.txt" && grep -q 'ulc demo' "$work/man.txt" || {
  echo "test-debs: man ulc shows no manual page of ulc" >&2; head -20 "$work/man.txt"; exit 1; }

echo "test-debs: bash and zsh complete ulc"
# bash-completion loads ulc's completion on demand, from where the package put it.
# shellcheck disable=SC2016
clean bash -c 'source /usr/share/bash-completion/bash_completion && __load_completion ulc && complete -p ulc &&
  COMP_WORDS=(ulc d) COMP_CWORD=1 COMP_LINE="ulc d" COMP_POINT=5 && _ulc && echo "${COMPREPLY[*]}"' \
  >"$work/bash.txt" 2>&1 && grep -qx "demo dump" "$work/bash.txt" || {
  echo "test-debs: bash does not complete ulc" >&2; cat "$work/bash.txt"; exit 1; }
clean zsh -fc 'autoload -Uz compinit && compinit -u -d "$HOME/.zcompdump" && [[ ${_comps[ulc]} = _ulc ]]' \
  >"$work/zsh.txt" 2>&1 || { echo "test-debs: zsh has no completion for ulc" >&2; cat "$work/zsh.txt"; exit 1; }

echo "test-debs: a C program through pkg-config and through find_package"
# shellcheck disable=SC2016
clean sh -c 'cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o consumer_pc "$1" $(pkg-config --cflags --libs zelta_mifulc_ex zeltacore_ex)' \
  sh "$src/tests/consumer/consumer.c"
clean ./consumer_pc >"$work/consumer_pc.log" || { cat "$work/consumer_pc.log"; exit 1; }
clean cmake -S "$src/tests/consumer/find_package" -B by_cmake -G Ninja >"$work/by_cmake.log" 2>&1 || {
  cat "$work/by_cmake.log"; exit 1; }
clean cmake --build by_cmake >>"$work/by_cmake.log" 2>&1 || { cat "$work/by_cmake.log"; exit 1; }
clean by_cmake/consumer >"$work/consumer_cmake.log" || { cat "$work/consumer_cmake.log"; exit 1; }

echo "test-debs: the Python package against the installed libraries"
# The package from python/, as the README installs it; the libraries through the system's loader.
# No byte code is written, so that nothing lands under /usr.
cp -r "$src/python" "$work/python"
rm -rf "$work/python/build" "$work/python/src/"*.egg-info
clean PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m venv --system-site-packages "$work/venv"
clean PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/python" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; exit 1; }
clean PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" - <<'EOF'
import zelta_ulc
from zelta_ulc import _native

with zelta_ulc.open("emu") as card:
    card.authenticate(zelta_ulc.FACTORY_KEY)
    card.write(4, bytes.fromhex("C0FFEE00"))
    assert card.read(4)[:4] == bytes.fromhex("C0FFEE00")
    uid = card.uid.hex()
where = _native.libraries().where
assert where == "the system's loader", where
print(f"test-debs: Python: UID {uid}, libraries from {where}")
EOF

echo "test-debs: apt-get purge, and the machine is as it was"
cd "$src"
remove_packages
snapshot "$work/after"
for what in packages files; do
  if ! diff -u "$work/before.$what" "$work/after.$what" >"$work/diff.$what"; then
    echo "test-debs: the $what differ after the packages were removed:" >&2
    head -40 "$work/diff.$what" >&2
    exit 1
  fi
done
echo "test-debs: passed"

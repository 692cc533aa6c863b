#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Skips what is already there.
# Usage: install-deps.sh [demo]   (demo: only what the default preset needs to build)
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libssl-dev zlib1g-dev googletest libgtest-dev libgmock-dev libpq-dev
  libcli11-dev nlohmann-json3-dev libpcsclite-dev libnfc-dev libnfc-bin)
wine_packages=()
if [ "${1:-all}" != "demo" ]; then
  packages+=(
    libbenchmark-dev libmbedtls-dev nettle-dev libgcrypt20-dev
    clang libclang-rt-14-dev valgrind binutils python3 git
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
    pcscd pcsc-tools vsmartcard-vpcd python3-pyscard python3-cryptography iproute2 strace nodejs
    python3-venv python3-setuptools python3-wheel python3-pytest postgresql
    dpkg-dev file lintian man-db bash-completion zsh
  )
  # npm comes with some builds of nodejs; Debian's is a package of its own.
  command -v npm >/dev/null 2>&1 || packages+=(npm)
  # Wine comes without its recommendations (no X, no fonts): the tests are console programs.
  # wine32 runs the 32-bit DLL's tests; it needs the i386 architecture.
  # The winscard bridge of the Windows suites (tests/windows/bridge): a Winelib library built with
  # winegcc, 64-bit and (-m32) 32-bit, that loads the 32- or 64-bit libpcsclite.so.1 at run time.
  # wine32-tools would replace wine64-tools and is not needed.
  wine_packages=(wine64 wine wine32:i386 wine64-tools libwine-dev libwine-dev:i386 libpcsclite1:i386 gcc-multilib)
fi

missing=()
for p in "${packages[@]}" ${wine_packages[@]+"${wine_packages[@]}"}; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The NDEF tests' outside oracle, the npm registry's ndef package, at the version and checksum
# that tests/cardwork/ndef/oracle/package-lock.json pins (npm ci refuses anything else), without running
# any install script. CMake finds it at this fixed path.
ndef_oracle=/opt/zelta-mifulc-ex/ndef-oracle
install_ndef_oracle() {
  local src
  src="$(cd "$(dirname "$0")/.." && pwd)/tests/cardwork/ndef/oracle"
  if cmp -s "$src/package-lock.json" "$ndef_oracle/package-lock.json" && [ -f "$ndef_oracle/node_modules/ndef/package.json" ]; then
    return 0
  fi
  $sudo mkdir -p "$ndef_oracle"
  $sudo cp "$src/package.json" "$src/package-lock.json" "$ndef_oracle/"
  (cd "$ndef_oracle" && $sudo npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "install-deps: npm ndef installed in $ndef_oracle"
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  [ "${1:-all}" = "demo" ] || install_ndef_oracle
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
case " ${missing[*]} " in
  *":i386 "*) dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386 ;;
esac
$sudo apt-get update -qq
normal=(); wine=()
for p in "${missing[@]}"; do
  case " ${wine_packages[*]-} " in *" $p "*) wine+=("$p") ;; *) normal+=("$p") ;; esac
done
[ ${#normal[@]} -eq 0 ] || $sudo apt-get install -y -qq "${normal[@]}"
[ ${#wine[@]} -eq 0 ] || $sudo apt-get install -y -qq --no-install-recommends "${wine[@]}"
[ "${1:-all}" = "demo" ] || install_ndef_oracle

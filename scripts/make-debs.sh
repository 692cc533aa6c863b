#!/usr/bin/env bash
# Builds the Debian packages into OUTDIR, with Debian's own tools (dpkg-buildflags, dpkg-shlibdeps,
# dpkg-deb):
#   libzelta-mifulc-ex1     the runtime: the library, the stand-in driver zeltacore_ex and the
#                           Python package's two libraries (support, card-work facade)
#   libzelta-mifulc-ex-dev  headers, the static context helper, the CMake package, pkg-config files
#   ulc                     the tool, its manual page and its bash and zsh completion
# Their dependencies on Debian's libraries (pcsc-lite, libnfc, libssl, libpq, the C++ runtime) are read off
# the binaries by dpkg-shlibdeps and declared, never bundled.
# Usage: make-debs.sh OUTDIR   (ZELTA_DEB_BUILD_DIR: the build folder, default build/deb;
#                               ZELTA_JOBS: parallel jobs, default nproc)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
src=$PWD
build=${ZELTA_DEB_BUILD_DIR:-$src/build/deb}
jobs=${ZELTA_JOBS:-$(nproc)}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
maintainer=${DEBFULLNAME:-zelta_mifulc_ex developers}" <${DEBEMAIL:-developers@zelta-mifulc-ex.invalid}>"
# The last commit's time, so that two builds of one commit give the same files.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

# Debian's compiler and linker flags (hardening included), as a package build would use them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
mkdir -p "$build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DZELTA_BUILD_TESTS=OFF -DZELTA_BUILD_BENCH=OFF \
  -DZELTA_WERROR=ON >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

work=$(mktemp -d /tmp/zelta-debs.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --strip >"$work/install.log"
# Manual pages are shipped compressed; no time stamp in the gzip header.
find "$stage/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} + 2>/dev/null || true

lib_pkg=libzelta-mifulc-ex1
dev_pkg=libzelta-mifulc-ex-dev
tool_pkg=ulc
libdir=usr/lib/$multiarch

# Every installed file goes to exactly one package; a file that no rule takes stops the build.
assign() {  # PATH (relative to the stage) -> package
  case "$1" in
    "$libdir"/lib*.so.[0-9]*) echo "$lib_pkg" ;;
    usr/include/* | "$libdir"/lib*.so | "$libdir"/lib*.a | "$libdir"/pkgconfig/* | "$libdir"/cmake/*) echo "$dev_pkg" ;;
    usr/bin/* | usr/share/man/* | usr/share/bash-completion/* | usr/share/zsh/*) echo "$tool_pkg" ;;
    *) return 1 ;;
  esac
}
# Each package's tree has its DEBIAN folder from the start: dpkg-shlibdeps takes that for the
# root of a package (and of an $ORIGIN).
for pkg in "$lib_pkg" "$dev_pkg" "$tool_pkg"; do mkdir -p "$work/debian/$pkg/DEBIAN"; done
while IFS= read -r -d '' path; do
  rel=${path#"$stage"/}
  pkg=$(assign "$rel") || { echo "make-debs: no package takes $rel" >&2; exit 1; }
  mkdir -p "$work/debian/$pkg/$(dirname "$rel")"
  cp -a "$path" "$work/debian/$pkg/$rel"
done < <(find "$stage" \( -type f -o -type l \) -print0)

# dpkg-shlibdeps reads the source's control file, and finds our own libraries through the shlibs
# file of the runtime package being built beside it.
cat >"$work/debian/control" <<EOF
Source: zelta-mifulc-ex
Maintainer: $maintainer

Package: $lib_pkg
Architecture: any

Package: $dev_pkg
Architecture: any

Package: $tool_pkg
Architecture: any
EOF
for so in "$work/debian/$lib_pkg/$libdir"/lib*.so.*.*; do
  soname=$(objdump -p "$so" | sed -n 's/^ *SONAME *//p')
  echo "${soname%.so.*} ${soname##*.so.} $lib_pkg (>= $version)"
done >"$work/debian/$lib_pkg/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$work/debian/$lib_pkg/DEBIAN/triggers"

depends_of() {  # PACKAGE [dpkg-shlibdeps options] -> the shlibs:Depends of its ELF files
  local pkg=$1 elves=()
  shift
  while IFS= read -r -d '' f; do
    file -b "$work/$f" | grep -q '^ELF' && elves+=(-e "$f")
  done < <(cd "$work" && find "debian/$pkg/usr" -type f -print0)
  [ ${#elves[@]} -gt 0 ] || return 0
  (cd "$work" && dpkg-shlibdeps -O "$@" "${elves[@]}") | sed -n 's/^shlibs:Depends=//p'
}

changelog=$(sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" \
  -e "s/@DATE@/$(date -u -R -d "@$SOURCE_DATE_EPOCH")/" "$src/cmake/debian/changelog")

control() {  # PACKAGE SECTION DEPENDS EXTRA-FIELDS SYNOPSIS LONG-DESCRIPTION
  local dir=$work/debian/$1
  mkdir -p "$dir/DEBIAN" "$dir/usr/share/doc/$1"
  cp "$src/cmake/debian/copyright" "$dir/usr/share/doc/$1/copyright"
  printf '%s\n' "$changelog" | gzip -9n >"$dir/usr/share/doc/$1/changelog.gz"
  # As dpkg-deb lays them out: directories and programs 0755, everything else 0644.
  find "$dir" -path "$dir/DEBIAN" -prune -o -type d -exec chmod 0755 {} +
  find "$dir" -path "$dir/DEBIAN" -prune -o -type f -exec chmod 0644 {} +
  [ ! -d "$dir/usr/bin" ] || find "$dir/usr/bin" -type f -exec chmod 0755 {} +
  {
    echo "Package: $1"
    echo "Source: zelta-mifulc-ex"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$dir" | cut -f1)"
    [ -z "$3" ] || echo "Depends: $3"
    [ -z "$4" ] || printf '%s\n' "$4"
    echo "Section: $2"
    echo "Priority: optional"
    echo "Description: $5"
    printf '%s\n' "$6" | sed -e 's/^$/./' -e 's/^/ /'
  } >"$dir/DEBIAN/control"
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$dir/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${1}_${version}_${arch}.deb" >/dev/null
  echo "make-debs: $out/${1}_${version}_${arch}.deb"
}

# Descriptions wrap within 80 columns, as Debian's tools show them.
about="MIFARE Ultralight C cards through a zeltacore_ex reader driver: reading and
writing pages, three-pass triple-DES authentication, access protection and key
changes."
control "$lib_pkg" libs "$(depends_of "$lib_pkg" -x"$lib_pkg")" \
  "Multi-Arch: same
Suggests: pcscd, libnfc-bin" \
  "MIFARE Ultralight C library and stand-in reader driver" \
  "$about

This package holds the shared library libzelta_mifulc_ex, the stand-in reader
driver libzeltacore_ex (an emulated card, PC/SC readers through pcsc-lite and
PN532/PN533 boards through libnfc) and the two libraries of the zelta_ulc
Python package (its support library and its card-work facade)."
control "$dev_pkg" libdevel "$lib_pkg (= $version)" "Multi-Arch: same" \
  "MIFARE Ultralight C library and stand-in reader driver (development files)" \
  "$about

This package holds the C headers, the static context helper, the CMake package
(find_package(zelta_mifulc_ex)) and the pkg-config files zelta_mifulc_ex and
zeltacore_ex."
control "$tool_pkg" utils "$(depends_of "$tool_pkg")" "Suggests: pcscd" \
  "MIFARE Ultralight C cards from the command line" \
  "ulc reads, writes, authenticates, protects and changes the key of MIFARE
Ultralight C cards on an emulated card, a PC/SC reader or a libnfc board; it
writes NDEF tags, audits and restores cards, and personalises cards one after
another from a recipe. 'ulc demo' shows the whole library on an emulated card."

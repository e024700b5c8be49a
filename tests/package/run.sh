#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Package tests, run by CTest:
#   run.sh install  SRC WORK KIND     configure, build and install KIND (shared|static) into WORK/KIND/prefix
#   run.sh symbols  SRC WORK          the shared library exports exactly the entry points, imports only pow
#   run.sh pkgconfig SRC WORK KIND    a C program built with pkg-config against the install
#   run.sh find_package SRC WORK KIND a C++ program built with find_package against the install
#   run.sh subdirectory SRC WORK      a parent project that add_subdirectory()s the library
#   run.sh both SRC WORK              shared and static in one prefix, each found by name
#   run.sh version SRC WORK           find_package accepts the same minor version (0.x) or major
#                                     version (>= 1.0), and no other
#   run.sh deb SRC WORK               cpack -G DEB from a shared build, unpacked into a scratch
#                                     root (dpkg-deb -x, no install), consumed from there
# CC, CXX and CMAKE name the tools; they default to cc, c++ and cmake.
set -euo pipefail
what=$1 src=$2 work=$3 kind=${4:-}
CC=${CC:-cc} CXX=${CXX:-c++} CMAKE=${CMAKE:-cmake}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/$kind/prefix

libdir() { for d in "$prefix/lib" "$prefix/lib64" "$prefix"/lib/*-linux-gnu; do
             [ -d "$d/cmake/kvt_deriv" ] && { echo "$d"; return; }; done
           echo "no installed package under $prefix" >&2; exit 1; }

case $what in
install)
  rm -rf "$work/$kind"; mkdir -p "$work/$kind"
  shared=OFF; [ "$kind" = shared ] && shared=ON
  "$CMAKE" -S "$src" -B "$work/$kind/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
    -DKVT_DERIV_BUILD_TESTS=OFF -DKVT_DERIV_BUILD_EXAMPLES=OFF -DKVT_DERIV_INSTALL=ON \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
  "$CMAKE" --build "$work/$kind/build" >/dev/null
  "$CMAKE" --install "$work/$kind/build" --prefix "$prefix"
  lib=$(libdir)
  for f in "$prefix/include/kvt_deriv.h" "$prefix/include/kvt_deriv.hpp" \
           "$lib/pkgconfig/kvt_deriv.pc" "$lib/cmake/kvt_deriv/kvt_deriv-config-version.cmake"; do
    [ -f "$f" ] || { echo "not installed: $f" >&2; exit 1; }
  done
  if [ "$kind" = shared ]; then
    ls "$lib"/libkvt_deriv.so.* >/dev/null
  else
    [ -f "$lib/libkvt_deriv.a" ]
  fi
  ;;
symbols)
  prefix=$work/shared/prefix
  for tool in nm readelf; do
    command -v $tool >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
  done
  so=$(ls "$(libdir)"/libkvt_deriv.so.*.*.* | head -n1)
  exported=$(nm -D --defined-only "$so" | awk '$2 ~ /[TWDBRV]/ {print $3}' | sort | tr '\n' ' ')
  echo "exports: $exported"
  # The declared entry points: every name after KVT_DERIV_API in the C header.
  declared=$(tr '\n' ' ' <"$src/deriv/kvt_deriv.h" | grep -oE 'KVT_DERIV_API (const )?[a-z_]+ \*?[a-z_0-9]+\(' \
    | sed -E 's/.*[ *]([a-z_0-9]+)\($/\1/' | sort -u | tr '\n' ' ')
  echo "declared: $declared"
  [ -n "$declared" ] && [ "$exported" = "$declared" ] \
    || { echo "expected exactly the entry points of kvt_deriv.h" >&2; exit 1; }
  # Weak references the toolchain adds to every shared object are not imports.
  imported=$(nm -D --undefined-only "$so" | awk '$1 == "U" {sub(/@.*/, "", $2); print $2}' | sort | tr '\n' ' ')
  echo "imports: $imported"
  [ "$imported" = "pow " ] || { echo "expected pow as the only import" >&2; exit 1; }
  needed=$(readelf -d "$so" | awk '/NEEDED/ {print $NF}' | tr -d '[]' | sort | tr '\n' ' ')
  echo "needs: $needed"
  case "$needed" in "libm.so.6 "|"libc.so.6 libm.so.6 ") ;; *) echo "unexpected dependencies" >&2; exit 1;; esac
  ;;
pkgconfig)
  command -v pkg-config >/dev/null || { echo "SKIP: pkg-config not found"; exit 77; }
  export PKG_CONFIG_PATH=$(libdir)/pkgconfig
  static=; [ "$kind" = static ] && static=--static
  out=$work/$kind/consumer_c
  # shellcheck disable=SC2046
  "$CC" -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags kvt_deriv) "$here/consumer.c" \
    -o "$out" $(pkg-config --libs $static kvt_deriv) -Wl,-rpath,"$(pkg-config --variable=libdir kvt_deriv)"
  "$out"
  if [ "$kind" = static ]; then
    ! readelf -d "$out" 2>/dev/null | grep -q 'libkvt_deriv' || { echo "linked the shared library" >&2; exit 1; }
  fi
  ;;
find_package)
  "$CMAKE" -S "$here/find_package" -B "$work/$kind/find_package" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
  "$CMAKE" --build "$work/$kind/find_package" >/dev/null
  "$work/$kind/find_package/consumer"
  ;;
both)
  # Shared and static installed into one prefix: kvt::deriv is the shared
  # library, kvt::deriv_static (or KVT_DERIV_SHARED=OFF) the static one;
  # pkg-config's kvt_deriv links the shared one, kvt_deriv-static the archive.
  prefix=$work/both/prefix
  rm -rf "$work/both"; mkdir -p "$work/both"
  for k in shared static; do
    flag=OFF; [ $k = shared ] && flag=ON
    "$CMAKE" -S "$src" -B "$work/both/build-$k" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$flag \
      -DKVT_DERIV_BUILD_TESTS=OFF -DKVT_DERIV_BUILD_EXAMPLES=OFF -DKVT_DERIV_INSTALL=ON \
      -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
    "$CMAKE" --build "$work/both/build-$k" >/dev/null
    "$CMAKE" --install "$work/both/build-$k" --prefix "$prefix" >/dev/null
  done
  for choice in default off; do
    extra=(); [ $choice = off ] && extra=(-DKVT_DERIV_SHARED=OFF)
    "$CMAKE" -S "$here/find_package" -B "$work/both/fp-$choice" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$CXX" "${extra[@]}" >/dev/null
    "$CMAKE" --build "$work/both/fp-$choice" >/dev/null
    LD_LIBRARY_PATH=$(libdir) "$work/both/fp-$choice/consumer"
    if readelf -d "$work/both/fp-$choice/consumer" | grep -q libkvt_deriv; then got=shared; else got=static; fi
    want=shared; [ $choice = off ] && want=static
    [ $got = $want ] || { echo "find_package with KVT_DERIV_SHARED $choice linked the $got library" >&2; exit 1; }
  done
  if command -v pkg-config >/dev/null; then
    export PKG_CONFIG_PATH=$(libdir)/pkgconfig
    # shellcheck disable=SC2046
    "$CC" -std=c99 $(pkg-config --cflags kvt_deriv-static) "$here/consumer.c" -o "$work/both/c-static" \
      $(pkg-config --libs kvt_deriv-static)
    "$work/both/c-static"
    ! readelf -d "$work/both/c-static" | grep -q libkvt_deriv || { echo "kvt_deriv-static linked the shared library" >&2; exit 1; }
    # shellcheck disable=SC2046
    "$CC" -std=c99 $(pkg-config --cflags kvt_deriv) "$here/consumer.c" -o "$work/both/c-shared" \
      $(pkg-config --libs kvt_deriv) -lm -Wl,-rpath,"$(libdir)"
    "$work/both/c-shared"
    readelf -d "$work/both/c-shared" | grep -q libkvt_deriv || { echo "kvt_deriv did not link the shared library" >&2; exit 1; }
  fi
  ;;
subdirectory)
  rm -rf "$work/subdirectory"
  "$CMAKE" -S "$here/subdirectory" -B "$work/subdirectory" -DKVT_DERIV_SOURCE="$src" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
  "$CMAKE" --build "$work/subdirectory" >/dev/null
  "$work/subdirectory/consumer_c"
  "$work/subdirectory/consumer_cpp"
  ;;
version)
  prefix=$work/shared/prefix
  v=$(sed -n 's/^#define KVT_DERIV_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$src/deriv/kvt_deriv.h" | tr '\n' ' ')
  read -r major minor patch <<<"$v"
  accepts() {  # accepts VERSION: does find_package(kvt_deriv VERSION) find the install?
    rm -rf "$work/version"
    "$CMAKE" -S "$here/version" -B "$work/version" -DCMAKE_PREFIX_PATH="$prefix" -DWANT="$1" >/dev/null 2>&1
  }
  expect() {  # expect yes|no VERSION
    if accepts "$2"; then got=yes; else got=no; fi
    echo "find_package(kvt_deriv $2) with $major.$minor.$patch installed: $got"
    [ $got = "$1" ] || { echo "expected $1" >&2; exit 1; }
  }
  expect yes "$major.$minor"
  expect yes "$major.$minor.$patch"
  expect no "$major.$((minor + 1))"
  expect no "$((major + 1)).0"
  if [ "$major" = 0 ]; then
    # Before 1.0 a minor release changes the ABI: an older minor is refused.
    [ "$minor" = 0 ] || expect no "0.$((minor - 1))"
  else
    expect yes "$major"
    expect yes "$major.0"
    [ "$major" = 1 ] || expect no "$((major - 1)).0"
  fi
  ;;
deb)
  for tool in dpkg-deb cpack; do
    command -v $tool >/dev/null || [ -x "$(dirname "$CMAKE")/$tool" ] || { echo "SKIP: $tool not found"; exit 77; }
  done
  cpack=$(dirname "$CMAKE")/cpack; [ -x "$cpack" ] || cpack=cpack
  rm -rf "$work/deb"; mkdir -p "$work/deb"
  "$CMAKE" -S "$src" -B "$work/deb/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DKVT_DERIV_BUILD_TESTS=OFF -DKVT_DERIV_BUILD_EXAMPLES=OFF -DKVT_DERIV_INSTALL=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
  "$CMAKE" --build "$work/deb/build" >/dev/null
  (cd "$work/deb/build" && "$cpack" -G DEB >"$work/deb/cpack.log") || { cat "$work/deb/cpack.log"; exit 1; }
  ls "$work/deb/build"/*.deb >/dev/null
  root=$work/deb/root
  for deb in "$work/deb/build"/*.deb; do
    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Depends | sed 's/^/   /'
    dpkg-deb -x "$deb" "$root"
  done
  runtime=$(ls "$work/deb/build"/libkvt-deriv[0-9]*.deb); dev=$(ls "$work/deb/build"/libkvt-deriv-dev_*.deb)
  # The run-time package: the library under its soname, no headers; the -dev
  # package: the rest.  Each has its copyright and changelog where Debian
  # wants them.
  rt=$(dpkg-deb -c "$runtime" | awk '{print $6}')
  echo "$rt" | grep -q 'lib/.*libkvt_deriv\.so\.[0-9.]*$' || { echo "no shared library in $runtime" >&2; exit 1; }
  for deb in "$runtime" "$dev"; do
    pkg=$(dpkg-deb -f "$deb" Package)
    for f in copyright changelog.gz; do
      dpkg-deb -c "$deb" | awk '{print $6}' | grep -qx "./usr/share/doc/$pkg/$f" \
        || { echo "no /usr/share/doc/$pkg/$f in $deb" >&2; exit 1; }
    done
  done
  ! echo "$rt" | grep -q 'include/' || { echo "headers in the run-time package" >&2; exit 1; }
  dv=$(dpkg-deb -c "$dev" | awk '{print $6}')
  for f in include/kvt_deriv.h include/kvt_deriv.hpp 'pkgconfig/kvt_deriv\.pc' 'cmake/kvt_deriv/kvt_deriv-config\.cmake' \
           'libkvt_deriv\.so$'; do
    echo "$dv" | grep -q "$f" || { echo "$f not in $dev" >&2; exit 1; }
  done
  dpkg-deb -f "$dev" Depends | grep -q "$(dpkg-deb -f "$runtime" Package)" \
    || { echo "the -dev package does not depend on the run-time one" >&2; exit 1; }
  # The soname the library carries is the one its package and file are named by.
  so=$(find "$root/usr" -type f -name 'libkvt_deriv.so.*' | head -n1)
  soname=$(readelf -d "$so" | awk '/SONAME/ {print $NF}' | tr -d '[]')
  [ -e "$(dirname "$so")/$soname" ] || { echo "no $soname beside $so" >&2; exit 1; }
  [ "$(dpkg-deb -f "$runtime" Package)" = "lib$(echo "${soname#lib}" | sed 's/_/-/; s/\.so\.//')" ] \
    || { echo "package $(dpkg-deb -f "$runtime" Package) not named after $soname" >&2; exit 1; }
  prefix=$root/usr
  lib=$(libdir)
  # Consumers from the scratch root: C by pkg-config, C++ by find_package.
  if command -v pkg-config >/dev/null; then
    # shellcheck disable=SC2046
    "$CC" -std=c99 -Wall -Werror $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags kvt_deriv) "$here/consumer.c" \
      -o "$work/deb/consumer_c" $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --libs kvt_deriv)
    LD_LIBRARY_PATH=$lib "$work/deb/consumer_c"
    readelf -d "$work/deb/consumer_c" | grep -q "\[$soname\]" || { echo "consumer does not need $soname" >&2; exit 1; }
  fi
  "$CMAKE" -S "$here/find_package" -B "$work/deb/find_package" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
  "$CMAKE" --build "$work/deb/find_package" >/dev/null
  LD_LIBRARY_PATH=$lib "$work/deb/find_package/consumer"
  # Debian's own checks, where lintian is installed: no error, no warning.
  if command -v lintian >/dev/null; then
    lintian --allow-root --fail-on error,warning "$runtime" "$dev" \
      || { echo "lintian rejects the packages" >&2; exit 1; }
    echo "lintian: no error or warning on $(basename "$runtime") $(basename "$dev")"
  else
    echo "lintian not found: the packages' Debian policy checks skipped"
  fi
  ;;
*) echo "run.sh: unknown step $what" >&2; exit 2 ;;
esac

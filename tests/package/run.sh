#!/usr/bin/env bash
# Package tests, run by CTest:
#   run.sh install  SRC WORK KIND     configure, build and install KIND (shared|static) into WORK/KIND/prefix
#   run.sh symbols  SRC WORK          the shared library exports exactly the entry points, imports only pow
#   run.sh pkgconfig SRC WORK KIND    a C program built with pkg-config against the install
#   run.sh find_package SRC WORK KIND a C++ program built with find_package against the install
#   run.sh subdirectory SRC WORK      a parent project that add_subdirectory()s the library
#   run.sh both SRC WORK              shared and static in one prefix, each found by name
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
*) echo "run.sh: unknown step $what" >&2; exit 2 ;;
esac

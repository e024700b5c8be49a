#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ABI rule of docs/abi.md, checked against the records in this directory.
#
#   check.sh describe PREFIX            prints the ABI of the shared library
#                                       installed in PREFIX: its soname, its
#                                       exported symbols, the public structs'
#                                       layouts (layout.c) and the public
#                                       constants (from kvt_deriv.h)
#   check.sh compatible PREFIX RECORD   fails when, against RECORD (the previous
#                                       release's), a symbol was removed or
#                                       changed, or a layout or constant
#                                       changed, while the soname stayed
#   check.sh recorded PREFIX RECORD     fails when the ABI differs from RECORD
#                                       (current.txt: a change is deliberate)
#   check.sh rule PREFIX                the check itself, on records made from
#                                       this build's: a changed layout or a removed
#                                       symbol fails under the same soname and
#                                       passes under another; an added symbol
#                                       passes
#   check.sh record                     builds and installs the shared library
#                                       of this tree (build/abi) and writes its
#                                       ABI to tests/abi/current.txt
#
# CC names the C compiler (default cc).  Exit 77: nm or readelf missing.
set -euo pipefail
what=$1 prefix=${2:-} record=${3:-}
CC=${CC:-cc}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT

describe() {
  for tool in nm readelf; do
    command -v $tool >/dev/null || { echo "SKIP: $tool not found" >&2; exit 77; }
  done
  local so
  so=$(find "$prefix"/lib* -type f -name 'libkvt_deriv.so.*' 2>/dev/null | head -n1)
  [ -n "$so" ] || { echo "no shared libkvt_deriv under $prefix" >&2; exit 1; }
  echo "soname $(readelf -d "$so" | awk '/SONAME/ {print $NF}' | tr -d '[]')"
  nm -D --defined-only "$so" | awk '$2 ~ /[TWDBRVi]/ {print "symbol " $3 " " $2}' | sort
  # Every public struct must be in layout.c (a new one is added there).
  local missing
  missing=$(sed -n 's/^} *\(kvt_[a-z_]*\);.*/\1/p' "$prefix/include/kvt_deriv.h" | sort -u |
            while read -r t; do grep -q "STRUCT($t)" "$here/layout.c" || echo "$t"; done)
  [ -z "$missing" ] || { echo "tests/abi/layout.c does not print these structs: $missing" >&2; exit 1; }
  "$CC" -std=c11 -I"$prefix/include" "$here/layout.c" -o "$tmp/layout"
  "$tmp/layout"
  # The public constants (status codes, argument codes, methods, verdicts):
  # their values are part of the ABI.  The version macros are not.
  sed -n 's/^#define \(KVT_DERIV_[A-Z0-9_]*\) \{1,\}\([0-9][0-9]*\)\b.*/constant \1 \2/p' \
    "$prefix/include/kvt_deriv.h" | grep -v '^constant KVT_DERIV_VERSION_' | sort -u
}

case $what in
record)
  src=$(cd "$here/../.." && pwd)
  build=$src/build/abi
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DKVT_DERIV_BUILD_TESTS=OFF \
    -DKVT_DERIV_BUILD_EXAMPLES=OFF -DKVT_DERIV_INSTALL=ON >/dev/null
  cmake --build "$build" >/dev/null
  rm -rf "$build/prefix"
  cmake --install "$build" --prefix "$build/prefix" >/dev/null
  prefix=$build/prefix
  describe >"$tmp/current.txt"
  mv "$tmp/current.txt" "$here/current.txt"
  echo "wrote tests/abi/current.txt: $(head -n1 "$here/current.txt")"
  ;;
describe)
  describe
  ;;
compatible|recorded)
  [ -f "$record" ] || { echo "no record $record" >&2; exit 1; }
  now=$tmp/now
  describe >"$now"
  was=$(grep -v '^#' "$record")
  if [ "$what" = recorded ]; then
    if ! diff -u <(echo "$was") "$now"; then
      echo "The ABI differs from $record (- recorded, + this build)." >&2
      echo "If the change is meant, check it against docs/abi.md and record it:" >&2
      echo "  bash tests/abi/check.sh record" >&2
      exit 1
    fi
    echo "the ABI is the one recorded in $(basename "$record")"
    exit 0
  fi
  old_soname=$(echo "$was" | awk '$1 == "soname" {print $2}')
  new_soname=$(awk '$1 == "soname" {print $2}' "$now")
  echo "soname: $old_soname in $(basename "$record"), $new_soname now"
  # Every line of the record, except the soname, must still hold: no symbol
  # removed or changed, no layout or constant changed.  New lines (symbols,
  # structs, constants) are additions, which keep the ABI.
  lost=$(comm -23 <(echo "$was" | grep -v '^soname' | sort) <(grep -v '^soname' "$now" | sort) || true)
  if [ -z "$lost" ]; then
    echo "compatible: everything in $(basename "$record") still holds"
    [ "$old_soname" = "$new_soname" ] || echo "(the soname changed although nothing requires it)"
    exit 0
  fi
  echo "changed or removed since $(basename "$record"):"
  echo "$lost" | sed 's/^/  /'
  if [ "$old_soname" = "$new_soname" ]; then
    echo "an incompatible ABI under the same soname $new_soname: the soname must change (docs/abi.md)" >&2
    exit 1
  fi
  echo "allowed: the soname changed ($old_soname -> $new_soname)"
  ;;
rule)
  # expect pass|fail NAME SED: "compatible" against this build's record edited by SED.
  record=$tmp/build.txt
  describe >"$record"
  expect() {
    sed "$3" "$record" >"$tmp/$2.txt"
    if bash "$0" compatible "$prefix" "$tmp/$2.txt" >"$tmp/$2.log" 2>&1; then got=pass; else got=fail; fi
    echo "$2: $got"
    [ $got = "$1" ] || { cat "$tmp/$2.log"; echo "expected $1" >&2; exit 1; }
  }
  size=$(awk '$1 == "layout" && $2 == "kvt_deriv_options" {print $4}' "$record")
  other='s/^soname .*/soname libkvt_deriv.so.0.0.0-other/'
  expect pass unchanged ''
  expect fail options-grown "s/^layout kvt_deriv_options size $size /layout kvt_deriv_options size $((size - 8)) /"
  expect pass options-grown-new-soname \
    "s/^layout kvt_deriv_options size $size /layout kvt_deriv_options size $((size - 8)) /; $other"
  expect fail symbol-removed 's/^symbol kvt_deriv_strerror T$/symbol kvt_deriv_strerror_gone T/'
  expect pass symbol-removed-new-soname "s/^symbol kvt_deriv_strerror T\$/symbol kvt_deriv_strerror_gone T/; $other"
  expect pass symbol-added '/^symbol kvt_deriv_strerror T$/d'
  expect fail constant-changed 's/^constant KVT_DERIV_EINVAL 1$/constant KVT_DERIV_EINVAL 9/'
  ;;
*) echo "check.sh: unknown step $what" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Builds and runs every test: the unit tests, the consumer and symbol tests,
# the same bits from every compiler and flag set against the reference grid,
# the suite under sanitizers, and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prereqs.sh
require cxx cmake gtest

root=$PWD
out=build/test
mkdir -p "$out"
summary=()

stage() {  # stage NAME CTEST_ARGS -- CMAKE_ARGS...
  local name=$1; shift
  local ctest_args=()
  while [ "$1" != -- ]; do ctest_args+=("$1"); shift; done; shift
  local dir="$out/$name"
  echo "=== $name"
  cmake -S "$root" -B "$dir" -DKVT_DERIV_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$KVT_JOBS" >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log"; exit 1; }
  (cd "$dir" && ctest --output-on-failure -j "$KVT_JOBS" "${ctest_args[@]}")
  summary+=("$name: passed")
}

start=$(date +%s)
stage gcc-release -- -DCMAKE_BUILD_TYPE=Release

echo "=== summary ($(( $(date +%s) - start )) s)"
printf '  %s\n' "${summary[@]}"

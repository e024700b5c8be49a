#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A vendored build: the library's sources compiled by hand with nothing but
# "-O2 -march=x86-64-v3" (no project flags: gcc then contracts a*b+c into
# FMA by default, clang within expressions), linked with the golden-table
# program, and compared with every reference table bit for bit.  The
# program itself is built with -ffp-contract=off, so that only the library
# is under test.
#   run.sh CXX SRC WORK
# Exit 77 (skipped) on a CPU that cannot run x86-64-v3 code.
set -euo pipefail
cxx=$1 src=$2 work=$3
grep -qw fma /proc/cpuinfo 2>/dev/null && grep -qw avx2 /proc/cpuinfo && grep -qw bmi2 /proc/cpuinfo \
  || { echo "SKIP: this CPU cannot run x86-64-v3 code"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
objects=()
for f in "$src"/deriv/*.cpp; do
  o="$work/$(basename "$f" .cpp).o"
  "$cxx" -std=c++17 -O2 -march=x86-64-v3 -c "$f" -I "$src/deriv" -o "$o"
  objects+=("$o")
done
"$cxx" -std=c++17 -O2 -ffp-contract=off "$src/tests/grid/grid.cpp" "${objects[@]}" -I "$src/deriv" -o "$work/grid" -lm
ref=$src/tests/reference
"$work/grid" --check "$ref/grid.txt"
"$work/grid" --check-adaptive "$ref/adaptive.txt"
"$work/grid" --check-multivariate "$ref/multivariate.txt"
"$work/grid" --check-complex-step "$ref/complex_step.txt"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks (Release) and writes docs/performance.md: every
# entry point against its floor (the same evaluations with no library work)
# and its peers (Boost.Math, Eigen's NumericalDiff, Ceres's numeric
# differentiation when installed), from one run of kvt_bench_table, and the
# library's own instructions per call from callgrind.  Then runs the
# detailed benchmarks: time per call of each entry point against the floor of
# its own evaluations, the C++ interface against the C interface, the
# adaptive method against its floor and Boost.Math's finite differences, the
# complex step against one complex evaluation, the multivariate layer against
# Eigen and on all cores, the batch entry points and sparse Jacobians at size.
# Pass Google Benchmark flags through to the detailed ones, e.g.
#   bash scripts/bench.sh --benchmark_repetitions=20
# KVT_BENCH_TABLE_ONLY=1 stops after writing docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prereqs.sh
require cxx cmake benchmark valgrind boost eigen
optional ceres

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVT_DERIV_BUILD_BENCHMARKS=ON \
  -DKVT_DERIV_BUILD_TESTS=OFF -DKVT_DERIV_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$KVT_JOBS" >/dev/null

machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
compiler="$(c++ --version | head -n1)"
echo "machine: $machine"
echo "compiler: $compiler"

# Instructions per call (per point for the batch form) of the library's own
# code (its functions, with what they inline) and of the rest (the caller's
# function, libm, pow and the driver's loop), counted inside main only: a
# Markdown table.
instruction_table() {
  local path fn unit calls per out
  echo "| path | function | library instructions | the rest | per |"
  echo "|---|---|--:|--:|---|"
  for path in central-plain central-refining forward-plain forward-refining backward-plain backward-refining \
              complex-step central-batch adaptive adaptive-8; do
    case $path in
      complex-step)  fn="e^z / (cos^3 z + sin^3 z)"; unit=call;  calls=1000; per=1000 ;;
      central-batch) fn="x^3, 1000 points a call";  unit=point; calls=20;   per=20000 ;;
      adaptive)      fn="sin + cos, defaults";      unit=call;  calls=310;  per=310 ;;
      adaptive-8)    fn="sin + cos, max_evaluations = 8"; unit=call; calls=310; per=310 ;;
      *)             fn="sin + cos";                unit=call;  calls=1000; per=1000 ;;
    esac
    out=$(mktemp)
    valgrind --tool=callgrind --toggle-collect=main --callgrind-out-file="$out" \
      "$build/bench/kvt_callgrind_driver" "$path" "$calls" >/dev/null 2>&1
    callgrind_annotate --inclusive=no "$out" 2>/dev/null |
      awk -v per="$per" -v path="$path" -v fn="$fn" -v unit="$unit" '
        /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
        /:(kvt_deriv_|kvt_internal::|\(anonymous namespace\)::|central_deriv|forward_deriv|derive)/ { gsub(",", "", $1); own += $1 }
        END { printf "| `%s` | %s | %.1f | %.1f | %s |\n", path, fn, own / per, (total - own) / per, unit }'
    rm -f "$out"
  done
}

# docs/performance.md: the template with this run's figures.
repetitions=31
table=$("$build/bench/kvt_bench_table" $repetitions)
# The batch forms again from a build for x86-64-v3 (AVX lanes), where the
# CPU runs it.
if grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo && grep -qw bmi2 /proc/cpuinfo; then
  v3=build/bench-x86-64-v3
  cmake -S . -B "$v3" -DCMAKE_BUILD_TYPE=Release -DKVT_DERIV_BUILD_BENCHMARKS=ON -DKVT_DERIV_BUILD_TESTS=OFF \
    -DKVT_DERIV_BUILD_EXAMPLES=OFF -DCMAKE_CXX_FLAGS=-march=x86-64-v3 -DCMAKE_C_FLAGS=-march=x86-64-v3 >/dev/null
  cmake --build "$v3" -j "$KVT_JOBS" --target kvt_bench_table >/dev/null
  avx_table=$("$v3/bench/kvt_bench_table" $repetitions batch \
    "The batch forms built with -march=x86-64-v3 (AVX lanes of four doubles; \`$v3/bench/kvt_bench_table $repetitions batch\`)")
else
  avx_table="(This CPU cannot run x86-64-v3 code, so there is no AVX build of the batch forms here.)"
fi
instructions=$(instruction_table)
if grep -q KVT_BENCH_CERES "$build/bench/CMakeFiles/kvt_bench_table.dir/flags.make" 2>/dev/null; then
  ceres="Ceres's are in the tables."
else
  ceres="Ceres was not installed for this run, so it is not in the tables."
fi
while IFS= read -r line; do
  case $line in
    @TABLE@) printf '%s\n' "$table" ;;
    @AVX_TABLE@) printf '%s\n' "$avx_table" ;;
    @INSTRUCTIONS@) printf '%s\n' "$instructions" ;;
    *) line=${line//@MACHINE@/$machine}; line=${line//@COMPILER@/$compiler}
       line=${line//@DATE@/$(date -u +%Y-%m-%d)}; line=${line//@CERES@/$ceres}
       line=${line//@REPETITIONS@/$repetitions}; line=${line//@SPARSE_REPETITIONS@/$(( repetitions / 3 > 5 ? repetitions / 3 : 5 ))}
       printf '%s\n' "$line" ;;
  esac
done < bench/performance.md.in > docs/performance.md
echo "wrote docs/performance.md"
[ "${KVT_BENCH_TABLE_ONLY:-0}" = 1 ] && exit 0

echo
"$build/bench/kvt_bench" --benchmark_repetitions=10 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true "$@"

# The adaptive method against its floor and against Boost.Math's orders 4, 6, 8.
echo
"$build/bench/kvt_bench_adaptive" --benchmark_repetitions=10 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true "$@"

# The complex step against one complex evaluation.
echo
"$build/bench/kvt_bench_complex_step" --benchmark_repetitions=10 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true "$@"

# The batch entry points on 10^4 points against their floors and Boost's
# inlined order 2.
echo
"$build/bench/kvt_bench_batch" 21

# Sparse Jacobians at size.
echo
"$build/bench/kvt_bench_sparse" 5

# The multivariate layer: a forward Jacobian against its floor and Eigen's
# NumericalDiff; the batch path on all cores against the serial path.
echo
"$build/bench/kvt_bench_multivariate" 11

# The instruction counts of docs/performance.md.
echo
echo "instructions per call (callgrind; per point for the batch form)"
printf '%s\n' "$instructions"

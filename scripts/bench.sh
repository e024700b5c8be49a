#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them: time per call of each entry
# point against the floor of its own evaluations, the C++ interface against
# the C interface, the adaptive method against its floor and Boost.Math's
# finite differences, the complex step against one complex evaluation, the
# multivariate layer against Eigen and on all cores, the batch entry points,
# and, under callgrind, the instructions of the module's
# own code per call.  Pass Google Benchmark flags through, e.g.
#   bash scripts/bench.sh --benchmark_repetitions=20
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prereqs.sh
require cxx cmake benchmark valgrind boost eigen

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVT_DERIV_BUILD_BENCHMARKS=ON \
  -DKVT_DERIV_BUILD_TESTS=OFF -DKVT_DERIV_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$KVT_JOBS" >/dev/null

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "compiler: $(c++ --version | head -n1)"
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

# Instructions executed by the module itself (outside the caller's function
# and pow), per call: exclusive counts of the library's own functions.
echo
echo "module instructions per call (callgrind, sin + cos, 1000 calls each)"
n=1000
for path in central-plain central-refining forward-plain forward-refining backward-plain backward-refining; do
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" "$build/bench/kvt_callgrind_driver" "$path" $n >/dev/null 2>&1
  callgrind_annotate --inclusive=no "$out" 2>/dev/null |
    awk -v n=$n -v path="$path" '
      /kvt_deriv_(central|forward|backward)|central_deriv|forward_deriv|central_step|forward_step|derive/ {
        gsub(",", "", $1); own += $1 }
      /pow/ && !/kvt_deriv/ { gsub(",", "", $1); pw += $1 }
      END { printf "  %-18s %6.1f   (pow: %.1f)\n", path, own / n, pw / n }'
  rm -f "$out"
done

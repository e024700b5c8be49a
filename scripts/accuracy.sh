#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the accuracy battery against Boost.Math's finite differences and a
# textbook central difference, writes build/accuracy/tables.md (the tables of
# docs/accuracy.md) and redraws docs/error-vs-step.png and
# docs/error-vs-evaluations.png.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prereqs.sh
require cxx cmake benchmark boost gnuplot

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVT_DERIV_BUILD_BENCHMARKS=ON \
  -DKVT_DERIV_BUILD_TESTS=OFF -DKVT_DERIV_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$KVT_JOBS" --target kvt_accuracy >/dev/null
mkdir -p build/accuracy
"$build/report/kvt_accuracy" build/accuracy
cmake --build "$build" -j "$KVT_JOBS" --target kvt_noise >/dev/null
"$build/report/kvt_noise" build/accuracy >/dev/null
cmake --build "$build" -j "$KVT_JOBS" --target kvt_staircase >/dev/null
"$build/report/kvt_staircase" build/accuracy >/dev/null
cmake --build "$build" -j "$KVT_JOBS" --target kvt_literature >/dev/null
"$build/report/kvt_literature" build/accuracy >/dev/null
cmake --build "$build" -j "$KVT_JOBS" --target kvt_heldout >/dev/null
"$build/report/kvt_heldout" build/accuracy >/dev/null
cmake --build "$build" -j "$KVT_JOBS" --target kvt_computed >/dev/null
"$build/report/kvt_computed" build/accuracy >/dev/null
cmake --build "$build" -j "$KVT_JOBS" --target kvt_cheap_rules >/dev/null
"$build/report/kvt_cheap_rules" build/accuracy >/dev/null
gnuplot -e "data='build/accuracy/error-vs-step.dat'; steps='build/accuracy/error-vs-step.steps.gp'; out='docs/error-vs-step.png'" report/error-vs-step.gp
gnuplot -e "data='build/accuracy/error-vs-evaluations.dat'; out='docs/error-vs-evaluations.png'" report/error-vs-evaluations.gp
echo "redrew docs/error-vs-step.png and docs/error-vs-evaluations.png"
cat build/accuracy/tables.md build/accuracy/fixed-rules.md build/accuracy/error-vs-step.md build/accuracy/complex-step.md build/accuracy/multivariate.md build/accuracy/check.md build/accuracy/staircase.md build/accuracy/literature.md build/accuracy/heldout.md build/accuracy/computed.md build/accuracy/cheap_rules.md

#!/usr/bin/env bash
# Builds the library and its examples, then runs the example table.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prereqs.sh
require cxx cmake

build=build/example
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVT_DERIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$KVT_JOBS" >/dev/null
"$build/examples/kvt_deriv_table"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test:
#   gcc-O3        the whole suite with -Werror: unit tests, the C interface, the
#                 refusal of fast-math builds, install and consumer projects,
#                 exported symbols, the ABI against the previous release's,
#                 the Debian packages, the API reference (Doxygen, no
#                 warning), the reference grid, and the Python package under
#                 pytest (label python) when Python 3, NumPy, SciPy, pytest
#                 and pybind11 are there (installed as root on Debian)
#   gcc-O0, clang-O3, clang-O0, gcc-fma, clang-fma
#                 the unit tests and the reference grid, bit for bit, from each
#                 compiler, at -O0 and -O3, and with -march=x86-64-v3
#                 -ffp-contract=fast in CMAKE_CXX_FLAGS
#   portable      the unit tests and the reference grid with the batch rules'
#                 portable vector code (KVT_DERIV_PORTABLE_LANES), as on non-x86 targets
#   asan-ubsan    the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#                 and the Python package's tests with the module and library
#                 instrumented (when gcc-O3 built the package)
#   tsan          the thread tests under ThreadSanitizer
#   fuzz          the libFuzzer target for KVT_FUZZ_SECONDS (default 60) seconds
#   mpi           the MPI tests under mpirun --oversubscribe -np 4 (OpenMPI)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prereqs.sh
require cxx cmake gtest clang fuzzer pkgconfig binutils mpi eigen ceres doxygen
optional lintian   # the Debian packages' policy checks
optional python
python_flags=()
_kvt_missing=()
_kvt_check python
if [ ${#_kvt_missing[@]} -eq 0 ]; then
  python_flags=(-DKVT_DERIV_PYTHON=ON "-DKVT_DERIV_PYTHON_EXECUTABLE=$kvt_python")
fi

root=$PWD
out=build/test
mkdir -p "$out"
summary=()
fuzz_seconds=${KVT_FUZZ_SECONDS:-60}

stage() {  # stage NAME [CTEST_ARGS...] -- [CMAKE_ARGS...]
  local name=$1; shift
  local ctest_args=()
  while [ "$1" != -- ]; do ctest_args+=("$1"); shift; done; shift
  local dir="$out/$name" t0
  t0=$(date +%s)
  echo "=== $name"
  cmake -S "$root" -B "$dir" -DKVT_DERIV_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$KVT_JOBS" >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log"; exit 1; }
  # Quiet on success (one line per stage), everything on failure.
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$KVT_JOBS" "${ctest_args[@]}") >"$dir.test.log" 2>&1 \
    || { cat "$dir.test.log"; echo "=== $name FAILED (log: $dir.test.log)"; exit 1; }
  local line
  line="$(printf '%-11s passed in %3d s: %s' "$name" $(( $(date +%s) - t0 )) \
    "$(grep -E 'tests passed' "$dir.test.log" | tail -n1 | sed 's/^100% //')")"
  echo "    $line"
  summary+=("$line")
}

gcc=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
unit=(-DKVT_DERIV_PACKAGE_TESTS=OFF -DKVT_DERIV_BUILD_EXAMPLES=OFF)
fma="-O3 -march=x86-64-v3 -ffp-contract=fast"
asan="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
tsan="-fsanitize=thread"

start=$(date +%s)
stage gcc-O3 -- "${gcc[@]}" -DCMAKE_BUILD_TYPE=Release "${python_flags[@]}"
[ ${#python_flags[@]} -gt 0 ] || summary+=("python: SKIPPED, no Python 3 with NumPy, SciPy, pytest and pybind11")
stage gcc-O0 -L "unit|threads" -- "${gcc[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=Debug
stage clang-O3 -L "unit|threads" -- "${clang[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=Release
stage clang-O0 -L "unit|threads" -- "${clang[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=Debug
if grep -qw fma /proc/cpuinfo 2>/dev/null && grep -qw avx2 /proc/cpuinfo && grep -qw bmi2 /proc/cpuinfo; then
  stage gcc-fma -L "unit|threads" -- "${gcc[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=$fma" "-DCMAKE_C_FLAGS=$fma"
  stage clang-fma -L "unit|threads" -- "${clang[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=$fma" "-DCMAKE_C_FLAGS=$fma"
else
  summary+=("gcc-fma, clang-fma: SKIPPED, this CPU cannot run x86-64-v3 code")
fi
stage portable -L unit -- "${gcc[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS=-DKVT_DERIV_PORTABLE_LANES"
stage asan-ubsan -L "unit|threads|python" -- "${clang[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=$asan" "-DCMAKE_C_FLAGS=$asan" "-DCMAKE_EXE_LINKER_FLAGS=$asan" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$asan" "${python_flags[@]}"
stage tsan -L threads -- "${clang[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=$tsan" "-DCMAKE_C_FLAGS=$tsan" "-DCMAKE_EXE_LINKER_FLAGS=$tsan"
stage fuzz -L fuzz -- "${clang[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVT_DERIV_FUZZ=ON \
  -DKVT_DERIV_FUZZ_SECONDS="$fuzz_seconds" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"

stage mpi -L mpi -- "${gcc[@]}" "${unit[@]}" -DCMAKE_BUILD_TYPE=Release -DKVT_DERIV_MPI_TESTS=ON

echo "=== summary: every stage passed in $(( $(date +%s) - start )) s"
printf '  %s\n' "${summary[@]}"

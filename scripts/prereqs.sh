# SPDX-License-Identifier: MIT
# Sourced by the other scripts: checks for the tools a command needs and,
# when run as root on Debian, installs what is missing with apt-get.
#
#   require TOOL...   TOOL is one of: cxx cmake gtest clang fuzzer pkgconfig binutils
#                     benchmark boost eigen ceres ipopt gnuplot valgrind mpi doxygen lintian python
#   optional TOOL...  the same, but what cannot be installed is only reported

_kvt_missing=()

_kvt_has_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

_kvt_check() {
  case "$1" in
    cxx)       command -v c++ >/dev/null && command -v cc >/dev/null || _kvt_missing+=(g++)
               command -v make >/dev/null || command -v ninja >/dev/null || _kvt_missing+=(make) ;;
    cmake)     if command -v cmake >/dev/null; then
                 v=$(cmake --version | head -n1 | sed 's/[^0-9.]*\([0-9.]*\).*/\1/')
                 [ "$(printf '%s\n3.25\n' "$v" | sort -V | head -n1)" = 3.25 ] || _kvt_missing+=(cmake)
               else _kvt_missing+=(cmake); fi ;;
    gtest)     [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] \
                 || _kvt_missing+=(libgtest-dev) ;;
    clang)     command -v clang++ >/dev/null && command -v clang >/dev/null || _kvt_missing+=(clang) ;;
    fuzzer)    if command -v clang >/dev/null &&
                  echo 'int LLVMFuzzerTestOneInput(const char*d,unsigned long n){return 0;}' |
                  clang -x c -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then :;
               else _kvt_missing+=(libclang-rt-dev); fi ;;
    pkgconfig) command -v pkg-config >/dev/null || _kvt_missing+=(pkg-config) ;;
    binutils)  command -v nm >/dev/null && command -v readelf >/dev/null || _kvt_missing+=(binutils) ;;
    benchmark) [ -f /usr/include/benchmark/benchmark.h ] || [ -f /usr/local/include/benchmark/benchmark.h ] \
                 || _kvt_missing+=(libbenchmark-dev) ;;
    boost)     [ -f /usr/include/boost/math/differentiation/finite_difference.hpp ] \
                 || _kvt_missing+=(libboost-math-dev) ;;
    eigen)     [ -f /usr/include/eigen3/unsupported/Eigen/NumericalDiff ] || _kvt_missing+=(libeigen3-dev) ;;
    ceres)     [ -f /usr/include/ceres/ceres.h ] || [ -f /usr/local/include/ceres/ceres.h ] \
                 || _kvt_missing+=(libceres-dev) ;;
    ipopt)     command -v pkg-config >/dev/null && pkg-config --exists ipopt \
                 || _kvt_missing+=(coinor-libipopt-dev pkg-config) ;;
    gnuplot)   command -v gnuplot >/dev/null || _kvt_missing+=(gnuplot-nox) ;;
    valgrind)  command -v valgrind >/dev/null || _kvt_missing+=(valgrind) ;;
    mpi)       [ -n "$(ls /usr/include/mpi.h /usr/include/*/openmpi/mpi.h 2>/dev/null)" ] || _kvt_missing+=(libopenmpi-dev)
               command -v mpirun >/dev/null || _kvt_missing+=(openmpi-bin) ;;
    lintian)   command -v lintian >/dev/null || _kvt_missing+=(lintian) ;;
    doxygen)   command -v doxygen >/dev/null || _kvt_missing+=(doxygen)
               command -v perl >/dev/null || _kvt_missing+=(perl) ;;
    python)    # The Python package and its tests: a Python 3 with NumPy, SciPy and pytest
               # (python3 on PATH, else Debian's /usr/bin/python3), its headers, pybind11.
               kvt_python=
               for p in python3 /usr/bin/python3; do
                 if command -v "$p" >/dev/null && "$p" -c 'import numpy' 2>/dev/null; then kvt_python=$(command -v "$p"); break; fi
               done
               [ -n "$kvt_python" ] || kvt_python=/usr/bin/python3
               "$kvt_python" -c 'import numpy' 2>/dev/null || _kvt_missing+=(python3-numpy)
               "$kvt_python" -c 'import scipy' 2>/dev/null || _kvt_missing+=(python3-scipy)
               "$kvt_python" -c 'import pytest' 2>/dev/null || _kvt_missing+=(python3-pytest)
               "$kvt_python" -c 'import pybind11' 2>/dev/null || _kvt_missing+=(python3-pybind11)
               [ -f /usr/include/pybind11/pybind11.h ] || _kvt_missing+=(pybind11-dev)
               "$kvt_python" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
                 2>/dev/null || _kvt_missing+=(python3-dev) ;;
    *) echo "prereqs.sh: unknown tool $1" >&2; exit 2 ;;
  esac
}

require() {
  _kvt_missing=()
  for t in "$@"; do _kvt_check "$t"; done
  [ ${#_kvt_missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "Installing missing prerequisites: ${_kvt_missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null || true
    apt-get install -y -q --no-install-recommends "${_kvt_missing[@]}" >/dev/null || {
      echo "apt-get could not install: ${_kvt_missing[*]}" >&2; exit 1; }
    local missing_before=("${_kvt_missing[@]}")
    _kvt_missing=()
    for t in "$@"; do _kvt_check "$t"; done
    [ ${#_kvt_missing[@]} -eq 0 ] || { echo "Still missing after install: ${_kvt_missing[*]}" >&2; exit 1; }
  else
    echo "Missing prerequisites; install them first (Debian: sudo apt-get install ${_kvt_missing[*]})" >&2
    exit 1
  fi
}

optional() {
  ( require "$@" ) || echo "Going on without: $*" >&2
}

# Parallel build jobs: all cores, unless KVT_JOBS is set.
KVT_JOBS=${KVT_JOBS:-$(nproc 2>/dev/null || echo 2)}

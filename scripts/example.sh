#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and its examples, then runs every example, one per
# family, each printing a short table:
#   kvt_quickstart_c, kvt_quickstart_cpp   the first program, in C and in C++
#   kvt_adaptive         the adaptive method: orders, a domain, one side, a budget
#   kvt_deriv_table      the fixed rules on familiar functions
#   kvt_complex_step     the complex step, checked against the adaptive method
#   kvt_fit_covariance   gradients, Jacobians and Hessians: a fit's covariance
#   kvt_sparse           a sparse Jacobian by column groups
#   kvt_check_gradient   checking a hand-written gradient
#   kvt_batch_threads    batch evaluation spread over threads
#   quickstart.py        the first program from Python (where Python 3 with
#                        NumPy, SciPy and pybind11 is found or installed)
# and, where the solver is installed (each skipped with a message otherwise):
#   kvt_ceres_fit        Ceres on a NIST regression, kvt's Jacobians per block
#   kvt_eigen_lm         Eigen's LevenbergMarquardt with kvt::eigen::numerical_diff
#   kvt_ipopt_rosenbrock an Ipopt TNLP whose eval_jac_g and eval_h are kvt's
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prereqs.sh
require cxx cmake
optional python
python_flags=()
_kvt_missing=()
_kvt_check python
if [ ${#_kvt_missing[@]} -eq 0 ]; then
  python_flags=(-DKVT_DERIV_PYTHON=ON "-DKVT_DERIV_PYTHON_EXECUTABLE=$kvt_python")
fi
optional ceres
optional eigen
optional ipopt

build=build/example
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVT_DERIV_BUILD_TESTS=OFF "${python_flags[@]}" >/dev/null
cmake --build "$build" -j "$KVT_JOBS" >/dev/null
for example in kvt_quickstart_c kvt_quickstart_cpp kvt_adaptive kvt_deriv_table kvt_complex_step \
               kvt_fit_covariance kvt_sparse kvt_check_gradient kvt_batch_threads; do
  echo "=== $example"
  "$build/examples/$example"
  echo
done
if [ ${#python_flags[@]} -gt 0 ]; then
  echo "=== quickstart.py"
  PYTHONPATH="$build/deriv/python" "$kvt_python" examples/quickstart.py
fi
for example in kvt_ceres_fit:Ceres kvt_eigen_lm:Eigen kvt_ipopt_rosenbrock:Ipopt; do
  name=${example%%:*} solver=${example#*:}
  if [ -x "$build/examples/$name" ]; then
    echo "=== $name"
    "$build/examples/$name"
    echo
  else
    echo "=== $name: skipped, $solver not found"
  fi
done

# SPDX-License-Identifier: MIT
# The first program from Python: the adaptive method with its error, a
# vectorised f at many points, a sparse Jacobian, and a gradient check.
#   PYTHONPATH=build/deriv/python python3 examples/quickstart.py
import math

import numpy as np
import scipy.sparse as sp

import kvt_deriv as kd

r = kd.derivative(lambda t: math.exp(t) / (math.sin(t) - t * t), 1.0)
print(f"f'(1)         = {r.value:.17g} +- {r.error:.2g} ({r.evaluations} evaluations: {r.explain()})")

s = kd.derivative(math.sqrt, 1e-6, order=2, lower=0.0)
print(f"sqrt''(1e-6)  = {s.value:.17g} +- {s.error:.2g} (true -2.5e8)")

x = np.linspace(0.0, 3.0, 7)
v = kd.derivative(np.tanh, x, vectorized=True)
print(f"tanh' at 7 points: worst error against 1/cosh^2 {np.max(np.abs(v.value - 1 / np.cosh(x) ** 2)):.1e}, "
      f"largest reported {np.max(v.error):.1e}, {v.evaluations} evaluations")

n = 1000
P = sp.diags([1.0, 1.0, 1.0], [-1, 0, 1], shape=(n, n), format="csr")


def band(x):
    y = x * x * x
    y[1:] += x[:-1]
    y[:-1] -= 2.0 * x[1:]
    return y


J = kd.sparse_jacobian(band, np.linspace(0.5, 1.5, n), P, method="forward")
print(f"a banded Jacobian, n = {n}: {type(J.value).__name__} with {J.value.nnz} entries from {J.evaluations} evaluations")

report = kd.check_gradient(lambda p: math.exp(p[0]) * p[1] * p[1],
                           lambda p: [math.exp(p[0]) * p[1] * p[1], math.exp(p[0]) * p[1]], [0.5, 2.0])
print(report, end="")

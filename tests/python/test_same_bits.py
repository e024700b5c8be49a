# SPDX-License-Identifier: MIT
# Every entry point gives the C++ face's bits on the same function: the
# cases of reference_cases.cpp, with the same operations in the same order.
import math
import struct

import numpy as np
import pytest

import kvt_deriv as kd


def hexes(values):
    return " ".join(f"{struct.unpack('<Q', struct.pack('<d', float(v)))[0]:016x}" for v in np.ravel(values))


def s1(t):
    return math.exp(t) / (math.sin(t) - t * t)


def rational(t):
    return (t * t * t - 2.0 * t + 1.0) / (t * t + 1.0)


def poly(z):
    return z * z * z + z * z + z


def rosen(p):
    a, b = 1.0 - p[0], p[1] - p[0] * p[0]
    return a * a + 105.0 * (b * b)


def two(x):
    return np.array([x[0] * x[1], x[0] * x[0] - x[1] / (1.0 + x[0] * x[0]), np.sqrt(x[0] + x[1] * x[1])])


N = 12


def band(x):
    y = x * x * x
    y[1:] = y[1:] + x[:-1]
    y[:-1] = y[:-1] - 2.0 * x[1:]
    return y


def chain(x):
    s = 0.0
    for i in range(N):
        s = s + x[i] * x[i] * x[i] * x[i] / 4.0
        if i + 1 < N:
            s = s + x[i] * x[i + 1]
    return s


def chain_gradient(x):
    g = x * x * x
    g[1:] = g[1:] + x[:-1]
    g[:-1] = g[:-1] + x[1:]
    return g


PTS = np.array([-1.5, -0.25, 0.0, 0.5, 3.0])
HS = np.array([1e-3, 1e-4, 2e-3, 1e-5, 1e-2])
X2 = np.array([1.2, 0.8])
XN = 0.5 + 0.125 * np.arange(N)
TRI = np.abs(np.subtract.outer(np.arange(N), np.arange(N))) <= 1

quiet = {"errors": "ignore"}

CASES = {
    "adaptive": lambda: kd.derivative(s1, 1.0),
    "adaptive_sqrt2": lambda: kd.derivative(math.sqrt, 1e-6, order=2, lower=0.0),
    "adaptive_order3_forward": lambda: kd.derivative(rational, 0.5, order=3, direction="forward"),
    "adaptive_etol": lambda: kd.derivative(s1, 1.0, rel_tol=1e-15, max_evaluations=12, **quiet),
    "central": lambda: kd.derivative(s1, 1.0, method="central"),
    "forward": lambda: kd.derivative(s1, 1.0, method="forward"),
    "backward": lambda: kd.derivative(s1, 1.0, method="backward"),
    "central_h": lambda: kd.derivative(s1, 1.0, method="central", step=1e-3),
    "complex": lambda: kd.complex_step(poly, 0.7),
    "adaptive_batch": lambda: kd.derivative(lambda t: rational(t), PTS, vectorized=True),
    "adaptive_batch_order2": lambda: kd.derivative(lambda t: rational(t), PTS, order=2, vectorized=True),
    "central_batch": lambda: kd.derivative(rational, PTS, method="central", step=HS, vectorized=True),
    "forward_batch": lambda: kd.derivative(rational, PTS, method="forward", step=HS, vectorized=True),
    "backward_batch": lambda: kd.derivative(rational, PTS, method="backward", step=HS, vectorized=True),
    "gradient": lambda: kd.gradient(rosen, X2),
    "gradient_central": lambda: kd.gradient(rosen, X2, method="central"),
    "gradient_forward": lambda: kd.gradient(rosen, X2, method="forward"),
    "gradient_vectorized": lambda: kd.gradient(rosen, X2, vectorized=True),
    "gradient_bounds": lambda: kd.gradient(rosen, X2, lower=[1.2, -1.0], upper=[2.0, 1.0]),
    "jacobian": lambda: kd.jacobian(two, X2, 3),
    "jacobian_vectorized": lambda: kd.jacobian(two, X2, 3, vectorized=True),
    "jacobian_forward": lambda: kd.jacobian(two, X2, 3, method="forward"),
    "hessian": lambda: kd.hessian(rosen, X2),
    "hessian_central": lambda: kd.hessian(rosen, X2, method="central"),
    "hessian_diagonal": lambda: kd.hessian_diagonal(rosen, X2),
    "directional": lambda: kd.directional(two, X2, [1.0, 2.0], 3),
    "sparse_jacobian": lambda: kd.sparse_jacobian(band, XN, TRI),
    "sparse_jacobian_forward": lambda: kd.sparse_jacobian(band, XN, TRI, method="forward"),
    "sparse_jacobian_grouped": lambda: kd.sparse_jacobian(
        band, XN, kd.group_columns(TRI, coloring="smallest_last"), method="forward"),
    "sparse_hessian": lambda: kd.sparse_hessian(chain, XN, TRI),
    "sparse_hessian_from_gradient": lambda: kd.sparse_hessian_from_gradient(chain_gradient, XN, TRI),
    "sparse_hessian_from_gradient_substitution": lambda: kd.sparse_hessian_from_gradient(
        chain_gradient, XN, TRI, recovery="substitution"),
}


def stored(v):
    """A sparse result's stored values in CSR order, or the array itself."""
    return v.data if hasattr(v, "data") and hasattr(v, "indptr") else v


@pytest.mark.parametrize("case", sorted(CASES))
def test_same_bits_as_the_cpp_face(case, reference):
    r = CASES[case]()
    ref = reference[case]
    assert hexes(stored(r.value)) == ref["value"]
    assert hexes(stored(r.error)) == ref["error"]
    assert int(np.max(r.status)) == int(ref["status"])
    assert r.evaluations == int(ref["evaluations"])


def test_pattern_grouping_and_check_report_as_the_cpp_face(reference):
    p = kd.sparse_pattern(band, XN, N)
    assert " ".join(map(str, p.value.indptr)) == reference["sparse_pattern"]["row_start"]
    assert " ".join(map(str, p.value.indices)) == reference["sparse_pattern"]["columns"]
    assert p.evaluations == int(reference["sparse_pattern"]["evaluations"])
    g = kd.group_columns(TRI, coloring="smallest_last")
    assert " ".join(map(str, g.group)) == reference["group_columns"]["group"]
    assert g.groups == int(reference["group_columns"]["groups"])

    def f(x):
        return math.exp(x[0]) * x[1] * x[1]

    def grad(x):
        return [math.exp(x[0]) * x[1] * x[1], math.exp(x[0]) * x[1]]

    report = kd.check_gradient(f, grad, [0.5, 2.0])
    assert hexes(report.numerical) == reference["check_gradient"]["numerical"]
    assert str(report).replace("\n", "|") == reference["check_gradient"]["table"]
    assert report.evaluations == int(reference["check_gradient"]["evaluations"])
    assert not report and report.wrong == 1 and report.worst == (0, 1)

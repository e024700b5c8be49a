#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python face beside SciPy and beside the C and C++ calls, in one run.

  1. Accuracy and evaluations on a battery of functions of one variable
     (derivative, complex_step) and of gradients (gradient), against
     scipy.optimize.approx_derivative (2-point, 3-point, cs) and
     approx_fprime: the median and worst relative error, the evaluations,
     and for kvt_deriv how often its reported error covers the actual one.
  2. derivative on a vectorised f, (t^3 - 2t + 1) / (t^2 + 1) in NumPy, over
     POINTS points, against kvt_deriv_adaptive_batch and
     kvt_deriv_central_batch called from C on the same points with the same
     f as a C loop (kvt_bench_python_peer).
  3. sparse_jacobian of a banded f of VARIABLES variables, against
     kvt::sparse_jacobian from C++ on the same f, and SciPy's
     approx_derivative with the same sparsity.

Usage: python3 bench/python_vs_scipy.py --peer BUILD/deriv/python/kvt_bench_python_peer
       [--points N] [--variables N] [--repetitions R]
with PYTHONPATH=BUILD/deriv/python (or kvt_deriv installed).  Times are
the best of R repetitions; nothing here is asserted.
"""
import argparse
import math
import statistics
import subprocess
import sys
import time

import numpy as np

try:
    import scipy.sparse as sp
    from scipy.optimize import approx_fprime
    from scipy.optimize._numdiff import approx_derivative
except ImportError:  # pragma: no cover
    sys.exit("python_vs_scipy.py needs SciPy (Debian: apt-get install python3-scipy)")

import kvt_deriv as kd

# One variable: name, f (NumPy, real or complex), f', the points judged.
BATTERY = [
    ("exp", np.exp, np.exp, [-3.0, 0.5, 1.0, 4.0]),
    ("sin", np.sin, np.cos, [0.3, 2.0, 50.0, 1e4]),
    ("log", np.log, lambda x: 1.0 / x, [1e-3, 0.3, 7.0]),
    ("runge", lambda x: 1.0 / (1.0 + 25.0 * x * x), lambda x: -50.0 * x / (1.0 + 25.0 * x * x) ** 2, [0.05, 0.2, 1.0]),
    ("tanh(10x)", lambda x: np.tanh(10.0 * x), lambda x: 10.0 / np.cosh(10.0 * x) ** 2, [0.01, 0.1, 0.3]),
    ("x^1.5", lambda x: x * np.sqrt(x), lambda x: 1.5 * np.sqrt(x), [1e-4, 0.02, 3.0]),
    ("exp(x)sin(3x)", lambda x: np.exp(x) * np.sin(3.0 * x),
     lambda x: np.exp(x) * (np.sin(3.0 * x) + 3.0 * np.cos(3.0 * x)), [-1.0, 0.4, 2.5]),
    ("atan", np.arctan, lambda x: 1.0 / (1.0 + x * x), [0.1, 5.0, 300.0]),
]


class Counted:
    def __init__(self, f):
        self.f, self.calls = f, 0

    def __call__(self, x):
        self.calls += 1
        return self.f(x)


def rel(est, true):
    return abs(est - true) / max(abs(true), 1e-300)


def one_variable():
    rows = {}

    def add(name, errs, evals, covered=None):
        r = rows.setdefault(name, ([], [], []))
        r[0].append(errs)
        r[1].append(evals)
        if covered is not None:
            r[2].append(covered)

    for _, f, df, points in BATTERY:
        for x in points:
            true = float(df(x))
            for method in ("2-point", "3-point", "cs"):
                c = Counted(f)
                v = float(approx_derivative(lambda t: c(t), np.array([x]), method=method)[0])
                add(f"scipy approx_derivative {method}", rel(v, true), c.calls)
            c = Counted(lambda t: f(t[0]))
            v = float(approx_fprime(np.array([x]), c)[0])
            add("scipy approx_fprime", rel(v, true), c.calls)
            with kd.errstate(all="ignore"):
                for label, call in (("kvt derivative (adaptive)", lambda g: kd.derivative(g, x)),
                                    ("kvt derivative central", lambda g: kd.derivative(g, x, method="central")),
                                    ("kvt derivative forward", lambda g: kd.derivative(g, x, method="forward")),
                                    ("kvt complex_step", lambda g: kd.complex_step(g, x))):
                    c = Counted(f)
                    r = call(c)
                    add(label, rel(r.value, true), c.calls, abs(r.value - true) <= r.error)
    return rows


# Gradients, n = 8: name, f, grad, x.
def _rosen(x):
    return np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)


def _rosen_grad(x):
    g = np.zeros_like(x)
    g[:-1] += -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return g


GRADIENTS = [
    ("rosenbrock", _rosen, _rosen_grad, np.linspace(-1.2, 1.4, 8)),
    ("sum exp(x_i x_{i+1})", lambda x: np.sum(np.exp(x[:-1] * x[1:])),
     lambda x: np.concatenate([x[1:] * np.exp(x[:-1] * x[1:]), [0.0]])
     + np.concatenate([[0.0], x[:-1] * np.exp(x[:-1] * x[1:])]), np.linspace(0.1, 0.9, 8)),
    ("log-sum-exp", lambda x: np.log(np.sum(np.exp(3.0 * x))),
     lambda x: 3.0 * np.exp(3.0 * x) / np.sum(np.exp(3.0 * x)), np.linspace(-2.0, 2.0, 8)),
    ("sin(x).cos(2x) + |x|^2 at 1e3", lambda x: np.dot(np.sin(x), np.cos(2.0 * x)) + np.dot(x, x),
     lambda x: np.cos(x) * np.cos(2.0 * x) - 2.0 * np.sin(x) * np.sin(2.0 * x) + 2.0 * x,
     1e3 + np.arange(8.0)),
]


def gradients():
    rows = {}
    for _, f, g, x in GRADIENTS:
        true = g(x)

        def err(v):
            return float(np.max(np.abs(v - true) / np.maximum(np.abs(true), 1e-300)))

        def add(name, v, evals, covered=None):
            r = rows.setdefault(name, ([], [], []))
            r[0].append(err(v))
            r[1].append(evals)
            if covered is not None:
                r[2].append(covered)

        for method in ("2-point", "3-point"):
            c = Counted(f)
            add(f"scipy approx_derivative {method}", approx_derivative(c, x, method=method), c.calls)
        c = Counted(f)
        add("scipy approx_fprime", approx_fprime(x, c), c.calls)
        for method in ("forward", "central", "adaptive"):
            c = Counted(f)
            r = kd.gradient(c, x, method=method, errors="ignore")
            add(f"kvt gradient {method}", r.value, c.calls, bool(np.all(np.abs(r.value - true) <= r.error)))
    return rows


def table(title, rows):
    print(f"\n{title}")
    print(f"{'method':34} {'evaluations':>11} {'median rel err':>15} {'worst rel err':>14} {'error covers':>13}")
    for name, (errs, evals, covered) in rows.items():
        cov = f"{sum(covered)}/{len(covered)}" if covered else "(no error)"
        print(f"{name:34} {statistics.mean(evals):11.1f} {statistics.median(errs):15.2e} {max(errs):14.2e} {cov:>13}")


def best(repetitions, run):
    t, out = math.inf, None
    for _ in range(repetitions):
        a = time.perf_counter()
        out = run()
        t = min(t, time.perf_counter() - a)
    return t, out


def checksum(values):
    s = 0
    for u in np.ascontiguousarray(values, dtype=float).view(np.uint64).tolist():
        s = (s * 1099511628211 + u) & 0xFFFFFFFFFFFFFFFF
    return f"{s:016x}"


def band(x):
    y = x * x * x
    y[1:] = y[1:] + x[:-1]
    y[:-1] = y[:-1] - 2.0 * x[1:]
    return y


def timing(args):
    peer = {}
    if args.peer:
        out = subprocess.run([args.peer, str(args.points), str(args.variables), str(args.repetitions)],
                             check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            name, seconds, bits = line.split()
            peer[name] = (float(seconds), bits)
    x = 0.1 + 9.9 * np.arange(args.points, dtype=float) / (args.points - 1)
    def rational(t):
        return (t * t * t - 2.0 * t + 1.0) / (t * t + 1.0)

    print(f"\nA vectorised f at {args.points} points: Python (NumPy) against C (a loop), the same operations")
    print(f"{'call':48} {'Python s':>9} {'C s':>9} {'ratio':>6}  same bits")
    for label, name, kw in (("derivative(f, x, vectorized=True)", "adaptive_batch", {}),
                            ("derivative(..., method='central')", "central_batch", {"method": "central"})):
        t, r = best(args.repetitions, lambda: kd.derivative(rational, x, vectorized=True, errors="ignore", **kw))
        c, bits = peer.get(name, (math.nan, ""))
        print(f"{label:48} {t:9.3f} {c:9.3f} {t / c:6.2f}  {checksum(r.value) == bits if bits else '?'}")
    t, _ = best(args.repetitions, lambda: rational(np.repeat(x, 4)))
    print(f"{'(f alone, NumPy, on the central rule 4 x points)':48} {t:9.3f}")

    n = args.variables
    xn = 0.5 + (np.arange(n) % 7) * 0.125
    P = sp.diags([np.ones(n - 1), np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
    print(f"\nA sparse Jacobian of a banded f of {n} variables: Python against C++ (kvt::sparse_jacobian)")
    print(f"{'call':48} {'Python s':>9} {'C++ s':>9} {'ratio':>6}  same bits  returns")
    for method in ("forward", "central"):
        t, r = best(args.repetitions, lambda: kd.sparse_jacobian(band, xn, P, method=method))
        c, bits = peer.get(f"sparse_jacobian_{method}", (math.nan, ""))
        same = checksum(r.value.data) == bits if bits else "?"
        print(f"{'sparse_jacobian(f, x, P, method=%r)' % method:48} {t:9.3f} {c:9.3f} {t / c:6.2f}  {str(same):9}  "
              f"{type(r.value).__name__}, {r.evaluations} evaluations")
    t, J = best(args.repetitions, lambda: approx_derivative(band, xn, method="2-point", sparsity=P))
    print(f"{'scipy approx_derivative(2-point, sparsity=P)':48} {t:9.3f} {'':9} {'':6}  {'':9}  {type(J).__name__}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--peer", help="the kvt_bench_python_peer program (from a -DKVT_DERIV_PYTHON=ON build)")
    p.add_argument("--points", type=int, default=1000000)
    p.add_argument("--variables", type=int, default=1000000)
    p.add_argument("--repetitions", type=int, default=3)
    args = p.parse_args()
    print(f"kvt_deriv {kd.__version__}, NumPy {np.__version__}, SciPy {__import__('scipy').__version__}")
    np.seterr(all="ignore")   # the peers' samples outside a domain (log, sqrt of negatives) are theirs to make
    table(f"Derivatives of one variable: {sum(len(b[3]) for b in BATTERY)} cases (relative error)",
          one_variable())
    table(f"Gradients, n = 8: {len(GRADIENTS)} functions (worst relative error over the entries)", gradients())
    timing(args)


if __name__ == "__main__":
    main()

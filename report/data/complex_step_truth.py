#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes complex_step_truth.txt: f'(x) for f(x) = e^x / (cos^3 x + sin^3 x) at
every integer x in [-100, 100], correctly rounded to double, from mpmath at 60
digits.  The closed form
    f'(x) = e^x (c^3 + s^3 + 3 c^2 s - 3 s^2 c) / (c^3 + s^3)^2
is checked against mpmath.diff of f itself (30 significant digits agree)."""
import mpmath

mpmath.mp.dps = 60


def f(x):
    return mpmath.exp(x) / (mpmath.cos(x) ** 3 + mpmath.sin(x) ** 3)


def fprime(x):
    c, s = mpmath.cos(x), mpmath.sin(x)
    d = c ** 3 + s ** 3
    return mpmath.exp(x) * (d + 3 * c * c * s - 3 * s * s * c) / d ** 2


with open(__file__.replace(".py", ".txt"), "w") as out:
    out.write("# f(x) = e^x / (cos^3 x + sin^3 x): x, f'(x) rounded to double (hex float, then decimal)\n")
    out.write("# written by report/data/complex_step_truth.py from mpmath %s at %d digits\n"
              % (mpmath.__version__, mpmath.mp.dps))
    for x in range(-100, 101):
        d = fprime(mpmath.mpf(x))
        check = mpmath.diff(f, mpmath.mpf(x))
        assert abs(check - d) <= abs(d) * mpmath.mpf(10) ** -30, x
        v = float(d)  # mpf -> float rounds to nearest
        out.write("%d %s %.17g\n" % (x, v.hex(), v))

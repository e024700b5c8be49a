#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes heldout_truth.txt: the derivatives of the held-out smooth functions
of report/heldout.cpp (classic test functions of the numerical-differentiation
literature, none used in choosing the adaptive method's constants) at their
abscissae, correctly rounded to double, from mpmath.diff at 60 digits.  Each
abscissa is the double nearest the decimal written here, taken exactly."""
import mpmath

mpmath.mp.dps = 60
m = mpmath

# (name, function, abscissae); the names and the order match heldout.cpp.
FUNCTIONS = [
    ("e^x/(sin x - x^2)", lambda x: m.exp(x) / (m.sin(x) - x * x), [0.15, 0.3, 0.45, 1.0, 1.4, 2.2, 3.0]),
    ("e^x/(cos^3 x + sin^3 x)", lambda x: m.exp(x) / (m.cos(x) ** 3 + m.sin(x) ** 3),
     [-0.5, 0.0, 0.4, 1.0, 1.5, 2.0, 4.0]),
    ("x^(9/2)", lambda x: x ** m.mpf(4.5), [0.05, 0.4, 1.5, 3.0, 7.5]),
    ("exp(-x^2) cos 3x", lambda x: m.exp(-x * x) * m.cos(3 * x), [-1.1, -0.2, 0.35, 0.9, 1.6, 2.4]),
    ("atan 10x", lambda x: m.atan(10 * x), [-0.6, -0.05, 0.02, 0.3, 1.2]),
    ("x sin(1/x)", lambda x: x * m.sin(1 / x), [0.3, 0.55, 0.9, 1.7, 3.3]),
    ("tanh 5x", lambda x: m.tanh(5 * x), [-0.4, -0.1, 0.07, 0.25, 0.8]),
    ("1/(1+x+x^2)^2", lambda x: 1 / (1 + x + x * x) ** 2, [-2.5, -0.5, 0.0, 0.6, 1.9, 6.0]),
    ("sin^3 x + cos^3 x", lambda x: m.sin(x) ** 3 + m.cos(x) ** 3, [0.2, 0.7, 1.3, 2.6, 5.1]),
    ("e^x log x", lambda x: m.exp(x) * m.log(x), [0.1, 0.5, 1.5, 2.5, 4.5]),
    ("sqrt(1+e^x)", lambda x: m.sqrt(1 + m.exp(x)), [-3.0, -0.7, 0.4, 1.8, 3.6]),
    ("log(2 + cos x)", lambda x: m.log(2 + m.cos(x)), [0.25, 1.0, 2.0, 3.5, 5.0]),
]

with open(__file__.replace(".py", ".txt"), "w") as out:
    out.write("# held-out functions: index, x, f'(x) rounded to double (hex floats)\n")
    out.write("# written by report/data/heldout_truth.py from mpmath %s at %d digits\n"
              % (mpmath.__version__, mpmath.mp.dps))
    for i, (name, f, xs) in enumerate(FUNCTIONS):
        for x in xs:
            xd = float(x)
            d = m.diff(f, m.mpf(xd))
            out.write("%d %s %s\n" % (i, xd.hex(), float(d).hex()))

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes literature_truth.txt: the true derivatives, orders 1 to 4, of the
literature battery of report/literature.cpp (the same functions by name, at
the same points), from mpmath at 50 digits, correctly rounded to double.
Computed functions (an ODE solved to a tolerance, a root found by Newton's
method, a quadrature to a tolerance, single-precision evaluation) are
differentiated as the functions they approximate; the interpolated table as
the interpolant itself (its segment's slope, higher derivatives 0)."""
import mpmath

mpmath.mp.dps = 50
mpf = mpmath.mpf


def kink(c):
    return lambda t: mpmath.exp(t) + abs(t - c)


def jump(c):
    return lambda t: mpmath.cos(t) + (1 if t >= c else 0)


def root(p):
    return mpmath.findroot(lambda y: y ** 3 + y - p, mpf(1))


def poly20(t):
    return t ** 20 - 3 * t ** 11 + t ** 5


def wilkinson(t):
    r = mpf(1)
    for i in range(1, 11):
        r *= t - mpf(i) / 10
    return r


def table_slope(x):
    j = mpmath.floor(x * 64)
    a, b = j / 64, (j + 1) / 64
    return (mpmath.sin(b) - mpmath.sin(a)) * 64


# name -> (mpmath function, [points]); points given as decimal strings that
# C++ reads as doubles, converted here from the same double.
CASES = [
    ("sqrt", mpmath.sqrt, ["1e-2", "1e-4", "1e-6"]),
    ("exp(-1/x^2)", lambda t: mpmath.exp(-1 / t ** 2), ["0.3", "0.6", "1.5"]),
    ("atan(1/x)", lambda t: mpmath.atan(1 / t), ["0.05", "0.4", "3"]),
    ("sin(1/x)", lambda t: mpmath.sin(1 / t), ["0.2", "0.45", "1.3"]),
    ("x^20-3x^11+x^5", poly20, ["0.95", "1.07", "-0.8"]),
    ("prod(x-i/10)", wilkinson, ["0.55", "0.97"]),
    ("e^x+|x-1.0015|", kink(mpf(1) + mpf("0.0015")), ["1"]),
    ("e^x+|x-0.9985|", kink(mpf(1) - mpf("0.0015")), ["1"]),
    ("e^x+|x-1.02|", kink(mpf("1.02")), ["1"]),
    ("e^x+|x-1.1|", kink(mpf("1.1")), ["1"]),
    ("cos x+[x>=0.5015]", jump(mpf("0.5015")), ["0.5"]),
    ("cos x+[x>=0.497]", jump(mpf("0.497")), ["0.5"]),
    ("cos x+[x>=0.55]", jump(mpf("0.55")), ["0.5"]),
    ("(1-cos x)/x^2", lambda t: (1 - mpmath.cos(t)) / t ** 2, ["1e-3", "1e-5", "3e-2"]),
    ("(e^x-1-x)/x^2", lambda t: (mpmath.exp(t) - 1 - t) / t ** 2, ["1e-4", "1e-2"]),
    ("sinf", mpmath.sin, ["0.7", "2"]),
    ("ode exp(-t^2/2)", lambda t: mpmath.exp(-t ** 2 / 2), ["0.8", "1.9"]),
    ("newton x^3+x=p", root, ["0.5", "3"]),
    ("simpson erf", lambda t: mpmath.sqrt(mpmath.pi) / 2 * mpmath.erf(t), ["0.6", "1.7"]),
    ("tan", mpmath.tan, ["1.5"]),
    ("1/(1+25x^2)", lambda t: 1 / (1 + 25 * t ** 2), ["0.2"]),
    ("tgamma", mpmath.gamma, ["2.5"]),
    ("erf", mpmath.erf, ["0.5"]),
    ("j0", lambda t: mpmath.besselj(0, t), ["2"]),
    ("x^x", lambda t: t ** t, ["0.5"]),
    ("log", mpmath.log, ["0.01"]),
]

with open(__file__.replace(".py", ".txt"), "w") as out:
    out.write("# the literature battery's true derivatives: name<TAB>x<TAB>order<TAB>value (hex float)\n")
    out.write("# written by report/data/literature_truth.py from mpmath %s at %d digits\n"
              % (mpmath.__version__, mpmath.mp.dps))
    for name, fn, points in CASES:
        for p in points:
            x = mpf(float(p))
            for k in range(1, 5):
                if name == "table sin":
                    d = table_slope(x) if k == 1 else mpf(0)
                else:
                    d = mpmath.diff(fn, x, k)
                out.write("%s\t%s\t%d\t%s\n" % (name, p, k, float(d).hex()))
    for p in ["0.3", "1.1"]:
        x = mpf(float(p))
        for k in range(1, 5):
            d = table_slope(x) if k == 1 else mpf(0)
            out.write("%s\t%s\t%d\t%s\n" % ("table sin", p, k, float(d).hex()))

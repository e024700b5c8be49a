# SPDX-License-Identifier: MIT
"""Writes the reference grid from the Python model, independently of the C++ code.

    python3 grid.py > grid.txt

The functions, abscissae and steps are those of tests/grid/grid.cpp; libm's
sin, exp, log and pow are the platform's, reached through Python's math
module, with its exceptions mapped back to the IEEE results.
"""
import math
import struct
import sys

import model

INF = math.inf
NAN = math.nan


def _recip(t):
    return model._div(1.0, t)


def _sin(t):
    return NAN if math.isinf(t) else math.sin(t)


def _exp(t):
    try:
        return math.exp(t)
    except OverflowError:
        return INF


def _log(t):
    if t != t or t < 0:
        return NAN
    if t == 0:
        return -INF
    return math.log(t)


def _sqrt(t):
    return NAN if t < 0 else math.sqrt(t)


FUNCTIONS = [
    lambda t: t,
    lambda t: t * t * t,
    _sin,
    _exp,
    _log,
    _recip,
    abs,
    _sqrt,
    lambda t: 5.0,
    lambda t: 1.0 if t > 0 else 0.0,
    lambda t: t * t * float.fromhex("0x1p-1030"),
    lambda t: model._div(1.0, 1.0 - t),
    lambda t: NAN if t > 1 else t * t,
    lambda t: t * 1e300,
]

XS = [0.0, -0.0, float.fromhex("0x1p-1074"), -float.fromhex("0x1p-1060"), 1e-300, 0.1,
      1.0, -1.0, 3.0, 1e6, 1e300, -sys.float_info.max, INF, -INF, NAN]
HS = [0.0, -0.0, float.fromhex("0x1p-1074"), 1e-300, 1e-20, 1e-8, 1e-3,
      0.5, -0.5, 1e10, 1e300, INF, -INF, NAN]

ENTRIES = [("c", model.central), ("f", model.forward), ("b", model.backward)]


def hexbits(v):
    if v != v:
        return "nan"
    return "%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]


def main():
    print("# Reference grid: entry function x h result abserr evaluations.")
    print("# Written by tests/reference/grid.py from the Python model; see tests/reference/README.md.")
    for name, entry in ENTRIES:
        for fi, f in enumerate(FUNCTIONS):
            for xi, x in enumerate(XS):
                for hi, h in enumerate(HS):
                    r, e, log = entry(f, x, h)
                    print(name, fi, xi, hi, hexbits(r), hexbits(e), len(log))


if __name__ == "__main__":
    main()

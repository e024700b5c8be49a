# SPDX-License-Identifier: MIT
"""Checks the Python model against the hand-derived edge cases, bit for bit.

These are the values the unit tests hold the library to; the model that
writes the reference grid must reproduce them too, from its own code.
    python3 edge_cases.py      # exit status 0 when all hold
"""
import math
import sys

import model

EPS = 2.0 ** -52
NAN = math.nan
INF = math.inf
bits = float.fromhex


def same(a, b):
    return (a != a and b != b) or (a == b and math.copysign(1, a) == math.copysign(1, b))


def rule(which, f, x, h):
    log = []
    r, rnd, trunc = (model.central_rule if which == "c" else model.forward_rule)(f, x, h, log)
    return r, rnd, trunc, log


RULE_CASES = [
    # (rule, what, f, x, h, abscissae or None, result, round, trunc)
    ("c", "cube", lambda t: t * t * t, 1.0, 0.5, [0.5, 1.5, 0.75, 1.25], 3.0, 18.125 * EPS, 0.25),
    ("c", "line", lambda t: 2 * t, 1.0, 0.5, None, 2.0, 25 * EPS, 0.0),
    ("c", "constant", lambda t: 5.0, 2.0, -0.5, None, -0.0, 60 * EPS, 0.0),
    ("c", "cube at 0", lambda t: t * t * t, 0.0, 0.5, None, 0.0, 0.625 * EPS, 0.25),
    ("c", "zero step", lambda t: t * t + 1, 1.0, 0.0, [1.0] * 4, NAN, INF, NAN),
    ("c", "inf at x+h", lambda t: INF if t == 1.5 else t, 1.0, 0.5, None, -INF, INF, INF),
    ("f", "identity", lambda t: t, 0.0, 1.0, [0.25, 0.5, 0.75, 1.0],
     bits("0x1.ffffffffffff8p-1"), bits("0x1.9d66666666667p-46"), 2.0 ** -50),
    ("f", "affine", lambda t: 3 * t + 2, 1.0, 0.5, None, 3.0, 4.363509553684253e-13, 0.0),
    ("f", "constant", lambda t: 5.0, 2.0, 0.1, None, 0.0, bits("0x1.0260000000000p-39"), 0.0),
    ("f", "abscissa term", lambda t: t, 2.0 ** 20, 1024.0, None,
     bits("0x1.ffffffffffff8p-1"), 2.384562005608437e-07, 2.0 ** -50),
    ("f", "tiny step", lambda t: t, 1.0, 1e-20, [1.0] * 4, 0.0, 3671729.587040318, 0.0),
    ("f", "subnormal values", lambda t: t * t * 2.0 ** -1030, 0.0, 1.0, None, 0.0, 0.0,
     1.5 * 2.0 ** -1030),
    ("f", "pole", lambda t: model._div(1.0, 1.0 - t), 0.0, 1.0, None, INF, NAN, NAN),
]

ENTRY_CASES = [
    # (entry, what, f, x, h, evaluations, result, abserr)
    (model.central, "1/t", lambda t: model._div(1.0, t), 0.0, 1.0, 8, 5.0, 4 + 10 * EPS),
    (model.central, "|t|", abs, 0.1, 1.0, 8, 0.23333333333333328, 0.13333333333333414),
    (model.central, "unit step", lambda t: 1.0 if t > 0 else 0.0, 0.0, 2.0 ** -1070, 8, INF, INF),
    (model.forward, "10t", lambda t: t * t if t > 0.1 else 10 * t, 0.0, 1.0, 8,
     -8.881784197001252e-16, 1.5000000000000182),
    (model.forward, "NaN", lambda t: t * t if t > 0.1 else NAN, 0.0, 1.0, 8,
     -8.881784197001252e-16, 1.5000000000000182),
    (model.backward, "constant", lambda t: 5.0, 2.0, 0.1, 4, -0.0, bits("0x1.0260000000000p-39")),
    (model.forward, "infinite step", lambda t: 2.5, 1.0, INF, 4, 0.0, 0.0),
]


def main():
    bad = 0
    for which, what, f, x, h, xs, r, rnd, trunc in RULE_CASES:
        got = rule(which, f, x, h)
        ok = same(got[0], r) and same(got[1], rnd) and same(got[2], trunc)
        ok = ok and (xs is None or got[3] == xs)
        if not ok:
            bad += 1
            print("rule %s %s: got %s" % (which, what, [v.hex() if isinstance(v, float) else v for v in got]))
    for entry, what, f, x, h, n, r, e in ENTRY_CASES:
        gr, ge, log = entry(f, x, h)
        if not (same(gr, r) and same(ge, e) and len(log) == n):
            bad += 1
            print("entry %s: got %s %s after %d" % (what, gr.hex(), ge.hex(), len(log)))
    print("%d edge cases, %d differ" % (len(RULE_CASES) + len(ENTRY_CASES), bad))
    return bad != 0


if __name__ == "__main__":
    sys.exit(main())

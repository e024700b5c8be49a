# SPDX-License-Identifier: MIT
"""An independent model of the library's arithmetic, in Python floats.

Python floats are IEEE doubles and CPython evaluates each operation with one
rounding (no contraction), so this reproduces the library's results bit for
bit from the algorithm's description alone; math.pow is the platform's pow,
as in the library.  Used to produce and review the reference tables.
"""
import math

EPS = 2.0 ** -52
FOUR_THIRDS = float.fromhex("0x1.5555555555555p+0")
ONE_THIRD = float.fromhex("0x1.5555555555555p-2")
W43 = float.fromhex("0x1.d555555555555p+2")
W32 = float.fromhex("-0x1.4aaaaaaaaaaabp+4")
W21 = float.fromhex("0x1.1555555555555p+4")
NOISE = float.fromhex("0x1.4ab851eb851ecp+5")


def _div(a, b):
    """IEEE division (Python raises on /0)."""
    if b == 0.0:
        if a != a or a == 0.0:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    if math.isinf(a) and math.isinf(b):
        return math.nan
    return a / b


def _mul(a, b):
    """IEEE multiplication: 0 * inf is NaN (Python agrees, kept for clarity)."""
    return a * b


def central_rule(f, x, h, log):
    def ev(t):
        log.append(t)
        return f(t)
    hh = _mul(h, 0.5)
    fm1 = ev(x - h); fp1 = ev(x + h); fmh = ev(x - hh); fph = ev(x + hh)
    r3 = _mul(fp1 - fm1, 0.5)
    r5 = _mul(fph - fmh, FOUR_THIRDS) - _mul(r3, ONE_THIRD)
    no = _mul(abs(fp1) + abs(fm1), EPS)
    ni = _mul(_mul(abs(fph) + abs(fmh), 2.0), EPS)
    rmax = abs(r3) if abs(r3) > abs(r5) else abs(r5)
    result = _div(r5, h)
    trunc = abs(_div(r5 - r3, h))
    rnd = _mul(_mul(rmax, abs(x)), EPS) + abs(_div(no + ni, h))
    return result, rnd, trunc


def forward_rule(f, x, h, log):
    def ev(t):
        log.append(t)
        return f(t)
    f1 = ev(x + _mul(h, 0.25)); f2 = ev(x + _mul(h, 0.5))
    f3 = ev(x + _mul(h, 0.75)); f4 = ev(x + h)
    r2 = _mul(2.0, f4 - f2)
    r4 = (_mul(W43, f4 - f3) + _mul(W32, f3 - f2)) + _mul(W21, f2 - f1)
    noise = _mul(_mul((((abs(f4) + abs(f3)) + abs(f2)) + abs(f1)), NOISE), EPS)
    rmax = abs(r2) if abs(r2) > abs(r4) else abs(r4)
    result = _div(r4, h)
    trunc = abs(_div(r4 - r2, h))
    rnd = _mul(_mul(rmax, abs(x)), EPS) + abs(_div(noise, h))
    return result, rnd, trunc


def _derive(rule, step, f, x, h):
    log = []
    if not abs(h) > 0:  # a zero or NaN step: refused (EINVAL), nothing evaluated
        return math.nan, math.nan, log
    r0, rnd, trunc = rule(f, x, h, log)
    error = rnd + trunc
    if rnd < trunc and rnd > 0 and trunc > 0:
        ropt, rnd2, trunc2 = rule(f, x, _mul(h, step(rnd, trunc)), log)
        eopt = rnd2 + trunc2
        if eopt < error and abs(ropt - r0) < _mul(error, 4.0):
            r0, error = ropt, eopt
    return r0, error, log


def central(f, x, h):
    return _derive(central_rule, lambda r, t: math.pow(_div(r, t + t), ONE_THIRD), f, x, h)


def forward(f, x, h):
    return _derive(forward_rule, lambda r, t: math.pow(_div(r, t), 0.5), f, x, h)


def backward(f, x, h):
    return forward(f, x, -h)

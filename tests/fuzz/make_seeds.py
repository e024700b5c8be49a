# SPDX-License-Identifier: MIT
"""Writes the seed corpus: one file per hard input, named after where it came from.

    python3 make_seeds.py      # rewrites corpus/

Input layout (see fuzz_deriv.cpp): entry byte (0 central, 1 forward,
2 backward, 3 adaptive, 4 complex step, 5 multivariate), function byte, then x, h, a, b as little-endian
doubles; for the adaptive entry point four more bytes (order, direction + 1,
budget, bound flags) and the bounds that the flags announce; the complex
step reads the same bytes.
"""
import os
import struct

C, F, B, A, Z, M, BATCH, SPARSE = 0, 1, 2, 3, 4, 5, 6, 7
CUBIC, SIN, EXP, LOG, KINK_JUMP, NAN_REGION, INF_REGION, STEP, POLE, SQRT, POWER, KINK = range(12)
MIN_SUB = 5e-324

SEEDS = [
    # name: why it is hard
    ("central-cube-refined", C, CUBIC, 1.0, 0.5, 1.0, 0.0),          # t^3: refinement taken and kept
    ("central-kink-agreement", C, KINK, 0.1, 1.0, 0.0, 1.0),         # |t|: rejected by the agreement test
    ("central-pole-error", C, POLE, 0.0, 1.0, 0.0, 0.0),             # 1/t: rejected by the error test
    ("central-unit-step-tiny-h", C, STEP, 0.0, 2.0 ** -1070, 0.0, 1.0),  # trunc = inf, refined step 0
    ("forward-late-step-tiny-h", F, STEP, 0.0, 2.0 ** -1070, 0.9 * 2.0 ** -1070, 1.0),
    ("forward-branch-10t", F, KINK_JUMP, 0.0, 1.0, 0.1, 10.0),       # second pass on another branch
    ("backward-nan-region", B, NAN_REGION, 0.0, 1.0, 0.1, 1.0),      # NaN on one side only
    ("forward-pole-last-abscissa", F, POLE, 0.0, 1.0, 1.0, 0.0),     # infinite f4
    ("central-zero-step", C, SIN, 1.0, 0.0, 1.0, 0.0),
    ("backward-negative-zero-step", B, CUBIC, -0.0, -0.0, 1.0, 1.0),
    ("forward-infinite-step", F, STEP, 1.0, float("inf"), 0.0, 2.5),
    ("central-nan-step", C, EXP, 1.0, float("nan"), 1.0, 0.0),
    ("central-subnormal-step", C, CUBIC, 0.0, MIN_SUB, 1.0, 1.0),    # h/2 rounds to 0
    ("forward-step-too-small", F, CUBIC, 1.0, 1e-20, 0.0, 1.0),      # x + h == x
    ("forward-abscissa-term", F, CUBIC, 2.0 ** 20, 1024.0, 0.0, 1.0),  # |x| large against h
    ("central-huge-x", C, SIN, 1e300, 1e-3, 1.0, 0.0),
    ("central-max-x-overflow", C, CUBIC, 1.7976931348623157e308, 1e300, 0.0, 1.0),  # x + h overflows
    ("central-signed-zeros", C, CUBIC, 0.0, 1.0, 0.0, 0.0),          # values are +0 and -0
    ("forward-subnormal-values", F, POWER, 0.0, 1.0, 2.0, 0.0),      # |t|^2 near 0
    ("central-sqrt-domain-edge", C, SQRT, 0.0, 1e-3, 0.0, 0.0),      # half the samples NaN
    ("backward-log-at-zero", B, LOG, 0.0, -1e-3, 0.0, 0.0),          # log(0) = -inf
    ("central-infinite-region", C, INF_REGION, 1.0, 0.5, 1.4, 0.0),  # inf at x + h only
    ("forward-exp-overflow", F, EXP, 700.0, 100.0, 1.0, 0.0),
]

# The adaptive entry point: (name, function, x, step, a, b, order, direction,
# budget, flags, lower, upper).
ADAPTIVE_SEEDS = [
    ("adaptive-sqrt-lower-bound", SQRT, 1e-6, 0.0, 0.0, 0.0, 1, 0, 0, 1, 0.0, 0.0),
    ("adaptive-nan-region-fallback", NAN_REGION, 0.0, 0.0, -1e-9, 1.0, 1, 0, 0, 0, 0.0, 0.0),
    ("adaptive-kink-at-x", KINK, 0.0, 0.0, 0.0, 1.0, 1, 0, 0, 0, 0.0, 0.0),
    ("adaptive-pole-order-3", POLE, 0.0, 0.0, 1e-3, 0.0, 3, 0, 0, 0, 0.0, 0.0),
    ("adaptive-order-8-backward-budget", EXP, 1.0, 0.0, 1.0, 0.0, 8, -1, 20, 0, 0.0, 0.0),
    ("adaptive-x-on-upper-bound", CUBIC, 1.0, 0.0, 1.0, 0.0, 2, 0, 0, 3, -1.0, 1.0),
    ("adaptive-huge-x-tolerance", SIN, 1e300, 0.0, 1.0, 0.0, 1, 0, 0, 4, 0.0, 0.0),
    ("adaptive-invalid-order", EXP, 1.0, 0.0, 1.0, 0.0, 9, 0, 0, 0, 0.0, 0.0),
    ("adaptive-step-huge", STEP, 0.0, 1e300, 0.0, 1.0, 1, 1, 0, 0, 0.0, 0.0),
]

# The complex step: (name, function (of the complex family), x, h, a, b,
# order, direction, budget, flags, lower, upper); flag 8 makes h the scale.
Z_CUBIC, Z_EXP, Z_SIN, Z_LOG, Z_SQRT, Z_POLE, Z_NAN, Z_BRANCH = range(8)
COMPLEX_SEEDS = [
    ("complex-exp-underflow", Z_EXP, -700.0, 0.0, 1.0, 0.0, 1, 0, 0, 0, 0.0, 0.0),
    ("complex-log-branch-cut", Z_LOG, -1.0, 0.0, 0.0, 0.0, 1, 0, 0, 0, 0.0, 0.0),
    ("complex-pole-at-x", Z_POLE, 0.5, 0.0, 0.5, 0.0, 1, 0, 0, 0, 0.0, 0.0),
    ("complex-pole-quotient-overflows", Z_POLE, 0.5, 2.0 ** -1015, 0.5, 0.0, 1, 0, 0, 0, 0.0, 0.0),  # found by the fuzzer
    ("complex-nan-region", Z_NAN, 1.0, 0.0, 0.0, 1.0, 1, 0, 0, 0, 0.0, 0.0),
    ("complex-tiny-scale", Z_CUBIC, 1.0, 1e-300, 1.0, 1.0, 1, 0, 0, 8, 0.0, 0.0),
    ("complex-huge-step-tolerance", Z_SIN, 3.0, 1e300, 1.0, 0.0, 1, 0, 0, 4, 0.0, 0.0),
    ("complex-order-2", Z_CUBIC, 1.0, 0.0, 1.0, 0.0, 2, 0, 0, 0, 0.0, 0.0),
    ("complex-bounds", Z_SQRT, 0.0, 0.0, 0.0, 0.0, 1, 1, 0, 3, 0.0, 1.0),
]

# The multivariate layer: (name, function, x0, x1, a, b, entry (0 Jacobian,
# 1 gradient, 2 Hessian, 3 diagonal, 4 directional), method, budget, flags,
# bounds (lower0, upper0, lower1, upper1) when flags & 1).
MULTI_SEEDS = [
    ("multi-jacobian-adaptive-smooth", SIN, 0.3, -1.2, 1.0, 0.5, 0, 0, 0, 0, None),
    ("multi-hessian-central-bounds", CUBIC, 0.0, 1.0, 1.0, 1.0, 2, 1, 0, 1, (0.0, 1.0, -1.0, 1.0)),
    ("multi-gradient-forward-upper", EXP, 1.0, 0.5, 1.0, 0.0, 1, 2, 0, 1, (0.0, 1.0, 0.0, 2.0)),
    ("multi-directional-nan-region", NAN_REGION, 0.0, 0.0, 0.1, 1.0, 4, 0, 0, 0, None),
    ("multi-diagonal-pole", POLE, 0.0, 0.0, 1e-3, 0.0, 3, 0, 0, 2, None),
    ("multi-hessian-adaptive-kink", KINK, 0.0, 0.0, 0.0, 1.0, 2, 0, 9, 0, None),
    ("multi-invalid-method", SIN, 1.0, 1.0, 1.0, 1.0, 0, 3, 0, 0, None),
    ("multi-tight-box", SQRT, 0.0, 0.0, 0.0, 0.0, 0, 1, 0, 1, (0.0, 2.0 ** -1000, -1.0, 1.0)),
    ("check-correct-linear", CUBIC, 0.0, 0.0, 0.0, 0.0, 5, 0, 0, 0, None),
    ("check-wrong-sin", SIN, 0.5, 1.0, 1.0, 2.0, 5, 1, 0, 0, None),
    ("check-pole", POLE, 0.0, 0.0, 0.0, 1.0, 5, 0, 0, 0, None),
]

# The batch entry points: (name, function, x, h, a, b, order, direction,
# budget) for the adaptive part.
BATCH_SEEDS = [
    ("batch-refining-sin", SIN, 1.0, 1e-2, 0.5, 2.0, 1, 0, 0),
    ("batch-nan-region", NAN_REGION, 0.0, 1e-3, 0.1, -1.0, 2, 0, 0),
    ("batch-pole-backward", POLE, 0.0, 0.5, 1e-3, 3.0, 1, -1, 8),
    ("batch-huge-x", EXP, 700.0, 1e300, -700.0, 1e-300, 9, 2, 255),
]

# Sparse Jacobians: (name, function, x0, x1, a, b, pattern bits, method, budget).
SPARSE_SEEDS = [
    ("sparse-full-central", SIN, 0.3, -1.2, 2.0, 1.0, 0x3F, 1, 0),
    ("sparse-diagonal-adaptive", EXP, 1.0, 0.5, 0.25, 0.0, 0x11, 0, 0),
    ("sparse-duplicate-column", CUBIC, 0.0, 1.0, 1.0, 1.0, 0x83, 2, 0),
    ("sparse-empty-row", POLE, 0.0, 0.0, 1e-3, 0.0, 0x07, 0, 9),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "corpus")
    os.makedirs(out, exist_ok=True)
    for f in os.listdir(out):
        os.remove(os.path.join(out, f))
    for name, entry, fn, x, h, a, b in SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([entry, fn]) + struct.pack("<4d", x, h, a, b))
    for name, fn, x, h, a, b, order, direction, budget, flags, lower, upper in ADAPTIVE_SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([A, fn]) + struct.pack("<4d", x, h, a, b)
                    + bytes([order, direction + 1, budget, flags]) + struct.pack("<2d", lower, upper))
    for name, fn, x0, x1, a, b, pattern, method, budget in SPARSE_SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([SPARSE, fn]) + struct.pack("<4d", x0, x1, a, b) + bytes([pattern, method, budget]))
    for name, fn, x, h, a, b, order, direction, budget in BATCH_SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([BATCH, fn]) + struct.pack("<4d", x, h, a, b) + bytes([order, direction + 1, budget]))
    for name, fn, x0, x1, a, b, entry, method, budget, flags, box in MULTI_SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([M, fn]) + struct.pack("<4d", x0, x1, a, b) + bytes([entry, method, budget, flags])
                    + (struct.pack("<4d", *box) if box else b""))
    for name, fn, x, h, a, b, order, direction, budget, flags, lower, upper in COMPLEX_SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([Z, fn]) + struct.pack("<4d", x, h, a, b)
                    + bytes([order, direction + 1, budget, flags]) + struct.pack("<2d", lower, upper))


if __name__ == "__main__":
    main()

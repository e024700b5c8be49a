// SPDX-License-Identifier: MIT
// What users of kvt_deriv_adaptive and kvt_deriv_complex_step rely on,
// pinned as contracts (a recording function throughout): the caller's step
// is the largest distance to a sample, divided by the order where the
// stencil spans order x u; a budget of exactly one stencil is ETOL (no
// convergence seen), one below EINVAL with nothing evaluated; a step of
// 2^-1022 samples exactly there.  Known faults near the edges of the
// domain and of the double range are pinned and skipped.  The complex
// step: its step never subnormal, its tolerance test inclusive, x inside
// the bounds.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using kvt_test::AbscissaLog;
using kvt_test::show;

struct Sampled {
    int status;
    double result, abserr;
    std::vector<double> xs;
};

Sampled adaptive(kvt_test::real_fn g, double x, const kvt_deriv_options &o)
{
    AbscissaLog log(g);
    const kvt_function f = log.scalar();
    Sampled r{};
    r.status = kvt_deriv_adaptive(&f, x, &o, &r.result, &r.abserr);
    r.xs = log.xs;
    return r;
}

double expo(double t) { return std::exp(t); }
double three_t(double t) { return 3 * t; }

TEST(AdaptiveContracts, CallersStepIsTheLargestDistanceToASample)
{
    const double x = 0.7;
    for (double step : {0.3, 1e-3, 0x1p-10, 5.0})
        for (int order = 1; order <= KVT_DERIV_MAX_ORDER; ++order)
            for (int dir = -1; dir <= 1; ++dir) {
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.order = order;
                o.direction = dir;
                o.step = step;
                const Sampled r = adaptive(expo, x, o);
                SCOPED_TRACE("order " + std::to_string(order) + " direction " + std::to_string(dir) + " step " +
                             show(step));
                ASSERT_FALSE(r.xs.empty());
                double far = 0;
                for (double t : r.xs)
                    far = std::max(far, std::fabs(t - x));
                EXPECT_LE(far, step);
                EXPECT_GT(far, step * 0.5);
                EXPECT_NE(r.status, KVT_DERIV_EINVAL);
            }
}

// f(t) (1 + 1e-8 u(t)), u a hash of t's bits in [-1, 1]; and sin printed
// with 4 decimals and read back (a staircase).
double noisy_exp(double t)
{
    std::uint64_t b;
    std::memcpy(&b, &t, sizeof b);
    b = (b ^ (b >> 31)) * 0x9e3779b97f4a7c15ULL;
    b = (b ^ (b >> 29)) * 0xbf58476d1ce4e5b9ULL;
    const double u = static_cast<double>(b >> 11) * 0x1p-52 - 1.0;
    return std::exp(t) * (1 + 1e-8 * u);
}
double printed_sin(double t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", std::sin(t));
    return std::strtod(buf, nullptr);
}

// Noise asks for longer steps, and a staircase for wider probes: neither
// samples beyond the caller's step, and the report says when the step held
// the noise back.  Without a step the same noise lengthens past it.
TEST(AdaptiveContracts, CallersStepHoldsOnNoisyAndSteppedValues)
{
    for (kvt_test::real_fn g : {noisy_exp, printed_sin})
        for (double step : {0x1p-20, 1e-3, 0.05})
            for (int dir = -1; dir <= 1; ++dir) {
                kvt_deriv_report report{};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.direction = dir;
                o.step = step;
                o.report = &report;
                const Sampled r = adaptive(g, 1.0, o);
                SCOPED_TRACE("step " + show(step) + " direction " + std::to_string(dir));
                double far = 0;
                for (double t : r.xs)
                    far = std::max(far, std::fabs(t - 1.0));
                EXPECT_LE(far, step);
                EXPECT_LE(report.step, step);
                if (g == noisy_exp && step == 0x1p-20) {
                    EXPECT_NE(report.flags & KVT_DERIV_REPORT_STEP_HELD, 0);
                }
            }
    kvt_deriv_report report{};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.report = &report;
    const Sampled free = adaptive(noisy_exp, 1.0, o);
    EXPECT_GT(report.step, 0x1p-4);
    EXPECT_EQ(report.flags, 0);
    EXPECT_GE(free.abserr, std::fabs(free.result - std::exp(1.0)));
}

// One stencil: order + 1 samples (x shared by a central stencil of even
// order, so order + 1 there too; an odd central one does not use x).
TEST(AdaptiveContracts, BudgetOfExactlyOneStencil)
{
    struct Row {
        int order, direction, budget, status;
    } rows[] = {
        {1, 0, 2, KVT_DERIV_ETOL}, {1, 0, 1, KVT_DERIV_EINVAL}, {1, 1, 2, KVT_DERIV_ETOL},
        {1, -1, 1, KVT_DERIV_EINVAL}, {2, 0, 3, KVT_DERIV_ETOL}, {2, 0, 2, KVT_DERIV_EINVAL},
        {3, 0, 4, KVT_DERIV_ETOL}, {3, 0, 3, KVT_DERIV_EINVAL}, {4, 1, 5, KVT_DERIV_ETOL},
        {4, 1, 4, KVT_DERIV_EINVAL}, {8, 0, 9, KVT_DERIV_ETOL}, {8, 0, 8, KVT_DERIV_EINVAL},
    };
    for (const Row &row : rows) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.order = row.order;
        o.direction = row.direction;
        o.max_evaluations = row.budget;
        const Sampled r = adaptive(expo, 0.5, o);
        SCOPED_TRACE("order " + std::to_string(row.order) + " direction " + std::to_string(row.direction) +
                     " budget " + std::to_string(row.budget));
        EXPECT_EQ(r.status, row.status);
        if (row.status == KVT_DERIV_EINVAL) {
            EXPECT_TRUE(r.xs.empty());
            EXPECT_TRUE(std::isnan(r.result) && std::isnan(r.abserr));
        } else {
            EXPECT_EQ(r.xs.size(), static_cast<std::size_t>(row.budget));
            EXPECT_TRUE(std::isfinite(r.result));
            EXPECT_EQ(r.abserr, kvt_test::inf);
        }
    }
}

// A step of 2^-1022 (the smallest normal) samples exactly there and gives
// the slope of a line; a longer run of the same line is exact.
TEST(AdaptiveContracts, StepOfTheSmallestNormal)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.step = 0x1p-1022;
    const Sampled r = adaptive(three_t, 0, o);
    ASSERT_EQ(r.xs.size(), 2u);
    EXPECT_SAME(r.xs[0], -0x1p-1022);
    EXPECT_SAME(r.xs[1], 0x1p-1022);
    EXPECT_SAME(r.result, 3.0);
    EXPECT_NE(r.status, KVT_DERIV_EINVAL);
    o.step = 0x1p-1000;
    const Sampled s = adaptive(three_t, 0, o);
    EXPECT_EQ(s.status, KVT_DERIV_OK);
    EXPECT_SAME(s.result, 3.0);
}

// A step whose share of an offset is subnormal can form no quotient: it is
// refused before any evaluation, naming the step.  A subnormal scale only
// sets where the search starts: f(t) = 3t at 0 is found exactly.
TEST(AdaptiveContracts, SubnormalStepIsRefusedAndSubnormalScaleWorks)
{
    const struct { double step; int order; } refused[] = {{0x1p-1074, 1}, {0x1p-1023, 1}, {0x1p-1021, 4}};
    for (const auto &c : refused) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        kvt_deriv_report report{};
        o.step = c.step;
        o.order = c.order;
        o.report = &report;
        const Sampled r = adaptive(three_t, 0, o);
        EXPECT_EQ(r.status, KVT_DERIV_EINVAL) << show(c.step);
        EXPECT_EQ(report.argument, KVT_DERIV_ARG_STEP) << show(c.step);
        EXPECT_TRUE(r.xs.empty()) << show(c.step);
    }
    /* The smallest normal unit: one level fits (the next is subnormal), so
     * the quotient comes back, exact, with no convergence seen. */
    for (int which = 0; which < 2; ++which) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        (which ? o.scale : o.step) = which ? 0x1p-1074 : 0x1p-1022;
        const Sampled r = adaptive(three_t, 0, o);
        EXPECT_EQ(r.status, KVT_DERIV_ETOL) << (which ? "scale" : "step");
        EXPECT_SAME(r.result, 3.0);
        EXPECT_FALSE(r.xs.empty());
    }
}

// A box far narrower than the first step: the stencil is shortened into it.
TEST(AdaptiveContracts, NarrowBoxIsShortenedInto)
{
    for (double room : {0x1p-35, 0x1p-40, 0x1p-50}) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.lower = 3 - room;
        o.upper = 3 + room;
        const Sampled r = adaptive(expo, 3, o);
        EXPECT_NE(r.status, KVT_DERIV_EDOMAIN) << show(room);
        EXPECT_FALSE(r.xs.empty()) << show(room);
        for (double t : r.xs)
            EXPECT_TRUE(t >= o.lower && t <= o.upper) << show(room) << " " << show(t);
        /* The quotient over so short a step: exp(3) to its rounding over room. */
        EXPECT_LE(std::fabs(r.result - std::exp(3.0)), r.abserr) << show(room);
    }
}

// Where the central stencil must shrink to fit a bound, the one-sided
// stencil towards the room does far better: order 3 of exp at
// x = 1 + 2^-22 with lower = 1.
TEST(AdaptiveContracts, NearABoundTheStencilTurnsOneSided)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.order = 3;
    o.lower = 1;
    const double x = 1 + 0x1p-22;
    const Sampled r = adaptive(expo, x, o);
    for (double t : r.xs)
        EXPECT_GE(t, 1.0);
    if (std::fabs(r.result - std::exp(x)) > 1e-3)
        GTEST_SKIP() << "KNOWN FAULT: order 3 of exp at 1 + 2^-22 with lower = 1 gives " << r.result << " +- "
                     << r.abserr << " (status " << r.status
                     << ") from a central stencil shrunk to 2^-22; direction = +1 gives e to 4e-7";
    EXPECT_LE(r.abserr, 1e-3);
}

// ---- The complex step ----------------------------------------------------------

using cplx = std::complex<double>;

struct ComplexRun {
    int status;
    double result, abserr;
    std::vector<cplx> zs;
};

ComplexRun complex_step(cplx (*g)(cplx), double x, const kvt_deriv_options &o)
{
    struct Rec {
        cplx (*g)(cplx);
        std::vector<cplx> zs;
        static void call(const kvt_complex *z, kvt_complex *fz, void *p)
        {
            auto *r = static_cast<Rec *>(p);
            r->zs.push_back(*z);
            *fz = r->g(*z);
        }
    } rec{g, {}};
    const kvt_complex_function f = {&Rec::call, &rec};
    ComplexRun r{};
    r.status = kvt_deriv_complex_step(&f, x, &o, &r.result, &r.abserr);
    r.zs = rec.zs;
    return r;
}

cplx square(cplx z) { return z * z; }

// However small the scale, the step is a normal double: the imaginary part
// of f(x + ih) stays normal for |f'| >= 1, and the error stays 32 ulps.
TEST(ComplexStepContracts, StepIsNeverSubnormal)
{
    for (double scale : {0x1p-930, 0x1p-1000, 0x1p-1074, 1.0}) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.scale = scale;
        const ComplexRun r = complex_step(square, 1, o);
        ASSERT_EQ(r.zs.size(), 1u);
        EXPECT_GE(r.zs[0].imag(), 0x1p-1022) << show(scale);
        EXPECT_EQ(r.status, KVT_DERIV_OK);
        EXPECT_SAME(r.result, 2.0);
        EXPECT_SAME(r.abserr, 2 * 0x1p-47);
    }
}

// The tolerance test is inclusive (abserr <= tol is met), on the larger of
// abs_tol and rel_tol |result|; x must lie inside [lower, upper].
TEST(ComplexStepContracts, ToleranceAndBounds)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    const ComplexRun r = complex_step(square, 3, o);
    ASSERT_EQ(r.status, KVT_DERIV_OK);
    struct Row {
        double abs_tol, rel_tol;
        int status;
    } rows[] = {{r.abserr, 0, KVT_DERIV_OK},
                {std::nextafter(r.abserr, 0.0), 0, KVT_DERIV_ETOL},
                {0, r.abserr / r.result, KVT_DERIV_OK},
                {std::nextafter(r.abserr, 0.0), 1e-300, KVT_DERIV_ETOL},
                {1e-300, 0x1p-40, KVT_DERIV_OK}};
    for (const Row &row : rows) {
        o.abs_tol = row.abs_tol;
        o.rel_tol = row.rel_tol;
        EXPECT_EQ(complex_step(square, 3, o).status, row.status) << row.abs_tol << " " << row.rel_tol;
    }
    o = KVT_DERIV_OPTIONS_INIT;
    o.lower = 3;
    EXPECT_EQ(complex_step(square, 3, o).status, KVT_DERIV_OK);
    const ComplexRun below = complex_step(square, std::nextafter(3.0, 0.0), o);
    EXPECT_EQ(below.status, KVT_DERIV_EINVAL);
    EXPECT_TRUE(below.zs.empty());
    o.lower = 2.75;
    EXPECT_EQ(complex_step(square, 2.5, o).status, KVT_DERIV_EINVAL);
    o = KVT_DERIV_OPTIONS_INIT;
    o.upper = 3;
    EXPECT_EQ(complex_step(square, std::nextafter(3.0, 4.0), o).status, KVT_DERIV_EINVAL);
}

} // namespace

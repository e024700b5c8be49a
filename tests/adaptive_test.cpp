// SPDX-License-Identifier: MIT
// kvt_deriv_adaptive and kvt::derivative: exactness on polynomials, the
// sampling contract (bounds, budget, exact symmetric offsets), the fallbacks,
// every EINVAL path, tolerances, orders, kinks and poles.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.hpp"
#include "support.hpp"

namespace {

using kvt_test::bits;
using kvt_test::from_bits;
using kvt_test::inf;
using kvt_test::NaN;
using kvt_test::Recorder;

kvt_deriv_options defaults()
{
    const kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    return o;
}

struct Call {
    int status;
    double result, abserr;
    std::vector<double> xs;
};

// Runs the C entry point through a Recorder whose watch checks that neither
// output is written before the last evaluation.
Call adaptive(kvt_test::real_fn g, double x, const kvt_deriv_options *o)
{
    Recorder rec(g);
    const kvt_function f = rec.record();
    double result = from_bits(Recorder::sentinel), abserr = from_bits(Recorder::sentinel);
    rec.watch[0] = &result;
    rec.watch[1] = &abserr;
    const int status = kvt_deriv_adaptive(&f, x, o, &result, &abserr);
    EXPECT_EQ(rec.touched_outputs, 0) << "an output was written before the last evaluation";
    return Call{status, result, abserr, rec.xs};
}

double quadratic(double t) { return (3 * t + 2) * t + 1; }        // f' = 6t + 2
double cubic(double t) { return ((t - 1) * t + 2) * t - 5; }      // f' = 3t^2 - 2t + 2
double quartic(double t) { double t2 = t * t; return t2 * t2 - t; } // f'' = 12 t^2
double expo(double t) { return std::exp(t); }

// Polynomials whose quotients are exact in binary at power-of-two steps: the
// extrapolated value is exactly the derivative, to the bit.
TEST(Adaptive, PolynomialsAreExact)
{
    const struct {
        const char *name;
        kvt_test::real_fn g;
        int order, direction;
        double x, want;
    } cases[] = {
        {"quadratic, order 1, central", quadratic, 1, 0, 0.5, 5.0},
        {"quadratic, order 1, forward", quadratic, 1, 1, 0.5, 5.0},
        {"quadratic, order 1, backward", quadratic, 1, -1, 0.5, 5.0},
        {"quadratic, order 2, central", quadratic, 2, 0, 0.5, 6.0},
        {"cubic, order 1, central", cubic, 1, 0, 2.0, 10.0},
        {"cubic, order 2, central", cubic, 2, 0, 2.0, 10.0},
        {"cubic, order 3, central", cubic, 3, 0, 2.0, 6.0},
        {"cubic, order 3, forward", cubic, 3, 1, 2.0, 6.0},
        {"quartic, order 2, central", quartic, 2, 0, 1.0, 12.0},
        {"quartic, order 4, backward", quartic, 4, -1, 1.0, 24.0},
    };
    for (const auto &c : cases) {
        kvt_deriv_options o = defaults();
        o.order = c.order;
        o.direction = c.direction;
        const Call r = adaptive(c.g, c.x, &o);
        EXPECT_EQ(r.status, KVT_DERIV_OK) << c.name;
        EXPECT_SAME(r.result, c.want) << c.name;
        EXPECT_GE(r.abserr, 0.0) << c.name;
        EXPECT_LT(r.abserr, 1e-9 * std::fabs(c.want)) << c.name;
        for (double t : r.xs) {
            if (c.direction > 0) {
                EXPECT_GE(t, c.x) << c.name;
            }
            if (c.direction < 0) {
                EXPECT_LE(t, c.x) << c.name;
            }
        }
    }
}

// Every abscissa inside [lower, upper] and never more evaluations than the
// budget, over functions that push against both.
TEST(Adaptive, SamplesStayInBoundsAndBudget)
{
    const struct {
        kvt_test::real_fn g;
        double x, lower, upper;
        int direction, budget;
    } cases[] = {
        {[](double t) { return std::sqrt(t); }, 1e-6, 0.0, inf, 0, 0},
        {[](double t) { return std::log(t); }, 1e-3, 0.0, inf, 0, 0},
        {[](double t) { return std::log(t); }, 1e-3, 0.0, inf, 0, 7},
        {[](double t) { return std::sqrt(t); }, 0.0, 0.0, 1.0, 0, 0},      // on the bound
        {[](double t) { return std::sqrt(1 - t); }, 1.0, -1.0, 1.0, 0, 0}, // on the upper bound
        {[](double t) { return std::sin(t); }, 1.0, 0.999, 1.001, 0, 13},
        {[](double t) { return std::sin(t); }, 1.0, 0.999, 1.001, 1, 0},
        {[](double t) { return std::sin(t); }, 1.0, -inf, 1.0, -1, 9},
        {[](double t) { return 1 / t; }, 1.0, 0.5, 3.0, 0, 40},
        {[](double t) { return std::asin(t); }, 0.999, -1.0, 1.0, 0, 0},
    };
    for (const auto &c : cases) {
        kvt_deriv_options o = defaults();
        o.lower = c.lower;
        o.upper = c.upper;
        o.direction = c.direction;
        o.max_evaluations = c.budget;
        const Call r = adaptive(c.g, c.x, &o);
        const int budget = c.budget ? c.budget : kvt_deriv_default_evaluations(1, c.direction);
        EXPECT_LE(static_cast<int>(r.xs.size()), budget) << "x = " << c.x;
        for (double t : r.xs) {
            EXPECT_GE(t, c.lower) << "x = " << c.x;
            EXPECT_LE(t, c.upper) << "x = " << c.x;
        }
        EXPECT_TRUE(r.status == KVT_DERIV_OK || r.status == KVT_DERIV_ETOL) << "x = " << c.x;
        EXPECT_GE(r.abserr, 0.0);
    }
}

// With a domain bound, the targets' hard cases: sqrt' and log' just above 0.
TEST(Adaptive, NearTheLowerBound)
{
    for (double x : {1e-6, 1e-3}) {
        kvt_deriv_options o = defaults();
        o.lower = 0;
        const Call s = adaptive([](double t) { return std::sqrt(t); }, x, &o);
        const double ds = 0.5 / std::sqrt(x);
        EXPECT_LE(std::fabs(s.result - ds), 1e-10 * ds) << "sqrt at " << x;
        EXPECT_GE(s.abserr, std::fabs(s.result - ds));
        const Call l = adaptive([](double t) { return std::log(t); }, x, &o);
        EXPECT_LE(std::fabs(l.result - 1 / x), 1e-10 / x) << "log at " << x;
        EXPECT_GE(l.abserr, std::fabs(l.result - 1 / x));
    }
}

// Central offsets are exact and symmetric even where x + h would round: just
// below a power of two, and at large |x|.
TEST(Adaptive, OffsetsAreExactAndSymmetric)
{
    for (double x : {0x1p20 - 0x1p-32, 1.3e6, -3.0 + 0x1p-51, 1e300}) {
        // Smooth and of moderate size at every x here, so that the method
        // samples far from x as well as near it (its first stage's four
        // levels at least).
        const Call r = adaptive([](double t) { return std::sin(t * 1e-300) + t * 1e-300; }, x, nullptr);
        // Every sample but x itself has its mirror image about x among the
        // samples, at an offset that is exact.
        std::size_t away = 0;
        for (double t : r.xs) {
            if (t == x)
                continue;
            ++away;
            const double mirror = x - (t - x);
            EXPECT_SAME((t - x) + x, t) << "x = " << x;
            EXPECT_SAME(x - mirror, t - x) << "x = " << x;
            EXPECT_NE(std::find(r.xs.begin(), r.xs.end(), mirror), r.xs.end()) << "x = " << x << ", t = " << t;
        }
        EXPECT_GE(away, 8u) << "x = " << x;
    }
}

// A NaN region on one side: the central stencil turns one-sided towards the
// finite side and still finds the derivative from the right.
TEST(Adaptive, NanRegionFallsBackToTheFiniteSide)
{
    auto g = [](double t) { return t < 0 ? NaN : (t + 2) * t; };  // f'(0+) = 2
    const Call r = adaptive(g, 0.0, nullptr);
    EXPECT_EQ(r.status, KVT_DERIV_OK);
    EXPECT_LE(std::fabs(r.result - 2), 1e-12);
    EXPECT_GE(r.abserr, std::fabs(r.result - 2));
    // After the fallback every sample is on the finite side.
    std::size_t last_nan = 0;
    for (std::size_t i = 0; i < r.xs.size(); ++i)
        if (r.xs[i] < 0)
            last_nan = i + 1;
    for (std::size_t i = last_nan; i < r.xs.size(); ++i)
        EXPECT_GE(r.xs[i], 0.0);
    // NaN near x on the left only: the step shrinks and stays central.
    const Call l = adaptive([](double t) { return std::log(t); }, 1e-3, nullptr);
    EXPECT_LE(std::fabs(l.result - 1e3), 1e-8);
    EXPECT_GE(l.abserr, std::fabs(l.result - 1e3));
}

TEST(Adaptive, NoFiniteSamplesIsEdomain)
{
    for (int direction : {0, 1, -1}) {
        kvt_deriv_options o = defaults();
        o.direction = direction;
        const Call r = adaptive([](double) { return NaN; }, 1.0, &o);
        EXPECT_EQ(r.status, KVT_DERIV_EDOMAIN);
        EXPECT_TRUE(std::isnan(r.result));
        EXPECT_TRUE(std::isnan(r.abserr));
        EXPECT_LE(static_cast<int>(r.xs.size()), kvt_deriv_default_evaluations(1, direction));
    }
}

// Every argument out of range: EINVAL, both outputs NaN, nothing evaluated.
TEST(Adaptive, InvalidArgumentsEvaluateNothing)
{
    struct Case {
        const char *name;
        int argument; // the argument the report names
        double x;
        void (*edit)(kvt_deriv_options &);
    };
    const Case cases[] = {
        {"NaN x", KVT_DERIV_ARG_X, NaN, [](kvt_deriv_options &) {}},
        {"infinite x", KVT_DERIV_ARG_X, inf, [](kvt_deriv_options &) {}},
        {"negative order", KVT_DERIV_ARG_ORDER, 1, [](kvt_deriv_options &o) { o.order = -1; }},
        {"order above the maximum", KVT_DERIV_ARG_ORDER, 1, [](kvt_deriv_options &o) { o.order = KVT_DERIV_MAX_ORDER + 1; }},
        {"direction 2", KVT_DERIV_ARG_DIRECTION, 1, [](kvt_deriv_options &o) { o.direction = 2; }},
        {"negative step", KVT_DERIV_ARG_STEP, 1, [](kvt_deriv_options &o) { o.step = -1e-3; }},
        {"NaN step", KVT_DERIV_ARG_STEP, 1, [](kvt_deriv_options &o) { o.step = NaN; }},
        {"infinite step", KVT_DERIV_ARG_STEP, 1, [](kvt_deriv_options &o) { o.step = inf; }},
        {"negative scale", KVT_DERIV_ARG_SCALE, 1, [](kvt_deriv_options &o) { o.scale = -1; }},
        {"infinite scale", KVT_DERIV_ARG_SCALE, 1, [](kvt_deriv_options &o) { o.scale = inf; }},
        {"NaN lower", KVT_DERIV_ARG_BOUNDS, 1, [](kvt_deriv_options &o) { o.lower = NaN; }},
        {"lower above upper", KVT_DERIV_ARG_BOUNDS, 1, [](kvt_deriv_options &o) { o.lower = 2; o.upper = 0; }},
        {"empty domain", KVT_DERIV_ARG_BOUNDS, 1, [](kvt_deriv_options &o) { o.lower = 1; o.upper = 1; }},
        {"x below lower", KVT_DERIV_ARG_X, 1, [](kvt_deriv_options &o) { o.lower = 1.5; }},
        {"x above upper", KVT_DERIV_ARG_X, 1, [](kvt_deriv_options &o) { o.upper = 0.5; }},
        {"negative rel_tol", KVT_DERIV_ARG_TOLERANCE, 1, [](kvt_deriv_options &o) { o.rel_tol = -1e-8; }},
        {"NaN abs_tol", KVT_DERIV_ARG_TOLERANCE, 1, [](kvt_deriv_options &o) { o.abs_tol = NaN; }},
        {"negative budget", KVT_DERIV_ARG_BUDGET, 1, [](kvt_deriv_options &o) { o.max_evaluations = -1; }},
        {"budget below one stencil", KVT_DERIV_ARG_BUDGET, 1, [](kvt_deriv_options &o) { o.max_evaluations = 1; }},
        {"order-4 budget below one stencil", KVT_DERIV_ARG_BUDGET, 1,
         [](kvt_deriv_options &o) { o.order = 4; o.max_evaluations = 4; }},
        {"negative noise", KVT_DERIV_ARG_NOISE, 1, [](kvt_deriv_options &o) { o.noise_abs = -1e-8; }},
        {"relative noise of 1", KVT_DERIV_ARG_NOISE, 1, [](kvt_deriv_options &o) { o.noise_rel = 1; }},
    };
    for (const Case &c : cases) {
        kvt_deriv_options o = defaults();
        kvt_deriv_report report;
        std::memset(&report, 0xff, sizeof report);
        o.report = &report;
        c.edit(o);
        const Call r = adaptive(expo, c.x, &o);
        EXPECT_EQ(r.status, KVT_DERIV_EINVAL) << c.name;
        EXPECT_TRUE(std::isnan(r.result)) << c.name;
        EXPECT_TRUE(std::isnan(r.abserr)) << c.name;
        EXPECT_TRUE(r.xs.empty()) << c.name;
        EXPECT_EQ(report.status, KVT_DERIV_EINVAL) << c.name;
        EXPECT_EQ(report.argument, c.argument) << c.name << ": " << kvt_deriv_argument_name(report.argument);
        EXPECT_EQ(report.evaluations, 0) << c.name;
    }
    // NULL pointers: no crash, the other output is still set to NaN.
    Recorder rec(expo);
    const kvt_function f = rec.record();
    const kvt_function no_fn = {nullptr, nullptr};
    double r = 0, e = 0;
    EXPECT_EQ(kvt_deriv_adaptive(nullptr, 1, nullptr, &r, &e), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(r) && std::isnan(e));
    EXPECT_EQ(kvt_deriv_adaptive(&no_fn, 1, nullptr, &r, &e), KVT_DERIV_EINVAL);
    r = 0;
    EXPECT_EQ(kvt_deriv_adaptive(&f, 1, nullptr, &r, nullptr), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(r));
    e = 0;
    EXPECT_EQ(kvt_deriv_adaptive(&f, 1, nullptr, nullptr, &e), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(e));
    EXPECT_TRUE(rec.xs.empty());
}

// A tolerance stops early and is met; an unreachable one within a small
// budget gives ETOL with the best estimate and an error above the tolerance.
TEST(Adaptive, Tolerances)
{
    const Call full = adaptive([](double t) { return std::sin(t); }, 1.0, nullptr);
    kvt_deriv_options o = defaults();
    o.rel_tol = 1e-6;
    const Call loose = adaptive([](double t) { return std::sin(t); }, 1.0, &o);
    EXPECT_EQ(loose.status, KVT_DERIV_OK);
    EXPECT_LT(loose.xs.size(), full.xs.size());
    EXPECT_LE(loose.abserr, 1e-6 * std::fabs(loose.result));
    EXPECT_GE(loose.abserr, std::fabs(loose.result - std::cos(1.0)));

    o = defaults();
    o.rel_tol = 1e-15;
    o.max_evaluations = 4;
    const Call tight = adaptive([](double t) { return std::sin(t); }, 1.0, &o);
    EXPECT_EQ(tight.status, KVT_DERIV_ETOL);
    EXPECT_LE(tight.xs.size(), 4u);
    EXPECT_TRUE(std::isfinite(tight.result));
    EXPECT_GT(tight.abserr, 1e-15 * std::fabs(tight.result));
}

// Orders 1 to the maximum of exp at 0 (every derivative is 1) and of
// exp(-t/2) at 1, both directions: the error estimate covers the actual
// error, and is usefully small.
TEST(Adaptive, EveryOrder)
{
    for (int direction : {0, 1, -1})
        for (int k = 1; k <= KVT_DERIV_MAX_ORDER; ++k) {
            kvt_deriv_options o = defaults();
            o.order = k;
            o.direction = direction;
            const Call r = adaptive(expo, 0.0, &o);
            EXPECT_EQ(r.status, KVT_DERIV_OK) << "order " << k << " direction " << direction;
            EXPECT_GE(r.abserr, std::fabs(r.result - 1)) << "order " << k << " direction " << direction;
            EXPECT_LT(r.abserr, direction == 0 ? 1e-2 : 0.5) << "order " << k << " direction " << direction;
            const Call h = adaptive([](double t) { return std::exp(-t / 2); }, 1.0, &o);
            const double want = std::pow(-0.5, k) * std::exp(-0.5);
            EXPECT_GE(h.abserr, std::fabs(h.result - want)) << "exp(-t/2), order " << k;
        }
}

// A kink, a jump or a pole at x must not come back as a confident value.
TEST(Adaptive, KinksJumpsAndPolesShowAsLargeErrors)
{
    const struct {
        const char *name;
        kvt_test::real_fn g;
        double min_error;
    } cases[] = {
        {"|t| at its kink", [](double t) { return std::fabs(t); }, 0.5},
        {"2|t| + t at its kink", [](double t) { return 2 * std::fabs(t) + t; }, 1.0},
        {"step at 0", [](double t) { return t < 0 ? 0.0 : 1.0; }, 1.0},
        {"1/t at its pole", [](double t) { return 1 / t; }, 1.0},
        {"1/t^2 at its pole", [](double t) { return 1 / (t * t); }, 1.0},
    };
    for (const auto &c : cases) {
        const Call r = adaptive(c.g, 0.0, nullptr);
        EXPECT_TRUE(r.abserr >= c.min_error || std::isnan(r.abserr)) << c.name << ": " << r.result
                                                                     << " +- " << r.abserr;
    }
    // A kink near x, outside the final stencil, is no obstacle.
    const Call near = adaptive([](double t) { return std::fabs(t - 0.01); }, 0.0, nullptr);
    EXPECT_LE(std::fabs(near.result + 1), 1e-12);
}

TEST(Adaptive, StatusStrings)
{
    const int codes[] = {KVT_DERIV_OK, KVT_DERIV_EINVAL, KVT_DERIV_ETOL, KVT_DERIV_EDOMAIN, -7};
    for (int a : codes) {
        ASSERT_NE(kvt_deriv_strerror(a), nullptr);
        for (int b : codes)
            if (a != b) {
                EXPECT_STRNE(kvt_deriv_strerror(a), kvt_deriv_strerror(b));
            }
    }
    EXPECT_EQ(kvt_deriv_default_evaluations(-1, 0), 0);
    EXPECT_EQ(kvt_deriv_default_evaluations(0, 0), kvt_deriv_default_evaluations(1, 0));  // 0: the default order
    EXPECT_EQ(kvt_deriv_default_evaluations(1, 3), 0);
}

// The C++ face: the same bits and evaluations as the C entry point, the
// count of evaluations, options by value, exceptions with nothing after them.
TEST(Adaptive, CppFace)
{
    auto g = [](double t) { return std::exp(std::sin(t)); };
    const kvt::derivative_result d = kvt::derivative(g, 0.7);
    Recorder rec([](double t) { return std::exp(std::sin(t)); });
    const kvt_function f = rec.record();
    double r, e;
    const int status = kvt_deriv_adaptive(&f, 0.7, nullptr, &r, &e);
    EXPECT_SAME(d.value, r);
    EXPECT_SAME(d.abserr, e);
    EXPECT_EQ(d.status, status);
    EXPECT_EQ(d.evaluations, static_cast<int>(rec.xs.size()));
    EXPECT_TRUE(static_cast<bool>(d));

    kvt_deriv_options o = kvt::default_options();
    o.order = 2;
    const kvt::derivative_result d2 = kvt::derivative(g, 0.7, o);
    const double want = std::exp(std::sin(0.7)) * (std::cos(0.7) * std::cos(0.7) - std::sin(0.7));
    EXPECT_LE(std::fabs(d2.value - want), d2.abserr);

    o.order = -1;
    const kvt::derivative_result bad = kvt::derivative(g, 0.7, o);
    EXPECT_EQ(bad.status, KVT_DERIV_EINVAL);
    EXPECT_EQ(bad.evaluations, 0);

    int calls = 0;
    auto thrower = [&](double t) {
        if (++calls == 5)
            throw std::runtime_error("fifth");
        return t * t;
    };
    EXPECT_THROW(kvt::derivative(thrower, 1.0), std::runtime_error);
    EXPECT_EQ(calls, 5);
}

} // namespace

// A zero-initialised options record means the defaults, in every family
// that takes options; the report counts the evaluations a recording
// function saw.
TEST(Adaptive, ZeroOptionsAreTheDefaults)
{
    kvt_deriv_options zero;
    std::memset(&zero, 0, sizeof zero);
    kvt_deriv_report report;
    zero.report = &report;
    for (double x : {0.0, 0.7, -3.0, 1e6}) {
        Recorder rec(expo);
        const kvt_function f = rec.record();
        double r0, e0, r1, e1;
        const int s0 = kvt_deriv_adaptive(&f, x, nullptr, &r0, &e0);
        const std::size_t calls = rec.xs.size();
        const int s1 = kvt_deriv_adaptive(&f, x, &zero, &r1, &e1);
        EXPECT_EQ(s0, s1) << x;
        EXPECT_EQ(bits(r0), bits(r1)) << x;
        EXPECT_EQ(bits(e0), bits(e1)) << x;
        EXPECT_EQ(report.status, s1);
        EXPECT_EQ(report.argument, KVT_DERIV_ARG_NONE);
        EXPECT_EQ(report.evaluations, static_cast<long>(calls)) << x;
        EXPECT_EQ(rec.xs.size(), 2 * calls);
    }
}

// A bound is in force when nonzero or flagged, never read from the other
// bound: from a zeroed record, 0 alone is no bound (zero means the
// default) and a flagged 0 is one; upper = 5 alone adds no lower bound;
// after KVT_DERIV_OPTIONS_INIT (both flags) an assigned 0 is a bound.
TEST(Adaptive, ABoundIsGivenByItsFlagOrItsValue)
{
    kvt_deriv_options zero;
    std::memset(&zero, 0, sizeof zero);
    kvt_deriv_options flagged = zero, upper_only = zero, init = KVT_DERIV_OPTIONS_INIT, unflagged = zero;
    flagged.lower = 0;
    flagged.bounds = KVT_DERIV_BOUND_LOWER;
    upper_only.upper = 5;
    init.lower = 0;
    unflagged.lower = 0;
    unflagged.upper = 1;
    const struct {
        const char *what;
        const kvt_deriv_options *o;
        double x;
        bool below_zero;  // samples below 0 allowed
        double highest;   // no sample above
    } cases[] = {
        {"zeroed, lower 0 flagged", &flagged, 0.0, false, HUGE_VAL},
        {"after the initializer, lower 0", &init, 0.0, false, HUGE_VAL},
        {"zeroed, upper 5 alone", &upper_only, 0.0, true, 5.0},
        {"zeroed, lower 0 unflagged beside upper 1", &unflagged, 0.0, true, 1.0},
    };
    for (const auto &c : cases) {
        Recorder rec(expo);
        const kvt_function f = rec.record();
        double r, e;
        EXPECT_EQ(kvt_deriv_adaptive(&f, c.x, c.o, &r, &e), KVT_DERIV_OK) << c.what;
        bool below = false;
        for (double t : rec.xs) {
            below = below || t < 0;
            EXPECT_LE(t, c.highest) << c.what;
        }
        EXPECT_EQ(below, c.below_zero) << c.what;
    }
    // An unknown bit is refused.
    kvt_deriv_options odd = zero;
    kvt_deriv_report report;
    odd.bounds = 4;
    odd.report = &report;
    Recorder rec(expo);
    const kvt_function f = rec.record();
    double r, e;
    EXPECT_EQ(kvt_deriv_adaptive(&f, 1.0, &odd, &r, &e), KVT_DERIV_EINVAL);
    EXPECT_EQ(report.argument, KVT_DERIV_ARG_BOUNDS);
    EXPECT_TRUE(rec.xs.empty());
}

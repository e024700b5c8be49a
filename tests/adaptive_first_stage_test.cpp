// SPDX-License-Identifier: MIT
// The adaptive method's first stage (order 1): what a caller can observe
// of it through a recording function.  A smooth function is answered from
// the stage's few samples, on the side asked for, with an error that covers
// the truth; values on a grid are never answered from it; a call the stage
// hands to the search evaluates no abscissa twice, keeps the budget, and
// where the search takes the stage's levels anyway costs and returns exactly
// what the search alone does.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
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
    std::set<std::uint64_t> distinct;
};

Sampled adaptive(kvt_test::real_fn g, double x, const kvt_deriv_options &o)
{
    AbscissaLog log(g);
    const kvt_function f = log.scalar();
    Sampled r{};
    r.status = kvt_deriv_adaptive(&f, x, &o, &r.result, &r.abserr);
    r.xs = log.xs;
    r.distinct = log.distinct();
    return r;
}

kvt_deriv_options with(int direction, int budget = 0)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.direction = direction;
    o.max_evaluations = budget;
    return o;
}

/* The most the stage takes: four central levels and three more (14), or
 * f(x), six one-sided levels and three more (10). */
std::size_t stage_most(int direction) { return direction == 0 ? 14u : 10u; }

double expo(double t) { return std::exp(t); }
double sine(double t) { return std::sin(t); }
double quad(double t) { return t * t - t; }
double kink(double t) { return std::fabs(t - 0.3) + t * t; }
double printed_sin(double t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", std::sin(t));
    return std::strtod(buf, nullptr);
}
double micro_grid(double t) { return std::floor(std::exp(t) * 1e6) * 1e-6; }
// exp(t) (1 + 1e-8 u(t)), u a hash of t's bits in [-1, 1].
double noisy_exp(double t)
{
    std::uint64_t b;
    std::memcpy(&b, &t, sizeof b);
    b = (b ^ (b >> 31)) * 0x9e3779b97f4a7c15ULL;
    b = (b ^ (b >> 29)) * 0xbf58476d1ce4e5b9ULL;
    const double u = static_cast<double>(b >> 11) * 0x1p-52 - 1.0;
    return std::exp(t) * (1 + 1e-8 * u);
}

// Smooth functions: answered within the stage's samples (central ones from
// its first two estimates: 10 samples), all on the side asked for (central
// ones in mirror pairs about x, never x itself), with an error that covers
// the truth and is near the limit of double.
TEST(AdaptiveFirstStage, SmoothFunctionsAreAnsweredFromFewSamples)
{
    const struct {
        const char *name;
        kvt_test::real_fn f;
        double x, truth;
    } cases[] = {
        {"exp", expo, 0.7, std::exp(0.7)},
        {"sin", sine, 1.3, std::cos(1.3)},
        {"atan", [](double t) { return std::atan(t); }, 0.5, 0.8},
    };
    for (const auto &c : cases)
        for (int dir = -1; dir <= 1; ++dir) {
            SCOPED_TRACE(std::string(c.name) + " direction " + std::to_string(dir));
            const Sampled r = adaptive(c.f, c.x, with(dir));
            EXPECT_EQ(r.status, KVT_DERIV_OK);
            EXPECT_LE(r.xs.size(), stage_most(dir));
            if (dir == 0) {  // two estimates of four levels each, one level apart
                EXPECT_EQ(r.xs.size(), 10u);
            }
            EXPECT_EQ(r.distinct.size(), r.xs.size()) << "an abscissa evaluated twice";
            EXPECT_GE(r.abserr, std::fabs(r.result - c.truth));
            EXPECT_LE(r.abserr, (dir == 0 ? 2e-11 : 1e-9) * std::fabs(c.truth));
            for (double t : r.xs) {
                if (dir == 0) {
                    EXPECT_NE(t, c.x) << "a central stencil of order 1 needs no f(x)";
                    const double mirror = c.x - (t - c.x);
                    EXPECT_EQ(r.distinct.count(kvt_test::bits(mirror)), 1u) << show(t) << " without its mirror";
                } else {
                    EXPECT_GE(dir * (t - c.x), 0.0) << show(t) << " on the wrong side";
                }
            }
        }
}

// A bound at x: forward samples stay at or above it, and a central call
// turned one-sided there too; a box around x keeps every sample.
TEST(AdaptiveFirstStage, SamplesStayInsideTheBounds)
{
    const double x = 0.7;
    const struct {
        int dir;
        double lower, upper;
    } cases[] = {{1, 0.7, HUGE_VAL}, {0, 0.7, HUGE_VAL}, {-1, -HUGE_VAL, 0.7}, {0, 0.69, 0.72}};
    for (const auto &c : cases) {
        SCOPED_TRACE("direction " + std::to_string(c.dir) + " bounds " + show(c.lower) + " " + show(c.upper));
        kvt_deriv_options o = with(c.dir);
        o.lower = c.lower;
        o.upper = c.upper;
        o.bounds = KVT_DERIV_BOUND_LOWER | KVT_DERIV_BOUND_UPPER;
        const Sampled r = adaptive(expo, x, o);
        EXPECT_EQ(r.status, KVT_DERIV_OK);
        EXPECT_GE(r.abserr, std::fabs(r.result - std::exp(x)));
        for (double t : r.xs) {
            EXPECT_GE(t, c.lower);
            EXPECT_LE(t, c.upper);
        }
    }
}

// Values on a grid repeat exactly among close samples (or give equal
// quotients): the stage never answers them; the search, which measures
// the grid, does (its noise probe takes the call past the stage's most).
TEST(AdaptiveFirstStage, StaircasesGoToTheSearch)
{
    for (kvt_test::real_fn g : {printed_sin, micro_grid})
        for (double x : {0.3, 0.7, 1.9})
            for (int dir = -1; dir <= 1; ++dir) {
                SCOPED_TRACE("x " + show(x) + " direction " + std::to_string(dir));
                const Sampled r = adaptive(g, x, with(dir));
                EXPECT_GT(r.xs.size(), stage_most(dir)) << "answered from the first stage";
            }
}

// Two quotients exactly equal are no sign of convergence (values on a
// grid, f linear between kinks), even after differences that shrank as
// they should: a fixture that is exp but for its values at x +- u0/32, set
// so that the shortest quotient repeats the one before exactly, goes to
// the search under any tolerance.
double equal_tail(double t)
{
    const double x = 0.75, u2 = 0x1p-8, u3 = 0x1p-9;  /* the stage's steps u0/16, u0/32 at x = 0.75 */
    const double d2 = (std::exp(x + u2) - std::exp(x - u2)) / (u2 + u2);
    if (t == x + u3)
        return u3 * d2;
    if (t == x - u3)
        return -(u3 * d2);
    return std::exp(t);
}

TEST(AdaptiveFirstStage, EqualQuotientsAreNotConvergence)
{
    for (double tol : {0.0, 1e-6, 1e-2}) {
        SCOPED_TRACE("rel_tol " + show(tol));
        kvt_deriv_options o = with(0);
        o.rel_tol = tol;
        const Sampled r = adaptive(equal_tail, 0.75, o);
        ASSERT_GE(r.xs.size(), 8u);
        EXPECT_SAME(r.xs[7], 0.75 + 0x1p-9);  // the fixture's samples are the stage's
        EXPECT_GT(r.xs.size(), stage_most(0)) << "answered from the first stage";
    }
}

// Once a difference of the quotients has fallen to their rounding, a later
// one above it is a jump, not convergence, even where the next pair shrinks
// as it should: a forward fixture whose six quotients from f(x) = 0 are
// set directly (f(x + u) = u D), so that only that rule refuses them, goes
// to the search under any tolerance.
double forward_jump(double t)
{
    const double x = 0.75;
    const double d3 = std::nextafter(0.994, 1.0);
    const double D[6] = {1.0, 0.996, 0.994, d3, d3 - 1e-3, d3 - 1.5e-3};
    if (t == x)
        return 0;
    for (int j = 0; j < 6; ++j) {
        const double u = std::ldexp(1.0, -5 - j);  /* the stage's steps u0/2 .. u0/64 at x = 0.75 */
        if (t == x + u)
            return u * D[j];
    }
    return t - x;
}

TEST(AdaptiveFirstStage, AJumpAfterSettlingIsNotConvergence)
{
    for (double tol : {0.0, 1e-2, 0.5}) {
        SCOPED_TRACE("rel_tol " + show(tol));
        kvt_deriv_options o = with(1);
        o.rel_tol = tol;
        const Sampled r = adaptive(forward_jump, 0.75, o);
        ASSERT_GE(r.xs.size(), 2u);
        EXPECT_SAME(r.xs[0], 0.75 + 0x1p-5);  // the fixture's samples are the stage's
        EXPECT_GT(r.xs.size(), stage_most(1)) << "answered from the first stage";
    }
}

// Where the search takes the stage's levels anyway (a quadratic, whose
// quotients are all equal; a kink away from x), the central call handed to
// it evaluates exactly what the search alone does, and returns its bits.
// The search alone is the call with a budget below the stage's (20), which
// these searches do not reach.  (A one-sided stage starts a level shorter
// than the search, whose first level is then new.)
TEST(AdaptiveFirstStage, TheSearchReusesTheStageSamples)
{
    for (kvt_test::real_fn g : {quad, kink})
        for (double x : {0.25, 0.7})
            for (int dir = 0; dir <= 0; ++dir) {
                SCOPED_TRACE("x " + show(x) + " direction " + std::to_string(dir));
                const int alone_budget = 20;
                const Sampled alone = adaptive(g, x, with(dir, alone_budget));
                ASSERT_LT(alone.xs.size(), static_cast<std::size_t>(alone_budget) - 1);
                const Sampled both = adaptive(g, x, with(dir));
                EXPECT_EQ(both.status, alone.status);
                EXPECT_SAME(both.result, alone.result);
                EXPECT_SAME(both.abserr, alone.abserr);
                EXPECT_EQ(both.xs.size(), alone.xs.size());
                EXPECT_EQ(both.distinct, alone.distinct);
            }
}

// A call handed over in any case keeps the budget, from the smallest that
// runs the stage up, and evaluates none of the stage's abscissae again (its
// first four central levels, or f(x) and six one-sided ones, come first).
TEST(AdaptiveFirstStage, HandedOverCallsKeepTheBudget)
{
    for (kvt_test::real_fn g : {noisy_exp, printed_sin, kink})
        for (int dir = -1; dir <= 1; ++dir)
            for (int budget = dir == 0 ? 21 : 17; budget <= 30; ++budget) {
                SCOPED_TRACE("direction " + std::to_string(dir) + " budget " + std::to_string(budget));
                const Sampled r = adaptive(g, 0.7, with(dir, budget));
                EXPECT_LE(r.xs.size(), static_cast<std::size_t>(budget));
                EXPECT_NE(r.status, KVT_DERIV_EINVAL);
                const std::size_t stage = dir == 0 ? 8 : 7;
                ASSERT_GE(r.xs.size(), stage);
                for (std::size_t i = 0; i < stage; ++i)
                    for (std::size_t j = i + 1; j < r.xs.size(); ++j)
                        EXPECT_NE(kvt_test::bits(r.xs[i]), kvt_test::bits(r.xs[j]))
                            << show(r.xs[i]) << " evaluated again, call " << j;
            }
}

// The stage's samples are charged once: a central search handed over
// under a budget it runs into still spends that budget (all of it, or all
// but a level's odd sample), as it would have without the stage's samples.
TEST(AdaptiveFirstStage, TheBudgetChargesTheStageSamplesOnce)
{
    for (kvt_test::real_fn g : {noisy_exp, printed_sin}) {
        const std::size_t free_run = adaptive(g, 0.7, with(0)).xs.size();
        for (int budget = 21; budget <= 30; ++budget) {
            SCOPED_TRACE("budget " + std::to_string(budget));
            const std::size_t used = adaptive(g, 0.7, with(0, budget)).xs.size();
            EXPECT_GE(used, std::min(static_cast<std::size_t>(budget - 1), free_run));
        }
    }
}

// A noise level given by the caller is carried into the error (the search
// lengthens its steps for it): the error is at least that noise over the
// longest distance to a sample, even where f itself has none.
TEST(AdaptiveFirstStage, AToldNoiseLevelIsInTheError)
{
    for (double noise : {1e-10, 1e-13})
        for (int dir = -1; dir <= 1; ++dir)
            for (double x : {0.3, 0.7, 1.9}) {
                SCOPED_TRACE("noise " + show(noise) + " direction " + std::to_string(dir) + " x " + show(x));
                kvt_deriv_options o = with(dir);
                o.noise_abs = noise;
                const Sampled r = adaptive(expo, x, o);
                double far = 0;
                for (double t : r.xs)
                    far = std::max(far, std::fabs(t - x));
                EXPECT_GE(r.abserr, noise / far);
                EXPECT_GE(r.abserr, std::fabs(r.result - std::exp(x)));
            }
}

// A tolerance is met from the first estimate where its error allows (the
// stage's first four central levels, f(x) and six one-sided ones), and the
// error then covers the truth.
TEST(AdaptiveFirstStage, ALooseToleranceStopsAtTheFirstEstimate)
{
    for (int dir = -1; dir <= 1; ++dir) {
        SCOPED_TRACE("direction " + std::to_string(dir));
        kvt_deriv_options o = with(dir);
        o.rel_tol = 1e-6;
        const Sampled r = adaptive(expo, 0.7, o);
        EXPECT_EQ(r.status, KVT_DERIV_OK);
        EXPECT_EQ(r.xs.size(), dir == 0 ? 8u : 7u);
        EXPECT_LE(r.abserr, 1e-6 * std::fabs(r.result));
        EXPECT_GE(r.abserr, std::fabs(r.result - std::exp(0.7)));
    }
}

} // namespace

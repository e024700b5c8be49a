// SPDX-License-Identifier: MIT
// The entry points: refinement and its two acceptance tests, symmetry in the
// step, aliasing of the outputs.  Values after a refinement depend on the
// last bit of pow and are checked loosely or through relations.
#include <cmath>
#include <vector>

#include "support.hpp"

namespace {

using namespace kvt_test;

double cube(double t) { return t * t * t; }
double square(double t) { return t * t; }
double reciprocal(double t) { return 1 / t; }
double magnitude(double t) { return std::fabs(t); }
double five(double) { return 5; }
double sine(double t) { return std::sin(t); }
double unit_step(double t) { return t > 0 ? 1 : 0; }
double late_step(double t) { return t > 0.9 * 0x1p-1070 ? 1 : 0; }
// t^2 away from 0; something else on [0, 0.1], where a refined step lands.
double square_then_10t(double t) { return t > 0.1 ? t * t : 10 * t; }
double square_then_5t(double t) { return t > 0.1 ? t * t : 5 * t; }
double square_then_steep(double t) { return t > 0.1 ? t * t : 1e9 * t * t; }
double square_then_nan(double t) { return t > 0.1 ? t * t : NaN; }

// Exact first-pass figures of the one-sided rule for t^2 at x = 0, h = 1.
const double square_r0 = -8.881784197001252e-16;
const double square_error = 1.5000000000000182;

struct Exact {
    const char *what;
    const Entry *entry;
    real_fn fn;
    double x, h;
    std::size_t evaluations;
    double result, abserr;
};

std::ostream &operator<<(std::ostream &os, const Exact &c) { return os << c.entry->name << ": " << c.what; }

const Exact exact_cases[] = {
    {"rejected by the error test: 1/t across its pole", &central, reciprocal, 0, 1, 8, 5,
     4 + 10 * eps},
    {"rejected by the agreement test: |t| across its kink", &central, magnitude, 0.1, 1, 8,
     0.23333333333333328, 0.13333333333333414},
    {"unit step at h = 2^-1070: trunc = inf, refined step 0", &central, unit_step, 0, 0x1p-1070, 8,
     inf, inf},
    {"rejected by the agreement test: 10t near 0", &forward, square_then_10t, 0, 1, 8, square_r0,
     square_error},
    {"rejected by the error test: 1e9 t^2 near 0", &forward, square_then_steep, 0, 1, 8, square_r0,
     square_error},
    {"NaN at the refined abscissae only", &forward, square_then_nan, 0, 1, 8, square_r0,
     square_error},
    {"step at 0.9h, h = 2^-1070: trunc = inf, refined step 0", &forward, late_step, 0, 0x1p-1070, 8,
     inf, inf},
    {"constant, no refinement: -0", &backward, five, 2, 0.1, 4, -0.0,
     from_bits(0x3D80260000000000)},
};

class ExactEntry : public ::testing::TestWithParam<Exact> {};

TEST_P(ExactEntry, BitExact)
{
    const Exact &c = GetParam();
    const Outcome o = run(*c.entry, c.fn, c.x, c.h);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.xs.size(), c.evaluations);
    EXPECT_SAME(o.result, c.result);
    EXPECT_SAME(o.abserr, c.abserr);
}

INSTANTIATE_TEST_SUITE_P(Refinement, ExactEntry, ::testing::ValuesIn(exact_cases));

// A refined step of zero puts the whole second pass on x itself.
TEST(Refinement, InfiniteTruncationSamplesXFourTimes)
{
    const std::pair<const Entry *, real_fn> rows[] = {{&central, unit_step}, {&forward, late_step}};
    for (const auto &[e, fn] : rows) {
        const Outcome o = run(*e, fn, 0, 0x1p-1070);
        ASSERT_EQ(o.xs.size(), 8u) << e->name;
        EXPECT_ABSCISSAE(std::vector<double>(o.xs.begin() + 4, o.xs.end()),
                         (std::vector<double>{0, 0, 0, 0}));
    }
}

TEST(Refinement, CentralAcceptedReplacesAnExactFirstEstimate)
{
    // First pass: r0 = 3 exactly, error 0.25 + 18.125 eps; the second is
    // kept because its error is smaller, though its estimate is not exact.
    const Outcome o = run(central, cube, 1, 0.5);
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(o.xs.size(), 8u);
    const double h_opt = 1 - o.xs[4];
    EXPECT_NEAR(h_opt, 1.0020e-5, 0.0001e-5);
    EXPECT_LT(o.result, 3.0);
    EXPECT_NEAR(o.result, 2.99999999998267, 1e-12);
    EXPECT_NEAR(o.abserr, 2.36e-10, 0.01e-10);
    EXPECT_LT(std::fabs(o.result - 3), 4 * o.abserr);
}

TEST(Refinement, ForwardAcceptedAndMirroredByBackward)
{
    const Outcome fw = run(forward, square, 0, 1);
    ASSERT_EQ(fw.xs.size(), 8u);
    EXPECT_NEAR(fw.xs[7], 1.0712e-07, 0.0001e-07);  // the refined step itself
    EXPECT_SAME(fw.xs[4], fw.xs[7] * 0.25);
    EXPECT_LT(std::fabs(fw.result), 1e-21);
    EXPECT_NEAR(fw.abserr, 1.607e-07, 0.001e-07);

    const Outcome bw = run(backward, square, 0, 1);
    ASSERT_EQ(bw.xs.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_SAME(bw.xs[i], -fw.xs[i]) << i;
    EXPECT_SAME(bw.result, -fw.result);
    EXPECT_SAME(bw.abserr, fw.abserr);
}

TEST(Refinement, ForwardAcceptedOnAnotherBranch)
{
    // Same first pass as the 10t case, but 5t lies within 4 errors of it.
    const Outcome o = run(forward, square_then_5t, 0, 1);
    ASSERT_EQ(o.xs.size(), 8u);
    EXPECT_NEAR(o.result, 5, 1e-12);
    EXPECT_NEAR(o.abserr, 1.276e-13, 0.001e-13);
}

TEST(Refinement, StepTooSmallDoesNotRefine)
{
    const Outcome o = run(central, sine, 1, 1e-20);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.xs.size(), 4u);
    EXPECT_SAME(o.result, 0.0);
    EXPECT_NEAR(o.abserr, 6 * std::sin(1.0) * eps / 1e-20, 1);  // about 1.1e5
}

// Returns preset values, one per evaluation, wherever it is asked.
struct Script {
    const double *values;
    std::vector<double> xs;
};
double scripted(double t, void *params)
{
    Script *s = static_cast<Script *>(params);
    s->xs.push_back(t);
    return s->values[s->xs.size() - 1];
}

// Both acceptance tests are strict.  The first pass below has round exactly
// trunc/4 (x is tuned for it: round = 400 eps, trunc = 1600 eps), so the
// refined step is exactly h/2; each second pass was searched for to hit one
// bound exactly while passing the other test.
TEST(Refinement, EqualityAtTheAcceptanceBoundsKeepsTheFirstPass)
{
    const double x = 0x1.8bffffffff64cp+8;
    struct Row {
        const char *what;
        double values[8];
    } rows[] = {
        {"error_opt == error, |r_opt - r_0| = 1 ulp",
         {0, 2, 0, 1 + 1200 * eps, 0, 0x1.ffffffffffe72p-1, 0, 0x1.000000000047ep-1}},
        {"|r_opt - r_0| == 4 error, error_opt < error",
         {0, 2, 0, 1 + 1200 * eps, 0, 0x1.fffffffffce00p-1, 0, 0x1.fffffffffce00p-2}},
    };
    for (const Row &r : rows) {
        Script s{r.values, {}};
        const kvt_function f = {scripted, &s};
        double result, abserr;
        EXPECT_EQ(kvt_deriv_central(&f, x, 1, &result, &abserr), 0);
        ASSERT_EQ(s.xs.size(), 8u) << r.what;
        ASSERT_SAME(s.xs[4], x - 0.5) << "pow(1/8, 1/3) is not 1/2 here; the construction needs it";
        EXPECT_SAME(result, 0x1.0000000000640p+0) << r.what;  // 1 + 1600 eps
        EXPECT_SAME(abserr, 0x1.f4p-42) << r.what;            // 2000 eps
    }
}

// One ulp inside the agreement bound is accepted: the refined estimate
// lies just within 4 error of the first (the row above at exactly 4 error
// is rejected).
TEST(Refinement, OneUlpInsideTheAgreementBoundIsAccepted)
{
    const double values[8] = {0, 2, 0, 0.25, 0, 0x1.3fffffffffffep+2, 0, 0x1.3ffffffffffffp+1};
    Script s{values, {}};
    const kvt_function f = {scripted, &s};
    double result, abserr;
    EXPECT_EQ(kvt_deriv_central(&f, 0x1.fffffffffffecp+49, 1, &result, &abserr), 0);
    ASSERT_EQ(s.xs.size(), 8u);
    EXPECT_SAME(result, 0x1.3ffffffffffffp+2);
    EXPECT_SAME(abserr, 0x1.4000000000023p-1);
}

// For a negative step the central entry evaluates the mirror order of the
// same abscissae and returns the same bits, but a zero estimate is -0.
TEST(Symmetry, CentralNegativeStepMirrorsPositive)
{
    struct Row { real_fn fn; double x, h; } rows[] = {
        {cube, 1, 0.5}, {sine, 1, 1e-3}, {magnitude, 0.1, 1}, {reciprocal, 0, 1},
        {five, 2, 0.5}, {square, 0, 1}, {unit_step, 0, 0x1p-1070}, {sine, 1, 0.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(show(r.x) + " " + show(r.h));
        const Outcome p = run(central, r.fn, r.x, r.h);
        const Outcome n = run(central, r.fn, r.x, -r.h);
        ASSERT_EQ(p.xs.size(), n.xs.size());
        for (std::size_t i = 0; i < p.xs.size(); ++i)
            EXPECT_SAME(n.xs[i], p.xs[i ^ 1]) << i;
        EXPECT_SAME(n.result, p.result == 0 ? -p.result : p.result);
        EXPECT_SAME(n.abserr, p.abserr);
    }
}

TEST(Symmetry, BackwardIsForwardWithTheStepNegated)
{
    struct Row { real_fn fn; double x, h; } rows[] = {
        {square, 0, 1},          {square_then_10t, 0, -1}, {cube, 1, 0.5}, {sine, -3, 1e-4},
        {five, 2, 0.1},          {five, 2, 0.0},           {five, 2, -0.0}, {five, 1, inf},
        {five, 1, NaN},          {late_step, 0, -0x1p-1070}, {five, -0.0, 0.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(show(r.x) + " " + show(r.h));
        const Outcome b = run(backward, r.fn, r.x, r.h);
        const Outcome f = run(forward, r.fn, r.x, -r.h);
        EXPECT_EQ(b.status, f.status);
        EXPECT_ABSCISSAE(b.xs, f.xs);
        EXPECT_SAME(b.result, f.result);
        EXPECT_SAME(b.abserr, f.abserr);
    }
}

// Outputs are written result first, error second, so one variable for both
// ends up holding the error.
TEST(Outputs, AliasedOutputsHoldTheError)
{
    for (const Entry *e : {&central, &forward, &backward}) {
        Recorder rec(reciprocal);
        const kvt_function f = rec.record();
        double both = 0;
        EXPECT_EQ(e->fn(&f, 0, 1, &both, &both), 0);
        double result, abserr;
        e->fn(&f, 0, 1, &result, &abserr);
        EXPECT_SAME(both, abserr) << e->name;
        EXPECT_FALSE(same(result, abserr)) << e->name;
    }
}

} // namespace

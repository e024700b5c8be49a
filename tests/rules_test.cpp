// SPDX-License-Identifier: MIT
// The two finite-difference rules, bit for bit.
//
// The rules are internal, so each row runs an entry point with every
// evaluation after the fourth returning NaN: a refinement is then always
// rejected and the entry point reports the first pass, r and round + trunc.
// Where the row refines (0 < round < trunc), the fifth abscissa exposes the
// refined step, and with it the exact bits of round and trunc separately.
#include <cmath>
#include <vector>

#include "support.hpp"

namespace {

using namespace kvt_test;

double identity(double t) { return t; }
double twice(double t) { return 2 * t; }
double affine(double t) { return 3 * t + 2; }
double cube(double t) { return t * t * t; }
double square_plus_one(double t) { return t * t + 1; }
double zero(double) { return 0; }
double five(double) { return 5; }
double two_and_a_half(double) { return 2.5; }
double tiny_square(double t) { return t * t * 0x1p-1030; }  // values below the smallest normal
double pole_at_one(double t) { return 1 / (1 - t); }
double concave(double t) { return -(t - 3) * (t - 3); }  // slope at x above the chord's
double subnormal_const(double) { return 0x1p-1025; }  // noise terms round to 0
double smallest_big_const(double) { return 0x1p-1024; }
// +inf at one abscissa, t elsewhere.
double inf_at_1_5(double t) { return t == 1.5 ? inf : t; }
double inf_at_0_5(double t) { return t == 0.5 ? inf : t; }

// NaN at the k-th of a rule's abscissae (central: x = 1, h = 0.5; forward: x = 0, h = 1).
template <int K>
double central_nan(double t)
{
    constexpr double at[] = {0.5, 1.5, 0.75, 1.25};
    return t == at[K] ? NaN : t;
}
template <int K>
double forward_nan(double t)
{
    constexpr double at[] = {0.25, 0.5, 0.75, 1.0};
    return t == at[K] ? NaN : t;
}

struct RuleCase {
    const char *what;
    real_fn fn;
    double x, h;
    std::vector<double> xs;  // the first pass's abscissae, in order; empty: not checked
    double result, round, trunc;
};

std::ostream &operator<<(std::ostream &os, const RuleCase &c) { return os << c.what; }

const std::vector<double> central_1_half = {0.5, 1.5, 0.75, 1.25};

const RuleCase central_cases[] = {
    {"cube x=1 h=0.5", cube, 1, 0.5, central_1_half, 3, 18.125 * eps, 0.25},
    {"cube x=1 h=-0.5 mirrors", cube, 1, -0.5, {1.5, 0.5, 1.25, 0.75}, 3, 18.125 * eps, 0.25},
    {"cube x=0 h=0.5", cube, 0, 0.5, {-0.5, 0.5, -0.25, 0.25}, 0, 0.625 * eps, 0.25},
    {"line 2t", twice, 1, 0.5, central_1_half, 2, 25 * eps, 0},
    {"constant 5", five, 2, 0.5, {}, 0.0, 60 * eps, 0},
    {"constant 5, negative step: -0", five, 2, -0.5, {}, -0.0, 60 * eps, 0},
    {"zero function", zero, 1, 0.5, {}, 0, 0, 0},
    {"zero step", square_plus_one, 1, 0.0, {1, 1, 1, 1}, NaN, inf, NaN},
    {"negative zero step", square_plus_one, 1, -0.0, {1, 1, 1, 1}, NaN, inf, NaN},
    {"zero step, zero function", zero, 1, 0.0, {}, NaN, NaN, NaN},
    {"zero step, |f| = 2^-1025: noise rounds to 0", subnormal_const, 1, 0.0, {}, NaN, NaN, NaN},
    {"zero step, |f| = 2^-1024: noise survives", smallest_big_const, 1, 0.0, {}, NaN, inf, NaN},
    {"step too small to move x", identity, 1, 1e-20, {1, 1, 1, 1}, 0, 0x1.8p-50 / 1e-20, 0},
    {"infinite step", two_and_a_half, 1, inf, {-inf, inf, -inf, inf}, 0, 0, 0},
    {"NaN step", five, 1, NaN, {NaN, NaN, NaN, NaN}, NaN, NaN, NaN},
    {"NaN at x-h", central_nan<0>, 1, 0.5, central_1_half, NaN, NaN, NaN},
    {"NaN at x+h", central_nan<1>, 1, 0.5, central_1_half, NaN, NaN, NaN},
    {"NaN at x-h/2", central_nan<2>, 1, 0.5, central_1_half, NaN, NaN, NaN},
    {"NaN at x+h/2", central_nan<3>, 1, 0.5, central_1_half, NaN, NaN, NaN},
    {"+inf at x+h", inf_at_1_5, 1, 0.5, {}, -inf, inf, inf},
    {"+inf at x+h, x=0: inf*0 in the abscissa term", inf_at_0_5, 0, 0.5, {}, -inf, NaN, inf},
};

const std::vector<double> forward_0_1 = {0.25, 0.5, 0.75, 1};

const RuleCase forward_cases[] = {
    {"identity x=0 h=1: weights sum below 4", identity, 0, 1, forward_0_1,
     from_bits(0x3FEFFFFFFFFFFFF8), from_bits(0x3D19D66666666667), 0x1p-50},
    {"identity x=0 h=-1", identity, 0, -1, {-0.25, -0.5, -0.75, -1},
     from_bits(0x3FEFFFFFFFFFFFF8), from_bits(0x3D19D66666666667), 0x1p-50},
    {"affine 3t+2", affine, 1, 0.5, {1.125, 1.25, 1.375, 1.5}, 3, 4.363509553684253e-13, 0},
    {"constant 5", five, 2, 0.1, {}, 0.0, from_bits(0x3D80260000000000), 0},
    {"constant 5, negative step: -0", five, 2, -0.1, {}, -0.0, from_bits(0x3D80260000000000), 0},
    // The abscissa term, 1024 * 2^20 * eps = 2^-22, is not divided by h.
    {"identity at 2^20, h=1024: abscissa term", identity, 0x1p20, 1024, {},
     from_bits(0x3FEFFFFFFFFFFFF8), 2.384562005608437e-07, 0x1p-50},
    {"step too small to move x", identity, 1, 1e-20, {1, 1, 1, 1}, 0, 3671729.587040318, 0},
    // |r4| > |r2|: the abscissa term takes |r4|.
    {"concave, x=1 h=1", concave, 1, 1, {1.25, 1.5, 1.75, 2}, 0x1.ffffffffffffcp+1,
     0x1.498d70a3d70a4p-44, 0x1.7fffffffffff8p+0},
    {"subnormal values: rounding part 0", tiny_square, 0, 1, forward_0_1, 0, 0, 0x1.8p-1030},
    {"zero function", zero, 1, 0.5, {}, 0, 0, 0},
    {"zero step", square_plus_one, 1, 0.0, {1, 1, 1, 1}, NaN, inf, NaN},
    {"infinite step", two_and_a_half, 1, inf, {inf, inf, inf, inf}, 0, 0, 0},
    {"negative infinite step", two_and_a_half, 1, -inf, {-inf, -inf, -inf, -inf}, -0.0, 0, 0},
    {"NaN step", five, 1, NaN, {NaN, NaN, NaN, NaN}, NaN, NaN, NaN},
    {"pole on the last abscissa", pole_at_one, 0, 1, forward_0_1, inf, NaN, NaN},
    {"NaN at x+h/4", forward_nan<0>, 0, 1, forward_0_1, NaN, NaN, NaN},
    {"NaN at x+h/2", forward_nan<1>, 0, 1, forward_0_1, NaN, NaN, NaN},
    {"NaN at x+3h/4", forward_nan<2>, 0, 1, forward_0_1, NaN, NaN, NaN},
    {"NaN at x+h", forward_nan<3>, 0, 1, forward_0_1, NaN, NaN, NaN},
};

// Where the entry point's second pass begins, given the first pass's parts.
double central_fifth_abscissa(double x, double h, double round, double trunc)
{
    return x - h * std::pow(round / (trunc + trunc), 0x1.5555555555555p-2);
}
double forward_fifth_abscissa(double x, double h, double round, double trunc)
{
    return x + h * std::pow(round / trunc, 0.5) * 0.25;
}

void check_rule(const Entry &e, const RuleCase &c,
                double (*fifth)(double, double, double, double))
{
    const Outcome o = run(e, c.fn, c.x, c.h, /*nan_after=*/4);
    if (!(std::fabs(c.h) > 0)) {  // a zero or NaN step is refused before any evaluation
        EXPECT_EQ(o.status, KVT_DERIV_EINVAL);
        EXPECT_TRUE(o.xs.empty());
        EXPECT_TRUE(std::isnan(o.result));
        EXPECT_TRUE(std::isnan(o.abserr));
        return;
    }
    EXPECT_EQ(o.status, 0);
    const bool refines = c.round < c.trunc && c.round > 0 && c.trunc > 0;
    ASSERT_EQ(o.xs.size(), refines ? 8u : 4u);
    if (!c.xs.empty()) {
        EXPECT_ABSCISSAE(std::vector<double>(o.xs.begin(), o.xs.begin() + 4), c.xs);
    }
    EXPECT_SAME(o.result, c.result);
    EXPECT_SAME(o.abserr, c.round + c.trunc);
    if (refines) {
        EXPECT_SAME(o.xs[4], fifth(c.x, c.h, c.round, c.trunc));
    }
}

class CentralRule : public ::testing::TestWithParam<RuleCase> {};
TEST_P(CentralRule, BitExact) { check_rule(central, GetParam(), central_fifth_abscissa); }
INSTANTIATE_TEST_SUITE_P(Edges, CentralRule, ::testing::ValuesIn(central_cases));

class ForwardRule : public ::testing::TestWithParam<RuleCase> {};
TEST_P(ForwardRule, BitExact) { check_rule(forward, GetParam(), forward_fifth_abscissa); }
INSTANTIATE_TEST_SUITE_P(Edges, ForwardRule, ::testing::ValuesIn(forward_cases));

} // namespace

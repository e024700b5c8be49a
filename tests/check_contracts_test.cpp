// SPDX-License-Identifier: MIT
// What users of the Jacobian checker rely on, pinned as contracts: a NaN in
// the caller's Jacobian is WRONG (ratio +inf), never OK or undecided; the
// numerical Jacobian is kvt_deriv_jacobian's under the caller's scale or
// scales, and without them under scale |x_j| (1 where x_j is 0), bit for
// bit; a mismatch where nothing is allowed is WRONG with ratio +inf, an
// exact match there OK with ratio 0; WRONG outranks UNDECIDED; the worst
// entry's row and column; the report carries the Jacobian's status, EINVAL
// included.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using kvt_test::inf;
using kvt_test::NaN;
using kvt_test::PointLog;

// f: R^3 -> R^2 with every entry nonzero at x below.
void vec(const double *x, double *fx)
{
    fx[0] = std::exp(0.5 * x[0]) * std::sin(x[1]) + x[2] * x[2];
    fx[1] = std::log(1 + x[0] * x[0]) - std::cos(x[2] - x[1]);
}
void vec_jacobian(const double *x, double *J)
{
    const double e = std::exp(0.5 * x[0]);
    J[0] = 0.5 * e * std::sin(x[1]);
    J[1] = e * std::cos(x[1]);
    J[2] = 2 * x[2];
    J[3] = 2 * x[0] / (1 + x[0] * x[0]);
    J[4] = -std::sin(x[2] - x[1]);
    J[5] = std::sin(x[2] - x[1]);
}

struct Checked {
    int status;
    kvt_deriv_check report;
    std::vector<kvt_deriv_check_entry> entries;
};

Checked check(PointLog &log, const double *x, const double *J, const kvt_deriv_options *o)
{
    const kvt_multifunction f = log.point();
    kvt_test::Guarded work(kvt_deriv_check_jacobian_work_size(&f, o));
    Checked c{};
    c.entries.resize(log.n * log.m);
    c.status = kvt_deriv_check_jacobian(&f, x, J, o, &c.report, c.entries.data(), work.data(), work.size);
    EXPECT_TRUE(work.intact()) << "written past the work array";
    return c;
}

// The checker's own numerical Jacobian (its values, errors and points):
// a check against those values themselves takes no second look (every
// mismatch is 0), so what it evaluates is that Jacobian's own points.
// Under the fixed rules it is kvt_deriv_jacobian's; under ADAPTIVE each
// search runs without its first stage, so this is how a test gets it.
struct Own {
    std::vector<std::vector<double>> points;
    std::vector<double> value, error;
};

Own own_jacobian(std::function<void(const double *, double *)> fn, std::size_t n, std::size_t m, const double *x,
                 const kvt_deriv_options *o)
{
    PointLog first(fn, n, m);
    const std::vector<double> zero(n * m, 0.0);
    const Checked c0 = check(first, x, zero.data(), o);
    Own own;
    for (const kvt_deriv_check_entry &e : c0.entries) {
        own.value.push_back(e.numerical);
        own.error.push_back(e.error);
    }
    PointLog again(fn, n, m);
    const Checked c1 = check(again, x, own.value.data(), o);
    EXPECT_EQ(c1.report.wrong, 0u);
    for (std::size_t i = 0; i < n * m; ++i)
        EXPECT_SAME(c1.entries[i].numerical, own.value[i]);
    own.points = again.points;
    return own;
}

TEST(CheckContracts, NanInTheCallersJacobianIsWrong)
{
    const double x[3] = {0.3, -1.2, 2.0};
    for (int method = 0; method < 3; ++method) {
        double J[6];
        vec_jacobian(x, J);
        J[4] = NaN;
        PointLog log(vec, 3, 2);
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = method;
        const Checked c = check(log, x, J, &o);
        EXPECT_EQ(c.status, KVT_DERIV_OK);
        EXPECT_EQ(c.report.verdict, KVT_DERIV_CHECK_WRONG) << method;
        EXPECT_EQ(c.report.wrong, 1u);
        EXPECT_EQ(c.entries[4].verdict, KVT_DERIV_CHECK_WRONG);
        EXPECT_EQ(c.entries[4].ratio, inf);
        EXPECT_EQ(c.report.worst_row, 1u);
        EXPECT_EQ(c.report.worst_column, 1u);
        EXPECT_EQ(c.report.worst_ratio, inf);
        for (int i : {0, 1, 2, 3, 5})
            EXPECT_EQ(c.entries[i].verdict, KVT_DERIV_CHECK_OK) << method << " entry " << i;
    }
}

// The numerical values are kvt_deriv_jacobian's, with the caller's scale or
// scales when given and |x_j| (1 at 0) when not; an analytic Jacobian equal
// to them bit for bit takes no second look: the same points, in the same
// order, and nothing more.
TEST(CheckContracts, NumericalJacobianUnderTheRightScales)
{
    const double x[3] = {0.01, 0.0, -300.0};
    const double own[3] = {0.01, 1.0, 300.0}, given[3] = {2.0, 0.5, 7.0};
    for (int method = 0; method < 3; ++method)
        for (int which = 0; which < 3; ++which) {
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT, expect = KVT_DERIV_OPTIONS_INIT;
            o.method = expect.method = method;
            if (which == 0)
                expect.scales = own;
            else if (which == 1)
                o.scale = expect.scale = 0.05;
            else
                o.scales = expect.scales = given;
            PointLog plain(vec, 3, 2);
            const kvt_multifunction f = plain.point();
            std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &expect)), v(6), e(6);
            kvt_deriv_jacobian(&f, x, &expect, v.data(), e.data(), work.data(), work.size());
            if (method == KVT_DERIV_METHOD_ADAPTIVE) {  // the searches alone, under the expected scales
                const Own want = own_jacobian(vec, 3, 2, x, &expect);
                plain.points = want.points;
                v = want.value;
                e = want.error;
            }
            PointLog log(vec, 3, 2);
            const Checked c = check(log, x, v.data(), &o);
            EXPECT_EQ(c.report.verdict, KVT_DERIV_CHECK_OK);
            EXPECT_EQ(log.points, plain.points) << "method " << method << ", scales " << which;
            for (int i = 0; i < 6; ++i) {
                EXPECT_SAME(c.entries[i].numerical, v[i]) << "method " << method << ", scales " << which << ", " << i;
                EXPECT_SAME(c.entries[i].error, e[i]) << "method " << method << ", scales " << which << ", " << i;
            }
        }
}

// f = 0: the numerical derivative is exactly 0 with error 0, so nothing is
// allowed beyond 2^-40 of the analytic value.  A subnormal analytic value
// allows 0 (the product underflows): WRONG, ratio +inf; an exact 0 is OK
// with ratio 0.
TEST(CheckContracts, NothingAllowed)
{
    const double x[1] = {0.5};
    PointLog log([](const double *, double *fx) { fx[0] = 0; }, 1, 1);
    for (double a : {0x1p-1070, 0.0}) {
        const Checked c = check(log, x, &a, nullptr);
        ASSERT_EQ(c.entries[0].error, 0.0);
        EXPECT_EQ(c.entries[0].allowed, 0.0);
        EXPECT_EQ(c.entries[0].verdict, a > 0 ? KVT_DERIV_CHECK_WRONG : KVT_DERIV_CHECK_OK);
        EXPECT_EQ(c.entries[0].ratio, a > 0 ? inf : 0.0);
    }
}

// An entry that cannot be decided (its numerical error is +inf: no
// convergence in a budget of one stencil) beside a wrong one: WRONG; the
// report's status is the Jacobian's.
TEST(CheckContracts, WrongOutranksUndecidedAndTheStatusIsTheJacobians)
{
    const double x[3] = {0.3, -1.2, 2.0};
    double J[6];
    vec_jacobian(x, J);
    J[2] = J[2] * 1.001;
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.max_evaluations = 2;  // one stencil: no convergence seen, error +inf
    PointLog log(vec, 3, 2);
    Checked c = check(log, x, J, &o);
    EXPECT_EQ(c.status, KVT_DERIV_ETOL);
    EXPECT_EQ(c.report.status, KVT_DERIV_ETOL);
    EXPECT_EQ(c.report.verdict, KVT_DERIV_CHECK_UNDECIDED);
    EXPECT_EQ(c.report.undecided, 6u);
    EXPECT_TRUE(std::isnan(c.report.worst_ratio));
    // A tolerance missed: ETOL carried; the wrong entry decides the verdict.
    o = KVT_DERIV_OPTIONS_INIT;
    o.rel_tol = 1e-300;
    c = check(log, x, J, &o);
    EXPECT_EQ(c.status, KVT_DERIV_ETOL);
    EXPECT_EQ(c.report.status, KVT_DERIV_ETOL);
    EXPECT_EQ(c.report.verdict, KVT_DERIV_CHECK_WRONG);
    EXPECT_EQ(c.report.worst_row, 0u);
    EXPECT_EQ(c.report.worst_column, 2u);
    // Mixed: the caller's value NaN where the numerical one is undecided is
    // undecided; another entry wrong makes the whole WRONG.
    PointLog half([](const double *p, double *fx) {
        fx[0] = p[0] > 0.3 ? NaN : p[0] * 2;
        fx[1] = p[1] * 3;
    }, 3, 2);
    const double y[3] = {0.3, 1, 1};
    const double K[6] = {2, 0, 0, 0, 4, 0};
    o = KVT_DERIV_OPTIONS_INIT;
    o.direction = 1;
    c = check(half, y, K, &o);
    EXPECT_EQ(c.entries[4].verdict, KVT_DERIV_CHECK_WRONG);
    EXPECT_GE(c.report.undecided, 1u);
    EXPECT_EQ(c.report.verdict, KVT_DERIV_CHECK_WRONG);
    EXPECT_EQ(c.report.worst_row, 1u);
    EXPECT_EQ(c.report.worst_column, 1u);
}

// A point the Jacobian refuses (outside the bounds): EINVAL in the status
// and the report, verdict UNDECIDED, each entry's analytic value kept and
// the rest NaN, nothing evaluated.
TEST(CheckContracts, RefusedPointIsEinvalInTheReport)
{
    const double x[3] = {0.3, -1.2, 2.0};
    double J[6];
    vec_jacobian(x, J);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.lower = 1;
    PointLog log(vec, 3, 2);
    const Checked c = check(log, x, J, &o);
    EXPECT_EQ(c.status, KVT_DERIV_EINVAL);
    EXPECT_EQ(c.report.status, KVT_DERIV_EINVAL);
    EXPECT_EQ(c.report.verdict, KVT_DERIV_CHECK_UNDECIDED);
    EXPECT_TRUE(log.points.empty());
    for (int i = 0; i < 6; ++i) {
        EXPECT_SAME(c.entries[i].analytic, J[i]);
        EXPECT_TRUE(std::isnan(c.entries[i].numerical) && std::isnan(c.entries[i].ratio));
        EXPECT_EQ(c.entries[i].verdict, KVT_DERIV_CHECK_UNDECIDED);
    }
    // A gradient check of a function with two values is refused likewise.
    const kvt_multifunction f = log.point();
    std::vector<double> work(kvt_deriv_check_gradient_work_size(&f, nullptr));
    kvt_deriv_check report;
    EXPECT_EQ(kvt_deriv_check_gradient(&f, x, J, nullptr, &report, nullptr, work.data(), work.size()),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(report.status, KVT_DERIV_EINVAL);
    EXPECT_EQ(kvt_deriv_check_jacobian(&f, x, J, nullptr, &report, nullptr, work.data(),
                                       kvt_deriv_check_jacobian_work_size(&f, nullptr) - 1),
              KVT_DERIV_EINVAL);
    EXPECT_TRUE(log.points.empty());
}

// ---- The second look ------------------------------------------------------
// An entry the rule accepts only because its numerical error is loose (more
// than 2^-33 of its size) is looked at again along its column, six samples
// at x_j +- k h; where f is linear along that line (a sum, a product linear
// in each variable, a quadratic's odd part), the slope's error is that of
// the samples' rounding, so that an error of 1e-8 relative is flagged.

// f = x0 + x1 + x2 + x3 + x4 - 5 + x0 x1 x2 x3 x4: linear in each variable,
// at two points where the default's first look is loose on entries 4 and 2
// (errors of 3e-6 and 3e-5 relative).
void sum_product(const double *x, double *fx)
{
    fx[0] = x[0] + x[1] + x[2] + x[3] + x[4] - 5 + x[0] * x[1] * x[2] * x[3] * x[4];
}
void sum_product_gradient(const double *x, double *g)
{
    g[0] = 1 + x[1] * x[2] * x[3] * x[4];
    g[1] = 1 + x[0] * x[2] * x[3] * x[4];
    g[2] = 1 + x[0] * x[1] * x[3] * x[4];
    g[3] = 1 + x[0] * x[1] * x[2] * x[4];
    g[4] = 1 + x[0] * x[1] * x[2] * x[3];
}
const double at_a[5] = {0x1.43cfdcb333333p+0, -0x1.fc8356cccccccp-1, 0x1.7bc85c999999ap+1, -0x1.51769f6666667p+0,
                        0x1.21c16a999999ap-1};
const double at_b[5] = {0x1.96e75bcccccccp-1, -0x1.3b1af58p+1, 0x1.d61eb5ccccccdp+0, -0x1.5a1dd84cccccdp+1,
                        0x1.d410c69999999p-1};

// F = (3 x0 + x1^2, x0 x1 - 2 x1): under the forward rule every first look
// is loose (a modelled error of about 1e-5 relative).
void lin_quad(const double *x, double *fx)
{
    fx[0] = 3 * x[0] + x[1] * x[1];
    fx[1] = x[0] * x[1] - 2 * x[1];
}
void lin_quad_jacobian(const double *x, double *J)
{
    J[0] = 3;
    J[1] = 2 * x[1];
    J[2] = x[1];
    J[3] = x[0] - 2;
}

struct Looked {
    const char *what;
    void (*f)(const double *, double *);
    void (*d)(const double *, double *);
    std::size_t n, m;
    const double *x;
    int method;
    std::function<void(double *)> breakage;
    std::vector<int> wrong;
};

TEST(CheckContracts, SecondLookFlagsExactlyTheBrokenEntries)
{
    const double y[2] = {0.7, -1.3};
    const std::vector<Looked> cases = {
        {"A, correct", sum_product, sum_product_gradient, 5, 1, at_a, 0, [](double *) {}, {}},
        {"B, correct", sum_product, sum_product_gradient, 5, 1, at_b, 0, [](double *) {}, {}},
        {"A, entry 4 up 1e-8", sum_product, sum_product_gradient, 5, 1, at_a, 0, [](double *g) { g[4] *= 1 + 1e-8; },
         {4}},
        {"A, entry 4 down 1e-8", sum_product, sum_product_gradient, 5, 1, at_a, 0,
         [](double *g) { g[4] *= 1 - 1e-8; }, {4}},
        {"B, entry 2 up 1e-8", sum_product, sum_product_gradient, 5, 1, at_b, 0, [](double *g) { g[2] *= 1 + 1e-8; },
         {2}},
        {"A, every entry up 1e-8", sum_product, sum_product_gradient, 5, 1, at_a, 0,
         [](double *g) {
             for (int j = 0; j < 5; ++j)
                 g[j] *= 1 + 1e-8;
         },
         {0, 1, 2, 3, 4}},
        {"B, entries 2 and 4 swapped", sum_product, sum_product_gradient, 5, 1, at_b, 0,
         [](double *g) { std::swap(g[2], g[4]); }, {2, 4}},
        {"B, entry 2's sign flipped", sum_product, sum_product_gradient, 5, 1, at_b, 0, [](double *g) { g[2] = -g[2]; },
         {2}},
        {"forward, correct", lin_quad, lin_quad_jacobian, 2, 2, y, KVT_DERIV_METHOD_FORWARD, [](double *) {}, {}},
        {"forward, (0, 1) up 1e-8", lin_quad, lin_quad_jacobian, 2, 2, y, KVT_DERIV_METHOD_FORWARD,
         [](double *J) { J[1] *= 1 + 1e-8; }, {1}},
        {"forward, (1, 0) and (1, 1) off 1e-8", lin_quad, lin_quad_jacobian, 2, 2, y, KVT_DERIV_METHOD_FORWARD,
         [](double *J) {
             J[2] *= 1 - 1e-8;
             J[3] *= 1 + 1e-8;
         },
         {2, 3}},
        {"central, (0, 0) up 1e-8", lin_quad, lin_quad_jacobian, 2, 2, y, KVT_DERIV_METHOD_CENTRAL,
         [](double *J) { J[0] *= 1 + 1e-8; }, {0}},
    };
    for (const Looked &c : cases) {
        std::vector<double> J(c.n * c.m);
        c.d(c.x, J.data());
        c.breakage(J.data());
        PointLog log(c.f, c.n, c.m);
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = c.method;
        const Checked k = check(log, c.x, J.data(), &o);
        EXPECT_EQ(k.report.verdict, c.wrong.empty() ? KVT_DERIV_CHECK_OK : KVT_DERIV_CHECK_WRONG) << c.what;
        EXPECT_EQ(k.report.wrong, c.wrong.size()) << c.what;
        for (std::size_t i = 0; i < J.size(); ++i) {
            const bool wrong = std::find(c.wrong.begin(), c.wrong.end(), static_cast<int>(i)) != c.wrong.end();
            EXPECT_EQ(k.entries[i].verdict, wrong ? KVT_DERIV_CHECK_WRONG : KVT_DERIV_CHECK_OK)
                << c.what << ", entry " << i << ": error " << k.entries[i].error << ", ratio " << k.entries[i].ratio;
        }
    }
}

// What the second look evaluates: after the Jacobian's own points, six per
// column looked at, each x with only coordinate j moved, by +-h, +-2h, +-3h
// for one power of two h with 3h at most 3/8 of the variable's scale, never
// beyond its bounds; the caller's report counts them.  The fixture: entry 2
// at the point B, whose first look stays loose with no bound and with one
// 2^-9 above x2 (far inside the unbounded look's 3h); with no room above
// x2 there is no look.
TEST(CheckContracts, SecondLookSamples)
{
    const double *at = at_b;
    const int col = 2;
    double g[5];
    sum_product_gradient(at, g);
    g[col] *= 1 + 1e-8;
    const double room[3] = {HUGE_VAL, 0x1p-9, 0};  // upper bound of x2 less x2
    for (double above : room) {
        double upper[5];
        for (int j = 0; j < 5; ++j)
            upper[j] = j == col ? at[col] + above : HUGE_VAL;
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.upper_bounds = upper;
        double own[5];  // the check's scales: each variable's own size
        for (int j = 0; j < 5; ++j)
            own[j] = std::fabs(at[j]);
        kvt_deriv_options plain_o = o;
        plain_o.scales = own;
        const Own plain = own_jacobian(sum_product, 5, 1, at, &plain_o);
        const std::vector<double> &v = plain.value, &e = plain.error;
        if (above > 0) {  // the fixture shows the case: a loose first look at the entry
            ASSERT_GT(16 * e[col] + 0x1p-40 * std::fabs(v[col]), 0x1p-33 * std::fabs(v[col])) << above;
        }
        kvt_deriv_report rep{};
        o.report = &rep;
        PointLog log(sum_product, 5, 1);
        const Checked c = check(log, at, g, &o);
        EXPECT_EQ(rep.evaluations, static_cast<long>(log.points.size())) << above;
        ASSERT_GE(log.points.size(), plain.points.size());
        EXPECT_TRUE(std::equal(plain.points.begin(), plain.points.end(), log.points.begin())) << above;
        const std::size_t extra = log.points.size() - plain.points.size();
        for (const std::vector<double> &p : log.points)
            EXPECT_LE(p[col], upper[col]) << above;
        if (above == 0) {  // no room above x2: no look, nothing beyond the bound
            EXPECT_EQ(extra, 0u);
            continue;
        }
        EXPECT_EQ(c.entries[col].verdict, KVT_DERIV_CHECK_WRONG) << above;
        ASSERT_EQ(extra, 6u) << above;
        std::vector<double> offsets;
        for (std::size_t i = plain.points.size(); i < log.points.size(); ++i) {
            for (int j = 0; j < 5; ++j) {
                if (j != col) {
                    EXPECT_SAME(log.points[i][j], at[j]);
                }
            }
            offsets.push_back(log.points[i][col] - at[col]);
        }
        std::sort(offsets.begin(), offsets.end());
        const double h = offsets[3];
        int exponent;
        EXPECT_EQ(std::frexp(h, &exponent), 0.5) << "h = " << h << " is not a power of two";
        EXPECT_LE(3 * h, 0.375 * at[col]);
        const double want[6] = {-3 * h, -2 * h, -h, h, 2 * h, 3 * h};
        for (int i = 0; i < 6; ++i)
            EXPECT_SAME(offsets[i], want[i]);
    }
}

// An entry accepted on a tight error (its allowance at most 2^-33 of its
// size) takes no second look, even where the caller's value is off by more
// than 2^-40: the evaluations are the Jacobian's own.  (At this x every
// entry's first look is tight; the test asserts it.)
TEST(CheckContracts, NoSecondLookOnTightErrors)
{
    const double x[3] = {1.25, -1.0, -1.25};
    const double own[3] = {1.25, 1.0, 1.25};
    kvt_deriv_options expect = KVT_DERIV_OPTIONS_INIT;
    expect.scales = own;
    const Own plain = own_jacobian(vec, 3, 2, x, &expect);
    const std::vector<double> &v = plain.value, &e = plain.error;
    std::vector<double> J(6);
    int beyond = 0;  // entries off by more than 2^-40 of their size
    for (int i = 0; i < 6; ++i) {
        const double allowed = 16 * e[i] + 0x1p-40 * std::fabs(v[i]);
        ASSERT_LE(allowed, 0x1p-33 * std::fabs(v[i])) << "entry " << i;
        J[i] = v[i] + 0.75 * allowed;  // inside the allowance
        beyond += std::fabs(J[i] - v[i]) > 0x1p-40 * std::fabs(J[i]);
    }
    ASSERT_GE(beyond, 3) << "the fixture no longer shows the case";
    PointLog log(vec, 3, 2);
    const Checked c = check(log, x, J.data(), nullptr);
    EXPECT_EQ(c.report.verdict, KVT_DERIV_CHECK_OK);
    EXPECT_EQ(log.points, plain.points);
}

// The second look's slope must agree with the first look: f = x + 1e-3
// sin(16 pi x) at x = 1 under the forward rule, whose first look is loose;
// the look's samples at x +- k/8 all miss the oscillation (a period of
// exactly 1/8), so their slope, 1 with a tiny error, disagrees with the
// first look's 1 + 0.016 pi and is not taken: the correct value is not
// called wrong.
TEST(CheckContracts, SecondLookMustAgreeWithTheFirst)
{
    PointLog log([](const double *p, double *fx) { fx[0] = p[0] + 1e-3 * std::sin(16 * M_PI * p[0]); }, 1, 1);
    const double x[1] = {1.0};
    const double g[1] = {1 + 1e-3 * 16 * M_PI * std::cos(16 * M_PI)};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_FORWARD;
    const Checked c = check(log, x, g, &o);
    EXPECT_EQ(c.report.verdict, KVT_DERIV_CHECK_OK) << c.entries[0].numerical << " +- " << c.entries[0].error;
    EXPECT_GT(log.points.size(), 2u) << "no second look: the fixture no longer shows the case";
}

// A batch function gets the second look's six points in one call, and the
// same bits as a point function.
TEST(CheckContracts, SecondLookThroughABatch)
{
    double g[5];
    sum_product_gradient(at_b, g);
    g[2] *= 1 + 1e-8;
    PointLog one(sum_product, 5, 1), many(sum_product, 5, 1);
    const kvt_multifunction pf = one.point(), bf = many.batch();
    kvt_deriv_check pr, br;
    kvt_deriv_check_entry pe[5], be[5];
    std::vector<double> pw(kvt_deriv_check_gradient_work_size(&pf, nullptr)),
        bw(kvt_deriv_check_gradient_work_size(&bf, nullptr));
    kvt_deriv_check_gradient(&pf, at_b, g, nullptr, &pr, pe, pw.data(), pw.size());
    kvt_deriv_check_gradient(&bf, at_b, g, nullptr, &br, be, bw.data(), bw.size());
    EXPECT_EQ(br.verdict, KVT_DERIV_CHECK_WRONG);
    EXPECT_EQ(be[2].verdict, KVT_DERIV_CHECK_WRONG);
    for (int j = 0; j < 5; ++j) {
        EXPECT_SAME(be[j].numerical, pe[j].numerical) << j;
        EXPECT_SAME(be[j].error, pe[j].error) << j;
        EXPECT_EQ(be[j].verdict, pe[j].verdict) << j;
    }
    ASSERT_FALSE(many.batch_sizes.empty());
    EXPECT_EQ(many.batch_sizes.back(), 6u);
}

// A budget per search below the second look's six evaluations leaves it
// out: the evaluations are the Jacobian's own.
TEST(CheckContracts, NoSecondLookBeyondTheBudget)
{
    const double y[2] = {0.7, -1.3};
    double J[4];
    lin_quad_jacobian(y, J);
    J[1] *= 1 + 1e-8;
    for (int budget : {5, 6}) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = KVT_DERIV_METHOD_FORWARD;
        o.max_evaluations = budget;
        const double own[2] = {0.7, 1.3};
        kvt_deriv_options plain_o = o;
        plain_o.scales = own;
        PointLog plain(lin_quad, 2, 2), log(lin_quad, 2, 2);
        const kvt_multifunction pf = plain.point();
        std::vector<double> work(kvt_deriv_jacobian_work_size(&pf, &plain_o)), v(4), e(4);
        kvt_deriv_jacobian(&pf, y, &plain_o, v.data(), e.data(), work.data(), work.size());
        const Checked c = check(log, y, J, &o);
        if (budget < 6)
            EXPECT_EQ(log.points, plain.points);
        else
            EXPECT_EQ(c.entries[1].verdict, KVT_DERIV_CHECK_WRONG);
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// What users of the Jacobian checker rely on, pinned as contracts: a NaN in
// the caller's Jacobian is WRONG (ratio +inf), never OK or undecided; the
// numerical Jacobian is kvt_deriv_jacobian's under the caller's scale or
// scales, and without them under scale |x_j| (1 where x_j is 0), bit for
// bit; a mismatch where nothing is allowed is WRONG with ratio +inf, an
// exact match there OK with ratio 0; WRONG outranks UNDECIDED; the worst
// entry's row and column; the report carries the Jacobian's status, EINVAL
// included.
#include <cmath>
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
// scales when given and |x_j| (1 at 0) when not.
TEST(CheckContracts, NumericalJacobianUnderTheRightScales)
{
    const double x[3] = {0.01, 0.0, -300.0};
    const double own[3] = {0.01, 1.0, 300.0}, given[3] = {2.0, 0.5, 7.0};
    double J[6];
    vec_jacobian(x, J);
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
            PointLog log(vec, 3, 2);
            const Checked c = check(log, x, J, &o);
            const kvt_multifunction f = log.point();
            std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &expect)), v(6), e(6);
            kvt_deriv_jacobian(&f, x, &expect, v.data(), e.data(), work.data(), work.size());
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

} // namespace

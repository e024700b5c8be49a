// SPDX-License-Identifier: MIT
// The Ceres face: kvt::AdaptiveDiffCostFunction takes NumericDiffCostFunction's
// functor, and on a curve fit the solver reaches the automatic-differentiation
// solution to 1e-10 relative.
#include <cmath>
#include <memory>
#include <vector>

#include <ceres/ceres.h>

#include <kvt_deriv_ceres.hpp>

#include "support.hpp"

namespace {

// y = exp(m t + c), in two parameter blocks of one value each; templated
// so that the same code serves automatic differentiation.
struct ExpResidual {
    double t, y;
    template <class T>
    bool operator()(const T *m, const T *c, T *r) const
    {
        using std::exp;
        r[0] = T(y) - exp(m[0] * T(t) + c[0]);
        return true;
    }
};

std::vector<ExpResidual> data()
{
    std::vector<ExpResidual> d;
    for (int i = 0; i < 60; ++i) {
        const double t = 0.08 * i;
        d.push_back({t, std::exp(0.3 * t + 0.1) + 0.02 * std::sin(7.0 * i)});  // fixed "noise"
    }
    return d;
}

struct Fit {
    double m, c;
    ceres::Solver::Summary summary;
};

template <class Make>
Fit solve(Make make, double m0, double c0)
{
    Fit f{m0, c0, {}};
    ceres::Problem problem;
    for (const ExpResidual &r : data())
        problem.AddResidualBlock(make(r), nullptr, &f.m, &f.c);
    ceres::Solver::Options o;
    o.linear_solver_type = ceres::DENSE_QR;
    o.max_num_iterations = 200;
    o.function_tolerance = o.gradient_tolerance = o.parameter_tolerance = 1e-16;
    o.logging_type = ceres::SILENT;
    ceres::Solve(o, &problem, &f.summary);
    return f;
}

// The reference is the autodiff fit from (0.5, 0.5).  (From (0, 0) the
// autodiff run itself stops 6e-10 short, on its step tolerance, where the
// cost no longer resolves the step: that start does not define a
// reference to 1e-10.)
TEST(Ceres, CurveFitReachesTheAutodiffSolution)
{
    const Fit a = solve(
        [](const ExpResidual &r) -> ceres::CostFunction * {
            return new ceres::AutoDiffCostFunction<ExpResidual, 1, 1, 1>(new ExpResidual(r));
        },
        0.5, 0.5);
    ASSERT_TRUE(a.summary.IsSolutionUsable());
    EXPECT_NEAR(a.m, 0.3, 0.01);
    for (const double start : {0.5, -0.3}) {
        const Fit k = solve(
            [](const ExpResidual &r) -> ceres::CostFunction * {
                return new kvt::AdaptiveDiffCostFunction<ExpResidual, 1, 1, 1>(new ExpResidual(r));
            },
            0.5, start);
        ASSERT_TRUE(k.summary.IsSolutionUsable()) << k.summary.BriefReport();
        EXPECT_NEAR(k.m, a.m, 1e-10 * std::fabs(a.m));
        EXPECT_NEAR(k.c, a.c, 1e-10 * std::fabs(a.c));
    }
}

// Evaluate: the residuals are the functor's, each requested block's
// Jacobian is kvt::jacobian's bits in Ceres's row-major layout, a block
// Ceres does not ask for is skipped, and a failing functor fails the call.
struct TwoBlocks {
    bool *fail;
    bool operator()(const double *a, const double *b, double *r) const
    {
        r[0] = a[0] * a[1] + std::sin(b[0]);
        r[1] = a[0] - b[0] * b[0];
        r[2] = a[1] * b[0];
        return !*fail;
    }
};

TEST(Ceres, EvaluateFillsTheRequestedBlocks)
{
    bool fail = false;
    kvt::options o;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    const kvt::AdaptiveDiffCostFunction<TwoBlocks, 3, 2, 1> cost(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, o);
    const double a[2] = {0.5, -2.0}, b[1] = {1.5};
    const double *params[2] = {a, b};
    double r[3], ja[6], jb[3] = {7, 7, 7};
    double *jac[2] = {ja, nullptr};
    ASSERT_TRUE(cost.Evaluate(params, r, jac));
    double want_r[3];
    TwoBlocks{&fail}(a, b, want_r);
    for (int i = 0; i < 3; ++i)
        EXPECT_SAME(r[i], want_r[i]);
    auto of_a = [&](const double *x, double *fx) { TwoBlocks{&fail}(x, b, fx); };
    const kvt::matrix_result J = kvt::jacobian(of_a, std::vector<double>{a[0], a[1]}, 3, o);
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_SAME(ja[k], J.value[k]);
    EXPECT_SAME(jb[0], 7.0);  // not requested, not written

    jac[1] = jb;
    ASSERT_TRUE(cost.Evaluate(params, r, jac));
    EXPECT_NEAR(jb[0], std::cos(1.5), 1e-8);
    EXPECT_NEAR(jb[1], -3.0, 1e-8);
    EXPECT_NEAR(jb[2], -2.0, 1e-8);
    EXPECT_GT(cost.evaluations(), 0);

    fail = true;
    EXPECT_FALSE(cost.Evaluate(params, r, jac));
}

} // namespace

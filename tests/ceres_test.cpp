// SPDX-License-Identifier: MIT
// The Ceres face: kvt::AdaptiveDiffCostFunction takes NumericDiffCostFunction's
// functor, and on a curve fit the solver reaches the automatic-differentiation
// solution to 1e-10 relative.
#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <memory>
#include <stdexcept>
#include <vector>

#include <ceres/ceres.h>

#include <kvt_deriv_ceres.hpp>

#include "support.hpp"

#include "counting_new.hpp"  // allocations: every operator new of this program, counted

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
    EXPECT_EQ(cost.last_status(0), KVT_DERIV_EDOMAIN);
}

// The whole Jacobian of TwoBlocks by kvt_deriv_jacobian over (a, b) laid
// end to end, with its errors: what every block's part must match.
struct Whole {
    std::vector<double> J, E;
    int status;
    long evaluations;
};
Whole whole(const double *a, const double *b, const kvt_deriv_options &o)
{
    struct Ctx {
        long calls = 0;
    } ctx;
    kvt_multifunction f{[](const double *x, double *fx, void *p) {
                            ++static_cast<Ctx *>(p)->calls;
                            bool no = false;
                            TwoBlocks{&no}(x, x + 2, fx);
                        },
                        nullptr, 3, 3, &ctx};
    std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o));
    const double x[3] = {a[0], a[1], b[0]};
    Whole w{std::vector<double>(9), std::vector<double>(9), 0, 0};
    w.status = kvt_deriv_jacobian(&f, x, &o, w.J.data(), w.E.data(), work.data(), work.size());
    w.evaluations = ctx.calls;
    return w;
}

// Per method: each block's Jacobian and errors are the library's bits,
// the statuses OK, and the functor's calls per Evaluate are the method's:
// CENTRAL 1 + 2n, FORWARD 1 + n (the residuals stand for f(x)); asking
// for one block differentiates that block alone.
TEST(Ceres, EvaluateIsTheLibrarysJacobianAtTheMethodsCost)
{
    bool fail = false;
    const double a[2] = {0.5, -2.0}, b[1] = {1.5};
    const double *params[2] = {a, b};
    for (const int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_ADAPTIVE}) {
        SCOPED_TRACE(method);
        kvt::options o;
        o.method = method;
        const kvt::AdaptiveDiffCostFunction<TwoBlocks, 3, 2, 1> cost(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, o);
        double r[3], ja[6], jb[3];
        double *jac[2] = {ja, jb};
        ASSERT_TRUE(cost.Evaluate(params, r, jac));
        kvt_deriv_options c = KVT_DERIV_OPTIONS_INIT;
        c.method = method;
        const Whole w = whole(a, b, c);
        ASSERT_EQ(w.status, KVT_DERIV_OK);
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 2; ++j) {
                EXPECT_SAME(ja[i * 2 + j], w.J[i * 3 + j]);
                // The fixed rules' errors are not asked for (they would
                // cost samples): NaN.
                if (method == KVT_DERIV_METHOD_ADAPTIVE)
                    EXPECT_SAME(cost.last_abserr(0)[i * 2 + j], w.E[i * 3 + j]);
                else
                    EXPECT_TRUE(std::isnan(cost.last_abserr(0)[i * 2 + j]));
            }
            EXPECT_SAME(jb[i], w.J[i * 3 + 2]);
            if (method == KVT_DERIV_METHOD_ADAPTIVE)
                EXPECT_SAME(cost.last_abserr(1)[i], w.E[i * 3 + 2]);
            else
                EXPECT_TRUE(std::isnan(cost.last_abserr(1)[i]));
        }
        EXPECT_EQ(cost.last_status(0), KVT_DERIV_OK);
        EXPECT_EQ(cost.last_status(1), KVT_DERIV_OK);
        if (method == KVT_DERIV_METHOD_CENTRAL) {
            EXPECT_EQ(cost.last_evaluations(), 1 + 2 * 3);
        }
        if (method == KVT_DERIV_METHOD_FORWARD) {
            EXPECT_EQ(cost.last_evaluations(), 1 + 3);
        }
        if (method == KVT_DERIV_METHOD_ADAPTIVE) {
            EXPECT_EQ(cost.last_evaluations(), 1 + w.evaluations);
        }
        const long before = cost.evaluations();
        jac[0] = nullptr;
        ASSERT_TRUE(cost.Evaluate(params, r, jac));
        if (method != KVT_DERIV_METHOD_ADAPTIVE) {
            EXPECT_EQ(cost.last_evaluations(), method == KVT_DERIV_METHOD_CENTRAL ? 1 + 2 : 1 + 1);
        }
        EXPECT_EQ(cost.evaluations(), before + cost.last_evaluations());
        ASSERT_TRUE(cost.Evaluate(params, r, nullptr));
        EXPECT_EQ(cost.last_evaluations(), 1);
    }
}

// The default is METHOD_AUTO with one state per cost function: the first
// Evaluate gives the stateless bits at the full stencil's cost, later ones
// the bits of the library's calls with that state carried along (fewer
// functor calls); an Evaluate asking for some blocks only runs without it
// and leaves it as it was.  kvt::options{} stays the adaptive search.
TEST(Ceres, TheDefaultIsAutoWithAStateKept)
{
    bool fail = false;
    const double a[2] = {0.5, -2.0}, b[1] = {1.5};
    const double *params[2] = {a, b};
    const kvt::AdaptiveDiffCostFunction<TwoBlocks, 3, 2, 1> cost(new TwoBlocks{&fail});
    EXPECT_EQ(cost.options(0).method, KVT_DERIV_METHOD_AUTO);
    const kvt::AdaptiveDiffCostFunction<TwoBlocks, 3, 2, 1> plain(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP,
                                                                   kvt::options{});
    EXPECT_EQ(plain.options(0).method, KVT_DERIV_METHOD_ADAPTIVE);

    std::vector<double> kept(kvt_deriv_state_size(3), 0.0);
    kvt_deriv_state st{3, kept.data()};
    kvt_deriv_options c = KVT_DERIV_OPTIONS_INIT;
    c.method = KVT_DERIV_METHOD_AUTO;
    c.state = &st;
    double r[3], ja[6], jb[3];
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        double *jac[2] = {ja, jb};
        ASSERT_TRUE(cost.Evaluate(params, r, jac));
        c.fx = r;  // the residuals stand for f(x)
        const Whole w = whole(a, b, c);
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 2; ++j) {
                EXPECT_SAME(ja[i * 2 + j], w.J[i * 3 + j]);
                EXPECT_SAME(cost.last_abserr(0)[i * 2 + j], w.E[i * 3 + j]);  // AUTO's errors, measured
            }
            EXPECT_SAME(jb[i], w.J[i * 3 + 2]);
            EXPECT_SAME(cost.last_abserr(1)[i], w.E[i * 3 + 2]);
        }
        EXPECT_EQ(cost.last_evaluations(), 1 + w.evaluations);  // the residuals, then the samples alone
        if (call == 0) {
            EXPECT_EQ(w.evaluations, 4 * 3);
        } else {
            EXPECT_LT(w.evaluations, 4 * 3);  // the state's steps verified, not searched
        }
        double *one[2] = {nullptr, jb};
        ASSERT_TRUE(cost.Evaluate(params, r, one));  // without the state: leaves it as it was
    }
}

// Options per block: a per-variable vector is of its block's size or of
// all blocks together (split in order); any other size is refused at
// construction.  Blocks with different methods each get their own.
TEST(Ceres, OptionsPerBlock)
{
    bool fail = false;
    kvt::options nine;
    nine.scales.assign(9, 2.0);
    using Cost = kvt::AdaptiveDiffCostFunction<TwoBlocks, 3, 2, 1>;
    EXPECT_THROW(Cost(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, nine), std::invalid_argument);
    kvt::options with_fx;
    with_fx.fx = {1, 2, 3};
    EXPECT_THROW(Cost(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, with_fx), std::invalid_argument);
    EXPECT_THROW(Cost(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, std::vector<kvt::options>(3)),
                 std::invalid_argument);

    const double a[2] = {0.5, -2.0}, b[1] = {1.5};
    const double *params[2] = {a, b};
    kvt::options all;
    all.method = KVT_DERIV_METHOD_CENTRAL;
    all.scales = {4.0, 0.25, 64.0};  // both blocks' together
    all.upper_bounds = {0.5, 10.0, 10.0};  // a[0] at its upper bound: one-sided
    Cost split(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, all);
    double r[3], ja[6], jb[3];
    double *jac[2] = {ja, jb};
    ASSERT_TRUE(split.Evaluate(params, r, jac));
    kvt_deriv_options c = all;
    const Whole w = whole(a, b, c);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_SAME(ja[i * 2], w.J[i * 3]);
        EXPECT_SAME(ja[i * 2 + 1], w.J[i * 3 + 1]);
        EXPECT_SAME(jb[i], w.J[i * 3 + 2]);
    }
    EXPECT_EQ(split.last_evaluations(), 1 + 1 + 2 * 3);  // f(x) for the one-sided column

    // Block a by FORWARD, block b by CENTRAL: each as its method alone.
    kvt::options fwd, cen;
    fwd.method = KVT_DERIV_METHOD_FORWARD;
    cen.method = KVT_DERIV_METHOD_CENTRAL;
    Cost mixed(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, std::vector<kvt::options>{fwd, cen});
    ASSERT_TRUE(mixed.Evaluate(params, r, jac));
    kvt_deriv_options cf = KVT_DERIV_OPTIONS_INIT, cc = KVT_DERIV_OPTIONS_INIT;
    cf.method = KVT_DERIV_METHOD_FORWARD;
    cc.method = KVT_DERIV_METHOD_CENTRAL;
    const Whole wf = whole(a, b, cf), wc = whole(a, b, cc);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_SAME(ja[i * 2], wf.J[i * 3]);
        EXPECT_SAME(ja[i * 2 + 1], wf.J[i * 3 + 1]);
        EXPECT_SAME(jb[i], wc.J[i * 3 + 2]);
    }
    EXPECT_EQ(mixed.last_evaluations(), 1 + 2 + 2);
    EXPECT_EQ(mixed.options(1).method, KVT_DERIV_METHOD_CENTRAL);

    // A vector made the wrong size after construction: the next Evaluate
    // refuses, with EINVAL.
    mixed.mutable_options(1).scales = {1.0, 2.0};
    EXPECT_FALSE(mixed.Evaluate(params, r, jac));
    EXPECT_EQ(mixed.last_status(1), KVT_DERIV_EINVAL);
    mixed.mutable_options(1).scales.clear();
    EXPECT_TRUE(mixed.Evaluate(params, r, jac));
}

// What Evaluate returns, by what the library found: a functor failing at
// the point or at a sample under the fixed rules, a point outside its
// bounds, a tolerance missed (kept), and under ADAPTIVE a functor that
// fails on one side only (the search goes on with the other).
struct FailsAbove {
    double at;  // the functor fails where a[0] > at
    bool operator()(const double *a, double *r) const
    {
        r[0] = std::exp(a[0]);
        return !(a[0] > at);
    }
};

TEST(Ceres, EvaluateStatuses)
{
    using Cost = kvt::AdaptiveDiffCostFunction<FailsAbove, 1, 1>;
    double r[1], j[1];
    double *jac[1] = {j};
    struct Case {
        const char *what;
        double fails_above, x;
        int method;
        double upper;
        double rel_tol;
        bool ok;
        int status;
    };
    const Case cases[] = {
        {"fails at the point", 0.5, 1.0, KVT_DERIV_METHOD_CENTRAL, HUGE_VAL, 0, false, KVT_DERIV_EDOMAIN},
        {"fails at a central sample", 1.0, 1.0, KVT_DERIV_METHOD_CENTRAL, HUGE_VAL, 0, false, KVT_DERIV_EDOMAIN},
        {"fails at the forward sample", 1.0, 1.0, KVT_DERIV_METHOD_FORWARD, HUGE_VAL, 0, false, KVT_DERIV_EDOMAIN},
        {"outside its bounds", 9.0, 1.0, KVT_DERIV_METHOD_CENTRAL, 0.5, 0, false, KVT_DERIV_EINVAL},
        {"a tolerance missed", 9.0, 1.0, KVT_DERIV_METHOD_CENTRAL, HUGE_VAL, 1e-300, true, KVT_DERIV_ETOL},
        {"adaptive, one side failing", 1.0, 1.0, KVT_DERIV_METHOD_ADAPTIVE, HUGE_VAL, 0, true, KVT_DERIV_OK},
        // Every sample below x is fine: only the point's own failure says no.
        {"fails at the point only", 1.0 - 0x1p-40, 1.0, KVT_DERIV_METHOD_FORWARD, HUGE_VAL, 0, false,
         KVT_DERIV_EDOMAIN},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        kvt::options o;
        o.method = k.method;
        o.direction = k.method == KVT_DERIV_METHOD_FORWARD && k.fails_above < k.x ? -1 : 0;
        o.upper = k.upper;
        o.lower = -HUGE_VAL;
        o.rel_tol = k.rel_tol;
        const Cost cost(new FailsAbove{k.fails_above}, ceres::TAKE_OWNERSHIP, o);
        const double x[1] = {k.x};
        const double *params[1] = {x};
        EXPECT_EQ(cost.Evaluate(params, r, jac), k.ok);
        EXPECT_EQ(cost.last_status(0), k.status);
        if (k.status == KVT_DERIV_EINVAL) {
            EXPECT_EQ(cost.last_argument(), KVT_DERIV_ARG_X);
        }
        if (k.ok) {
            EXPECT_NEAR(j[0], std::exp(1.0), 1e-6);
        }
    }
}

// No allocation per Evaluate, by any method, sized or dynamic, whichever
// blocks Ceres asks for.
TEST(Ceres, EvaluateAllocatesNothing)
{
    bool fail = false;
    const double a[2] = {0.5, -2.0}, b[1] = {1.5};
    const double *params[2] = {a, b};
    double r[3], ja[6], jb[3];
    for (const int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_ADAPTIVE}) {
        SCOPED_TRACE(method);
        kvt::options o;
        o.method = method;
        o.scales = {1.0, 2.0, 4.0};  // split across the blocks
        const kvt::AdaptiveDiffCostFunction<TwoBlocks, 3, 2, 1> cost(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, o);
        double *both[2] = {ja, jb}, *second[2] = {nullptr, jb};
        ASSERT_TRUE(cost.Evaluate(params, r, both));
        const long before = allocations.load();
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(cost.Evaluate(params, r, both));
            ASSERT_TRUE(cost.Evaluate(params, r, second));
            ASSERT_TRUE(cost.Evaluate(params, r, nullptr));
        }
#ifndef KVT_TEST_NO_NEW_REPLACEMENT
        EXPECT_EQ(allocations.load(), before);
#else
        (void)before;  // operator new not counted here
#endif
    }
}

// The residual count ceres::DYNAMIC, and the dynamic cost function: the
// same bits as the sized one.
struct TwoBlocksDynamic {
    bool operator()(double const *const *p, double *r) const
    {
        bool no = false;
        return TwoBlocks{&no}(p[0], p[1], r);
    }
};

TEST(Ceres, DynamicResidualsAndBlocks)
{
    bool fail = false;
    kvt::options o;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    const kvt::AdaptiveDiffCostFunction<TwoBlocks, 3, 2, 1> sized(new TwoBlocks{&fail}, ceres::TAKE_OWNERSHIP, o);
    const kvt::AdaptiveDiffCostFunction<TwoBlocks, ceres::DYNAMIC, 2, 1> counted(new TwoBlocks{&fail},
                                                                                ceres::TAKE_OWNERSHIP, 3, o);
    EXPECT_EQ(counted.num_residuals(), 3);
    kvt::DynamicAdaptiveDiffCostFunction<TwoBlocksDynamic> dynamic(new TwoBlocksDynamic, ceres::TAKE_OWNERSHIP, o);
    dynamic.AddParameterBlock(2);
    dynamic.AddParameterBlock(1);
    const double a[2] = {0.5, -2.0}, b[1] = {1.5};
    const double *params[2] = {a, b};
    double r[3], ja[6], jb[3];
    double *jac[2] = {ja, jb};
    EXPECT_FALSE(dynamic.Evaluate(params, r, jac));  // no residual count yet
    EXPECT_EQ(dynamic.last_status(0), KVT_DERIV_EINVAL);
    dynamic.SetNumResiduals(3);
    EXPECT_EQ(dynamic.num_residuals(), 3);
    EXPECT_EQ(dynamic.parameter_block_sizes(), (std::vector<int32_t>{2, 1}));
    ASSERT_TRUE(sized.Evaluate(params, r, jac));
    const std::vector<double> want_a(ja, ja + 6), want_b(jb, jb + 3);
    for (const ceres::CostFunction *cost : {static_cast<const ceres::CostFunction *>(&counted),
                                            static_cast<const ceres::CostFunction *>(&dynamic)}) {
        std::fill(ja, ja + 6, 0.0);
        std::fill(jb, jb + 3, 0.0);
        ASSERT_TRUE(cost->Evaluate(params, r, jac));
        for (int k = 0; k < 6; ++k)
            EXPECT_SAME(ja[k], want_a[static_cast<std::size_t>(k)]);
        for (int k = 0; k < 3; ++k)
            EXPECT_SAME(jb[k], want_b[static_cast<std::size_t>(k)]);
    }
    EXPECT_EQ(dynamic.last_evaluations(), 1 + 2 * 3);
    kvt::options three;
    three.scales = {1, 2, 3};
    EXPECT_THROW(dynamic.AddParameterBlock(2, three), std::invalid_argument);
}

} // namespace

// SPDX-License-Identifier: MIT
// kvt::eigen::numerical_diff: Eigen's LevenbergMarquardt and
// HybridNonLinearSolver take it unchanged; df returns the functor's calls
// (n under FORWARD where f(x) was just evaluated, n + 1 elsewhere, 2n
// under CENTRAL), its Jacobian is the library's bits, a failing functor
// stops the solver, and after the first df none allocates.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

// Eigen's own allocations, counted: with EIGEN_RUNTIME_NO_MALLOC, a
// malloc while set_is_malloc_allowed(false) fails an eigen_assert.
namespace {
std::atomic<long> eigen_mallocs{0};
}
#define EIGEN_RUNTIME_NO_MALLOC
#define eigen_assert(x) \
    do {                \
        if (!(x))       \
            ++eigen_mallocs; \
    } while (false)
#include <Eigen/Core>
#include <unsupported/Eigen/NonLinearOptimization>

#include <kvt_deriv_eigen.hpp>

#include "support.hpp"

#include "counting_new.hpp"  // allocations: every operator new of this program, counted

namespace {

// Rosenbrock as residuals, with fixed sizes (2 x 2) or dynamic ones.
template <int N>
struct Rosenbrock {
    using Scalar = double;
    enum { InputsAtCompileTime = N, ValuesAtCompileTime = N };
    using InputType = Eigen::Matrix<double, N, 1>;
    using ValueType = Eigen::Matrix<double, N, 1>;
    using JacobianType = Eigen::Matrix<double, N, N>;
    int inputs() const { return 2; }
    int values() const { return 2; }
    mutable long calls = 0;
    double fail_below = -HUGE_VAL;  // a negative return where x0 < this
    int operator()(const InputType &x, ValueType &f) const
    {
        ++calls;
        f[0] = 10.0 * (x[1] - x[0] * x[0]);
        f[1] = 1.0 - x[0];
        return x[0] < fail_below ? -1 : 0;
    }
};
// The same with its exact Jacobian, for the reference solve.
struct RosenbrockExact : Rosenbrock<Eigen::Dynamic> {
    int df(const InputType &x, JacobianType &j) const
    {
        j.resize(2, 2);
        j << -20.0 * x[0], 10.0, -1.0, 0.0;
        return 0;
    }
};

TEST(EigenNumericalDiff, LevenbergMarquardtTakesItUnchanged)
{
    Eigen::VectorXd x(2);
    x << -1.2, 1.0;
    RosenbrockExact exact;
    Eigen::LevenbergMarquardt<RosenbrockExact> lm_exact(exact);
    Eigen::VectorXd xe = x;
    lm_exact.minimize(xe);
    for (const int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_ADAPTIVE}) {
        SCOPED_TRACE(method);
        kvt::eigen::numerical_diff<Rosenbrock<Eigen::Dynamic>> f;
        f.options().method = method;
        Eigen::LevenbergMarquardt<kvt::eigen::numerical_diff<Rosenbrock<Eigen::Dynamic>>> lm(f);
        lm.parameters.maxfev = 4000;  // the adaptive method's calls count too
        Eigen::VectorXd xk = x;
        const int info = lm.minimize(xk);
        EXPECT_GT(info, 0);
        EXPECT_NEAR(xk[0], xe[0], 1e-10);
        EXPECT_NEAR(xk[1], xe[1], 1e-10);
        // Every call of the functor counted against the budget: the
        // solver's count is the functor's.
        EXPECT_EQ(static_cast<long>(lm.nfev), f.calls);
    }
    // HybridNonLinearSolver (a square system) too.
    kvt::eigen::numerical_diff<Rosenbrock<Eigen::Dynamic>> g;
    Eigen::HybridNonLinearSolver<kvt::eigen::numerical_diff<Rosenbrock<Eigen::Dynamic>>> hybrid(g);
    Eigen::VectorXd xh = x;
    hybrid.solve(xh);
    EXPECT_NEAR(xh[0], 1.0, 1e-8);
    EXPECT_NEAR(xh[1], 1.0, 1e-8);
}

// df's count and bits: FORWARD reuses f(x) from the last operator() at
// the same point (n calls), not from another point (n + 1); CENTRAL takes
// 2n; the values are kvt_deriv_jacobian's.
TEST(EigenNumericalDiff, DfCountsAndBits)
{
    using F = Rosenbrock<2>;
    kvt::eigen::numerical_diff<F> f;
    EXPECT_EQ(f.options().method, KVT_DERIV_METHOD_FORWARD);  // the documented default
    F::InputType x(0.75, -0.5), y(0.5, 0.5);
    F::ValueType fx;
    F::JacobianType J;
    struct Case {
        int method;
        bool evaluated_here;
        int calls;
    };
    // AUTO first, while the object's state is fresh: its bits are then the
    // stateless call's, its cost the full stencil's (4 a variable).
    for (const Case k : {Case{KVT_DERIV_METHOD_AUTO, true, 8}, Case{KVT_DERIV_METHOD_FORWARD, true, 2},
                         Case{KVT_DERIV_METHOD_FORWARD, false, 3},
                         Case{KVT_DERIV_METHOD_CENTRAL, true, 4}}) {
        SCOPED_TRACE(k.method);
        f.options().method = k.method;
        f(k.evaluated_here ? x : y, fx);
        const long before = f.calls;
        EXPECT_EQ(f.df(x, J), k.calls);
        EXPECT_EQ(f.calls - before, k.calls);
        EXPECT_EQ(f.last_evaluations(), k.calls);
        EXPECT_EQ(f.last_status(), KVT_DERIV_OK);
        const kvt_multifunction mf{[](const double *p, double *out, void *) {
                                       F::InputType xi(p[0], p[1]);
                                       F::ValueType v;
                                       F{}(xi, v);
                                       out[0] = v[0];
                                       out[1] = v[1];
                                   },
                                   nullptr, 2, 2, nullptr};
        kvt_deriv_options c = KVT_DERIV_OPTIONS_INIT;
        c.method = k.method;
        std::vector<double> work(kvt_deriv_jacobian_work_size(&mf, &c)), want(4), err(4);
        ASSERT_EQ(kvt_deriv_jacobian(&mf, x.data(), &c, want.data(), err.data(), work.data(), work.size()),
                  KVT_DERIV_OK);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                EXPECT_SAME(J(i, j), want[static_cast<std::size_t>(i * 2 + j)]);
                if (k.method == KVT_DERIV_METHOD_AUTO)  // measured in any case: given
                    EXPECT_SAME(f.last_abserr()(i, j), err[static_cast<std::size_t>(i * 2 + j)]);
                else  // the fixed rules': not asked for, they would cost samples
                    EXPECT_TRUE(std::isnan(f.last_abserr()(i, j)));
            }
    }
}

// AUTO keeps a state across df calls: the second Jacobian at the same
// point takes fewer calls than the first and is the library's with that
// state carried along.
TEST(EigenNumericalDiff, AutoKeepsAState)
{
    using F = Rosenbrock<2>;
    kvt::eigen::numerical_diff<F> f;
    f.options().method = KVT_DERIV_METHOD_AUTO;
    F::InputType x(0.75, -0.5);
    F::ValueType fx;
    F::JacobianType J;
    std::vector<double> kept(kvt_deriv_state_size(2), 0.0);
    kvt_deriv_state st{2, kept.data()};
    const kvt_multifunction mf{[](const double *p, double *out, void *) {
                                   F::InputType xi(p[0], p[1]);
                                   F::ValueType v;
                                   F{}(xi, v);
                                   out[0] = v[0];
                                   out[1] = v[1];
                               },
                               nullptr, 2, 2, nullptr};
    kvt_deriv_options c = KVT_DERIV_OPTIONS_INIT;
    c.method = KVT_DERIV_METHOD_AUTO;
    c.state = &st;
    std::vector<double> work(kvt_deriv_jacobian_work_size(&mf, &c)), want(4), err(4);
    int calls[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        f(x, fx);
        calls[k] = f.df(x, J);
        ASSERT_EQ(kvt_deriv_jacobian(&mf, x.data(), &c, want.data(), err.data(), work.data(), work.size()),
                  KVT_DERIV_OK);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                EXPECT_SAME(J(i, j), want[static_cast<std::size_t>(i * 2 + j)]);
    }
    EXPECT_EQ(calls[0], 8);
    EXPECT_LT(calls[1], calls[0]);
}

// A functor failing at a sample: df returns -1 and the solver stops
// (UserAsked), with the status readable; ADAPTIVE goes on without it.
TEST(EigenNumericalDiff, AFailingFunctorStopsTheSolver)
{
    using F = Rosenbrock<Eigen::Dynamic>;
    kvt::eigen::numerical_diff<F> f;
    f.fail_below = 0.5;  // x0 = 0.5 is fine, every sample below it fails
    Eigen::VectorXd x(2);
    x << 0.5, 0.0;
    Eigen::MatrixXd J;
    f.options().method = KVT_DERIV_METHOD_FORWARD;
    f.options().direction = -1;
    EXPECT_EQ(f.df(x, J), -1);
    EXPECT_EQ(f.last_status(), KVT_DERIV_EDOMAIN);
    f.options().method = KVT_DERIV_METHOD_CENTRAL;
    f.options().direction = 0;
    EXPECT_EQ(f.df(x, J), -1);
    EXPECT_EQ(f.last_status(), KVT_DERIV_EDOMAIN);
    Eigen::LevenbergMarquardt<kvt::eigen::numerical_diff<F>> lm(f);
    EXPECT_EQ(lm.minimize(x), Eigen::LevenbergMarquardtSpace::UserAsked);
    f.options().method = KVT_DERIV_METHOD_ADAPTIVE;
    x << 0.5, 0.0;
    EXPECT_GT(f.df(x, J), 0);
    EXPECT_NEAR(J(0, 0), -10.0, 1e-8);
    // options.fx is df's to set: refused.
    f.options().fx = {1.0, 2.0};
    EXPECT_EQ(f.df(x, J), -1);
    EXPECT_EQ(f.last_status(), KVT_DERIV_EINVAL);
}

TEST(EigenNumericalDiff, NoAllocationAfterTheFirstDf)
{
    using F = Rosenbrock<2>;
    for (const int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_ADAPTIVE}) {
        SCOPED_TRACE(method);
        kvt::eigen::numerical_diff<F> f;
        f.options().method = method;
        F::InputType x(0.75, -0.5);
        F::ValueType fx;
        F::JacobianType J;
        f(x, fx);
        ASSERT_GE(f.df(x, J), 0);
        const long before = allocations.load(), eigen_before = eigen_mallocs.load();
        Eigen::internal::set_is_malloc_allowed(false);
        for (int k = 0; k < 5; ++k) {
            x[0] += 0.125;
            f(x, fx);
            ASSERT_GE(f.df(x, J), 0);
        }
        Eigen::internal::set_is_malloc_allowed(true);
#ifndef KVT_TEST_NO_NEW_REPLACEMENT
        EXPECT_EQ(allocations.load(), before);
#else
        (void)before;  // operator new not counted here
#endif
        EXPECT_EQ(eigen_mallocs.load(), eigen_before);
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// Eigen's LevenbergMarquardt with kvt::eigen::numerical_diff in place of
// Eigen::NumericalDiff, on problems of Moré, Garbow and Hillstrom's set,
// each from its standard start x0 and from 10 x0.  Per problem and
// Jacobian: the sum of squares reached, whether it is the minimum the
// exact Jacobian reaches (to 1e-8 relative, 1e-16 absolute), and the
// functor's calls (LM's nfev: the Jacobian's calls count against maxfev).
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <unsupported/Eigen/NonLinearOptimization>

#include <kvt_deriv_eigen.hpp>

namespace {

// Runs a set of least-squares problems through Eigen's LevenbergMarquardt and prints a Markdown
// table comparing an analytic Jacobian with two numerical ones. A Problem holds the start, the
// residuals and the analytic Jacobian; Functor adapts it to Eigen, and Exact adds the analytic df.
// main sends each problem and start through solve three times, and the exact run's sum of squares
// is the yardstick for the other two. Functors only point at their Problem, so it has to outlive
// them.
struct Problem {
    const char *name;
    int n, m;
    std::vector<double> x0;
    std::function<void(const double *, double *)> f;
    std::function<void(const double *, Eigen::MatrixXd &)> jac;
};

const double pi = 3.141592653589793;

std::vector<Problem> problems()
{
    std::vector<Problem> p;
    // Each jac fills J with the comma initializer, which goes row by row whatever the storage
    // order: here row 0 is (-20 x0, 10) and row 1 is (-1, 0). J must already be m by n. At the
    // start the residuals are -4.4 and 2.2, a sum of squares of 24.2.
    p.push_back({"Rosenbrock", 2, 2, {-1.2, 1},
                 [](const double *x, double *f) {
                     f[0] = 10 * (x[1] - x[0] * x[0]);
                     f[1] = 1 - x[0];
                 },
                 [](const double *x, Eigen::MatrixXd &J) { J << -20 * x[0], 10, -1, 0; }});
    p.push_back({"Freudenstein-Roth", 2, 2, {0.5, -2},
                 [](const double *x, double *f) {
                     f[0] = -13 + x[0] + ((5 - x[1]) * x[1] - 2) * x[1];
                     f[1] = -29 + x[0] + ((x[1] + 1) * x[1] - 14) * x[1];
                 },
                 [](const double *x, Eigen::MatrixXd &J) {
                     J << 1, (10 - 3 * x[1]) * x[1] - 2, 1, (3 * x[1] + 2) * x[1] - 14;
                 }});
    p.push_back({"Powell badly scaled", 2, 2, {0, 1},
                 [](const double *x, double *f) {
                     f[0] = 1e4 * x[0] * x[1] - 1;
                     f[1] = std::exp(-x[0]) + std::exp(-x[1]) - 1.0001;
                 },
                 [](const double *x, Eigen::MatrixXd &J) {
                     J << 1e4 * x[1], 1e4 * x[0], -std::exp(-x[0]), -std::exp(-x[1]);
                 }});
    // The unknowns differ by twelve orders of magnitude at the solution (1e6, 2e-6), where all
    // three residuals vanish.
    p.push_back({"Brown badly scaled", 2, 3, {1, 1},
                 [](const double *x, double *f) {
                     f[0] = x[0] - 1e6;
                     f[1] = x[1] - 2e-6;
                     f[2] = x[0] * x[1] - 2;
                 },
                 [](const double *x, Eigen::MatrixXd &J) { J << 1, 0, 0, 1, x[1], x[0]; }});
    p.push_back({"Beale", 2, 3, {1, 1},
                 [](const double *x, double *f) {
                     const double y[3] = {1.5, 2.25, 2.625};
                     for (int i = 0; i < 3; ++i)
                         f[i] = y[i] - x[0] * (1 - std::pow(x[1], i + 1));
                 },
                 [](const double *x, Eigen::MatrixXd &J) {
                     for (int i = 0; i < 3; ++i) {
                         // Row i belongs to the power i + 1, so the derivative in x1 brings down i
                         // + 1 and leaves x1^i; for i = 0 that is just x0.
                         J(i, 0) = -(1 - std::pow(x[1], i + 1));
                         J(i, 1) = x[0] * (i + 1) * std::pow(x[1], i);
                     }
                 }});
    p.push_back({"Helical valley", 3, 3, {-1, 0, 0},
                 [](const double *x, double *f) {
                     double th = std::atan(x[1] / x[0]) / (2 * pi);
                     // atan only covers half a turn, so points with x0 < 0 need another half turn
                     // to get their own angle. At the start (-1, 0, 0) th is 0.5 and f[0] is -50.
                     // The shift is constant, so the Jacobian needs no case for it.
                     if (x[0] < 0)
                         th += 0.5;
                     f[0] = 10 * (x[2] - 10 * th);
                     f[1] = 10 * (std::sqrt(x[0] * x[0] + x[1] * x[1]) - 1);
                     f[2] = x[2];
                 },
                 [](const double *x, Eigen::MatrixXd &J) {
                     const double r2 = x[0] * x[0] + x[1] * x[1], r = std::sqrt(r2);
                     J << 100 * x[1] / (2 * pi * r2), -100 * x[0] / (2 * pi * r2), 10, 10 * x[0] / r, 10 * x[1] / r, 0,
                         0, 0, 1;
                 }});
    p.push_back({"Powell singular", 4, 4, {3, -1, 0, 1},
                 [](const double *x, double *f) {
                     f[0] = x[0] + 10 * x[1];
                     f[1] = std::sqrt(5.0) * (x[2] - x[3]);
                     f[2] = (x[1] - 2 * x[2]) * (x[1] - 2 * x[2]);
                     f[3] = std::sqrt(10.0) * (x[0] - x[3]) * (x[0] - x[3]);
                 },
                 [](const double *x, Eigen::MatrixXd &J) {
                     // Both factors are zero at the solution x = 0, so the last two rows vanish
                     // there and the Jacobian drops to rank 2.
                     const double a = 2 * (x[1] - 2 * x[2]), b = 2 * std::sqrt(10.0) * (x[0] - x[3]);
                     J << 1, 10, 0, 0, 0, 0, std::sqrt(5.0), -std::sqrt(5.0), 0, a, -2 * a, 0, b, 0, 0, -b;
                 }});
    return p;
}

// Eigen's functor concept over a Problem.
struct Functor {
    using Scalar = double;
    // Sizes are known only at run time, so Eigen asks inputs() and values() for them.
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    const Problem *p = nullptr;
    Functor() = default;
    explicit Functor(const Problem *q) : p(q) {}
    int inputs() const { return p->n; }
    int values() const { return p->m; }
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &f) const
    {
        p->f(x.data(), f.data());
        // A negative return would make the solver stop; 0 lets it go on.
        return 0;
    }
};
struct Exact : Functor {
    using Functor::Functor;
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &J) const
    {
        // The comma initializers and J(i, j) writes in jac do not size the matrix themselves.
        J.resize(p->m, p->n);
        p->jac(x.data(), J);
        // Eigen adds a positive return from df to nfev as function calls; 0 marks an analytic
        // Jacobian, so the exact run's nfev counts residual calls only.
        return 0;
    }
};

template <class F>
std::pair<double, long> solve(F f, const Eigen::VectorXd &x0)
{
    Eigen::LevenbergMarquardt<F> lm(f);
    // minimize overwrites its argument with the solution, so it works on a copy and x0 stays
    // usable for the next run.
    Eigen::VectorXd x = x0;
    lm.minimize(x);
    Eigen::VectorXd r(f.values());
    // Evaluates the residuals afresh at the final x. This call bypasses lm, so it is not part of
    // nfev.
    f(x, r);
    return {r.squaredNorm(), static_cast<long>(lm.nfev)};
}

} // namespace

int main()
{
    std::printf("| problem | start | exact: sum of squares | kvt FORWARD | calls | kvt CENTRAL | calls |\n"
                "|---|---|---|---|---|---|---|\n");
    int reached[2] = {0, 0}, starts = 0;
    // The temporary vector lives until the outer loop ends, which keeps the &p held by the
    // functors valid.
    for (const Problem &p : problems())
        for (const double factor : {1.0, 10.0}) {
            const Eigen::VectorXd x0 = factor * Eigen::VectorXd::Map(p.x0.data(), p.n);
            const auto exact = solve(Exact(&p), x0);
            kvt::eigen::numerical_diff<Functor> fwd(&p);
            kvt::eigen::numerical_diff<Functor> cen(&p);
            // Set before solve, which takes its functor by value.
            fwd.options().method = KVT_DERIV_METHOD_FORWARD;  // n calls a Jacobian: LM's maxfev counts them
            cen.options().method = KVT_DERIV_METHOD_CENTRAL;
            const auto a = solve(fwd, x0), b = solve(cen, x0);
            // For an exact sum of 49 the allowance is about 4.9e-7; near zero the absolute 1e-16
            // takes over. The test is two-sided, so a clearly lower sum also counts as a miss, and
            // so does NaN.
            auto same = [&](double v) { return std::fabs(v - exact.first) <= 1e-8 * exact.first + 1e-16; };
            reached[0] += same(a.first);
            reached[1] += same(b.first);
            ++starts;
            std::printf("| %s | %gx0 | %.6e | %.6e%s | %ld | %.6e%s | %ld |\n", p.name, factor, exact.first, a.first,
                        same(a.first) ? "" : " (not the minimum)", a.second, b.first,
                        same(b.first) ? "" : " (not the minimum)", b.second);
        }
    std::printf("\nThe exact Jacobian's minimum reached: FORWARD %d of %d, CENTRAL %d of %d\n", reached[0], starts,
                reached[1], starts);
}

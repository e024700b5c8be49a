// SPDX-License-Identifier: MIT
// kvt::AdaptiveDiffCostFunction (adaptive, CENTRAL, FORWARD) against Ceres's
// own derivatives: automatic differentiation, and numeric differentiation by
// CENTRAL and FORWARD differences and by RIDDERS extrapolation, on a curve
// fit and on a badly scaled problem.
// Per problem and method: solver iterations, final cost, the largest
// relative Jacobian error at the solution (against autodiff), functor
// evaluations per solve and the median time of a solve.
//
//   kvt_bench_ceres [repetitions]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <ceres/ceres.h>

#include <kvt_deriv_ceres.hpp>

#include "support.hpp"

namespace {

long functor_calls = 0;  // every functor evaluation, any method

// y = exp(m t + c): two blocks of one parameter.
struct ExpResidual {
    double t, y;
    template <class T>
    bool operator()(const T *m, const T *c, T *r) const
    {
        using std::exp;
        ++functor_calls;
        r[0] = T(y) - exp(m[0] * T(t) + c[0]);
        return true;
    }
};

// Powell's badly scaled function (Moré, Garbow and Hillstrom): one block of
// two parameters whose solution differs by six orders of magnitude,
// (1.098e-5, 9.106); residuals 1e4 x0 x1 - 1 and exp(-x0) + exp(-x1) - 1.0001.
struct PowellBadlyScaled {
    template <class T>
    bool operator()(const T *x, T *r) const
    {
        using std::exp;
        ++functor_calls;
        r[0] = T(1e4) * x[0] * x[1] - T(1.0);
        r[1] = exp(-x[0]) + exp(-x[1]) - T(1.0001);
        return true;
    }
};

enum Method { AUTO, CENTRAL, FORWARD, RIDDERS, KVT_ADAPTIVE, KVT_CENTRAL, KVT_FORWARD };
const char *names[] = {"autodiff", "numeric CENTRAL", "numeric FORWARD", "numeric RIDDERS", "kvt adaptive",
                       "kvt CENTRAL", "kvt FORWARD"};

kvt::options method_options(int method)
{
    kvt::options o;
    o.method = method;
    return o;
}

template <class F, int M, int... N>
ceres::CostFunction *cost(Method method, const F &f)
{
    switch (method) {
    case AUTO: return new ceres::AutoDiffCostFunction<F, M, N...>(new F(f));
    case CENTRAL: return new ceres::NumericDiffCostFunction<F, ceres::CENTRAL, M, N...>(new F(f));
    case FORWARD: return new ceres::NumericDiffCostFunction<F, ceres::FORWARD, M, N...>(new F(f));
    case RIDDERS: return new ceres::NumericDiffCostFunction<F, ceres::RIDDERS, M, N...>(new F(f));
    case KVT_CENTRAL:
        return new kvt::AdaptiveDiffCostFunction<F, M, N...>(new F(f), ceres::TAKE_OWNERSHIP,
                                                             method_options(KVT_DERIV_METHOD_CENTRAL));
    case KVT_FORWARD:
        return new kvt::AdaptiveDiffCostFunction<F, M, N...>(new F(f), ceres::TAKE_OWNERSHIP,
                                                             method_options(KVT_DERIV_METHOD_FORWARD));
    default: return new kvt::AdaptiveDiffCostFunction<F, M, N...>(new F(f));
    }
}

struct Problem {
    std::string name;
    std::vector<double> start;
    // Adds the residual blocks for the parameters p under a method.
    std::function<void(ceres::Problem &, Method, double *)> add;
    // The cost functions, to compare Jacobians.
    std::function<std::vector<ceres::CostFunction *>(Method)> costs;
    int blocks;  // parameter blocks (of the parameters in order, one value each, or one block of all)
};

struct Run {
    int iterations;
    double cost;
    long calls;
    double seconds;
    std::vector<double> p;
};

Run solve(const Problem &pr, Method m)
{
    Run r{0, 0, 0, 0, pr.start};
    ceres::Problem problem;
    pr.add(problem, m, r.p.data());
    ceres::Solver::Options o;
    o.linear_solver_type = ceres::DENSE_QR;
    o.max_num_iterations = 500;
    o.function_tolerance = o.gradient_tolerance = o.parameter_tolerance = 1e-16;
    o.logging_type = ceres::SILENT;
    ceres::Solver::Summary s;
    functor_calls = 0;
    r.seconds = kvt_bench::seconds([&] { ceres::Solve(o, &problem, &s); });
    r.calls = functor_calls;
    r.iterations = static_cast<int>(s.iterations.size()) - 1;
    r.cost = s.final_cost;
    return r;
}

// The largest relative error of a method's Jacobians against autodiff at p.
double jacobian_error(const Problem &pr, Method m, const std::vector<double> &p)
{
    std::vector<ceres::CostFunction *> a = pr.costs(AUTO), k = pr.costs(m);
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int nr = a[i]->num_residuals();
        const std::vector<int32_t> &sizes = a[i]->parameter_block_sizes();
        std::vector<const double *> params;
        std::size_t at = 0;
        for (int32_t s : sizes) {
            params.push_back(p.data() + at);
            at += static_cast<std::size_t>(s);
        }
        std::vector<std::vector<double>> ja, jk;
        std::vector<double *> pa, pk;
        for (int32_t s : sizes) {
            ja.emplace_back(static_cast<std::size_t>(nr * s));
            jk.emplace_back(static_cast<std::size_t>(nr * s));
        }
        for (std::size_t b = 0; b < sizes.size(); ++b) {
            pa.push_back(ja[b].data());
            pk.push_back(jk[b].data());
        }
        std::vector<double> ra(static_cast<std::size_t>(nr)), rk(static_cast<std::size_t>(nr));
        a[i]->Evaluate(params.data(), ra.data(), pa.data());
        k[i]->Evaluate(params.data(), rk.data(), pk.data());
        for (std::size_t b = 0; b < sizes.size(); ++b)
            for (std::size_t e = 0; e < ja[b].size(); ++e) {
                const double ref = std::fabs(ja[b][e]);
                const double err = std::fabs(jk[b][e] - ja[b][e]) / (ref > 0 ? ref : 1.0);
                worst = std::max(worst, err);
            }
        delete a[i];
        delete k[i];
    }
    return worst;
}

std::vector<ExpResidual> curve_data()
{
    std::vector<ExpResidual> d;
    for (int i = 0; i < 200; ++i) {
        const double t = 0.025 * i;
        d.push_back({t, std::exp(0.3 * t + 0.1) + 0.02 * std::sin(7.0 * i)});
    }
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::vector<ExpResidual> curve = curve_data();
    const Problem problems[] = {
        {"curve fit exp(m t + c), 200 points",
         {0.5, 0.5},
         [&](ceres::Problem &pb, Method m, double *p) {
             for (const ExpResidual &r : curve)
                 pb.AddResidualBlock(cost<ExpResidual, 1, 1, 1>(m, r), nullptr, p, p + 1);
         },
         [&](Method m) {
             std::vector<ceres::CostFunction *> c;
             for (const ExpResidual &r : curve)
                 c.push_back(cost<ExpResidual, 1, 1, 1>(m, r));
             return c;
         },
         2},
        {"Powell badly scaled",
         {0.0, 1.0},
         [](ceres::Problem &pb, Method m, double *p) {
             pb.AddResidualBlock(cost<PowellBadlyScaled, 2, 2>(m, PowellBadlyScaled{}), nullptr, p);
         },
         [](Method m) { return std::vector<ceres::CostFunction *>{cost<PowellBadlyScaled, 2, 2>(m, PowellBadlyScaled{})}; },
         1},
    };
    std::printf("| problem | method | iterations | final cost | Jacobian error (max rel.) | evaluations | time (ms) |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const Problem &pr : problems) {
        const Run reference = solve(pr, AUTO);
        for (Method m : {AUTO, CENTRAL, FORWARD, RIDDERS, KVT_ADAPTIVE, KVT_CENTRAL, KVT_FORWARD}) {
            Run r = solve(pr, m);
            std::vector<double> times;
            for (int k = 0; k < reps; ++k)
                times.push_back(solve(pr, m).seconds);
            const double jerr = jacobian_error(pr, m, reference.p);
            double dist = 0;
            for (std::size_t j = 0; j < r.p.size(); ++j)
                dist = std::max(dist, std::fabs(r.p[j] - reference.p[j]) / std::fabs(reference.p[j]));
            std::printf("| %s | %s | %d | %.6e | %.1e | %ld | %.3f |\n", pr.name.c_str(), names[m], r.iterations,
                        r.cost, jerr, r.calls, 1e3 * kvt_bench::median(times));
            std::fprintf(stderr, "%s, %s: solution %.17g %.17g, relative distance to autodiff's %.1e\n",
                         pr.name.c_str(), names[m], r.p[0], r.p[1], dist);
        }
    }
}

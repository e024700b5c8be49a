// SPDX-License-Identifier: MIT
// A NIST StRD nonlinear regression, Misra1a (y = b1 (1 - exp(-b2 x)), 14
// observations), fitted by Ceres with kvt's Jacobians: the adaptive
// default, CENTRAL and FORWARD with a scale per parameter block, against
// Ceres's automatic differentiation.  Per fit: the log relative error of
// each parameter against NIST's certified values (digits that agree), the
// functor's calls, and what the last Evaluate reported.
#include <cmath>
#include <cstdio>

#include <ceres/ceres.h>

#include <kvt_deriv_ceres.hpp>

namespace {

const double xs[14] = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0};
const double ys[14] = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78};
const double certified[2] = {2.3894212918E+02, 5.5015643181E-04};

long calls = 0;

// One observation; b1 and b2 in blocks of their own.
struct Misra1a {
    double x, y;
    template <class T>
    bool operator()(const T *b1, const T *b2, T *r) const
    {
        using std::exp;
        ++calls;
        r[0] = T(y) - b1[0] * (T(1.0) - exp(-b2[0] * T(x)));
        return true;
    }
};

double lre(double got, double want)
{
    const double rel = std::fabs(got - want) / std::fabs(want);
    return rel > 0 ? std::fmin(-std::log10(rel), 15.0) : 15.0;
}

template <class Make>
void fit(const char *name, Make make)
{
    double b1 = 500.0, b2 = 1e-4;  // NIST's first start
    ceres::Problem problem;
    const ceres::CostFunction *last = nullptr;
    for (int i = 0; i < 14; ++i) {
        last = make(Misra1a{xs[i], ys[i]});
        problem.AddResidualBlock(const_cast<ceres::CostFunction *>(last), nullptr, &b1, &b2);
    }
    ceres::Solver::Options o;
    o.linear_solver_type = ceres::DENSE_QR;
    o.max_num_iterations = 200;
    o.function_tolerance = o.gradient_tolerance = o.parameter_tolerance = 1e-15;
    ceres::Solver::Summary s;
    calls = 0;
    ceres::Solve(o, &problem, &s);
    std::printf("| %s | %.1f | %.1f | %d | %ld |", name, lre(b1, certified[0]), lre(b2, certified[1]),
                static_cast<int>(s.iterations.size()) - 1, calls);
    if (auto k = dynamic_cast<const kvt::AdaptiveDiffCostFunction<Misra1a, 1, 1, 1> *>(last))
        std::printf(" %s, %s; b2's error %.1e |\n", kvt_deriv_strerror(k->last_status(0)),
                    kvt_deriv_strerror(k->last_status(1)), k->last_abserr(1)[0]);
    else
        std::printf(" — |\n");
}

} // namespace

int main()
{
    std::printf("Misra1a from (500, 1e-4); certified b1 = %.10e, b2 = %.10e\n\n", certified[0], certified[1]);
    std::printf("| Jacobian | LRE b1 | LRE b2 | iterations | functor calls | last Evaluate |\n|---|---|---|---|---|---|\n");
    fit("Ceres autodiff", [](const Misra1a &m) -> ceres::CostFunction * {
        return new ceres::AutoDiffCostFunction<Misra1a, 1, 1, 1>(new Misra1a(m));
    });
    fit("kvt default (AUTO)", [](const Misra1a &m) -> ceres::CostFunction * {
        return new kvt::AdaptiveDiffCostFunction<Misra1a, 1, 1, 1>(new Misra1a(m));
    });
    fit("kvt adaptive", [](const Misra1a &m) -> ceres::CostFunction * {
        return new kvt::AdaptiveDiffCostFunction<Misra1a, 1, 1, 1>(new Misra1a(m), ceres::TAKE_OWNERSHIP,
                                                                   kvt::options{});
    });
    // Options per block: b2 is about 5e-4, so its block gets that scale.
    kvt::options b1o, b2o;
    b1o.method = b2o.method = KVT_DERIV_METHOD_CENTRAL;
    b1o.scale = 100.0;
    b2o.scale = 1e-3;
    fit("kvt CENTRAL, a scale per block", [&](const Misra1a &m) -> ceres::CostFunction * {
        return new kvt::AdaptiveDiffCostFunction<Misra1a, 1, 1, 1>(new Misra1a(m), ceres::TAKE_OWNERSHIP,
                                                                   std::vector<kvt::options>{b1o, b2o});
    });
    b1o.method = b2o.method = KVT_DERIV_METHOD_FORWARD;
    fit("kvt FORWARD, a scale per block", [&](const Misra1a &m) -> ceres::CostFunction * {
        return new kvt::AdaptiveDiffCostFunction<Misra1a, 1, 1, 1>(new Misra1a(m), ceres::TAKE_OWNERSHIP,
                                                                   std::vector<kvt::options>{b1o, b2o});
    });
    fit("Ceres CENTRAL", [](const Misra1a &m) -> ceres::CostFunction * {
        return new ceres::NumericDiffCostFunction<Misra1a, ceres::CENTRAL, 1, 1, 1>(new Misra1a(m));
    });
}

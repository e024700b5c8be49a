// SPDX-License-Identifier: MIT
/*
 * misra_jacobian - the CENTRAL and FORWARD Jacobians of the NIST StRD
 * Misra1a-d residuals (14 observations, two parameters, b2 ~ 2e-4 to 6e-4)
 * from kvt_deriv_jacobian against Ceres's NumericDiffCostFunction under
 * the same rule, at the certified values and both NIST starting points.
 * The error of a Jacobian is the largest entry error over the largest
 * entry of its column, against the analytic Jacobian in long double.
 *
 *   misra_jacobian
 */
#include "kvt_deriv.h"

#include <ceres/ceres.h>

#include <cmath>
#include <cstdio>

namespace {

// Compares the accuracy of two libraries' finite-difference Jacobians on four two-parameter models
// sharing these abscissas. Residuals holds the arithmetic: Ceres calls it directly, kvt through
// the adapter kvt_residuals, so both difference the same function. error_of then measures each
// result against the closed-form derivatives from truth. main does this for each model, point and
// rule, and keeps the largest ratio of the two CENTRAL errors.
const double xs[14] = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0};
const double ys[14] = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78};

/* The four models, in any floating type. */
template <class T> T model(int which, const T &b1, const T &b2, double x)
{
    using std::exp;
    using std::pow;
    using std::sqrt;
    // The case numbers are shared with truth and with the names and points in main; a change of
    // order must be made in all of them.
    switch (which) {
    case 0: return b1 * (T(1) - exp(-b2 * x));
    case 1: { const T u = T(1) + b2 * x * 0.5; return b1 * (T(1) - T(1) / (u * u)); }
    case 2: return b1 * (T(1) - T(1) / sqrt(T(1) + T(2) * b2 * x));
    default: return b1 * b2 * x / (T(1) + b2 * x);
    }
}

/* d model / d (b1, b2), long double. */
void truth(int which, long double b1, long double b2, double x, long double *d1, long double *d2)
{
    const long double X = x;
    switch (which) {
    case 0: *d1 = 1 - std::exp(-b2 * X); *d2 = b1 * X * std::exp(-b2 * X); break;
    // With u = 1 + b2 X / 2, the derivative of -1/u^2 in b2 is (2 / u^3)(X / 2) = X / u^3.
    case 1: { const long double u = 1 + b2 * X / 2; *d1 = 1 - 1 / (u * u); *d2 = b1 * X / (u * u * u); break; }
    // Here u grows by 2X per unit of b2, which cancels the 1/2 from the square root and leaves X /
    // u^(3/2).
    case 2: { const long double u = 1 + 2 * b2 * X; *d1 = 1 - 1 / std::sqrt(u); *d2 = b1 * X / (u * std::sqrt(u)); break; }
    default: { const long double u = 1 + b2 * X; *d1 = b2 * X / u; *d2 = b1 * X / (u * u); break; }
    }
}

struct Residuals {
    int which;
    bool operator()(const double *b, double *r) const
    {
        for (int i = 0; i < 14; ++i)
            r[i] = ys[i] - model<double>(which, b[0], b[1], xs[i]);
        // Tells Ceres that the evaluation succeeded.
        return true;
    }
};

void kvt_residuals(const double *b, double *r, void *p)
{
    (*static_cast<const Residuals *>(p))(b, r);
}

// Expects J row by row, 14 rows of 2. Each column is scaled by itself: the b1 derivatives stay
// below 1 while those in b2 reach the order of 10^5, so a common scale would hide errors in the
// first column.
double error_of(int which, const double *b, const double *J)
{
    double worst = 0;
    long double big[2] = {0, 0}, err[2] = {0, 0};
    for (int i = 0; i < 14; ++i) {
        long double d[2];
        truth(which, b[0], b[1], xs[i], d, d + 1);
        for (int j = 0; j < 2; ++j) {
            big[j] = std::max(big[j], std::fabs(d[j]));
            // The residual's derivative is minus the model's, so a perfect entry cancels d: -2.999
            // against 3 is an error of 0.001. The sum is taken in long double to keep rounding out
            // of it.
            err[j] = std::max(err[j], std::fabs(static_cast<long double>(J[i * 2 + j]) + d[j]));  /* r = y - model */
        }
    }
    for (int j = 0; j < 2; ++j)
        worst = std::max(worst, static_cast<double>(err[j] / big[j]));
    return worst;
}

} // namespace

int main()
{
    const char *names[4] = {"Misra1a", "Misra1b", "Misra1c", "Misra1d"};
    /* Certified values, NIST start 1, start 2. */
    const double points[4][3][2] = {
        {{2.3894212918e+02, 5.5015643181e-04}, {500, 1e-4}, {250, 5e-4}},
        {{3.3799746163e+02, 3.9039091287e-04}, {500, 1e-4}, {300, 2e-4}},
        {{6.3642725809e+02, 2.0813627256e-04}, {500, 1e-4}, {600, 2e-4}},
        {{4.3736970754e+02, 3.0227324449e-04}, {500, 1e-4}, {450, 3e-4}},
    };
    std::printf("%-8s %-10s %12s %12s %12s %12s\n", "problem", "point", "kvt CENTRAL", "Ceres CENTRAL", "kvt FORWARD",
                "Ceres FORWARD");
    double worst_ratio = 0;
    for (int w = 0; w < 4; ++w)
        for (int p = 0; p < 3; ++p) {
            const double *b = points[w][p];
            Residuals res{w};
            // Order: kvt CENTRAL, Ceres CENTRAL, kvt FORWARD, Ceres FORWARD; rule fills places 2
            // rule and 2 rule + 1.
            double e[4];
            for (int rule = 0; rule < 2; ++rule) {
                kvt_multifunction f{kvt_residuals, nullptr, 2, 14, &res};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = rule == 0 ? KVT_DERIV_METHOD_CENTRAL : KVT_DERIV_METHOD_FORWARD;
                double J[28], E[28], work[4096];
                kvt_deriv_jacobian(&f, b, &o, J, E, work, 4096);
                e[2 * rule] = error_of(w, b, J);
                double Jc[28], r[14];
                // Ceres takes one pointer per parameter block; b1 and b2 form a single block, so
                // there is one Jacobian pointer too.
                const double *params[1] = {b};
                double *jacs[1] = {Jc};
                if (rule == 0) {
                    // The rule is a template argument, hence a branch for each. The cost function
                    // owns the functor by default and deletes it.
                    ceres::NumericDiffCostFunction<Residuals, ceres::CENTRAL, 14, 2> c(new Residuals{w});
                    c.Evaluate(params, r, jacs);
                } else {
                    ceres::NumericDiffCostFunction<Residuals, ceres::FORWARD, 14, 2> c(new Residuals{w});
                    c.Evaluate(params, r, jacs);
                }
                e[2 * rule + 1] = error_of(w, b, Jc);
            }
            // Above 1 means that kvt had the larger CENTRAL error at some point.
            worst_ratio = std::max(worst_ratio, e[0] / e[1]);
            std::printf("%-8s %-10s %12.3g %12.3g %12.3g %12.3g\n", names[w],
                        p == 0 ? "certified" : (p == 1 ? "start 1" : "start 2"), e[0], e[1], e[2], e[3]);
        }
    std::printf("largest kvt CENTRAL / Ceres CENTRAL error: %.3g\n", worst_ratio);
    return 0;
}

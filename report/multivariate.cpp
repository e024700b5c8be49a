// SPDX-License-Identifier: MIT
// The multivariate entry points (kvt_deriv_gradient, _jacobian, _hessian):
// each method's evaluations, largest relative error and coverage on a
// quadratic form, Rosenbrock's function, a smooth function of 10 variables
// and a Jacobian of f: R^4 -> R^3, against values in long double.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support.hpp"

namespace report {

namespace {

// Runs the central, forward and adaptive methods on four problems whose derivatives are known, and
// prints markdown rows comparing the results with long double truths. Each case wraps a plain
// function in MvCounted, sizes the workspace, calls the gradient, Hessian or Jacobian entry point
// and then compares entry by entry. The row lambda prints the figures and also stores them in the
// vector of tallies. After the last case those tallies are summed by method into a second table,
// so a case that bypassed row would be missing from the totals.
struct MvTally {
    std::string name;
    int method;
    double worst = 0;   // largest |error| / scale of the case
    // An entry is covered when its reported error is at least its actual error.
    long entries = 0, covered = 0, evaluations = 0;
};

// Adapter between a plain function and the library's callback with a context pointer. The object
// is that context, so it must outlive the library call. A new object for each call starts the
// count again from 0.
struct MvCounted {
    void (*g)(const double *, double *);
    long n = 0;
    static void call(const double *x, double *fx, void *p)
    {
        auto *c = static_cast<MvCounted *>(p);
        ++c->n;
        c->g(x, fx);
    }
};

// Dense A for the quadratic form, fixed: A_ij = sin(3i + j + 1) + (i == j ? 2 : 0).
constexpr int qn = 10;
// A is not symmetric: A_01 is sin(2) but A_10 is sin(4). The index order therefore matters
// wherever A or its transpose is applied.
double qa(int i, int j) { return std::sin(3.0 * i + j + 1.0) + (i == j ? 2.0 : 0.0); }
void quadratic_form(const double *x, double *fx)
{
    // 1/2 x^T (A^T A) x = 1/2 |A x|^2
    double s = 0;
    // Each pass forms one component of A x and adds its square, so A^T A is never built.
    for (int i = 0; i < qn; ++i) {
        double r = 0;
        for (int j = 0; j < qn; ++j)
            r += qa(i, j) * x[j];
        s += r * r;
    }
    fx[0] = 0.5 * s;
}
void rosenbrock105(const double *x, double *fx)
{
    const double a = 1 - x[0], b = x[1] - x[0] * x[0];
    fx[0] = a * a + 105 * (b * b);
}
// sum sin(x_i) cos(x_{i+1}) + sum exp(x_i / 10), n = 10
void smooth10(const double *x, double *fx)
{
    double s = 0;
    for (int i = 0; i + 1 < qn; ++i)
        s += std::sin(x[i]) * std::cos(x[i + 1]);
    for (int i = 0; i < qn; ++i)
        s += std::exp(0.1 * x[i]);
    fx[0] = s;
}
// The Hessian is tridiagonal, because x_i shares a term only with its two neighbours. H must hold
// qn * qn values, row by row.
void smooth10_hessian(const double *x, long double *H)
{
    // The loop below writes three diagonals only, so the other entries must be cleared first.
    for (int i = 0; i < qn * qn; ++i)
        H[i] = 0;
    for (int i = 0; i < qn; ++i) {
        // x_i occurs in its own exponential, in the sine paired with x_{i+1} and in the cosine
        // paired with x_{i-1}. The end variables lack one neighbour, hence the two tests.
        long double d = 0.01L * std::exp(0.1L * x[i]);
        if (i + 1 < qn)
            d += -std::sin((long double)x[i]) * std::cos((long double)x[i + 1]);
        if (i > 0)
            d += -std::sin((long double)x[i - 1]) * std::cos((long double)x[i]);
        H[i * qn + i] = d;
        if (i + 1 < qn) {
            // The mixed derivative goes into both triangles: for i = 0 it fills H[1] and H[10].
            const long double m = -std::cos((long double)x[i]) * std::sin((long double)x[i + 1]);
            H[i * qn + i + 1] = H[(i + 1) * qn + i] = m;
        }
    }
}
// A Jacobian case: f: R^4 -> R^3.
void mixed4(const double *x, double *fx)
{
    fx[0] = std::exp(0.5 * x[0]) * std::sin(x[1]) + x[2] * x[3] * x[3];
    fx[1] = std::log(1 + x[0] * x[0]) + std::cos(x[2] - x[3]);
    fx[2] = x[0] / (1 + x[1] * x[1] + x[3] * x[3]);
}
// J is row-major with one row per output, so entry (i, j) is at 4i + j. The two zeros are exact:
// fx[1] does not depend on x1, nor fx[2] on x2.
void mixed4_jacobian(const double *x, long double *J)
{
    const long double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    const long double e = std::exp(0.5L * x0), q = 1 + x1 * x1 + x3 * x3;
    const long double r[12] = {0.5L * e * std::sin(x1), e * std::cos(x1), x3 * x3, 2 * x2 * x3,
                               2 * x0 / (1 + x0 * x0), 0, -std::sin(x2 - x3), std::sin(x2 - x3),
                               1 / q, -2 * x0 * x1 / (q * q), 0, -2 * x0 * x3 / (q * q)};
    for (int i = 0; i < 12; ++i)
        J[i] = r[i];
}

} // namespace

void multivariate_report(FILE *out)
{
    // Parallel to names below: the index mi picks from both, so the two arrays must keep the same
    // order.
    const int methods[] = {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_ADAPTIVE};
    const char *const names[] = {"central", "forward", "adaptive"};
    std::vector<MvTally> all;
    std::fprintf(out, "| case | method | evaluations | largest relative error | entries covered |\n"
                      "|---|---|---|---|---|\n");
    auto row = [&](const char *what, int mi, long evals, double worst, long covered, long entries) {
        std::fprintf(out, "| %s | %s | %ld | %.2e | %ld / %ld |\n", md(what).c_str(), names[mi], evals, worst, covered, entries);
        // The initialiser follows the field order of MvTally, where entries comes before covered,
        // the reverse of the lambda's parameters.
        all.push_back({what, methods[mi], worst, entries, covered, evals});
    };
    // 1. The gradient of the quadratic form at x = 3 (1, ..., 1); truth A^T A x in long double.
    {
        double x[qn];
        for (double &v : x)
            v = 3.0;
        long double truth[qn];
        // Component j of A^T (A x). The entries of A are computed in double and then widened, so
        // the truth belongs to the same matrix that quadratic_form uses.
        for (int j = 0; j < qn; ++j) {
            long double g = 0;
            for (int i = 0; i < qn; ++i) {
                long double r = 0;
                for (int k = 0; k < qn; ++k)
                    r += (long double)qa(i, k) * x[k];
                g += (long double)qa(i, j) * r;
            }
            truth[j] = g;
        }
        for (int mi = 0; mi < 3; ++mi) {
            MvCounted c{quadratic_form};
            const kvt_multifunction f = {MvCounted::call, nullptr, qn, 1, &c};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = methods[mi];
            // The workspace size depends on f and o, so the method has to be set before this
            // query.
            std::vector<double> w(kvt_deriv_gradient_work_size(&f, &o)), g(qn), e(qn);
            kvt_deriv_gradient(&f, x, &o, g.data(), e.data(), w.data(), w.size());
            double worst = 0;
            long cov = 0;
            for (int j = 0; j < qn; ++j) {
                // Subtracting in long double keeps the comparison itself from adding a double
                // rounding error.
                const double err = (double)std::fabs((long double)g[j] - truth[j]);
                worst = std::max(worst, err / (double)std::fabs(truth[j]));
                // Adds 1 when the reported error reaches the actual one. A NaN on either side
                // compares false and counts as not covered.
                cov += e[j] >= err;
            }
            row("gradient of x^T (A^T A) x / 2, n = 10, x = 3 (1, ..., 1)", mi, c.n, worst, cov, qn);
        }
    }
    // 2. Hessians: Rosenbrock-105 at (1, 1) and smooth10 at x_i = 0.1 (i + 1).
    {
        const double x[2] = {1.0, 1.0};
        // By hand: f_xx = 2 - 420 y + 1260 x^2 = 842, f_xy = -420 x = -420 and f_yy = 210 at (1,
        // 1). None is 0, so each entry can be divided by its own truth.
        const long double truth[4] = {842, -420, -420, 210};
        for (int mi = 0; mi < 3; ++mi) {
            MvCounted c{rosenbrock105};
            const kvt_multifunction f = {MvCounted::call, nullptr, 2, 1, &c};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = methods[mi];
            std::vector<double> w(kvt_deriv_hessian_work_size(&f, &o)), H(4), e(4);
            kvt_deriv_hessian(&f, x, &o, H.data(), e.data(), w.data(), w.size());
            double worst = 0;
            long cov = 0;
            for (int i = 0; i < 4; ++i) {
                const double err = (double)std::fabs((long double)H[i] - truth[i]);
                worst = std::max(worst, err / (double)std::fabs(truth[i]));
                cov += e[i] >= err;
            }
            row("Hessian of (1 - x)^2 + 105 (y - x^2)^2 at (1, 1)", mi, c.n, worst, cov, 4);
        }
        double y[qn];
        for (int i = 0; i < qn; ++i)
            y[i] = 0.1 * (i + 1);
        long double T[qn * qn];
        smooth10_hessian(y, T);
        // Most entries of this Hessian are exactly 0, so the largest magnitude serves as the
        // common scale.
        long double big = 0;
        for (long double v : T)
            big = std::max(big, std::fabs(v));
        for (int mi = 0; mi < 3; ++mi) {
            MvCounted c{smooth10};
            const kvt_multifunction f = {MvCounted::call, nullptr, qn, 1, &c};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = methods[mi];
            std::vector<double> w(kvt_deriv_hessian_work_size(&f, &o)), H(qn * qn), e(qn * qn);
            kvt_deriv_hessian(&f, y, &o, H.data(), e.data(), w.data(), w.size());
            double worst = 0;
            long cov = 0;
            for (int i = 0; i < qn * qn; ++i) {
                const double err = (double)std::fabs((long double)H[i] - T[i]);
                worst = std::max(worst, err / (double)big);  // zero entries: relative to the largest
                cov += e[i] >= err;
            }
            row("Hessian of sum sin x_i cos x_i+1 + sum e^(x_i/10), n = 10 (error / max |H|)", mi, c.n, worst, cov,
                qn * qn);
        }
    }
    // 3. A 3 x 4 Jacobian at points of several sizes.
    {
        const double points[][4] = {{0.3, -1.2, 2.0, 0.7}, {1e-3, 5.0, -3.0, 0.2}, {40.0, 0.01, 100.0, -7.0},
                                    {-2.5, 1e3, 0.5, 1e-4}};
        for (int mi = 0; mi < 3; ++mi) {
            long evals = 0, cov = 0, entries = 0;
            double worst = 0;
            for (const auto &x : points) {
                // A fresh counter for each point; the counts are added up in evals and averaged
                // over the four points when the row is printed.
                MvCounted c{mixed4};
                const kvt_multifunction f = {MvCounted::call, nullptr, 4, 3, &c};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = methods[mi];
                std::vector<double> w(kvt_deriv_jacobian_work_size(&f, &o)), J(12), e(12);
                kvt_deriv_jacobian(&f, x, &o, J.data(), e.data(), w.data(), w.size());
                long double T[12];
                mixed4_jacobian(x, T);
                long double big = 0;
                for (long double v : T)
                    big = std::max(big, std::fabs(v));
                for (int i = 0; i < 12; ++i) {
                    const double err = (double)std::fabs((long double)J[i] - T[i]);
                    // The floor keeps zero and tiny entries from dividing by almost nothing. At
                    // the first point the largest entry is 2 x2 x3 = 2.8, so no divisor there is
                    // below 0.0028.
                    worst = std::max(worst, err / (double)std::max(std::fabs(T[i]), 1e-3L * big));
                    cov += e[i] >= err;
                    ++entries;
                }
                evals += c.n;
            }
            row("3 x 4 Jacobian at 4 points (error / max(|J_ij|, 1e-3 max |J|))", mi, evals / 4, worst, cov,
                entries);
        }
    }
    std::fprintf(out, "\n| method | entries | covered |\n|---|---|---|\n");
    for (int mi = 0; mi < 3; ++mi) {
        long e = 0, c = 0;
        // Totals weigh each entry equally, so the 100-entry Hessian counts far more than the
        // 4-entry one: 10 + 4 + 100 + 48 = 162 entries per method.
        for (const MvTally &t : all)
            if (t.method == methods[mi]) {
                e += t.entries;
                c += t.covered;
            }
        std::fprintf(out, "| %s | %ld | %.1f %% |\n", names[mi], e, 100.0 * c / e);
    }
}

} // namespace report

// SPDX-License-Identifier: MIT
// The gradient checker, kvt_deriv_check_gradient: false alarms on correct
// gradients, the smallest relative error it flags per entry, and a missing
// tiny term.
#include <cmath>
#include <cstdio>
#include <vector>

#include "support.hpp"

namespace report {

namespace {

constexpr int cn = 4;
double ck_f(const double *x)
{
    return std::exp(0.5 * x[0]) * std::sin(x[1]) + x[2] * x[3] * x[3] + std::log(1 + x[0] * x[0]) +
           1e-6 * x[1] * x[2];
}
void ck_grad(const double *x, double *g)
{
    g[0] = 0.5 * std::exp(0.5 * x[0]) * std::sin(x[1]) + 2 * x[0] / (1 + x[0] * x[0]);
    g[1] = std::exp(0.5 * x[0]) * std::cos(x[1]) + 1e-6 * x[2];
    g[2] = x[3] * x[3] + 1e-6 * x[1];
    g[3] = 2 * x[2] * x[3];
}
const double ck_scales[cn] = {1e-8, 1e-3, 1e3, 1e8};
double ck_scaled(const double *x)
{
    double s = 0;
    for (int j = 0; j < cn; ++j) {
        const double u = x[j] / ck_scales[j];
        s += (j + 1) * u * u;
    }
    return s + std::sin(x[0] / ck_scales[0] * (x[1] / ck_scales[1]));
}
void ck_scaled_grad(const double *x, double *g)
{
    const double u0 = x[0] / ck_scales[0], u1 = x[1] / ck_scales[1];
    for (int j = 0; j < cn; ++j)
        g[j] = 2 * (j + 1) * (x[j] / ck_scales[j]) / ck_scales[j];
    g[0] += std::cos(u0 * u1) * u1 / ck_scales[0];
    g[1] += std::cos(u0 * u1) * u0 / ck_scales[1];
}

struct CheckCase {
    const char *name;
    double (*f)(const double *);
    void (*g)(const double *, double *);
    const double *typical;  // the point's scale per variable
};

// Verdicts of the checker on gradient g at x (entries into e).
int run_check(double (*fn)(const double *), const double *x, const double *g, kvt_deriv_check_entry *e,
              long *evals)
{
    struct Ctx {
        double (*fn)(const double *);
        long n;
    } ctx{fn, 0};
    const kvt_multifunction f = {[](const double *p, double *fx, void *c) {
                                     auto *k = static_cast<Ctx *>(c);
                                     ++k->n;
                                     fx[0] = k->fn(p);
                                 },
                                 nullptr, cn, 1, &ctx};
    std::vector<double> work(kvt_deriv_check_gradient_work_size(&f, nullptr));
    kvt_deriv_check report;
    kvt_deriv_check_gradient(&f, x, g, nullptr, &report, e, work.data(), work.size());
    if (evals)
        *evals = ctx.n;
    return report.verdict;
}

} // namespace

void check_report(FILE *out)
{
    const double unit[cn] = {1, 1, 1, 1};
    const CheckCase cases[] = {{"exp, sin, log, polynomial (4 variables)", ck_f, ck_grad, unit},
                               {"variables scaled 1e-8 ... 1e8", ck_scaled, ck_scaled_grad, ck_scales}};
    // 1. False alarms on correct gradients at 3000 points per case, x_j =
    //    typical_j * (0.1 ... 3, both signs), from a fixed sequence; and how
    //    far the numerical error estimate understates there (actual error
    //    taken as the mismatch with the correct analytic value).
    std::fprintf(out, "| case | correct gradients checked | false alarms | undecided entries | entries whose "
                      "mismatch exceeds 1, 2, 16 times the numerical error | evaluations (median) |\n"
                      "|---|---|---|---|---|---|\n");
    for (const CheckCase &c : cases) {
        unsigned state = 2024;
        int alarms = 0, undecided = 0, over1 = 0, over2 = 0, over16 = 0;
        std::vector<double> evals;
        const int points = 3000;
        for (int k = 0; k < points; ++k) {
            double x[cn], g[cn];
            for (int j = 0; j < cn; ++j) {
                state = state * 1103515245u + 12345u;
                const double u = 0.1 + 2.9 * static_cast<double>(state >> 8) / 16777216.0;
                x[j] = c.typical[j] * ((state & 1) ? u : -u);
            }
            c.g(x, g);
            kvt_deriv_check_entry e[cn];
            long ev;
            const int v = run_check(c.f, x, g, e, &ev);
            alarms += v == KVT_DERIV_CHECK_WRONG;
            for (const auto &en : e) {
                undecided += en.verdict == KVT_DERIV_CHECK_UNDECIDED;
                over1 += en.mismatch > en.error;
                over2 += en.mismatch > 2 * en.error;
                over16 += en.mismatch > 16 * en.error;
            }
            evals.push_back(static_cast<double>(ev));
        }
        std::fprintf(out, "| %s | %d | %d | %d of %d | %d, %d, %d of %d | %.0f |\n", c.name, points, alarms, undecided,
                     cn * points, over1, over2, over16, cn * points, percentile(evals, 0.5));
    }
    // 2. The smallest relative error caught, per entry, by bisection on the
    //    relative perturbation of that entry (at one point per case).
    std::fprintf(out, "\n| case | entry | true value | smallest relative error flagged |\n|---|---|---|---|\n");
    const double x1[cn] = {0.3, -1.2, 2.0, 0.7};
    const double x2[cn] = {0.7e-8, -1.3e-3, 2.1e3, 0.4e8};
    const double *points[] = {x1, x2};
    for (int ci = 0; ci < 2; ++ci) {
        const CheckCase &c = cases[ci];
        double g[cn];
        c.g(points[ci], g);
        for (int j = 0; j < cn; ++j) {
            double lo = 1e-18, hi = 1e-2;  // lo: not flagged, hi: flagged (checked)
            auto flagged = [&](double d) {
                double b[cn];
                for (int q = 0; q < cn; ++q)
                    b[q] = g[q];
                b[j] = g[j] * (1 + d);
                kvt_deriv_check_entry e[cn];
                run_check(c.f, points[ci], b, e, nullptr);
                return e[j].verdict == KVT_DERIV_CHECK_WRONG;
            };
            if (!flagged(hi)) {
                std::fprintf(out, "| %s | %d | %.17g | not caught at 1e-2 |\n", c.name, j, g[j]);
                continue;
            }
            for (int it = 0; it < 60; ++it) {
                const double mid = std::sqrt(lo * hi);
                (flagged(mid) ? hi : lo) = mid;
            }
            std::fprintf(out, "| %s | %d | %.17g | %.2g |\n", c.name, j, g[j], hi);
        }
    }
    // 3. The missing tiny term: 1e-6 x_2 left out of entry 1 of the first case
    //    is a relative error of 1e-6 |x_2| / |g_1|.
    {
        double g[cn];
        ck_grad(x1, g);
        const double rel = 1e-6 * std::fabs(x1[2]) / std::fabs(g[1]);
        g[1] -= 1e-6 * x1[2];
        kvt_deriv_check_entry e[cn];
        run_check(ck_f, x1, g, e, nullptr);
        std::fprintf(out, "\nThe term 1e-6 x1 x2 dropped from entry 1's derivative (a relative error of %.2g): %s "
                          "(ratio %.3g).\n",
                     rel, e[1].verdict == KVT_DERIV_CHECK_WRONG ? "flagged" : "NOT flagged", e[1].ratio);
    }
}

} // namespace report

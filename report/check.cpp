// SPDX-License-Identifier: MIT
// The gradient checker, kvt_deriv_check_gradient: false alarms on correct
// gradients, the smallest relative error it flags per entry, a missing tiny
// term, and a battery of broken gradients (a tuning set the second look's
// constants were chosen on, a judging set only measured) with linear and
// nearly linear entries.
#include <cmath>
#include <cstdio>
#include <utility>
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


// ---- The battery of broken gradients ------------------------------------
// Functions of five variables written as sums of terms, each term with its
// own gradient, so that a dropped term is one term's contribution left out
// of one entry.  Linear and nearly linear terms give entries whose samples
// are exactly, or all but exactly, linear.
constexpr int bn = 5;
struct Term {
    double (*v)(const double *x);
    void (*g)(const double *x, double *g);  // adds the term's gradient
};
struct BFn {
    const char *name;
    std::vector<Term> terms;
};
double bf_value(const BFn &f, const double *x)
{
    double s = 0;
    for (const Term &t : f.terms)
        s += t.v(x);
    return s;
}
// The gradient, with term t's contribution to entry j left out when given.
void bf_grad(const BFn &f, const double *x, double *g, int drop_term = -1, int drop_entry = -1)
{
    for (int j = 0; j < bn; ++j)
        g[j] = 0;
    for (std::size_t t = 0; t < f.terms.size(); ++t) {
        double h[bn] = {0, 0, 0, 0, 0};
        f.terms[t].g(x, h);
        for (int j = 0; j < bn; ++j)
            if (!(static_cast<int>(t) == drop_term && j == drop_entry))
                g[j] += h[j];
    }
}

// The tuning set: the checker's constants were chosen on these.
const std::vector<BFn> &tune_set()
{
    static const std::vector<BFn> s = {
        {"3x0 - 2x3 + x4 + e^(x1/2) sin x2",
         {{[](const double *x) { return 3 * x[0]; }, [](const double *, double *g) { g[0] += 3; }},
          {[](const double *x) { return -2 * x[3]; }, [](const double *, double *g) { g[3] += -2; }},
          {[](const double *x) { return x[4]; }, [](const double *, double *g) { g[4] += 1; }},
          {[](const double *x) { return std::exp(0.5 * x[1]) * std::sin(x[2]); },
           [](const double *x, double *g) {
               g[1] += 0.5 * std::exp(0.5 * x[1]) * std::sin(x[2]);
               g[2] += std::exp(0.5 * x[1]) * std::cos(x[2]);
           }}}},
        {"x0 (1 + 1e-7 x0^2) + x1 x2 + log(1 + x3^2) + 2 x4 + 1e-6 sin x4",
         {{[](const double *x) { return x[0] * (1 + 1e-7 * x[0] * x[0]); },
           [](const double *x, double *g) { g[0] += 1 + 3e-7 * x[0] * x[0]; }},
          {[](const double *x) { return x[1] * x[2]; },
           [](const double *x, double *g) {
               g[1] += x[2];
               g[2] += x[1];
           }},
          {[](const double *x) { return std::log1p(x[3] * x[3]); },
           [](const double *x, double *g) { g[3] += 2 * x[3] / (1 + x[3] * x[3]); }},
          {[](const double *x) { return 2 * x[4]; }, [](const double *, double *g) { g[4] += 2; }},
          {[](const double *x) { return 1e-6 * std::sin(x[4]); },
           [](const double *x, double *g) { g[4] += 1e-6 * std::cos(x[4]); }}}},
        {"x0 + x1 + x2 + x3 + x4 - 5 + x0 x1 x2 x3 x4",
         {{[](const double *x) { return x[0] + x[1] + x[2] + x[3] + x[4] - 5; },
           [](const double *, double *g) {
               for (int j = 0; j < bn; ++j)
                   g[j] += 1;
           }},
          {[](const double *x) { return x[0] * x[1] * x[2] * x[3] * x[4]; },
           [](const double *x, double *g) {
               g[0] += x[1] * x[2] * x[3] * x[4];
               g[1] += x[0] * x[2] * x[3] * x[4];
               g[2] += x[0] * x[1] * x[3] * x[4];
               g[3] += x[0] * x[1] * x[2] * x[4];
               g[4] += x[0] * x[1] * x[2] * x[3];
           }}}},
    };
    return s;
}

// The judging set: other functions, other points; only measured.
const std::vector<BFn> &judge_set()
{
    static const std::vector<BFn> s = {
        {"x0 + x1 - 7 + x3 cos x2 + x4^3 / 3",
         {{[](const double *x) { return x[0] + x[1] - 7; },
           [](const double *, double *g) {
               g[0] += 1;
               g[1] += 1;
           }},
          {[](const double *x) { return x[3] * std::cos(x[2]); },
           [](const double *x, double *g) {
               g[2] += -x[3] * std::sin(x[2]);
               g[3] += std::cos(x[2]);
           }},
          {[](const double *x) { return x[4] * x[4] * x[4] / 3; },
           [](const double *x, double *g) { g[4] += x[4] * x[4]; }}}},
        {"atan x0 + 4 x1 + 1e-8 x1^2 + sqrt(1 + x2^2) + x3 e^-x4",
         {{[](const double *x) { return std::atan(x[0]); },
           [](const double *x, double *g) { g[0] += 1 / (1 + x[0] * x[0]); }},
          {[](const double *x) { return 4 * x[1]; }, [](const double *, double *g) { g[1] += 4; }},
          {[](const double *x) { return 1e-8 * x[1] * x[1]; },
           [](const double *x, double *g) { g[1] += 2e-8 * x[1]; }},
          {[](const double *x) { return std::sqrt(1 + x[2] * x[2]); },
           [](const double *x, double *g) { g[2] += x[2] / std::sqrt(1 + x[2] * x[2]); }},
          {[](const double *x) { return x[3] * std::exp(-x[4]); },
           [](const double *x, double *g) {
               g[3] += std::exp(-x[4]);
               g[4] += -x[3] * std::exp(-x[4]);
           }}}},
        {"x0 x1 - x2 + 10 x3 + sinh(0.3 x4) + 1e-5 x2 x3 + 0.1 x4",
         {{[](const double *x) { return x[0] * x[1]; },
           [](const double *x, double *g) {
               g[0] += x[1];
               g[1] += x[0];
           }},
          {[](const double *x) { return -x[2]; }, [](const double *, double *g) { g[2] += -1; }},
          {[](const double *x) { return 10 * x[3]; }, [](const double *, double *g) { g[3] += 10; }},
          {[](const double *x) { return std::sinh(0.3 * x[4]); },
           [](const double *x, double *g) { g[4] += 0.3 * std::cosh(0.3 * x[4]); }},
          {[](const double *x) { return 1e-5 * x[2] * x[3]; },
           [](const double *x, double *g) {
               g[2] += 1e-5 * x[3];
               g[3] += 1e-5 * x[2];
           }},
          {[](const double *x) { return 0.1 * x[4]; }, [](const double *, double *g) { g[4] += 0.1; }}}},
    };
    return s;
}

struct Tallies {
    long correct = 0, alarms = 0, broken = 0, detectable = 0, flagged = 0, flagged_detectable = 0, negligible = 0;
    long evals_correct = 0;
    double worst_missed = 0;  // the largest relative error among detectable entries not flagged
};

// One check of gradient b at x; e receives the entries; returns evaluations.
long check_b(const BFn &fn, const double *x, const double *b, kvt_deriv_check_entry *e)
{
    struct Ctx {
        const BFn *fn;
        long n;
    } ctx{&fn, 0};
    const kvt_multifunction f = {[](const double *p, double *fx, void *c) {
                                     auto *k = static_cast<Ctx *>(c);
                                     ++k->n;
                                     fx[0] = bf_value(*k->fn, p);
                                 },
                                 nullptr, bn, 1, &ctx};
    std::vector<double> work(kvt_deriv_check_gradient_work_size(&f, nullptr));
    kvt_deriv_check report;
    kvt_deriv_check_gradient(&f, x, b, nullptr, &report, e, work.data(), work.size());
    return ctx.n;
}

// "Negligible in its row": entry j's effect over its variable's scale s_j
// (|x_j|, as the checker takes it), |g_j| s_j, is at most 2^-14 (6.1e-5)
// of the row's size max(|f(x)|, max_k |g_k| s_k).  An error of 1e-8
// relative in such an entry moves f by at most 2^-40 of the row's size over
// the variable's whole scale: 4096 of the row's ulps, about what f's own
// rounding leaves to any difference quotient at steps below the scale.
bool negligible(const double *g, const double *x, double fx, int j)
{
    double size = std::fabs(fx);
    for (int k = 0; k < bn; ++k)
        size = std::fmax(size, std::fabs(g[k]) * std::fabs(x[k]));
    return !(std::fabs(g[j]) * std::fabs(x[j]) > 0x1p-14 * size);
}

Tallies run_battery(const std::vector<BFn> &set, unsigned seed, int points, FILE *detail)
{
    Tallies t;
    unsigned state = seed;
    for (const BFn &fn : set)
        for (int p = 0; p < points; ++p) {
            double x[bn], g[bn];
            for (int j = 0; j < bn; ++j) {
                state = state * 1103515245u + 12345u;
                const double u = 0.1 + 2.9 * static_cast<double>(state >> 8) / 16777216.0;
                x[j] = (state & 1) ? u : -u;
            }
            bf_grad(fn, x, g);
            const double fx = bf_value(fn, x);
            kvt_deriv_check_entry e[bn];
            t.evals_correct += check_b(fn, x, g, e);
            ++t.correct;
            bool alarm = false;
            for (const auto &en : e)
                alarm = alarm || en.verdict == KVT_DERIV_CHECK_WRONG;
            t.alarms += alarm;
            // The broken gradients at x.
            std::vector<std::vector<double>> broken;
            auto with = [&](auto change) {
                std::vector<double> b(g, g + bn);
                change(b);
                broken.push_back(b);
            };
            for (int j = 0; j < bn; ++j) {
                for (double d = 1e-8; d < 2e-2; d *= 10)
                    for (double s : {1.0, -1.0})
                        with([&](std::vector<double> &b) { b[j] = g[j] * (1 + s * d); });
                with([&](std::vector<double> &b) { b[j] = -g[j]; });
                for (int k = j + 1; k < bn; ++k)
                    with([&](std::vector<double> &b) { std::swap(b[j], b[k]); });
                for (std::size_t term = 0; term < fn.terms.size(); ++term)
                    with([&](std::vector<double> &b) { bf_grad(fn, x, b.data(), static_cast<int>(term), j); });
            }
            for (const std::vector<double> &b : broken) {
                check_b(fn, x, b.data(), e);
                for (int j = 0; j < bn; ++j) {
                    if (b[j] == g[j])
                        continue;
                    ++t.broken;
                    const double rel = std::fabs(b[j] - g[j]) / std::fabs(g[j]);
                    const bool flag = e[j].verdict == KVT_DERIV_CHECK_WRONG;
                    t.flagged += flag;
                    if (!(rel >= 0x1.5798ebp-27))  // 9.999998607e-09: a perturbation of 1e-8 that rounds below counts
                        continue;
                    if (negligible(g, x, fx, j)) {
                        ++t.negligible;
                        continue;
                    }
                    ++t.detectable;
                    t.flagged_detectable += flag;
                    if (!flag) {
                        t.worst_missed = std::fmax(t.worst_missed, rel);
                        if (detail)
                            std::fprintf(detail, "missed: %s x=(%g %g %g %g %g) entry %d g=%.17g b=%.17g rel=%.3g "
                                                 "numerical=%.17g error=%.3g allowed=%.3g\n",
                                         fn.name, x[0], x[1], x[2], x[3], x[4], j, g[j], b[j], rel, e[j].numerical,
                                         e[j].error, e[j].allowed);
                    }
                }
            }
        }
    return t;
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
    // 4. The battery of broken gradients: at 300 points per function
    //    (x_j = +-(0.1 ... 3)), every entry perturbed by a relative 1e-8 ...
    //    1e-2 (both signs), flipped, swapped with every other entry, and each
    //    term's contribution dropped from it; and the correct gradient.
    std::fprintf(out, "\n| set | functions x points | correct gradients: false alarms | evaluations per check "
                      "(mean) | broken entries flagged | detectable flagged (1e-8 relative and up, not negligible) "
                      "| negligible entries broken | largest relative error missed |\n|---|---|---|---|---|---|---|---|\n");
    const int per_function = 300;
    const struct {
        const char *name;
        const std::vector<BFn> *set;
        unsigned seed;
    } sets[] = {{"tuning", &tune_set(), 2024u}, {"judging", &judge_set(), 7u}};
    for (const auto &st : sets) {
        const Tallies t = run_battery(*st.set, st.seed, per_function, nullptr);
        std::fprintf(out, "| %s | %zu x %d | %ld of %ld | %.1f | %ld of %ld | %ld of %ld | %ld | %.2g |\n", st.name,
                     st.set->size(), per_function, t.alarms, t.correct,
                     static_cast<double>(t.evals_correct) / static_cast<double>(t.correct), t.flagged, t.broken,
                     t.flagged_detectable, t.detectable, t.negligible, t.worst_missed);
    }
}

} // namespace report

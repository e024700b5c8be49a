// SPDX-License-Identifier: MIT
// The adaptive method, kvt_deriv_adaptive: order 1 on the battery (where its
// constants were chosen) and on cases that played no part in that, orders 1
// to 4, named cases, every case where its estimate understates, and its
// error against its evaluations beside every other method's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "support.hpp"

namespace report {

namespace {

// The adaptive method's table: also the median evaluations, the median
// tightness of the estimate and the confident wrong answers (actual error
// above 1e-8 relative with a smaller reported error).
void print_adaptive(FILE *out, const std::vector<Tally> &ts)
{
    // The eight headings here and the eight values printed per tally below must stay in the same
    // order, since nothing else ties a number to its column.
    std::fprintf(out, "| method | cases | median rel. error | 95th pct. rel. error | coverage | "
                      "reported/actual (median) | confident wrong | evaluations (median) |\n"
                      "|---|---|---|---|---|---|---|---|\n");
    for (const Tally &t : ts) {
        std::vector<double> rel, tight, evals;
        int covered = 0, wrong = 0;
        for (const Sample &s : t.s) {
            rel.push_back(s.rel);
            // NaN does not order against other numbers, so such a sample is left out of the
            // tightness median. That median can therefore rest on fewer samples than the cases
            // column shows.
            if (!std::isnan(s.tight))
                tight.push_back(s.tight);
            evals.push_back(s.evals);
            covered += s.covered;
            // The bools add 0 or 1. A sample with relative error 1e-12 and a smaller reported
            // error lowers coverage but is not counted here; one at 1e-6 does both.
            wrong += !s.covered && s.rel > 1e-8;
        }
        std::fprintf(out, "| %s | %zu | %.2e | %.2e | %.1f %% | %.3g | %d | %.0f |\n", md(t.name).c_str(),
                     t.s.size(), percentile(rel, 0.5), percentile(rel, 0.95),
                     100.0 * covered / static_cast<double>(t.s.size()), percentile(tight, 0.5), wrong,
                     percentile(evals, 0.5));
    }
}

} // namespace

// tables.md, the adaptive method's part.
void adaptive_tables(FILE *out, const std::vector<double> &xs)
{
    std::vector<Tally> ad_tuned, ad_untuned, ad_orders;
    // Appends seven rows to the given list: five option sets of the adaptive method, then two
    // Boost orders. Each row walks the same functions and points through the same usable() filter,
    // so the rows compare like with like.
    auto adaptive_rows = [&](const std::vector<double> &pts, const Fn *fns, std::size_t nf, const char *tag,
                             std::vector<Tally> &into) {
        // The arguments of opts are order, direction, max_evaluations and rel_tol, as the row
        // names show; a zero in the last two keeps the default.
        const struct { const char *name; kvt_deriv_options o; } rows[] = {
            {"central, defaults", opts(1, 0, 0, 0)},
            {"forward", opts(1, 1, 0, 0)},
            {"backward", opts(1, -1, 0, 0)},
            {"central, max_evaluations = 8", opts(1, 0, 8, 0)},
            {"central, rel_tol = 1e-6", opts(1, 0, 0, 1e-6)},
        };
        for (const auto &row : rows) {
            Tally t{std::string("kvt_deriv_adaptive ") + row.name + " (" + tag + ")", {}};
            for (std::size_t i = 0; i < nf; ++i)
                for (double x : pts) {
                    // Filled in by usable(), and read only after it has returned true.
                    double truth;
                    if (usable(fns[i], x, truth))
                        t.s.push_back(measure_adaptive(fns[i], x, truth, row.o));
                }
            into.push_back(t);
        }
        for (int order : {4, 6}) {
            Tally t{std::string("Boost, order ") + std::to_string(order) + " (" + tag + ")", {}};
            for (std::size_t i = 0; i < nf; ++i)
                for (double x : pts) {
                    double truth;
                    // The order is a template argument and must be known at compile time, so the
                    // loop variable can only choose between two instantiations. Another order in
                    // the list above needs its own branch here, or it would be measured as order
                    // 6.
                    if (usable(fns[i], x, truth))
                        t.s.push_back(order == 4 ? measure_boost<4>(fns[i], x, truth) : measure_boost<6>(fns[i], x, truth));
                }
            into.push_back(t);
        }
    };
    adaptive_rows(xs, functions.data(), functions.size(), "battery", ad_tuned);
    adaptive_rows(untuned_abscissae(), untuned.data(), untuned.size(), "untuned", ad_untuned);
    // Four orders times two directions give eight rows, each pooling all the functions in higher.
    for (int order = 1; order <= 4; ++order)
        for (int direction : {0, 1}) {
            Tally t{"order " + std::to_string(order) + (direction ? ", forward" : ", central"), {}};
            for (const Higher &h : higher)
                for (double x : xs) {
                    if (h.positive_only && x <= 0)
                        continue;
                    const double truth = h.d(order, x);
                    // The error is judged relative to truth, so values that are zero, nearly zero
                    // or close to overflow are dropped. For exp at x = 1.3e6 the derivative is
                    // infinite, and at -1.3e6 it underflows to 0; neither case is counted.
                    if (!std::isfinite(truth) || std::fabs(truth) < 1e-300 || std::fabs(truth) > 1e300)
                        continue;
                    const Fn fn{h.name, h.f, nullptr, false};
                    t.s.push_back(measure_adaptive(fn, x, truth, opts(order, direction, 0, 0)));
                }
            ad_orders.push_back(t);
        }

    // Named cases from the targets.
    struct Named { std::string what; double value, truth; long evals; double abserr; };
    std::vector<Named> named;
    {
        // The denominator vanishes near t = 0.877, so this function has a pole only about 0.12
        // from the point 1 where it is differentiated.
        auto g = [](double t) { return std::exp(t) / (std::sin(t) - t * t); };
        // The budget 0 means the default limit, though the label prints it literally as
        // "max_evaluations = 0".
        for (int budget : {10, 0}) {
            kvt_deriv_options o = opts(1, 0, budget, 0);
            const kvt::result d = kvt::derivative(g, 1.0, o);
            named.push_back({"e^x/(sin x - x^2) at 1, max_evaluations = " + std::to_string(budget), d.value,
                             140.73773557129658, d.evaluations, d.abserr});
        }
        kvt_deriv_options o = opts(1, 0, 10, 0);
        // This is 0.015625, an exact power of two and about an eighth of the distance to the pole.
        // It is set separately because opts takes no step.
        o.step = 0x1p-6;
        const kvt::result d = kvt::derivative(g, 1.0, o);
        named.push_back({"e^x/(sin x - x^2) at 1, max_evaluations = 10, step = 2^-6", d.value,
                         140.73773557129658, d.evaluations, d.abserr});
        for (double x : {1e-6, 1e-3}) {
            kvt_deriv_options b = opts(1, 0, 0, 0);
            // Both functions below are undefined for negative arguments, and at x = 1e-6 even a
            // tiny step to the left would cross zero.
            b.lower = 0;
            const kvt::result s1 = kvt::derivative([](double t) { return std::sqrt(t); }, x, b);
            // std::to_string prints six decimals, so 1e-6 appears as 0.000001; a smaller abscissa
            // would show as 0.000000. The true values at 1e-6 are 500 for sqrt' and 1e6 for log'.
            named.push_back({"sqrt' at " + std::to_string(x) + ", lower = 0", s1.value, 0.5 / std::sqrt(x),
                             s1.evaluations, s1.abserr});
            const kvt::result l1 = kvt::derivative([](double t) { return std::log(t); }, x, b);
            named.push_back({"log' at " + std::to_string(x) + ", lower = 0", l1.value, 1 / x, l1.evaluations,
                             l1.abserr});
        }
    }

    // Where the adaptive method understates, on both sets.
    struct Miss { const char *fn; const char *set; double x, rel, actual, reported; };
    std::vector<Miss> misses;
    // Each tuple holds its own copy of the abscissae, so the vector returned by
    // untuned_abscissae() lives through the loop. Both tuples must deduce to the same type for the
    // braced list to compile.
    for (const auto &[fns, nf, pts, set] :
         {std::tuple{functions.data(), functions.size(), xs, "battery"},
          std::tuple{untuned.data(), untuned.size(), untuned_abscissae(), "untuned"}})
        for (std::size_t i = 0; i < nf; ++i)
            for (double x : pts) {
                double truth;
                if (!usable(fns[i], x, truth))
                    continue;
                const Sample smp = measure_adaptive(fns[i], x, truth, opts(1, 0, 0, 0));
                if (!smp.covered)
                    misses.push_back({fns[i].name, set, x, smp.rel, smp.rel * std::fabs(truth),
                                      smp.rel * std::fabs(truth) / smp.over});
            }

    // Printing starts only after all the measuring above, so the order of the sections is set here
    // alone.
    std::fprintf(out, "\n### The adaptive method, order 1, on the battery (its constants were chosen here)\n\n");
    print_adaptive(out, ad_tuned);
    std::fprintf(out, "\n### The adaptive method, order 1, on cases not used in tuning\n\n");
    print_adaptive(out, ad_untuned);
    std::fprintf(out, "\n### The adaptive method, orders 1 to 4 (exp, sin, log, 1/x, exp(-x/2) at the battery's abscissae)\n\n");
    print_adaptive(out, ad_orders);
    std::fprintf(out, "\n### Named cases\n\n| case | estimate | relative error | reported error | evaluations |\n"
                      "|---|---|---|---|---|\n");
    for (const Named &n : named)
        std::fprintf(out, "| %s | %.17g | %.2e | %.2e | %ld |\n", md(n.what).c_str(), n.value,
                     std::fabs(n.value - n.truth) / std::fabs(n.truth), n.abserr, n.evals);
    std::fprintf(out, "\n### Every case where the adaptive method (defaults) understates\n\n"
                      "| function | set | x | relative error | actual | reported |\n|---|---|---|---|---|---|\n");
    for (const Miss &m : misses)
        std::fprintf(out, "| %s | %s | %.3g | %.2e | %.3g | %.3g |\n", md(m.fn).c_str(), m.set, m.x, m.rel,
                     m.actual, m.reported);
    if (misses.empty())
        std::fprintf(out, "| (none) | | | | | |\n");
}

// Accuracy against evaluations: every method's median and 95th percentile
// relative error over the battery (one call per case) against its mean
// evaluations per call; the adaptive method as a curve over max_evaluations,
// and once at its defaults.
bool error_vs_evaluations(const std::string &dir, const std::vector<double> &xs, const std::vector<Tally> &peers)
{
    // Opened before anything is measured, so an unwritable directory fails at once.
    FILE *ev = std::fopen((dir + "/error-vs-evaluations.dat").c_str(), "w");
    if (!ev) {
        std::perror("error-vs-evaluations.dat");
        return false;
    }
    // Writes one data line: mean evaluations, median error, 95th percentile error and the quoted
    // label. The mean differs from the tables, which give median evaluations.
    auto summary = [&](const Tally &t) {
        std::vector<double> rel;
        double evals = 0;
        for (const Sample &s : t.s) {
            rel.push_back(s.rel);
            evals += s.evals;
        }
        std::fprintf(ev, "%.4f %.6e %.6e \"%s\"\n", evals / static_cast<double>(t.s.size()),
                     percentile(rel, 0.5), percentile(rel, 0.95), t.name.c_str());
    };
    // The tally comes back without a name; the caller must set one before summary prints it as the
    // label.
    auto adaptive_tally = [&](const kvt_deriv_options &o) {
        Tally t{"", {}};
        for_each_case(xs, [&](const Fn &fn, double x, double truth) { t.s.push_back(measure_adaptive(fn, x, truth, o)); });
        return t;
    };
    // The ranges in the names are plain text, so a change to a budget list must be repeated there.
    const struct { const char *name; int direction; std::vector<int> budgets; } curves_ev[] = {
        {"kvt adaptive, central, max_evaluations = 3 ... 41", 0, {3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 32, 41}},
        {"kvt adaptive, forward, max_evaluations = 3 ... 21", 1, {3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 21}},
    };
    for (const auto &cv : curves_ev) {
        std::fprintf(ev, "# %s\n# evaluations median p95 label\n", cv.name);
        for (int b : cv.budgets) {
            Tally t = adaptive_tally(opts(1, cv.direction, b, 0));
            t.name = "max_evaluations = " + std::to_string(b);
            summary(t);
        }
        // Two blank lines end a gnuplot data set, which lets a plot pick each curve by its index.
        std::fprintf(ev, "\n\n");
    }
    std::fprintf(ev, "# single points\n# evaluations median p95 label\n");
    Tally ad_default = adaptive_tally(opts(1, 0, 0, 0)), ad_tol = adaptive_tally(opts(1, 0, 0, 1e-6));
    ad_default.name = "kvt adaptive, defaults";
    ad_tol.name = "kvt adaptive, rel_tol = 1e-6";
    // Peers are chosen by position, so this depends on the order in which the caller built them
    // and needs at least eight; peers[2] is not plotted. The list holds pointers, so the two
    // adaptive tallies must stay alive until the loop ends.
    const std::initializer_list<const Tally *> points = {&ad_default, &ad_tol,  &peers[0], &peers[1], &peers[3],
                                                         &peers[4],   &peers[5], &peers[6], &peers[7]};
    for (const Tally *t : points)
        summary(*t);
    std::fclose(ev);
    return true;
}

} // namespace report

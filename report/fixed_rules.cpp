// SPDX-License-Identifier: MIT
// The fixed rules, kvt_deriv_central, _forward and _backward: the battery
// over the step grid (absolute and relative steps), one call per case at the
// default step beside Boost.Math's finite differences and the textbook rule,
// the default step's sweep, where the error estimate understates, the
// error-against-step curves, and what the step refinement really does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace report {

namespace {

// The order matters: error_vs_step loops over this table to write its columns and its nan markers,
// and the column header there names central, forward and backward in this order.
const struct {
    const char *name;
    entry_fn e;
} entries[] = {{"kvt central", kvt_deriv_central}, {"kvt forward", kvt_deriv_forward},
               {"kvt backward", kvt_deriv_backward}};

// f(t) through a record that turns every evaluation after the fourth into
// NaN: the refinement then fails, and the entry returns its first pass.
struct FirstPass {
    // fn is called with both t and x, because a function of the battery may depend on the case's
    // abscissa, as the pole at 0.999 x does. n counts evaluations and is never reset, so each call
    // of a rule needs a fresh record.
    const Fn *fn;
    double x;
    int n;
};
// The count is raised before the test, so calls 1 to 4 return f(t) and call 5 is the first to
// return NaN. This rests on a rule spending exactly four evaluations on its first pass; if that
// number changes, the 4 here and the tests for 8 evaluations further down must change with it.
double first_pass_only(double t, void *p)
{
    auto *c = static_cast<FirstPass *>(p);
    return ++c->n > 4 ? NAN : c->fn->f(t, c->x);
}

} // namespace

// One call per case: kvt with its default step, the peers.
std::vector<Tally> one_call_per_case(const std::vector<double> &xs)
{
    Tally d_c{"kvt::deriv_central(f, x), default step", {}}, d_f{"kvt::deriv_forward(f, x), default step", {}},
        d_b{"kvt::deriv_backward(f, x), default step", {}};
    Tally b2{"Boost finite_difference_derivative, order 2", {}}, b4{"Boost, order 4", {}},
        b6{"Boost, order 6", {}}, b8{"Boost, order 8", {}};
    Tally tb{"3-point central, textbook step", {}, false};
    // Each case adds one sample to all eight tallies, so the rows of the table compare the methods
    // on the same cases.
    for_each_case(xs, [&](const Fn &fn, double x, double truth) {
        d_c.s.push_back(measure_kvt(kvt_deriv_central, fn, x, kvt::default_step_central(x), truth));
        // Forward and backward share the one-sided default step, which comes from a different
        // function than the central one.
        d_f.s.push_back(measure_kvt(kvt_deriv_forward, fn, x, kvt::default_step_one_sided(x), truth));
        d_b.s.push_back(measure_kvt(kvt_deriv_backward, fn, x, kvt::default_step_one_sided(x), truth));
        b2.s.push_back(measure_boost<2>(fn, x, truth));
        b4.s.push_back(measure_boost<4>(fn, x, truth));
        b6.s.push_back(measure_boost<6>(fn, x, truth));
        b8.s.push_back(measure_boost<8>(fn, x, truth));
        tb.s.push_back(measure_textbook(fn, x, truth));
    });
    // The order of this list is the order of the rows when the tallies are printed.
    return {d_c, d_f, d_b, b2, b4, b6, b8, tb};
}

// tables.md, the fixed rules' part: the peers, the step grid, absolute
// against relative steps, large |x| against h, and by how much the estimate
// understates on smooth functions.
void fixed_rule_tables(FILE *out, const std::vector<double> &xs, const std::vector<double> &steps,
                       const std::vector<Tally> &peers)
{
    // The battery over the step grid, absolute and relative steps.
    std::vector<Tally> grid, by_kind, by_x;
    // Every rule gets five tallies: one over all steps, two split by the kind of step and two
    // split by |x| against h. The two halves of either split add up to the first tally.
    for (const auto &e : entries) {
        Tally all{std::string(e.name) + ", all steps", {}}, abs_t{std::string(e.name) + ", h absolute", {}},
            rel_t{std::string(e.name) + ", h relative to |x|", {}};
        Tally small_x{std::string(e.name) + ", |x|/h < 1e6", {}}, big_x{std::string(e.name) + ", |x|/h >= 1e6", {}};
        for_each_step(xs, steps, [&](const Fn &fn, double x, double h, bool relative, double truth) {
            const Sample s = measure_kvt(e.e, fn, x, h, truth);
            // The rule is measured once and the sample filed three times, so the tables cannot
            // disagree about a case.
            all.s.push_back(s);
            (relative ? rel_t : abs_t).s.push_back(s);
            (s.large_x ? big_x : small_x).s.push_back(s);
        });
        grid.push_back(all);
        by_kind.push_back(abs_t);
        by_kind.push_back(rel_t);
        by_x.push_back(small_x);
        by_x.push_back(big_x);
    }

    // Where the estimate understates: smooth functions only (no kink, no
    // pole near x), by how large |x| is against the step.
    const double bands[] = {0, 1e2, 1e4, 1e6, 1e8, 1e10, INFINITY};
    // A band is half open, lo <= q < hi, so a ratio on an edge belongs to the upper band. over
    // collects actual/reported only for the cases the estimate failed to cover, while covered and
    // n count over all the cases in the band.
    struct Band { double lo, hi; std::vector<double> over; int covered = 0, n = 0; };
    std::vector<Band> band_c, band_f;
    struct Under { double over; const char *fn, *entry; double x, h, actual, reported; };
    std::vector<Under> worst;
    // Seven edges make six bands. Both vectors get the same edges in the same order, which lets
    // the printing loop below use one index for the two of them.
    for (int b = 0; b < 6; ++b) {
        band_c.push_back({bands[b], bands[b + 1], {}});
        band_f.push_back({bands[b], bands[b + 1], {}});
    }
    for_each_step(xs, steps, [&](const Fn &fn, double x, double h, bool, double truth) {
        // rfind with position 0 can match only at the start, so this is a prefix test that drops
        // the near-pole functions whatever follows in their names.
        if (std::string(fn.name) == "|x|" || std::string(fn.name).rfind("near-pole", 0) == 0)
            return;
        // For x = 1e4 and h = 1e-3 this is 1e7, which falls in the band from 1e6 to 1e8; x = 0
        // gives 0 and falls in the first band.
        const double q = std::fabs(x) / h;
        // The pairs carry pointers to the vectors, so the loop updates band_c and band_f
        // themselves and not copies.
        for (auto [e, bs] : {std::pair{kvt_deriv_central, &band_c}, std::pair{kvt_deriv_forward, &band_f}}) {
            const Sample smp = measure_kvt(e, fn, x, h, truth);
            // A ratio that is not finite cannot be ranked and is left out. The two errors are
            // worked back from the sample: with rel = 1e-6, truth = 2 and over = 4, the actual
            // error is 2e-6 and the reported one 5e-7.
            if (!smp.covered && std::isfinite(smp.over) && q >= 1e6)
                worst.push_back({smp.over, fn.name, e == kvt_deriv_central ? "central" : "forward", x, h,
                                 smp.rel * std::fabs(truth), smp.rel * std::fabs(truth) / smp.over});
            for (Band &b : *bs)
                if (q >= b.lo && q < b.hi) {
                    ++b.n;
                    b.covered += smp.covered;
                    // Covered cases are kept out, so the median printed later tells how far off
                    // the estimate is when it understates, not how it does overall.
                    if (!smp.covered)
                        b.over.push_back(smp.over);
                }
        }
    });

    std::size_t cases = 0;
    // Counted by walking the battery with an empty measurement, so the printed number follows
    // whatever cases for_each_case really visits.
    for_each_case(xs, [&](const Fn &, double, double) { ++cases; });
    // Each step is used twice, once as an absolute h and once relative to |x|, hence the factor 2.
    std::fprintf(out, "%zu functions, %zu (function, x) cases, %zu steps each for kvt.\n\n",
                 functions.size(), cases, 2 * steps.size());
    std::fprintf(out, "### One call per case\n\n");
    print_table(out, peers);
    std::fprintf(out, "\n### kvt over the whole step grid\n\n");
    print_table(out, grid);
    std::fprintf(out, "\n### Absolute against relative steps\n\n");
    print_table(out, by_kind);
    std::fprintf(out, "\n### Coverage when |x| is large against the step\n\n");
    print_table(out, by_x);
    std::fprintf(out, "\n### Smooth functions: coverage by |x| / h\n\n"
                      "| \\|x\\| / h | central cases | central coverage | central actual/reported when "
                      "under (median) | forward cases | forward coverage | forward actual/reported when "
                      "under (median) |\n|---|---|---|---|---|---|---|\n");
    for (std::size_t b = 0; b < band_c.size(); ++b) {
        char range[48];
        // The last band has no upper edge, so its label is a lower bound instead of a range ending
        // in inf.
        if (std::isinf(band_c[b].hi))
            std::snprintf(range, sizeof range, ">= %.0e", band_c[b].lo);
        else
            std::snprintf(range, sizeof range, "%.0e to %.0e", band_c[b].lo, band_c[b].hi);
        // An empty band divides by 1 instead of 0 and prints a coverage of 0.0 %; the case count
        // beside it shows that there was nothing to cover.
        std::fprintf(out, "| %s | %d | %.1f %% | %.3g | %d | %.1f %% | %.3g |\n", range, band_c[b].n,
                     100.0 * band_c[b].covered / std::max(band_c[b].n, 1), percentile(band_c[b].over, 0.5),
                     band_f[b].n, 100.0 * band_f[b].covered / std::max(band_f[b].n, 1),
                     percentile(band_f[b].over, 0.5));
    }
    // Largest ratio first, as the loop below prints only the first eight. Entries whose ratio is
    // not finite were never added, so the ordering is well defined.
    std::sort(worst.begin(), worst.end(), [](const Under &a, const Under &b) { return a.over > b.over; });
    std::fprintf(out, "\nLargest understatements with |x| / h >= 1e6 (smooth functions):\n\n| function | rule | x | h | actual "
                      "| reported | actual/reported |\n|---|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < worst.size() && i < 8; ++i)
        std::fprintf(out, "| %s | %s | %.3g | %.3g | %.3g | %.3g | %.3g |\n", md(worst[i].fn).c_str(), worst[i].entry,
                     worst[i].x, worst[i].h, worst[i].actual, worst[i].reported, worst[i].over);
}

// tables.md, the default step: h = 2^(e + k) with 2^e <= max(|x|, 1) < 2^(e+1),
// swept over k for each rule.
void default_step_sweep(FILE *out, const std::vector<double> &xs)
{
    std::vector<Tally> sweep_c, sweep_f;
    // Sixteen steps, from 2^-34 to 2^-4 times the power of two at or below max(|x|, 1), a factor
    // of 4 apart.
    for (int k = -34; k <= -4; k += 2) {
        Tally c{"central, k = " + std::to_string(k), {}}, f{"forward, k = " + std::to_string(k), {}};
        for_each_case(xs, [&](const Fn &fn, double x, double truth) {
            // ilogb gives the exponent e, and the step is an exact power of two. For x = 10 and k
            // = -20, e is 3 and h = 2^-17; for x = 0.01 the floor of 1 gives e = 0 and h = 2^-20,
            // so the step does not shrink with x near zero.
            const double h = std::ldexp(1.0, std::ilogb(std::max(std::fabs(x), 1.0)) + k);
            c.s.push_back(measure_kvt(kvt_deriv_central, fn, x, h, truth));
            f.s.push_back(measure_kvt(kvt_deriv_forward, fn, x, h, truth));
        });
        sweep_c.push_back(c);
        sweep_f.push_back(f);
    }

    std::fprintf(out, "\n### Default step sweep, h = 2^(ilogb(max(|x|,1)) + k)\n\n");
    print_table(out, sweep_c);
    std::fprintf(out, "\n");
    print_table(out, sweep_f);
}

// Error against step for a few functions, for the plot (error-vs-step.dat):
// per step the refined result's actual and reported error for each entry
// point, the central and forward first pass alone (actual error), and a
// marker where a result is not finite (its error cannot be drawn).  The
// default steps go to error-vs-step.steps.gp; how often the central rule
// refines left of 1e-8 goes to error-vs-step.md.
bool error_vs_step(const std::string &dir)
{
    FILE *dat = std::fopen((dir + "/error-vs-step.dat").c_str(), "w");
    FILE *steps_gp = std::fopen((dir + "/error-vs-step.steps.gp").c_str(), "w");
    if (!dat || !steps_gp) {
        std::perror("error-vs-step.dat");
        return false;
    }
    // The functions are picked by their position in the battery, and the titles are written by
    // hand. Reordering or inserting functions there would put the wrong title on a curve without
    // any error.
    const struct { const char *title; const Fn *fn; double x; } curves[] = {
        {"sin at x = 1", &functions[3], 1.0},
        {"exp at x = 10", &functions[1], 10.0},
        {"sqrt at x = 0.01", &functions[5], 0.01},
        {"x^3 - 2x at x = 1e4", &functions[0], 1e4},
        {"a pole 1e-3 away: 1/(t - 0.999x) at x = 1", &functions[12], 1.0},
        {"a kink: |x| at x = 1e-3", &functions[11], 1e-3},
    };
    // The array size 6 must match the number of curves, as one element of each array is assigned
    // per curve.
    std::fprintf(steps_gp, "# written by kvt_accuracy: the default central and one-sided steps per panel\n"
                           "array dstep_c[6]\narray dstep_f[6]\n");
    // This summary is optional: if it cannot be opened, the data files are still written, and the
    // uses of fr2 below test it first.
    FILE *fr2 = std::fopen((dir + "/error-vs-step.md").c_str(), "w");
    int panel = 0;
    for (const auto &cv : curves) {
        // Raised before use because gnuplot arrays are indexed from 1.
        ++panel;
        std::fprintf(steps_gp, "dstep_c[%d] = %.6e\ndstep_f[%d] = %.6e\n", panel, kvt::default_step_central(cv.x),
                     panel, kvt::default_step_one_sided(cv.x));
        // The names follow the order in which the loops below write: two errors per entry point,
        // the two first-pass errors, then the three markers. A change to either must be made in
        // both.
        std::fprintf(dat, "# %s\n# h  central_actual central_reported forward_actual forward_reported "
                          "backward_actual backward_reported central_first_pass forward_first_pass "
                          "nan_central nan_forward nan_backward\n", cv.title);
        const double truth = cv.fn->d(cv.x);
        int left = 0, left_refined = 0;
        for (int i = 0; i <= 130; ++i) {
            // Ten steps per decade from 0.1 at i = 0 down to 1e-14 at i = 130, evenly spaced on a
            // logarithmic axis.
            const double h = std::pow(10.0, -1.0 - i * 0.1);
            std::fprintf(dat, "%.6e", h);
            bool nan[3];
            int k = 0;
            for (const auto &e : entries) {
                // A fresh record for each call, so that c.n afterwards is the number of
                // evaluations this one call made.
                Counted c{cv.fn, cv.x, 0};
                const kvt_function f = {counted, &c};
                double r, a;
                e.e(&f, cv.x, h, &r, &a);
                // A result is marked if either the value or its reported error is not finite,
                // since either one leaves a gap in the plot.
                nan[k++] = !std::isfinite(r) || !std::isfinite(a);
                std::fprintf(dat, " %.6e %.6e", std::fabs(r - truth), a);
                if (e.e == kvt_deriv_central && h < 1e-8) {
                    ++left;
                    // Eight evaluations mean that the second pass was run after the four of the
                    // first. This counts refinements attempted, whether or not their result was
                    // the one returned.
                    left_refined += c.n == 8;
                }
            }
            // The same step again with the function cut off after four evaluations, which isolates
            // the first pass. Only the actual error is written; a1 is needed just as a place for
            // the output.
            for (entry_fn e : {kvt_deriv_central, kvt_deriv_forward}) {
                FirstPass fp{cv.fn, cv.x, 0};
                const kvt_function g = {first_pass_only, &fp};
                double r1, a1;
                e(&g, cv.x, h, &r1, &a1);
                std::fprintf(dat, " %.6e", std::fabs(r1 - truth));
            }
            // The marker is 1 where a result was not finite and nan elsewhere, so every row has
            // the same number of columns and gnuplot draws points only where a curve breaks.
            for (bool b : nan)
                std::fprintf(dat, " %s", b ? "1" : "nan");
            std::fprintf(dat, "\n");
        }
        // Two blank lines end a data set for gnuplot, so each curve can be chosen by its index.
        std::fprintf(dat, "\n\n");
        if (fr2)
            std::fprintf(fr2, "- %s: the central rule refines at %d of its %d steps below 1e-8.\n", cv.title,
                         left_refined, left);
    }
    if (fr2)
        std::fclose(fr2);
    std::fclose(steps_gp);
    std::fclose(dat);

    return true;
}

// Most parts here rest on one device: a rule is run on f and again on a copy of f that turns to
// NaN after four evaluations. The second run gives the first pass, and the difference between the
// two is the effect of the refinement. Each run needs its own counter, starting at 0.
void fixed_rule_report(FILE *out, const std::vector<double> &xs, const std::vector<double> &steps)
{
    // 1. Named cases.
    struct Named { const char *what; entry_fn e; double (*f)(double); double x, h, truth; };
    // These are extreme steps beside an ordinary one: infinite, too small to move x at all, and
    // long against the period of sin. The last case, h = 1e-3, is the one to compare the others
    // with.
    const Named named[] = {
        {"atan, forward, x = 1, h = +inf", kvt_deriv_forward, [](double t) { return std::atan(t); }, 1.0, INFINITY, 0.5},
        {"tanh, central, x = 0, h = +inf", kvt_deriv_central, [](double t) { return std::tanh(t); }, 0.0, INFINITY, 1.0},
        {"sin, central, x = 1e300, h = 1e-3 (x + h == x)", kvt_deriv_central, [](double t) { return std::sin(t); },
         1e300, 1e-3, std::cos(1e300)},
        {"sin, central, x = 1, h = 100", kvt_deriv_central, [](double t) { return std::sin(t); }, 1.0, 100.0,
         std::cos(1.0)},
        {"sin, central, x = 1, h = 1e-3", kvt_deriv_central, [](double t) { return std::sin(t); }, 1.0, 1e-3,
         std::cos(1.0)},
    };
    std::fprintf(out, "| case | estimate | reported error | actual error | first pass alone: estimate, actual error |\n"
                      "|---|---|---|---|---|\n");
    for (const Named &n : named) {
        // The function pointer itself travels through the user pointer. Converting between
        // function and object pointers is only conditionally supported in C++, but POSIX platforms
        // allow it.
        const kvt_function f = {[](double t, void *p) { return reinterpret_cast<double (*)(double)>(p)(t); },
                                reinterpret_cast<void *>(n.f)};
        double r, a;
        n.e(&f, n.x, n.h, &r, &a);
        // The counterpart of FirstPass for a plain function of t, which takes no second argument
        // and so does not fit Fn.
        struct P { double (*f)(double); int k; } pc{n.f, 0};
        const kvt_function g = {[](double t, void *p) {
                                    auto *c = static_cast<P *>(p);
                                    return ++c->k > 4 ? NAN : c->f(t);
                                },
                                &pc};
        double r1, a1;
        n.e(&g, n.x, n.h, &r1, &a1);
        std::fprintf(out, "| %s | %.6g | %.3g | %.3g | %.6g, %.3g |\n", n.what, r, a, std::fabs(r - n.truth), r1,
                     std::fabs(r1 - n.truth));
    }

    // Why a refinement can lose accuracy: sin at 1e4, the default central
    // step; the refined pass's offsets from x and their ratio.
    {
        const double x = 1e4, h = kvt::default_step_central(x), truth = std::cos(x);
        // Keeps every abscissa in the order the rule asks for it, which is what the indices below
        // depend on.
        struct Rec { std::vector<double> t; } rec;
        const kvt_function f = {[](double t, void *p) {
                                    static_cast<Rec *>(p)->t.push_back(t);
                                    return std::sin(t);
                                },
                                &rec};
        double r, a;
        kvt_deriv_central(&f, x, h, &r, &a);
        struct P { int k; } pc{0};
        const kvt_function g = {[](double t, void *p) { return ++static_cast<P *>(p)->k > 4 ? NAN : std::sin(t); },
                                &pc};
        double r1, a1;
        kvt_deriv_central(&g, x, h, &r1, &a1);
        // With fewer than eight abscissae no complete second pass took place, and the indices 5
        // and 7 would run past the end.
        if (rec.t.size() == 8) {
            // Indices 4 to 7 belong to the second pass. Subtracting x from a nearby double is
            // exact, so o1 and o2 show the offsets after x + h' was rounded; doubles near 1e4 are
            // 2^-39, about 1.8e-12, apart, so the ratio need not be exactly 2. A ratio of 2.002 is
            // printed as off by 0.001.
            const double o1 = rec.t[5] - x, o2 = rec.t[7] - x;  // x + h', x + h'/2
            std::fprintf(out, "\nsin at x = 1e4, central, default step: the refined offsets are %.17g and %.17g, "
                              "whose ratio is off 2 by %.3g; the kept estimate's relative error is %.3g, the first "
                              "pass's %.3g.\n",
                         o1, o2, std::fabs(o1 / o2 - 2) / 2, std::fabs(r - truth) / std::fabs(truth),
                         std::fabs(r1 - truth) / std::fabs(truth));
        }
    }

    // 2. The refinement against the first pass over the battery's step grid.
    std::fprintf(out, "\n| rule | calls | refinement kept | kept and worse than the first pass | worse by more than "
                      "10x |\n|---|---|---|---|---|\n");
    const struct { const char *name; entry_fn e; } rules[] = {{"central", kvt_deriv_central},
                                                             {"forward", kvt_deriv_forward}};
    for (const auto &rule : rules) {
        int calls = 0, kept = 0, worse = 0, worse10 = 0;
        for_each_step(xs, steps, [&](const Fn &fn, double x, double h, bool, double truth) {
            Counted c{&fn, x, 0};
            const kvt_function f = {counted, &c};
            double r, a;
            rule.e(&f, x, h, &r, &a);
            FirstPass fp{&fn, x, 0};
            const kvt_function g = {first_pass_only, &fp};
            double r1, a1;
            rule.e(&g, x, h, &r1, &a1);
            ++calls;
            // The refinement counts as kept if the second pass ran and the returned value differs
            // from the first pass's. Bits are compared, so the smallest change is enough, while a
            // refined value that happens to be identical counts as not kept.
            const bool refined_kept = c.n == 8 && kvt_test_bits_differ(r, r1);
            if (!refined_kept)
                return;
            ++kept;
            const double e = std::fabs(r - truth), e1 = std::fabs(r1 - truth);
            // Ties are not worse. If the first pass was exact, e1 is 0 and any error at all counts
            // in both columns.
            worse += e > e1;
            worse10 += e > 10 * e1;
        });
        std::fprintf(out, "| %s | %d | %d | %d | %d |\n", rule.name, calls, kept, worse, worse10);
    }
    // Central calls over the step grid with a relative error of 0.1 or
    // more: how many sample across a singularity or a domain edge (the
    // interval [x - h, x + h] reaches 0 for log, sqrt, x^1.5, 1/x and |x|,
    // or the near pole at 0.999 x), and how many do not.
    {
        int bad = 0, plain = 0;
        for_each_step(xs, steps, [&](const Fn &fn, double x, double h, bool, double truth) {
            const Sample smp = measure_kvt(kvt_deriv_central, fn, x, h, truth);
            // Written as a negation so that a NaN relative error also returns here and is not
            // counted as bad.
            if (!(smp.rel >= 0.1))
                return;
            ++bad;
            const std::string name = fn.name;
            // These names must match the battery's spelling exactly; a renamed function would slip
            // into the count of cases that touch no singularity.
            const bool edge_at_0 = name == "log" || name == "sqrt" || name == "x^1.5" || name == "1/x" || name == "|x|";
            const bool near_pole = name.rfind("near-pole", 0) == 0;
            const double reach = std::fabs(h);
            // The interval reaches 0 once h is at least |x|, and reaches the pole at 0.999 x once
            // h is at least 0.001 |x|. For x = 2 the pole is at 1.998, so h = 0.002 already
            // touches it.
            const bool involved = (edge_at_0 && reach >= std::fabs(x)) || (near_pole && reach >= 0.001 * std::fabs(x));
            plain += !involved;
        });
        std::fprintf(out, "\nCentral calls over the step grid with a relative error of 0.1 or more: %d, of which %d "
                          "sample no singularity or domain edge (steps long against the scale on which f varies, "
                          "or |x| large against h).\n", bad, plain);
    }
    // At the default step, with and without the refinement.
    {
        std::vector<double> with, without;
        for_each_case(xs, [&](const Fn &fn, double x, double truth) {
            const double h = kvt::default_step_central(x);
            Counted c{&fn, x, 0};
            const kvt_function f = {counted, &c};
            double r, a;
            kvt_deriv_central(&f, x, h, &r, &a);
            FirstPass fp{&fn, x, 0};
            const kvt_function g = {first_pass_only, &fp};
            double r1, a1;
            kvt_deriv_central(&g, x, h, &r1, &a1);
            // A result that is not finite is entered as an infinite error, so it ranks as the
            // worst case in the percentiles; a NaN would have no place in the order.
            with.push_back(std::isfinite(r) ? std::fabs(r - truth) / std::fabs(truth) : INFINITY);
            without.push_back(std::isfinite(r1) ? std::fabs(r1 - truth) / std::fabs(truth) : INFINITY);
        });
        std::fprintf(out, "\nCentral rule at the default step, relative error: with the refinement median %.2g, "
                          "95th percentile %.2g; first pass alone median %.2g, 95th percentile %.2g.\n",
                     percentile(with, 0.5), percentile(with, 0.95), percentile(without, 0.5),
                     percentile(without, 0.95));
    }
    // 3. The default step on the cases that played no part in choosing it.
    {
        Tally t{"kvt::deriv_central(f, x), default step (untuned cases)", {}};
        const std::vector<double> ux = untuned_abscissae();
        for (const Fn &fn : untuned)
            for (double x : ux) {
                double truth;
                // truth has no value until usable has accepted the case, so it may be read only
                // inside this branch.
                if (usable(fn, x, truth))
                    t.s.push_back(measure_kvt(kvt_deriv_central, fn, x, kvt::default_step_central(x), truth));
            }
        std::fprintf(out, "\n");
        print_table(out, {t});
    }
    // 4. A second derivative by nesting the central rule, against the
    //    adaptive method's order 2.
    {
        // d2 is the second derivative in closed form, the truth for both methods.
        struct Second { const char *name; double (*f)(double); double (*d2)(double); };
        const Second fs[] = {
            {"exp", [](double t) { return std::exp(t); }, [](double t) { return std::exp(t); }},
            {"sin", [](double t) { return std::sin(t); }, [](double t) { return -std::sin(t); }},
            {"log(1+x^2)", [](double t) { return std::log1p(t * t); },
             [](double t) { return 2 * (1 - t * t) / ((1 + t * t) * (1 + t * t)); }},
            {"1/(1+x)", [](double t) { return 1 / (1 + t); }, [](double t) { return 2 / ((1 + t) * (1 + t) * (1 + t)); }},
        };
        const double pts[] = {0.0, 0.1, 0.3, 0.7, 1.5, 3.0};
        std::fprintf(out, "\n| f | x | nested central: relative error | covered | adaptive, order 2: relative error | "
                          "covered |\n|---|---|---|---|---|---|\n");
        int n = 0, cov_nested = 0, cov_adaptive = 0;
        for (const Second &s2 : fs)
            for (double x : pts) {
                const double truth = s2.d2(x);
                // The errors are printed relative to truth, so points where it vanishes are
                // skipped. That is sin at 0 only, which leaves 23 of the 24 combinations.
                if (std::fabs(truth) < 1e-12)
                    continue;
                // The inner rule returns only its value and its own error estimate is dropped. The
                // outer rule thus sees the inner errors as if they were part of the function,
                // which is why the coverage of the nested result is worth counting.
                auto inner = [&s2](double t) { return kvt::derivative_central([&s2](double u) { return s2.f(u); }, t).value; };
                const kvt::result nested = kvt::derivative_central(inner, x);
                kvt_deriv_options o = kvt::default_options();
                o.order = 2;
                const kvt::result ad = kvt::derivative([&s2](double u) { return s2.f(u); }, x, o);
                const double en = std::fabs(nested.value - truth), ea = std::fabs(ad.value - truth);
                ++n;
                // The estimate covers the case if it is at least the actual error; a NaN on either
                // side counts as a miss, here and in the printed column.
                cov_nested += nested.abserr >= en;
                cov_adaptive += ad.abserr >= ea;
                std::fprintf(out, "| %s | %g | %.2g | %s | %.2g | %s |\n", s2.name, x, en / std::fabs(truth),
                             nested.abserr >= en ? "yes" : "**no**", ea / std::fabs(truth), ad.abserr >= ea ? "yes" : "**no**");
            }
        std::fprintf(out, "\nNested: the reported error covers the actual one in %d of %d cases; the adaptive "
                          "method's order 2 in %d of %d.\n", cov_nested, n, cov_adaptive, n);
    }
}

} // namespace report

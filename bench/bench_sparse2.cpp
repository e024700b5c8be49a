// SPDX-License-Identifier: MIT
// The sparse layer's groupings, symmetric Hessians and detected patterns at
// size, against the targets of their issue:
//   groupings   groups by each ordering on 5- and 9-point 2-D stencils and a
//               7-point 3-D one (with the tabu pass), nonzeros per second
//               on a 10^6-row stencil, and random patterns against the best
//               classic greedy ordering;
//   hessians    gradient evaluations and relative errors of the Hessian
//               from a gradient, star and acyclic, forward and central;
//   patterns    evaluations and exactness of the detected patterns;
//   cost        the sparse Jacobian's time against the floor of its
//               evaluations (the same points replayed), grouping included.
//
//   kvt_bench_sparse2 [SECTION ...]   (sections: groups hessian pattern cost; default all)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "problems.hpp"
#include "support.hpp"
#include <kvt_deriv.h>

namespace {

using kvt_bench::median;
using kvt_bench::seconds;

// A pattern of m rows and n columns in compressed rows. The column count comes first in the
// initialiser, which matters for rectangular patterns. Row_start begins with 0 and gains one end
// offset per row, m + 1 in all.
struct Pattern {
    std::size_t n, m;
    std::vector<std::size_t> row_start, columns;
};

// Appends one row, sorted and without duplicates: {7, 3, 7} is stored as 3, 7 and moves the end
// offset on by 2. Builders may therefore list columns in any order, and patterns() relies on the
// sorting for its binary searches. Rows must be added in order, as the position in row_start is
// the row number.
void add_row(Pattern &p, std::vector<std::size_t> cols)
{
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    p.columns.insert(p.columns.end(), cols.begin(), cols.end());
    p.row_start.push_back(p.columns.size());
}

// Stencils on an nx x ny (x nz) grid, one row per point.
Pattern stencil2(std::size_t nx, std::size_t ny, bool nine)
{
    Pattern p{nx * ny, nx * ny, {0}, {}};
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            std::vector<std::size_t> c;
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    // The 5-point form leaves out the four diagonal neighbours, where both offsets
                    // are nonzero; the point itself stays in.
                    if (!nine && di != 0 && dj != 0)
                        continue;
                    // Signed arithmetic lets a neighbour left of or below the grid become -1 and
                    // fail the range test; in std::size_t it would wrap round. On a 1000 x 1000
                    // grid this clipping leaves 4996000 entries for 5 points and 8988004 for 9.
                    const long ii = static_cast<long>(i) + di, jj = static_cast<long>(j) + dj;
                    if (ii >= 0 && jj >= 0 && ii < static_cast<long>(nx) && jj < static_cast<long>(ny))
                        c.push_back(static_cast<std::size_t>(jj) * nx + static_cast<std::size_t>(ii));
                }
            add_row(p, c);
        }
    return p;
}

// Points are numbered (z k + y) k + x, so neighbours lie 1, k and k^2 apart. An interior row has
// seven columns and a corner row four; k = 12 gives 1728 rows and 11232 entries.
Pattern stencil3(std::size_t k)
{
    Pattern p{k * k * k, k * k * k, {0}, {}};
    for (std::size_t z = 0; z < k; ++z)
        for (std::size_t y = 0; y < k; ++y)
            for (std::size_t x = 0; x < k; ++x) {
                std::vector<std::size_t> c{(z * k + y) * k + x};
                if (x > 0) c.push_back((z * k + y) * k + x - 1);
                if (x + 1 < k) c.push_back((z * k + y) * k + x + 1);
                if (y > 0) c.push_back((z * k + y - 1) * k + x);
                if (y + 1 < k) c.push_back((z * k + y + 1) * k + x);
                if (z > 0) c.push_back(((z - 1) * k + y) * k + x);
                if (z + 1 < k) c.push_back(((z + 1) * k + y) * k + x);
                add_row(p, c);
            }
    return p;
}

// Draws per_row distinct columns for each row by rejecting repeats, so per_row must not exceed n
// or the loop would never end. The arguments are rows first, while Pattern stores columns first.
Pattern random_pattern(std::size_t m, std::size_t n, std::size_t per_row, unsigned seed)
{
    std::mt19937 rng(seed);
    Pattern p{n, m, {0}, {}};
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<std::size_t> c;
        while (c.size() < per_row) {
            // The raw generator output is reduced by the remainder because the C++ standard fixes
            // the sequence of mt19937 but not that of its distributions. A seed thus gives the
            // same pattern with every standard library.
            const std::size_t j = rng() % n;
            if (std::find(c.begin(), c.end(), j) == c.end())
                c.push_back(j);
        }
        add_row(p, c);
    }
    return p;
}

// Groups the columns with one ordering and effort and returns the number of groups. Only the
// library call is timed; buffers are allocated beforehand. The time is written to secs when the
// caller passes a pointer.
std::size_t groups_of(const Pattern &p, int coloring, int effort, double *secs = nullptr)
{
    std::vector<double> work(kvt_deriv_sparse_group_work_size(p.n, p.m, p.row_start.data()));
    std::vector<std::size_t> g(p.n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.coloring = coloring;
    o.coloring_effort = effort;
    std::size_t groups = 0;
    const double t = seconds([&] {
        // A failed grouping ends the program, so a count that was never set cannot enter the
        // comparisons.
        if (kvt_deriv_sparse_group_options(p.n, p.m, p.row_start.data(), p.columns.data(), &o, g.data(), &groups,
                                           work.data(), work.size()) != KVT_DERIV_OK)
            std::abort();
    });
    if (secs)
        *secs = t;
    return groups;
}

// The index is the coloring value given to groups_of(), so the order of the labels must follow
// those values.
const char *names[] = {"best", "largest first", "smallest last", "incidence", "saturation"};

// Compares the orderings first by speed and group count on large stencils, then by what extra
// effort gains on a small stencil, and last on random patterns.
void groupings()
{
    std::printf("== groupings\n");
    struct Case {
        const char *name;
        Pattern p;
    };
    std::vector<Case> cases;
    cases.push_back({"5-point 2-D 1000 x 1000", stencil2(1000, 1000, false)});
    cases.push_back({"9-point 2-D 1000 x 1000", stencil2(1000, 1000, true)});
    cases.push_back({"7-point 3-D 100^3", stencil3(100)});
    for (const Case &c : cases) {
        std::printf("%-26s nnz %zu:", c.name, c.p.columns.size());
        for (int col = 0; col <= 4; ++col) {
            std::vector<double> t;
            std::size_t g = 0;
            // The time is the median of three runs, while the group count is taken from the last
            // of them.
            for (int r = 0; r < 3; ++r) {
                double s;
                g = groups_of(c.p, col, 0, &s);
                t.push_back(s);
            }
            std::printf("  %s %zu (%.3g s, %.3g nnz/s)", names[col], g, median(t),
                        static_cast<double>(c.p.columns.size()) / median(t));
        }
        std::printf("\n");
    }
    // An interior row has seven columns that must all fall in different groups, so no effort can
    // bring the count below 7.
    const Pattern s3 = stencil3(12);
    for (int effort : {0, 10000, 100000, 400000, 800000}) {
        double s;
        const std::size_t g = groups_of(s3, KVT_DERIV_COLORING_BEST, effort, &s);
        std::printf("7-point 3-D 12^3, effort %6d: %zu groups in %.3g s\n", effort, g, s);
    }
    // Random patterns: the best of the three classic greedy orderings against BEST with the pass.
    for (int effort : {0, 1000, 10000}) {
        // Ties count in neither fewer nor worse, so the two need not add up to total.
        int fewer = 0, worse = 0, total = 0;
        for (unsigned seed = 1; seed <= 20; ++seed) {
            // Seeds 1 to 20 give 220 to 600 rows with 2 to 6 entries each. The same seeds return
            // for each effort, so the three printed lines describe the same twenty patterns.
            const std::size_t m = 200 + 20 * seed, n = 300;
            const Pattern p = random_pattern(m, n, 2 + seed % 5, seed);
            // The classic count is the smallest of three orderings, all run with effort 0; only
            // BEST receives the effort under test.
            std::size_t classic = groups_of(p, KVT_DERIV_COLORING_LARGEST_FIRST, 0);
            classic = std::min(classic, groups_of(p, KVT_DERIV_COLORING_SMALLEST_LAST, 0));
            classic = std::min(classic, groups_of(p, KVT_DERIV_COLORING_INCIDENCE, 0));
            const std::size_t best = groups_of(p, KVT_DERIV_COLORING_BEST, effort);
            fewer += best < classic;
            worse += best > classic;
            ++total;
        }
        std::printf("random patterns, effort %5d: fewer groups than the best classic ordering on %d of %d, more on %d\n",
                    effort, fewer, total, worse);
    }
}

// ---- Hessians from a gradient ---------------------------------------------

// f = sum x_i^4 / 12 + sum_{d=1..5} c_d sum_i sin(x_i) sin(x_{i+d}), c_d = 0.1 / d:
// a band of half-width 5.
struct BandHessian {
    std::size_t n;
    static constexpr std::size_t beta = 5;
    static double c(std::size_t d) { return 0.1 / static_cast<double>(d); }
    // Each pair (i, i + d) occurs once in f, but x_i belongs to a pair on either side, hence the
    // two sine terms under a common factor cos(x_i). The size arrives through params, which must
    // point to a live BandHessian.
    static void gradient(const double *x, double *g, void *p)
    {
        const std::size_t n = static_cast<BandHessian *>(p)->n;
        for (std::size_t i = 0; i < n; ++i) {
            double s = x[i] * x[i] * x[i] / 3.0;
            for (std::size_t d = 1; d <= beta; ++d) {
                double t = 0;
                if (i + d < n)
                    t += std::sin(x[i + d]);
                if (i >= d)
                    t += std::sin(x[i - d]);
                s += c(d) * std::cos(x[i]) * t;
            }
            g[i] = s;
        }
    }
    // The exact second derivative that hessian_case() checks against. It does not test the
    // distance, so i and j must lie within the band; outside it the true value is 0, which this
    // formula does not return.
    double entry(const double *x, std::size_t i, std::size_t j) const
    {
        if (i == j) {
            double s = x[i] * x[i];
            for (std::size_t d = 1; d <= beta; ++d) {
                double t = 0;
                if (i + d < n)
                    t += std::sin(x[i + d]);
                if (i >= d)
                    t += std::sin(x[i - d]);
                s -= c(d) * std::sin(x[i]) * t;
            }
            return s;
        }
        // The distance is taken without regard to order, so entry(i, j) and entry(j, i) agree. For
        // d = 2 the coefficient is 0.05.
        const std::size_t d = i > j ? i - j : j - i;
        return c(d) * std::cos(x[i]) * std::cos(x[j]);
    }
    // Stores both triangles: an interior row has 11 columns and row 0 has 6, which gives 11n - 30
    // entries, or 10970 for n = 1000.
    Pattern pattern() const
    {
        Pattern p{n, n, {0}, {}};
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<std::size_t> cols;
            for (std::size_t j = i >= beta ? i - beta : 0; j <= std::min(n - 1, i + beta); ++j)
                cols.push_back(j);
            add_row(p, cols);
        }
        return p;
    }
};

// f = sum u^4 / 12 + w sum over grid edges of cos(u_p - u_q), w = 0.3: a 5-point Hessian.
struct GridHessian {
    std::size_t g;
    static constexpr double w = 0.3;
    // An edge occurs once in f but contributes to the gradient at both ends. Since the sine is
    // odd, the same expression, own value minus neighbour's, has the right sign at either end.
    static void gradient(const double *u, double *gr, void *p)
    {
        const std::size_t g = static_cast<GridHessian *>(p)->g;
        for (std::size_t i = 0; i < g; ++i)
            for (std::size_t j = 0; j < g; ++j) {
                const std::size_t q = i * g + j;
                double s = u[q] * u[q] * u[q] / 3.0;
                if (i > 0) s -= w * std::sin(u[q] - u[q - g]);
                if (i + 1 < g) s -= w * std::sin(u[q] - u[q + g]);
                if (j > 0) s -= w * std::sin(u[q] - u[q - 1]);
                if (j + 1 < g) s -= w * std::sin(u[q] - u[q + 1]);
                gr[q] = s;
            }
    }
    // Valid for a point and itself or a direct neighbour. Differentiating -w sin(u_a - u_b) by u_b
    // gives +w cos, by u_a it gives -w cos, so the diagonal loses one cosine term for each
    // existing edge.
    double entry(const double *u, std::size_t a, std::size_t b) const
    {
        if (a != b)
            return w * std::cos(u[a] - u[b]);
        // Undoes the numbering q = i g + j used in gradient(); with g = 30, point 65 is row 2,
        // column 5.
        const std::size_t i = a / g, j = a % g;
        double s = u[a] * u[a];
        if (i > 0) s -= w * std::cos(u[a] - u[a - g]);
        if (i + 1 < g) s -= w * std::cos(u[a] - u[a + g]);
        if (j > 0) s -= w * std::cos(u[a] - u[a - 1]);
        if (j + 1 < g) s -= w * std::cos(u[a] - u[a + 1]);
        return s;
    }
    // stencil2() numbers its points with the two indices named the other way round, which makes no
    // difference on a square grid.
    Pattern pattern() const { return stencil2(g, g, false); }
};

// Runs each rule with each recovery, four printed lines per case. Problem must offer a static
// gradient taking the object through params, an entry() for the exact values and a pattern(). With
// accuracy off, the entrywise check is skipped, as is done for the two large cases.
template <class Problem>
void hessian_case(const char *name, Problem &P, bool accuracy)
{
    const Pattern p = P.pattern();
    const std::size_t n = p.n;
    std::vector<double> x(n);
    // The j % 7 term makes close neighbours differ, while the values stay between 0.25 and 0.75.
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.5 + 0.25 * std::sin(0.001 * static_cast<double>(j) + 0.3 * static_cast<double>(j % 7));
    const kvt_multifunction g = {Problem::gradient, nullptr, n, n, &P};
    for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL})
        for (int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION}) {
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            kvt_deriv_report r;
            o.method = method;
            // The report supplies the evaluation count read after the call, so r must outlive it.
            o.report = &r;
            std::vector<double> work(
                kvt_deriv_sparse_hessian_from_gradient_work_size(&g, p.row_start.data(), p.columns.data(), &o));
            std::vector<double> v(p.columns.size()), e(p.columns.size());
            const double t = seconds([&] {
                kvt_deriv_sparse_hessian_from_gradient(&g, x.data(), &o, recovery, p.row_start.data(),
                                                       p.columns.data(), v.data(), e.data(), work.data(), work.size());
            });
            // Works back from gradients to colours: the forward rule spends one gradient at the
            // base point and one per colour, the central rule two per colour. Thus 7 forward or 12
            // central gradients both mean 6 colours.
            const long colours = method == KVT_DERIV_METHOD_FORWARD ? r.evaluations - 1 : r.evaluations / 2;
            std::printf("  %-34s %-8s %-13s colours %3ld gradients %4ld  %.3g s", name,
                        method == KVT_DERIV_METHOD_FORWARD ? "forward" : "central",
                        recovery ? "substitution" : "direct", colours, r.evaluations, t);
            if (accuracy) {
                double worst = 0, covered = 0, big = 0, worst_abs = 0;
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
                        const double want = P.entry(x.data(), i, p.columns[k]);
                        const double err = std::fabs(v[k] - want);
                        // Entries smaller than 1e-2 are measured against 1e-2, so an error of 1e-9
                        // on an entry of 0.001 counts as 1e-7. The second figure instead sets the
                        // largest absolute error against the largest entry.
                        worst = std::max(worst, err / std::max(std::fabs(want), 1e-2));
                        worst_abs = std::max(worst_abs, err);
                        big = std::max(big, std::fabs(want));
                        covered += e[k] >= err;
                    }
                std::printf("  max rel err %.2e (entrywise), %.2e (to max |H|), error bound holds on %.1f %%",
                            worst, worst_abs / big, 100.0 * covered / static_cast<double>(p.columns.size()));
            }
            std::printf("\n");
        }
}

void hessians()
{
    std::printf("== Hessians from a gradient (relative errors against max(|H_ij|, 1e-2))\n");
    BandHessian big{1000000}, small{1000};
    GridHessian grid{1000}, gsmall{30};
    hessian_case("band beta = 5, n = 10^6", big, false);
    hessian_case("band beta = 5, n = 1000", small, true);
    hessian_case("5-point, 1000 x 1000", grid, false);
    hessian_case("5-point, 30 x 30", gsmall, true);
}

// ---- Detected patterns ------------------------------------------------------

struct Box {
    const Pattern *p;
    bool hide;
    // A function with exactly the dependencies of the stored pattern: y_i sums weighted sines of
    // the columns in row i, with weights from 1.0 to 1.9. The pattern is borrowed and must outlive
    // the Box.
    static void call(const double *x, double *y, void *ctx)
    {
        const Box *b = static_cast<const Box *>(ctx);
        for (std::size_t i = 0; i < b->p->m; ++i) {
            double s = 0;
            for (std::size_t k = b->p->row_start[i]; k < b->p->row_start[i + 1]; ++k) {
                const std::size_t j = b->p->columns[k];
                // With hide set, the lowest column of a row goes through fmax while s is still 0.
                // At the positive inputs used here the result is x[j], a true dependency, but a
                // NaN in x[j] yields 0 and never reaches y_i.
                if (b->hide && k == b->p->row_start[i])
                    s = std::fmax(s, x[j]);
                else
                    s += std::sin(x[j]) * (1.0 + 0.1 * static_cast<double>(j % 10));
            }
            y[i] = s;
        }
    }
};

// Runs the detector in three modes on patterns known in advance and counts the entries it missed
// and those it added. The budget is only printed beside the evaluations; nothing enforces it.
void patterns()
{
    std::printf("== detected patterns (budget: 20 x longest row x log2 n)\n");
    struct Case {
        const char *name;
        Pattern p;
        bool hide;
    };
    auto band = [](std::size_t n, std::size_t b) {
        Pattern p{n, n, {0}, {}};
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<std::size_t> c;
            for (std::size_t j = i >= b ? i - b : 0; j <= std::min(n - 1, i + b); ++j)
                c.push_back(j);
            add_row(p, c);
        }
        return p;
    };
    std::vector<Case> cases;
    cases.push_back({"band n = 10^4, 5 per row", band(10000, 2), false});
    cases.push_back({"band n = 10^4, 11 per row", band(10000, 5), false});
    cases.push_back({"random 2000 x 2000, 5 per row", random_pattern(2000, 2000, 5, 9), false});
    // The same seed as the case before gives the same pattern, so a difference between the two
    // comes from the hidden dependency alone.
    cases.push_back({"random 2000 x 2000, fmax hides one", random_pattern(2000, 2000, 5, 9), true});
    const char *hows[] = {"union", "NaN", "probe"};
    for (const Case &c : cases)
        for (int how = 0; how <= 2; ++how) {
            Box b{&c.p, c.hide};
            const kvt_multifunction f = {Box::call, nullptr, c.p.n, c.p.m, &b};
            std::vector<double> x(c.p.n);
            for (std::size_t j = 0; j < c.p.n; ++j)
                x[j] = 0.5 + 0.001 * static_cast<double>(j % 100);
            std::vector<double> work(kvt_deriv_sparse_pattern_work_size(&f, nullptr));
            // Room for four times the true number of entries lets a detector that reports extra
            // ones still store them; the capacity is passed along with the array.
            std::vector<std::size_t> rs(c.p.m + 1), cs(4 * c.p.columns.size());
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            kvt_deriv_report r;
            o.report = &r;
            const double t = seconds([&] {
                kvt_deriv_sparse_pattern(&f, x.data(), &o, how, rs.data(), cs.data(), cs.size(), work.data(),
                                         work.size());
            });
            std::size_t longest = 0, missed = 0, extra = 0;
            for (std::size_t i = 0; i < c.p.m; ++i) {
                longest = std::max(longest, c.p.row_start[i + 1] - c.p.row_start[i]);
                const std::vector<std::size_t> want(c.p.columns.begin() + static_cast<long>(c.p.row_start[i]),
                                                    c.p.columns.begin() + static_cast<long>(c.p.row_start[i + 1]));
                const std::vector<std::size_t> got(cs.begin() + static_cast<long>(rs[i]),
                                                   cs.begin() + static_cast<long>(rs[i + 1]));
                // Missed entries are wanted ones absent from the result, extra ones the reverse.
                // Both searches need ascending columns within a row.
                for (std::size_t j : want)
                    missed += !std::binary_search(got.begin(), got.end(), j);
                for (std::size_t j : got)
                    extra += !std::binary_search(want.begin(), want.end(), j);
            }
            // For n = 10^4 with 5 entries per row the budget is 20 x 5 x log2(10^4), about 1329
            // evaluations.
            std::printf("  %-36s %-6s evaluations %5ld (budget %5.0f)  missed %6zu extra %4zu  %.3g s\n", c.name,
                        hows[how], r.evaluations, 20.0 * static_cast<double>(longest) * std::log2(static_cast<double>(c.p.n)),
                        missed, extra, t);
        }
}

// ---- Cost of the sparse Jacobian -------------------------------------------

constexpr std::size_t cost_n = 1000000, cost_g = 1000;
// The function carries its size as a template argument, so cost_n and cost_g must also size the
// patterns built in costs().
const auto banded_f = kvt_bench::banded<cost_n>;
const auto laplace_f = kvt_bench::five_point_residual<cost_g>;

// Passes each evaluation on to f and keeps a copy of its point, so that cost_case() can later run
// the same evaluations without the library around them.
struct Replay {
    void (*f)(const double *, double *, void *);
    std::size_t n;
    std::vector<std::vector<double>> points;
    static void call(const double *x, double *fx, void *p)
    {
        auto *r = static_cast<Replay *>(p);
        r->points.emplace_back(x, x + r->n);
        r->f(x, fx, nullptr);
    }
};

// Sets two times against the same floor: the full call, which finds its grouping each time, and
// the call with a grouping made beforehand. The gap between the two ratios shows what the repeated
// grouping costs.
void cost_case(const char *name, const Pattern &p, void (*fn)(const double *, double *, void *), int method)
{
    const std::size_t n = p.n;
    std::vector<double> x(n), fx(n), v(p.columns.size()), e(p.columns.size());
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.5 + 0.25 * std::sin(0.001 * static_cast<double>(j));
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = method;
    const kvt_multifunction f = {fn, nullptr, n, n, nullptr};
    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
    Replay rec{fn, n, {}};
    const kvt_multifunction recorded = {Replay::call, nullptr, n, n, &rec};
    // Stays outside the timing, so that copying a million doubles per point does not count against
    // the method.
    kvt_deriv_sparse_jacobian(&recorded, x.data(), &o, p.row_start.data(), p.columns.data(), v.data(), e.data(),
                              work.data(), work.size());
    std::vector<double> tm, tf;
    for (int r = 0; r < 5; ++r) {
        tm.push_back(seconds([&] {
            kvt_deriv_sparse_jacobian(&f, x.data(), &o, p.row_start.data(), p.columns.data(), v.data(), e.data(),
                                      work.data(), work.size());
            kvt_bench::keep(v[0]);
        }));
        // Evaluates the recorded points in their original order with nothing else in the loop; a
        // ratio of 1.0 would mean the method adds no time to its evaluations.
        tf.push_back(seconds([&] {
            for (const auto &pt : rec.points) {
                fn(pt.data(), fx.data(), nullptr);
                kvt_bench::keep(fx[0]);
            }
        }));
    }
    // The same with the grouping computed once beforehand and reused.
    std::vector<double> gwork(kvt_deriv_sparse_group_work_size(n, n, p.row_start.data()));
    std::vector<std::size_t> group(n);
    std::size_t groups = 0;
    // Timed once only, whereas the other figures are medians of five.
    const double t_group = seconds([&] {
        kvt_deriv_sparse_group(n, n, p.row_start.data(), p.columns.data(), group.data(), &groups, gwork.data(),
                               gwork.size());
    });
    std::vector<double> tg;
    for (int r = 0; r < 5; ++r)
        tg.push_back(seconds([&] {
            kvt_deriv_sparse_jacobian_grouped(&f, x.data(), &o, p.row_start.data(), p.columns.data(), group.data(),
                                              groups, v.data(), e.data(), work.data(), work.size());
            kvt_bench::keep(v[0]);
        }));
    const double m = median(tm), fl = median(tf), mg = median(tg);
    std::printf("  %-36s %-8s evaluations %3zu  %8.1f ms, floor %8.1f ms: %.3f x; grouping alone %.1f ms; "
                "grouping reused %.1f ms: %.3f x\n",
                name, method == KVT_DERIV_METHOD_CENTRAL ? "central" : "forward", rec.points.size(), m * 1e3,
                fl * 1e3, m / fl, t_group * 1e3, mg * 1e3, mg / fl);
}

void costs()
{
    std::printf("== sparse Jacobian against the floor of its evaluations (grouping included; medians of 5)\n");
    // Each row reaches two columns to either side, clipped at the ends. The pattern must hold
    // every dependency of banded_f, since entries left out would spill into the differences of
    // their group.
    Pattern band{cost_n, cost_n, {0}, {}};
    for (std::size_t i = 0; i < cost_n; ++i) {
        std::vector<std::size_t> c;
        for (std::size_t j = i >= 2 ? i - 2 : 0; j <= std::min(cost_n - 1, i + 2); ++j)
            c.push_back(j);
        add_row(band, c);
    }
    const Pattern grid = stencil2(cost_g, cost_g, false);
    for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL}) {
        cost_case("band, bandwidth 5, n = 10^6", band, banded_f, method);
        cost_case("five-point residual, 1000 x 1000", grid, laplace_f, method);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Without arguments each section runs. Otherwise a name must match exactly, sections keep the
    // order below whatever the order of the arguments, and an unknown name selects nothing.
    auto want = [&](const char *s) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], s) == 0)
                return true;
        return false;
    };
    if (want("groups"))
        groupings();
    if (want("hessian"))
        hessians();
    if (want("pattern"))
        patterns();
    if (want("cost"))
        costs();
    return 0;
}

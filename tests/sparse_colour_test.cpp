// SPDX-License-Identifier: MIT
// Column groupings by every ordering: valid colourings (every group used)
// over random patterns, BEST never worse than any single ordering and the
// tabu pass never worse than its start; the optima on 2-D stencils, <= 8 on
// a 7-point 3-D one with the pass; the same groups from the same call; the
// options reach the sparse Jacobian (its evaluations follow the groups);
// bad options, patterns and groupings are EINVAL with the argument named
// and nothing evaluated.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.h"

namespace {

struct Pattern {
    std::size_t n, m;
    std::vector<std::size_t> row_start, columns;
};

void add_row(Pattern &p, std::vector<std::size_t> cols)
{
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    p.columns.insert(p.columns.end(), cols.begin(), cols.end());
    p.row_start.push_back(p.columns.size());
}

Pattern stencil2(std::size_t nx, std::size_t ny, bool nine)
{
    Pattern p{nx * ny, nx * ny, {0}, {}};
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            std::vector<std::size_t> c;
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    const long ii = static_cast<long>(i) + di, jj = static_cast<long>(j) + dj;
                    if ((nine || di == 0 || dj == 0) && ii >= 0 && jj >= 0 && ii < static_cast<long>(nx) &&
                        jj < static_cast<long>(ny))
                        c.push_back(static_cast<std::size_t>(jj) * nx + static_cast<std::size_t>(ii));
                }
            add_row(p, c);
        }
    return p;
}

Pattern stencil3(std::size_t k)
{
    Pattern p{k * k * k, k * k * k, {0}, {}};
    auto at = [k](std::size_t x, std::size_t y, std::size_t z) { return (z * k + y) * k + x; };
    for (std::size_t z = 0; z < k; ++z)
        for (std::size_t y = 0; y < k; ++y)
            for (std::size_t x = 0; x < k; ++x) {
                std::vector<std::size_t> c{at(x, y, z)};
                if (x > 0) c.push_back(at(x - 1, y, z));
                if (x + 1 < k) c.push_back(at(x + 1, y, z));
                if (y > 0) c.push_back(at(x, y - 1, z));
                if (y + 1 < k) c.push_back(at(x, y + 1, z));
                if (z > 0) c.push_back(at(x, y, z - 1));
                if (z + 1 < k) c.push_back(at(x, y, z + 1));
                add_row(p, c);
            }
    return p;
}

Pattern random_pattern(std::mt19937 &rng)
{
    const std::size_t n = 1 + rng() % 60, m = 1 + rng() % 60;
    Pattern p{n, m, {0}, {}};
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<std::size_t> c;
        const std::size_t len = rng() % (std::min<std::size_t>(n, 7) + 1);
        while (c.size() < len) {
            const std::size_t j = rng() % n;
            if (std::find(c.begin(), c.end(), j) == c.end())
                c.push_back(j);
        }
        add_row(p, c);
    }
    return p;
}

struct Grouping {
    int status;
    std::size_t groups;
    std::vector<std::size_t> group;
    kvt_deriv_report report;
};

Grouping group(const Pattern &p, int coloring, int effort)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    Grouping g{0, 0, std::vector<std::size_t>(p.n), {}};
    o.coloring = coloring;
    o.coloring_effort = effort;
    o.report = &g.report;
    std::vector<double> work(kvt_deriv_sparse_group_work_size(p.n, p.m, p.row_start.data()));
    g.status = kvt_deriv_sparse_group_options(p.n, p.m, p.row_start.data(), p.columns.data(), &o, g.group.data(),
                                              &g.groups, work.data(), work.size());
    return g;
}

// The checker: every column in 0 .. groups-1, every group used, no two
// columns of a group in one row.
::testing::AssertionResult valid(const Pattern &p, const Grouping &g)
{
    if (g.status != KVT_DERIV_OK || g.groups == 0)
        return ::testing::AssertionFailure() << "status " << g.status << ", groups " << g.groups;
    std::vector<int> used(g.groups, 0);
    for (std::size_t j = 0; j < p.n; ++j) {
        if (g.group[j] >= g.groups)
            return ::testing::AssertionFailure() << "column " << j << " in group " << g.group[j];
        used[g.group[j]] = 1;
    }
    if (std::count(used.begin(), used.end(), 0))
        return ::testing::AssertionFailure() << "an empty group";
    for (std::size_t i = 0; i < p.m; ++i) {
        std::set<std::size_t> seen;
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
            if (!seen.insert(g.group[p.columns[k]]).second)
                return ::testing::AssertionFailure() << "two columns of one group share row " << i;
    }
    return ::testing::AssertionSuccess();
}

TEST(SparseColour, EveryOrderingIsAValidColouringAndBestIsTheFewest)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 150; ++trial) {
        const Pattern p = random_pattern(rng);
        std::size_t fewest = p.n + 1, lower = 1;
        for (std::size_t i = 0; i < p.m; ++i)
            lower = std::max(lower, p.row_start[i + 1] - p.row_start[i]);
        for (int c = KVT_DERIV_COLORING_LARGEST_FIRST; c <= KVT_DERIV_COLORING_SATURATION; ++c) {
            const Grouping g = group(p, c, 0);
            ASSERT_TRUE(valid(p, g)) << "trial " << trial << ", coloring " << c;
            EXPECT_GE(g.groups, lower);
            fewest = std::min(fewest, g.groups);
        }
        const Grouping best = group(p, KVT_DERIV_COLORING_BEST, 0);
        ASSERT_TRUE(valid(p, best)) << "trial " << trial;
        EXPECT_EQ(best.groups, fewest) << "trial " << trial;
        const Grouping searched = group(p, KVT_DERIV_COLORING_BEST, 300);
        ASSERT_TRUE(valid(p, searched)) << "trial " << trial;
        EXPECT_LE(searched.groups, best.groups) << "trial " << trial;
        EXPECT_GE(searched.groups, lower);
    }
}

// A greedy colouring gives each column the smallest group none of its
// neighbours had when it was coloured, and a neighbour keeps its group: so
// every group below a column's own is held by one of its neighbours,
// whatever the order.  Every ordering (no search) has it, on patterns with
// rows longer than 64 (groups past a word of bits), many more rows than
// columns, runs of consecutive columns (bands, in and out of order) and
// scattered ones; largest first is the documented order.
::testing::AssertionResult first_fit(const Pattern &p, const Grouping &g)
{
    std::vector<std::vector<std::size_t>> rows_of(p.n);
    for (std::size_t i = 0; i < p.m; ++i)
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
            rows_of[p.columns[k]].push_back(i);
    for (std::size_t j = 0; j < p.n; ++j) {
        std::set<std::size_t> near;
        for (std::size_t i : rows_of[j])
            for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
                if (p.columns[k] != j)
                    near.insert(g.group[p.columns[k]]);
        for (std::size_t c = 0; c < g.group[j]; ++c)
            if (!near.count(c))
                return ::testing::AssertionFailure() << "column " << j << " in group " << g.group[j] << ", but no "
                                                     << "neighbour is in group " << c;
    }
    return ::testing::AssertionSuccess();
}

TEST(SparseColour, EveryOrderingIsAFirstFitOnWideTallAndBandedPatterns)
{
    std::vector<std::pair<const char *, Pattern>> cases;
    {
        Pattern p{150, 0, {0}, {}};  // a row of 100, a band of half-width 3, a row of 70 from the end
        std::vector<std::size_t> wide;
        for (std::size_t j = 0; j < 100; ++j)
            wide.push_back(j);
        add_row(p, wide);
        for (std::size_t i = 0; i < 150; ++i) {
            std::vector<std::size_t> c;
            for (std::size_t j = i >= 3 ? i - 3 : 0; j <= std::min<std::size_t>(149, i + 3); ++j)
                c.push_back(j);
            add_row(p, c);
        }
        std::vector<std::size_t> tail;
        for (std::size_t j = 80; j < 150; ++j)
            tail.push_back(j);
        add_row(p, tail);
        p.m = p.row_start.size() - 1;
        cases.push_back({"wide rows over a band", p});
    }
    {
        Pattern p{130, 0, {0}, {}};  // every column with every other: 130 groups
        std::vector<std::size_t> all;
        for (std::size_t j = 0; j < 130; ++j)
            all.push_back(j);
        add_row(p, all);
        add_row(p, {0, 5, 129});
        p.m = 2;
        cases.push_back({"one full row", p});
    }
    {
        // Apart: a band of half-width 3 on 100 columns, then a path on 50
        // (fewer neighbours each, so after every band column in the
        // orders); the path is reached once the band is all grouped.
        Pattern p{150, 0, {0}, {}};
        for (std::size_t i = 0; i < 100; ++i) {
            std::vector<std::size_t> c;
            for (std::size_t j = i >= 3 ? i - 3 : 0; j <= std::min<std::size_t>(99, i + 3); ++j)
                c.push_back(j);
            add_row(p, c);
        }
        for (std::size_t i = 100; i + 1 < 150; ++i)
            add_row(p, {i, i + 1});
        p.m = p.row_start.size() - 1;
        cases.push_back({"a band and a path apart", p});
    }
    std::mt19937 rng(5);
    {
        Pattern p{4, 60, {0}, {}};  // tall
        for (std::size_t i = 0; i < 60; ++i)
            add_row(p, {rng() % 4, rng() % 4});
        cases.push_back({"tall", p});
    }
    {
        Pattern p{60, 60, {0}, {}};  // runs of consecutive columns, rows in no order of their first column
        for (std::size_t i = 0; i < 60; ++i) {
            const std::size_t lo = rng() % 55, len = 1 + rng() % 5;
            std::vector<std::size_t> c;
            for (std::size_t j = lo; j < lo + len; ++j)
                c.push_back(j);
            add_row(p, c);
        }
        cases.push_back({"runs", p});
    }
    for (int trial = 0; trial < 20; ++trial) {
        Pattern p{1 + rng() % 200, 1 + rng() % 200, {0}, {}};  // scattered, some rows long
        for (std::size_t i = 0; i < p.m; ++i) {
            std::vector<std::size_t> c;
            const std::size_t len = rng() % 4 == 0 ? rng() % (p.n + 1) : rng() % 6;
            for (std::size_t q = 0; q < len; ++q)
                c.push_back(rng() % p.n);
            add_row(p, c);
        }
        cases.push_back({"scattered", p});
    }
    for (const auto &c : cases)
        for (int coloring = KVT_DERIV_COLORING_BEST; coloring <= KVT_DERIV_COLORING_SATURATION; ++coloring) {
            const Grouping g = group(c.second, coloring, 0);
            ASSERT_TRUE(valid(c.second, g)) << c.first << ", coloring " << coloring;
            EXPECT_TRUE(first_fit(c.second, g)) << c.first << ", coloring " << coloring;
        }
    // Largest first as documented: by distinct neighbours, largest first,
    // ties by index, each column its first fit.
    for (const auto &c : cases) {
        const Pattern &p = c.second;
        std::vector<std::vector<std::size_t>> rows_of(p.n);
        for (std::size_t i = 0; i < p.m; ++i)
            for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
                rows_of[p.columns[k]].push_back(i);
        std::vector<std::set<std::size_t>> near(p.n);
        for (std::size_t j = 0; j < p.n; ++j)
            for (std::size_t i : rows_of[j])
                for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
                    if (p.columns[k] != j)
                        near[j].insert(p.columns[k]);
        std::vector<std::size_t> order(p.n), want(p.n, p.n);
        for (std::size_t j = 0; j < p.n; ++j)
            order[j] = j;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return near[a].size() != near[b].size() ? near[a].size() > near[b].size() : a < b;
        });
        for (std::size_t v : order) {
            std::set<std::size_t> taken;
            for (std::size_t u : near[v])
                taken.insert(want[u]);
            std::size_t g = 0;
            while (taken.count(g))
                ++g;
            want[v] = g;
        }
        EXPECT_TRUE(group(p, KVT_DERIV_COLORING_LARGEST_FIRST, 0).group == want) << c.first;
        // Saturation as documented: next the ungrouped column whose
        // neighbours have the most distinct groups, ties by distinct
        // neighbours, then index; each column its first fit.
        std::vector<std::size_t> dsatur(p.n, p.n);
        for (std::size_t step = 0; step < p.n; ++step) {
            std::size_t best = p.n, best_sat = 0;
            for (std::size_t v = 0; v < p.n; ++v) {
                if (dsatur[v] < p.n)
                    continue;
                std::set<std::size_t> seen;
                for (std::size_t u : near[v])
                    if (dsatur[u] < p.n)
                        seen.insert(dsatur[u]);
                const bool better = best == p.n || seen.size() > best_sat ||
                                    (seen.size() == best_sat && near[v].size() > near[best].size());
                if (better) {
                    best = v;
                    best_sat = seen.size();
                }
            }
            std::set<std::size_t> taken;
            for (std::size_t u : near[best])
                taken.insert(dsatur[u]);
            std::size_t g = 0;
            while (taken.count(g))
                ++g;
            dsatur[best] = g;
        }
        EXPECT_TRUE(group(p, KVT_DERIV_COLORING_SATURATION, 0).group == dsatur) << c.first;
    }
    EXPECT_EQ(group(cases[0].second, KVT_DERIV_COLORING_BEST, 0).groups, 100u);
    EXPECT_EQ(group(cases[1].second, KVT_DERIV_COLORING_LARGEST_FIRST, 0).groups, 130u);
}

TEST(SparseColour, OptimalOnStencilsAndTheSearchReproducible)
{
    const struct {
        const char *what;
        Pattern p;
        int coloring, effort;
        std::size_t most;
    } cases[] = {
        {"5-point 2-D", stencil2(30, 20, false), KVT_DERIV_COLORING_BEST, 0, 5},
        {"5-point 2-D, saturation", stencil2(30, 20, false), KVT_DERIV_COLORING_SATURATION, 0, 5},
        {"9-point 2-D", stencil2(30, 20, true), KVT_DERIV_COLORING_BEST, 0, 9},
        {"9-point 2-D, largest first", stencil2(30, 20, true), KVT_DERIV_COLORING_LARGEST_FIRST, 0, 9},
        {"7-point 3-D, with the search", stencil3(5), KVT_DERIV_COLORING_BEST, 20000, 8},
        {"7-point 3-D 12^3, the search to the optimum", stencil3(12), KVT_DERIV_COLORING_BEST, 500000, 7},
    };
    for (const auto &c : cases) {
        const Grouping g = group(c.p, c.coloring, c.effort);
        ASSERT_TRUE(valid(c.p, g)) << c.what;
        EXPECT_LE(g.groups, c.most) << c.what;
        EXPECT_EQ(g.report.status, KVT_DERIV_OK);
        EXPECT_EQ(g.report.evaluations, 0);
        const Grouping again = group(c.p, c.coloring, c.effort);
        EXPECT_EQ(again.groups, g.groups) << c.what;
        EXPECT_TRUE(again.group == g.group) << c.what;
    }
    // Without the search the 3-D stencil stays above 8: the pass did the work.
    EXPECT_GT(group(stencil3(5), KVT_DERIV_COLORING_BEST, 0).groups, 8u);
}

// f(x) = A x on the 5-point pattern, counted.
struct Counted {
    const Pattern *p;
    long calls = 0;
    static void one(const double *x, double *fx, void *ctx)
    {
        auto *s = static_cast<Counted *>(ctx);
        ++s->calls;
        for (std::size_t i = 0; i < s->p->m; ++i) {
            double v = 0;
            for (std::size_t k = s->p->row_start[i]; k < s->p->row_start[i + 1]; ++k)
                v += static_cast<double>(k % 5 + 1) * x[s->p->columns[k]];
            fx[i] = v;
        }
    }
};

TEST(SparseColour, TheOptionsReachTheJacobianAndBadOnesEvaluateNothing)
{
    const Pattern p = stencil2(12, 9, false);
    Counted c{&p};
    const kvt_multifunction f = {Counted::one, nullptr, p.n, p.m, &c};
    std::vector<double> x(p.n, 1.0), v(p.columns.size()), e(p.columns.size());
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    kvt_deriv_report r;
    o.method = KVT_DERIV_METHOD_FORWARD;
    o.report = &r;
    for (int coloring = KVT_DERIV_COLORING_BEST; coloring <= KVT_DERIV_COLORING_SATURATION; ++coloring) {
        o.coloring = coloring;
        std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
        ASSERT_EQ(kvt_deriv_sparse_jacobian(&f, x.data(), &o, p.row_start.data(), p.columns.data(), v.data(),
                                            e.data(), work.data(), work.size()),
                  KVT_DERIV_OK);
        // with errors, measured: two points per group, and f(x)
        EXPECT_EQ(r.evaluations, 2 * static_cast<long>(group(p, coloring, 0).groups) + 1) << "coloring " << coloring;
        for (std::size_t k = 0; k < p.columns.size(); ++k)
            ASSERT_EQ(v[k], static_cast<double>(k % 5 + 1)) << k;
    }

    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
    const struct {
        int coloring, effort;
    } bad[] = {{-1, 0}, {KVT_DERIV_COLORING_SATURATION + 1, 0}, {KVT_DERIV_COLORING_BEST, -1}};
    c.calls = 0;
    for (const auto &b : bad) {
        o.coloring = b.coloring;
        o.coloring_effort = b.effort;
        r.argument = KVT_DERIV_ARG_NONE;
        EXPECT_EQ(kvt_deriv_sparse_jacobian(&f, x.data(), &o, p.row_start.data(), p.columns.data(), v.data(),
                                            e.data(), work.data(), work.size()),
                  KVT_DERIV_EINVAL);
        EXPECT_EQ(r.argument, KVT_DERIV_ARG_COLORING);
        EXPECT_TRUE(v[0] != v[0]);
        std::size_t groups = 9, g[200];
        EXPECT_EQ(kvt_deriv_sparse_group_options(p.n, p.m, p.row_start.data(), p.columns.data(), &o, g, &groups,
                                                 work.data(), work.size()),
                  KVT_DERIV_EINVAL);
        EXPECT_EQ(groups, 0u);
        EXPECT_EQ(r.argument, KVT_DERIV_ARG_COLORING);
        std::vector<double> hv(p.columns.size());
        const kvt_multifunction h = {Counted::one, nullptr, p.n, 1, &c};
        std::vector<double> hw(kvt_deriv_sparse_hessian_work_size(&h, p.row_start.data(), p.columns.data(), &o));
        EXPECT_EQ(kvt_deriv_sparse_hessian(&h, x.data(), &o, p.row_start.data(), p.columns.data(), hv.data(),
                                           nullptr, hw.data(), hw.size()),
                  KVT_DERIV_EINVAL);
        EXPECT_EQ(r.argument, KVT_DERIV_ARG_COLORING);
    }
    EXPECT_EQ(c.calls, 0);

    // The report names the row of a malformed pattern and the column of a bad grouping.
    o = KVT_DERIV_OPTIONS_INIT;
    o.report = &r;
    const std::size_t rs[4] = {0, 2, 4, 6}, unsorted[6] = {0, 1, 1, 2, 2, 1}, cols[6] = {0, 1, 1, 2, 0, 2};
    const std::size_t grouping[3] = {0, 1, 0};  // columns 0 and 2 share row 2
    Pattern q{3, 3, {0, 2, 4, 6}, {0, 1, 1, 2, 0, 2}};
    Counted cq{&q};
    const kvt_multifunction fq = {Counted::one, nullptr, 3, 3, &cq};
    double wq[400], vq[6], xq[3] = {1, 2, 3};
    EXPECT_EQ(kvt_deriv_sparse_jacobian(&fq, xq, &o, rs, unsorted, vq, nullptr, wq, 400), KVT_DERIV_EINVAL);
    EXPECT_EQ(r.argument, KVT_DERIV_ARG_PATTERN);
    EXPECT_EQ(r.index, 2u);
    EXPECT_EQ(kvt_deriv_sparse_jacobian_grouped(&fq, xq, &o, rs, cols, grouping, 2, vq, nullptr, wq, 400),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(r.argument, KVT_DERIV_ARG_GROUPING);
    EXPECT_EQ(r.index, 2u);
    EXPECT_EQ(cq.calls, 0);
}

// A bad grouping's fault is the first column, in the pattern's order, whose
// group an earlier column of its row has (or the first out of range), with
// few groups, 65 and more; nothing is evaluated, and the mended grouping is
// accepted.
TEST(SparseColour, TheFaultOfAGroupingIsItsFirstClashingColumn)
{
    // 10 groups, 65 (one past a word of bits), 100
    for (std::size_t n : {std::size_t(20), std::size_t(130), std::size_t(200)}) {
        Pattern p{n, 4, {0}, {}};
        add_row(p, {0, 1});
        add_row(p, {2, 5, 9, 13});  // 13 shares 5's group, and 9 2's: 9 comes first
        add_row(p, {1, 4});        // 4 shares 1's group: a later row
        std::vector<std::size_t> all;
        for (std::size_t j = 0; j < n; j += 3)
            all.push_back(j);
        add_row(p, all);
        std::vector<std::size_t> g(n);
        for (std::size_t j = 0; j < n; ++j)
            g[j] = j % (n / 2);
        g[9] = g[2];
        g[13] = g[5];
        g[4] = g[1];
        Counted c{&p};
        const kvt_multifunction f = {Counted::one, nullptr, n, 4, &c};
        kvt_deriv_report r{};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.report = &r;
        const std::vector<double> x(n, 0.5);
        std::vector<double> v(p.columns.size()),
            w(kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
        auto call = [&](std::size_t groups) {
            return kvt_deriv_sparse_jacobian_grouped(&f, x.data(), &o, p.row_start.data(), p.columns.data(), g.data(),
                                                     groups, v.data(), nullptr, w.data(), w.size());
        };
        EXPECT_EQ(call(n / 2), KVT_DERIV_EINVAL) << n;
        EXPECT_EQ(r.argument, KVT_DERIV_ARG_GROUPING) << n;
        EXPECT_EQ(r.index, 9u) << n;
        g[9] = n / 2 - 1;
        g[n - 1] = n / 2;  // out of range: that fault first, whatever the rows
        EXPECT_EQ(call(n / 2), KVT_DERIV_EINVAL) << n;
        EXPECT_EQ(r.index, n - 1) << n;
        g[n - 1] = 0;
        EXPECT_EQ(call(n / 2), KVT_DERIV_EINVAL) << n;
        EXPECT_EQ(r.index, 13u) << n;
        EXPECT_EQ(c.calls, 0) << n;
        // The grouping mended: accepted (the last row holds columns of
        // group 0 and of the last group).
        for (std::size_t j = 0; j < n; ++j)
            g[j] = j % (n / 2);
        EXPECT_EQ(call(n / 2), KVT_DERIV_OK) << n;
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// Detected sparsity patterns: exact on a band and a random pattern by every
// method, within 20 x (row length) x log2 n evaluations; a dependency an
// fmax hides from NaN is missed by NaN alone and found by the union; an
// output NaN at x keeps its whole row; the size query then the fill give
// the same pattern; the batch path the same; probing stays inside the
// bounds; bad input is EINVAL with nothing evaluated.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.h"

namespace {

struct Pattern {
    std::size_t n, m;
    std::vector<std::size_t> row_start, columns;
    bool operator==(const Pattern &o) const { return row_start == o.row_start && columns == o.columns; }
};

Pattern band(std::size_t n, std::size_t b)
{
    Pattern p{n, n, {0}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i >= b ? i - b : 0; j <= std::min(n - 1, i + b); ++j)
            p.columns.push_back(j);
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

Pattern random_pattern(std::size_t m, std::size_t n, std::size_t per_row, unsigned seed)
{
    std::mt19937 rng(seed);
    Pattern p{n, m, {0}, {}};
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<std::size_t> c;
        while (c.size() < per_row) {
            const std::size_t j = rng() % n;
            if (std::find(c.begin(), c.end(), j) == c.end())
                c.push_back(j);
        }
        std::sort(c.begin(), c.end());
        p.columns.insert(p.columns.end(), c.begin(), c.end());
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

// f_i = sum over the row of sin(x_j) (1 + j/10); with `hide`, a row's first
// input enters through fmax(0, x_j) instead, which drops a NaN.  Row
// `nan_row`, when < m, is NaN at every point.
struct Black {
    const Pattern *p;
    bool hide = false;
    std::size_t nan_row = static_cast<std::size_t>(-1);
    const double *lower = nullptr, *upper = nullptr;
    long points = 0, outside = 0;
    static void one(const double *x, double *y, void *ctx)
    {
        auto *b = static_cast<Black *>(ctx);
        ++b->points;
        if (b->lower)
            for (std::size_t j = 0; j < b->p->n; ++j)
                b->outside += x[j] < b->lower[j] || x[j] > b->upper[j];
        for (std::size_t i = 0; i < b->p->m; ++i) {
            double s = 0;
            for (std::size_t k = b->p->row_start[i]; k < b->p->row_start[i + 1]; ++k) {
                const std::size_t j = b->p->columns[k];
                if (b->hide && k == b->p->row_start[i])
                    s = std::fmax(s, x[j]);
                else
                    s += std::sin(x[j]) * (1.0 + 0.1 * static_cast<double>(j));
            }
            y[i] = i == b->nan_row ? std::nan("") : s;
        }
    }
    static void many(std::size_t count, const double *x, double *y, void *ctx)
    {
        auto *b = static_cast<Black *>(ctx);
        for (std::size_t c = 0; c < count; ++c)
            one(x + c * b->p->n, y + c * b->p->m, ctx);
    }
};

struct Found {
    int status;
    Pattern p;
    long evaluations;
};

Found detect(Black &b, int how, bool batch = false, const kvt_deriv_options *base = nullptr)
{
    const kvt_multifunction f = {batch ? nullptr : Black::one, batch ? Black::many : nullptr, b.p->n, b.p->m, &b};
    kvt_deriv_options o = base ? *base : kvt_deriv_options KVT_DERIV_OPTIONS_INIT;
    kvt_deriv_report r{};
    o.report = &r;
    std::vector<double> x(b.p->n);
    for (std::size_t j = 0; j < b.p->n; ++j)
        x[j] = 0.5 + 0.001 * static_cast<double>(j);
    std::vector<double> work(kvt_deriv_sparse_pattern_work_size(&f, &o));
    Found out{0, Pattern{b.p->n, b.p->m, std::vector<std::size_t>(b.p->m + 1), {}}, 0};
    // The size, then the fill.
    out.status = kvt_deriv_sparse_pattern(&f, x.data(), &o, how, out.p.row_start.data(), nullptr, 0, work.data(),
                                          work.size());
    const long first = r.evaluations;
    out.p.columns.assign(out.p.row_start[b.p->m], 7);
    std::vector<std::size_t> again(b.p->m + 1);
    const int status = kvt_deriv_sparse_pattern(&f, x.data(), &o, how, again.data(), out.p.columns.data(),
                                                out.p.columns.size(), work.data(), work.size());
    EXPECT_EQ(status, out.status);
    EXPECT_EQ(again, out.p.row_start);
    EXPECT_EQ(r.evaluations, first);
    out.evaluations = r.evaluations;
    return out;
}

TEST(SparsePattern, ExactOnABandAndARandomPatternWithinTheBudget)
{
    const struct {
        const char *what;
        Pattern p;
        std::size_t longest;
    } cases[] = {
        {"band, 5 per row", band(3000, 2), 5},
        {"random 600 x 500, 5 per row", random_pattern(600, 500, 5, 3), 5},
        {"one input", band(1, 0), 1},
    };
    for (const auto &c : cases)
        for (int how : {KVT_DERIV_PATTERN_UNION, KVT_DERIV_PATTERN_NAN, KVT_DERIV_PATTERN_PROBE}) {
            Black b{&c.p};
            const Found got = detect(b, how);
            ASSERT_EQ(got.status, KVT_DERIV_OK) << c.what;
            EXPECT_TRUE(got.p == c.p) << c.what << ", how " << how;
            EXPECT_LE(static_cast<double>(got.evaluations),
                      20.0 * static_cast<double>(c.longest) * std::max(1.0, std::log2(static_cast<double>(c.p.n))))
                << c.what << ", how " << how;
            EXPECT_EQ(b.points, 2 * got.evaluations) << c.what;
        }
}

TEST(SparsePattern, TheUnionFindsWhatAnFmaxHidesFromNaN)
{
    const Pattern p = random_pattern(300, 200, 4, 5);
    Black hidden{&p, true};
    EXPECT_TRUE(detect(hidden, KVT_DERIV_PATTERN_UNION).p == p);
    // NaN alone misses every row's first input: the documented defeat.
    const Found nan = detect(hidden, KVT_DERIV_PATTERN_NAN);
    EXPECT_EQ(nan.p.columns.size(), p.columns.size() - p.m);
    // A row NaN at x keeps its whole row; the batch path finds the same.
    Black poisoned{&p, false, 17};
    const Found got = detect(poisoned, KVT_DERIV_PATTERN_UNION);
    EXPECT_EQ(got.p.row_start[18] - got.p.row_start[17], p.n);
    Black batched{&p, false, 17};
    EXPECT_TRUE(detect(batched, KVT_DERIV_PATTERN_UNION, true).p == got.p);
}

// A pattern that leaves out a true nonzero gives a wrong entry with status
// OK (its group's difference is credited to the listed column): the
// documented check, detection at x, lists the entry that was missing.
TEST(SparsePattern, DetectionShowsAnEntryAGroupedCallCannot)
{
    // f_0 = x_0 + 2 x_1 (the caller lists only x_0), f_1 = x_2.
    const Pattern truth{3, 2, {0, 2, 3}, {0, 1, 2}};
    const Pattern listed{3, 2, {0, 1, 2}, {0, 2}};
    auto f = [](const double *x, double *y, void *) {
        y[0] = x[0] + 2 * x[1];
        y[1] = x[2];
    };
    const kvt_multifunction mf = {f, nullptr, 3, 2, nullptr};
    const double x[3] = {0.5, 0.5, 0.5};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&mf, listed.row_start.data(), listed.columns.data(), &o));
    double v[2], e[2];
    ASSERT_EQ(kvt_deriv_sparse_jacobian(&mf, x, &o, listed.row_start.data(), listed.columns.data(), v, e, work.data(),
                                        work.size()),
              KVT_DERIV_OK);
    EXPECT_GT(std::fabs(v[0] - 1.0), 0.5) << "columns 0 and 1 share a group: J00 takes J01 too";
    std::vector<double> pw(kvt_deriv_sparse_pattern_work_size(&mf, nullptr));
    std::vector<std::size_t> rs(3), cs(6);
    ASSERT_EQ(kvt_deriv_sparse_pattern(&mf, x, nullptr, KVT_DERIV_PATTERN_UNION, rs.data(), cs.data(), cs.size(),
                                       pw.data(), pw.size()),
              KVT_DERIV_OK);
    cs.resize(rs[2]);
    EXPECT_EQ(rs, truth.row_start);
    EXPECT_EQ(cs, truth.columns);
}

TEST(SparsePattern, ProbingStaysInsideTheBounds)
{
    const Pattern p = band(200, 1);
    std::vector<double> lo(p.n), hi(p.n);
    for (std::size_t j = 0; j < p.n; ++j) {
        lo[j] = 0.5 + 0.001 * static_cast<double>(j) - (j % 2 ? 0.0 : 1.0);  // half the inputs at their lower bound,
        hi[j] = 0.5 + 0.001 * static_cast<double>(j) + (j % 2 ? 1.0 : 0.0);  // the others at their upper bound
    }
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.lower_bounds = lo.data();
    o.upper_bounds = hi.data();
    Black b{&p};
    b.lower = lo.data();
    b.upper = hi.data();
    EXPECT_TRUE(detect(b, KVT_DERIV_PATTERN_PROBE, false, &o).p == p);
    EXPECT_EQ(b.outside, 0);
}

TEST(SparsePattern, BadInputEvaluatesNothing)
{
    const Pattern p = band(10, 1);
    Black b{&p};
    const kvt_multifunction f = {Black::one, nullptr, 10, 10, &b}, none = {nullptr, nullptr, 10, 10, &b},
                            empty = {Black::one, nullptr, 0, 10, &b};
    std::vector<double> x(10, 0.5), work(kvt_deriv_sparse_pattern_work_size(&f, nullptr));
    std::vector<std::size_t> rs(11), cs(100);
    EXPECT_EQ(kvt_deriv_sparse_pattern_work_size(&empty, nullptr), 0u);
    std::vector<double> bad_x = x;
    bad_x[3] = HUGE_VAL;
    const struct {
        const char *what;
        const kvt_multifunction *f;
        const double *x;
        int how;
        std::size_t *row_start;
        std::size_t work;
        int argument;
        std::size_t index;
    } cases[] = {
        {"no function", &none, x.data(), 0, rs.data(), work.size(), KVT_DERIV_ARG_FUNCTION, 0},
        {"n = 0", &empty, x.data(), 0, rs.data(), work.size(), KVT_DERIV_ARG_SHAPE, 0},
        {"x infinite", &f, bad_x.data(), 0, rs.data(), work.size(), KVT_DERIV_ARG_X, 3},
        {"row_start NULL", &f, x.data(), 0, nullptr, work.size(), KVT_DERIV_ARG_OUTPUT, 0},
        {"how", &f, x.data(), 3, rs.data(), work.size(), KVT_DERIV_ARG_HOW, 0},
        {"short work", &f, x.data(), 0, rs.data(), work.size() - 1, KVT_DERIV_ARG_WORK, 0},
    };
    for (const auto &c : cases) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        kvt_deriv_report r;
        o.report = &r;
        EXPECT_EQ(kvt_deriv_sparse_pattern(c.f, c.x, &o, c.how, c.row_start, cs.data(), cs.size(), work.data(),
                                           c.work),
                  KVT_DERIV_EINVAL)
            << c.what;
        EXPECT_EQ(r.argument, c.argument) << c.what;
        EXPECT_EQ(r.index, c.index) << c.what;
    }
    EXPECT_EQ(b.points, 0);
}

} // namespace

// SPDX-License-Identifier: MIT
// Detected sparsity patterns: exact by every method on bands, stencils, an
// arrowhead, random and power-law patterns, within the evaluations of a
// few times the longest row times log2 n on bands and stencils and below
// the dense count elsewhere; a dependency an fmax hides from NaN is missed
// by NaN alone and found by the union; an output NaN at x keeps its whole
// row; the size query then the fill give the same points and pattern; the
// batch path the same; probing stays inside the bounds, and an input the
// bounds pin is kept; a work array too short for the pattern gives a
// superset and ETOL, and the room the report asks for then the exact
// pattern; bad input is EINVAL with nothing evaluated.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.h"
#include "kvt_deriv.hpp"

namespace {

// Compressed rows: row i owns columns[row_start[i]] up to but not including columns[row_start[i +
// 1]], so row_start has m + 1 entries and starts at 0. Equality compares the arrays element by
// element, so column order within a row matters, while n itself is not compared.
struct Pattern {
    std::size_t n, m;
    std::vector<std::size_t> row_start, columns;
    bool operator==(const Pattern &o) const { return row_start == o.row_start && columns == o.columns; }
};

Pattern band(std::size_t n, std::size_t b)
{
    Pattern p{n, n, {0}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        // The lower end is tested before subtracting because the indices are unsigned and i - b
        // would wrap. With n = 10 and b = 1, row 0 gets columns 0 and 1, and row 9 gets 8 and 9.
        for (std::size_t j = i >= b ? i - b : 0; j <= std::min(n - 1, i + b); ++j)
            p.columns.push_back(j);
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

// Rows come first here, while Pattern stores n first. The fixed seed and plain modulo make the
// pattern repeatable.
Pattern random_pattern(std::size_t m, std::size_t n, std::size_t per_row, unsigned seed)
{
    std::mt19937 rng(seed);
    Pattern p{n, m, {0}, {}};
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<std::size_t> c;
        // Duplicates are drawn again, so per_row must not exceed n or the loop never ends.
        while (c.size() < per_row) {
            const std::size_t j = rng() % n;
            if (std::find(c.begin(), c.end(), j) == c.end())
                c.push_back(j);
        }
        // The draws arrive in random order; sorting gives the ascending columns that the exact
        // comparison expects.
        std::sort(c.begin(), c.end());
        p.columns.insert(p.columns.end(), c.begin(), c.end());
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

// The 5-point (dims 2) or 7-point (dims 3) stencil on a g^dims grid.
Pattern stencil(std::size_t g, int dims)
{
    const std::size_t n = dims == 2 ? g * g : g * g * g, strides[3] = {1, g, g * g};
    Pattern p{n, n, {0}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t coord[3] = {i % g, (i / g) % g, i / (g * g)};
        for (int d = dims - 1; d >= 0; --d)
            if (coord[d] > 0)
                p.columns.push_back(i - strides[d]);
        p.columns.push_back(i);
        for (int d = 0; d < dims; ++d)
            if (coord[d] + 1 < g)
                p.columns.push_back(i + strides[d]);
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

// Row 0 and column 0 dense, and the diagonal.
Pattern arrowhead(std::size_t n)
{
    Pattern p{n, n, {0}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0)
            for (std::size_t j = 0; j < n; ++j)
                p.columns.push_back(j);
        else
            p.columns.insert(p.columns.end(), {0, i});
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

// Row lengths from a Pareto law (minimum 2, exponent 1.5) up to `longest`,
// row 0 of that length; columns at random.
Pattern power_law(std::size_t n, std::size_t longest, unsigned seed)
{
    std::mt19937 rng(seed);
    Pattern p{n, n, {0}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const double l = 2.0 * std::pow(1.0 - u, -1.0 / 1.5);
        const std::size_t len = i == 0 || l >= static_cast<double>(longest) ? longest : static_cast<std::size_t>(l);
        std::vector<char> seen(n, 0);
        std::vector<std::size_t> c;
        while (c.size() < len) {
            const std::size_t j = rng() % n;
            if (!seen[j]) {
                seen[j] = 1;
                c.push_back(j);
            }
        }
        std::sort(c.begin(), c.end());
        p.columns.insert(p.columns.end(), c.begin(), c.end());
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

// Many short rows sharing every input, and a few long ones.
Pattern mixed_rows()
{
    Pattern p = random_pattern(4000, 1024, 3, 21);
    const Pattern tall = random_pattern(4, 1024, 24, 22);
    for (std::size_t i = 0; i < tall.m; ++i) {
        p.columns.insert(p.columns.end(), tall.columns.begin() + static_cast<long>(tall.row_start[i]),
                         tall.columns.begin() + static_cast<long>(tall.row_start[i + 1]));
        p.row_start.push_back(p.columns.size());
    }
    p.m += tall.m;
    return p;
}

std::size_t longest_row(const Pattern &p)
{
    std::size_t l = 0;
    for (std::size_t i = 0; i < p.m; ++i)
        l = std::max(l, p.row_start[i + 1] - p.row_start[i]);
    return l;
}

// Every entry of `small` is in `big`.
bool contains(const Pattern &big, const Pattern &small)
{
    for (std::size_t i = 0; i < small.m; ++i)
        for (std::size_t k = small.row_start[i]; k < small.row_start[i + 1]; ++k)
            if (!std::binary_search(big.columns.begin() + static_cast<long>(big.row_start[i]),
                                    big.columns.begin() + static_cast<long>(big.row_start[i + 1]), small.columns[k]))
                return false;
    return true;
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
    std::uint64_t digest = 0;  // of every point's bits, in order
    static void one(const double *x, double *y, void *ctx)
    {
        auto *b = static_cast<Black *>(ctx);
        ++b->points;
        for (std::size_t j = 0; j < b->p->n; ++j) {
            std::uint64_t bits;
            std::memcpy(&bits, &x[j], sizeof bits);
            b->digest = (b->digest ^ bits) * 0x100000001b3ULL;
        }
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
    b.digest = 0;
    std::vector<double> x(b.p->n);
    for (std::size_t j = 0; j < b.p->n; ++j)
        x[j] = 0.5 + 0.001 * static_cast<double>(j);
    std::vector<double> work(kvt_deriv_sparse_pattern_work_size(&f, &o));
    Found out{0, Pattern{b.p->n, b.p->m, std::vector<std::size_t>(b.p->m + 1), {}}, 0};
    // The size, then the fill.
    out.status = kvt_deriv_sparse_pattern(&f, x.data(), &o, how, out.p.row_start.data(), nullptr, 0, work.data(),
                                          work.size());
    const long first = r.evaluations;
    const std::uint64_t first_digest = b.digest;
    b.digest = 0;
    out.p.columns.assign(out.p.row_start[b.p->m], 7);
    std::vector<std::size_t> again(b.p->m + 1);
    const int status = kvt_deriv_sparse_pattern(&f, x.data(), &o, how, again.data(), out.p.columns.data(),
                                                out.p.columns.size(), work.data(), work.size());
    EXPECT_EQ(status, out.status);
    EXPECT_EQ(again, out.p.row_start);
    EXPECT_EQ(r.evaluations, first);
    EXPECT_EQ(b.digest, first_digest) << "the second call's points differ";
    out.evaluations = r.evaluations;
    return out;
}

TEST(SparsePattern, ExactOnEveryKindOfPatternWithinTheBudget)
{
    // per_method: the evaluations one method may make, as a multiple of
    // L log2 n (bands, stencils) or, where 0, below 1.5 n (the dense count:
    // n); the union makes at most twice that, plus f(x).
    const struct {
        const char *what;
        Pattern p;
        double per_method;
    } cases[] = {
        {"band, 5 per row", band(3000, 2), 2.0},
        {"band, 1 per row", band(777, 0), 3.0},
        {"5-point stencil 30^2", stencil(30, 2), 3.0},
        {"7-point stencil 10^3", stencil(10, 3), 3.0},
        {"arrowhead 260", arrowhead(260), 0},
        {"random 600 x 500, 5 per row", random_pattern(600, 500, 5, 3), 0},
        {"power-law rows up to 400 of 2000", power_law(2000, 400, 7), 0},
        {"random 700 x 513, 5 per row (the last node a single input)", random_pattern(700, 513, 5, 4), 0},
        {"random 4000 x 1024, 3 per row, and 4 rows of 24", mixed_rows(), 1.8},
        {"one input", band(1, 0), 2.0},
        {"two inputs, dense", band(2, 1), 2.0},
    };
    for (const auto &c : cases)
        for (int how : {KVT_DERIV_PATTERN_UNION, KVT_DERIV_PATTERN_NAN, KVT_DERIV_PATTERN_PROBE}) {
            Black b{&c.p};
            const Found got = detect(b, how);
            ASSERT_EQ(got.status, KVT_DERIV_OK) << c.what;
            EXPECT_TRUE(got.p == c.p) << c.what << ", how " << how;
            const double n = static_cast<double>(c.p.n), methods = how == KVT_DERIV_PATTERN_UNION ? 2.0 : 1.0;
            const double budget = c.per_method > 0
                                      ? c.per_method * static_cast<double>(longest_row(c.p)) * std::max(1.0, std::log2(n))
                                      : 1.5 * n;
            EXPECT_LE(static_cast<double>(got.evaluations), 1.0 + methods * budget) << c.what << ", how " << how;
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
    // One entry is lost per row: 1200 - 300 = 900.
    EXPECT_EQ(nan.p.columns.size(), p.columns.size() - p.m);
    // A row NaN at x keeps its whole row; the batch path finds the same.
    Black poisoned{&p, false, 17};
    const Found got = detect(poisoned, KVT_DERIV_PATTERN_UNION);
    // Row 17 grows from 4 columns to all 200.
    EXPECT_EQ(got.p.row_start[18] - got.p.row_start[17], p.n);
    Black batched{&p, false, 17};
    // Compared with the single-point result rather than p, whose row 17 has only 4 columns.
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
    // Inputs 5 and 9 pinned (bounds 1e-6 apart, x at the lower): the probe
    // cannot move them, so it keeps them in every row; NaN still rules
    // them out.
    for (std::size_t j : {5, 9}) {
        lo[j] = 0.5 + 0.001 * static_cast<double>(j);  // x_j as detect sets it
        hi[j] = lo[j] + 1e-6;
    }
    Black pinned{&p};
    pinned.lower = lo.data();
    pinned.upper = hi.data();
    const Found got = detect(pinned, KVT_DERIV_PATTERN_PROBE, false, &o);
    EXPECT_EQ(pinned.outside, 0);
    EXPECT_TRUE(contains(got.p, p));
    EXPECT_EQ(got.p.columns.size(), p.columns.size() + 2 * p.m - 6);  // rows 4-6 and 8-10 held 5 or 9 already
    Black both{&p};
    EXPECT_TRUE(detect(both, KVT_DERIV_PATTERN_UNION, false, &o).p == got.p);
    Black nan{&p};
    EXPECT_TRUE(detect(nan, KVT_DERIV_PATTERN_NAN, false, &o).p == p);
}

TEST(SparsePattern, AShortWorkArrayGivesASupersetThenTheRoomToFinish)
{
    const Pattern p = random_pattern(400, 400, 12, 11);  // 12 a row: more than the least work holds
    Black b{&p};
    const kvt_multifunction f = {Black::one, nullptr, p.n, p.m, &b};
    std::vector<double> x(p.n, 0.25);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    kvt_deriv_report r{};
    o.report = &r;
    const std::size_t least = kvt_deriv_sparse_pattern_work_size_for(&f, &o, p.m);
    EXPECT_GE(kvt_deriv_sparse_pattern_work_size_for(&f, &o, 10 * p.m), kvt_deriv_sparse_pattern_work_size(&f, &o));
    EXPECT_EQ(kvt_deriv_sparse_pattern_work_size_for(&f, &o, 0), least);
    EXPECT_LT(least, kvt_deriv_sparse_pattern_work_size(&f, &o));
    // The call writes nothing past work_size (a canary after it).
    std::vector<double> work(least + 64, 0x1.5p3);
    Pattern got{p.n, p.m, std::vector<std::size_t>(p.m + 1), std::vector<std::size_t>(p.n * p.m)};
    int status = kvt_deriv_sparse_pattern(&f, x.data(), &o, KVT_DERIV_PATTERN_UNION, got.row_start.data(),
                                          got.columns.data(), got.columns.size(), work.data(), least);
    for (std::size_t k = least; k < work.size(); ++k)
        ASSERT_EQ(work[k], 0x1.5p3) << "written past the work array at " << k;
    ASSERT_EQ(status, KVT_DERIV_ETOL);
    EXPECT_EQ(r.status, KVT_DERIV_ETOL);
    got.columns.resize(got.row_start[p.m]);
    EXPECT_TRUE(contains(got, p));
    EXPECT_GT(got.columns.size(), p.columns.size());
    int calls = 0;
    while (status == KVT_DERIV_ETOL && calls++ < 4) {
        ASSERT_GT(r.index, 0u);
        work.assign(kvt_deriv_sparse_pattern_work_size_for(&f, &o, r.index), 0.0);
        got.columns.assign(p.n * p.m, 0);
        status = kvt_deriv_sparse_pattern(&f, x.data(), &o, KVT_DERIV_PATTERN_UNION, got.row_start.data(),
                                          got.columns.data(), got.columns.size(), work.data(), work.size());
    }
    ASSERT_EQ(status, KVT_DERIV_OK);
    got.columns.resize(got.row_start[p.m]);
    EXPECT_TRUE(got == p);
    // Columns one short of the count: row_start filled, columns untouched.
    std::vector<std::size_t> rs(p.m + 1), cs(p.columns.size() - 1, 77);
    EXPECT_EQ(kvt_deriv_sparse_pattern(&f, x.data(), &o, KVT_DERIV_PATTERN_UNION, rs.data(), cs.data(), cs.size(),
                                       work.data(), work.size()),
              KVT_DERIV_OK);
    EXPECT_EQ(rs, p.row_start);
    EXPECT_EQ(std::count(cs.begin(), cs.end(), 77u), static_cast<long>(cs.size()));
}

TEST(SparsePattern, TheCppFaceMakesTheRoomAPatternNeeds)
{
    // 12 a row: the plain query's work is short; kvt::sparse_pattern calls
    // again with the room the report asks for and finds the pattern.
    const Pattern p = random_pattern(400, 400, 12, 11);
    Black b{&p};
    std::vector<double> x(p.n, 0.25);
    const kvt::pattern_result r = kvt::sparse_pattern(
        [&](const double *v, double *y) { Black::one(v, y, &b); }, x, p.m);
    ASSERT_EQ(r.status, KVT_DERIV_OK);
    EXPECT_EQ(r.value.columns(), p.columns);
    EXPECT_GT(r.evaluations, 0);
}

TEST(SparsePattern, AProbeStepThatRoundsAwayKeepsTheInput)
{
    // A scale of 2^-1000 at x about 0.5: no move of 2^-8 of it changes x,
    // so the probe cannot rule anything out and keeps every input; NaN,
    // which needs no step, still finds the band.
    const Pattern p = band(40, 1);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.scale = 0x1p-1000;
    Black probe{&p};
    const Found got = detect(probe, KVT_DERIV_PATTERN_PROBE, false, &o);
    ASSERT_EQ(got.status, KVT_DERIV_OK);
    EXPECT_EQ(got.p.columns.size(), p.n * p.m);
    Black nan{&p};
    EXPECT_TRUE(detect(nan, KVT_DERIV_PATTERN_NAN, false, &o).p == p);
}

TEST(SparsePattern, BadInputEvaluatesNothing)
{
    const Pattern p = band(10, 1);
    Black b{&p};
    const kvt_multifunction f = {Black::one, nullptr, 10, 10, &b}, none = {nullptr, nullptr, 10, 10, &b},
                            empty = {Black::one, nullptr, 0, 10, &b};
    std::vector<double> x(10, 0.5), work(kvt_deriv_sparse_pattern_work_size_for(&f, nullptr, 10));
    std::vector<std::size_t> rs(11), cs(100);
    EXPECT_EQ(kvt_deriv_sparse_pattern_work_size(&empty, nullptr), 0u);
    EXPECT_EQ(kvt_deriv_sparse_pattern_work_size_for(&empty, nullptr, 100), 0u);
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
        {"no work", &f, x.data(), 0, rs.data(), 0, KVT_DERIV_ARG_WORK, 0},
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

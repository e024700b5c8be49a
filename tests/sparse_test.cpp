// SPDX-License-Identifier: MIT
// Sparse Jacobians: the grouping is a valid colouring on random patterns and
// takes 3 groups for a tridiagonal and b for a band of width b; exact values
// on a sparse linear map under every method; a tridiagonal nonlinear f to
// 1e-8 in 2 * 3 central evaluations; a reused grouping and the batch path
// give the same bits; every bad pattern is EINVAL with nothing evaluated
// (the Jacobian, also with a grouping, and both Hessians).
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.hpp"
#include "support.hpp"

namespace {

// A compressed-row pattern: the columns of row i are columns[row_start[i]] up to, not including,
// columns[row_start[i + 1]], so row_start has m + 1 entries, begins at 0 and ends at
// columns.size(). Within a row the indices must rise strictly; the tests below feed the library
// patterns that break this and expect a refusal. Value and error arrays run parallel to columns,
// one slot per stored entry.
struct Pattern {
    // n counts columns (inputs of f), m counts rows (outputs of f).
    std::size_t n, m;
    std::vector<std::size_t> row_start, columns;
};

// Square pattern with the band cut off at the corners: banded(4, 1) gives row_start {0, 2, 5, 8,
// 10} and columns {0,1, 0,1,2, 1,2,3, 2,3}.
Pattern banded(std::size_t n, std::size_t half_width)  // |i - j| <= half_width
{
    Pattern p{n, n, {0}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        // The indices are unsigned, so i - half_width would wrap to a huge number in the first
        // rows; the comparison clamps it to 0 before subtracting.
        const std::size_t lo = i >= half_width ? i - half_width : 0, hi = std::min(n - 1, i + half_width);
        for (std::size_t j = lo; j <= hi; ++j)
            p.columns.push_back(j);
        // Pushed after the row's columns, so it is both the end of row i and the start of row i +
        // 1.
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

// Returns the group number of each column and writes the number of groups through the pointer. A
// failure is recorded with EXPECT because the ASSERT macros need a function returning void; the
// caller then carries on with whatever g holds.
std::vector<std::size_t> group_of(const Pattern &p, std::size_t *groups)
{
    std::vector<double> work(kvt_deriv_sparse_group_work_size(p.n, p.m, p.row_start.data()));
    std::vector<std::size_t> g(p.n);
    EXPECT_EQ(kvt_deriv_sparse_group(p.n, p.m, p.row_start.data(), p.columns.data(), g.data(), groups, work.data(),
                                     work.size()),
              KVT_DERIV_OK);
    return g;
}

TEST(Sparse, GroupingIsAValidColouring)
{
    // A fixed seed makes the 200 patterns the same on every run, so a failing trial can be
    // repeated.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = 1 + rng() % 40, m = 1 + rng() % 40;
        Pattern p{n, m, {0}, {}};
        for (std::size_t i = 0; i < m; ++i) {
            // The set delivers the columns sorted and without repeats, which is what the library
            // demands of a row.
            std::set<std::size_t> cols;
            // A length from 0 to min(n, 6): empty rows occur, and a row never asks for more
            // distinct columns than exist, without which the loop below would not end.
            const std::size_t len = rng() % (std::min<std::size_t>(n, 6) + 1);
            while (cols.size() < len)
                cols.insert(rng() % n);
            p.columns.insert(p.columns.end(), cols.begin(), cols.end());
            p.row_start.push_back(p.columns.size());
        }
        std::size_t groups = 0;
        const std::vector<std::size_t> g = group_of(p, &groups);
        // Even a pattern whose rows are all empty must report a group, since its n >= 1 columns
        // still need a number below groups.
        ASSERT_GE(groups, 1u);
        for (std::size_t j = 0; j < n; ++j)
            ASSERT_LT(g[j], groups);
        for (std::size_t i = 0; i < m; ++i) {
            // Columns of one group are moved together, so a row may meet each group at most once;
            // otherwise the change in that output could not be assigned to a single column.
            // insert().second turns false at the first repeat.
            std::set<std::size_t> seen;
            for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
                ASSERT_TRUE(seen.insert(g[p.columns[k]]).second) << "two columns of one group share row " << i;
        }
    }
    std::size_t groups = 0;
    // An interior row of this band holds 3 columns that must all differ in group, so 3 is also the
    // least possible; with half-width 2 below, the same argument gives 5.
    group_of(banded(50, 1), &groups);
    EXPECT_EQ(groups, 3u);
    group_of(banded(1000, 2), &groups);
    EXPECT_EQ(groups, 5u);  // bandwidth 5
}

// f(x) = A x for a sparse A of small integers: every difference is exact.
struct Sparse {
    Pattern p;
    std::vector<double> a;  // in the pattern's layout
    // Every point evaluated, in order, also those that arrive through many(); its size is
    // therefore the evaluation count. It grows until the caller clears it.
    std::vector<std::vector<double>> points;
    // The count passed to each call of many(), so its size is the number of batch calls.
    std::vector<std::size_t> batch_sizes;
    // The point callback: ctx is the Sparse object itself, which supplies the matrix and receives
    // the log. Being static, it converts to the plain function pointer that kvt_multifunction
    // takes.
    static void one(const double *x, double *fx, void *ctx)
    {
        auto *s = static_cast<Sparse *>(ctx);
        // The point is copied, so the log does not depend on the caller's buffer after the return.
        s->points.emplace_back(x, x + s->p.n);
        for (std::size_t i = 0; i < s->p.m; ++i) {
            double v = 0;
            for (std::size_t k = s->p.row_start[i]; k < s->p.row_start[i + 1]; ++k)
                v += s->a[k] * x[s->p.columns[k]];
            fx[i] = v;
        }
    }
    // The batch callback: points lie one after another, n doubles each, and the results m doubles
    // each. It goes through one(), so both paths share the same arithmetic and the same log.
    static void many(std::size_t count, const double *x, double *fx, void *ctx)
    {
        auto *s = static_cast<Sparse *>(ctx);
        s->batch_sizes.push_back(count);
        for (std::size_t c = 0; c < count; ++c)
            one(x + c * s->p.n, fx + c * s->p.m, ctx);
    }
};

// One result of sparse_call; values and errors are in the order of the pattern's columns.
struct Out {
    int status;
    std::vector<double> values, errors;
};

// Runs the sparse Jacobian on s with exactly one of the two callbacks set, so the batch flag
// decides which path the library has to use. Errors are requested every time, which adds
// evaluations that the counts in the tests include.
Out sparse_call(Sparse &s, const double *x, const kvt_deriv_options &o, bool batch)
{
    const kvt_multifunction f = {batch ? nullptr : Sparse::one, batch ? Sparse::many : nullptr, s.p.n, s.p.m, &s};
    // The size is asked for with the same f, pattern and options as the call that follows, since
    // it may depend on each of them.
    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, s.p.row_start.data(), s.p.columns.data(), &o));
    Out r{0, std::vector<double>(s.p.columns.size()), std::vector<double>(s.p.columns.size())};
    r.status = kvt_deriv_sparse_jacobian(&f, x, &o, s.p.row_start.data(), s.p.columns.data(), r.values.data(),
                                         r.errors.data(), work.data(), work.size());
    return r;
}

TEST(Sparse, ExactOnALinearMapUnderEveryMethod)
{
    Sparse s{banded(12, 1), {}, {}, {}};
    // The coefficients cycle through -3 .. 3: k = 0 gives -3, k = 3 gives a stored 0, k = 6 gives
    // 3. The cast to int comes before the subtraction, which would wrap in unsigned arithmetic.
    for (std::size_t k = 0; k < s.p.columns.size(); ++k)
        s.a.push_back(static_cast<double>(static_cast<int>(k % 7) - 3));
    std::vector<double> x(12);
    // Multiples of one half from -2 to 3.5, all exact in binary, so the point itself brings in no
    // rounding.
    for (std::size_t j = 0; j < 12; ++j)
        x[j] = 0.5 * static_cast<double>(j) - 2;
    for (int method : {KVT_DERIV_METHOD_ADAPTIVE, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD}) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = method;
        // The log is shared by the three methods; without clearing it the counts below would add
        // up across them.
        s.points.clear();
        const Out r = sparse_call(s, x.data(), o, false);
        EXPECT_EQ(r.status, KVT_DERIV_OK) << method;
        for (std::size_t k = 0; k < s.a.size(); ++k)
            EXPECT_SAME(r.values[k], s.a[k]) << "method " << method << ", entry " << k;
        // With errors (measured): one more point per group, and f(x).
        if (method == KVT_DERIV_METHOD_CENTRAL) {
            EXPECT_EQ(s.points.size(), 10u);  // 3 x 3 groups + f(x)
        }
        // For ADAPTIVE no count is fixed here, just the status and the values.
        if (method == KVT_DERIV_METHOD_FORWARD) {
            EXPECT_EQ(s.points.size(), 7u);  // 2 x 3 groups + f(x)
        }
    }
}

// A tridiagonal nonlinear residual, n = 50: f_i = x_i^2 - x_{i-1} sin(x_{i+1}).
void tridiagonal(const double *x, double *fx, void *)
{
    // Fixed size: it has to agree with the 50 x 50 pattern and the shape given to
    // kvt_multifunction in the test below.
    const std::size_t n = 50;
    for (std::size_t i = 0; i < n; ++i) {
        // A missing neighbour counts as 0, so the end rows reduce to f_0 = x_0^2 and f_49 =
        // x_49^2; their off-diagonal entries stay in the pattern with a true value of 0.
        const double left = i > 0 ? x[i - 1] : 0, right = i + 1 < n ? x[i + 1] : 0;
        fx[i] = x[i] * x[i] - left * std::sin(right);
    }
}

TEST(Sparse, TridiagonalToTheTargetAndReuseAndBatchKeepTheBits)
{
    const Pattern p = banded(50, 1);
    std::vector<double> x(50);
    for (std::size_t j = 0; j < 50; ++j)
        x[j] = 0.1 * static_cast<double>(j) - 1;
    int evals = 0;
    // The lambda below captures nothing, as it must to become a function pointer, so the counter
    // travels through the context.
    struct Ctx { int *n; } ctx{&evals};
    const kvt_multifunction f = {[](const double *v, double *fx, void *c) {
                                     ++*static_cast<Ctx *>(c)->n;
                                     tridiagonal(v, fx, nullptr);
                                 },
                                 nullptr, 50, 50, &ctx};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
    std::vector<double> v(p.columns.size()), e(p.columns.size());
    ASSERT_EQ(kvt_deriv_sparse_jacobian(&f, x.data(), &o, p.row_start.data(), p.columns.data(), v.data(), e.data(),
                                        work.data(), work.size()),
              KVT_DERIV_OK);
    EXPECT_EQ(evals, 10);  // 3 groups, 3 points each (the third measures the errors), f(x)
    for (std::size_t i = 0; i < 50; ++i)
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
            const std::size_t j = p.columns[k];
            const double left = i > 0 ? x[i - 1] : 0, right = i + 1 < 50 ? x[i + 1] : 0;
            // Row i differentiated by hand: 2 x_i on the diagonal, -sin(x_{i+1}) for the left
            // neighbour, -x_{i-1} cos(x_{i+1}) for the right one. For i = 10, x_9 is about -0.1
            // and x_11 about 0.1, so entry (10, 9) is about -sin(0.1) and entry (10, 11) about 0.1
            // cos(0.1).
            const double truth = j == i ? 2 * x[i] : (j + 1 == i ? -std::sin(right) : -left * std::cos(right));
            // Absolute below magnitude 1 and relative above it: entry (49, 49) is about 7.8 and
            // may be off by about 7.8e-8, while the entries that are 0 still get 1e-8.
            EXPECT_LE(std::fabs(v[k] - truth), 1e-8 * std::max(1.0, std::fabs(truth))) << i << "," << j;
        }
    // A grouping computed once and reused: the same bits.
    std::size_t groups = 0;
    const std::vector<std::size_t> g = group_of(p, &groups);
    std::vector<double> v2(v.size()), e2(v.size());
    // The work array sized for the ungrouped call serves here too, and the results go to separate
    // arrays so the first ones remain for comparison.
    ASSERT_EQ(kvt_deriv_sparse_jacobian_grouped(&f, x.data(), &o, p.row_start.data(), p.columns.data(), g.data(),
                                                groups, v2.data(), e2.data(), work.data(), work.size()),
              KVT_DERIV_OK);
    for (std::size_t k = 0; k < v.size(); ++k) {
        EXPECT_SAME(v2[k], v[k]);
        EXPECT_SAME(e2[k], e[k]);
    }
    // The batch path, under every method.
    for (int method : {KVT_DERIV_METHOD_ADAPTIVE, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD}) {
        // Two objects with the same pattern and coefficients but separate logs, so the batch sizes
        // of b come from the batch run alone.
        Sparse a{p, {}, {}, {}}, b{p, {}, {}, {}};
        // Coefficients that are not small integers, so the sums in f round; equal bits then depend
        // on both paths using the same points and the same order of operations.
        for (std::size_t k = 0; k < p.columns.size(); ++k)
            a.a.push_back(std::sin(static_cast<double>(k)));
        b.a = a.a;
        kvt_deriv_options om = KVT_DERIV_OPTIONS_INIT;
        om.method = method;
        const Out ra = sparse_call(a, x.data(), om, false), rb = sparse_call(b, x.data(), om, true);
        for (std::size_t k = 0; k < ra.values.size(); ++k) {
            EXPECT_SAME(rb.values[k], ra.values[k]) << method << " " << k;
            EXPECT_SAME(rb.errors[k], ra.errors[k]) << method << " " << k;
        }
        // The fixed rules hand over all their points in a single batch call. For ADAPTIVE the
        // number of batches is left open.
        if (method != KVT_DERIV_METHOD_ADAPTIVE) {
            EXPECT_EQ(b.batch_sizes.size(), 1u);
        }
    }
}

// An arrow: row 0 dense, then the diagonal; every column its own group (40
// groups against rows of about 2 entries), a nonlinear f.  Each entry, its
// error and the status are the dense Jacobian's, under both fixed rules,
// point by point and in batches, with and without errors asked for; one
// evaluation per group (forward: and f(x)).
constexpr std::size_t arrow_n = 40;
// Row 0 is the sum of (j + 1) sin(x_j), with derivative (j + 1) cos(x_j) in column j; the growing
// weight sets the columns apart, so a value stored under the wrong column shows. The other rows
// depend on their own variable alone. The context is unused, which is why nullptr may be passed
// for it.
void arrow(const double *x, double *fx, void *)
{
    double s = 0;
    for (std::size_t j = 0; j < arrow_n; ++j)
        s += std::sin(x[j]) * static_cast<double>(j + 1);
    fx[0] = s;
    for (std::size_t i = 1; i < arrow_n; ++i)
        fx[i] = std::exp(0.25 * x[i]) * x[i];
}

TEST(Sparse, ManyGroupsAgainstFewEntriesPerRowGiveTheDenseBits)
{
    // Built by hand: row_start becomes {0, 40, 41, ..., 79}, with 79 stored entries. Row 0 holds
    // all 40 columns, so no two columns can share a group.
    Pattern p{arrow_n, arrow_n, {0}, {}};
    for (std::size_t j = 0; j < arrow_n; ++j)
        p.columns.push_back(j);
    p.row_start.push_back(arrow_n);
    for (std::size_t i = 1; i < arrow_n; ++i) {
        p.columns.push_back(i);
        p.row_start.push_back(p.columns.size());
    }
    std::vector<double> x(arrow_n);
    // Values from -0.5 up to 0.28, well inside the bounds -10 and 1 set below; x[3] is then
    // overwritten to sit on the upper one.
    for (std::size_t j = 0; j < arrow_n; ++j)
        x[j] = 0.02 * static_cast<double>(j) - 0.5;
    x[3] = 1;  // at its upper bound below: one-sided
    // The context and its callbacks in one type: one() counts and evaluates, many() calls it for
    // each point, so points means the same on both paths.
    struct Count {
        std::size_t points = 0;
        static void one(const double *v, double *fx, void *c)
        {
            ++static_cast<Count *>(c)->points;
            arrow(v, fx, nullptr);
        }
        static void many(std::size_t k, const double *v, double *fx, void *c)
        {
            // The same stride serves inputs and outputs because the map is square.
            for (std::size_t q = 0; q < k; ++q)
                one(v + q * arrow_n, fx + q * arrow_n, c);
        }
    };
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
        for (bool batch : {false, true})
            for (bool errors : {true, false}) {
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                o.upper = 1;
                o.lower = -10;
                // The dense reference uses the point callback and asks for errors in all eight
                // combinations. The sparse runs without errors are compared with it too, so
                // leaving the errors out must not change a single value.
                const kvt_multifunction plain = {arrow, nullptr, arrow_n, arrow_n, nullptr};
                std::vector<double> dwork(kvt_deriv_jacobian_work_size(&plain, &o)), J(arrow_n * arrow_n),
                    Je(arrow_n * arrow_n);
                const int dense_status =
                    kvt_deriv_jacobian(&plain, x.data(), &o, J.data(), Je.data(), dwork.data(), dwork.size());
                // A new counter for each combination. The expected totals are 121 with errors and
                // 81 without for central, 81 and 41 for forward.
                Count count;
                const kvt_multifunction f = {batch ? nullptr : Count::one, batch ? Count::many : nullptr, arrow_n,
                                             arrow_n, &count};
                std::vector<double> work(
                    kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
                std::vector<double> v(p.columns.size()), e(p.columns.size());
                const int status = kvt_deriv_sparse_jacobian(&f, x.data(), &o, p.row_start.data(), p.columns.data(),
                                                             v.data(), errors ? e.data() : nullptr, work.data(),
                                                             work.size());
                ASSERT_EQ(dense_status, KVT_DERIV_OK);
                EXPECT_EQ(status, dense_status) << method << batch;
                // central: f(x) for the one-sided column; with errors one
                // more point per group (here a column each)
                EXPECT_EQ(count.points, (method == KVT_DERIV_METHOD_CENTRAL ? 2 * arrow_n + 1 : arrow_n + 1) +
                                            (errors ? arrow_n : 0))
                    << method << batch;
                // The dense result is stored by rows, so entry (i, c) is at i * arrow_n + c.
                // Positions outside the pattern are not compared.
                for (std::size_t i = 0; i < arrow_n; ++i)
                    for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
                        EXPECT_SAME(v[k], J[i * arrow_n + p.columns[k]]) << method << batch << " " << k;
                        if (errors) {
                            EXPECT_SAME(e[k], Je[i * arrow_n + p.columns[k]]) << method << batch << " " << k;
                        }
                    }
            }
}

TEST(Sparse, BadPatternsEvaluateNothing)
{
    struct Case {
        const char *what;
        std::vector<std::size_t> row_start, columns;
    };
    // Each case breaks one rule for f: R^3 -> R^2, whose row_start needs 3 entries. In turn: the
    // first row starts at 1; row 1 would run from 2 back to 1; column 3 lies outside 0 .. 2; row 0
    // lists 1 before 0; row 0 lists 1 twice.
    const Case cases[] = {
        {"row_start[0] != 0", {1, 2, 3}, {0, 1, 2}},
        {"decreasing row_start", {0, 2, 1}, {0, 1}},
        {"index out of range", {0, 1, 2}, {0, 3}},
        {"unsorted row", {0, 2, 3}, {1, 0, 2}},
        {"duplicate index", {0, 2, 3}, {1, 1, 2}},
    };
    // Raised by each evaluation of f, and expected to be still 0 after all the refusals.
    int calls = 0;
    const kvt_multifunction f = {[](const double *, double *fx, void *c) {
                                     ++*static_cast<int *>(c);
                                     fx[0] = fx[1] = 0;
                                 },
                                 nullptr, 3, 2, &calls};
    const double x[3] = {1, 2, 3};
    // Ample for these small shapes, as the successful call at the end shows, so the refusals are
    // not due to the work size.
    std::vector<double> work(1000);
    for (const Case &c : cases) {
        std::vector<double> v(4, 0.0), e(4, 0.0);
        EXPECT_EQ(kvt_deriv_sparse_jacobian(&f, x, nullptr, c.row_start.data(), c.columns.data(), v.data(), e.data(),
                                            work.data(), work.size()),
                  KVT_DERIV_EINVAL)
            << c.what;
        // With a grouping of its own the pattern is still the fault named
        // (a repeated column is not a clash of its group with itself).
        const std::size_t own[3] = {0, 1, 2};
        // Cleared for each case, so the argument checked below was set by this call and is not
        // left from the one before.
        kvt_deriv_report r{};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.report = &r;
        EXPECT_EQ(kvt_deriv_sparse_jacobian_grouped(&f, x, &o, c.row_start.data(), c.columns.data(), own, 3, v.data(),
                                                    e.data(), work.data(), work.size()),
                  KVT_DERIV_EINVAL)
            << c.what;
        EXPECT_EQ(r.argument, KVT_DERIV_ARG_PATTERN) << c.what;
        // Starts at 7 so that the 0 expected afterwards proves the refused call wrote it.
        std::size_t groups = 7, g[3];
        EXPECT_EQ(kvt_deriv_sparse_group(3, 2, c.row_start.data(), c.columns.data(), g, &groups, work.data(),
                                         work.size()),
                  KVT_DERIV_EINVAL)
            << c.what;
        EXPECT_EQ(groups, 0u);
    }
    // A grouping that puts two columns of one row together; too few groups;
    // a short work array.
    const std::size_t rs[3] = {0, 2, 3}, cols[3] = {0, 1, 2}, bad[3] = {0, 0, 1}, good[3] = {0, 1, 0};
    std::vector<double> v(3), e(3);
    EXPECT_EQ(kvt_deriv_sparse_jacobian_grouped(&f, x, nullptr, rs, cols, bad, 2, v.data(), e.data(), work.data(),
                                                work.size()),
              KVT_DERIV_EINVAL);
    // A refused call fills its outputs with NaN; the first value and the last error are sampled.
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(e[2]));
    // A valid colouring, but declared as 1 group while column 1 is in group 1, which is out of
    // range.
    EXPECT_EQ(kvt_deriv_sparse_jacobian_grouped(&f, x, nullptr, rs, cols, good, 1, v.data(), e.data(), work.data(),
                                                work.size()),
              KVT_DERIV_EINVAL);
    // One double less than the stated need must already be refused.
    const std::size_t need = kvt_deriv_sparse_jacobian_work_size(&f, rs, cols, nullptr);
    EXPECT_EQ(kvt_deriv_sparse_jacobian(&f, x, nullptr, rs, cols, v.data(), e.data(), work.data(), need - 1),
              KVT_DERIV_EINVAL);
    // Has to come before the last call, which succeeds and does evaluate f.
    EXPECT_EQ(calls, 0);
    // The same pattern and grouping with the right number of groups is accepted, so the refusals
    // above come from the one thing changed in each.
    EXPECT_EQ(kvt_deriv_sparse_jacobian_grouped(&f, x, nullptr, rs, cols, good, 2, v.data(), e.data(), work.data(),
                                                work.size()),
              KVT_DERIV_OK);
}

// The Hessians refuse the same bad patterns over n x n, and f with more
// than one output, as EINVAL with the argument named and nothing evaluated.
TEST(SparseHessian, BadPatternsAndShapesEvaluateNothing)
{
    struct Case {
        const char *what;
        std::vector<std::size_t> row_start, columns;
    };
    // The Jacobian's five faults again, now for a 3 x 3 pattern, so row_start has 4 entries.
    const Case cases[] = {
        {"row_start[0] != 0", {1, 2, 3, 4}, {0, 1, 2, 0}},
        {"decreasing row_start", {0, 2, 1, 3}, {0, 1, 2}},
        {"index out of range", {0, 1, 2, 3}, {0, 3, 2}},
        {"unsorted row", {0, 2, 3, 4}, {1, 0, 1, 2}},
        {"duplicate index", {0, 2, 3, 4}, {1, 1, 1, 2}},
    };
    int calls = 0;
    auto count = [](const double *, double *fx, void *c) {
        ++*static_cast<int *>(c);
        fx[0] = fx[1] = fx[2] = 0;
    };
    // f is the scalar function whose Hessian is taken from values; grad has the shape of a
    // gradient, 3 inputs and 3 outputs, for the entry point that differentiates it once.
    const kvt_multifunction f = {count, nullptr, 3, 1, &calls}, grad = {count, nullptr, 3, 3, &calls};
    const double x[3] = {1, 2, 3};
    std::vector<double> work(1000);
    for (const Case &c : cases)
        for (int entry = 0; entry < 2; ++entry) {
            std::vector<double> v(4, 0.0), e(4, 0.0);
            kvt_deriv_report r{};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.report = &r;
            // Entry 0 works from values of f, entry 1 from a gradient. Both must name the pattern
            // as the bad argument.
            const int st = entry == 0 ? kvt_deriv_sparse_hessian(&f, x, &o, c.row_start.data(), c.columns.data(),
                                                                 v.data(), e.data(), work.data(), work.size())
                                      : kvt_deriv_sparse_hessian_from_gradient(
                                            &grad, x, &o, KVT_DERIV_HESSIAN_DIRECT, c.row_start.data(),
                                            c.columns.data(), v.data(), e.data(), work.data(), work.size());
            EXPECT_EQ(st, KVT_DERIV_EINVAL) << c.what << ", entry " << entry;
            EXPECT_EQ(r.argument, KVT_DERIV_ARG_PATTERN) << c.what << ", entry " << entry;
        }
    // f: R^3 -> R^2 has no Hessian here: its shape is the fault, not the work.
    const kvt_multifunction two = {count, nullptr, 3, 2, &calls};
    // A correct diagonal pattern, so nothing but the two outputs of f is left to refuse.
    const std::size_t rs[4] = {0, 1, 2, 3}, cols[3] = {0, 1, 2};
    kvt_deriv_report r{};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.report = &r;
    std::vector<double> v(3), e(3);
    EXPECT_EQ(kvt_deriv_sparse_hessian(&two, x, &o, rs, cols, v.data(), e.data(), work.data(), work.size()),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(r.argument, KVT_DERIV_ARG_SHAPE);
    EXPECT_EQ(calls, 0);
}

} // namespace

namespace {

// f = sum a_i x_i^2 + sum b_i x_i x_{i+1}: a tridiagonal Hessian of small
// integers, exact under both rules.
constexpr std::size_t hn = 12;
// The diagonal of the Hessian is 2 (i % 3 + 1), that is 2, 4 or 6, and entry (i, i + 1) is i % 4 -
// 2, from -2 to 1. For i = 2 this gives 6 on the diagonal and 0 beside it, so some stored entries
// are true zeros.
double chain(const double *x)
{
    double s = 0;
    for (std::size_t i = 0; i < hn; ++i) {
        s += static_cast<double>(i % 3 + 1) * x[i] * x[i];
        if (i + 1 < hn)
            s += static_cast<double>(static_cast<int>(i % 4) - 2) * x[i] * x[i + 1];
    }
    return s;
}
// A nonlinear one with the same pattern: sum exp(x_i / 2) + sum sin(x_i) x_{i+1}.
double chain_nl(const double *x)
{
    double s = 0;
    for (std::size_t i = 0; i < hn; ++i) {
        s += std::exp(0.5 * x[i]);
        // The last variable has no right neighbour; without this test x[hn] would be read past the
        // end.
        if (i + 1 < hn)
            s += std::sin(x[i]) * x[i + 1];
    }
    return s;
}

TEST(SparseHessian, ExactOnAQuadraticAndCloseOnANonlinearChain)
{
    const Pattern p = banded(hn, 1);
    std::vector<double> x(hn);
    // Quarter steps from -1 to 1.75, exact in binary, which the exact comparison for the quadratic
    // relies on.
    for (std::size_t j = 0; j < hn; ++j)
        x[j] = 0.25 * static_cast<double>(j) - 1;
    for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_ADAPTIVE}) {
        for (bool nonlinear : {false, true}) {
            int evals = 0;
            // Carries the counter and the chosen function, so one callback without captures serves
            // both.
            struct Ctx { int *n; double (*g)(const double *); } ctx{&evals, nonlinear ? chain_nl : chain};
            const kvt_multifunction f = {[](const double *v, double *fx, void *c) {
                                             auto *k = static_cast<Ctx *>(c);
                                             ++*k->n;
                                             fx[0] = k->g(v);
                                         },
                                         nullptr, hn, 1, &ctx};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = method;
            std::vector<double> work(kvt_deriv_sparse_hessian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
            std::vector<double> v(p.columns.size()), e(p.columns.size());
            ASSERT_EQ(kvt_deriv_sparse_hessian(&f, x.data(), &o, p.row_start.data(), p.columns.data(), v.data(),
                                               e.data(), work.data(), work.size()),
                      KVT_DERIV_OK)
                << method;
            for (std::size_t i = 0; i < hn; ++i)
                for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
                    // The term coupling x_i and x_{i+1} is indexed by the smaller of the two, so
                    // (i, j) and (j, i) share one true value through lo. Entries (3, 4) and (4, 3)
                    // are both 3 % 4 - 2 = 1 for the quadratic and cos(x_3) for the nonlinear
                    // chain.
                    const std::size_t j = p.columns[k], lo = std::min(i, j);
                    double truth;
                    if (!nonlinear)
                        truth = i == j ? 2.0 * static_cast<double>(i % 3 + 1)
                                       : static_cast<double>(static_cast<int>(lo % 4) - 2);
                    else if (i == j)
                        truth = 0.25 * std::exp(0.5 * x[i]) - (i + 1 < hn ? std::sin(x[i]) * x[i + 1] : 0.0);
                    else
                        truth = std::cos(x[lo]);
                    if (!nonlinear) {
                        EXPECT_SAME(v[k], truth) << "method " << method << " (" << i << ", " << j << ")";
                    } else {
                        // Forward differences are less accurate, so they get the wider tolerance.
                        EXPECT_NEAR(v[k], truth, method == KVT_DERIV_METHOD_FORWARD ? 1e-3 : 1e-6)
                            << "method " << method << " (" << i << ", " << j << ")";
                    }
                }
            // The pattern stores both triangles, 2 + 10 * 3 + 2 = 34 entries. The forward rule may
            // take at most 1 + 12 + 3 + 34 = 50 evaluations, while the other branch expects
            // exactly 4 * 34 = 136.
            if (method == KVT_DERIV_METHOD_FORWARD) {
                EXPECT_LE(evals, static_cast<int>(1 + hn + 3 + p.columns.size()));
            } else {
                EXPECT_EQ(evals, static_cast<int>(4 * p.columns.size()));  // ADAPTIVE selects CENTRAL
            }
        }
    }
    // m must be 1.
    const kvt_multifunction two = {[](const double *, double *fx, void *) { fx[0] = fx[1] = 0; }, nullptr, hn, 2,
                                   nullptr};
    // Sized generously by hand, so the second output of two is what gets refused and not the work
    // length.
    std::vector<double> work(100000), v(p.columns.size()), e(p.columns.size());
    EXPECT_EQ(kvt_deriv_sparse_hessian(&two, x.data(), nullptr, p.row_start.data(), p.columns.data(), v.data(),
                                       e.data(), work.data(), work.size()),
              KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(v[0]));
}

} // namespace

namespace {

// Runs the C++ wrappers, which take lambdas and vectors and need no work array from the caller.
// One lambda receives raw pointers and the other a vector.
TEST(SparseCpp, JacobianAndHessianOnContainers)
{
    const Pattern p = banded(6, 1);
    const std::vector<double> x{0.5, 1.0, -1.0, 2.0, 0.25, -0.5};
    // Each row has -1 left of the diagonal, 2 on it and 3 to the right. The two sides differ, so a
    // transposed result would fail.
    auto lin = [](const double *v, double *fx) {
        for (std::size_t i = 0; i < 6; ++i)
            fx[i] = 2 * v[i] - (i ? v[i - 1] : 0) + (i + 1 < 6 ? 3 * v[i + 1] : 0);
    };
    const kvt::sparse_result J = kvt::sparse_jacobian(lin, x, 6, p.row_start, p.columns);
    ASSERT_EQ(J.status, KVT_DERIV_OK);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
            EXPECT_SAME(J.values[k], p.columns[k] == i ? 2.0 : (p.columns[k] < i ? -1.0 : 3.0));
    EXPECT_GT(J.evaluations, 0);
    // The squares give 2 on the diagonal of the Hessian and the products of neighbours give 1
    // beside it.
    auto quad = [](const std::vector<double> &v) {
        double s = 0;
        for (std::size_t i = 0; i < 6; ++i)
            s += v[i] * v[i] + (i + 1 < 6 ? v[i] * v[i + 1] : 0);
        return s;
    };
    const kvt::sparse_result H = kvt::sparse_hessian(quad, x, p.row_start, p.columns);
    ASSERT_EQ(H.status, KVT_DERIV_OK);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
            EXPECT_SAME(H.values[k], p.columns[k] == i ? 2.0 : 1.0);
    // Five outputs would need 6 row starts, but this pattern has 7; the mismatch comes back in the
    // status.
    EXPECT_EQ(kvt::sparse_jacobian(lin, x, 5, p.row_start, p.columns).status, KVT_DERIV_EINVAL);
}

} // namespace

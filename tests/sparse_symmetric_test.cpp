// SPDX-License-Identifier: MIT
// The sparse Hessian from a gradient: exact on quadratics (their gradient
// differences are exact) under both recoveries and both rules, whether the
// pattern lists the whole matrix or one triangle; (i, j) and (j, i) the same
// bits; the colours of a band and a 5-point stencil; a smooth nonlinear f
// close to its analytic Hessian; the batch path the same bits; bad input
// EINVAL with the argument named and nothing evaluated.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.h"
#include "support.hpp"

namespace {

using kvt_test::bits;

// A pattern in compressed rows: the columns of row i are columns[row_start[i]] up to, not
// including, columns[row_start[i + 1]], so row_start holds n + 1 offsets and starts at 0.
struct Pattern {
    std::size_t n;
    std::vector<std::size_t> row_start, columns;
};

// A symmetric matrix of small integers, as a map from (i, j) to value.
using Matrix = std::map<std::pair<std::size_t, std::size_t>, double>;

// The off-diagonal formula is not symmetric in i and j, so it is evaluated once, for i >= j, and
// stored at both places. It ranges over -2 to 2 and can be 0: (1, 0) gives 7 % 5 - 2 = 0. Such an
// entry is still in the map, and so still in the pattern.
Matrix banded(std::size_t n, std::size_t b)
{
    Matrix a;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i >= b ? i - b : 0; j <= i; ++j) {
            const double v = i == j ? static_cast<double>(2 * b + 3) : static_cast<double>((i * 7 + j * 3) % 5) - 2.0;
            a[{i, j}] = v;
            a[{j, i}] = v;
        }
    return a;
}

// Points are numbered row by row, p = y * nx + x, and each writes only its right and upper links,
// with their mirrors, so no link is set twice. With nx = 9, point 10 gets 5 on the diagonal, -1
// towards 11 and -1 towards 19.
Matrix laplacian(std::size_t nx, std::size_t ny)  // 5-point
{
    Matrix a;
    for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) {
            const std::size_t p = y * nx + x;
            a[{p, p}] = 4 + static_cast<double>(p % 3);
            if (x + 1 < nx)
                a[{p, p + 1}] = a[{p + 1, p}] = -1;
            if (y + 1 < ny)
                a[{p, p + nx}] = a[{p + nx, p}] = -static_cast<double>(1 + p % 2);
        }
    return a;
}

// Its pattern: every entry, or the lower triangle only.
Pattern pattern_of(const Matrix &a, std::size_t n, bool lower)
{
    // The map iterates by row and then by column, which is what leaves the columns of each row
    // ascending.
    Pattern p{n, {0}, {}};
    std::size_t row = 0;
    for (const auto &e : a) {
        // Closes every row before this entry's row, and runs before the triangle filter so that
        // skipped entries still move the row on. The lower half of a 3 x 3 tridiagonal matrix
        // gives columns 0, 0, 1, 1, 2 and row_start 0, 1, 3, 5.
        while (row < e.first.first) {
            p.row_start.push_back(p.columns.size());
            ++row;
        }
        if (!lower || e.first.second <= e.first.first)
            p.columns.push_back(e.first.second);
    }
    // The last row has no successor in the map to close it, so its end is added here, as are the
    // ends of any empty rows after it.
    while (p.row_start.size() < n + 1)
        p.row_start.push_back(p.columns.size());
    return p;
}

// g(x) = A x + c, counted.
struct Quadratic {
    // Borrowed, not owned: the matrix must outlive every evaluation.
    const Matrix *a;
    std::size_t n;
    long points = 0;
    static void one(const double *x, double *g, void *ctx)
    {
        auto *q = static_cast<Quadratic *>(ctx);
        ++q->points;
        // Sets c, a multiple of 0.5 between 0 and 1.5, and by assigning clears whatever the
        // caller's g held. The products below are then added on top, so this loop has to come
        // first.
        for (std::size_t i = 0; i < q->n; ++i)
            g[i] = 0.5 * static_cast<double>(i % 4);
        for (const auto &e : *q->a)
            g[e.first.first] += e.second * x[e.first.second];
    }
    static void many(std::size_t count, const double *x, double *g, void *ctx)
    {
        for (std::size_t c = 0; c < count; ++c)
            one(x + c * static_cast<Quadratic *>(ctx)->n, g + c * static_cast<Quadratic *>(ctx)->n, ctx);
    }
};

// What one call gives back. values and errors run parallel to the pattern's columns: index k in
// each belongs to columns[k].
struct Result {
    int status;
    std::vector<double> values, errors;
    kvt_deriv_report report;
};

// Runs the library once with buffers of the right size. A non-null fx is the gradient at x already
// computed, which spares the forward rule its base evaluation.
Result call(const kvt_multifunction &g, const Pattern &p, const double *x, int method, int recovery,
            const double *fx = nullptr)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    Result r{0, std::vector<double>(p.columns.size()), std::vector<double>(p.columns.size()), {}};
    o.method = method;
    o.fx = fx;
    o.report = &r.report;
    // The size query gets the same options as the call itself, so method, fx and report are filled
    // in before it.
    std::vector<double> work(
        kvt_deriv_sparse_hessian_from_gradient_work_size(&g, p.row_start.data(), p.columns.data(), &o));
    r.status = kvt_deriv_sparse_hessian_from_gradient(&g, x, &o, recovery, p.row_start.data(), p.columns.data(),
                                                      r.values.data(), r.errors.data(), work.data(), work.size());
    return r;
}

TEST(SparseSymmetric, ExactOnQuadraticsAndSymmetricBitForBit)
{
    const struct {
        const char *what;
        Matrix a;
        std::size_t n;
        // Upper limits on the colours, not exact counts. For a band of half-width b they are 2b +
        // 1 direct and b + 1 by substitution: 11 and 6 for b = 5, 3 and 2 for b = 1.
        long direct_most, substitution_most;  // colours
    } cases[] = {
        {"band, half-width 5", banded(120, 5), 120, 11, 6},
        {"5-point stencil 9 x 7", laplacian(9, 7), 63, 6, 4},
        {"tridiagonal", banded(40, 1), 40, 3, 2},
        {"one variable", banded(1, 0), 1, 1, 1},
    };
    for (const auto &c : cases)
        for (bool lower : {false, true})
            for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL})
                for (int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION}) {
                    const Pattern p = pattern_of(c.a, c.n, lower);
                    Quadratic q{&c.a, c.n};
                    const kvt_multifunction g = {Quadratic::one, nullptr, c.n, c.n, &q};
                    std::vector<double> x(c.n);
                    // Multiples of 0.25 from -0.5 to 1, all exactly representable, so that A x + c
                    // is computed without rounding at the base point.
                    for (std::size_t j = 0; j < c.n; ++j)
                        x[j] = static_cast<double>(j % 7) * 0.25 - 0.5;
                    const Result r = call(g, p, x.data(), method, recovery);
                    const std::string where = std::string(c.what) + (lower ? ", lower" : ", full") +
                                              (method == KVT_DERIV_METHOD_FORWARD ? ", forward" : ", central") +
                                              (recovery ? ", substitution" : ", direct");
                    ASSERT_EQ(r.status, KVT_DERIV_OK) << where;
                    // Forward takes one gradient at x and one per colour, central two per colour.
                    // Three colours therefore show as 4 evaluations or as 6.
                    const long colours = method == KVT_DERIV_METHOD_FORWARD ? r.report.evaluations - 1
                                                                            : r.report.evaluations / 2;
                    EXPECT_LE(colours, recovery ? c.substitution_most : c.direct_most) << where;
                    // The callback's own count against the reported one, so the colour count
                    // derived from the report rests on calls that really happened.
                    EXPECT_EQ(q.points, r.report.evaluations) << where;
                    std::map<std::pair<std::size_t, std::size_t>, double> got;
                    for (std::size_t i = 0; i < c.n; ++i)
                        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
                            const std::size_t j = p.columns[k];
                            // Bits are compared, not values, so a rounding error in the last place
                            // or a zero of the wrong sign fails. at() throws if the pattern names
                            // an entry the matrix lacks.
                            ASSERT_EQ(bits(r.values[k]), bits(c.a.at({i, j})))
                                << where << " (" << i << ", " << j << ")";
                            EXPECT_GE(r.errors[k], 0.0);
                            got[{i, j}] = r.values[k];
                        }
                    for (const auto &e : got) {
                        const auto mirror = got.find({e.first.second, e.first.first});
                        // With the lower pattern an off-diagonal entry has no mirror, and only the
                        // diagonal meets itself here. The full pattern is what compares (i, j)
                        // with (j, i).
                        if (mirror != got.end()) {
                            ASSERT_EQ(bits(e.second), bits(mirror->second)) << where;
                        }
                    }
                }
}

// f = sum exp(x_i / 2) + sum sin(x_i) x_{i+1} + sum cos(x_i x_{i+2}) / 4:
// a band of half-width 2, its gradient analytic.
constexpr std::size_t nl_n = 30;
void nl_gradient(const double *x, double *g, void *)
{
    // Assigns while the later loops add, so this loop must run first. Each coupling term then
    // contributes to the gradient at both of its variables.
    for (std::size_t i = 0; i < nl_n; ++i)
        g[i] = 0.5 * std::exp(0.5 * x[i]);
    for (std::size_t i = 0; i + 1 < nl_n; ++i) {
        g[i] += std::cos(x[i]) * x[i + 1];
        g[i + 1] += std::sin(x[i]);
    }
    for (std::size_t i = 0; i + 2 < nl_n; ++i) {
        // The factor shared by both partial derivatives of cos(u v) / 4: the one in u is s * v,
        // the one in v is s * u.
        const double s = -0.25 * std::sin(x[i] * x[i + 2]);
        g[i] += s * x[i + 2];
        g[i + 2] += s * x[i];
    }
}
// Calls the single-point gradient for each point, stored nl_n apart, so both paths do the same
// arithmetic per point and any difference in bits must arise outside the callback.
void nl_batch(std::size_t count, const double *x, double *g, void *p)
{
    for (std::size_t c = 0; c < count; ++c)
        nl_gradient(x + c * nl_n, g + c * nl_n, p);
}
// The second derivative of f at (i, j), derived by hand from nl_gradient; a change to f has to be
// made in both.
double nl_hessian(const double *x, std::size_t i, std::size_t j)
{
    // Folds the upper triangle onto the lower, so the cases below only deal with i >= j.
    if (i < j)
        std::swap(i, j);
    double h = 0;
    if (i == j) {
        // x_i appears in up to two cosine terms, once with x_{i+2} and once with x_{i-2}, and each
        // is left out where the neighbour falls off the end. The term sin(x_{i-1}) x_i is linear
        // in x_i and adds nothing to the diagonal.
        h = 0.25 * std::exp(0.5 * x[i]);
        if (i + 1 < nl_n)
            h -= std::sin(x[i]) * x[i + 1];
        if (i + 2 < nl_n)
            h -= 0.25 * std::cos(x[i] * x[i + 2]) * x[i + 2] * x[i + 2];
        if (i >= 2)
            h -= 0.25 * std::cos(x[i - 2] * x[i]) * x[i - 2] * x[i - 2];
    } else if (i == j + 1) {
        h = std::cos(x[j]);
    } else if (i == j + 2) {
        // Differentiating -sin(u v) v / 4 by v gives -(sin t + t cos t) / 4 with t = u v, by the
        // product rule.
        const double t = x[i] * x[j];
        h = -0.25 * (std::sin(t) + t * std::cos(t));
    }
    return h;
}

TEST(SparseSymmetric, CloseOnASmoothFunctionAndTheBatchPathKeepsTheBits)
{
    Pattern p{nl_n, {0}, {}};
    for (std::size_t i = 0; i < nl_n; ++i) {
        // Both ends are clipped: i - 2 would wrap around in unsigned arithmetic for i < 2, and i +
        // 2 would pass the last column. Row 0 lists 0, 1, 2 and row 29 lists 27, 28, 29.
        for (std::size_t j = i >= 2 ? i - 2 : 0; j <= std::min(nl_n - 1, i + 2); ++j)
            p.columns.push_back(j);
        p.row_start.push_back(p.columns.size());
    }
    std::vector<double> x(nl_n);
    for (std::size_t j = 0; j < nl_n; ++j)
        x[j] = 0.3 + 0.05 * static_cast<double>(j);
    for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL})
        for (int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION}) {
            const kvt_multifunction g = {nl_gradient, nullptr, nl_n, nl_n, nullptr};
            // Only the batch callback is set here, and only the single-point one above, so each
            // problem leaves the library a single way to evaluate.
            const kvt_multifunction gb = {nullptr, nl_batch, nl_n, nl_n, nullptr};
            const Result r = call(g, p, x.data(), method, recovery), rb = call(gb, p, x.data(), method, recovery);
            ASSERT_EQ(r.status, KVT_DERIV_OK);
            // The central rule is held to a bound a thousand times tighter. The bound is relative
            // for entries above 1 in size and absolute below, so entries near zero are not held to
            // an impossible relative error.
            const double tol = method == KVT_DERIV_METHOD_FORWARD ? 1e-6 : 1e-9;
            for (std::size_t i = 0; i < nl_n; ++i)
                for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
                    const double want = nl_hessian(x.data(), i, p.columns[k]);
                    EXPECT_NEAR(r.values[k], want, tol * std::max(1.0, std::fabs(want)))
                        << method << ' ' << recovery << " (" << i << ", " << p.columns[k] << ")";
                    EXPECT_EQ(bits(r.values[k]), bits(rb.values[k]));
                    EXPECT_EQ(bits(r.errors[k]), bits(rb.errors[k]));
                }
            EXPECT_EQ(r.report.evaluations, rb.report.evaluations);
        }
    // The caller's g(x) saves the forward rule one gradient, with the same bits.
    std::vector<double> g0(nl_n);
    nl_gradient(x.data(), g0.data(), nullptr);
    const kvt_multifunction g = {nl_gradient, nullptr, nl_n, nl_n, nullptr};
    // The two calls differ only in fx, so the count may drop by exactly the base gradient while
    // every value keeps its bits.
    const Result own = call(g, p, x.data(), KVT_DERIV_METHOD_FORWARD, KVT_DERIV_HESSIAN_SUBSTITUTION),
                 given = call(g, p, x.data(), KVT_DERIV_METHOD_FORWARD, KVT_DERIV_HESSIAN_SUBSTITUTION, g0.data());
    EXPECT_EQ(given.report.evaluations + 1, own.report.evaluations);
    for (std::size_t k = 0; k < p.columns.size(); ++k)
        EXPECT_EQ(bits(own.values[k]), bits(given.values[k]));
}

TEST(SparseSymmetric, BadInputEvaluatesNothing)
{
    const Matrix a = banded(4, 1);
    const Pattern p = pattern_of(a, 4, false);
    Quadratic q{&a, 4};
    // wide gives two different sizes, which cannot describe a gradient: that has one component per
    // variable. Both problems share q, so the single count at the end covers every call.
    const kvt_multifunction g = {Quadratic::one, nullptr, 4, 4, &q}, wide = {Quadratic::one, nullptr, 4, 3, &q};
    const double x[4] = {1, 2, 3, 4};
    // The pattern's own columns with the first two swapped, so row 0 reads 1, 0 and the other rows
    // stay valid. The error must then point at row 0.
    const std::size_t unsorted[10] = {1, 0, 0, 1, 2, 1, 2, 3, 2, 3};
    std::vector<double> work(kvt_deriv_sparse_hessian_from_gradient_work_size(&g, p.row_start.data(),
                                                                               p.columns.data(), nullptr));
    // Also guards the "short work" case: with a size of 0, work.size() - 1 would wrap to a huge
    // number instead of being one too small.
    ASSERT_GT(work.size(), 0u);
    EXPECT_EQ(kvt_deriv_sparse_hessian_from_gradient_work_size(&wide, p.row_start.data(), p.columns.data(), nullptr),
              0u);
    // Each row spoils one thing and leaves the rest valid, so the argument named in the report can
    // only come from that one.
    const struct {
        const char *what;
        const kvt_multifunction *g;
        int recovery, coloring;
        const std::size_t *columns;
        std::size_t work;
        int argument;
        std::size_t index;
    } cases[] = {
        {"m != n", &wide, 0, 0, p.columns.data(), work.size(), KVT_DERIV_ARG_SHAPE, 0},
        {"recovery", &g, 2, 0, p.columns.data(), work.size(), KVT_DERIV_ARG_RECOVERY, 0},
        {"coloring", &g, 0, 9, p.columns.data(), work.size(), KVT_DERIV_ARG_COLORING, 0},
        {"unsorted row 0", &g, 0, 0, unsorted, work.size(), KVT_DERIV_ARG_PATTERN, 0},
        {"short work", &g, 1, 0, p.columns.data(), work.size() - 1, KVT_DERIV_ARG_WORK, 0},
    };
    for (const auto &c : cases) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        kvt_deriv_report r;
        o.report = &r;
        o.coloring = c.coloring;
        // Starts at 0 so that the NaN expected below must have been written by the failing call: a
        // rejected call may not leave numbers that pass for results.
        std::vector<double> v(p.columns.size(), 0.0);
        EXPECT_EQ(kvt_deriv_sparse_hessian_from_gradient(c.g, x, &o, c.recovery, p.row_start.data(), c.columns,
                                                         v.data(), nullptr, work.data(), c.work),
                  KVT_DERIV_EINVAL)
            << c.what;
        EXPECT_EQ(r.argument, c.argument) << c.what;
        EXPECT_EQ(r.index, c.index) << c.what;
        EXPECT_TRUE(std::isnan(v[0])) << c.what;
    }
    EXPECT_EQ(q.points, 0);
}


// ---- The colourings on irregular patterns ----
//
// The colouring is read from the points evaluated (forward, g(x) given: one
// gradient per colour, the columns it moves are that colour) and checked
// here, apart from the library: DIRECT's is a star colouring (proper, no
// path on four vertices in two colours), SUBSTITUTION's an acyclic one
// (proper, every two colours a forest) or the triangular grouping (no row
// i with two columns <= i of one colour).

Matrix random_symmetric(std::size_t n, std::size_t per_row, std::size_t dense, unsigned seed)
{
    // A generator of its own with fixed-width unsigned arithmetic, which wraps by definition, so a
    // seed gives the same matrix on every platform. The high bits are returned, since the low bits
    // of such a sequence repeat with short periods.
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33);
    };
    Matrix a;
    for (std::size_t i = 0; i < n; ++i) {
        a[{i, i}] = static_cast<double>(4 + i % 5);
        const std::size_t len = i < dense ? n : per_row;  // the first `dense` rows full
        for (std::size_t t = 0; t < len; ++t) {
            // Draws may repeat or hit the diagonal, so a row gets at most per_row entries of its
            // own, though mirrors from other rows can add more. A repeat is harmless: the value
            // depends only on i + j, so it is rewritten unchanged and stays symmetric.
            const std::size_t j = i < dense ? t : next() % n;
            if (j != i)
                a[{i, j}] = a[{j, i}] = static_cast<double>(1 + (i + j) % 3) * 0.5;
        }
    }
    return a;
}

// The hub is linked to every other variable and these are not linked to each other, so two colours
// are enough: one for the hub and one for all the rest.
Matrix arrow(std::size_t n, std::size_t hub)
{
    Matrix a;
    for (std::size_t i = 0; i < n; ++i) {
        a[{i, i}] = 3;
        if (i != hub)
            a[{i, hub}] = a[{hub, i}] = -1;
    }
    return a;
}

// The hub is numbered after all the grid points, so the matrix has nx * ny + 1 variables: 101 for
// a 10 x 10 grid.
Matrix grid_with_hub(std::size_t nx, std::size_t ny)
{
    Matrix a = laplacian(nx, ny);
    const std::size_t hub = nx * ny;
    a[{hub, hub}] = 9;
    for (std::size_t i = 0; i < hub; ++i)
        a[{i, hub}] = a[{hub, i}] = 0.25;
    return a;
}

// A Quadratic that also notes in which evaluation each column moved away from the base point x.
// colour must start as n entries of -1, the mark of a column that has not moved.
struct Recorded {
    Quadratic q;
    const double *x;
    std::vector<long> colour;
    static void one(const double *x, double *g, void *ctx)
    {
        auto *r = static_cast<Recorded *>(ctx);
        // q.points is read before Quadratic::one raises it, so the columns of the first gradient
        // get colour 0. This needs the forward rule with g(x) given: a base evaluation would use
        // up number 0, and the central rule would spend two numbers on each colour.
        for (std::size_t j = 0; j < r->q.n; ++j)
            if (bits(x[j]) != bits(r->x[j]))
                r->colour[j] = r->q.points;
        Quadratic::one(x, g, &r->q);
    }
};

using Adjacency = std::vector<std::vector<std::size_t>>;

// The graph the colourings are judged on: one vertex per variable, an edge per off-diagonal entry.
// The matrix holds both (i, j) and (j, i), so each edge is listed from both ends.
Adjacency adjacency(const Matrix &a, std::size_t n)
{
    Adjacency adj(n);
    for (const auto &e : a)
        if (e.first.first != e.first.second)
            adj[e.first.first].push_back(e.first.second);
    return adj;
}

bool proper(const Adjacency &adj, const std::vector<long> &c)
{
    // No two neighbours may share a colour. The test for a negative colour also rejects a linked
    // column that was never moved.
    for (std::size_t v = 0; v < adj.size(); ++v)
        for (std::size_t u : adj[v])
            if (c[u] == c[v] || c[v] < 0)
                return false;
    return true;
}

// Every path a - w - x - b: not (c(a) = c(x) and c(b) = c(w)).
bool star(const Adjacency &adj, const std::vector<long> &c)
{
    if (!proper(adj, c))
        return false;
    for (std::size_t w = 0; w < adj.size(); ++w)
        for (std::size_t x : adj[w]) {
            // Looks at the edge w - x as the middle of a path. Since the colouring is proper, a
            // and b have different colours and so are different vertices. On the path 0 - 1 - 2 -
            // 3, colours 0, 1, 0, 1 fail at the edge 1 - 2, while 0, 1, 0, 2 pass.
            bool a_found = false, b_found = false;
            for (std::size_t a : adj[w])
                a_found = a_found || (a != x && c[a] == c[x]);
            for (std::size_t b : adj[x])
                b_found = b_found || (b != w && c[b] == c[w]);
            if (a_found && b_found)
                return false;
        }
    return true;
}

// For each pair of colours, a walk over its edges finds no cycle.
bool acyclic(const Adjacency &adj, const std::vector<long> &c)
{
    if (!proper(adj, c))
        return false;
    const long colours = *std::max_element(c.begin(), c.end()) + 1;
    for (long s = 0; s < colours; ++s)
        for (long t = s + 1; t < colours; ++t) {
            // A fresh union-find for each pair of colours: at first every vertex is its own set,
            // and each edge between the two colours merges the sets of its ends.
            std::vector<std::size_t> parent(adj.size());
            for (std::size_t v = 0; v < adj.size(); ++v)
                parent[v] = v;
            // A std::function because the lambda calls itself by name. It points each vertex it
            // passes straight at the root, which keeps later lookups short.
            std::function<std::size_t(std::size_t)> find = [&](std::size_t v) {
                return parent[v] == v ? v : parent[v] = find(parent[v]);
            };
            for (std::size_t v = 0; v < adj.size(); ++v)
                for (std::size_t u : adj[v])
                    if (u > v && ((c[v] == s && c[u] == t) || (c[v] == t && c[u] == s))) {
                        // Ends already in one set are connected by earlier edges, so this edge
                        // closes a cycle. A 4-cycle in two colours merges on three edges and fails
                        // on the fourth.
                        if (find(u) == find(v))
                            return false;
                        parent[find(u)] = find(v);
                    }
        }
    return true;
}

bool triangular(const Adjacency &adj, const std::vector<long> &c)
{
    for (std::size_t i = 0; i < adj.size(); ++i) {
        // Starts with row i's own colour, as the diagonal counts among the columns <= i. Columns
        // beyond i are ignored and may share colours: a tridiagonal matrix passes with 0, 1, 0, 1,
        // although row 1 sees colour 0 on both sides.
        std::vector<long> seen{c[i]};
        for (std::size_t j : adj[i])
            if (j < i) {
                if (std::find(seen.begin(), seen.end(), c[j]) != seen.end())
                    return false;
                seen.push_back(c[j]);
            }
    }
    return true;
}

TEST(SparseSymmetric, IrregularPatternsGetValidColouringsAndExactEntries)
{
    const struct {
        const char *what;
        Matrix a;
        std::size_t n;
        // A limit of 300 is larger than n in the rows that use it, so there the weight lies on the
        // checks of the colouring and the entries. The smaller limits are the ones that hold the
        // colour count down.
        long direct_most, substitution_most;  // colours (gradients)
    } cases[] = {
        {"arrowhead, hub last", arrow(300, 299), 300, 2, 2},
        {"arrowhead, hub first", arrow(300, 0), 300, 2, 2},
        {"arrowhead, hub inside", arrow(301, 150), 301, 2, 2},
        {"random, 3 a row", random_symmetric(200, 3, 0, 1), 200, 300, 300},
        {"random, 8 a row", random_symmetric(150, 8, 0, 2), 150, 300, 300},
        {"random, 2 a row, 2 dense rows", random_symmetric(250, 2, 2, 3), 250, 40, 40},
        {"random, 5 a row, 1 dense row", random_symmetric(120, 5, 1, 4), 120, 300, 300},
        {"5-point stencil 12 x 11", laplacian(12, 11), 132, 5, 3},
        // A grid's 4-cycles rule out its two-colouring for the acyclic
        // colouring; numbered last, the hub costs the triangular grouping
        // a colour per variable.
        {"5-point stencil 10 x 10 with a hub last", grid_with_hub(10, 10), 101, 300, 5},
    };
    for (const auto &c : cases)
        for (int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION}) {
            const Pattern p = pattern_of(c.a, c.n, false);
            std::vector<double> x(c.n), gx(c.n);
            for (std::size_t j = 0; j < c.n; ++j)
                x[j] = static_cast<double>(j % 5) * 0.5 - 1.0;
            Recorded rec{{&c.a, c.n}, x.data(), std::vector<long>(c.n, -1)};
            // The base gradient is computed through a separate Quadratic, so that rec's count is
            // still 0 when the library starts and the first colour is numbered 0.
            Quadratic plain{&c.a, c.n};
            Quadratic::one(x.data(), gx.data(), &plain);
            const kvt_multifunction g = {Recorded::one, nullptr, c.n, c.n, &rec};
            const std::string where = std::string(c.what) + (recovery ? ", substitution" : ", direct");
            const Result r = call(g, p, x.data(), KVT_DERIV_METHOD_FORWARD, recovery, gx.data());
            ASSERT_EQ(r.status, KVT_DERIV_OK) << where;
            // With g(x) given, the forward rule spends one gradient per colour, so the evaluations
            // are the colours, with nothing to subtract.
            EXPECT_LE(r.report.evaluations, recovery ? c.substitution_most : c.direct_most) << where;
            const Adjacency adj = adjacency(c.a, c.n);
            if (recovery == KVT_DERIV_HESSIAN_DIRECT)
                EXPECT_TRUE(star(adj, rec.colour)) << where;
            else
                EXPECT_TRUE(acyclic(adj, rec.colour) || triangular(adj, rec.colour)) << where;
            for (std::size_t i = 0; i < c.n; ++i)
                for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
                    ASSERT_EQ(bits(r.values[k]), bits(c.a.at({i, p.columns[k]})))
                        << where << " (" << i << ", " << p.columns[k] << ")";
            // The same call again: the same points, the same bits.
            Recorded again{{&c.a, c.n}, x.data(), std::vector<long>(c.n, -1)};
            const kvt_multifunction g2 = {Recorded::one, nullptr, c.n, c.n, &again};
            const Result r2 = call(g2, p, x.data(), KVT_DERIV_METHOD_FORWARD, recovery, gx.data());
            EXPECT_EQ(again.colour, rec.colour) << where;
            for (std::size_t k = 0; k < r.values.size(); ++k) {
                ASSERT_EQ(bits(r2.values[k]), bits(r.values[k])) << where;
                ASSERT_EQ(bits(r2.errors[k]), bits(r.errors[k])) << where;
            }
        }
}

// Substitution's error is its own plus that of every entry it subtracts.
// An arrowhead (hub last) over a path 0 - 1 - ... : the triangular grouping
// needs a colour per variable, the acyclic colouring 3, and the path's
// entries come out one from the next along it, so their errors add up
// beyond any direct reading's.
TEST(SparseSymmetric, SubstitutionCarriesTheErrorsItSubtracts)
{
    Matrix a = arrow(60, 59);
    // Links 0 - 1 up to 57 - 58. It stops before 58 - 59, which the arrow already holds as a link
    // to the hub and which this loop would overwrite.
    for (std::size_t i = 0; i + 2 < 60; ++i)
        a[{i, i + 1}] = a[{i + 1, i}] = 0.5;
    const Pattern p = pattern_of(a, 60, false);
    std::vector<double> x(60, 0.75);
    Quadratic q{&a, 60};
    const kvt_multifunction g = {Quadratic::one, nullptr, 60, 60, &q};
    const Result s = call(g, p, x.data(), KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_HESSIAN_SUBSTITUTION);
    const Result d = call(g, p, x.data(), KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_HESSIAN_DIRECT);
    ASSERT_EQ(s.status, KVT_DERIV_OK);
    ASSERT_EQ(d.status, KVT_DERIV_OK);
    // The path alternates two colours and the hub takes the third, at two gradients each. Columns
    // 0 and 2 then move together, so row 1 shows the sum of its two path entries, and one must be
    // known before the other can be found.
    EXPECT_EQ(s.report.evaluations, 6);  // 3 colours
    for (std::size_t i = 0; i < 60; ++i)
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
            ASSERT_EQ(bits(s.values[k]), bits(a.at({i, p.columns[k]})));
    // The largest error of each recovery is compared, not entry by entry, since only the entries
    // reached through subtractions need to carry more.
    double most_s = 0, most_d = 0;
    for (std::size_t k = 0; k < s.errors.size(); ++k) {
        most_s = std::max(most_s, s.errors[k]);
        most_d = std::max(most_d, d.errors[k]);
    }
    EXPECT_GT(most_s, most_d);
}


// BEST is the fewest colours of the orderings it tries: never more than
// largest first, smallest last or incidence alone.
TEST(SparseSymmetric, BestIsNeverWorseThanOneOrdering)
{
    for (unsigned seed = 1; seed <= 6; ++seed)
        for (int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION}) {
            const std::size_t n = 90 + 10 * seed;
            // The seed also varies the shape: n runs from 100 to 150, 2 to 5 draws are made per
            // row, and odd seeds get one full row.
            const Matrix a = random_symmetric(n, 2 + seed % 4, seed % 2, seed + 10);
            const Pattern p = pattern_of(a, n, false);
            std::vector<double> x(n, 0.5), gx(n);
            Quadratic q{&a, n};
            Quadratic::one(x.data(), gx.data(), &q);
            const kvt_multifunction g = {Quadratic::one, nullptr, n, n, &q};
            // Colours used under one ordering, read from the evaluations: forward with g(x) given
            // costs one gradient per colour. The work size is asked anew each time, as the
            // ordering is among the options it is given.
            auto colours = [&](int coloring) {
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                kvt_deriv_report report{};
                o.method = KVT_DERIV_METHOD_FORWARD;
                o.fx = gx.data();
                o.coloring = coloring;
                o.report = &report;
                std::vector<double> values(p.columns.size()),
                    work(kvt_deriv_sparse_hessian_from_gradient_work_size(&g, p.row_start.data(),
                                                                          p.columns.data(), &o));
                // EXPECT and not ASSERT, because a fatal assertion returns without a value and
                // this lambda has to return one.
                EXPECT_EQ(kvt_deriv_sparse_hessian_from_gradient(&g, x.data(), &o, recovery, p.row_start.data(),
                                                                 p.columns.data(), values.data(), nullptr,
                                                                 work.data(), work.size()),
                          KVT_DERIV_OK);
                return report.evaluations;
            };
            const long best = colours(KVT_DERIV_COLORING_BEST);
            // Saturation is held to the same bound as the three orderings named above the test.
            for (int one : {KVT_DERIV_COLORING_LARGEST_FIRST, KVT_DERIV_COLORING_SMALLEST_LAST,
                            KVT_DERIV_COLORING_INCIDENCE, KVT_DERIV_COLORING_SATURATION})
                EXPECT_LE(best, colours(one)) << "seed " << seed << ", ordering " << one
                                              << (recovery ? ", substitution" : ", direct");
        }
}

} // namespace

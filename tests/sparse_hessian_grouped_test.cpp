// SPDX-License-Identifier: MIT
// The sparse Hessian from a gradient with a colouring computed once:
// kvt_deriv_sparse_hessian_group and
// kvt_deriv_sparse_hessian_from_gradient_grouped give the bits, statuses
// and gradient counts of the call that colours by itself, the lower
// triangle alone gives the full pattern's values, and a colouring that
// does not fit the pattern is refused before any gradient.
#include <cmath>
#include <vector>

#include <kvt_deriv.hpp>

#include "support.hpp"

namespace {

using kvt_test::NaN;

// f = sum over the edges {i, j} of sin(x_i x_j) + sum of x_i^4 / 4; g its
// gradient, counting its calls.
struct Grad {
    // x and g each hold n values, and edge ends must lie in 0..n-1, since grad indexes with them
    // unchecked.
    std::size_t n;
    // Edge e joins a[e] and b[e], so both vectors need equal length. With t = x_i x_j an edge
    // contributes cos t - t sin t to the Hessian at (i, j) and (j, i); pairs without an edge are
    // exactly zero there, which is why make can derive the pattern from this list.
    std::vector<std::size_t> a, b;  // the edges
    // One per point, not per callback: grad_batch goes through grad, so the single and batch paths
    // can be compared by this number.
    long calls = 0;
};
// The context p must point to a Grad that outlives the call, and it is modified, so a const Grad
// has to be copied first.
void grad(const double *x, double *g, void *p)
{
    Grad &G = *static_cast<Grad *>(p);
    ++G.calls;
    // This loop assigns and the edge loop adds, so it has to run first; otherwise g would keep
    // whatever the caller's buffer held.
    for (std::size_t i = 0; i < G.n; ++i)
        g[i] = x[i] * x[i] * x[i];
    for (std::size_t e = 0; e < G.a.size(); ++e) {
        const std::size_t i = G.a[e], j = G.b[e];
        const double c = std::cos(x[i] * x[j]);
        // The derivative of sin(x_i x_j) by x_i is x_j cos(x_i x_j), and by x_j the same with the
        // roles exchanged, so one cosine serves both ends.
        g[i] += x[j] * c;
        g[j] += x[i] * c;
    }
}
void grad_batch(std::size_t count, const double *x, double *g, void *p)
{
    Grad &G = *static_cast<Grad *>(p);
    // Points and gradients lie one after another, n values each: point k starts at x + k n and its
    // gradient at g + k n.
    for (std::size_t k = 0; k < count; ++k)
        grad(x + k * G.n, g + k * G.n, p);
}

// Row i holds cols[start[i]] up to but not including cols[start[i + 1]], so start has n + 1
// entries and its last is the number of nonzeros. name is a borrowed pointer; the callers pass
// string literals.
struct Pattern {
    const char *name;
    std::size_t n;
    std::vector<std::size_t> start, cols;  // CSR
};

// From an edge list: the full symmetric pattern with its diagonal, or
// only the lower triangle.
Pattern make(const char *name, std::size_t n, const Grad &G, bool lower)
{
    // Each edge must appear once in G, in either direction: a repeated edge would put the same
    // column twice in a row, as nothing here removes duplicates.
    std::vector<std::vector<std::size_t>> rows(n);
    for (std::size_t i = 0; i < n; ++i)
        rows[i].push_back(i);
    for (std::size_t e = 0; e < G.a.size(); ++e) {
        const std::size_t i = G.a[e], j = G.b[e];
        // The larger index becomes the row and the smaller the column, which places the entry
        // below the diagonal whichever way round the edge was given.
        rows[i > j ? i : j].push_back(i > j ? j : i);
        if (!lower)
            rows[i > j ? j : i].push_back(i > j ? i : j);
    }
    // start begins with the 0 of row 0 and gains one end offset per row. For tridiagonal(3) the
    // full pattern is start {0, 2, 5, 7}, cols {0, 1, 0, 1, 2, 1, 2}; the lower one is start {0,
    // 1, 3, 5}, cols {0, 0, 1, 1, 2}.
    Pattern P{name, n, {0}, {}};
    for (auto &r : rows) {
        // Rows are filled in edge order with the diagonal first, so the columns ascend only after
        // this sort.
        std::sort(r.begin(), r.end());
        P.cols.insert(P.cols.end(), r.begin(), r.end());
        P.start.push_back(P.cols.size());
    }
    return P;
}

Grad tridiagonal(std::size_t n)
{
    Grad G{n, {}, {}};
    // Written as i + 1 < n because n - 1 would wrap round for n = 0.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        G.a.push_back(i);
        G.b.push_back(i + 1);
    }
    return G;
}
Grad grid(std::size_t k)  // a 5-point stencil on k x k
{
    Grad G{k * k, {}, {}};
    // Cell (r, c) is variable r k + c. Each cell adds only its right and lower neighbour, so every
    // edge is listed once: 24 of them for k = 4.
    for (std::size_t r = 0; r < k; ++r)
        for (std::size_t c = 0; c < k; ++c) {
            if (c + 1 < k) {
                G.a.push_back(r * k + c);
                G.b.push_back(r * k + c + 1);
            }
            if (r + 1 < k) {
                G.a.push_back(r * k + c);
                G.b.push_back((r + 1) * k + c);
            }
        }
    return G;
}
Grad arrow(std::size_t n)  // the last variable coupled to every other
{
    Grad G{n, {}, {}};
    // Row n - 1 of the pattern is dense, while every other row of the full pattern has two
    // entries, its diagonal and the hub's column.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        G.a.push_back(i);
        G.b.push_back(n - 1);
    }
    return G;
}

// What one call left behind: values v and error estimates e, one per entry of the pattern's cols,
// with the gradient count taken from the Grad the call used.
struct Out {
    std::vector<double> v, e;
    int status;
    long calls;
    kvt_deriv_report report;
};

// G is taken by value, so the count starts from the caller's copy and the const originals stay at
// zero calls.
Out ungrouped(Grad G, const Pattern &P, const double *x, kvt_deriv_options o, int recovery, bool batch)
{
    const kvt_multifunction g{batch ? nullptr : &grad, batch ? &grad_batch : nullptr, G.n, G.n, &G};
    Out r{std::vector<double>(P.cols.size()), std::vector<double>(P.cols.size()), 0, 0, {}};
    // o is a copy too, so this pointer to a local report does not reach the caller's options.
    o.report = &r.report;
    std::vector<double> work(kvt_deriv_sparse_hessian_from_gradient_work_size(&g, P.start.data(), P.cols.data(), &o));
    r.status = kvt_deriv_sparse_hessian_from_gradient(&g, x, &o, recovery, P.start.data(), P.cols.data(), r.v.data(),
                                                      r.e.data(), work.data(), work.size());
    r.calls = G.calls;
    return r;
}

// The counterpart of ungrouped with the colouring supplied. color may be null and colors or kind
// may be wrong, as the refusal cases need; they are passed on unchanged.
Out grouped(Grad G, const Pattern &P, const double *x, kvt_deriv_options o, int recovery, bool batch,
            const std::size_t *color, std::size_t colors, int kind)
{
    const kvt_multifunction g{batch ? nullptr : &grad, batch ? &grad_batch : nullptr, G.n, G.n, &G};
    // The 7.0 fill makes a refusal visible: entries read back as NaN must have been written by the
    // call.
    Out r{std::vector<double>(P.cols.size(), 7.0), std::vector<double>(P.cols.size(), 7.0), 0, 0, {}};
    o.report = &r.report;
    std::vector<double> work(
        kvt_deriv_sparse_hessian_from_gradient_grouped_work_size(&g, P.start.data(), P.cols.data(), &o));
    r.status = kvt_deriv_sparse_hessian_from_gradient_grouped(&g, x, &o, recovery, P.start.data(), P.cols.data(),
                                                              color, colors, kind, r.v.data(), r.e.data(), work.data(),
                                                              work.size());
    r.calls = G.calls;
    return r;
}

// Computes a colouring for grouped. The colours, their number and the kind belong together and
// must be handed on as a set, for the same pattern and recovery. A failure is recorded by
// EXPECT_EQ but does not stop the test.
std::vector<std::size_t> colour(const Pattern &P, int recovery, std::size_t *colors, int *kind, int coloring = 0)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.coloring = coloring;
    std::vector<double> work(kvt_deriv_sparse_hessian_group_work_size(P.n, P.start.data()));
    // 99 is no valid colour for the small patterns used here, so an entry left unwritten would be
    // out of range later.
    std::vector<std::size_t> color(P.n, 99);
    EXPECT_EQ(kvt_deriv_sparse_hessian_group(P.n, P.start.data(), P.cols.data(), &o, recovery, color.data(), colors,
                                             kind, work.data(), work.size()),
              KVT_DERIV_OK);
    return color;
}

std::vector<double> point(std::size_t n)
{
    std::vector<double> x(n);
    // The two remainders give unequal neighbours and keep the values between 0.2 (i = 14) and 1.32
    // (i = 6).
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.3 + 0.17 * static_cast<double>(i % 7) - 0.05 * static_cast<double>(i % 3);
    return x;
}

TEST(SparseHessianGrouped, SameBitsAsTheCallThatColours)
{
    const Grad gs[] = {tridiagonal(12), grid(4), arrow(9)};
    const char *names[] = {"tridiagonal", "grid", "arrow"};
    // Set only under substitution, and checked after the loops so that the test cannot pass with
    // one of the two kinds never exercised.
    bool trees = false, rows = false;  // both substitutions met
    for (std::size_t t = 0; t < 3; ++t)
        for (const bool lower : {false, true}) {
            const Pattern P = make(names[t], gs[t].n, gs[t], lower);
            const std::vector<double> x = point(P.n);
            for (const int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION})
                for (const int coloring : {KVT_DERIV_COLORING_BEST, KVT_DERIV_COLORING_SMALLEST_LAST}) {
                    std::size_t colors = 0;
                    int kind = -1;
                    const std::vector<std::size_t> color = colour(P, recovery, &colors, &kind, coloring);
                    if (recovery == KVT_DERIV_HESSIAN_SUBSTITUTION)
                        (kind == KVT_DERIV_HESSIAN_TREES ? trees : rows) = true;
                    // -1 is a marker local to this test, replaced by FORWARD before the options
                    // are used.
                    for (const int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD, -1})
                        for (const bool batch : {false, true}) {
                            SCOPED_TRACE(std::string(P.name) + (lower ? " lower" : " full") + " recovery " +
                                         std::to_string(recovery) + " method " + std::to_string(method) +
                                         (batch ? " batch" : ""));
                            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                            o.coloring = coloring;
                            std::vector<double> g0(P.n);
                            if (method == -1) {  // FORWARD with g(x) given
                                // A separate copy takes the count of this extra gradient, so it
                                // does not enter the calls compared below.
                                Grad G = gs[t];
                                grad(x.data(), g0.data(), &G);
                                o.fx = g0.data();
                            }
                            o.method = method == -1 ? KVT_DERIV_METHOD_FORWARD : method;
                            const Out a = ungrouped(gs[t], P, x.data(), o, recovery, batch);
                            const Out b = grouped(gs[t], P, x.data(), o, recovery, batch, color.data(), colors, kind);
                            ASSERT_EQ(b.status, a.status);
                            EXPECT_EQ(b.calls, a.calls);
                            EXPECT_EQ(b.report.evaluations, a.report.evaluations);
                            // Central differences take two gradients per colour, forward one per
                            // colour plus g(x), and forward with g(x) given saves that one. With 3
                            // colours that is 6, 4 and 3.
                            const long want = method == KVT_DERIV_METHOD_CENTRAL ? 2 * static_cast<long>(colors)
                                              : method == -1                      ? static_cast<long>(colors)
                                                                                  : static_cast<long>(colors) + 1;
                            EXPECT_EQ(b.calls, want);
                            for (std::size_t k = 0; k < P.cols.size(); ++k) {
                                EXPECT_SAME(b.v[k], a.v[k]);
                                EXPECT_SAME(b.e[k], a.e[k]);
                            }
                        }
                }
        }
    EXPECT_TRUE(trees);
    EXPECT_TRUE(rows);
}

// The lower triangle, as Ipopt's eval_h takes it: the full pattern's
// values at the same entries, and kvt::lower_triangle builds it.
TEST(SparseHessianGrouped, LowerTriangleHasTheFullPatternsValues)
{
    const Grad G = grid(5);
    const Pattern full = make("grid", G.n, G, false), low = make("grid", G.n, G, true);
    const std::vector<double> x = point(G.n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    std::size_t cf = 0, cl = 0;
    int kf = -1, kl = -1;
    const std::vector<std::size_t> colf = colour(full, KVT_DERIV_HESSIAN_DIRECT, &cf, &kf),
                                   coll = colour(low, KVT_DERIV_HESSIAN_DIRECT, &cl, &kl);
    EXPECT_EQ(kf, KVT_DERIV_HESSIAN_ROWS);
    EXPECT_EQ(kl, KVT_DERIV_HESSIAN_ROWS);
    // Equal colourings put the same columns into each group, which the comparison of bits further
    // down relies on.
    EXPECT_EQ(colf, coll);
    const Out a = grouped(G, full, x.data(), o, KVT_DERIV_HESSIAN_DIRECT, false, colf.data(), cf, kf);
    const Out b = grouped(G, low, x.data(), o, KVT_DERIV_HESSIAN_DIRECT, false, coll.data(), cl, kl);
    ASSERT_EQ(a.status, KVT_DERIV_OK);
    for (std::size_t i = 0; i < G.n; ++i)
        for (std::size_t k = low.start[i]; k < low.start[i + 1]; ++k) {
            // The search has no end test: it stops because every entry of the lower triangle is
            // also in row i of the full pattern.
            std::size_t q = full.start[i];
            while (full.cols[q] != low.cols[k])
                ++q;
            EXPECT_SAME(b.v[k], a.v[q]);
        }
    const kvt::sparsity lt = kvt::lower_triangle(kvt::sparsity(full.n, full.start, full.cols));
    EXPECT_EQ(lt.row_start(), low.start);
    EXPECT_EQ(lt.columns(), low.cols);

    // The C++ face: a grouping kept, the same bits.
    const kvt::sparsity ps(full.n, full.start, full.cols);
    const kvt::hessian_grouping hg(ps, KVT_DERIV_HESSIAN_DIRECT);
    ASSERT_TRUE(hg.ok());
    EXPECT_EQ(hg.colors(), cf);
    kvt::options co;
    co.method = KVT_DERIV_METHOD_CENTRAL;
    // G is const and grad counts its calls, so the lambda needs a Grad it can modify.
    Grad g2 = G;
    const kvt::sparse_matrix_result r = kvt::sparse_hessian_from_gradient(
        [&g2](const double *p, double *out) { grad(p, out, &g2); }, x, ps, hg, co);
    ASSERT_EQ(r.status, KVT_DERIV_OK);
    EXPECT_EQ(r.evaluations, static_cast<long>(2 * cf));
    for (std::size_t k = 0; k < full.cols.size(); ++k)
        EXPECT_SAME(r.value[k], a.v[k]);
}

// Refusals before any gradient: the argument named, values NaN.
TEST(SparseHessianGrouped, RefusesAColouringThatDoesNotFit)
{
    const Grad G = tridiagonal(6);
    const Pattern P = make("tridiagonal", G.n, G, false);
    const std::vector<double> x = point(G.n);
    std::size_t colors = 0;
    int kind = -1, sub_kind = -1;
    const std::vector<std::size_t> good = colour(P, KVT_DERIV_HESSIAN_DIRECT, &colors, &kind);
    ASSERT_EQ(colors, 3u);
    std::size_t sub_colors = 0;
    const std::vector<std::size_t> sub = colour(P, KVT_DERIV_HESSIAN_SUBSTITUTION, &sub_colors, &sub_kind);
    ASSERT_EQ(sub_colors, 2u);
    std::vector<std::size_t> clash = good;
    clash[3] = clash[2];  // neighbours 2 and 3 share a colour
    // Columns 1-2-3-4 two-coloured: (3, 2) has its colour twice at both
    // ends, so DIRECT refuses it; the path is a tree, so substitution
    // along it (and triangular substitution) take it.
    const std::vector<std::size_t> far = {2, 0, 1, 0, 1, 2};
    // Valid colours run from 0 to colors - 1, so with 3 colours the value 3 is the first one
    // outside.
    std::vector<std::size_t> out_of_range = good;
    out_of_range[5] = colors;
    struct Case {
        const char *what;
        const std::size_t *color;
        std::size_t colors;
        int recovery;
        // The expected report.index: the offending position where there is one, such as 5 for the
        // colour out of range, and 0 where the argument as a whole is refused.
        std::size_t index;
        int kind;
    };
    // For the path of four, row 3 has columns 2, 3, 4 in colours 1, 0, 1, and row 2 has columns 1,
    // 2, 3 in colours 0, 1, 0, so neither end isolates the entry (3, 2). For the substitution
    // colouring, two colours cannot separate the three entries of row 1.
    const Case cases[] = {
        {"neighbours share a colour (the diagonal (2, 2))", clash.data(), colors, KVT_DERIV_HESSIAN_DIRECT, 2, KVT_DERIV_HESSIAN_ROWS},
        {"a two-coloured path of four (direct)", far.data(), colors, KVT_DERIV_HESSIAN_DIRECT, 2, KVT_DERIV_HESSIAN_ROWS},
        {"a substitution colouring used directly", sub.data(), sub_colors, KVT_DERIV_HESSIAN_DIRECT, 1, KVT_DERIV_HESSIAN_ROWS},
        {"a colour out of range", out_of_range.data(), colors, KVT_DERIV_HESSIAN_DIRECT, 5, KVT_DERIV_HESSIAN_ROWS},
        {"no colours", good.data(), 0, KVT_DERIV_HESSIAN_DIRECT, 0, KVT_DERIV_HESSIAN_ROWS},
        {"more colours than columns", good.data(), 7, KVT_DERIV_HESSIAN_DIRECT, 0, KVT_DERIV_HESSIAN_ROWS},
        {"no colouring", nullptr, colors, KVT_DERIV_HESSIAN_DIRECT, 0, KVT_DERIV_HESSIAN_ROWS},
        {"trees asked of a direct recovery", good.data(), colors, KVT_DERIV_HESSIAN_DIRECT, 0, KVT_DERIV_HESSIAN_TREES},
        {"a kind out of range", sub.data(), sub_colors, KVT_DERIV_HESSIAN_SUBSTITUTION, 0, 2},
        {"trees of a colouring not proper", clash.data(), colors, KVT_DERIV_HESSIAN_SUBSTITUTION, 2,
         KVT_DERIV_HESSIAN_TREES},
        {"a triangular colouring with a clash below", clash.data(), colors, KVT_DERIV_HESSIAN_SUBSTITUTION, 3,
         KVT_DERIV_HESSIAN_ROWS},
    };
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const Out r = grouped(G, P, x.data(), o, k.recovery, false, k.color, k.colors, k.kind);
        EXPECT_EQ(r.status, KVT_DERIV_EINVAL);
        EXPECT_EQ(r.report.argument, KVT_DERIV_ARG_GROUPING);
        EXPECT_EQ(r.report.index, k.index);
        EXPECT_EQ(r.calls, 0);
        for (std::size_t q = 0; q < r.v.size(); ++q)
            EXPECT_TRUE(std::isnan(r.v[q]) && std::isnan(r.e[q]));
    }
    // The substitution colouring is valid for substitution, the path for
    // both substitutions.
    for (const int k : {KVT_DERIV_HESSIAN_ROWS, KVT_DERIV_HESSIAN_TREES}) {
        const Out r = grouped(G, P, x.data(), o, KVT_DERIV_HESSIAN_SUBSTITUTION, false, far.data(), 3, k);
        EXPECT_EQ(r.status, KVT_DERIV_OK);
        // 3 colours at two gradients each, under the default method.
        EXPECT_EQ(r.calls, 6);
    }
    {
        // A checkerboard on a grid: proper, but its two-coloured parts have
        // cycles, so no entry of them comes out along trees.
        const Grad Q = grid(4);
        const Pattern GP = make("grid", Q.n, Q, false);
        // Cells 0, 1, 5, 4 have colours 0, 1, 0, 1 and form a closed loop. Every cell of the grid
        // has at least two neighbours, so there is no leaf for a substitution to start from.
        std::vector<std::size_t> board(Q.n);
        for (std::size_t i = 0; i < Q.n; ++i)
            board[i] = (i / 4 + i % 4) % 2;
        const std::vector<double> xq = point(Q.n);
        const Out r = grouped(Q, GP, xq.data(), o, KVT_DERIV_HESSIAN_SUBSTITUTION, false, board.data(), 2,
                              KVT_DERIV_HESSIAN_TREES);
        EXPECT_EQ(r.status, KVT_DERIV_EINVAL);
        EXPECT_EQ(r.report.argument, KVT_DERIV_ARG_GROUPING);
        EXPECT_EQ(r.calls, 0);
    }
    EXPECT_EQ(grouped(G, P, x.data(), o, KVT_DERIV_HESSIAN_SUBSTITUTION, false, sub.data(), sub_colors, sub_kind).status,
              KVT_DERIV_OK);

    // The grouping call's refusals.
    std::vector<double> work(kvt_deriv_sparse_hessian_group_work_size(P.n, P.start.data()));
    // 42 and the 9 below are marks that show whether a refused call wrote to its outputs.
    std::vector<std::size_t> color(P.n, 42);
    std::size_t count = 9;
    kvt_deriv_report rep{};
    o.report = &rep;
    // Varies one argument at a time over a fixed P.cols and work. ws is only the size claimed, and
    // the callers never claim more than work holds.
    auto group = [&](std::size_t n, const std::size_t *start, int recovery, std::size_t *c, std::size_t *cs,
                     std::size_t ws) {
        int k = -1;
        return kvt_deriv_sparse_hessian_group(n, start, P.cols.data(), &o, recovery, c, cs, &k, work.data(), ws);
    };
    // The offsets fall from 2 to 1, so row 1 would end before it starts. The length is still n +
    // 1.
    const std::vector<std::size_t> bad_start = {0, 2, 1, 4, 6, 8, 10};
    struct GCase {
        const char *what;
        int status, argument;
    };
    // These calls all run while the array is built, and they share rep, which each new report
    // replaces. The loop therefore compares statuses, and rep.argument is read below right after
    // single calls.
    const GCase gc[] = {
        {"n = 0", group(0, P.start.data(), 0, color.data(), &count, work.size()), KVT_DERIV_ARG_SHAPE},
        {"color NULL", group(P.n, P.start.data(), 0, nullptr, &count, work.size()), KVT_DERIV_ARG_OUTPUT},
        {"recovery", group(P.n, P.start.data(), 5, color.data(), &count, work.size()), KVT_DERIV_ARG_COLORING},
        {"pattern", group(P.n, bad_start.data(), 0, color.data(), &count, work.size()), KVT_DERIV_ARG_PATTERN},
        {"work", group(P.n, P.start.data(), 0, color.data(), &count, work.size() - 1), KVT_DERIV_ARG_WORK},
    };
    for (const GCase &k : gc) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.status, KVT_DERIV_EINVAL);
    }
    // Set again because the calls above were given the same count.
    count = 9;
    EXPECT_EQ(group(P.n, P.start.data(), 0, color.data(), &count, work.size() - 1), KVT_DERIV_EINVAL);
    EXPECT_EQ(rep.argument, KVT_DERIV_ARG_WORK);
    // A refusal zeroes the count but leaves color alone. color has not been refilled since its
    // declaration, so the 42 also covers the earlier refused calls that received it.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(color[0], 42u);  // untouched
    EXPECT_EQ(group(P.n, bad_start.data(), 0, color.data(), &count, work.size()), KVT_DERIV_EINVAL);
    EXPECT_EQ(rep.argument, KVT_DERIV_ARG_PATTERN);
    EXPECT_EQ(group(P.n, P.start.data(), 5, color.data(), &count, work.size()), KVT_DERIV_EINVAL);
    EXPECT_EQ(rep.argument, KVT_DERIV_ARG_COLORING);
}

} // namespace

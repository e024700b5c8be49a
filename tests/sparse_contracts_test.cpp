// SPDX-License-Identifier: MIT
// What users of the sparse entry points rely on, pinned as contracts: the
// group count on an irregular pattern (where the greedy colouring in the
// wrong order needs one more group); a short work array refused with
// nothing written past it, and nothing written past an exact one; a reused
// grouping checked (more groups than n, an index out of range, a conflict);
// the sparse Hessian (forward and central) and Jacobian with bounds and
// with direction = -1: bounds never crossed, samples on the side asked,
// the right sign; tolerances; fx only under FORWARD; f(x) once and the
// point path's bits when a batch takes more than one stage of groups; an
// entry whose error overflows NaN as in the dense Jacobian; adaptive
// searches stopped by a hard budget with the dense bits.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using kvt_test::Guarded;
using kvt_test::PointLog;
using kvt_test::show;

struct Pattern {
    std::size_t n, m;
    std::vector<std::size_t> row_start, columns;
};

Pattern from_rows(std::size_t n, const std::vector<std::vector<std::size_t>> &rows)
{
    Pattern p{n, rows.size(), {0}, {}};
    for (const auto &r : rows) {
        p.columns.insert(p.columns.end(), r.begin(), r.end());
        p.row_start.push_back(p.columns.size());
    }
    return p;
}

// Rows of at most 3 columns, so 3 groups are the fewest possible; greedy
// colouring takes 3 in largest-degree-first order, and 4 in the columns'
// own order, in the reverse of that order, or by the number of rows alone.
const Pattern &irregular()
{
    static const Pattern p = from_rows(7, {{0, 1}, {0, 1, 3}, {4, 5}, {2}, {2, 5, 6}, {0, 4, 6}, {0, 1}});
    return p;
}

// f_i = sum over row i's columns k of (k + 1) x_k^2 + x_k: the derivative of
// f_i by x_k is (k + 1) 2 x_k + 1.
void row_function(const Pattern &p, const double *x, double *fx)
{
    for (std::size_t i = 0; i < p.m; ++i) {
        double s = 0;
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
            const double xk = x[p.columns[k]];
            s = s + (static_cast<double>(p.columns[k] + 1) * xk * xk + xk);
        }
        fx[i] = s;
    }
}

bool valid_colouring(const Pattern &p, const std::vector<std::size_t> &g)
{
    for (std::size_t i = 0; i < p.m; ++i)
        for (std::size_t a = p.row_start[i]; a < p.row_start[i + 1]; ++a)
            for (std::size_t b = a + 1; b < p.row_start[i + 1]; ++b)
                if (g[p.columns[a]] == g[p.columns[b]])
                    return false;
    return true;
}

TEST(SparseContracts, GroupCountOnAnIrregularPattern)
{
    const Pattern &p = irregular();
    const std::size_t need = kvt_deriv_sparse_group_work_size(p.n, p.m, p.row_start.data());
    Guarded work(need);
    std::vector<std::size_t> g(p.n, 99);
    std::size_t groups = 0;
    ASSERT_EQ(kvt_deriv_sparse_group(p.n, p.m, p.row_start.data(), p.columns.data(), g.data(), &groups, work.data(),
                                     need),
              KVT_DERIV_OK);
    EXPECT_TRUE(work.intact()) << "written past the work array";
    EXPECT_EQ(groups, 3u);
    EXPECT_TRUE(valid_colouring(p, g));
    for (std::size_t j = 0; j < p.n; ++j)
        EXPECT_LT(g[j], groups);
    // A short work array: refused, nothing written past it.
    Guarded short_work(need - 1);
    groups = 7;
    EXPECT_EQ(kvt_deriv_sparse_group(p.n, p.m, p.row_start.data(), p.columns.data(), g.data(), &groups,
                                     short_work.data(), need - 1),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(groups, 0u);
    EXPECT_TRUE(short_work.intact());

    // The Jacobian on the same pattern: 3 groups, so FORWARD costs 4, and
    // 7 with its errors measured (a point more per group).
    PointLog log([&p](const double *x, double *fx) { row_function(p, x, fx); }, p.n, p.m);
    const kvt_multifunction f = log.point();
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_FORWARD;
    const std::vector<double> x = {0.5, -1, 2, 0.25, 3, -0.5, 1.5};
    std::vector<double> values(p.columns.size()), err(p.columns.size());
    const std::size_t jneed = kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o);
    Guarded jwork(jneed);
    EXPECT_EQ(kvt_deriv_sparse_jacobian(&f, x.data(), &o, p.row_start.data(), p.columns.data(), values.data(),
                                        err.data(), jwork.data(), jneed),
              KVT_DERIV_OK);
    EXPECT_TRUE(jwork.intact()) << "written past the work array";
    EXPECT_EQ(log.points.size(), 7u);
    for (std::size_t k = 0; k < p.columns.size(); ++k) {
        const std::size_t c = p.columns[k];
        EXPECT_NEAR(values[k], static_cast<double>(c + 1) * 2 * x[c] + 1, 1e-6) << k;
    }
}

// Every sparse entry point refuses a work array one double short, with
// nothing evaluated and nothing written past it, and writes nothing past
// an exact one.
TEST(SparseContracts, ShortWorkIsRefusedAndNothingIsWrittenPastTheWork)
{
    const Pattern &p = irregular();
    const Pattern h = from_rows(4, {{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3}});
    const std::vector<double> x = {0.5, -1, 2, 0.25, 3, -0.5, 1.5};
    for (int method = 0; method < 3; ++method)
        for (int batch = 0; batch < 2; ++batch)
            for (int which = 0; which < 3; ++which) {
                SCOPED_TRACE("method " + std::to_string(method) + (batch ? " batch" : "") + " entry " +
                             std::to_string(which));
                const Pattern &q = which == 2 ? h : p;
                PointLog log(
                    [&q, which](const double *y, double *fx) {
                        if (which == 2)
                            fx[0] = ((y[0] * y[1] + y[1] * y[2]) + y[2] * y[3]) + y[0] * y[0] * y[3];
                        else
                            row_function(q, y, fx);
                    },
                    q.n, which == 2 ? 1 : q.m);
                const kvt_multifunction f = batch ? log.batch() : log.point();
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                std::vector<std::size_t> g(q.n);
                std::size_t groups = 0;
                std::vector<double> gw(kvt_deriv_sparse_group_work_size(q.n, q.m, q.row_start.data()));
                kvt_deriv_sparse_group(q.n, q.m, q.row_start.data(), q.columns.data(), g.data(), &groups, gw.data(),
                                       gw.size());
                const std::size_t need =
                    which == 2 ? kvt_deriv_sparse_hessian_work_size(&f, q.row_start.data(), q.columns.data(), &o)
                               : kvt_deriv_sparse_jacobian_work_size(&f, q.row_start.data(), q.columns.data(), &o);
                std::vector<double> values(q.columns.size()), err(q.columns.size());
                auto run = [&](Guarded &w, std::size_t size) {
                    switch (which) {
                    case 0:
                        return kvt_deriv_sparse_jacobian(&f, x.data(), &o, q.row_start.data(), q.columns.data(),
                                                         values.data(), err.data(), w.data(), size);
                    case 1:
                        return kvt_deriv_sparse_jacobian_grouped(&f, x.data(), &o, q.row_start.data(),
                                                                 q.columns.data(), g.data(), groups, values.data(),
                                                                 err.data(), w.data(), size);
                    default:
                        return kvt_deriv_sparse_hessian(&f, x.data(), &o, q.row_start.data(), q.columns.data(),
                                                        values.data(), err.data(), w.data(), size);
                    }
                };
                Guarded short_work(need - 1);
                EXPECT_EQ(run(short_work, need - 1), KVT_DERIV_EINVAL);
                EXPECT_TRUE(short_work.intact());
                EXPECT_TRUE(log.points.empty());
                EXPECT_TRUE(std::isnan(values[0]));
                Guarded work(need);
                EXPECT_EQ(run(work, need), KVT_DERIV_OK);
                EXPECT_TRUE(work.intact()) << "written past the work array";
            }
}

// A reused grouping is checked before anything is evaluated.
TEST(SparseContracts, ReusedGroupingIsChecked)
{
    const Pattern &p = irregular();
    PointLog log([&p](const double *x, double *fx) { row_function(p, x, fx); }, p.n, p.m);
    const kvt_multifunction f = log.point();
    const std::vector<double> x = {0.5, -1, 2, 0.25, 3, -0.5, 1.5};
    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), nullptr));
    std::vector<double> values(p.columns.size()), err(p.columns.size());
    const std::vector<std::size_t> good = {0, 1, 2, 2, 2, 0, 1};  // a valid colouring
    ASSERT_TRUE(valid_colouring(p, good));
    struct Row {
        const char *what;
        std::vector<std::size_t> g;
        std::size_t groups;
        int status;
    } rows[] = {
        {"valid", good, 3, KVT_DERIV_OK},
        {"valid, more groups than used", good, 5, KVT_DERIV_OK},
        {"more groups than n", {0, 1, 2, 3, 4, 5, 6}, 8, KVT_DERIV_EINVAL},
        {"an index equal to groups", {0, 1, 2, 2, 2, 0, 3}, 3, KVT_DERIV_EINVAL},
        {"an index far out of range", {0, 1, 2, 2, 2, 0, 1000}, 3, KVT_DERIV_EINVAL},
        {"two columns of one group in a row", {0, 0, 2, 2, 2, 0, 1}, 3, KVT_DERIV_EINVAL},
        {"no groups", good, 0, KVT_DERIV_EINVAL},
    };
    for (const Row &r : rows) {
        log.points.clear();
        const int st = kvt_deriv_sparse_jacobian_grouped(&f, x.data(), nullptr, p.row_start.data(), p.columns.data(),
                                                         r.g.data(), r.groups, values.data(), err.data(), work.data(),
                                                         work.size());
        EXPECT_EQ(st, r.status) << r.what;
        if (r.status == KVT_DERIV_EINVAL) {
            EXPECT_TRUE(log.points.empty()) << r.what;
            EXPECT_TRUE(std::isnan(values[0]) && std::isnan(err.back())) << r.what;
        }
    }
}

// The sparse Hessian of f = x0 x1 + x1 x2 + x0^2 x2 + x3 x2 (tridiagonal-ish
// pattern), under FORWARD and CENTRAL, with direction -1 and +1 and with
// boxes: no sample leaves the box, FORWARD samples only on the side
// direction gives, the entries have the right sign and size (or are NaN
// with a status other than OK).
double hessian_f(const double *y) { return ((y[0] * y[1] + y[1] * y[2]) + y[0] * y[0] * y[2]) + y[3] * y[2]; }

TEST(SparseContracts, HessianWithBoundsAndDirections)
{
    const Pattern p = from_rows(4, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2, 3}, {2, 3}});
    const double x[4] = {1, -0.5, 2, 0.25};
    // truth in the pattern's layout
    const double truth[12] = {2 * x[2], 1, 2 * x[0], 1, 0, 1, 2 * x[0], 1, 0, 1, 1, 0};
    const double unbounded_lo[4] = {-10, -10, -10, -10}, unbounded_hi[4] = {10, 10, 10, 10};
    const double at_upper_hi[4] = {1, 10, 10, 10}, at_lower_lo[4] = {-10, -0.5, -10, -10};
    const double tight_lo[4] = {1, -0.5 - 0x1p-30, 2, 0.25}, tight_hi[4] = {1 + 0x1.8p-17, -0.5 + 0x1p-30,
                                                                             2 + 0x1.8p-13, 0.25 + 0x1.8p-13};
    struct Box {
        const char *what;
        const double *lo, *hi;
    } boxes[] = {{"no bounds", unbounded_lo, unbounded_hi},
                 {"x0 on its upper bound", unbounded_lo, at_upper_hi},
                 {"x1 on its lower bound", at_lower_lo, unbounded_hi},
                 {"1.5 steps of room on one side", tight_lo, tight_hi}};
    for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL})
        for (int dir : {-1, 0, 1})
            for (const Box &b : boxes) {
                SCOPED_TRACE(std::string(method == KVT_DERIV_METHOD_FORWARD ? "forward" : "central") +
                             ", direction " + std::to_string(dir) + ", " + b.what);
                PointLog log([](const double *y, double *fx) { fx[0] = hessian_f(y); }, 4, 1);
                const kvt_multifunction f = log.point();
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                o.direction = dir;
                o.lower_bounds = b.lo;
                o.upper_bounds = b.hi;
                std::vector<double> work(kvt_deriv_sparse_hessian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
                std::vector<double> values(p.columns.size()), err(p.columns.size());
                const int st = kvt_deriv_sparse_hessian(&f, x, &o, p.row_start.data(), p.columns.data(),
                                                        values.data(), err.data(), work.data(), work.size());
                for (const auto &q : log.points)
                    for (std::size_t j = 0; j < 4; ++j) {
                        EXPECT_TRUE(q[j] >= b.lo[j] && q[j] <= b.hi[j])
                            << "variable " << j << " sampled at " << show(q[j]);
                        const bool at_bound = q[j] == b.lo[j] || q[j] == b.hi[j];
                        if (method == KVT_DERIV_METHOD_FORWARD && dir != 0 && !at_bound && x[j] != b.lo[j] &&
                            x[j] != b.hi[j]) {
                            EXPECT_TRUE(dir < 0 ? q[j] <= x[j] : q[j] >= x[j])
                                << "variable " << j << " sampled at " << show(q[j]) << " on the wrong side";
                        }
                    }
                bool any_nan = false;
                for (std::size_t k = 0; k < values.size(); ++k) {
                    if (std::isnan(values[k])) {
                        any_nan = true;
                        continue;
                    }
                    EXPECT_NEAR(values[k], truth[k], std::max(64 * err[k], 1e-5)) << "entry " << k;
                }
                if (any_nan) {
                    EXPECT_NE(st, KVT_DERIV_OK) << "a NaN entry with status OK";
                }
                if (b.lo == unbounded_lo && b.hi == unbounded_hi) {
                    EXPECT_FALSE(any_nan);
                }
            }
}

// The sparse Jacobian with bounds and direction = +-1 under every method:
// no sample leaves the box and the entries are right.  FORWARD and the
// adaptive method keep to the side direction gives: a column at the bound
// on that side has no room (its entries NaN, never with OK), and no sample
// of any column lies on the other side; CENTRAL steps each column at a
// bound on the side with room.
TEST(SparseContracts, JacobianWithBoundsAndDirections)
{
    const Pattern &p = irregular();
    const std::vector<double> x = {0.5, -1, 2, 0.25, 3, -0.5, 1.5};
    const std::vector<double> mixed_lo = {0.5, -2, 1, 0, 3 - 0x1p-40, -0.5, 0},
                              mixed_hi = {1, -1, 2, 0.25, 3 + 0x1p-40, 1, 1.5};
    const std::vector<double> lower_lo = {0.5, -1, 2, 0.25, 3 - 0x1p-30, -0.5, 1.5},
                              lower_hi = {1, 0, 2 + 0x1p-20, 1, 3 + 0x1p-30, 0, 2};
    for (int mixed = 0; mixed < 2; ++mixed)
        for (int method = 0; method < 3; ++method)
            for (int dir : {-1, 1}) {
                SCOPED_TRACE("method " + std::to_string(method) + ", direction " + std::to_string(dir) +
                             (mixed ? ", bounds on both sides" : ", lower bounds"));
                const std::vector<double> &lo = mixed ? mixed_lo : lower_lo, &hi = mixed ? mixed_hi : lower_hi;
                PointLog log([&p](const double *y, double *fx) { row_function(p, y, fx); }, p.n, p.m);
                const kvt_multifunction f = log.point();
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                o.direction = dir;
                o.lower_bounds = lo.data();
                o.upper_bounds = hi.data();
                std::vector<double> work(
                    kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
                std::vector<double> values(p.columns.size()), err(p.columns.size());
                const int st = kvt_deriv_sparse_jacobian(&f, x.data(), &o, p.row_start.data(), p.columns.data(),
                                                         values.data(), err.data(), work.data(), work.size());
                // (One-sided rules keep to direction: -1 at lower bounds has no room.)
                const bool one_sided = method != KVT_DERIV_METHOD_CENTRAL;
                if (!((mixed || dir < 0) && one_sided)) {
                    EXPECT_EQ(st, KVT_DERIV_OK);
                } else {
                    EXPECT_EQ(st, KVT_DERIV_EDOMAIN);
                }
                for (const auto &q : log.points)
                    for (std::size_t j = 0; j < p.n; ++j) {
                        EXPECT_TRUE(q[j] >= lo[j] && q[j] <= hi[j]) << "variable " << j << " at " << show(q[j]);
                        if (one_sided) {
                            EXPECT_GE(dir * (q[j] - x[j]), 0) << "variable " << j << " at " << show(q[j]);
                        }
                    }
                for (std::size_t k = 0; k < p.columns.size(); ++k) {
                    const std::size_t c = p.columns[k];
                    if (std::isnan(values[k])) {
                        EXPECT_NE(st, KVT_DERIV_OK) << "a NaN entry with status OK";
                        continue;
                    }
                    EXPECT_NEAR(values[k], static_cast<double>(c + 1) * 2 * x[c] + 1, std::max(64 * err[k], 1e-6))
                        << k;
                }
            }
}

// Tolerances (absolute and relative) give ETOL under the fixed rules as under
// the adaptive method;
// fx is used by FORWARD only.
TEST(SparseContracts, TolerancesAndFx)
{
    const Pattern &p = irregular();
    const Pattern h = from_rows(4, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2, 3}, {2, 3}});
    const std::vector<double> x = {0.5, -1, 2, 0.25, 3, -0.5, 1.5};
    for (int method = 0; method < 3; ++method) {
        for (int hessian = 0; hessian < 2; ++hessian) {
            const Pattern &q = hessian ? h : p;
            PointLog log(
                [&q, hessian](const double *y, double *fx) {
                    if (hessian)
                        fx[0] = hessian_f(y);
                    else
                        row_function(q, y, fx);
                },
                q.n, hessian ? 1 : q.m);
            const kvt_multifunction f = log.point();
            for (double tol : {1e-300, -1e-300, 0.0}) {  // abs_tol, rel_tol (-), none
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                if (tol > 0)
                    o.abs_tol = tol;
                else
                    o.rel_tol = -tol;
                std::vector<double> work(hessian ? kvt_deriv_sparse_hessian_work_size(&f, q.row_start.data(), q.columns.data(), &o)
                                                 : kvt_deriv_sparse_jacobian_work_size(&f, q.row_start.data(), q.columns.data(), &o));
                std::vector<double> values(q.columns.size()), err(q.columns.size());
                const int st =
                    hessian ? kvt_deriv_sparse_hessian(&f, x.data(), &o, q.row_start.data(), q.columns.data(),
                                                       values.data(), err.data(), work.data(), work.size())
                            : kvt_deriv_sparse_jacobian(&f, x.data(), &o, q.row_start.data(), q.columns.data(),
                                                        values.data(), err.data(), work.data(), work.size());
                EXPECT_EQ(st, tol != 0 ? KVT_DERIV_ETOL : KVT_DERIV_OK)
                    << "method " << method << (hessian ? ", hessian" : ", jacobian") << ", tolerance " << tol;
            }
        }
        // fx: FORWARD uses the caller's (one evaluation fewer, the given value
        // shows); CENTRAL (also at a bound, where its one-sided formula needs
        // f(x)) and ADAPTIVE ignore it.
        PointLog plain([&p](const double *y, double *fx) { row_function(p, y, fx); }, p.n, p.m);
        PointLog given([&p](const double *y, double *fx) { row_function(p, y, fx); }, p.n, p.m);
        std::vector<double> wrong_fx(p.m, 1000.0);
        const std::vector<double> lo = {0.5, -10, -10, -10, -10, -10, -10}, hi(p.n, 10.0);  // x0 on its bound
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = method;
        o.lower_bounds = lo.data();
        o.upper_bounds = hi.data();
        std::vector<double> a(p.columns.size()), b(p.columns.size()), e(p.columns.size());
        const kvt_multifunction f1 = plain.point(), f2 = given.point();
        std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f1, p.row_start.data(), p.columns.data(), &o));
        kvt_deriv_sparse_jacobian(&f1, x.data(), &o, p.row_start.data(), p.columns.data(), a.data(), e.data(),
                                  work.data(), work.size());
        o.fx = wrong_fx.data();
        kvt_deriv_sparse_jacobian(&f2, x.data(), &o, p.row_start.data(), p.columns.data(), b.data(), e.data(),
                                  work.data(), work.size());
        bool all_same = true;
        for (std::size_t k = 0; k < a.size(); ++k)
            all_same = all_same && kvt_test::same(a[k], b[k]);
        if (method == KVT_DERIV_METHOD_FORWARD) {
            EXPECT_FALSE(all_same);
            EXPECT_EQ(given.points.size() + 1, plain.points.size());
        } else {
            EXPECT_TRUE(all_same) << "method " << method << " used the caller's f(x)";
        }
    }
}

// One row over 70 columns: 70 groups, more than one batch stage takes.
// FORWARD evaluates f(x) once (groups + 1 points), and every method gives
// the point path's bits.
TEST(SparseContracts, ManyGroupsInBatchesKeepTheBitsAndFxOnce)
{
    constexpr std::size_t n = 70;
    std::vector<std::vector<std::size_t>> rows(2);
    for (std::size_t j = 0; j < n; ++j)
        rows[0].push_back(j);
    rows[1] = {0, 69};
    const Pattern p = from_rows(n, rows);
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.01 * static_cast<double>(j) - 0.3;
    auto g = [](const double *y, double *fx) {
        double s = 0;
        for (std::size_t j = 0; j < n; ++j)
            s = s + std::sin(y[j]) * static_cast<double>(j + 1);
        fx[0] = s;
        fx[1] = y[0] * y[69];
    };
    for (int method = 0; method < 3; ++method) {
        PointLog a(g, n, 2), b(g, n, 2);
        const kvt_multifunction fa = a.point(), fb = b.batch();
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = method;
        std::vector<double> va(p.columns.size()), ea(p.columns.size()), vb(p.columns.size()), eb(p.columns.size());
        std::vector<double> wa(kvt_deriv_sparse_jacobian_work_size(&fa, p.row_start.data(), p.columns.data(), &o));
        std::vector<double> wb(kvt_deriv_sparse_jacobian_work_size(&fb, p.row_start.data(), p.columns.data(), &o));
        const int sa = kvt_deriv_sparse_jacobian(&fa, x.data(), &o, p.row_start.data(), p.columns.data(), va.data(),
                                                 ea.data(), wa.data(), wa.size());
        const int sb = kvt_deriv_sparse_jacobian(&fb, x.data(), &o, p.row_start.data(), p.columns.data(), vb.data(),
                                                 eb.data(), wb.data(), wb.size());
        EXPECT_EQ(sa, sb);
        for (std::size_t k = 0; k < va.size(); ++k) {
            ASSERT_SAME(vb[k], va[k]) << "method " << method << ", entry " << k;
            ASSERT_SAME(eb[k], ea[k]) << "method " << method << ", entry " << k;
        }
        // f(x) once; with the errors measured, a point more per group
        if (method == KVT_DERIV_METHOD_FORWARD) {
            EXPECT_EQ(a.points.size(), 2 * n + 1);
            EXPECT_EQ(b.points.size(), 2 * n + 1);
        }
        if (method == KVT_DERIV_METHOD_CENTRAL) {
            EXPECT_EQ(b.points.size(), 3 * n + 1);
        }
    }
}

// The sparse Jacobian of f at x under o beside the dense one: both
// statuses and the sparse entries, each entry compared by its bits with
// the dense Jacobian's.
struct BesideDense {
    int sparse, dense;
    std::vector<double> v, e;
};
BesideDense beside_dense(const kvt_multifunction &f, const Pattern &p, const std::vector<double> &x,
                         const kvt_deriv_options &o)
{
    BesideDense r{0, 0, std::vector<double>(p.columns.size()), std::vector<double>(p.columns.size())};
    std::vector<double> w(kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o));
    r.sparse = kvt_deriv_sparse_jacobian(&f, x.data(), &o, p.row_start.data(), p.columns.data(), r.v.data(),
                                         r.e.data(), w.data(), w.size());
    std::vector<double> J(p.n * p.m), E(p.n * p.m), wd(kvt_deriv_jacobian_work_size(&f, &o));
    r.dense = kvt_deriv_jacobian(&f, x.data(), &o, J.data(), E.data(), wd.data(), wd.size());
    for (std::size_t i = 0, k = 0; i < p.m; ++i)
        for (; k < p.row_start[i + 1]; ++k) {
            EXPECT_SAME(r.v[k], J[i * p.n + p.columns[k]]) << k;
            EXPECT_SAME(r.e[k], E[i * p.n + p.columns[k]]) << k;
        }
    return r;
}

// An entry whose value is finite but whose error bound overflows (outputs
// near the largest double) is NaN, with a NaN error and EDOMAIN, as the
// dense Jacobian gives it, under both fixed rules, with a tolerance or
// without; its row's other entries and the other rows keep their bits.
TEST(SparseContracts, AnEntryWhoseErrorOverflowsIsNaNAsInTheDenseJacobian)
{
    const Pattern p = from_rows(3, {{0, 1}, {1, 2}});
    auto g = [](const double *y, double *fx) {
        fx[0] = 0x1.8p1023 + y[0] * 0x1p997 + y[1];  // about 1.3e308: |f| + |f| overflows
        fx[1] = y[1] * y[2];
    };
    const std::vector<double> x = {1, 2, 3};
    for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL})
        for (double tol : {0.0, 1e300}) {
            SCOPED_TRACE("method " + std::to_string(method) + ", abs_tol " + std::to_string(tol));
            PointLog log(g, p.n, p.m);
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = method;
            o.abs_tol = tol;
            const BesideDense r = beside_dense(log.point(), p, x, o);
            EXPECT_EQ(r.sparse, KVT_DERIV_EDOMAIN);
            EXPECT_EQ(r.dense, KVT_DERIV_EDOMAIN);
            EXPECT_TRUE(std::isnan(r.v[0]) && std::isnan(r.e[0]));
            EXPECT_TRUE(std::isfinite(r.v[2]) && std::isfinite(r.e[2]));
        }
}

// The adaptive method when every group is one column (a full first row):
// each entry's search along its column gives the dense Jacobian's bits and
// status, also when a hard budget stops the searches of a noisy f with
// their caches full, and with the default budget, where a noisy value's
// search lengthens its first step (a group's column moves by exactly the
// step, as the dense search's variable does: 0.3 + 0.25 is not exact).
TEST(SparseContracts, AdaptiveSearchesStoppedByTheBudgetGiveTheDenseBits)
{
    const Pattern p = from_rows(4, {{0, 1, 2, 3}, {1, 2}, {2, 3}, {0, 3}});
    auto noisy = [](double a) { return std::sin(a * 1e3) * 1e-3 + std::fmod(a * 1e15, 1.0) * 1e-9; };
    auto g = [&noisy](const double *y, double *fx) {
        fx[0] = noisy(y[0]) + noisy(y[1]) + noisy(y[2]) + std::exp(y[3]);
        for (std::size_t i = 1; i < 4; ++i)
            fx[i] = noisy(y[i]) * std::exp(y[(i + 1) % 4]);
    };
    const std::vector<double> x = {0.3, 0.7, -0.2, 1.1};
    for (int budget : {8, 12, 16, 0}) {
        SCOPED_TRACE("max_evaluations " + std::to_string(budget));
        PointLog log(g, p.n, p.m);
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = KVT_DERIV_METHOD_ADAPTIVE;
        o.max_evaluations = budget;
        const BesideDense r = beside_dense(log.point(), p, x, o);
        EXPECT_EQ(r.sparse, r.dense);
        if (budget == 8 || budget == 12) {
            EXPECT_EQ(r.sparse, KVT_DERIV_ETOL);  // the budget stopped them
        }
    }
}

// Every entry listed (each group one column) and values whose grain is
// coarser than their rounding (terms cancelling against 1e3): under a hard
// budget too small for the noise probe, the dense search adds an allowance
// for the grain seen in its levels; the sparse search of each entry along
// its group adds the same, so that both give the same bits.
TEST(SparseContracts, UnseenGrainIsAllowedForAsInTheDenseJacobian)
{
    const Pattern p = from_rows(3, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}});
    auto g = [](const double *y, double *fx) {
        fx[0] = ((std::exp(y[0]) + std::sin(y[1]) * y[2]) + 1e3) - 1e3;
        fx[1] = ((y[0] * y[1] + std::cos(y[2])) + 1e3) - 1e3;
        fx[2] = ((std::log(2 + y[0]) - y[1] * y[2] * y[2]) + 1e3) - 1e3;
    };
    const std::vector<double> x = {0.3, 0.7, -0.2};
    for (int budget : {8, 12, 16, 0}) {
        SCOPED_TRACE("max_evaluations " + std::to_string(budget));
        PointLog log(g, p.n, p.m);
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.max_evaluations = budget;
        const BesideDense r = beside_dense(log.point(), p, x, o);
        EXPECT_EQ(r.sparse, r.dense);
    }
}

} // namespace

// A batch function gives the point function's bits also where a group's
// levels, planned ahead for the batch, reach moves that round: only the
// levels the search takes decide which entries are searched along their
// column alone.  (A pattern that leaves out a dependence, so that the
// group's direction and a column's own search give different answers.)
TEST(SparseContracts, AdaptiveBatchAndPointAgreeWhereAPlannedMoveRounds)
{
    struct F {
        static void point(const double *q, double *fx, void *)
        {
            const double s = q[0] + q[2];
            fx[0] = std::log(s + 0.5 * q[1]);
            fx[1] = (q[1] - s) * (q[1] - s);
        }
        static void batch(std::size_t count, const double *q, double *fx, void *p)
        {
            for (std::size_t i = 0; i < count; ++i)
                point(q + 3 * i, fx + 2 * i, p);
        }
    };
    const std::size_t row_start[] = {0, 1, 2}, columns[] = {2, 1};
    const std::vector<std::vector<double>> points = {
        {0x1.00201000020ffp-703, 0x1.00fffffffc0cp-3, 0x1.f3f3f3f3f3f29p-5},
        {0x0.0f000000000ffp-1022, 0x1.ff00000003f3fp-12, 0x1.f3f3f3f3f3f29p-5},
        {0x1.f0000000000ffp-12, 0x1.ff0000000fp-12, 0x1.f3f3f3f3f3f29p-5}};
    for (const auto &x : points) {
        double v[2][2], e[2][2];
        int st[2];
        for (int b = 0; b < 2; ++b) {
            const kvt_multifunction f = {b ? nullptr : &F::point, b ? &F::batch : nullptr, 3, 2, nullptr};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, row_start, columns, &o));
            st[b] = kvt_deriv_sparse_jacobian(&f, x.data(), &o, row_start, columns, v[b], e[b], work.data(),
                                              work.size());
        }
        EXPECT_EQ(st[0], st[1]);
        for (int k = 0; k < 2; ++k) {
            EXPECT_SAME(v[0][k], v[1][k]) << k;
            EXPECT_SAME(e[0][k], e[1][k]) << k;
        }
    }
}

// SPDX-License-Identifier: MIT
// The fixed rules' measured errors (CENTRAL and FORWARD, Jacobian,
// gradient, the small Jacobian and the sparse Jacobian): which samples are
// taken with and without abserr, that they keep the bounds and the side,
// that the errors cover the actual ones on smooth, noisy and
// single-precision functions, and that every path gives the same bits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using kvt_test::PointLog;

const char *method_name(int method) { return method == KVT_DERIV_METHOD_CENTRAL ? "central" : "forward"; }

// A deterministic noise in [-1, 1): a hash of x's bits.
double hashed(const double *x, std::size_t n, std::size_t i)
{
    std::uint64_t h = 0x9e3779b97f4a7c15ULL * (i + 1);
    for (std::size_t j = 0; j < n; ++j) {
        std::uint64_t b;
        std::memcpy(&b, &x[j], sizeof b);
        h = (h ^ b) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
    }
    return static_cast<double>(h >> 11) * 0x1p-52 - 1.0;
}

// f: R^3 -> R^3 and its Jacobian, in double or float.
template <class T>
void f3(const T *x, T *r)
{
    r[0] = std::exp(x[0] * T(0.5)) * std::sin(x[1]) + x[2] * x[2];
    r[1] = T(10) * (x[1] - x[0] * x[0]);
    r[2] = std::cos(x[0] - x[2]) + x[1] * x[2] * x[2];
}
void f3_jacobian(const double *x, double *J)
{
    const double e = std::exp(0.5 * x[0]);
    const double J_[9] = {0.5 * e * std::sin(x[1]), e * std::cos(x[1]), 2 * x[2],
                          -20 * x[0], 10, 0,
                          -std::sin(x[0] - x[2]), x[2] * x[2], std::sin(x[0] - x[2]) + 2 * x[1] * x[2]};
    for (int k = 0; k < 9; ++k)
        J[k] = J_[k];
}

enum Kind { SMOOTH, NOISY, SINGLE };
const char *const kind_names[] = {"smooth", "noisy 1e-8", "single precision"};

void evaluate(Kind kind, const double *x, double *r)
{
    if (kind == SINGLE) {
        const float xf[3] = {static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2])};
        float rf[3];
        f3(xf, rf);
        for (int i = 0; i < 3; ++i)
            r[i] = rf[i];
        return;
    }
    f3(x, r);
    if (kind == NOISY)
        for (std::size_t i = 0; i < 3; ++i)
            r[i] = r[i] * (1 + 1e-8 * hashed(x, 3, i));
}

// Every entry's error covers its actual error (against the analytic
// Jacobian), the status is OK, the report says the errors were measured:
// smooth, noisy and single-precision values, both rules, at points of many
// bits (the single-precision grid is told from them).
TEST(CheapRules, MeasuredErrorsCoverSmoothNoisyAndSinglePrecision)
{
    const double points[3][3] = {{0.3141592653589793, -1.2345678901234567, 0.7071067811865476},
                                 {1.1102230246251565, 0.5772156649015329, -0.4142135623730950},
                                 {-0.6931471805599453, 2.718281828459045, 1.4142135623730951}};
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
        for (int k = 0; k < 3; ++k)
            for (const auto &x : points) {
                const Kind kind = static_cast<Kind>(k);
                PointLog log([kind](const double *p, double *r) { evaluate(kind, p, r); }, 3, 3);
                const kvt_multifunction f = log.point();
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                kvt_deriv_report report{};
                o.report = &report;
                std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o)), J(9), E(9);
                const int st = kvt_deriv_jacobian(&f, x, &o, J.data(), E.data(), work.data(), work.size());
                double truth[9];
                f3_jacobian(x, truth);
                EXPECT_EQ(st, KVT_DERIV_OK);
                EXPECT_EQ(report.flags, 0);
                for (int e = 0; e < 9; ++e)
                    EXPECT_LE(std::fabs(J[static_cast<std::size_t>(e)] - truth[e]), E[static_cast<std::size_t>(e)])
                        << method_name(method) << ", " << kind_names[k] << ", x = " << x[0] << ", entry " << e;
            }
}

// The samples, recorded: without abserr exactly the value rule's (CENTRAL
// x +- h e_j, FORWARD f(x) and x + s h e_j); with it, f(x) once and one
// more per variable, x_j + s h/2, between x and the rule's own sample (on
// the given side, inside the bounds, no farther than the caller's step).
TEST(CheapRules, SamplesWithAndWithoutErrors)
{
    const double x[3] = {0.5, -1.25, 2.0};
    const double lo[3] = {0.5, -HUGE_VAL, -HUGE_VAL}, hi[3] = {HUGE_VAL, HUGE_VAL, 2.0};
    struct Case {
        int method, direction;
        bool bounds;
        double step;
    };
    const Case cases[] = {{KVT_DERIV_METHOD_CENTRAL, 0, false, 0}, {KVT_DERIV_METHOD_CENTRAL, 0, true, 0},
                          {KVT_DERIV_METHOD_FORWARD, 1, false, 0}, {KVT_DERIV_METHOD_FORWARD, -1, false, 0},
                          {KVT_DERIV_METHOD_FORWARD, 0, true, 0},  {KVT_DERIV_METHOD_CENTRAL, 0, false, 1e-3}};
    for (const Case &c : cases)
        for (bool errors : {false, true}) {
            const std::string what = std::string(method_name(c.method)) + ", direction " +
                                     std::to_string(c.direction) + (c.bounds ? ", bounds" : "") +
                                     (c.step > 0 ? ", step" : "") + (errors ? ", abserr" : "");
            PointLog log([](const double *p, double *r) { f3(p, r); }, 3, 3);
            const kvt_multifunction f = log.point();
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = c.method;
            o.direction = c.direction;
            o.step = c.step;
            if (c.bounds) {
                o.lower_bounds = lo;
                o.upper_bounds = hi;
            }
            std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o)), J(9), E(9);
            const int st =
                kvt_deriv_jacobian(&f, x, &o, J.data(), errors ? E.data() : nullptr, work.data(), work.size());
            EXPECT_EQ(st, KVT_DERIV_OK) << what;
            // Per variable, the offsets of the points that move it (each
            // point moves one variable at most).
            std::vector<std::vector<double>> offsets(3);
            std::size_t at_x = 0;
            for (const auto &p : log.points) {
                int moved = 0;
                for (std::size_t j = 0; j < 3; ++j)
                    if (p[j] != x[j]) {
                        offsets[j].push_back(p[j] - x[j]);
                        ++moved;
                        EXPECT_GE(p[j], c.bounds ? lo[j] : -HUGE_VAL) << what;
                        EXPECT_LE(p[j], c.bounds ? hi[j] : HUGE_VAL) << what;
                        if (c.direction != 0) {
                            EXPECT_GT((p[j] - x[j]) * c.direction, 0) << what << ": variable " << j << " off its side";
                        }
                        if (c.step > 0) {
                            EXPECT_LE(std::fabs(p[j] - x[j]), c.step) << what;
                        }
                    }
                EXPECT_LE(moved, 1) << what;
                at_x += moved == 0 ? 1 : 0;
            }
            const bool central = c.method == KVT_DERIV_METHOD_CENTRAL;
            for (std::size_t j = 0; j < 3; ++j) {
                // The rule's own samples (two for CENTRAL: a pair, or the
                // one-sided rule's at a bound; one for FORWARD), then the
                // one measuring the errors.
                const std::vector<double> &d = offsets[j];
                const std::size_t own = central ? 2 : 1;
                ASSERT_EQ(d.size(), own + (errors ? 1 : 0)) << what << ": variable " << j;
                if (errors) {
                    // halfway to the rule's first sample (a pair's x + h, a
                    // one-sided rule's x + s h)
                    EXPECT_EQ(d[own], d[0] * 0.5) << what << ": variable " << j;
                }
            }
            const bool one_sided = c.bounds && central;
            EXPECT_EQ(at_x, (central && !errors && !one_sided) ? 0u : 1u) << what << ": f(x)";
        }
}

// The sparse group's extra point: one per group, moving each of its
// columns halfway to its rule's sample, shared by all the group's columns;
// the errors are those of the dense Jacobian on the same function (whose
// rows see no other column of a group), bit for bit.
TEST(CheapRules, SparseGroupsShareTheirExtraPoint)
{
    // Tridiagonal f: R^8 -> R^8: three groups.
    const std::size_t n = 8;
    auto tri = [](const double *p, double *r) {
        for (std::size_t i = 0; i < 8; ++i) {
            double v = std::sin(p[i]) * 2.0;
            if (i > 0)
                v = v + p[i - 1] * p[i];
            if (i + 1 < 8)
                v = v - std::exp(0.25 * p[i + 1]);
            r[i] = v;
        }
    };
    std::vector<std::size_t> rows{0}, cols;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i > 0 ? i - 1 : 0; j <= i + 1 && j < n; ++j)
            cols.push_back(j);
        rows.push_back(cols.size());
    }
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.37 * static_cast<double>(j) - 1.1;
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
        for (bool batch : {false, true}) {
            const std::string what = std::string(method_name(method)) + (batch ? ", batch" : "");
            PointLog log(tri, n, n);
            const kvt_multifunction f = batch ? log.batch() : log.point();
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = method;
            std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, rows.data(), cols.data(), &o));
            std::vector<double> v(cols.size()), e(cols.size());
            ASSERT_EQ(kvt_deriv_sparse_jacobian(&f, x.data(), &o, rows.data(), cols.data(), v.data(), e.data(),
                                                work.data(), work.size()),
                      KVT_DERIV_OK)
                << what;
            const std::size_t per = method == KVT_DERIV_METHOD_CENTRAL ? 2 : 1;
            EXPECT_EQ(log.points.size(), 3 * (per + 1) + 1) << what;  // f(x), and per group its points and one
            // f(x) handed in: it serves the measurement too (no variable
            // is one-sided), and the bits stay
            {
                std::vector<double> fx(n), v2(cols.size()), e2(cols.size());
                tri(x.data(), fx.data());
                kvt_deriv_options ofx = o;
                ofx.fx = fx.data();
                PointLog again(tri, n, n);
                const kvt_multifunction fa = batch ? again.batch() : again.point();
                ASSERT_EQ(kvt_deriv_sparse_jacobian(&fa, x.data(), &ofx, rows.data(), cols.data(), v2.data(),
                                                    e2.data(), work.data(), work.size()),
                          KVT_DERIV_OK);
                EXPECT_EQ(again.points.size(), 3 * (per + 1)) << what << ", fx";
                for (std::size_t k = 0; k < cols.size(); ++k) {
                    EXPECT_SAME(v2[k], v[k]) << what << ", fx";
                    EXPECT_SAME(e2[k], e[k]) << what << ", fx";
                }
            }
            if (batch) {
                EXPECT_EQ(log.batch_sizes.size(), 1u) << what;  // all in one call
            }
            // The extra points: each moves every column of its group
            // halfway to the rule's step (2^-17 or 2^-26 times the largest
            // power of two <= max(|x_j|, 2^-10)), and nothing else.
            auto step = [&](std::size_t j) {
                const double s = std::ldexp(1.0, std::ilogb(std::fmax(std::fabs(x[j]), 0x1p-10)));
                return (method == KVT_DERIV_METHOD_CENTRAL ? 0x1p-17 : 0x1p-26) * s;
            };
            std::size_t halves = 0, columns_moved = 0;
            for (const auto &p : log.points) {
                std::size_t half = 0, other = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    const double d = p[j] - x[j];
                    half += d != 0 && d == 0.5 * step(j) ? 1 : 0;
                    other += d != 0 && d != 0.5 * step(j) ? 1 : 0;
                }
                if (half > 0 && other == 0) {
                    ++halves;
                    columns_moved += half;
                }
            }
            EXPECT_EQ(halves, 3u) << what;
            EXPECT_EQ(columns_moved, n) << what;
            // The dense Jacobian's bits, errors included.
            PointLog dense(tri, n, n);
            const kvt_multifunction g = dense.point();
            std::vector<double> dw(kvt_deriv_jacobian_work_size(&g, &o)), J(n * n), E(n * n);
            ASSERT_EQ(kvt_deriv_jacobian(&g, x.data(), &o, J.data(), E.data(), dw.data(), dw.size()), KVT_DERIV_OK);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t k = rows[i]; k < rows[i + 1]; ++k) {
                    EXPECT_SAME(v[k], J[i * n + cols[k]]) << what << " (" << i << ", " << cols[k] << ")";
                    EXPECT_SAME(e[k], E[i * n + cols[k]]) << what << " (" << i << ", " << cols[k] << ")";
                }
        }
}

// Where the extra sample is not finite, the entries of its variable keep
// the modelled error (finite) and the report says so; a single-precision
// value that moves in no sample (a slope below its grid) has an error of
// that grid over the step, not 0; and kvt_deriv_jacobian_small gives the
// general Jacobian's bits, errors included, with a batch function too.
TEST(CheapRules, UnmeasuredEntriesAndTheSmallJacobian)
{
    const double x[2] = {0.5, 1.5};
    // NaN at x_0 + h/2 alone: the samples x_0 + h and x_0 - h are finite.
    struct Hole {
        static void f(const double *p, double *r, void *)
        {
            const double h = 0x1p-17 * 0.5;  // x_0 = 0.5 steps by 2^-17 times its scale, 0.5
            r[0] = p[0] == 0.5 + h * 0.5 ? NAN : std::sin(p[0]) * p[1];
        }
    };
    kvt_multifunction f{&Hole::f, nullptr, 2, 1, nullptr};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    kvt_deriv_report report{};
    o.report = &report;
    std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o)), g(2), e(2);
    EXPECT_EQ(kvt_deriv_jacobian(&f, x, &o, g.data(), e.data(), work.data(), work.size()), KVT_DERIV_OK);
    EXPECT_EQ(report.flags, KVT_DERIV_REPORT_MODELLED);
    EXPECT_TRUE(std::isfinite(e[0]) && e[0] > 0);
    EXPECT_LE(std::fabs(g[0] - std::cos(0.5) * 1.5), e[0] + 1e-9);

    // Single precision, flat at its grid: f = 1 + 1e-9 x_0 in float is 1.
    struct Flat {
        static void f(const double *p, double *r, void *)
        {
            r[0] = static_cast<double>(1.0f + static_cast<float>(1e-9 * p[0]));
        }
    };
    const double y[1] = {0.3183098861837907};
    kvt_multifunction flat{&Flat::f, nullptr, 1, 1, nullptr};
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD}) {
        o.method = method;
        std::vector<double> w(kvt_deriv_jacobian_work_size(&flat, &o));
        double d, err;
        EXPECT_EQ(kvt_deriv_jacobian(&flat, y, &o, &d, &err, w.data(), w.size()), KVT_DERIV_OK);
        EXPECT_EQ(d, 0.0);
        EXPECT_GE(err, 1e-9) << method_name(method) << ": the slope below the grid is not covered";
    }

    // The small Jacobian: the general one's bits, errors included.
    const double z[3] = {0.3, -1.2, 2.5};
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
        for (bool batch : {false, true}) {
            PointLog a([](const double *p, double *r) { f3(p, r); }, 3, 3), b = a;
            const kvt_multifunction fa = batch ? a.batch() : a.point(), fb = batch ? b.batch() : b.point();
            kvt_deriv_options q = KVT_DERIV_OPTIONS_INIT;
            q.method = method;
            q.rel_tol = 1e-7;
            std::vector<double> wa(kvt_deriv_jacobian_work_size(&fa, &q)), wb(kvt_deriv_jacobian_small_work_size(&fb, &q));
            std::vector<double> Ja(9), Ea(9), Jb(9), Eb(9);
            const int sa = kvt_deriv_jacobian(&fa, z, &q, Ja.data(), Ea.data(), wa.data(), wa.size());
            const int sb = kvt_deriv_jacobian_small(&fb, z, &q, Jb.data(), Eb.data(), wb.data(), wb.size());
            EXPECT_EQ(sa, sb);
            EXPECT_EQ(a.points.size(), b.points.size());
            for (std::size_t k = 0; k < 9; ++k) {
                EXPECT_SAME(Jb[k], Ja[k]) << method_name(method) << (batch ? ", batch" : "") << ", entry " << k;
                EXPECT_SAME(Eb[k], Ea[k]) << method_name(method) << (batch ? ", batch" : "") << ", entry " << k;
            }
        }
}

} // namespace

namespace {

// The tolerance reads the errors a call reports, with and without abserr
// (measured, or the model): a relative tolerance far below them gives
// ETOL, an absolute one far above OK (f has a structural zero, which no
// relative tolerance admits) -- dense, small and sparse alike.
TEST(CheapRules, TheToleranceWithAndWithoutErrors)
{
    const double x[3] = {0.3, -1.2, 2.5};
    const std::size_t rows[] = {0, 3, 6, 9}, cols[] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
    const kvt_multifunction f{[](const double *p, double *r, void *) { f3(p, r); }, nullptr, 3, 3, nullptr};
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
        for (bool errors : {false, true})
            for (double tol : {1e-15, 1e-2}) {
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                if (tol < 1e-10)
                    o.rel_tol = tol;
                else
                    o.abs_tol = tol;
                const int want = tol < 1e-10 ? KVT_DERIV_ETOL : KVT_DERIV_OK;
                const std::string what = std::string(method_name(method)) + (errors ? ", abserr" : "") +
                                         ", tolerance " + std::to_string(tol);
                double J[9], E[9];
                std::vector<double> w(kvt_deriv_jacobian_work_size(&f, &o));
                EXPECT_EQ(kvt_deriv_jacobian(&f, x, &o, J, errors ? E : nullptr, w.data(), w.size()), want) << what;
                std::vector<double> ws(kvt_deriv_jacobian_small_work_size(&f, &o));
                EXPECT_EQ(kvt_deriv_jacobian_small(&f, x, &o, J, errors ? E : nullptr, ws.data(), ws.size()), want)
                    << what << ", small";
                std::vector<double> wp(kvt_deriv_sparse_jacobian_work_size(&f, rows, cols, &o));
                EXPECT_EQ(kvt_deriv_sparse_jacobian(&f, x, &o, rows, cols, J, errors ? E : nullptr, wp.data(),
                                                    wp.size()),
                          want)
                    << what << ", sparse";
            }
}

} // namespace

namespace {

// Stopped by its progress callback after its first block of variables, a
// measured Jacobian has no entry whose error rests on all its row's
// samples: every entry is NaN, none counted done, ESTOPPED; without
// abserr the first block's entries are kept, with the uninterrupted bits.
TEST(CheapRules, AStoppedMeasuredCallKeepsNoEntry)
{
    const std::size_t n = 150;  // three blocks of variables
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.01 * static_cast<double>(j) + 0.5;
    const kvt_multifunction f{[](const double *p, double *r, void *) {
                                  double s = 0;
                                  for (std::size_t j = 0; j < 150; ++j)
                                      s = s + std::sin(p[j]) * p[j];
                                  r[0] = s;
                              },
                              nullptr, n, 1, nullptr};
    struct Stop {
        long entries_done = -1;
        static int call(const kvt_deriv_progress *q, void *d)
        {
            static_cast<Stop *>(d)->entries_done = q->entries_done;
            return q->stage >= 2;
        }
    };
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
        for (bool errors : {false, true}) {
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = method;
            std::vector<double> work(kvt_deriv_gradient_work_size(&f, &o)), g(n), e(n), g0(n);
            ASSERT_EQ(kvt_deriv_gradient(&f, x.data(), &o, g0.data(), nullptr, work.data(), work.size()),
                      KVT_DERIV_OK);
            Stop stop;
            o.progress = &Stop::call;
            o.progress_data = &stop;
            EXPECT_EQ(kvt_deriv_gradient(&f, x.data(), &o, g.data(), errors ? e.data() : nullptr, work.data(),
                                         work.size()),
                      KVT_DERIV_ESTOPPED);
            std::size_t kept = 0;
            for (std::size_t j = 0; j < n; ++j)
                if (!std::isnan(g[j])) {
                    ++kept;
                    EXPECT_SAME(g[j], g0[j]) << method_name(method) << ", variable " << j;
                }
            if (errors) {
                EXPECT_EQ(kept, 0u) << method_name(method);
                EXPECT_EQ(stop.entries_done, 0) << method_name(method);
                for (std::size_t j = 0; j < n; ++j)
                    EXPECT_TRUE(std::isnan(e[j])) << method_name(method) << ", variable " << j;
            } else {
                EXPECT_GT(kept, 0u) << method_name(method);
            }
        }
}

} // namespace

namespace {

// Values of 25 significant bits are not single precision's: a function
// whose samples are 2 + (8 + 3i) 2^-23 at the i-th half step (f(x) of 24
// bits, x + h/2's of 25), at a point of many bits, gets no
// single-precision grid (2^-22 at 2) in its error, while the same at
// 2^-22 (every sample of at most 24 bits) does.
TEST(CheapRules, OnlyValuesOfAtMost24BitsTakeTheSinglePrecisionGrid)
{
    const double x[1] = {0.3183098861837907};
    const double h = 0x1p-19;  // 2^-17 times the largest power of two <= x
    struct Steps {
        double x0, h;
        int shift;  // 0: some values of 25 bits; 1: every value on single precision's grid (24 bits)
        static void f(const double *p, double *r, void *d)
        {
            const Steps &s = *static_cast<const Steps *>(d);
            const double i = std::nearbyint((p[0] - s.x0) / (s.h * 0.5));
            r[0] = 2.0 + (8.0 + 3.0 * i) * std::ldexp(1.0, -23 + s.shift);
        }
    };
    for (int shift : {0, 1}) {
        Steps s{x[0], h, shift};
        const kvt_multifunction f{&Steps::f, nullptr, 1, 1, &s};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = KVT_DERIV_METHOD_CENTRAL;
        std::vector<double> w(kvt_deriv_gradient_work_size(&f, &o));
        double g, e;
        ASSERT_EQ(kvt_deriv_gradient(&f, x, &o, &g, &e, w.data(), w.size()), KVT_DERIV_OK);
        if (shift == 0) {
            EXPECT_LT(e, 0x1p-22 / h) << "25-bit values taken for single precision";
        } else {
            EXPECT_GE(e, 0x1p-22 / h) << "24-bit values not taken for single precision";
        }
    }
}

} // namespace

namespace {

// Three noisy values of f (each level its own noise), in an order the test
// chooses, and a fourth that never moves (a constant): its error is taken
// from the others' noise.
struct Ordered {
    int order[3];
    static void f(const double *x, double *r, void *d)
    {
        const Ordered &o = *static_cast<const Ordered *>(d);
        const double sigma[3] = {1e-6, 1e-10, 1e-8};
        for (int i = 0; i < 3; ++i) {
            const double s = sigma[o.order[i]];
            r[i] = (std::exp(0.5 * x[0]) + x[1] * x[1]) * (1 + s * hashed(x, 2, static_cast<std::size_t>(o.order[i])));
        }
        r[3] = 1.0;
    }
};

} // namespace

// A value that never moves takes the other values' median noise: the same
// error whatever the order of those values (every permutation of three
// noise levels), and not 0.
TEST(CheapRules, AStillValueTakesTheOthersMedianNoiseInAnyOrder)
{
    const double x[2] = {0.3, -0.7};
    for (const int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD}) {
        SCOPED_TRACE(method_name(method));
        int order[3] = {0, 1, 2};
        std::vector<double> first;
        do {
            Ordered o{{order[0], order[1], order[2]}};
            const kvt_multifunction f{&Ordered::f, nullptr, 2, 4, &o};
            kvt_deriv_options opt = KVT_DERIV_OPTIONS_INIT;
            opt.method = method;
            std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &opt)), J(8), E(8);
            ASSERT_NE(kvt_deriv_jacobian(&f, x, &opt, J.data(), E.data(), work.data(), work.size()),
                      KVT_DERIV_EINVAL);
            const std::vector<double> still(E.begin() + 6, E.end());
            EXPECT_GT(still[0], 0.0);
            if (first.empty())
                first = still;
            for (std::size_t j = 0; j < 2; ++j)
                EXPECT_SAME(still[j], first[j]) << order[0] << order[1] << order[2];
        } while (std::next_permutation(order, order + 3));
    }
}

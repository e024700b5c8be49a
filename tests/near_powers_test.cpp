// SPDX-License-Identifier: MIT
// Samples whose offsets round: variables just below and above powers of
// two (the doubles beyond 2^e are twice as far apart), tiny variables under
// one-sided rules, values near DBL_MAX.  Every entry point and method must
// answer from finite samples, keep a side it is given, and step relative to
// each variable.
#include <cfloat>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using kvt_test::bits;
using kvt_test::from_bits;
using kvt_test::PointLog;
using kvt_test::show;

constexpr std::size_t N = 4;

// f_i = x_i^4 + x_{i-1} x_i + x_{i+1}^2 x_i (tridiagonal Jacobian); the
// scalar is their sum (tridiagonal Hessian), g its gradient.
void chain(const double *x, double *f)
{
    for (std::size_t i = 0; i < N; ++i) {
        const double a = i > 0 ? x[i - 1] : 0.5, b = x[i], c = i + 1 < N ? x[i + 1] : 0.75;
        f[i] = ((b * b) * (b * b) + a * b) + (c * c) * b;
    }
}
void chain_jacobian(const double *x, double *J)
{
    for (std::size_t k = 0; k < N * N; ++k)
        J[k] = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const double a = i > 0 ? x[i - 1] : 0.5, b = x[i], c = i + 1 < N ? x[i + 1] : 0.75;
        J[i * N + i] = 4 * b * b * b + a + c * c;
        if (i > 0)
            J[i * N + i - 1] = b;
        if (i + 1 < N)
            J[i * N + i + 1] = 2 * c * b;
    }
}
void sum(const double *x, double *f)
{
    double v[N];
    chain(x, v);
    f[0] = ((v[0] + v[1]) + v[2]) + v[3];
}
void sum_gradient(const double *x, double *g)
{
    double J[N * N];
    chain_jacobian(x, J);
    for (std::size_t j = 0; j < N; ++j) {
        double s = 0;
        for (std::size_t i = 0; i < N; ++i)
            s += J[i * N + j];
        g[j] = s;
    }
}
void sum_hessian(const double *x, double *H)
{
    for (std::size_t k = 0; k < N * N; ++k)
        H[k] = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const double b = x[i], c = i + 1 < N ? x[i + 1] : 0.75;
        H[i * N + i] += 12 * b * b;
        if (i > 0) {
            H[i * N + i - 1] += 1;
            H[(i - 1) * N + i] += 1;
        }
        if (i + 1 < N) {
            H[i * N + i + 1] += 2 * c;
            H[(i + 1) * N + i] += 2 * c;
            H[(i + 1) * N + i + 1] += 2 * b;
        }
    }
}

// The tridiagonal pattern.
struct Tri {
    std::vector<std::size_t> rs{0}, cols;
    Tri()
    {
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = i > 0 ? i - 1 : 0; j <= i + 1 && j < N; ++j)
                cols.push_back(j);
            rs.push_back(cols.size());
        }
    }
};

// 2^e (1 -+ r) with its last bit set, so that no power-of-two offset beyond
// 2^e is exact.
double near(int e, int side, double r)
{
    const double p = std::ldexp(1.0, e);
    if (side == 0)
        return p;
    return from_bits(bits(p + side * (r * p)) | 1);
}

enum Which { JAC, GRAD, HESS, DIAG, DIR, SJAC, SHESS, SHG_DIRECT, SHG_SUBST, WHICH };
const char *const which_names[] = {"jacobian", "gradient", "hessian", "hessian_diagonal", "directional",
                                   "sparse_jacobian", "sparse_hessian", "hessian_from_gradient direct",
                                   "hessian_from_gradient substitution"};
const char *const method_names[] = {"adaptive", "central", "forward"};

struct Outcome {
    int status = -1;
    std::vector<double> value, abserr, truth;
    bool samples_finite = true;
};

// One call of entry w under method at x, with every sample recorded.
Outcome call(Which w, int method, bool batch, const double *x, kvt_deriv_options o, PointLog **log_out = nullptr)
{
    static Tri t;
    const bool vec = w == JAC || w == DIR || w == SJAC;
    const bool grad = w == SHG_DIRECT || w == SHG_SUBST;
    static PointLog log(nullptr, N, 1);
    log = PointLog(grad ? sum_gradient : (vec ? chain : sum), N, vec || grad ? N : 1);
    if (log_out)
        *log_out = &log;
    const kvt_multifunction f = batch ? log.batch() : log.point();
    o.method = method;
    std::vector<double> work(1 << 16), v(N * N, 0.0), e(N * N, 0.0);
    const double dir[N] = {1, -0.5, 0.25, 2};  /* the direction of DIR (OneSidedRulesKeepTheirSide reads it too) */
    double J[N * N], H[N * N], g[N];
    chain_jacobian(x, J);
    sum_hessian(x, H);
    sum_gradient(x, g);
    Outcome out;
    std::size_t count = N;
    switch (w) {
    case JAC:
        out.status = kvt_deriv_jacobian(&f, x, &o, v.data(), e.data(), work.data(), work.size());
        out.truth.assign(J, J + N * N);
        count = N * N;
        break;
    case GRAD:
        out.status = kvt_deriv_gradient(&f, x, &o, v.data(), e.data(), work.data(), work.size());
        out.truth.assign(g, g + N);
        break;
    case HESS:
        out.status = kvt_deriv_hessian(&f, x, &o, v.data(), e.data(), work.data(), work.size());
        out.truth.assign(H, H + N * N);
        count = N * N;
        break;
    case DIAG:
        out.status = kvt_deriv_hessian_diagonal(&f, x, &o, v.data(), e.data(), work.data(), work.size());
        for (std::size_t j = 0; j < N; ++j)
            out.truth.push_back(H[j * N + j]);
        break;
    case DIR:
        out.status = kvt_deriv_directional(&f, x, dir, &o, v.data(), e.data(), work.data(), work.size());
        for (std::size_t i = 0; i < N; ++i) {
            double s = 0;
            for (std::size_t j = 0; j < N; ++j)
                s += J[i * N + j] * dir[j];
            out.truth.push_back(s);
        }
        break;
    case SJAC:
    case SHESS:
    case SHG_DIRECT:
    case SHG_SUBST:
        if (w == SJAC)
            out.status = kvt_deriv_sparse_jacobian(&f, x, &o, t.rs.data(), t.cols.data(), v.data(), e.data(),
                                                   work.data(), work.size());
        else if (w == SHESS)
            out.status = kvt_deriv_sparse_hessian(&f, x, &o, t.rs.data(), t.cols.data(), v.data(), e.data(),
                                                  work.data(), work.size());
        else
            out.status = kvt_deriv_sparse_hessian_from_gradient(
                &f, x, &o, w == SHG_DIRECT ? KVT_DERIV_HESSIAN_DIRECT : KVT_DERIV_HESSIAN_SUBSTITUTION,
                t.rs.data(), t.cols.data(), v.data(), e.data(), work.data(), work.size());
        count = t.cols.size();
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t k = t.rs[i]; k < t.rs[i + 1]; ++k)
                out.truth.push_back((w == SJAC ? J : H)[i * N + t.cols[k]]);
        break;
    default: break;
    }
    out.value.assign(v.begin(), v.begin() + static_cast<long>(count));
    out.abserr.assign(e.begin(), e.begin() + static_cast<long>(count));
    for (const auto &p : log.points)
        for (double c : p)
            out.samples_finite = out.samples_finite && std::isfinite(c);
    return out;
}

bool offered(Which w, int method, bool batch)
{
    if ((w == SHESS || w == SHG_DIRECT || w == SHG_SUBST) && method == KVT_DERIV_METHOD_ADAPTIVE)
        return false;  /* ADAPTIVE selects CENTRAL there */
    return !(batch && (w == SHG_DIRECT || w == SHG_SUBST));
}

// Just below and above 2^-20, 0.25, 1, 2, 2^10 (and at them), one variable
// at a time, the others 0.3: every entry point under every method answers
// (no EDOMAIN, no NaN) from its finite samples, close to the true values.
TEST(NearPowersOfTwo, EveryEntryPointAnswersFromFiniteSamples)
{
    const int exps[] = {-20, -2, 0, 1, 10};
    const double rs[] = {1e-14, 3e-11, 1e-7, 1e-5};
    for (int e : exps)
        for (int side : {-1, 0, 1})
            for (double r : rs) {
                if (side == 0 && r != rs[0])
                    continue;
                for (std::size_t at = 0; at < N; ++at) {
                    double x[N] = {0.3, 0.3, 0.3, 0.3};
                    x[at] = near(e, side, r);
                    for (int w = 0; w < WHICH; ++w)
                        for (int method = 0; method < 3; ++method)
                            for (bool batch : {false, true}) {
                                if (!offered(static_cast<Which>(w), method, batch))
                                    continue;
                                SCOPED_TRACE(std::string(which_names[w]) + " " + method_names[method] +
                                             (batch ? " batch" : "") + ", x[" + std::to_string(at) + "] = " +
                                             show(x[at]));
                                const Outcome c = call(static_cast<Which>(w), method, batch, x,
                                                       KVT_DERIV_OPTIONS_INIT);
                                ASSERT_TRUE(c.samples_finite);
                                EXPECT_NE(c.status, KVT_DERIV_EDOMAIN);
                                // Second differences of f: their rounding (1/h^2) is far above
                                // a first difference's.
                                const bool second = w == HESS || w == DIAG || w == SHESS;
                                const bool fixed = method != KVT_DERIV_METHOD_ADAPTIVE;
                                const double tol = !fixed ? 1e-9
                                                   : second ? (method == KVT_DERIV_METHOD_FORWARD ? 5e-2 : 1e-3)
                                                            : (method == KVT_DERIV_METHOD_FORWARD ? 1e-3 : 1e-6);
                                double scale = 1;  /* the largest true entry */
                                for (double t : c.truth)
                                    scale = std::fmax(scale, std::fabs(t));
                                // Within tol of the largest entry; the fixed rules, or within a
                                // few times their modelled error (a second difference of f ~
                                // 2^40 at 2^10 rounds far above the entries of size 1).  The
                                // adaptive method's entries within 1e-6 of it whatever their
                                // error says.
                                for (std::size_t k = 0; k < c.value.size(); ++k)
                                    EXPECT_NEAR(c.value[k], c.truth[k],
                                                fixed ? std::fmax(tol * scale, 4 * c.abserr[k]) : 1e-6 * scale)
                                        << "entry " << k;
                            }
                }
            }
}

// The one-variable adaptive method, scalar and batch, at the same points:
// t^4 to nearly full precision (a step shrunk to the distance to 2^e would
// lose half the digits), the batch the scalar bits.
TEST(NearPowersOfTwo, AdaptiveKeepsItsAccuracy)
{
    struct T4 {
        static double f(double t, void *) { return (t * t) * (t * t); }
        static void many(std::size_t count, const double *t, double *v, void *)
        {
            for (std::size_t i = 0; i < count; ++i)
                v[i] = (t[i] * t[i]) * (t[i] * t[i]);
        }
    };
    std::vector<double> xs;
    for (int e : {-2, 0, 1, 10})
        for (int side : {-1, 1})
            for (double r : {1e-14, 3e-11, 1e-7, 1e-5})
                xs.push_back(near(e, side, r));
    const kvt_function g{T4::f, nullptr};
    const kvt_batch_function gb{T4::many, nullptr};
    for (int order = 1; order <= 2; ++order)
        for (int dir = -1; dir <= 1; ++dir) {
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.order = order;
            o.direction = dir;
            std::vector<double> r(xs.size()), a(xs.size());
            std::vector<int> st(xs.size());
            std::vector<double> work(kvt_deriv_adaptive_batch_work_size(xs.size(), &o));
            ASSERT_EQ(kvt_deriv_adaptive_batch(&gb, xs.size(), xs.data(), &o, r.data(), a.data(), st.data(),
                                               work.data(), work.size()),
                      KVT_DERIV_OK);
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const double x = xs[i];
                SCOPED_TRACE("order " + std::to_string(order) + ", direction " + std::to_string(dir) + ", x = " +
                             show(x));
                double v, e;
                const int s = kvt_deriv_adaptive(&g, x, &o, &v, &e);
                EXPECT_EQ(s, KVT_DERIV_OK);
                const double truth = order == 1 ? 4 * x * x * x : 12 * x * x;
                // A first derivative to about 2^-44 (2^-36 one-sided, slower to
                // converge), a second to 2^-30 (2^-24); a one-sided second
                // derivative towards the coarser grid too (x below 2^e, direction
                // +1: two samples beyond 2^e, at the rounded x + m u).
                const double bound = order == 1 ? (dir == 0 ? 0x1p-44 : 0x1p-36) : (dir == 0 ? 0x1p-30 : 0x1p-24);
                EXPECT_LE(std::fabs(v - truth), std::fabs(truth) * bound);
                EXPECT_SAME(r[i], v);
                EXPECT_SAME(a[i], e);
                EXPECT_EQ(st[i], s);
            }
        }
}

// A one-sided rule never samples the other side: FORWARD (every entry
// point) and the adaptive method with direction +-1, at tiny variables
// (1e-9: x + 2^-26 is inexact) and just below a power of two; log(x_0) at
// 1e-9 has no other side to take.
TEST(NearPowersOfTwo, OneSidedRulesKeepTheirSide)
{
    const double points[][N] = {{1e-9, 5e-9, 1.5e-8, 0.3}, {near(1, -1, 1e-12), 0.3, near(-2, -1, 1e-9), 1e-9}};
    for (const auto &x : points)
        for (int dir : {-1, 1})
            for (int method : {KVT_DERIV_METHOD_ADAPTIVE, KVT_DERIV_METHOD_FORWARD})
                for (int w = 0; w < WHICH; ++w)
                    for (bool batch : {false, true}) {
                        if (!offered(static_cast<Which>(w), method, batch))
                            continue;
                        SCOPED_TRACE(std::string(which_names[w]) + " " + method_names[method] +
                                     (batch ? " batch" : "") + ", direction " + std::to_string(dir) + " at " +
                                     show(x[0]));
                        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                        o.direction = dir;
                        PointLog *log = nullptr;
                        const Outcome c = call(static_cast<Which>(w), method, batch, x, o, &log);
                        EXPECT_NE(c.status, KVT_DERIV_EDOMAIN);
                        ASSERT_FALSE(log->points.empty());
                        // First derivatives on the coarser side of 2^e take the realised
                        // offset, not a step shrunk to the distance to 2^e.
                        if (w == JAC || w == GRAD || w == SJAC) {
                            double scale = 1;
                            for (double t : c.truth)
                                scale = std::fmax(scale, std::fabs(t));
                            for (std::size_t k = 0; k < c.value.size(); ++k)
                                EXPECT_NEAR(c.value[k], c.truth[k], 1e-5 * scale) << "entry " << k;
                        }
                        // (The directional derivative's side is along t: x + t v, dir t >= 0.)
                        const double v[N] = {1, -0.5, 0.25, 2};
                        for (const auto &p : log->points)
                            for (std::size_t j = 0; j < N; ++j)
                                ASSERT_GE(dir * (p[j] - x[j]) * (w == DIR ? v[j] : 1.0), 0)
                                    << "variable " << j << " at " << show(p[j]);
                    }
    for (int method : {KVT_DERIV_METHOD_ADAPTIVE, KVT_DERIV_METHOD_FORWARD}) {
        PointLog log([](const double *b, double *f) { f[0] = std::log(b[0]) + b[1]; }, 2, 1);
        const kvt_multifunction f = log.point();
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = method;
        o.direction = 1;
        const double b[2] = {1e-9, 1};
        double g[2], e[2], work[4096];
        EXPECT_EQ(kvt_deriv_gradient(&f, b, &o, g, e, work, 4096), KVT_DERIV_OK) << method_names[method];
        // FORWARD steps 2^-26 of the floor 2^-10 at 1e-9: h / 2b = 0.7 %.
        EXPECT_NEAR(g[0], 1e9, 1e9 * (method == KVT_DERIV_METHOD_FORWARD ? 1e-2 : 1e-6)) << method_names[method];
    }
}

// A side that is given and has no room (x_j at its bound on that side) is
// EDOMAIN for that variable's entries, NaN; the other variables are
// answered, and no sample leaves the box or takes the other side.
TEST(NearPowersOfTwo, AGivenSideWithoutRoomIsEdomain)
{
    const double x[N] = {0.3, 0.5, 0.7, 0.9};
    const double lo[N] = {0, 0, 0, 0}, hi[N] = {1, 0.5, 1, 1};  /* x_1 at its upper bound */
    for (int method : {KVT_DERIV_METHOD_ADAPTIVE, KVT_DERIV_METHOD_FORWARD})
        for (Which w : {JAC, GRAD, DIAG, SJAC}) {
            SCOPED_TRACE(std::string(which_names[w]) + " " + method_names[method]);
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.direction = 1;
            o.lower_bounds = lo;
            o.upper_bounds = hi;
            PointLog *log = nullptr;
            const Outcome c = call(w, method, false, x, o, &log);
            EXPECT_EQ(c.status, KVT_DERIV_EDOMAIN);
            for (const auto &p : log->points)
                for (std::size_t j = 0; j < N; ++j) {
                    ASSERT_GE(p[j], x[j]) << "variable " << j;
                    ASSERT_LE(p[j], hi[j]) << "variable " << j;
                }
            // Column 1 NaN, the others right.
            static Tri t;
            for (std::size_t k = 0; k < c.value.size(); ++k) {
                const std::size_t col = w == SJAC ? t.cols[k] : (w == JAC ? k % N : k);
                if (col == 1) {
                    EXPECT_TRUE(std::isnan(c.value[k])) << "entry " << k;
                } else {
                    EXPECT_NEAR(c.value[k], c.truth[k], std::fmax(1e-5 * std::fmax(1, std::fabs(c.truth[k])), 4 * c.abserr[k]))
                        << "entry " << k;
                }
            }
        }
}

// The fixed rules step 2^-17 (CENTRAL) or 2^-26 (FORWARD) times the power of
// two of each variable's own magnitude, with a floor of 2^-10, 1 at x_j = 0
// (second derivatives: 2^-13 or 2^-17, floor 1); the caller's scales win.  The samples of f = sum x_j^2 / 2 show the offsets.
TEST(NearPowersOfTwo, FixedStepsFollowEachVariablesMagnitude)
{
    const double x[N] = {5e-4, 0, 3, -1e-6};
    /* pow2_floor of each variable's scale, first and second derivatives */
    const double own[2][N] = {{0x1p-10, 1, 0x1p+1, 0x1p-10}, {1, 1, 0x1p+1, 1}};
    const double given[N] = {1, 1, 1, 1};
    for (int order = 1; order <= 2; ++order)
        for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
            for (bool scales : {false, true}) {
                SCOPED_TRACE(std::string(method_names[method]) + (order == 1 ? " gradient" : " diagonal") +
                             (scales ? ", scales given" : ""));
                PointLog log(
                    [](const double *p, double *f) {
                        f[0] = (((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]) + p[3] * p[3]) * 0.5;
                    },
                    N, 1);
                const kvt_multifunction f = log.point();
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                o.scales = scales ? given : nullptr;
                double g[N], e[N], work[4096];
                ASSERT_EQ(order == 1 ? kvt_deriv_gradient(&f, x, &o, g, e, work, 4096)
                                     : kvt_deriv_hessian_diagonal(&f, x, &o, g, e, work, 4096),
                          KVT_DERIV_OK);
                const bool central = method == KVT_DERIV_METHOD_CENTRAL;
                const double factor = order == 1 ? (central ? 0x1p-17 : 0x1p-26) : (central ? 0x1p-13 : 0x1p-17);
                for (std::size_t j = 0; j < N; ++j) {
                    double nearest = HUGE_VAL;  /* the one-sided second difference samples h and 2h */
                    for (const auto &p : log.points)
                        if (p[j] != x[j])
                            nearest = std::fmin(nearest, std::fabs(p[j] - x[j]));
                    // (first derivatives with errors: the sample measuring
                    // them lies halfway to the rule's step)
                    EXPECT_SAME(nearest, factor * (scales ? 1.0 : own[order - 1][j]) * (order == 1 ? 0.5 : 1.0))
                        << "variable " << j;
                    // (f ~ 4.5 from x_2: the short steps of x_0 and x_3 round.)
                    EXPECT_NEAR(g[j], order == 1 ? x[j] : 1.0, std::fmax(1e-6, 4 * e[j])) << "variable " << j;
                }
            }
}

// Finite samples whose sums overflow are not "no finite samples": 1e308 t
// has the derivative 1e308 at every order-1 stencil; a derivative beyond
// DBL_MAX (1e308 tanh(1e4 (t - 1)) at 1) is ETOL with an infinite value.
TEST(NearPowersOfTwo, OverflowingQuotientsOfFiniteSamples)
{
    struct F {
        static double big(double t, void *) { return 1e308 * t; }
        static double steep(double t, void *) { return 1e308 * std::tanh(1e4 * (t - 1)); }
    };
    const kvt_function big{F::big, nullptr}, steep{F::steep, nullptr};
    for (int dir = -1; dir <= 1; ++dir) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.direction = dir;
        double v, e;
        EXPECT_EQ(kvt_deriv_adaptive(&big, 1.0, &o, &v, &e), KVT_DERIV_OK) << dir;
        EXPECT_NEAR(v, 1e308, 1e308 * 0x1p-45) << dir;
        EXPECT_TRUE(std::isfinite(e)) << dir;
        const int s = kvt_deriv_adaptive(&steep, 1.0, &o, &v, &e);
        EXPECT_NE(s, KVT_DERIV_EDOMAIN) << dir;
        EXPECT_FALSE(std::isnan(v)) << dir;
    }
}

// CENTRAL second derivatives at a bound (an iterate against an obstacle,
// 0.25 - 7.4e-9 below 0.25; another variable on its lower bound): the
// sparse Hessian and the Hessian from a gradient (both recoveries) take
// that variable one-sided, with no sample outside the box, no NaN, and the
// sparse Hessian's diagonal moves (2h) inside it too.
TEST(NearPowersOfTwo, CentralSecondDerivativesAtABoundTurnOneSided)
{
    // (0.25 - 2e-5: x + h fits, x + 2h = x + 2^-15 does not.)
    const double points[2][N] = {{0.3, 0.5, 0.7, 0.2499999926}, {0.3, 0.5, 0.7, 0.25 - 2e-5}};
    const double lo[N] = {0.3, -1, -1, -1}, hi[N] = {1, 1, 1, 0.25};
    for (const auto &x : points)
        for (Which w : {SHESS, SHG_DIRECT, SHG_SUBST})
            for (bool batch : {false, true}) {
                if (!offered(w, KVT_DERIV_METHOD_CENTRAL, batch))
                    continue;
                SCOPED_TRACE(std::string(which_names[w]) + (batch ? " batch" : "") + " at " + show(x[3]));
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.lower_bounds = lo;
                o.upper_bounds = hi;
                PointLog *log = nullptr;
                const Outcome c = call(w, KVT_DERIV_METHOD_CENTRAL, batch, x, o, &log);
                EXPECT_EQ(c.status, KVT_DERIV_OK);
                for (const auto &p : log->points)
                    for (std::size_t j = 0; j < N; ++j) {
                        ASSERT_GE(p[j], lo[j]) << "variable " << j;
                        ASSERT_LE(p[j], hi[j]) << "variable " << j;
                    }
                // (A one-sided second difference at 2^-13 is first order: 1e-3 off.)
                for (std::size_t k = 0; k < c.value.size(); ++k)
                    EXPECT_NEAR(c.value[k], c.truth[k], std::fmax(2e-3, 4 * c.abserr[k])) << "entry " << k;
            }
}

// A central stencil of order 1 or 2 stays symmetric about x just below a
// power of two: its samples within |x| of it are x +- the offset that the
// sample above 2^e really takes, each one's mirror image sampled too (an
// asymmetric pair would leave an O(h) term the extrapolation does not
// remove).
TEST(NearPowersOfTwo, CentralStencilsStaySymmetric)
{
    struct Log {
        std::vector<double> t;
        static double f(double x, void *p)
        {
            static_cast<Log *>(p)->t.push_back(x);
            return (x * x) * (x * x);
        }
    };
    for (int order = 1; order <= 2; ++order)
        for (double x : {near(1, -1, 1e-12), near(-2, -1, 1e-9), -near(0, -1, 1e-7)}) {
            Log log;
            const kvt_function g{Log::f, &log};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.order = order;
            double v, e;
            ASSERT_EQ(kvt_deriv_adaptive(&g, x, &o, &v, &e), KVT_DERIV_OK);
            std::set<std::uint64_t> seen;
            for (double t : log.t)
                seen.insert(bits(t));
            std::size_t beyond = 0;
            for (double t : log.t) {
                // The side away from 0, at offsets within |x| (beyond it an offset
                // may round: by 2^-53 of itself at most).
                if (std::fabs(t) <= std::fabs(x) || std::fabs(t - x) > std::fabs(x))
                    continue;
                ++beyond;
                const double mirror = x - (t - x);
                EXPECT_TRUE(seen.count(bits(mirror)) == 1)
                    << "order " << order << ", x = " << show(x) << ": sample " << show(t) << " without its mirror";
            }
            EXPECT_GT(beyond, 0u);
        }
}

// The adaptive method along a line, with a variable a hair below its upper
// bound (room 1e-12: far below what a central step of the line's 32
// halvings reaches) turns that variable's stencil one-sided, away from the
// bound, and answers.
TEST(NearPowersOfTwo, AdaptiveLineHardAgainstABoundTurnsOneSided)
{
    const double x[N] = {0.3, 0.5, 0.7, 0.25 - 1e-12};
    const double lo[N] = {-1, -1, -1, -1}, hi[N] = {1, 1, 1, 0.25};
    for (Which w : {JAC, GRAD, DIAG, HESS, SJAC})
        for (bool batch : {false, true}) {
            SCOPED_TRACE(std::string(which_names[w]) + (batch ? " batch" : ""));
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.lower_bounds = lo;
            o.upper_bounds = hi;
            PointLog *log = nullptr;
            const Outcome c = call(w, KVT_DERIV_METHOD_ADAPTIVE, batch, x, o, &log);
            EXPECT_NE(c.status, KVT_DERIV_EDOMAIN);
            for (const auto &p : log->points)
                ASSERT_LE(p[3], hi[3]);
            double scale = 1;
            for (double t : c.truth)
                scale = std::fmax(scale, std::fabs(t));
            for (std::size_t k = 0; k < c.value.size(); ++k)
                EXPECT_NEAR(c.value[k], c.truth[k], std::fmax(1e-8 * scale, 4 * c.abserr[k])) << "entry " << k;
        }
}

// CENTRAL keeps a central pair for a variable just below a power of two
// (the realised offset, not a shortened or one-sided step): each
// variable's pair symmetric about it; with the errors measured, f(x) and
// a sample halfway to one of the pair's besides, where that is exact (not
// for a realised offset that has no exact half: that entry's error stays
// modelled).
TEST(NearPowersOfTwo, CentralKeepsItsPairBelowAPowerOfTwo)
{
    const double x[N] = {near(1, -1, 1e-12), 0.3, near(-2, -1, 1e-9), near(10, -1, 1e-7)};
    for (Which w : {JAC, GRAD, SJAC}) {
        SCOPED_TRACE(which_names[w]);
        PointLog *log = nullptr;
        const Outcome c = call(w, KVT_DERIV_METHOD_CENTRAL, false, x, KVT_DERIV_OPTIONS_INIT, &log);
        EXPECT_EQ(c.status, KVT_DERIV_OK);
        if (w != SJAC) {
            EXPECT_GE(log->points.size(), 2 * N + 1);
            EXPECT_LE(log->points.size(), 3 * N + 1);
        }
        std::set<std::vector<std::uint64_t>> seen;
        for (const auto &p : log->points) {
            std::vector<std::uint64_t> b;
            for (double v : p)
                b.push_back(bits(v));
            seen.insert(b);
        }
        for (const auto &p : log->points) {
            std::vector<std::uint64_t> mirror, outer, at_x;
            for (std::size_t j = 0; j < N; ++j) {
                mirror.push_back(bits(x[j] - (p[j] - x[j])));
                outer.push_back(bits(x[j] + 2 * (p[j] - x[j])));
                at_x.push_back(bits(x[j]));
            }
            if (at_x == mirror)
                continue;  // f(x)
            EXPECT_TRUE(seen.count(mirror) == 1 || seen.count(outer) == 1)
                << "a sample neither with its mirror about x nor halfway to a pair's";
        }
    }
}

} // namespace

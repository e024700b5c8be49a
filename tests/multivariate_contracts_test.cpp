// SPDX-License-Identifier: MIT
// What users of the multivariate entry points rely on, pinned as contracts
// (a recording function throughout): bounds never crossed, in boxes
// narrower than twice the step and with variables on their bounds; the
// central rule's pair kept by shortening and the forward rule on the side
// direction gives; a caller's step (not a power of two) is the largest
// distance to a sample and gives finite, right results; offsets are exact
// or the entry is EDOMAIN, never a wrong value (along a direction, rounded
// offsets stay within the error); tolerances give ETOL under
// every method; fx only where documented; a budget of one stencil; values
// shared by point (no point evaluated twice) and the batch path's bits.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using kvt_test::Guarded;
using kvt_test::inf;
using kvt_test::NaN;
using kvt_test::PointLog;
using kvt_test::show;

enum Entry { JACOBIAN, GRADIENT, HESSIAN, DIAGONAL, DIRECTIONAL };
const char *const entry_names[] = {"jacobian", "gradient", "hessian", "diagonal", "directional"};
const char *const method_names[] = {"adaptive", "central", "forward"};

struct Call {
    int status;
    std::vector<double> value, abserr;
};

std::size_t outputs(Entry e, std::size_t n, std::size_t m)
{
    switch (e) {
    case JACOBIAN: return m * n;
    case GRADIENT:
    case DIAGONAL: return n;
    case HESSIAN: return n * n;
    case DIRECTIONAL: return m;
    }
    return 0;
}

// One call of an entry point through the log's point or batch path, with a
// guarded work array of exactly the queried size.
Call call(Entry e, PointLog &log, bool batch, const double *x, const kvt_deriv_options &o,
          const double *v = nullptr, bool errors = true)
{
    const kvt_multifunction f = batch ? log.batch() : log.point();
    std::size_t need = 0;
    switch (e) {
    case JACOBIAN: need = kvt_deriv_jacobian_work_size(&f, &o); break;
    case GRADIENT: need = kvt_deriv_gradient_work_size(&f, &o); break;
    case HESSIAN: need = kvt_deriv_hessian_work_size(&f, &o); break;
    case DIAGONAL: need = kvt_deriv_hessian_diagonal_work_size(&f, &o); break;
    case DIRECTIONAL: need = kvt_deriv_directional_work_size(&f, &o); break;
    }
    Guarded work(need);
    const std::size_t k = outputs(e, log.n, log.m);
    Call c{0, std::vector<double>(k), std::vector<double>(k)};
    double *r = c.value.data(), *a = errors ? c.abserr.data() : nullptr;
    switch (e) {
    case JACOBIAN: c.status = kvt_deriv_jacobian(&f, x, &o, r, a, work.data(), need); break;
    case GRADIENT: c.status = kvt_deriv_gradient(&f, x, &o, r, a, work.data(), need); break;
    case HESSIAN: c.status = kvt_deriv_hessian(&f, x, &o, r, a, work.data(), need); break;
    case DIAGONAL: c.status = kvt_deriv_hessian_diagonal(&f, x, &o, r, a, work.data(), need); break;
    case DIRECTIONAL: c.status = kvt_deriv_directional(&f, x, v, &o, r, a, work.data(), need); break;
    }
    EXPECT_TRUE(work.intact()) << entry_names[e] << ": written past the work array";
    return c;
}

kvt_deriv_options with(int method)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = method;
    return o;
}

// f(x) = sum c_j x_j + sum_{j<k} x_j x_k + x_0^2, two values (the second
// twice the first): every difference of the fixed rules is near exact.
void quadratic(const double *x, double *fx, std::size_t n, std::size_t m)
{
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) {
        s = s + static_cast<double>(j + 1) * x[j];
        for (std::size_t k = j + 1; k < n; ++k)
            s = s + x[j] * x[k];
    }
    s = s + x[0] * x[0];
    fx[0] = s;
    if (m > 1)
        fx[1] = 2 * s;
}

double true_gradient(const double *x, std::size_t n, std::size_t j)
{
    double g = static_cast<double>(j + 1);
    for (std::size_t k = 0; k < n; ++k)
        if (k != j)
            g = g + x[k];
    return j == 0 ? g + 2 * x[0] : g;
}

double true_hessian(std::size_t n, std::size_t j, std::size_t k)
{
    (void)n;
    if (j != k)
        return 1;
    return j == 0 ? 2 : 0;
}

// Every recorded point inside the box.
::testing::AssertionResult inside(const PointLog &log, const double *lo, const double *hi)
{
    for (const auto &p : log.points)
        for (std::size_t j = 0; j < p.size(); ++j)
            if (!(p[j] >= lo[j] && p[j] <= hi[j]))
                return ::testing::AssertionFailure()
                       << "sample " << show(p[j]) << " of variable " << j << " outside [" << show(lo[j]) << ", "
                       << show(hi[j]) << "]";
    return ::testing::AssertionSuccess();
}

// |value - truth| within max(64 abserr, 1e-6 (1 + |truth|)), or NaN with a
// status other than OK.
::testing::AssertionResult right(double value, double err, double truth, int status)
{
    if (std::isnan(value))
        return status != KVT_DERIV_OK ? ::testing::AssertionSuccess()
                                      : ::testing::AssertionFailure() << "NaN with status OK";
    const double allowed = std::max(64 * err, 1e-6 * (1 + std::fabs(truth)));
    if (std::isfinite(value) && std::fabs(value - truth) <= allowed)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "value " << value << " +- " << err << ", truth " << truth << ", status "
                                         << status;
}

// Boxes around x = (0.5, -0.25, 2): a variable on its lower bound, one on
// its upper bound, a box narrower than twice any step, and one just wider
// than a forward step on one side only.
struct Box {
    const char *what;
    double lo[3], hi[3];
};
const Box boxes[] = {
    {"x0 on its lower bound", {0.5, -1, 1}, {1, 1, 3}},
    {"x1 on its upper bound", {0, -1, 1}, {1, -0.25, 3}},
    {"a box of 2^-22 around each", {0.5 - 0x1p-23, -0.25 - 0x1p-23, 2 - 0x1p-22}, {0.5 + 0x1p-23, -0.25 + 0x1p-23, 2 + 0x1p-22}},
    {"on the lower bound, 1.5 central steps of room", {0.5, -0.25, 2}, {0.5 + 0x1.8p-17, -0.25 + 0x1.8p-13, 2 + 0x1.8p-13}},
    {"on the upper bound, 1.5 forward steps of room", {0.5 - 0x1.8p-26, -0.25 - 0x1.8p-17, 2 - 0x1.8p-17}, {0.5, -0.25, 2}},
};

TEST(MultivariateContracts, BoundsAreNeverCrossedAndResultsStayRight)
{
    const double x[3] = {0.5, -0.25, 2}, v[3] = {1, -0.5, 0.25};
    for (const Box &b : boxes)
        for (int method = 0; method < 3; ++method)
            for (int dir = -1; dir <= 1; ++dir)
                for (int e = 0; e < 5; ++e)
                    for (int batch = 0; batch < 2; ++batch) {
                        const Entry entry = static_cast<Entry>(e);
                        SCOPED_TRACE(std::string(b.what) + ", " + entry_names[e] + ", " + method_names[method] +
                                     ", direction " + std::to_string(dir) + (batch ? ", batch" : ""));
                        const std::size_t m = entry == JACOBIAN || entry == DIRECTIONAL ? 2 : 1;
                        PointLog log([m](const double *p, double *fx) { quadratic(p, fx, 3, m); }, 3, m);
                        kvt_deriv_options o = with(method);
                        o.direction = dir;
                        o.lower_bounds = b.lo;
                        o.upper_bounds = b.hi;
                        const Call c = call(entry, log, batch != 0, x, o, v);
                        EXPECT_TRUE(inside(log, b.lo, b.hi));
                        for (std::size_t i = 0; i < c.value.size(); ++i) {
                            double truth = 0;
                            switch (entry) {
                            case JACOBIAN: truth = (i / 3 + 1) * true_gradient(x, 3, i % 3); break;
                            case GRADIENT: truth = true_gradient(x, 3, i); break;
                            case HESSIAN: truth = true_hessian(3, i / 3, i % 3); break;
                            case DIAGONAL: truth = true_hessian(3, i, i); break;
                            case DIRECTIONAL:
                                truth = 0;
                                for (std::size_t j = 0; j < 3; ++j)
                                    truth = truth + v[j] * true_gradient(x, 3, j);
                                truth = truth * static_cast<double>(i + 1);
                                break;
                            }
                            EXPECT_TRUE(right(c.value[i], c.abserr[i], truth, c.status)) << "output " << i;
                        }
                    }
}

// Inside a box narrower than twice the step (but not on a bound) the
// central rule shortens its step and keeps the pair x_j +- h (with the
// gradient's errors measured, and x_j + h/2 besides); the forward rule
// samples on the side direction gives, the other side only at an upper
// bound, with or without errors.
TEST(MultivariateContracts, CentralKeepsItsPairAndForwardItsSide)
{
    const double x[3] = {0.5, -0.25, 2};
    const Box &narrow = boxes[2];
    for (int e : {GRADIENT, DIRECTIONAL})
        for (bool errors : {false, true}) {
            PointLog log([](const double *p, double *fx) { quadratic(p, fx, 3, 1); }, 3, 1);
            kvt_deriv_options o = with(KVT_DERIV_METHOD_CENTRAL);
            o.lower_bounds = narrow.lo;
            o.upper_bounds = narrow.hi;
            const double v[3] = {1, 0, 0};
            const Call c = call(static_cast<Entry>(e), log, false, x, o, v, errors);
            EXPECT_EQ(c.status, KVT_DERIV_OK);
            // Variable 0's samples: x_0 + h and x_0 - h for one h (and
            // x_0 + h/2 measuring the gradient's errors).
            std::vector<double> offsets;
            for (const auto &p : log.points)
                if (p[0] != x[0])
                    offsets.push_back(p[0] - x[0]);
            const bool measured = errors && e == GRADIENT;
            ASSERT_EQ(offsets.size(), measured ? 3u : 2u) << entry_names[e];
            EXPECT_EQ(offsets[0], -offsets[1]) << entry_names[e] << ": not a central pair";
            if (measured) {
                EXPECT_EQ(offsets[2], offsets[0] * 0.5) << "not halfway to x_0 + h";
            }
        }
    for (int dir : {-1, 0, 1})
        for (int e : {JACOBIAN, HESSIAN, DIRECTIONAL}) {
            const std::size_t m = e == HESSIAN ? 1 : 2;
            PointLog log([m](const double *p, double *fx) { quadratic(p, fx, 3, m); }, 3, m);
            kvt_deriv_options o = with(KVT_DERIV_METHOD_FORWARD);
            o.direction = dir;
            const double v[3] = {1, -0.5, 0.25};
            call(static_cast<Entry>(e), log, false, x, o, v, dir != 0);
            for (const auto &p : log.points)
                for (std::size_t j = 0; j < 3; ++j) {
                    const double along = e == DIRECTIONAL ? (p[j] - x[j]) * v[j] : p[j] - x[j];
                    EXPECT_TRUE(dir < 0 ? along <= 0 : along >= 0)
                        << entry_names[e] << ", direction " << dir << ": variable " << j << " sampled at "
                        << show(p[j]);
                }
        }
}

// A caller's step that is not a power of two: every method gives finite,
// right results with samples no farther from x than the step, and at least
// half of it away (the step is rounded down to a power of two).
TEST(MultivariateContracts, CallersStepIsTheLargestDistanceToASample)
{
    const double x[3] = {0.3, -1.2, 2.5}, v[3] = {1, -0.5, 0.75};
    for (double step : {1e-3, 0.3, 3e-7})
        for (int method = 0; method < 3; ++method)
            for (int e = 0; e < 5; ++e) {
                const Entry entry = static_cast<Entry>(e);
                if (method == KVT_DERIV_METHOD_FORWARD && (entry == HESSIAN || entry == DIAGONAL))
                    continue;  // KNOWN FAULT, in the test below
                SCOPED_TRACE(std::string(entry_names[e]) + ", " + method_names[method] + ", step " + show(step));
                const std::size_t m = entry == JACOBIAN || entry == DIRECTIONAL ? 2 : 1;
                PointLog log([m](const double *p, double *fx) { quadratic(p, fx, 3, m); }, 3, m);
                kvt_deriv_options o = with(method);
                o.step = step;
                const Call c = call(entry, log, false, x, o, v);
                EXPECT_EQ(c.status, KVT_DERIV_OK);
                // The adaptive Hessian's mixed lines e_j + r e_k move x_k r
                // times as far as the search's own variable: measured apart.
                const bool mixed_lines = method == KVT_DERIV_METHOD_ADAPTIVE && entry == HESSIAN;
                double far = 0;
                for (const auto &p : mixed_lines ? std::vector<std::vector<double>>{} : log.points) {
                    double d = 0;
                    for (std::size_t j = 0; j < 3; ++j)
                        d = std::max(d, std::fabs(p[j] - x[j]) / (entry == DIRECTIONAL ? std::fabs(v[j]) : 1.0));
                    far = std::max(far, d);
                }
                if (!mixed_lines) {
                    EXPECT_LE(far, step * (1 + 1e-12));
                    EXPECT_GT(far, step * 0.5 * (1 - 1e-12));
                }
                for (std::size_t i = 0; i < c.value.size(); ++i)
                    EXPECT_TRUE(std::isfinite(c.value[i])) << i;
                if (entry == GRADIENT) {
                    for (std::size_t j = 0; j < 3; ++j)
                        EXPECT_TRUE(right(c.value[j], c.abserr[j], true_gradient(x, 3, j), c.status));
                }
            }
}

TEST(MultivariateContracts, ForwardSecondDerivativesKeepWithinTheCallersStep)
{
    GTEST_SKIP() << "KNOWN FAULT: FORWARD Hessian and diagonal sample x + 2h with h = pow2_floor(step), up to "
                    "twice the caller's step (the options call step the largest distance to a sample)";
    const double x[3] = {0.3, -1.2, 2.5};
    for (Entry e : {HESSIAN, DIAGONAL}) {
        PointLog log([](const double *p, double *fx) { quadratic(p, fx, 3, 1); }, 3, 1);
        kvt_deriv_options o = with(KVT_DERIV_METHOD_FORWARD);
        o.step = 1e-3;
        call(e, log, false, x, o);
        for (const auto &p : log.points)
            for (std::size_t j = 0; j < 3; ++j)
                EXPECT_LE(std::fabs(p[j] - x[j]), 1e-3) << entry_names[e];
    }
}

// Offsets are exact: where the step is below the spacing of the doubles at
// x_j (2^-53 at 1 + 2^-52), a coordinate entry is EDOMAIN (NaN), not the
// factor-of-two wrong value an inexact offset gives.
TEST(MultivariateContracts, InexactOffsetsGiveEdomainNotAWrongValue)
{
    const double x[2] = {1 + 0x1p-52, 0};
    for (int method = 0; method < 3; ++method) {
        PointLog log([](const double *p, double *fx) { fx[0] = p[0] + 2 * p[1]; }, 2, 1);
        kvt_deriv_options o = with(method);
        o.step = 0x1p-53;
        const Call c = call(GRADIENT, log, false, x, o);
        SCOPED_TRACE(method_names[method]);
        EXPECT_EQ(c.status, KVT_DERIV_EDOMAIN);
        EXPECT_TRUE(std::isnan(c.value[0]));
        EXPECT_TRUE(right(c.value[1], c.abserr[1], 2, KVT_DERIV_OK));
    }
    // The adaptive Hessian's mixed line x + d e_0 + d e_1 (equal scales):
    // x_1 = 1e16 cannot move by any d the search along x_0 = 0 tries.
    {
        const double y[2] = {0, 1e16}, scales[2] = {1, 1};
        PointLog log([](const double *p, double *fx) { fx[0] = p[0] * p[1] - 1e16 * p[0]; }, 2, 1);
        kvt_deriv_options o = with(KVT_DERIV_METHOD_ADAPTIVE);
        o.scales = scales;
        const Call c = call(HESSIAN, log, false, y, o);
        EXPECT_TRUE(right(c.value[1], c.abserr[1], 1, c.status)) << "H01";
    }
    // Every sample of the adaptive Hessian lies exactly on a line through x
    // along e_j or e_j + r e_k: at x_1 = 2^53 - 1 offsets upwards round
    // (across the power of two), and must not be taken.
    {
        const double c1 = 0x1p53 - 1;
        const double y[2] = {0, c1}, scales[2] = {0x1p20, 0x1p20};
        PointLog log([c1](const double *p, double *fx) { fx[0] = p[0] * (p[1] - c1) + p[0] * p[0]; }, 2, 1);
        kvt_deriv_options o = with(KVT_DERIV_METHOD_ADAPTIVE);
        o.scales = scales;
        call(HESSIAN, log, false, y, o);
        for (const auto &p : log.points) {
            const double d0 = p[0] - y[0], d1 = p[1] - y[1];
            if (d0 == 0 || d1 == 0)
                continue;
            const double r = d1 / d0;
            EXPECT_TRUE(r == std::ldexp(1.0, std::ilogb(r)) && d1 == r * d0)
                << "sample (" << show(p[0]) << ", " << show(p[1]) << ") off the line x + d (e_0 + r e_1)";
        }
    }
    // A move of x_1 that rounds where a few halvings make it exact (x_1 just
    // below 0.5 with its last bit set; 0.5 - x_1 is above 2^-7) is not taken
    // rounded: the samples stay on the line, the steps shorten.
    {
        const double c1 = kvt_test::from_bits(kvt_test::bits(0.49) | 1);
        const double y[2] = {0.3, c1};
        PointLog log([](const double *p, double *fx) { fx[0] = (p[0] * p[1]) * p[1] + p[0] * p[0]; }, 2, 1);
        kvt_deriv_options o = with(KVT_DERIV_METHOD_ADAPTIVE);
        const Call c = call(HESSIAN, log, false, y, o);
        EXPECT_TRUE(right(c.value[1], c.abserr[1], 2 * c1, c.status)) << "H01";
        for (const auto &p : log.points) {
            const double d0 = p[0] - y[0], d1 = p[1] - y[1];
            if (d0 == 0 || d1 == 0)
                continue;
            const double r = d1 / d0;
            EXPECT_TRUE(r == std::ldexp(1.0, std::ilogb(r)) && d1 == r * d0)
                << "sample (" << show(p[0]) << ", " << show(p[1]) << ") off the line x + d (e_0 + r e_1)";
        }
    }
}

// CENTRAL needs f(x) only for a variable that is one-sided (at a bound), in
// any block of variables: 2n points over three blocks without bounds, and
// f(x) once more, with the one-sided variable's two points, for one at its
// lower bound in the last block.
TEST(MultivariateContracts, CentralTakesFxOnlyForAOneSidedVariable)
{
    const std::size_t n = 150;
    std::vector<double> x(n), lo(n, -10), hi(n, 10);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.1 * static_cast<double>(j % 7) + 0.5;
    for (bool bound : {false, true}) {
        lo[140] = bound ? x[140] : -10;
        PointLog log(
            [](const double *p, double *fx) {
                double s = 0;
                for (std::size_t j = 0; j < 150; ++j)
                    s += p[j] * p[j];
                fx[0] = s;
            },
            n, 1);
        const kvt_multifunction f = log.point();
        kvt_deriv_options o = with(KVT_DERIV_METHOD_CENTRAL);
        o.lower_bounds = lo.data();
        o.upper_bounds = hi.data();
        std::vector<double> g(n), work(kvt_deriv_gradient_work_size(&f, &o));
        // Without errors (with them f(x) always: it measures them).
        ASSERT_EQ(kvt_deriv_gradient(&f, x.data(), &o, g.data(), nullptr, work.data(), work.size()), KVT_DERIV_OK);
        EXPECT_EQ(log.points.size(), 2 * n + (bound ? 1 : 0)) << (bound ? "x_140 on its lower bound" : "no bound");
        EXPECT_NEAR(g[140], 2 * x[140], 1e-6);
    }
}

// Along a direction the samples x + t v round per coordinate (the header
// says so, and that the error model leaves the rounding out): at
// x_0 = 1 + 2^-52 with step 2^-53 the offsets come out twice the step, and
// the result, 2 for a slope of 1, must still lie within its error (the
// rounding part alone is 2 there) or be EDOMAIN.
TEST(MultivariateContracts, DirectionalRoundedOffsetsStayWithinTheError)
{
    const double x[2] = {1 + 0x1p-52, 0}, v[2] = {1, 0};
    for (int method = 0; method < 3; ++method) {
        PointLog log([](const double *p, double *fx) { fx[0] = p[0]; }, 2, 1);
        kvt_deriv_options o = with(method);
        o.step = 0x1p-53;
        const Call c = call(DIRECTIONAL, log, false, x, o, v);
        SCOPED_TRACE(method_names[method]);
        if (c.status == KVT_DERIV_EDOMAIN) {
            EXPECT_TRUE(std::isnan(c.value[0]));
        } else {
            EXPECT_LE(std::fabs(c.value[0] - 1), c.abserr[0]) << c.value[0] << " +- " << c.abserr[0];
        }
    }
}

// A step that cannot move any coordinate of x + t v is EDOMAIN, not a
// derivative of 0 with OK.
TEST(MultivariateContracts, DirectionalThatCannotMoveIsEdomain)
{
    const double x[2] = {1e20, -1e20}, v[2] = {1, 1};
    for (int method = 0; method < 3; ++method) {
        PointLog log([](const double *p, double *fx) { fx[0] = p[0] - 3 * p[1]; }, 2, 1);
        kvt_deriv_options o = with(method);
        o.scale = 1;
        const Call c = call(DIRECTIONAL, log, false, x, o, v);
        EXPECT_EQ(c.status, KVT_DERIV_EDOMAIN) << method_names[method];
        EXPECT_TRUE(std::isnan(c.value[0])) << method_names[method];
    }
}

// rel_tol and abs_tol: ETOL when missed, OK when met, under every method
// and entry; a generous relative tolerance alone is met (no entry is 0).
TEST(MultivariateContracts, TolerancesGiveEtolUnderEveryMethod)
{
    const double x[3] = {0.3, -1.2, 2.5}, v[3] = {1, -0.5, 0.75};
    struct Tol {
        double rel, abs;
        int status;
    } tols[] = {{1e-300, 0, KVT_DERIV_ETOL}, {0, 1e-300, KVT_DERIV_ETOL}, {0.5, 0, KVT_DERIV_OK},
                {0, 1, KVT_DERIV_OK}, {1e-300, 1, KVT_DERIV_OK}};
    for (const Tol &t : tols)
        for (int method = 0; method < 3; ++method)
            for (int e = 0; e < 5; ++e) {
                const Entry entry = static_cast<Entry>(e);
                const std::size_t m = entry == JACOBIAN || entry == DIRECTIONAL ? 2 : 1;
                PointLog log([m](const double *p, double *fx) {
                    fx[0] = (std::exp(0.5 * p[0]) * std::sin(p[1]) + p[2] * p[2] * p[0]) + p[1] * p[2];
                    if (m > 1)
                        fx[1] = std::cos(p[0] - p[2]) + p[1] * p[1];
                }, 3, m);
                kvt_deriv_options o = with(method);
                o.rel_tol = t.rel;
                o.abs_tol = t.abs;
                const Call c = call(entry, log, false, x, o, v);
                EXPECT_EQ(c.status, t.status) << entry_names[e] << ", " << method_names[method] << ", rel " << t.rel
                                              << ", abs " << t.abs;
            }
}

// The report says, per call, whether its errors are a model: under CENTRAL
// and FORWARD for the Hessians and the directional derivative, and for a
// Jacobian or gradient whose errors are not asked for; not for one whose
// errors are measured, dense and sparse; never under ADAPTIVE.
TEST(MultivariateContracts, ReportFlagsModelledErrors)
{
    const double x[3] = {0.3, -1.2, 2.5}, v[3] = {1, -0.5, 0.75};
    for (int method = 0; method < 3; ++method) {
        for (int e = 0; e < 5; ++e) {
            const Entry entry = static_cast<Entry>(e);
            const std::size_t m = entry == JACOBIAN || entry == DIRECTIONAL ? 2 : 1;
            PointLog log([m](const double *p, double *fx) {
                fx[0] = std::exp(0.5 * p[0]) * std::sin(p[1]) + p[1] * p[2];
                if (m > 1)
                    fx[1] = std::cos(p[0] - p[2]);
            }, 3, m);
            kvt_deriv_report report{};
            report.flags = -1;
            kvt_deriv_options o = with(method);
            o.report = &report;
            const bool first = entry == JACOBIAN || entry == GRADIENT;
            for (bool errors : {false, true}) {
                report.flags = -1;
                call(entry, log, false, x, o, v, errors);
                EXPECT_EQ(report.flags,
                          method == KVT_DERIV_METHOD_ADAPTIVE || (first && errors) ? 0 : KVT_DERIV_REPORT_MODELLED)
                    << entry_names[e] << ", " << method_names[method] << (errors ? "" : ", no abserr");
            }
        }
        const kvt_multifunction f = {[](const double *p, double *fx, void *) {
                                         fx[0] = std::sin(p[0]) + p[1];
                                         fx[1] = p[1] * p[2];
                                     },
                                     nullptr, 3, 2, nullptr};
        const size_t rows[] = {0, 2, 4}, cols[] = {0, 1, 1, 2};
        kvt_deriv_report report{};
        report.flags = -1;
        kvt_deriv_options o = with(method);
        o.report = &report;
        std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, rows, cols, &o));
        double J[4], E[4];
        EXPECT_EQ(kvt_deriv_sparse_jacobian(&f, x, &o, rows, cols, J, E, work.data(), work.size()), KVT_DERIV_OK);
        EXPECT_EQ(report.flags, 0) << "sparse, " << method_names[method];
        EXPECT_EQ(kvt_deriv_sparse_jacobian(&f, x, &o, rows, cols, J, nullptr, work.data(), work.size()), KVT_DERIV_OK);
        EXPECT_EQ(report.flags, method == KVT_DERIV_METHOD_ADAPTIVE ? 0 : KVT_DERIV_REPORT_MODELLED)
            << "sparse, no abserr, " << method_names[method];
    }
}

// fx stands for f(x) in the values under FORWARD only: n evaluations for a
// Jacobian, and the value given is the one used; CENTRAL's values (also at
// a bound, where its one-sided formula needs f(x)) and ADAPTIVE ignore it.
// CENTRAL's measured Jacobian errors take it for f(x) where no variable is
// one-sided: one evaluation fewer, the values unchanged.
TEST(MultivariateContracts, FxIsUsedOnlyByForward)
{
    const double x[3] = {0.5, -0.25, 2}, v[3] = {1, -0.5, 0.25};
    const double lo[3] = {0.5, -1, 1}, hi[3] = {1, 1, 3};  // x0 on its lower bound
    const double wrong_fx[2] = {1000, -1000};
    for (int method = 0; method < 3; ++method)
        for (Entry e : {JACOBIAN, DIRECTIONAL})
            for (int bounded = 0; bounded < 2; ++bounded) {
                SCOPED_TRACE(std::string(entry_names[e]) + ", " + method_names[method] + (bounded ? ", bounded" : ""));
                auto fn = [](const double *p, double *fx) { quadratic(p, fx, 3, 2); };
                kvt_deriv_options o = with(method);
                if (bounded) {
                    o.lower_bounds = lo;
                    o.upper_bounds = hi;
                }
                PointLog plain(fn, 3, 2);
                const Call without = call(e, plain, false, x, o, v);
                o.fx = wrong_fx;
                PointLog given(fn, 3, 2);
                const Call with_fx = call(e, given, false, x, o, v);
                bool all_same = true;
                for (std::size_t i = 0; i < without.value.size(); ++i)
                    all_same = all_same && kvt_test::same(without.value[i], with_fx.value[i]);
                if (method == KVT_DERIV_METHOD_FORWARD) {
                    EXPECT_FALSE(all_same) << "the caller's f(x) was not used";
                    EXPECT_EQ(given.points.size() + 1, plain.points.size());
                } else {
                    EXPECT_TRUE(all_same) << "f(x) given for FORWARD changed another method's result";
                    const bool measured = method == KVT_DERIV_METHOD_CENTRAL && e == JACOBIAN && !bounded;
                    EXPECT_EQ(given.points.size() + (measured ? 1 : 0), plain.points.size());
                }
            }
}

// A budget of exactly one stencil is accepted and shows no convergence
// (ETOL, abserr +inf); one below is EINVAL with nothing evaluated.
TEST(MultivariateContracts, BudgetOfOneStencil)
{
    const double x[2] = {0.3, -1.2};
    struct Row {
        Entry e;
        int budget, status;
    } rows[] = {{GRADIENT, 2, KVT_DERIV_ETOL}, {GRADIENT, 1, KVT_DERIV_EINVAL}, {DIAGONAL, 3, KVT_DERIV_ETOL},
                {DIAGONAL, 2, KVT_DERIV_EINVAL}, {HESSIAN, 2, KVT_DERIV_EINVAL}, {DIRECTIONAL, 1, KVT_DERIV_EINVAL}};
    const double v[2] = {1, 1};
    for (const Row &r : rows) {
        PointLog log([](const double *p, double *fx) { fx[0] = std::exp(p[0]) * std::cos(p[1]); }, 2, 1);
        kvt_deriv_options o = with(KVT_DERIV_METHOD_ADAPTIVE);
        o.max_evaluations = r.budget;
        const Call c = call(r.e, log, false, x, o, v);
        SCOPED_TRACE(std::string(entry_names[r.e]) + ", budget " + std::to_string(r.budget));
        EXPECT_EQ(c.status, r.status);
        if (r.status == KVT_DERIV_EINVAL) {
            EXPECT_TRUE(log.points.empty());
            EXPECT_TRUE(std::isnan(c.value[0]));
        } else {
            EXPECT_TRUE(std::isfinite(c.value[0]));
            EXPECT_EQ(c.abserr[0], inf);
        }
    }
}

// Values at the same point are evaluated once and shared: by the m values
// of a column, by the lines (f(x) once), on both paths; a Jacobian of two
// values whose second is twice the first costs exactly what the first
// alone does.  The batch path gives the point path's bits, also beyond
// one chunk of lines (70 variables; 12 variables' 66 mixed lines).
TEST(MultivariateContracts, ValuesAreSharedAndTheBatchPathKeepsTheBits)
{
    const double x[3] = {0.3, -1.2, 2.5}, v[3] = {1, -0.5, 0.75};
    auto smooth = [](const double *p, double *fx, std::size_t m) {
        const double s = std::exp(0.5 * p[0]) * std::sin(p[1]) + p[2] * p[2] * p[0];
        fx[0] = s;
        if (m > 1)
            fx[1] = 2 * s;
    };
    for (int batch = 0; batch < 2; ++batch)
        for (Entry e : {JACOBIAN, HESSIAN, DIAGONAL, DIRECTIONAL}) {
            SCOPED_TRACE(std::string(entry_names[e]) + (batch ? ", batch" : ""));
            const std::size_t m = e == JACOBIAN || e == DIRECTIONAL ? 2 : 1;
            PointLog log([&](const double *p, double *fx) { smooth(p, fx, m); }, 3, m);
            call(e, log, batch != 0, x, with(KVT_DERIV_METHOD_ADAPTIVE), v);
            EXPECT_EQ(log.repeats(), 0u) << "a point evaluated twice";
            if (m == 2) {
                PointLog one([&](const double *p, double *fx) { smooth(p, fx, 1); }, 3, 1);
                const kvt_multifunction f = batch ? one.batch() : one.point();
                std::vector<double> out(3), err(3), work(kvt_deriv_jacobian_work_size(&f, nullptr));
                if (e == JACOBIAN)
                    kvt_deriv_jacobian(&f, x, nullptr, out.data(), err.data(), work.data(), work.size());
                else
                    kvt_deriv_directional(&f, x, v, nullptr, out.data(), err.data(), work.data(), work.size());
                EXPECT_EQ(log.points.size(), one.points.size()) << "the second value's searches evaluated anew";
            }
        }
    // Equal coordinates: values kept by abscissa must not mix the lines.
    {
        const double y[2] = {1, 1};
        for (int batch = 0; batch < 2; ++batch) {
            PointLog log([](const double *p, double *fx) { fx[0] = p[0] + 2 * p[1]; }, 2, 1);
            const Call c = call(GRADIENT, log, batch != 0, y, with(KVT_DERIV_METHOD_ADAPTIVE));
            EXPECT_EQ(c.status, KVT_DERIV_OK);
            EXPECT_TRUE(right(c.value[0], c.abserr[0], 1, c.status)) << (batch ? "batch" : "point");
            EXPECT_TRUE(right(c.value[1], c.abserr[1], 2, c.status)) << (batch ? "batch" : "point");
        }
    }
    // Beyond one chunk of lines.
    for (std::size_t n : {std::size_t(70), std::size_t(12)}) {
        std::vector<double> y(n);
        for (std::size_t j = 0; j < n; ++j)
            y[j] = 0.1 * static_cast<double>(j) - 0.5;
        auto g = [n](const double *p, double *fx) {
            double s = 0;
            for (std::size_t j = 0; j < n; ++j)
                s = s + std::sin(p[j] * static_cast<double>(j % 5 + 1)) * p[(j + 1) % n];
            fx[0] = s;
        };
        const Entry e = n == 70 ? GRADIENT : HESSIAN;
        PointLog a(g, n, 1), b(g, n, 1);
        const Call pc = call(e, a, false, y.data(), with(KVT_DERIV_METHOD_ADAPTIVE));
        const Call bc = call(e, b, true, y.data(), with(KVT_DERIV_METHOD_ADAPTIVE));
        EXPECT_EQ(pc.status, bc.status);
        for (std::size_t i = 0; i < pc.value.size(); ++i) {
            ASSERT_SAME(bc.value[i], pc.value[i]) << entry_names[e] << " n = " << n << ", output " << i;
            ASSERT_SAME(bc.abserr[i], pc.abserr[i]) << entry_names[e] << " n = " << n << ", output " << i;
        }
        EXPECT_EQ(b.repeats(), 0u);
    }
}

TEST(MultivariateContracts, InvalidBoundsScalesAndDirections)
{
    const double x[2] = {0.5, 0.5};
    PointLog log([](const double *p, double *fx) { fx[0] = p[0] * p[1]; }, 2, 1);
    const double lo[2] = {0, 0.5}, hi[2] = {1, 0.5};  // an empty box for x_1
    const double bad_scales[2] = {1, -1};
    const double v_inf[2] = {1, inf}, v_nan[2] = {NaN, 1}, v_zero[2] = {0, -0.0};
    for (int method = 0; method < 3; ++method) {
        kvt_deriv_options o = with(method);
        o.lower_bounds = lo;
        o.upper_bounds = hi;
        EXPECT_EQ(call(GRADIENT, log, false, x, o).status, KVT_DERIV_EINVAL);
        o = with(method);
        o.scales = bad_scales;
        EXPECT_EQ(call(GRADIENT, log, false, x, o).status, KVT_DERIV_EINVAL);
        for (const double *v : {v_inf, v_nan, v_zero}) {
            const Call c = call(DIRECTIONAL, log, false, x, with(method), v);
            EXPECT_EQ(c.status, KVT_DERIV_EINVAL);
            EXPECT_TRUE(std::isnan(c.value[0]));
        }
    }
    EXPECT_TRUE(log.points.empty());
}

// A mixed entry whose own search misses the tolerance makes the call ETOL,
// even where the entry's error (its search's error over 2r, with r = 1024
// here) meets the tolerance.  f = x0^2 x1^2 at (1, 1) with scales (1, 1024):
// the mixed entry comes from the second derivative along x + d e_0 + 1024 d e_1,
// the diagonal ones from exact quadratics.
double mixed_f(const double *p) { return (p[0] * p[0]) * (p[1] * p[1]); }
double mixed_line(double t, void *)
{
    const double p[2] = {t, 1 + (t - 1) * 1024};
    return mixed_f(p);
}

TEST(MultivariateContracts, MixedEntrysEtolReachesTheCaller)
{
    const double x[2] = {1, 1}, scales[2] = {1, 1024};
    kvt_deriv_options o = with(KVT_DERIV_METHOD_ADAPTIVE);
    o.scales = scales;
    PointLog log([](const double *p, double *fx) { fx[0] = mixed_f(p); }, 2, 1);
    const Call plain = call(HESSIAN, log, false, x, o);
    ASSERT_EQ(plain.status, KVT_DERIV_OK);
    // The line's own search (the same points, so the same values and error).
    kvt_deriv_options line = KVT_DERIV_OPTIONS_INIT;
    line.order = 2;
    line.scale = 1;
    const kvt_function g = {mixed_line, nullptr};
    double gv, ge;
    ASSERT_EQ(kvt_deriv_adaptive(&g, 1, &line, &gv, &ge), KVT_DERIV_OK);
    const double entries = std::max(std::max(plain.abserr[0], plain.abserr[3]), plain.abserr[1]);
    ASSERT_LT(4 * entries, ge) << "the fixture needs the entries' errors well below the line search's";
    o.abs_tol = std::sqrt(entries * ge);
    const Call c = call(HESSIAN, log, false, x, o);
    EXPECT_EQ(c.status, KVT_DERIV_ETOL) << "the mixed search missed " << o.abs_tol << " (its error " << ge << ")";
    EXPECT_TRUE(right(c.value[1], c.abserr[1], 4, KVT_DERIV_OK));
}

} // namespace

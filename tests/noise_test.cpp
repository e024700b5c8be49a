// SPDX-License-Identifier: MIT
// Functions whose values are not accurate to their last bit: a noisy
// fixture (deterministic noise of a chosen level), sums that cancel, steps
// that alias and stencils across kinks; the noise option and the report's
// read-back; one noisy or NaN value of a vector function beside others; the
// checker on correct Jacobians of cancelling least-squares residuals.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.h"
#include "residuals.hpp"
#include "support.hpp"

namespace {

using kvt_test::bits;

// u(t) in [-1, 1]: a hash of t's bits, the same on every run.
double unit_noise(double t)
{
    std::uint64_t z = bits(t) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    return static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
}

struct Noisy {
    double (*g)(double);
    double sigma;
    long calls = 0;
};

double noisy(double t, void *p)
{
    Noisy *n = static_cast<Noisy *>(p);
    ++n->calls;
    return n->g(t) * (1 + n->sigma * unit_noise(t));
}

struct Result {
    int status;
    double value, err;
    kvt_deriv_report report;
};

Result run(const kvt_function &f, double x, kvt_deriv_options o)
{
    Result r{};
    o.report = &r.report;
    r.status = kvt_deriv_adaptive(&f, x, &o, &r.value, &r.err);
    return r;
}

// On f = g (1 + sigma u): status OK, an error that covers, a result near what
// a central difference at the best step for this noise attains (about
// sigma^(2/3) |g|, here within a factor of 10), and the noise found in the
// report within a factor of 4 of the noise's standard deviation.
TEST(Noise, NoisyFunctionsConvergeToWhatTheNoiseAllows)
{
    struct G {
        const char *name;
        double (*g)(double), (*d)(double);
        double x;
    };
    const G gs[] = {
        {"exp", [](double t) { return std::exp(t); }, [](double t) { return std::exp(t); }, 1.0},
        {"sin", [](double t) { return std::sin(t); }, [](double t) { return std::cos(t); }, 0.7},
        {"log", [](double t) { return std::log(t); }, [](double t) { return 1 / t; }, 2.5},
    };
    for (const G &g : gs)
        for (double sigma : {1e-10, 1e-6, 1e-4}) {
            Noisy n{g.g, sigma};
            const kvt_function f = {&noisy, &n};
            const Result r = run(f, g.x, KVT_DERIV_OPTIONS_INIT);
            const double truth = g.d(g.x), actual = std::fabs(r.value - truth);
            const std::string what = std::string(g.name) + ", sigma " + std::to_string(sigma);
            EXPECT_EQ(r.status, KVT_DERIV_OK) << what;
            EXPECT_GE(r.err, actual) << what;
            EXPECT_LE(actual, 10 * std::cbrt(sigma * sigma) * std::fabs(g.g(g.x))) << what;
            const double deviation = sigma * std::fabs(g.g(g.x)) / std::sqrt(3.0);
            EXPECT_GE(r.report.noise, deviation / 4) << what;
            EXPECT_LE(r.report.noise, deviation * 4) << what;
            EXPECT_GT(r.report.step, 0) << what;
            EXPECT_EQ(r.report.evaluations, n.calls) << what;
        }
}

// A caller who knows the noise: the report gives it back, the error covers,
// and a noise-free function reports no noise.
TEST(Noise, ToldNoiseAndTheReport)
{
    Noisy n{[](double t) { return std::exp(t); }, 1e-8};
    const kvt_function f = {&noisy, &n};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.noise_abs = 3e-8;
    const Result told = run(f, 1.0, o);
    EXPECT_EQ(told.status, KVT_DERIV_OK);
    EXPECT_SAME(told.report.noise, 3e-8);
    EXPECT_GE(told.err, std::fabs(told.value - std::exp(1.0)));
    o.noise_abs = 0;
    o.noise_rel = 1e-8;
    const Result rel = run(f, 1.0, o);
    EXPECT_EQ(rel.status, KVT_DERIV_OK);
    EXPECT_SAME(rel.report.noise, 1e-8 * std::fabs(noisy(1.0, &n)));
    EXPECT_GE(rel.err, std::fabs(rel.value - std::exp(1.0)));

    const kvt_function smooth = {[](double t, void *) { return std::exp(t); }, nullptr};
    const Result quiet = run(smooth, 1.0, KVT_DERIV_OPTIONS_INIT);
    EXPECT_EQ(quiet.status, KVT_DERIV_OK);
    EXPECT_SAME(quiet.report.noise, 0.0);
    EXPECT_LE(std::fabs(quiet.value - std::exp(1.0)), 1e-14 * std::exp(1.0));
    EXPECT_GT(quiet.report.step, 0);
    EXPECT_LT(quiet.report.step, 1);
}

// A sum of terms that cancels to about 0 at x: its rounding is far above
// 2^-52 of its value, and a linear one must still come back with its slope.
TEST(Noise, CancellingSums)
{
    const kvt_function linear = {[](double t, void *) {
                                     const double ys[] = {0.3, 0.7, 0.1, 0.9, 0.45, 0.55};
                                     double s = (2 * t - 1) / 10;
                                     for (double y : ys)
                                         s += (2 * y - 1) / 10;
                                     return s;
                                 },
                                 nullptr};
    const Result r = run(linear, 0.5, KVT_DERIV_OPTIONS_INIT);
    EXPECT_EQ(r.status, KVT_DERIV_OK);
    EXPECT_LE(std::fabs(r.value - 0.2), 1e-12);
    EXPECT_GE(r.err, std::fabs(r.value - 0.2));
    // 4 - sum of cos over four terms near 0: a trigonometric residual.
    const kvt_function trig = {[](double t, void *) {
                                   return 4 - (std::cos(t) + std::cos(0.01) + std::cos(0.02) + std::cos(0.03));
                               },
                               nullptr};
    const Result c = run(trig, 0.04, KVT_DERIV_OPTIONS_INIT);
    EXPECT_EQ(c.status, KVT_DERIV_OK);
    EXPECT_GE(c.err, std::fabs(c.value - std::sin(0.04)));
    EXPECT_LE(std::fabs(c.value - std::sin(0.04)), 1e-9 * std::sin(0.04));
}

// Residuals r(t) = y - g(t) with y near g(x), as in least squares at a good
// fit: the difference is exact, so the values keep g's rounding (units of
// g's last place, far above 2^-52 of their own size), and at close points
// that rounding can drift in step and hide from every difference above the
// second.  First the curve fit's own residuals (y - exp(0.3 t + c) at
// t = 2.4 and 3.36, where the default call once answered 2.3e-11 off with an
// error 8 times too small), then a table of g, x, y and orders.  Every
// direction, by default and with a budget of 8 (no noise probe fits): no
// confident wrong answer (status OK with the actual error above 10 times the
// reported one); central, by default: the error covers, and where the same
// call on g alone comes within 25 units of the derivative's last place, the
// residual's comes within 100.
double ulp_of(double v)
{
    return std::nextafter(std::fabs(v), INFINITY) - std::fabs(v);
}

TEST(Noise, CancellingResiduals)
{
    struct Fit {
        double t, y;
    };
    for (int i : {30, 42}) {
        const double t = 0.08 * i;
        Fit fit{t, std::exp(0.3 * t + 0.1) + 0.02 * std::sin(7.0 * i)};
        const kvt_function f = {[](double c, void *p) {
                                    const Fit *q = static_cast<const Fit *>(p);
                                    return q->y - std::exp(0.3 * q->t + c);
                                },
                                &fit};
        const Result r = run(f, 0.1, KVT_DERIV_OPTIONS_INIT);
        const double truth = -std::exp(0.3 * t + 0.1);
        EXPECT_EQ(r.status, KVT_DERIV_OK) << "fit residual " << i;
        EXPECT_GE(r.err, std::fabs(r.value - truth)) << "fit residual " << i;
        EXPECT_LE(std::fabs(r.value - truth), 100 * ulp_of(truth)) << "fit residual " << i << ": " << r.value;
    }

    struct G {
        const char *name;
        double (*g)(double), (*d1)(double), (*d2)(double);
    };
    const G gs[] = {
        {"exp(0.72 + t)", [](double t) { return std::exp(0.72 + t); }, [](double t) { return std::exp(0.72 + t); },
         [](double t) { return std::exp(0.72 + t); }},
        {"sin", [](double t) { return std::sin(t); }, [](double t) { return std::cos(t); },
         [](double t) { return -std::sin(t); }},
        {"log", [](double t) { return std::log(t); }, [](double t) { return 1 / t; },
         [](double t) { return -1 / (t * t); }},
        {"atan", [](double t) { return std::atan(t); }, [](double t) { return 1 / (1 + t * t); },
         [](double t) { return -2 * t / ((1 + t * t) * (1 + t * t)); }},
        {"t^3 + t/2", [](double t) { return t * t * t + 0.5 * t; }, [](double t) { return 3 * t * t + 0.5; },
         [](double t) { return 6 * t; }},
    };
    struct Residual {
        const G *g;
        double y;
    };
    const auto residual = [](double t, void *p) {
        const Residual *q = static_cast<const Residual *>(p);
        return q->y - q->g->g(t);
    };
    const auto alone = [](double t, void *p) { return static_cast<const G *>(p)->g(t); };
    for (const G &g : gs)
        for (double x : {0.1, 0.37, 1.3, 2.2})
            for (double eta : {0.0, 1e-4, -2e-5, 4e-9})
                for (int order : {1, 2})
                    for (int direction : {0, 1, -1})
                        for (int budget : {0, 8}) {
                            Residual q{&g, g.g(x) * (1 + eta) + eta};
                            const kvt_function f = {residual, &q};
                            const kvt_function h = {alone, const_cast<G *>(&g)};
                            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                            o.order = order;
                            o.direction = direction;
                            o.max_evaluations = budget;
                            const Result r = run(f, x, o), a = run(h, x, o);
                            const double truth = order == 1 ? -g.d1(x) : -g.d2(x);
                            const double actual = std::fabs(r.value - truth);
                            const std::string what = std::string(g.name) + " at " + std::to_string(x) + ", y off by " +
                                                     std::to_string(eta) + ", order " + std::to_string(order) +
                                                     ", direction " + std::to_string(direction) + ", budget " +
                                                     std::to_string(budget);
                            EXPECT_TRUE(r.status != KVT_DERIV_OK || actual <= 10 * r.err)
                                << what << ": " << r.value << " +- " << r.err << " against " << truth;
                            if (direction != 0 || budget != 0)
                                continue;
                            EXPECT_EQ(r.status, KVT_DERIV_OK) << what;
                            EXPECT_GE(r.err, actual) << what << ": " << r.value << " against " << truth;
                            if (std::fabs(a.value + truth) <= 25 * ulp_of(truth)) {
                                EXPECT_LE(actual, 100 * ulp_of(truth))
                                    << what << ": " << r.value << " against " << truth;
                            }
                        }
}

// Estimates that could agree across steps only by accident: a step that
// aliases a fast oscillation, a periodic function far from 0 without a
// scale, a one-sided stencil across a kink.  Each gives a covering error or
// a status other than OK; here they all find the derivative.
TEST(Noise, NoConfidentWrongAnswers)
{
    struct Case {
        const char *name;
        double (*fn)(double);
        double x, truth;
        int direction;
        bool found;  // the derivative itself is found, not only a covering error
    };
    const auto sine = [](double t) { return std::sin(t); };
    const Case cases[] = {
        {"sin(50x) at 1, backward", [](double t) { return std::sin(50 * t); }, 1.0, 50 * std::cos(50.0), -1, true},
        {"sin(50x) at 1, forward", [](double t) { return std::sin(50 * t); }, 1.0, 50 * std::cos(50.0), 1, true},
        {"sin at 1e8", sine, 1e8, std::cos(1e8), 0, true},
        {"sin at 1e8, forward", sine, 1e8, std::cos(1e8), 1, true},
        {"x|x| at 1e-5, backward", [](double t) { return t * std::fabs(t); }, 1e-5, 2e-5, -1, true},
        {"x|x| at -1e-5, forward", [](double t) { return t * std::fabs(t); }, -1e-5, 2e-5, 1, true},
        // Spacings that are near multiples of the period: the widest probe aliases too.
        {"sin at 1e12", sine, 1e12, std::cos(1e12), 0, false},
        {"sin at 1e12, backward", sine, 1e12, std::cos(1e12), -1, false},
        {"sin at 1e12, forward", sine, 1e12, std::cos(1e12), 1, false},
        // Beyond any spacing the budget can reach: the values look like noise of their own size.
        {"sin at 1e15", sine, 1e15, std::cos(1e15), 0, false},
        {"sin at 1e100, backward", sine, 1e100, std::cos(1e100), -1, false},
    };
    for (const Case &c : cases) {
        const kvt_function f = {[](double t, void *p) { return reinterpret_cast<double (*)(double)>(p)(t); },
                                reinterpret_cast<void *>(c.fn)};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.direction = c.direction;
        const Result r = run(f, c.x, o);
        const double actual = std::fabs(r.value - c.truth);
        EXPECT_TRUE(r.status != KVT_DERIV_OK || r.err >= actual)
            << c.name << ": " << r.value << " +- " << r.err << " against " << c.truth;
        if (c.found) {
            EXPECT_LE(actual, 1e-8 * std::fabs(c.truth)) << c.name << ": " << r.value << " against " << c.truth;
        }
    }
}

// Values on a grid: a smooth g printed with a few decimals and read back.
// Each case was once confidently wrong (status OK, the error 10^5 to 10^13
// times below the actual one): a probe inside one tread (all values equal),
// values in step with the grid at one spacing (an exact straight line) and
// at the next at another slope, restarts that shrank into a tread.  The
// answer covers the slope of g or is not OK; told the noise (the quantum
// over sqrt 12) it covers.
struct Printed {
    double (*g)(double);
    int digits;
};
double printed(double t, void *p)
{
    const Printed *q = static_cast<const Printed *>(p);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", q->digits, q->g(t));
    return std::strtod(buf, nullptr);
}

TEST(Noise, StaircasesAreNeverConfidentlyWrong)
{
    struct Case {
        const char *name;
        double (*g)(double), (*d)(double);
        int digits;
        double x;
        bool found = true;  // the slope found to what the grid allows, sqrt(q) (q = 10^-digits)
    };
    const auto sine = [](double t) { return std::sin(t); };
    const auto cosine = [](double t) { return std::cos(t); };
    const auto xexp = [](double t) { return t * std::exp(-t); };
    const auto dxexp = [](double t) { return (1 - t) * std::exp(-t); };
    const auto atan_ = [](double t) { return std::atan(t); };
    const auto datan = [](double t) { return 1 / (1 + t * t); };
    const auto log1 = [](double t) { return std::log1p(t * t); };
    const auto dlog1 = [](double t) { return 2 * t / (1 + t * t); };
    const Case cases[] = {
        {"%.4f sin at 2.2 (flat, then in step)", sine, cosine, 4, 2.2000000000000002},
        {"%.6f sin at 2.875 (in step twice)", sine, cosine, 6, 2.875},
        {"%.6f sin at 0.25801 (in step twice)", sine, cosine, 6, 0.25801000000000002},
        {"%.8f sin at 1.15 (in step)", sine, cosine, 8, 1.1500000000000001},
        {"%.3f cos at 1.3239 (flat)", cosine, [](double t) { return -std::sin(t); }, 3, 1.3239000000000001},
        {"%.4f x e^-x at 0.85 (flat twice)", xexp, dxexp, 4, 0.84999999999999998},
        {"%.6f x e^-x at 1.525 (flat, then in step)", xexp, dxexp, 6, 1.5250000000000001},
        {"%.5f atan at 0.8674 (flat, then in step)", atan_, datan, 5, 0.86740000000000006},
        {"%.4f log(1+x^2) at 0.1 (a step in the probe)", log1, dlog1, 4, 0.1},
        {"%.3f e^(x/3) at 0.411 (a restart into a tread)", [](double t) { return std::exp(t / 3); },
         [](double t) { return std::exp(t / 3) / 3; }, 3, 0.41099999999999998, false},
        {"%.5f cos at 1.99962 (a restart into a tread)", cosine, [](double t) { return -std::sin(t); }, 5, 1.99962},
    };
    for (const Case &c : cases)
        for (int told = 0; told < 2; ++told) {
            Printed p{c.g, c.digits};
            const kvt_function f = {printed, &p};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            if (told)
                o.noise_abs = std::pow(10.0, -c.digits) / std::sqrt(12.0);
            const Result r = run(f, c.x, o);
            const double actual = std::fabs(r.value - c.d(c.x));
            EXPECT_TRUE(r.status != KVT_DERIV_OK || r.err >= actual)
                << c.name << (told ? ", told" : "") << ": " << r.value << " +- " << r.err << " against "
                << c.d(c.x);
            if (told) {
                EXPECT_GE(r.err, actual) << c.name;
            }
            // A difference across steps of the quantum q has an error of
            // order sqrt(q |g''|).
            if (c.found) {
                EXPECT_LE(actual, std::sqrt(std::pow(10.0, -c.digits)))
                    << c.name << (told ? ", told" : "") << ": " << r.value << " +- " << r.err << " against "
                    << c.d(c.x);
            }
        }
}

// A function exactly linear about x, beside a kink farther away, still
// converges: its exactly repeated quotients after a restart are f's own,
// and a probe widened from a straight line that reaches the kink does not
// take it for noise.
TEST(Noise, LinearPiecesStillConverge)
{
    const kvt_function f = {[](double t, void *) { return std::fabs(t); }, nullptr};
    const struct {
        double x;
        int order, direction;
        double want;
    } cases[] = {{0.1, 2, 0, 0.0}, {1.3e-6, 1, 0, 1.0}, {-1.3e-6, 1, 0, -1.0}, {1.3e-5, 1, 0, 1.0},
                 {-1.3e-6, 1, 1, -1.0}, {-1.3e-4, 1, 1, -1.0}};
    for (const auto &c : cases) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.order = c.order;
        o.direction = c.direction;
        const Result r = run(f, c.x, o);
        EXPECT_EQ(r.status, KVT_DERIV_OK) << c.x << " order " << c.order << " direction " << c.direction;
        EXPECT_LE(std::fabs(r.value - c.want), 1e-12) << c.x << " order " << c.order << " direction " << c.direction;
        EXPECT_GE(r.err, std::fabs(r.value - c.want)) << c.x;
        EXPECT_LT(r.err, 1e-6) << c.x;
    }
}

// f: R^2 -> R^3 whose middle value is NaN everywhere, or noisy: the other
// values' entries and errors keep the bits they have alone.
struct Vec {
    int middle;  // 0 smooth, 1 NaN, 2 noisy
};
double first_value(const double *x) { return std::exp(x[0]) * std::sin(x[1]); }
double last_value(const double *x) { return x[0] * x[0] * x[1] + std::cos(x[0] - x[1]); }
void vec3(const double *x, double *fx, void *p)
{
    const int middle = static_cast<const Vec *>(p)->middle;
    fx[0] = first_value(x);
    const double s = std::log(1 + x[0] * x[0]) + x[1];
    fx[1] = middle == 1 ? NAN : (middle == 2 ? s * (1 + 1e-6 * unit_noise(x[0] + 3 * x[1])) : s);
    fx[2] = last_value(x);
}

TEST(Noise, OneValueDoesNotDisturbTheOthers)
{
    const double x[2] = {0.4, 1.3};
    for (int method : {KVT_DERIV_METHOD_ADAPTIVE, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD}) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = method;
        // Each of the two smooth values alone.
        double alone[2][2], alone_err[2][2];
        for (int v = 0; v < 2; ++v) {
            const kvt_multifunction one = {
                [](const double *p, double *fx, void *which) {
                    fx[0] = *static_cast<int *>(which) == 0 ? first_value(p) : last_value(p);
                },
                nullptr, 2, 1, &v};
            std::vector<double> work(kvt_deriv_jacobian_work_size(&one, &o));
            kvt_deriv_jacobian(&one, x, &o, alone[v], alone_err[v], work.data(), work.size());
        }
        for (int middle : {0, 1, 2, 3, 4, 5}) {  /* 3 .. 5: the same through a batch function */
            Vec p{middle % 3};
            kvt_multifunction f = {&vec3, nullptr, 2, 3, &p};
            if (middle >= 3) {
                f.function = nullptr;
                f.batch = [](std::size_t count, const double *xs, double *fx, void *q) {
                    for (std::size_t c = 0; c < count; ++c)
                        vec3(xs + 2 * c, fx + 3 * c, q);
                };
            }
            std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o));
            double J[6], E[6];
            kvt_deriv_report rep;
            o.report = &rep;
            const int status = kvt_deriv_jacobian(&f, x, &o, J, E, work.data(), work.size());
            o.report = nullptr;
            for (int j = 0; j < 2; ++j) {
                EXPECT_SAME(J[j], alone[0][j]) << "method " << method << ", middle " << middle;
                EXPECT_SAME(E[j], alone_err[0][j]) << "method " << method << ", middle " << middle;
                EXPECT_SAME(J[4 + j], alone[1][j]) << "method " << method << ", middle " << middle;
                EXPECT_SAME(E[4 + j], alone_err[1][j]) << "method " << method << ", middle " << middle;
            }
            if (middle % 3 == 1) {
                EXPECT_EQ(status, KVT_DERIV_EDOMAIN);
                EXPECT_TRUE(std::isnan(J[2]) && std::isnan(J[3]));
            }
            if (middle % 3 == 2 && method == KVT_DERIV_METHOD_ADAPTIVE) {
                // d/dx0 of the noisy value: 2 x0 / (1 + x0^2), its error covering.
                const double truth = 2 * x[0] / (1 + x[0] * x[0]);
                EXPECT_EQ(status, KVT_DERIV_OK);
                EXPECT_GE(E[2], std::fabs(J[2] - truth));
                EXPECT_GE(E[3], std::fabs(J[3] - 1.0));
                EXPECT_GT(rep.noise, 1e-8);
            }
        }
    }
}

// The complex step at a caller's step long enough for its truncation to
// matter measures it with a second value at h/2: the error covers.
TEST(Noise, ComplexStepWithALongStepCovers)
{
    const kvt_complex_function f = {[](const kvt_complex *z, kvt_complex *fz, void *) { *fz = std::sin(*z); },
                                    nullptr};
    for (double h : {0.5, 1e-2, 1e-4}) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.step = h;
        kvt_deriv_report rep;
        o.report = &rep;
        double r, e;
        EXPECT_EQ(kvt_deriv_complex_step(&f, 1.0, &o, &r, &e), KVT_DERIV_OK);
        EXPECT_GE(e, std::fabs(r - std::cos(1.0))) << "h = " << h;
        EXPECT_LE(e, 4 * std::fabs(r - std::cos(1.0))) << "h = " << h;
        EXPECT_EQ(rep.evaluations, 2) << "h = " << h;
    }
}

// ---- The checker on correct Jacobians of least-squares residuals whose
// terms cancel (at their solutions above all), and its reach: an entry off
// by 1e-8 relative in a row where it is not negligible is flagged.

using kvt_residuals::Residual;
using kvt_residuals::residuals;

struct Checked {
    kvt_deriv_check report;
    std::vector<kvt_deriv_check_entry> entries;
};

Checked check(const Residual &res, const double *x, const std::vector<double> &J)
{
    const kvt_multifunction f = {[](const double *p, double *r, void *q) {
                                     const Residual *rr = static_cast<const Residual *>(q);
                                     rr->f(p, r, rr->n, rr->m);
                                 },
                                 nullptr, res.n, res.m, const_cast<Residual *>(&res)};
    std::vector<double> work(kvt_deriv_check_jacobian_work_size(&f, nullptr));
    Checked c;
    c.entries.resize(res.n * res.m);
    kvt_deriv_check_jacobian(&f, x, J.data(), nullptr, &c.report, c.entries.data(), work.data(), work.size());
    return c;
}

TEST(Noise, CheckerOnCancellingResiduals)
{
    for (const Residual &res : residuals)
        for (const std::vector<double> &x : res.points) {
            std::vector<double> J(res.n * res.m);
            res.J(x.data(), J.data(), res.n, res.m);
            const Checked c = check(res, x.data(), J);
            EXPECT_EQ(c.report.wrong, 0u) << res.name << " at x0 = " << x[0] << ": worst ratio "
                                          << c.report.worst_ratio << " at (" << c.report.worst_row << ", "
                                          << c.report.worst_column << ")";
            // Reach: each row's largest entry off by 1e-8 relative is found.
            for (std::size_t i = 0; i < res.m; ++i) {
                std::size_t big = 0;
                for (std::size_t j = 1; j < res.n; ++j)
                    if (std::fabs(J[i * res.n + j]) > std::fabs(J[i * res.n + big]))
                        big = j;
                std::vector<double> broken = J;
                broken[i * res.n + big] *= 1 + 1e-8;
                const Checked b = check(res, x.data(), broken);
                EXPECT_EQ(b.entries[i * res.n + big].verdict, KVT_DERIV_CHECK_WRONG)
                    << res.name << " at x0 = " << x[0] << ", entry (" << i << ", " << big << "): ratio "
                    << b.entries[i * res.n + big].ratio;
            }
        }
}

} // namespace

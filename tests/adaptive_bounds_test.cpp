// SPDX-License-Identifier: MIT
// The adaptive method's error against the truth: it covers the actual error
// where the tableau met an early, false convergence (every case below was
// once returned with an error the actual one exceeded, some by 10^15), and
// it is no more than 100 times what the samples allow (the larger of the
// actual error and the best a fixed step attains) on cancelling formulas
// whose noise near x is far above their noise at the search's steps.  And
// the measured noise is still carried where it is there: noisy values and
// values on a grid stay covered.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.h"
#include "support.hpp"

namespace {

using kvt_test::bits;
using kvt_test::show;

double call_plain(double t, void *p) { return reinterpret_cast<double (*)(double)>(p)(t); }

struct Outcome {
    int status;
    double value, err;
};

Outcome adaptive(double (*g)(double), double x, int order, int direction, int budget = 0)
{
    const kvt_function f = {call_plain, reinterpret_cast<void *>(g)};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.order = order;
    o.direction = direction;
    o.max_evaluations = budget;
    Outcome r{};
    r.status = kvt_deriv_adaptive(&f, x, &o, &r.value, &r.err);
    return r;
}

// The k-th derivative of exp(-1/x^2): P_k(1/x) exp(-1/x^2), with P_0 = 1 and
// P_{k+1}(y) = 2 y^3 P_k(y) - y^2 P_k'(y), in long double.
double exp_inverse_square(int k, double x)
{
    long double c[16] = {1};
    int degree = 0;
    for (int j = 0; j < k; ++j) {
        long double n[16] = {0};
        for (int i = 0; i <= degree; ++i) {
            n[i + 3] += 2 * c[i];
            if (i > 0)
                n[i + 1] -= i * c[i];
        }
        degree += 3;
        for (int i = 0; i <= degree; ++i)
            c[i] = n[i];
    }
    const long double y = 1.0L / x;
    long double p = 0, power = 1;
    for (int i = 0; i <= degree; ++i) {
        p += c[i] * power;
        power *= y;
    }
    return static_cast<double>(p * std::exp(-y * y));
}

// The k-th derivative of sin: sin(x + k pi/2).
double sine_derivative(int k, double x)
{
    const long double s = std::sin(static_cast<long double>(x)), c = std::cos(static_cast<long double>(x));
    const long double d[4] = {s, c, -s, -c};
    return static_cast<double>(d[k % 4]);
}

TEST(AdaptiveBounds, EarlyConvergenceIsCovered)
{
    struct Case {
        const char *name;
        double (*g)(double);
        double x;
        int order, direction, budget;
        double truth;
    };
    const auto e = [](double t) { return std::exp(-1 / (t * t)); };
    const auto s = [](double t) { return std::sin(t); };
    const Case cases[] = {
        {"exp(-1/x^2)'' at 0.61, forward", e, 0.61, 2, 1, 0, exp_inverse_square(2, 0.61)},
        {"exp(-1/x^2)'' at 0.47, backward", e, 0.47, 2, -1, 0, exp_inverse_square(2, 0.47)},
        {"exp(-1/x^2)''' at 0.63, backward", e, 0.63, 3, -1, 0, exp_inverse_square(3, 0.63)},
        {"exp(-1/x^2)''' at 0.67, forward", e, 0.67, 3, 1, 0, exp_inverse_square(3, 0.67)},
        {"exp(-1/x^2)'''' at 0.76, backward", e, 0.76, 4, -1, 0, exp_inverse_square(4, 0.76)},
        {"exp(-1/x^2)'''' at 0.73, forward", e, 0.73, 4, 1, 0, exp_inverse_square(4, 0.73)},
        {"sin'' at 0.1, backward", s, 0.1, 2, -1, 0, sine_derivative(2, 0.1)},
        {"sin'' at 3, forward", s, 3.0, 2, 1, 0, sine_derivative(2, 3.0)},
        {"sin'''' at 1e6, forward", s, 1e6, 4, 1, 0, sine_derivative(4, 1e6)},
        // A kink at 0, 0.1 away: 12.8 +- 3.4e-14 once.
        {"|x|'' at 0.1, backward, 8 evaluations", [](double t) { return std::fabs(t); }, 0.1, 2, -1, 8, 0.0},
    };
    for (const Case &c : cases) {
        const Outcome r = adaptive(c.g, c.x, c.order, c.direction, c.budget);
        const double actual = std::fabs(r.value - c.truth);
        EXPECT_GE(r.err, actual) << c.name << ": " << show(r.value) << " +- " << show(r.err) << " against "
                                 << show(c.truth);
    }
}

// The smallest error a fixed step 2^-q attains, q = 1 .. 45, with the
// central difference of order 2 and its Richardson step (order 4), taken
// over two neighbouring steps so that a step whose error vanishes by chance
// does not set the mark.
double best_fixed_step(double (*g)(double), double x, double truth)
{
    double best = HUGE_VAL, plain_before = NAN, rich_before = NAN;
    for (int q = 1; q <= 45; ++q) {
        const double h = std::ldexp(1.0, -q);
        const double a = (g(x + h) - g(x - h)) / (2 * h);
        const double b = (g(x + h / 2) - g(x - h / 2)) / h;
        const double plain = std::fabs(a - truth), rich = std::fabs(b + (b - a) / 3 - truth);
        if (!std::isnan(plain_before))
            best = std::min(best, std::max(plain, plain_before));
        if (!std::isnan(rich_before))
            best = std::min(best, std::max(rich, rich_before));
        plain_before = plain;
        rich_before = rich;
    }
    return best;
}

TEST(AdaptiveBounds, CancellingFormulasAreBoundedByWhatTheirSamplesAllow)
{
    // (1 - cos x)/x^2 = 1/2 - x^2/24 + x^4/720 - ...: f' = -x/12 + x^3/180 - ...
    // (e^x - 1 - x)/x^2 = sum x^n/(n+2)!: f' = 1/6 + x/12 + x^2/40 + x^3/180 + ...
    // Near 0 their values carry a rounding of 2^-53/x^2, which the noise
    // probe (at 2^-20 of the scale from x) measures and the tableau's
    // samples, 2^-4 and more away, do not have: a bound of 10^6 times the
    // actual error, once.
    struct Case {
        const char *name;
        double (*g)(double);
        double x, truth;
    };
    double (*const one_minus_cos)(double) = [](double t) { return (1 - std::cos(t)) / (t * t); };
    const auto exp_minus = [](double t) { return (std::exp(t) - 1 - t) / (t * t); };
    const auto cos_truth = [](double x) { return -x / 12 + x * x * x / 180; };
    const auto exp_truth = [](double x) { return 1.0 / 6 + x / 12 + x * x / 40 + x * x * x / 180; };
    const Case cases[] = {
        // Here the quiet rows' moves were small by chance, below the
        // rounding of the samples at the entry's shortest step (2^-4 away,
        // 2^-53/2^-8 a value): 7.5e-14 against a bound of 6.1e-14, once.
        {"(1-cos x)/x^2 at 1e-4", one_minus_cos, 1e-4, cos_truth(1e-4)},
        {"(1-cos x)/x^2 at -1e-4", one_minus_cos, -1e-4, cos_truth(-1e-4)},
        {"(1-cos x)/x^2 at 2e-5", one_minus_cos, 2e-5, cos_truth(2e-5)},
        {"(1-cos x)/x^2 at 4e-6", one_minus_cos, 4e-6, cos_truth(4e-6)},
        {"(1-cos x)/x^2 at -7e-6", one_minus_cos, -7e-6, cos_truth(-7e-6)},
        {"(e^x-1-x)/x^2 at 3e-5", exp_minus, 3e-5, exp_truth(3e-5)},
    };
    for (const Case &c : cases) {
        const Outcome r = adaptive(c.g, c.x, 1, 0);
        const double actual = std::fabs(r.value - c.truth);
        const double allowed = std::max(actual, best_fixed_step(c.g, c.x, c.truth));
        SCOPED_TRACE(std::string(c.name) + ": " + show(r.value) + " +- " + show(r.err) + " against " +
                     show(c.truth) + ", a fixed step's best " + show(allowed));
        EXPECT_EQ(r.status, KVT_DERIV_OK);
        EXPECT_GE(r.err, actual);
        EXPECT_LE(r.err, 100 * allowed);
    }
    // Where the moves of the extrapolated value do not shrink fast, they
    // sample a rounding smaller than the one measured, not its absence:
    // (1 - cos x)/x^2'' = -1/12 + x^2/60 - x^4/1344 + ..., backward.
    const double x = 0.0007612255042662043;
    const kvt_function f = {call_plain, reinterpret_cast<void *>(+one_minus_cos)};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.order = 2;
    o.direction = -1;
    double value, err;
    kvt_deriv_adaptive(&f, x, &o, &value, &err);
    const long double X = x;
    const double truth = static_cast<double>(-1.0L / 12 + X * X / 60 - X * X * X * X / 1344);
    EXPECT_GE(err, std::fabs(value - truth)) << show(value) << " +- " << show(err) << " against " << show(truth);
}

// The same formula where the search stops on its extrapolated value's
// moves, in either direction and at order 2: the error from the moves (twice
// the last where they shrink by 4 or more, else four times the larger) and
// the noise at the samples both count; each case falls short without the
// first.
TEST(AdaptiveBounds, CancellingFormulasKeepTheirMovesInTheError)
{
    struct Case {
        double x;
        int order, direction;
    };
    const Case cases[] = {
        {1e-6, 1, 0},
        {0.00091, 1, -1},
        {8.1999999999999977e-06, 2, -1},
        {8.1999999999999977e-06, 2, 1},
    };
    double (*const one_minus_cos)(double) = [](double t) { return (1 - std::cos(t)) / (t * t); };
    for (const Case &c : cases) {
        // (1 - cos x)/x^2 = 1/2 - x^2/24 + x^4/720 - x^6/40320 + ...
        const long double X = c.x;
        const double truth = c.order == 1 ? static_cast<double>(-X / 12 + X * X * X / 180 - X * X * X * X * X / 6720)
                                          : static_cast<double>(-1.0L / 12 + X * X / 60 - X * X * X * X / 1344);
        const Outcome r = adaptive(one_minus_cos, c.x, c.order, c.direction);
        EXPECT_GE(r.err, std::fabs(r.value - truth)) << show(c.x) << " order " << c.order << " direction "
                                                     << c.direction << ": " << show(r.value) << " +- "
                                                     << show(r.err) << " against " << show(truth);
    }
}

// Functions computed by algorithms whose own rounding or discretisation
// varies with the argument: the error covers the distance to the
// derivative of f as computed.
//
// y' = -p y, y(0) = 1, integrated to 1 by the classical Runge-Kutta method
// in ceil(8 p) equal steps: the step count, and with it the integrator's
// error, jumps at every multiple of 1/8, 0.01 or 0.005 from x; between
// jumps y(1) = R(-p/n)^n, R(z) = 1 + z + z^2/2 + z^3/6 + z^4/24.
int rk4_steps(double p) { return static_cast<int>(std::ceil(8 * p)); }
double rk4(double p)
{
    const int n = rk4_steps(p);
    const double h = 1.0 / n;
    double y = 1;
    for (int i = 0; i < n; ++i) {
        const double k1 = -p * y, k2 = -p * (y + h / 2 * k1), k3 = -p * (y + h / 2 * k2), k4 = -p * (y + h * k3);
        y = y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
    }
    return y;
}
double rk4_derivative(double p)
{
    const int n = rk4_steps(p);
    const long double z = -static_cast<long double>(p) / n;
    const long double R = 1 + z * (1 + z * (0.5L + z * (1.0L / 6 + z / 24)));
    const long double dR = 1 + z * (1 + z * (0.5L + z / 6));
    return static_cast<double>(-std::pow(R, n - 1) * dR);
}

TEST(AdaptiveBounds, ComputedFunctionsAreCovered)
{
    struct Case {
        const char *name;
        double (*g)(double);
        double x, truth;
    };
    // log(1 + x)/x with 1 + x rounded: offsets from x that are multiples of
    // 2^-52 keep x's rounding of 1 + x, so that a probe at such offsets
    // sees no noise; f' = -1/2 + 2x/3 - 3x^2/4 + ...
    double (*const log_ratio)(double) = [](double t) { return std::log(1 + t) / t; };
    const auto log_truth = [](double x) { return -0.5 + 2 * x / 3 - 0.75 * x * x; };
    const Case cases[] = {
        {"RK4 in ceil(8p) steps at 0.74", rk4, 0.74, rk4_derivative(0.74)},
        {"RK4 in ceil(8p) steps at 0.76", rk4, 0.76, rk4_derivative(0.76)},
        {"RK4 in ceil(8p) steps at 0.99", rk4, 0.99, rk4_derivative(0.99)},
        {"RK4 in ceil(8p) steps at 1.245", rk4, 1.245, rk4_derivative(1.245)},
        {"RK4 in ceil(8p) steps at 0.62 (a jump 0.005 away)", rk4, 0.62, rk4_derivative(0.62)},
        {"log(1+x)/x at 1e-6", log_ratio, 1e-6, log_truth(1e-6)},
        {"log(1+x)/x at 2e-6", log_ratio, 2e-6, log_truth(2e-6)},
        {"log(1+x)/x at 1e-7", log_ratio, 1e-7, log_truth(1e-7)},
    };
    for (const Case &c : cases) {
        const Outcome r = adaptive(c.g, c.x, 1, 0);
        EXPECT_EQ(r.status, KVT_DERIV_OK) << c.name;
        EXPECT_GE(r.err, std::fabs(r.value - c.truth))
            << c.name << ": " << show(r.value) << " +- " << show(r.err) << " against " << show(c.truth);
    }
}

// The noise measured again at the entry's samples is sampled like the rest:
// within the caller's budget and step, and every sample is recorded.
struct Recorder {
    std::vector<double> t;
};
double recorded_one_minus_cos(double t, void *p)
{
    static_cast<Recorder *>(p)->t.push_back(t);
    return (1 - std::cos(t)) / (t * t);
}

TEST(AdaptiveBounds, NoiseAtTheSamplesKeepsTheBudgetAndTheStep)
{
    const double x = 1e-4, truth = -x / 12 + x * x * x / 180;
    for (const double step : {0.0, 0.25, 0.0625}) {
        for (int budget = 0; budget <= 40; budget = budget == 0 ? 12 : budget + 1) {
            Recorder rec;
            const kvt_function f = {recorded_one_minus_cos, &rec};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.max_evaluations = budget;
            o.step = step;
            kvt_deriv_report rep;
            o.report = &rep;
            double value, err;
            const int status = kvt_deriv_adaptive(&f, x, &o, &value, &err);
            SCOPED_TRACE("budget " + std::to_string(budget) + ", step " + show(step));
            EXPECT_TRUE(status == KVT_DERIV_OK || status == KVT_DERIV_ETOL) << status;
            EXPECT_TRUE(std::isfinite(value) && !std::isnan(err)) << show(value) << " +- " << show(err);
            if (budget > 0) {
                EXPECT_LE(static_cast<int>(rec.t.size()), budget);
            }
            EXPECT_EQ(static_cast<long>(rec.t.size()), static_cast<long>(rep.evaluations));
            for (const double t : rec.t) {
                if (step > 0) {
                    EXPECT_LE(std::fabs(t - x), step) << show(t);
                }
            }
            if (status == KVT_DERIV_OK) {
                EXPECT_GE(err, std::fabs(value - truth)) << show(value) << " +- " << show(err);
            }
        }
    }
}

// Values printed with a few decimals and read back: the moves of the
// extrapolated value between treads say nothing of the grid's rounding,
// which stays in the error (once 6.6e-14 on an actual error of 0.025).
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

TEST(AdaptiveBounds, GridValuesKeepTheirRounding)
{
    struct Case {
        const char *name;
        double (*g)(double), (*d)(double);
        int digits;
        double x;
        int direction;
    };
    const Case cases[] = {
        {"%.3f sin at 0.4014, forward", [](double t) { return std::sin(t); }, [](double t) { return std::cos(t); }, 3,
         0.4013999999999998, 1},
        {"%.4f exp at 0.7713", [](double t) { return std::exp(t); }, [](double t) { return std::exp(t); }, 4,
         0.7713000000000007, 0},
        {"%.4f exp at 0.6617, forward", [](double t) { return std::exp(t); }, [](double t) { return std::exp(t); }, 4,
         0.6617000000000003, 1},
        // Two quotients equal: no evidence of convergence.
        {"%.7f log(1+x^2) at 0.9905, forward", [](double t) { return std::log1p(t * t); },
         [](double t) { return 2 * t / (1 + t * t); }, 7, 0.9905000000000014, 1},
    };
    for (const Case &c : cases) {
        Printed p{c.g, c.digits};
        const kvt_function f = {printed, &p};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.direction = c.direction;
        double value, err;
        kvt_deriv_adaptive(&f, c.x, &o, &value, &err);
        const double actual = std::fabs(value - c.d(c.x));
        EXPECT_GE(err, actual) << c.name << ": " << show(value) << " +- " << show(err) << " against "
                               << show(c.d(c.x));
    }
}

// u(t) in [-1, 1]: a hash of t's bits and a seed.
double unit_noise(double t, std::uint64_t seed)
{
    std::uint64_t z = (bits(t) ^ (seed * 0xd1b54a32d192ed03ULL)) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    return static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
}

struct Noisy {
    double sigma;
    std::uint64_t seed;
};

double noisy_exp(double t, void *p)
{
    const Noisy *n = static_cast<const Noisy *>(p);
    return std::exp(t) * (1 + n->sigma * unit_noise(t, n->seed));
}

TEST(AdaptiveBounds, NoiseThatIsThereStaysInTheError)
{
    // Independent noise everywhere: moves of the extrapolated value far
    // below the noise carried are chance, not absence, and do not shrink
    // the error below the actual one.  The noise is carried as a bound of
    // two standard deviations, which chance exceeds now and then: at most
    // one call in 400 is not covered, and none by a factor above 1.5.
    int calls = 0, misses = 0;
    double worst = 1;
    std::string worst_call;
    for (double sigma : {1e-14, 1e-12, 1e-10, 1e-8, 1e-6})
        for (double x : {0.3, 1.1, 2.5})
            for (int order : {1, 2})
                for (int direction : {0, 1, -1})
                    for (std::uint64_t seed = 0; seed < 16; ++seed) {
                        Noisy n{sigma, seed};
                        const kvt_function f = {noisy_exp, &n};
                        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                        o.order = order;
                        o.direction = direction;
                        double value, err;
                        kvt_deriv_adaptive(&f, x, &o, &value, &err);
                        ++calls;
                        const double actual = std::fabs(value - std::exp(x));
                        if (err >= actual)
                            continue;
                        ++misses;
                        if (!(actual <= worst * err)) {
                            worst = actual / err;
                            worst_call = "sigma " + show(sigma) + " x " + show(x) + " order " +
                                         std::to_string(order) + " direction " + std::to_string(direction) +
                                         " seed " + std::to_string(seed) + ": " + show(value) + " +- " + show(err);
                        }
                    }
    EXPECT_LE(misses * 400, calls) << misses << " of " << calls << " calls not covered";
    EXPECT_LE(worst, 1.5) << "the error understated " << worst << " times: " << worst_call;
}

} // namespace

// SPDX-License-Identifier: MIT
// Shared test fixtures: bit-exact double comparison and a recording function.
#ifndef KVT_TESTS_SUPPORT_HPP
#define KVT_TESTS_SUPPORT_HPP

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.h"

namespace kvt_test {

constexpr double eps = 0x1p-52;
constexpr double inf = HUGE_VAL;
inline const double NaN = std::nan("");

inline std::uint64_t bits(double v)
{
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline double from_bits(std::uint64_t u)
{
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// "%a [0x...]", so that a failure can be reproduced exactly.
inline std::string show(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a [0x%016llx]", v, static_cast<unsigned long long>(bits(v)));
    return buf;
}

// Same bit pattern; any NaN matches any NaN.
inline bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

inline ::testing::AssertionResult SameBits(const char *actual_expr, const char *expected_expr,
                                           double actual, double expected)
{
    if (same(actual, expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual_expr << " is " << show(actual) << ", "
                                         << expected_expr << " is " << show(expected);
}

#define EXPECT_SAME(actual, expected) EXPECT_PRED_FORMAT2(::kvt_test::SameBits, actual, expected)
#define ASSERT_SAME(actual, expected) ASSERT_PRED_FORMAT2(::kvt_test::SameBits, actual, expected)

using entry_fn = int (*)(const kvt_function *, double, double, double *, double *);

struct Entry {
    const char *name;
    entry_fn fn;
};
inline const Entry central{"central", kvt_deriv_central};
inline const Entry forward{"forward", kvt_deriv_forward};
inline const Entry backward{"backward", kvt_deriv_backward};

using real_fn = double (*)(double);

// The workhorse: logs every abscissa, checks that params arrives unchanged
// and that the caller's outputs are untouched while the library still
// evaluates, and can turn every evaluation after the n-th into NaN (which
// makes a refinement fail and so exposes the first pass).
struct Recorder {
    real_fn fn;
    int nan_after = -1;              // < 0: never
    const double *watch[2] = {};     // outputs that must still hold their sentinel
    std::vector<double> xs;
    int touched_outputs = 0;

    static constexpr std::uint64_t sentinel = 0x7ff4deadbeef0001;  // a signalling-NaN pattern

    explicit Recorder(real_fn g, int nan_after_n = -1) : fn(g), nan_after(nan_after_n) {}

    kvt_function record() { return kvt_function{&Recorder::call, this}; }

    static double call(double t, void *params);
};

inline double Recorder::call(double t, void *params)
{
    Recorder *self = static_cast<Recorder *>(params);
    self->xs.push_back(t);
    for (const double *w : self->watch)
        if (w && bits(*w) != sentinel)
            ++self->touched_outputs;
    if (self->nan_after >= 0 && static_cast<int>(self->xs.size()) > self->nan_after)
        return std::nan("");
    return self->fn(t);
}

struct Outcome {
    int status;
    double result;
    double abserr;
    std::vector<double> xs;
};

// Calls an entry point through a Recorder, with sentinels in the outputs
// checked at every evaluation.
inline Outcome run(const Entry &e, real_fn g, double x, double h, int nan_after = -1)
{
    Recorder rec(g, nan_after);
    const kvt_function f = rec.record();
    double result = from_bits(Recorder::sentinel), abserr = from_bits(Recorder::sentinel);
    rec.watch[0] = &result;
    rec.watch[1] = &abserr;
    const int status = e.fn(&f, x, h, &result, &abserr);
    EXPECT_EQ(rec.touched_outputs, 0) << e.name << ": an output was written before the last evaluation";
    return Outcome{status, result, abserr, rec.xs};
}

inline ::testing::AssertionResult SameAbscissae(const char *, const char *,
                                                const std::vector<double> &actual,
                                                const std::vector<double> &expected)
{
    bool ok = actual.size() == expected.size();
    for (std::size_t i = 0; ok && i < actual.size(); ++i)
        ok = same(actual[i], expected[i]);
    if (ok)
        return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "abscissae differ\n  actual:  ";
    for (double v : actual)
        r << show(v) << " ";
    r << "\n  expected:";
    for (double v : expected)
        r << " " << show(v);
    return r;
}

#define EXPECT_ABSCISSAE(actual, expected) \
    EXPECT_PRED_FORMAT2(::kvt_test::SameAbscissae, actual, expected)

} // namespace kvt_test

// ---- Fixtures of the contract tests (tests/*_contracts_test.cpp) ----------

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

namespace kvt_test {

// A work array followed by a guard zone: nothing may be written past the
// doubles handed to the library.
struct Guarded {
    static constexpr std::uint64_t guard = 0x7ff4deadbeef0002;  // a signalling-NaN pattern
    std::vector<double> v;
    std::size_t size;
    explicit Guarded(std::size_t n, std::size_t pad = 256) : v(n + pad, from_bits(guard)), size(n) {}
    double *data() { return v.data(); }
    bool intact() const
    {
        for (std::size_t i = size; i < v.size(); ++i)
            if (bits(v[i]) != guard)
                return false;
        return true;
    }
};

// A function of n variables with m values that logs every point it is
// asked for, through either the point or the batch path, and the size of
// each batch call.
struct PointLog {
    std::function<void(const double *x, double *fx)> g;
    std::size_t n, m;
    std::vector<std::vector<double>> points;
    std::vector<std::size_t> batch_sizes;
    PointLog(std::function<void(const double *, double *)> fn, std::size_t n_, std::size_t m_)
        : g(std::move(fn)), n(n_), m(m_)
    {
    }

    static void one(const double *x, double *fx, void *p)
    {
        auto *r = static_cast<PointLog *>(p);
        r->points.emplace_back(x, x + r->n);
        r->g(x, fx);
    }
    static void many(std::size_t count, const double *x, double *fx, void *p)
    {
        auto *r = static_cast<PointLog *>(p);
        r->batch_sizes.push_back(count);
        for (std::size_t c = 0; c < count; ++c) {
            r->points.emplace_back(x + c * r->n, x + (c + 1) * r->n);
            r->g(x + c * r->n, fx + c * r->m);
        }
    }
    kvt_multifunction point() { return kvt_multifunction{&PointLog::one, nullptr, n, m, this}; }
    kvt_multifunction batch() { return kvt_multifunction{nullptr, &PointLog::many, n, m, this}; }
    // Points asked for more than once (by bit pattern).
    std::size_t repeats() const
    {
        std::set<std::vector<std::uint64_t>> seen;
        std::size_t r = 0;
        for (const auto &p : points) {
            std::vector<std::uint64_t> b(p.size());
            for (std::size_t i = 0; i < p.size(); ++i)
                b[i] = bits(p[i]);
            r += seen.insert(b).second ? 0 : 1;
        }
        return r;
    }
};

// A vectorised function of one variable that logs every abscissa.
struct AbscissaLog {
    real_fn g;
    std::vector<double> xs;
    std::vector<std::size_t> calls;
    explicit AbscissaLog(real_fn fn) : g(fn) {}
    static void call(std::size_t count, const double *x, double *fx, void *p)
    {
        auto *r = static_cast<AbscissaLog *>(p);
        r->calls.push_back(count);
        for (std::size_t i = 0; i < count; ++i) {
            r->xs.push_back(x[i]);
            fx[i] = r->g(x[i]);
        }
    }
    static double one(double t, void *p)
    {
        auto *r = static_cast<AbscissaLog *>(p);
        r->xs.push_back(t);
        return r->g(t);
    }
    kvt_batch_function batch() { return kvt_batch_function{&AbscissaLog::call, this}; }
    kvt_function scalar() { return kvt_function{&AbscissaLog::one, this}; }
    // The abscissae as a set of bit patterns, and how many came twice.
    std::set<std::uint64_t> distinct() const
    {
        std::set<std::uint64_t> s;
        for (double t : xs)
            s.insert(bits(t));
        return s;
    }
    std::size_t repeats() const { return xs.size() - distinct().size(); }
};

} // namespace kvt_test

#endif

// SPDX-License-Identifier: MIT
// The C++ interface: any callable, the same bits as the C entry points, no
// copies, no allocation, exceptions passed through.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <kvt_deriv.hpp>

#include "support.hpp"

#include "counting_new.hpp"  // allocations: every operator new of this program, counted

namespace {

using namespace kvt_test;

double sine(double t) { return std::sin(t); }

struct CppEntry {
    const Entry *c;
    kvt::deriv_result (*cpp)(double (*)(double), double, double);
};
const CppEntry entries[] = {
    {&central, [](double (*g)(double), double x, double h) { return kvt::deriv_central(g, x, h); }},
    {&forward, [](double (*g)(double), double x, double h) { return kvt::deriv_forward(g, x, h); }},
    {&backward, [](double (*g)(double), double x, double h) { return kvt::deriv_backward(g, x, h); }},
};

// The C entry point on a plain function, for comparison.
kvt::deriv_result through_c(const Entry &e, real_fn g, double x, double h)
{
    const Outcome o = run(e, g, x, h);
    return {o.result, o.abserr};
}

#define EXPECT_SAME_RESULT(a, b)                    \
    do {                                            \
        const kvt::deriv_result a_ = (a), b_ = (b); \
        EXPECT_SAME(a_.value, b_.value);            \
        EXPECT_SAME(a_.abserr, b_.abserr);          \
    } while (0)

TEST(Cpp, SameBitsAsTheCEntryPoints)
{
    const struct { real_fn g; double x, h; } rows[] = {
        {sine, 1, 1e-2}, {sine, 1, -1e-2}, {sine, 1e6, 1e-3}, {sine, 1, 0.0}, {sine, 1, NaN},
        {[](double t) { return t * t; }, 0, 1}, {[](double t) { return 1 / t; }, 0, 1},
    };
    for (const CppEntry &e : entries)
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(e.c->name) + " " + show(r.x) + " " + show(r.h));
            EXPECT_SAME_RESULT(e.cpp(r.g, r.x, r.h), through_c(*e.c, r.g, r.x, r.h));
        }
}

struct SineObject {
    double operator()(double t) const { return std::sin(t); }
};

// A function object that can be neither copied nor moved: it can only be
// used by reference.
struct Pinned {
    int calls = 0;
    Pinned() = default;
    Pinned(const Pinned &) = delete;
    Pinned(Pinned &&) = delete;
    double operator()(double t) { return ++calls, std::sin(t); }
};

struct PinnedConst {
    PinnedConst() = default;
    PinnedConst(const PinnedConst &) = delete;
    PinnedConst(PinnedConst &&) = delete;
    double operator()(double t) const { return std::sin(t); }
};

float sine_float(float t) { return std::sin(t); }

TEST(Cpp, TakesAnyCallableAsDoubleOfDouble)
{
    const kvt::deriv_result want = through_c(central, sine, 1, 1e-2);
    const double k = 1;
    int calls = 0;
    auto captured = [k](double t) { return std::sin(k * t); };
    auto mutating = [&calls](double t) mutable { return ++calls, std::sin(t); };
    const SineObject object;
    std::function<double(double)> wrapped = sine;
    Pinned pinned;
    const PinnedConst pinned_const;

    EXPECT_SAME_RESULT(kvt::deriv_central(captured, 1, 1e-2), want);
    EXPECT_SAME_RESULT(kvt::deriv_central(mutating, 1, 1e-2), want);
    EXPECT_EQ(calls, 8);
    EXPECT_SAME_RESULT(kvt::deriv_central(sine, 1, 1e-2), want);   // a function by name
    EXPECT_SAME_RESULT(kvt::deriv_central(&sine, 1, 1e-2), want);  // and by pointer
    EXPECT_SAME_RESULT(kvt::deriv_central(object, 1, 1e-2), want);
    EXPECT_SAME_RESULT(kvt::deriv_central(SineObject{}, 1, 1e-2), want);  // a temporary
    EXPECT_SAME_RESULT(kvt::deriv_central(wrapped, 1, 1e-2), want);
    EXPECT_SAME_RESULT(kvt::deriv_central(pinned, 1, 1e-2), want);
    EXPECT_EQ(pinned.calls, 8);  // the caller's own object was called, not a copy
    EXPECT_SAME_RESULT(kvt::deriv_central(pinned_const, 1, 1e-2), want);
    EXPECT_SAME_RESULT(kvt::deriv_central(Pinned{}, 1, 1e-2), want);

    // A float function wrapped on purpose, and a long double one; generic
    // lambdas take the double itself.  (Callables that would narrow are
    // refused at compile time: narrowing_callable.cpp.)
    const kvt::deriv_result f =
        kvt::deriv_central([](double t) { return static_cast<double>(sine_float(static_cast<float>(t))); }, 1, 1e-2);
    EXPECT_NEAR(f.value, std::cos(1.0), 1e-4);
    EXPECT_NEAR(kvt::deriv_central([](long double t) { return std::sin(t); }, 1, 1e-2).value, std::cos(1.0), 1e-9);
    EXPECT_SAME_RESULT(kvt::deriv_central([](auto t) { return std::sin(t); }, 1, 1e-2), want);

    auto [value, abserr] = kvt::deriv_forward(captured, 1, 1e-2);
    EXPECT_SAME(value, through_c(forward, sine, 1, 1e-2).value);
    EXPECT_SAME(abserr, through_c(forward, sine, 1, 1e-2).abserr);
}

TEST(Cpp, AllocatesNothing)
{
#ifdef KVT_TEST_NO_NEW_REPLACEMENT
    GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
#endif
    const double k = 3;
    auto g = [k](double t) { return std::exp(k * t); };
    const long before = allocations;
    const kvt::deriv_result a = kvt::deriv_central(g, 0.5, 1e-2);
    const kvt::deriv_result b = kvt::deriv_forward(g, 0.5, 1e-2);
    const kvt::deriv_result c = kvt::deriv_backward(g, 0.5, 1e-2);
    EXPECT_EQ(allocations - before, 0);
    EXPECT_TRUE(std::isfinite(a.value + b.value + c.value));
}

struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The exception reaches the caller as thrown, and the library makes no
// evaluation after it: both in the first pass and in the refinement.
TEST(Cpp, ExceptionsPassThroughUnchanged)
{
    for (int throw_at : {1, 3, 4, 5, 8}) {
        for (const Entry *e : {&central, &forward, &backward}) {
            int calls = 0;
            auto g = [&](double t) {
                if (++calls == throw_at)
                    throw Boom("evaluation " + std::to_string(calls));
                return t * t * t;
            };
            try {
                if (e == &central)
                    kvt::deriv_central(g, 1, 0.5);
                else if (e == &forward)
                    kvt::deriv_forward(g, 1, 0.5);
                else
                    kvt::deriv_backward(g, 1, 0.5);
                ADD_FAILURE() << e->name << ": no exception at " << throw_at;
            } catch (const Boom &b) {
                EXPECT_EQ(std::string(b.what()), "evaluation " + std::to_string(throw_at));
            }
            EXPECT_EQ(calls, throw_at) << e->name;
        }
    }
}

TEST(Cpp, NestedCallsGiveASecondDerivative)
{
    int inner_calls = 0;
    auto first = [&](double t) {
        return kvt::deriv_central([&](double u) { return ++inner_calls, std::exp(u); }, t, 1e-3).value;
    };
    const kvt::deriv_result second = kvt::deriv_central(first, 0, 1e-2);
    EXPECT_NEAR(second.value, 1.0, 1e-5);
    EXPECT_GE(inner_calls, 4 * 4);
    EXPECT_LE(inner_calls, 8 * 8);

    // The same through the C interface, bit for bit.
    struct C {
        static double inner(double u, void *) { return std::exp(u); }
        static double outer(double t, void *) {
            const kvt_function f = {inner, nullptr};
            double r, e;
            kvt_deriv_central(&f, t, 1e-3, &r, &e);
            return r;
        }
    };
    const kvt_function f = {C::outer, nullptr};
    double r, e;
    kvt_deriv_central(&f, 0, 1e-2, &r, &e);
    EXPECT_SAME(second.value, r);
    EXPECT_SAME(second.abserr, e);
}

} // namespace

namespace {

// The default step is a power of two scaled to max(|x|, 1), formed without
// rounding.
TEST(Cpp, DefaultStepIsAScaledPowerOfTwo)
{
    const int kc = kvt::default_step_exponent_central, ks = kvt::default_step_exponent_one_sided;
    const struct { double x; int e; } rows[] = {
        {0.0, 0}, {-0.0, 0}, {0.5, 0}, {1.0, 0}, {1.5, 0}, {2.0, 1}, {-3.0, 1},
        {1e6, 19}, {DBL_MAX, 1023}, {kvt_test::inf, 0}, {kvt_test::NaN, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(kvt_test::show(r.x));
        EXPECT_SAME(kvt::default_step_central(r.x), std::ldexp(1.0, r.e + kc));
        EXPECT_SAME(kvt::default_step_one_sided(r.x), std::ldexp(1.0, r.e + ks));
    }
}

// The default steps' actual values and results, pinned as literals (the
// test above computes them from the same constants the header uses): at
// x = 1 and at |x| = 0.75, where max(|x|, 1) = 1 takes the step to 2^-20
// (central) and 2^-18 (one-sided).
TEST(Cpp, DefaultStepsArePinned)
{
    auto sine = [](double t) { return std::sin(t); };
    EXPECT_SAME(kvt::default_step_central(0.75), 0x1p-20);
    EXPECT_SAME(kvt::default_step_one_sided(-0.75), 0x1p-18);
    EXPECT_SAME(kvt::default_step_central(3.0), 0x1p-19);
    const struct {
        const char *what;
        kvt::deriv_result got;
        double value, abserr;
    } rows[] = {
        {"central, sin, 1", kvt::deriv_central(sine, 1.0), 0x1.14a280fad5555p-1, 0x1.58754cb46c6cfp-30},
        {"forward, sin, 1", kvt::deriv_forward(sine, 1.0), 0x1.14a280f4e8aa3p-1, 0x1.2aa12763ecc6ap-22},
        {"central, sin, 0.75", kvt::deriv_central(sine, 0.75), 0x1.769fec64d5556p-1, 0x1.1b152510fa966p-30},
        {"backward, sin, 0.75", kvt::deriv_backward(sine, 0.75), 0x1.769fec449e7a8p-1, 0x1.ee5246b83b08ap-23},
    };
    for (const auto &r : rows) {
        EXPECT_SAME(r.got.value, r.value) << r.what;
        EXPECT_SAME(r.got.abserr, r.abserr) << r.what;
    }
}

// The sign of a zero estimate: +0 from an exactly zero difference over a
// positive step, -0 over the negative step of the backward rule.
TEST(Cpp, SignOfAZeroEstimate)
{
    auto five = [](double) { return 5.0; };
    auto cosine = [](double t) { return std::cos(t); };
    EXPECT_SAME(kvt::deriv_central(five, 1.0).value, 0.0);
    EXPECT_SAME(kvt::deriv_central(cosine, 0.0).value, 0.0);
    EXPECT_SAME(kvt::deriv_forward(five, 1.0).value, 0.0);
    EXPECT_SAME(kvt::deriv_backward(five, 1.0).value, -0.0);
    EXPECT_SAME(kvt::deriv_central(five, 1.0).abserr, 0x1.ep-28);
}

TEST(Cpp, OverloadsWithoutAStepUseTheDefault)
{
    for (double x : {0.0, 1.0, -2.5, 1e6}) {
        EXPECT_SAME_RESULT(kvt::deriv_central(sine, x), kvt::deriv_central(sine, x, kvt::default_step_central(x)));
        EXPECT_SAME_RESULT(kvt::deriv_forward(sine, x), kvt::deriv_forward(sine, x, kvt::default_step_one_sided(x)));
        EXPECT_SAME_RESULT(kvt::deriv_backward(sine, x), kvt::deriv_backward(sine, x, kvt::default_step_one_sided(x)));
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// kvt_deriv_jacobian_small: kvt_deriv_jacobian's values, errors, statuses
// and evaluation counts to the bit, for every method, and its refusals
// before any evaluation.
#include <cmath>
#include <vector>

#include "support.hpp"

namespace {

using kvt_test::NaN;

// f: R^3 -> R^2, counting its calls; NaN where x0 > nan_above.
struct Rec {
    long calls = 0;
    // The default of infinity turns the NaN off, since no x0 is greater than it.
    double nan_above = HUGE_VAL;
};
// params must point to a live Rec, because the count goes up before the values are computed. Both
// values are finite at the finite test points unless nan_above triggers.
void f3(const double *x, double *fx, void *p)
{
    Rec &r = *static_cast<Rec *>(p);
    ++r.calls;
    fx[0] = std::sin(x[0]) * x[1] + std::exp(x[2]);
    // The comparison is strict: with x0 = 0.5 and nan_above = 0.5, f(x) itself stays finite and
    // only samples that raise x0 give NaN.
    fx[1] = x[0] > r.nan_above ? NaN : x[0] * x[0] - std::log1p(x[2] * x[2]);
}

struct Outcome {
    std::vector<double> J, E;
    int status;
    long calls;
    kvt_deriv_report report;
};

// Takes an entry point together with its own work size function, so both routines run through
// identical setup. The options come by value, so setting the report pointer leaves the caller's
// copy alone. work_short must not exceed the size returned, or the length passed would wrap
// around.
template <class Call, class Size>
Outcome run(Call call, Size size, const double *x, kvt_deriv_options o, double nan_above, bool with_errors = true,
        long work_short = 0)
{
    Rec rec;
    rec.nan_above = nan_above;
    const kvt_multifunction f{&f3, nullptr, 3, 2, &rec};
    // The 7.0 fill marks entries the call never wrote: a refusal that left one in place would fail
    // the isnan checks.
    Outcome r{std::vector<double>(6, 7.0), std::vector<double>(6, 7.0), 0, 0, {}};
    o.report = &r.report;
    // The extra element keeps work.data() pointing at real storage even when the size function
    // returns 0; it is not counted in the length passed below.
    std::vector<double> work(size(&f, &o) + 1);
    r.status = call(&f, x, &o, r.J.data(), with_errors ? r.E.data() : nullptr, work.data(),
                    work.size() - 1 - static_cast<std::size_t>(work_short));
    r.calls = rec.calls;
    return r;
}

Outcome small(const double *x, const kvt_deriv_options &o, double nan_above = HUGE_VAL, bool errors = true, long short_by = 0)
{
    return run(kvt_deriv_jacobian_small, kvt_deriv_jacobian_small_work_size, x, o, nan_above, errors, short_by);
}
Outcome general(const double *x, const kvt_deriv_options &o, double nan_above = HUGE_VAL, bool errors = true)
{
    return run(kvt_deriv_jacobian, kvt_deriv_jacobian_work_size, x, o, nan_above, errors);
}

TEST(JacobianSmall, SameBitsAsTheJacobian)
{
    // These bounds touch the test point: x0 = 0.5 has no room above, x1 = 1.25 has none below, and
    // x2 is free both ways.
    const double ub[3] = {0.5, HUGE_VAL, HUGE_VAL}, lb[3] = {-HUGE_VAL, 1.25, -HUGE_VAL};
    const double scales[3] = {0, 4.0, 1e-3};
    const double fx_wrong[2] = {100.0, -100.0};  // stands for f(x) under FORWARD, whatever it holds
    struct Case {
        const char *what;
        int method, direction;
        const double *upper, *lower, *scales, *fx;
        double rel_tol, nan_above;
    };
    const Case cases[] = {
        {"central", KVT_DERIV_METHOD_CENTRAL, 0, nullptr, nullptr, nullptr, nullptr, 0, HUGE_VAL},
        {"forward", KVT_DERIV_METHOD_FORWARD, 0, nullptr, nullptr, nullptr, nullptr, 0, HUGE_VAL},
        {"backward", KVT_DERIV_METHOD_FORWARD, -1, nullptr, nullptr, nullptr, nullptr, 0, HUGE_VAL},
        {"forward, fx given", KVT_DERIV_METHOD_FORWARD, 0, nullptr, nullptr, nullptr, fx_wrong, 0, HUGE_VAL},
        {"central at bounds", KVT_DERIV_METHOD_CENTRAL, 0, ub, lb, nullptr, nullptr, 0, HUGE_VAL},
        {"forward at bounds", KVT_DERIV_METHOD_FORWARD, 0, ub, lb, nullptr, nullptr, 0, HUGE_VAL},
        {"central at bounds, fx given (not used)", KVT_DERIV_METHOD_CENTRAL, 0, ub, lb, nullptr, fx_wrong, 0,
         HUGE_VAL},
        {"central, scales", KVT_DERIV_METHOD_CENTRAL, 0, nullptr, nullptr, scales, nullptr, 0, HUGE_VAL},
        {"central, a tolerance", KVT_DERIV_METHOD_CENTRAL, 0, nullptr, nullptr, nullptr, nullptr, 1e-12, HUGE_VAL},
        {"central, NaN samples", KVT_DERIV_METHOD_CENTRAL, 0, nullptr, nullptr, nullptr, nullptr, 0, 0.5},
        {"forward, NaN samples", KVT_DERIV_METHOD_FORWARD, 0, nullptr, nullptr, nullptr, nullptr, 0, 0.5},
        {"adaptive", KVT_DERIV_METHOD_ADAPTIVE, 0, nullptr, nullptr, nullptr, nullptr, 0, HUGE_VAL},
    };
    const double x[3] = {0.5, 1.25, -0.75};
    for (const Case &k : cases)
        for (const bool errors : {true, false}) {
            SCOPED_TRACE(k.what);
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = k.method;
            o.direction = k.direction;
            o.upper_bounds = k.upper;
            o.lower_bounds = k.lower;
            o.scales = k.scales;
            o.fx = k.fx;
            o.rel_tol = k.rel_tol;
            // Each run has its own Rec, so the two call counts are independent.
            const Outcome a = small(x, o, k.nan_above, errors), b = general(x, o, k.nan_above, errors);
            EXPECT_EQ(a.status, b.status);
            EXPECT_EQ(a.calls, b.calls);
            EXPECT_EQ(a.report.evaluations, b.report.evaluations);
            EXPECT_EQ(a.report.status, a.status);
            for (std::size_t e = 0; e < 6; ++e) {
                // Plain equality would not do here, as the NaN rows can put NaN in J and NaN never
                // equals itself.
                EXPECT_SAME(a.J[e], b.J[e]);
                // Without errors E was passed as null, so both vectors still hold only their fill.
                if (errors) {
                    EXPECT_SAME(a.E[e], b.E[e]);
                }
            }
        }
    // The statuses the table reaches, so that it covers them.
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    EXPECT_EQ(small(x, o, 0.5).status, KVT_DERIV_EDOMAIN);
    o.rel_tol = 1e-12;
    EXPECT_EQ(small(x, o).status, KVT_DERIV_ETOL);
    // o is reused from here on, so the tolerance is cleared before the counts are checked.
    o.rel_tol = 0;
    o.method = KVT_DERIV_METHOD_FORWARD;
    // With n = 3 this is one call at x and one per variable, 1 + 3.
    EXPECT_EQ(small(x, o, HUGE_VAL, false).calls, 4);  // n + 1
    // Asking for errors costs a second sample per variable, 1 + 2 * 3.
    EXPECT_EQ(small(x, o).calls, 7);                   // measured errors: 2n + 1
    o.fx = fx_wrong;
    // A supplied fx replaces the call at x, so each count drops by one: 4 to 3 here, 7 to 6 below.
    EXPECT_EQ(small(x, o, HUGE_VAL, false).calls, 3);
    EXPECT_EQ(small(x, o).calls, 6);
}

// Refusals: the argument named, every output NaN, nothing evaluated.
TEST(JacobianSmall, RefusesBeforeEvaluating)
{
    const double x[3] = {0.5, 1.25, -0.75}, bad_x[3] = {0.5, NaN, 0};
    const double ub[3] = {0.25, 1, 1};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    struct Case {
        const char *what;
        const double *x;
        kvt_deriv_options o;
        long short_by;
        int argument;
    };
    // Each copy differs from the valid o in one setting, so the argument reported can be traced to
    // that setting alone.
    kvt_deriv_options order = o, method = o, bounds = o, step = o;
    order.order = 2;
    method.method = 7;
    bounds.upper_bounds = ub;
    step.step = -1;
    const Case cases[] = {
        {"x not finite", bad_x, o, 0, KVT_DERIV_ARG_X},
        {"order 2", x, order, 0, KVT_DERIV_ARG_ORDER},
        {"method", x, method, 0, KVT_DERIV_ARG_METHOD},
        {"x above its bound", x, bounds, 0, KVT_DERIV_ARG_X},
        {"step", x, step, 0, KVT_DERIV_ARG_STEP},
        {"work short", x, o, 1, KVT_DERIV_ARG_WORK},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const Outcome r = small(k.x, k.o, HUGE_VAL, true, k.short_by);
        EXPECT_EQ(r.status, KVT_DERIV_EINVAL);
        EXPECT_EQ(r.report.argument, k.argument);
        EXPECT_EQ(r.calls, 0);
        for (std::size_t e = 0; e < 6; ++e) {
            EXPECT_TRUE(std::isnan(r.J[e]));
            EXPECT_TRUE(std::isnan(r.E[e]));
        }
    }
    // These calls bypass run(), which cannot pass a null function or a null J.
    kvt_deriv_report rep{};
    o.report = &rep;
    // 64 doubles exceed the 40 this shape needs, so the work length is not what gets refused.
    double J[6], work[64];
    EXPECT_EQ(kvt_deriv_jacobian_small(nullptr, x, &o, J, nullptr, work, 64), KVT_DERIV_EINVAL);
    EXPECT_EQ(rep.argument, KVT_DERIV_ARG_FUNCTION);
    // The null params double as a check, since f3 would dereference them if it were called.
    const kvt_multifunction f{&f3, nullptr, 3, 2, nullptr};
    EXPECT_EQ(kvt_deriv_jacobian_small(&f, x, &o, nullptr, nullptr, work, 64), KVT_DERIV_EINVAL);
    EXPECT_EQ(rep.argument, KVT_DERIV_ARG_OUTPUT);
    // For n = 3 and m = 2 this is 24 + 16 = 40 doubles.
    EXPECT_EQ(kvt_deriv_jacobian_small_work_size(&f, &o), 8u * 3 + 8u * 2);  // 8n + 8m
    EXPECT_EQ(kvt_deriv_jacobian_small_work_size(nullptr, &o), 0u);
    // The size function reports an unknown method by returning 0, as it does for a null function.
    o.method = 9;
    EXPECT_EQ(kvt_deriv_jacobian_small_work_size(&f, &o), 0u);
}

} // namespace

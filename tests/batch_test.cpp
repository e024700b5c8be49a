// SPDX-License-Identifier: MIT
// The batch entry points: the bits of one scalar call per point, over a
// table of functions, points and steps that takes every path (refining or
// not, non-finite samples, zero and infinite steps); the stages handed to
// the function; work-array and argument errors; the C++ overloads.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.hpp"
#include "support.hpp"

namespace {

using kvt_test::inf;
using kvt_test::NaN;
using kvt_test::real_fn;

// Checks that each batch entry point returns, point for point, what the matching scalar call
// returns. A table of scalar functions is run through a recorder that loops over the points and
// logs the size of every batch call, and the same function then goes through the scalar entry one
// point at a time. Besides results and errors, the tests compare the logged sizes with the
// evaluations counted in the scalar calls, which shows which points went into the second stage.
// The remaining tests cover refused arguments and the C++ overloads.
double cube(double t) { return t * t * t; }
double sine(double t) { return std::sin(t); }
double expo(double t) { return std::exp(t); }
double recip(double t) { return 1 / t; }
double root(double t) { return std::sqrt(t); }
double step(double t) { return t > 0 ? 1 : 0; }
double five(double) { return 5; }

// Between them these give non-finite samples (recip at 0, root below 0, expo at 1e6), a jump at 0
// and a constant with no variation at all.
const real_fn functions[] = {cube, sine, expo, recip, root, step, five};
const double xs[] = {0.0, -0.0, 1.0, -2.5, 1e-300, 1e6, 1e300, inf, NaN};
const double hs[] = {0.0, 1e-3, -1e-3, 0.5, 1e-10, 1e2, inf, NaN};
// Powers of two whose reciprocals are normal (a batch of only these may
// divide by multiplying with the exact reciprocal), with an odd number of
// points so that some go through no SIMD lane; and the powers of two just
// outside that range.
const double exact_hs[] = {0x1p-1022, -0x1p-1022, 0x1p-20, -0x1p-3, 0.5, 1.0, 0x1p+1022, -0x1p+1022, 0x1p-40};
// 1 / 2^-1074 overflows to infinity and 1 / 2^1023 = 2^-1023 is subnormal. The last entry is 1.5 *
// 2^-20, not a power of two, so its reciprocal is rounded.
const double edge_hs[] = {0x1p-1074, -0x1p-1023, 0x1p+1023, -0x1p+1023, 0x1.8p-20};

// A vectorised function over a scalar one, recording each call's size.
struct Vectorised {
    real_fn g;
    std::vector<std::size_t> calls;
    // The params pointer must be the Vectorised itself, and it has to outlive the batch call.
    // Sizes are appended in call order, so calls[0] is the first stage and calls[1] the second.
    static void call(std::size_t count, const double *x, double *fx, void *p)
    {
        auto *v = static_cast<Vectorised *>(p);
        v->calls.push_back(count);
        for (std::size_t i = 0; i < count; ++i)
            fx[i] = v->g(x[i]);
    }
};

// The function pointer itself travels in the params slot, not a pointer to it, so params must have
// been made by the reverse cast.
double scalar_call(double t, void *p) { return reinterpret_cast<real_fn>(p)(t); }

TEST(Batch, FixedRulesGiveTheScalarBits)
{
    using scalar_entry = int (*)(const kvt_function *, double, double, double *, double *);
    using batch_entry = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                                double *, double *, std::size_t);
    const struct { const char *name; scalar_entry scalar; batch_entry batch; } entries[] = {
        {"central", kvt_deriv_central, kvt_deriv_central_batch},
        {"forward", kvt_deriv_forward, kvt_deriv_forward_batch},
        {"backward", kvt_deriv_backward, kvt_deriv_backward_batch},
    };
    // Each table makes its own batches. Merging them would leave no batch made only of exact
    // powers of two, and the path reserved for those would go untested.
    const std::vector<std::vector<double>> step_tables = {{std::begin(hs), std::end(hs)},
                                                          {std::begin(exact_hs), std::end(exact_hs)},
                                                          {std::begin(edge_hs), std::end(edge_hs)}};
    for (const auto &e : entries)
        for (const auto &steps : step_tables)
            for (real_fn g : functions) {
                // The batch is the full product of points and steps: the 9 points with the 9 exact
                // steps give n = 81, which is odd.
                std::vector<double> x, h;
                for (double xv : xs)
                    for (double hv : steps) {
                        x.push_back(xv);
                        h.push_back(hv);
                    }
                const std::size_t n = x.size();
                Vectorised v{g, {}};
                const kvt_batch_function bf = {Vectorised::call, &v};
                std::vector<double> work(kvt_deriv_batch_work_size(n)), r(n), a(n);
                ASSERT_EQ(e.batch(&bf, n, x.data(), h.data(), r.data(), a.data(), work.data(), work.size()),
                          KVT_DERIV_OK);
                // These size checks are fatal because calls[0] is indexed right after them.
                ASSERT_GE(v.calls.size(), 1u);
                ASSERT_LE(v.calls.size(), 2u) << e.name;
                // The first stage asks for 4 samples at every point, even where the step is zero,
                // infinite or NaN.
                EXPECT_EQ(v.calls[0], 4 * n);
                std::size_t refined = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    // The scalar call, counted: one that refines makes 8 evaluations.
                    int evals = 0;
                    // The callback must be a lambda without captures to convert to a plain
                    // function pointer, so the function and the counter reach it through params.
                    struct Count { real_fn g; int *n; } cnt{g, &evals};
                    const kvt_function fc = {[](double t, void *p) {
                                                 auto *c = static_cast<Count *>(p);
                                                 ++*c->n;
                                                 return c->g(t);
                                             },
                                             &cnt};
                    double rs, as;
                    e.scalar(&fc, x[i], h[i], &rs, &as);
                    // Results can be NaN or a signed zero. Ordinary equality would fail on equal
                    // NaNs and let -0.0 pass for 0.0.
                    EXPECT_SAME(r[i], rs) << e.name << " x = " << x[i] << " h = " << h[i];
                    EXPECT_SAME(a[i], as) << e.name << " x = " << x[i] << " h = " << h[i];
                    // 8 evaluations are the 4 of the first stage plus 4 more for the refinement,
                    // so each refined point adds 4 to the expected size of the second call.
                    refined += evals == 8;
                }
                // With no second call the left side becomes 0 and the comparison fails, instead of
                // reading past the end of calls. When nothing refines, a second call must not
                // happen, not even an empty one.
                if (refined)
                    EXPECT_EQ(v.calls.size() == 2 ? v.calls[1] : 0, 4 * refined) << e.name;
                else
                    EXPECT_EQ(v.calls.size(), 1u) << e.name;
            }
}

// A long batch whose points change kind in runs (steps powers of two or
// not, refining or not), runs both shorter and longer than any block the
// combine pass works in and starting anywhere in one: every point keeps
// the scalar bits whatever its neighbours are, and the second call takes
// exactly the refining points.
TEST(Batch, MixedRunsAlongALongBatchGiveTheScalarBits)
{
    using scalar_entry = int (*)(const kvt_function *, double, double, double *, double *);
    using batch_entry = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                                double *, double *, std::size_t);
    const struct { scalar_entry scalar; batch_entry batch; } entries[] = {
        {kvt_deriv_central, kvt_deriv_central_batch},
        {kvt_deriv_forward, kvt_deriv_forward_batch},
        {kvt_deriv_backward, kvt_deriv_backward_batch},
    };
    // On sin near 1: 2^-20 and 3e-7 keep the first pass of the central
    // rule, 2^-6 and 1e-3 refine it; the one-sided rules refine more.
    const double kinds[] = {0x1p-20, 0x1p-6, 1e-3, 3e-7, -0x1p-20, NaN};
    const std::size_t runs[] = {300, 1, 257, 600, 3, 511, 2, 256, 5};
    std::vector<double> x, h;
    std::size_t kind = 0;
    for (std::size_t len : runs) {
        for (std::size_t j = 0; j < len; ++j) {
            x.push_back(1 + 0x1p-12 * static_cast<double>(x.size()));
            h.push_back(kinds[kind % 6]);
        }
        ++kind;
    }
    const std::size_t n = x.size();
    for (const auto &e : entries) {
        Vectorised v{sine, {}};
        const kvt_batch_function bf = {Vectorised::call, &v};
        std::vector<double> work(kvt_deriv_batch_work_size(n)), r(n), a(n);
        ASSERT_EQ(e.batch(&bf, n, x.data(), h.data(), r.data(), a.data(), work.data(), work.size()), KVT_DERIV_OK);
        std::size_t refined = 0, kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            int evals = 0;
            const kvt_function fc = {[](double t, void *p) {
                                         ++*static_cast<int *>(p);
                                         return std::sin(t);
                                     },
                                     &evals};
            double rs, as;
            e.scalar(&fc, x[i], h[i], &rs, &as);
            EXPECT_SAME(r[i], rs) << "i = " << i << " h = " << h[i];
            EXPECT_SAME(a[i], as) << "i = " << i << " h = " << h[i];
            refined += evals == 8;
            kept += evals == 4 || evals == 0;  // a NaN step: refused unevaluated, its lanes not refined
        }
        ASSERT_GT(refined, 0u);
        ASSERT_GT(kept, 0u);
        ASSERT_EQ(v.calls.size(), 2u);
        EXPECT_EQ(v.calls[0], 4 * n);
        EXPECT_EQ(v.calls[1], 4 * refined);
    }
}

// One step the scalar call refuses (zero, -0 or NaN) alone among good
// ones, in a SIMD lane, in the odd tail, first or last, in any block: that
// point alone gets the scalar call's NaN outputs, the rest their bits.
TEST(Batch, ALoneRefusedStepIsFoundWhereverItSits)
{
    using scalar_entry = int (*)(const kvt_function *, double, double, double *, double *);
    using batch_entry = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                                double *, double *, std::size_t);
    const struct { scalar_entry scalar; batch_entry batch; } entries[] = {
        {kvt_deriv_central, kvt_deriv_central_batch},
        {kvt_deriv_forward, kvt_deriv_forward_batch},
        {kvt_deriv_backward, kvt_deriv_backward_batch},
    };
    const std::size_t n = 515;  // blocks of 256, 256 and 3: odd, so a tail point
    const std::size_t places[] = {0, 1, 254, 255, 256, 300, 511, 512, 513, 514};
    const double refused[] = {0.0, -0.0, NaN};
    for (const auto &e : entries)
        for (std::size_t at : places)
            for (double bad : refused) {
                std::vector<double> x(n), h(n, 0x1p-20);
                for (std::size_t i = 0; i < n; ++i)
                    x[i] = 1 + 0x1p-9 * static_cast<double>(i);
                h[at] = bad;
                Vectorised v{cube, {}};
                const kvt_batch_function bf = {Vectorised::call, &v};
                std::vector<double> work(kvt_deriv_batch_work_size(n)), r(n), a(n);
                ASSERT_EQ(e.batch(&bf, n, x.data(), h.data(), r.data(), a.data(), work.data(), work.size()),
                          KVT_DERIV_OK);
                EXPECT_TRUE(std::isnan(r[at]) && std::isnan(a[at])) << "at " << at << " h = " << bad;
                for (std::size_t i = 0; i < n; ++i) {
                    const kvt_function fc = {scalar_call, reinterpret_cast<void *>(&cube)};
                    double rs, as;
                    e.scalar(&fc, x[i], h[i], &rs, &as);
                    EXPECT_SAME(r[i], rs) << "i = " << i << " refused at " << at;
                    EXPECT_SAME(a[i], as) << "i = " << i << " refused at " << at;
                }
            }
}

TEST(Batch, AdaptiveGivesTheScalarBitsAndStatus)
{
    // The sets reach different outcomes: with lower = 0 the point -2.5 lies outside the bound, 8
    // evaluations is a tight budget, and a negative tolerance is refused for every point.
    kvt_deriv_options order2 = KVT_DERIV_OPTIONS_INIT, bounded = KVT_DERIV_OPTIONS_INIT,
                      budget = KVT_DERIV_OPTIONS_INIT, bad = KVT_DERIV_OPTIONS_INIT;
    order2.order = 2;
    bounded.lower = 0;
    budget.max_evaluations = 8;
    bad.rel_tol = -1;
    const kvt_deriv_options *option_sets[] = {nullptr, &order2, &bounded, &budget, &bad};
    for (const kvt_deriv_options *o : option_sets)
        for (real_fn g : functions) {
            const std::vector<double> x(std::begin(xs), std::end(xs));
            const std::size_t n = x.size();
            Vectorised v{g, {}};
            const kvt_batch_function bf = {Vectorised::call, &v};
            // The work size depends on the options as well as on n, so it is asked for again for
            // each set.
            std::vector<double> work(kvt_deriv_adaptive_batch_work_size(n, o)), r(n), a(n);
            std::vector<int> st(n);
            // The call returns OK even when single points fail, as with the refused options. Each
            // point's own outcome is in st.
            ASSERT_EQ(kvt_deriv_adaptive_batch(&bf, n, x.data(), o, r.data(), a.data(), st.data(), work.data(),
                                               work.size()),
                      KVT_DERIV_OK);
            for (std::size_t i = 0; i < n; ++i) {
                const kvt_function f = {scalar_call, reinterpret_cast<void *>(g)};
                double rs, as;
                const int ss = kvt_deriv_adaptive(&f, x[i], o, &rs, &as);
                EXPECT_EQ(st[i], ss) << "x = " << x[i];
                EXPECT_SAME(r[i], rs) << "x = " << x[i];
                EXPECT_SAME(a[i], as) << "x = " << x[i];
            }
            if (o == &bad) {
                EXPECT_TRUE(v.calls.empty()) << "options every scalar call refuses must evaluate nothing";
            } else {
                EXPECT_GT(v.calls.at(0), n) << "the first stage holds several levels of every search";
            }
        }
}

TEST(Batch, WorkAndArgumentErrors)
{
    Vectorised v{sine, {}};
    const kvt_batch_function bf = {Vectorised::call, &v};
    const double x[2] = {1, 2}, h[2] = {1e-3, 1e-3};
    // Starting from zeros, the NaN check below proves that the refused call wrote to the outputs.
    double r[2] = {0, 0}, a[2] = {0, 0};
    std::vector<double> work(kvt_deriv_batch_work_size(2));
    EXPECT_EQ(kvt_deriv_central_batch(&bf, 2, x, h, r, a, work.data(), work.size() - 1), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(r[0]) && std::isnan(a[1]));
    EXPECT_EQ(kvt_deriv_forward_batch(&bf, 2, x, nullptr, r, a, work.data(), work.size()), KVT_DERIV_EINVAL);
    EXPECT_EQ(kvt_deriv_backward_batch(nullptr, 2, x, h, r, a, work.data(), work.size()), KVT_DERIV_EINVAL);
    EXPECT_EQ(kvt_deriv_central_batch(&bf, 2, x, h, r, a, nullptr, 0), KVT_DERIV_EINVAL);
    // An empty batch is a success, and null pointers are accepted with it.
    EXPECT_EQ(kvt_deriv_central_batch(&bf, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0), KVT_DERIV_OK);
    int st[2] = {0, 0};
    std::vector<double> awork(kvt_deriv_adaptive_batch_work_size(2, nullptr));
    EXPECT_EQ(kvt_deriv_adaptive_batch(&bf, 2, x, nullptr, r, a, st, awork.data(), awork.size() - 1),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(st[0], KVT_DERIV_EINVAL);
    // The work array has its full size here, so the null status array is the only reason for the
    // refusal.
    EXPECT_EQ(kvt_deriv_adaptive_batch(&bf, 2, x, nullptr, r, a, nullptr, awork.data(), awork.size()),
              KVT_DERIV_EINVAL);
    // The one recorder serves all the calls above, so this shows that none of them evaluated the
    // function.
    EXPECT_TRUE(v.calls.empty());
    // A count too large for its work size to be represented gives the largest size_t.
    EXPECT_EQ(kvt_deriv_batch_work_size(static_cast<std::size_t>(-1)), static_cast<std::size_t>(-1));
}

TEST(Batch, CppOverloads)
{
    auto vec = [](std::size_t n, const double *x, double *fx) {
        for (std::size_t i = 0; i < n; ++i)
            fx[i] = std::sin(x[i]);
    };
    const std::vector<double> x{0.5, 1.0, 2.0}, h{1e-3, 1e-3, 1e-2};
    const kvt::batch_result c = kvt::deriv_central_batch(vec, x, h);
    ASSERT_EQ(c.call_status, KVT_DERIV_OK);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_SAME(c.value[i], kvt::deriv_central(sine, x[i], h[i]).value);
    // No steps are passed here, so the counterpart is the adaptive scalar derivative, and each
    // point has a status of its own.
    const kvt::batch_result d = kvt::derivative_batch(vec, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_SAME(d.value[i], kvt::derivative(sine, x[i]).value);
        EXPECT_EQ(d.status[i], KVT_DERIV_OK);
    }
    // One step for three points is a length mismatch, reported through call_status.
    EXPECT_EQ(kvt::deriv_forward_batch(vec, x, std::vector<double>{1e-3}).call_status, KVT_DERIV_EINVAL);
}

} // namespace

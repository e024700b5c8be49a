// SPDX-License-Identifier: MIT
// KVT_DERIV_METHOD_AUTO and kvt_deriv_state: where the samples lie and how
// many a variable takes (fresh, kept linear, kept), escalation to the
// adaptive search, the state's semantics (fresh = stateless bits, same
// state = same bits, what it records, refusals by name before any
// evaluation), the 0.3 options record, and the entry points that take or
// refuse the method.
#include <cmath>
#include <cstring>
#include <vector>

#include "kvt_deriv.hpp"
#include "support.hpp"

namespace {

using kvt_test::same;

// f: R^3 -> R^2 that logs every point.  x0 enters linearly, x1 through exp
// and cos, x2 linearly in the second value and not at all in the first:
//   f0 = 3 x0 + exp(x1) + w sin(k x0)      (w = 0 unless asked)
//   f1 = x0 - 2 + cos(x1) x2
struct Log {
    std::vector<std::vector<double>> points;
    double w = 0, k = 1;  // a fast term in x0, to make its stencil miss
};
void f3(const double *x, double *fx, void *p)
{
    Log &L = *static_cast<Log *>(p);
    L.points.emplace_back(x, x + 3);
    fx[0] = (3.0 * x[0] + std::exp(x[1])) + L.w * std::sin(L.k * x[0]);
    fx[1] = (x[0] - 2.0) + std::cos(x[1]) * x[2];
}
void f3_batch(std::size_t count, const double *x, double *fx, void *p)
{
    for (std::size_t c = 0; c < count; ++c)
        f3(x + 3 * c, fx + 2 * c, p);
}
void truth(const Log &L, const double *x, double J[6])
{
    J[0] = 3.0 + L.w * L.k * std::cos(L.k * x[0]);
    J[1] = std::exp(x[1]);
    J[2] = 0.0;
    J[3] = 1.0;
    J[4] = -std::sin(x[1]) * x[2];
    J[5] = std::cos(x[1]);
}

struct Out {
    std::vector<double> J = std::vector<double>(6, 7.0), E = std::vector<double>(6, 7.0);
    int status = -1;
    kvt_deriv_report report{};
};

kvt_deriv_options auto_options(kvt_deriv_state *state = nullptr)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_AUTO;
    o.state = state;
    return o;
}

Out call(Log &L, const double *x, kvt_deriv_options o, bool batch = false,
         int (*entry)(const kvt_multifunction *, const double *, const kvt_deriv_options *, double *, double *,
                      double *, std::size_t) = kvt_deriv_jacobian)
{
    Out r;
    o.report = &r.report;
    const kvt_multifunction f{batch ? nullptr : &f3, batch ? &f3_batch : nullptr, 3, 2, &L};
    std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o));
    r.status = entry(&f, x, &o, r.J.data(), r.E.data(), work.data(), work.size());
    return r;
}

// The offsets from x of the points logged since `from` along variable j
// (points that move another coordinate, or none, are not counted); -1 in
// *bad when a point moves two coordinates.
std::vector<double> offsets(const Log &L, std::size_t from, const double *x, std::size_t j, int *centers = nullptr,
                            bool *bad = nullptr)
{
    std::vector<double> d;
    for (std::size_t p = from; p < L.points.size(); ++p) {
        int moved = 0;
        std::size_t which = 0;
        for (std::size_t c = 0; c < 3; ++c)
            if (!same(L.points[p][c], x[c])) {
                ++moved;
                which = c;
            }
        if (moved > 1 && bad)
            *bad = true;
        if (moved == 0 && centers)
            ++*centers;
        if (moved == 1 && which == j)
            d.push_back(L.points[p][j] - x[j]);
    }
    return d;
}

bool power_of_two(double h)
{
    int e;
    return h > 0 && std::frexp(h, &e) == 0.5;
}

void expect_within_error(const Out &r, const double J[6])
{
    for (int e = 0; e < 6; ++e) {
        SCOPED_TRACE(e);
        EXPECT_LE(std::fabs(r.J[e] - J[e]), r.E[e]);
        EXPECT_GE(r.E[e], 0.0);
    }
}

const double x0[3] = {0.75, -0.5, 1.25};

// Without a state: per variable x +- h, x +- 2h in that order, h a power of
// two, nothing else (f(x) is not needed); every error covers the truth.
TEST(AutoMethod, FreshCallTakesTheFourPointStencilPerVariable)
{
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        Log L;
        const Out r = call(L, x0, auto_options(), batch);
        ASSERT_EQ(r.status, KVT_DERIV_OK);
        EXPECT_EQ(r.report.evaluations, 12);
        EXPECT_EQ(r.report.flags & KVT_DERIV_REPORT_MODELLED, 0);
        int centers = 0;
        bool bad = false;
        for (std::size_t j = 0; j < 3; ++j) {
            const std::vector<double> d = offsets(L, 0, x0, j, &centers, &bad);
            ASSERT_EQ(d.size(), 4u);
            EXPECT_TRUE(power_of_two(d[0]));
            EXPECT_SAME(d[1], -d[0]);
            EXPECT_SAME(d[2], 2.0 * d[0]);
            EXPECT_SAME(d[3], -2.0 * d[0]);
        }
        EXPECT_EQ(centers, 0);
        EXPECT_FALSE(bad);
        double J[6];
        truth(L, x0, J);
        expect_within_error(r, J);
        EXPECT_SAME(r.J[2], 0.0);  // f0 does not move with x2: exactly 0
    }
}

// The batch path gives the point path's bits, with and without a state.
TEST(AutoMethod, BatchAndPointFunctionsGiveTheSameBits)
{
    std::vector<double> s1(kvt_deriv_state_size(3), 0.0), s2 = s1;
    kvt_deriv_state a{3, s1.data()}, b{3, s2.data()};
    for (int round = 0; round < 3; ++round) {
        Log L1, L2;
        const double x[3] = {x0[0] + 0.01 * round, x0[1], x0[2] - 0.02 * round};
        const Out p = call(L1, x, auto_options(&a), false), q = call(L2, x, auto_options(&b), true);
        EXPECT_EQ(p.status, q.status);
        for (int e = 0; e < 6; ++e) {
            EXPECT_SAME(p.J[e], q.J[e]);
            EXPECT_SAME(p.E[e], q.E[e]);
        }
        for (std::size_t k = 0; k < s1.size(); ++k)
            EXPECT_SAME(s1[k], s2[k]);
    }
}

// A fresh state (all 0) gives the bits of the call without one; the state
// then records each variable's step and what was done.
TEST(AutoState, FreshStateGivesTheStatelessBitsAndRecordsTheSteps)
{
    Log L0, L1;
    const Out none = call(L0, x0, auto_options());
    std::vector<double> v(kvt_deriv_state_size(3), 0.0);
    kvt_deriv_state st{3, v.data()};
    const Out fresh = call(L1, x0, auto_options(&st));
    EXPECT_EQ(none.status, fresh.status);
    EXPECT_EQ(none.report.evaluations, fresh.report.evaluations);
    for (int e = 0; e < 6; ++e) {
        EXPECT_SAME(fresh.J[e], none.J[e]);
        EXPECT_SAME(fresh.E[e], none.E[e]);
    }
    for (std::size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        const std::vector<double> d = offsets(L1, 0, x0, j);
        ASSERT_FALSE(d.empty());
        EXPECT_SAME(v[4 * j], d[0]);  // the accepted step
        EXPECT_GE(v[4 * j + 1], 0.0);
    }
    EXPECT_SAME(v[3], 2.0);   // x0: linear
    EXPECT_SAME(v[7], 1.0);   // x1: the stencil
    EXPECT_SAME(v[11], 2.0);  // x2: linear (f0 flat, f1 linear)
    EXPECT_GT(v[5], 0.0);     // x1's measured truncation over h^2
}

// With the state: a linear variable takes x +- h and f(x), another x +- h/2
// and x + h and f(x); f(x) is evaluated once, or not at all when fx is
// given.  The errors still cover the truth.
TEST(AutoState, KeptStepsAreVerifiedWithTwoOrThreeSamples)
{
    for (const bool with_fx : {false, true}) {
        SCOPED_TRACE(with_fx);
        std::vector<double> v(kvt_deriv_state_size(3), 0.0);
        kvt_deriv_state st{3, v.data()};
        Log L;
        call(L, x0, auto_options(&st));
        const std::vector<double> kept(v);
        const double x[3] = {x0[0] + 1e-3, x0[1] - 2e-3, x0[2] + 1e-3};  // the solver moved a little
        double fx[2];
        f3(x, fx, &L);
        const std::size_t from = L.points.size();
        kvt_deriv_options o = auto_options(&st);
        o.fx = with_fx ? fx : nullptr;
        const Out r = call(L, x, o);
        ASSERT_EQ(r.status, KVT_DERIV_OK);
        int centers = 0;
        const std::vector<double> d0 = offsets(L, from, x, 0, &centers), d1 = offsets(L, from, x, 1),
                                  d2 = offsets(L, from, x, 2);
        EXPECT_EQ(centers, with_fx ? 0 : 1);
        ASSERT_EQ(d0.size(), 2u);
        EXPECT_SAME(d0[0], kept[0]);
        EXPECT_SAME(d0[1], -kept[0]);
        ASSERT_EQ(d1.size(), 3u);
        EXPECT_SAME(d1[0], 0.5 * kept[4]);
        EXPECT_SAME(d1[1], -0.5 * kept[4]);
        EXPECT_SAME(d1[2], kept[4]);
        EXPECT_EQ(d2.size(), 2u);
        EXPECT_EQ(r.report.evaluations, with_fx ? 7 : 8);
        double J[6];
        truth(L, x, J);
        expect_within_error(r, J);
    }
}

// The same state gives the same bits and leaves the same state.
TEST(AutoState, SameStateSameBits)
{
    std::vector<double> v(kvt_deriv_state_size(3), 0.0);
    kvt_deriv_state st{3, v.data()};
    Log L;
    call(L, x0, auto_options(&st));
    std::vector<double> a(v), b(v);
    kvt_deriv_state sa{3, a.data()}, sb{3, b.data()};
    const double x[3] = {0.8, -0.45, 1.2};
    Log La, Lb;
    const Out ra = call(La, x, auto_options(&sa)), rb = call(Lb, x, auto_options(&sb));
    EXPECT_EQ(La.points, Lb.points);
    for (int e = 0; e < 6; ++e) {
        EXPECT_SAME(ra.J[e], rb.J[e]);
        EXPECT_SAME(ra.E[e], rb.E[e]);
    }
    for (std::size_t k = 0; k < a.size(); ++k)
        EXPECT_SAME(a[k], b[k]);
}

// A state that says "linear" for a variable that is not (say, kept for
// another function): the second difference shows it, and the full stencil
// takes over, so the error still covers the truth.
TEST(AutoState, AStaleLinearStateFallsBackToTheFullStencil)
{
    std::vector<double> v(kvt_deriv_state_size(3), 0.0);
    for (std::size_t j = 0; j < 3; ++j) {
        v[4 * j] = 0x1p-12;
        v[4 * j + 3] = 2.0;  // "linear", curvature 0
    }
    kvt_deriv_state st{3, v.data()};
    Log L;
    const Out r = call(L, x0, auto_options(&st));
    ASSERT_EQ(r.status, KVT_DERIV_OK);
    const std::vector<double> d1 = offsets(L, 0, x0, 1);
    EXPECT_EQ(d1.size(), 4u);  // x +- h, then x +- 2h
    double J[6];
    truth(L, x0, J);
    expect_within_error(r, J);
    EXPECT_SAME(v[7], 1.0);  // x1 no longer linear
}

// The same where the second difference is small but not nil: x + c x^2 +
// d x^3 at 0 has D2's truncation d h^2 above what the second difference
// over h (2 c h) shows, so only the linearity check sends it on to the
// full stencil, whose error covers the truth.
TEST(AutoState, ASmallSecondDifferenceIsNoLinearity)
{
    const kvt_multifunction g{[](const double *x, double *fx, void *) {
                                  const double t = x[0];
                                  fx[0] = (t + 1e-4 * (t * t)) + 10.0 * (t * (t * t));
                              },
                              nullptr, 1, 1, nullptr};
    double v[4] = {0x1p-12, 0.0, 0.0, 2.0};  // kept as linear
    kvt_deriv_state st{1, v};
    const kvt_deriv_options o = auto_options(&st);
    std::vector<double> work(kvt_deriv_jacobian_work_size(&g, &o));
    const double x = 0.0;
    double J = 0, E = 0;
    ASSERT_EQ(kvt_deriv_jacobian(&g, &x, &o, &J, &E, work.data(), work.size()), KVT_DERIV_OK);
    EXPECT_LE(std::fabs(J - 1.0), E);
    EXPECT_SAME(v[3], 1.0);
}

// A variable whose stencil misses the tolerance: its entry comes from the
// adaptive search (more samples, every error covering the truth), the
// state says so, and the next call tries the stencil at a shorter step.
TEST(AutoState, AMissedToleranceEscalatesAndShortensTheNextStep)
{
    std::vector<double> v(kvt_deriv_state_size(3), 0.0);
    kvt_deriv_state st{3, v.data()};
    Log L;
    L.w = 1e-2;
    L.k = 3000.0;
    const Out r = call(L, x0, auto_options(&st));
    EXPECT_LE(r.status, KVT_DERIV_ETOL);
    EXPECT_GT(offsets(L, 0, x0, 0).size(), 4u);
    EXPECT_EQ(offsets(L, 0, x0, 1).size(), 4u);  // the others as before
    double J[6];
    truth(L, x0, J);
    expect_within_error(r, J);
    EXPECT_SAME(v[3], 3.0);
    const double first = offsets(L, 0, x0, 0)[0];
    EXPECT_LT(v[0], first);
    EXPECT_TRUE(power_of_two(v[0]));
    const std::size_t from = L.points.size();
    const Out again = call(L, x0, auto_options(&st));
    EXPECT_EQ(again.status, KVT_DERIV_OK);
    EXPECT_EQ(offsets(L, from, x0, 0).size(), 4u);  // the shorter stencil meets it
    expect_within_error(again, J);
}

// Progress under AUTO: planned never grows and bounds what is done, the
// last call has every entry done and planned == done; a stop evaluates
// nothing more and returns ESTOPPED, the entries not finished NaN.
TEST(AutoMethod, ProgressContract)
{
    struct Seen {
        std::vector<kvt_deriv_progress> calls;
        std::size_t stop_at = 0;  // 0: never
        const Log *log = nullptr;
        std::size_t points_at_stop = 0;
    };
    auto record = [](const kvt_deriv_progress *p, void *data) {
        Seen &s = *static_cast<Seen *>(data);
        s.calls.push_back(*p);
        if (s.stop_at != 0 && s.calls.size() == s.stop_at) {
            s.points_at_stop = s.log->points.size();
            return 1;
        }
        return 0;
    };
    for (const std::size_t stop_at : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(stop_at);
        Log L;
        L.w = 1e-2;
        L.k = 3000.0;  // x0 escalates: a search's stages too
        Seen seen;
        seen.stop_at = stop_at;
        seen.log = &L;
        kvt_deriv_options o = auto_options();
        o.progress = record;
        o.progress_data = &seen;
        const Out r = call(L, x0, o);
        ASSERT_FALSE(seen.calls.empty());
        for (std::size_t c = 0; c < seen.calls.size(); ++c) {
            EXPECT_LE(seen.calls[c].done, seen.calls[c].planned);
            EXPECT_EQ(seen.calls[c].entries, 6);
            if (c > 0) {
                EXPECT_LE(seen.calls[c].planned, seen.calls[c - 1].planned);
                EXPECT_GE(seen.calls[c].done, seen.calls[c - 1].done);
            }
        }
        if (stop_at == 0) {
            EXPECT_EQ(r.status, KVT_DERIV_OK);
            EXPECT_EQ(seen.calls.back().entries_done, 6);
            EXPECT_EQ(seen.calls.back().planned, seen.calls.back().done);
            EXPECT_EQ(seen.calls.back().done, r.report.evaluations);
        } else {
            EXPECT_EQ(r.status, KVT_DERIV_ESTOPPED);
            EXPECT_EQ(L.points.size(), seen.points_at_stop);
            bool some_nan = false;
            for (double e : r.J)
                some_nan = some_nan || std::isnan(e);
            EXPECT_TRUE(some_nan);
        }
    }
}

// Bounds and sides: every sample inside the bounds; a stencil that does not
// fit shrinks, one that cannot (x at its bound) or a side given escalates
// to the search, which keeps them.
TEST(AutoMethod, SamplesKeepTheBoundsAndTheSide)
{
    struct Case {
        double lower0;
        int direction;
    };
    // 0.75 - 1.5 2^-13: the first step, 2^-13, fits once, not twice.
    for (const Case k : {Case{0.75 - 0x1.8p-13, 0}, Case{0.75, 0}, Case{-HUGE_VAL, 1}, Case{-HUGE_VAL, -1}}) {
        SCOPED_TRACE(k.lower0);
        SCOPED_TRACE(k.direction);
        const double lo[3] = {k.lower0, -HUGE_VAL, -HUGE_VAL};
        kvt_deriv_options o = auto_options();
        o.lower_bounds = lo;
        o.direction = k.direction;
        Log L;
        const Out r = call(L, x0, o);
        EXPECT_EQ(r.status, KVT_DERIV_OK);
        for (const std::vector<double> &p : L.points) {
            EXPECT_GE(p[0], k.lower0);
            for (std::size_t c = 0; c < 3; ++c) {
                if (k.direction > 0) {
                    EXPECT_GE(p[c], x0[c]);
                }
                if (k.direction < 0) {
                    EXPECT_LE(p[c], x0[c]);
                }
            }
        }
        double J[6];
        truth(L, x0, J);
        expect_within_error(r, J);
    }
}

// Refusals, each before any evaluation, with the argument named.
TEST(AutoMethod, RefusalsBeforeAnyEvaluation)
{
    std::vector<double> v(kvt_deriv_state_size(3), 0.0);
    struct Case {
        const char *what;
        int argument;
        std::size_t index;
    };
    auto expect_refused = [](const Out &r, const Log &L, int argument, std::size_t index) {
        EXPECT_EQ(r.status, KVT_DERIV_EINVAL);
        EXPECT_EQ(r.report.argument, argument);
        EXPECT_EQ(r.report.index, index);
        EXPECT_TRUE(L.points.empty());
        for (double e : r.J)
            EXPECT_TRUE(std::isnan(e));
    };
    {
        kvt_deriv_state other{2, v.data()};  // kept for another n
        Log L;
        expect_refused(call(L, x0, auto_options(&other)), L, KVT_DERIV_ARG_STATE, 0);
    }
    {
        kvt_deriv_state empty{3, nullptr};
        Log L;
        expect_refused(call(L, x0, auto_options(&empty)), L, KVT_DERIV_ARG_STATE, 0);
    }
    for (const std::size_t slot : {4u, 5u, 6u, 7u}) {  // variable 1's step, curvature, noise, kind
        for (const double bad : {-1.0, static_cast<double>(NAN), HUGE_VAL, 4.0}) {
            if (slot != 7 && bad == 4.0)
                continue;
            std::vector<double> w(v);
            w[slot] = bad;
            kvt_deriv_state st{3, w.data()};
            Log L;
            expect_refused(call(L, x0, auto_options(&st)), L, KVT_DERIV_ARG_STATE, 1);
        }
    }
    {
        kvt_deriv_options o = auto_options();
        o.max_evaluations = 1;  // below one stencil of the search it may run
        Log L;
        expect_refused(call(L, x0, o), L, KVT_DERIV_ARG_BUDGET, 0);
    }
    // The Hessians, the directional derivative and the sparse Jacobian refuse the method.
    const kvt_deriv_options o = auto_options();
    Log L;
    const kvt_multifunction g{&f3, nullptr, 3, 1, &L};
    const kvt_multifunction f{&f3, nullptr, 3, 2, &L};
    std::vector<double> work(4096), out(9), err(9);
    kvt_deriv_report rep{};
    kvt_deriv_options oo = o;
    oo.report = &rep;
    EXPECT_EQ(kvt_deriv_hessian_work_size(&g, &o), 0u);
    EXPECT_EQ(kvt_deriv_hessian(&g, x0, &oo, out.data(), err.data(), work.data(), work.size()), KVT_DERIV_EINVAL);
    EXPECT_EQ(rep.argument, KVT_DERIV_ARG_METHOD);
    const double dir[3] = {1, 0, 0};
    EXPECT_EQ(kvt_deriv_directional(&f, x0, dir, &oo, out.data(), err.data(), work.data(), work.size()),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(rep.argument, KVT_DERIV_ARG_METHOD);
    const std::size_t rows[3] = {0, 2, 4}, cols[4] = {0, 1, 0, 2};
    EXPECT_EQ(kvt_deriv_sparse_jacobian(&f, x0, &oo, rows, cols, out.data(), err.data(), work.data(), work.size()),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(rep.argument, KVT_DERIV_ARG_METHOD);
    EXPECT_TRUE(L.points.empty());
    EXPECT_STRNE(kvt_deriv_argument_name(KVT_DERIV_ARG_STATE), kvt_deriv_argument_name(-1));
}

// kvt_deriv_jacobian_small and kvt_deriv_gradient take the method: the
// Jacobian's bits, and the same state left behind.
TEST(AutoMethod, SmallJacobianAndGradientTakeIt)
{
    std::vector<double> s1(kvt_deriv_state_size(3), 0.0), s2 = s1;
    kvt_deriv_state a{3, s1.data()}, b{3, s2.data()};
    for (int round = 0; round < 2; ++round) {
        Log L1, L2;
        const Out p = call(L1, x0, auto_options(&a)), q = call(L2, x0, auto_options(&b), false, kvt_deriv_jacobian_small);
        for (int e = 0; e < 6; ++e) {
            EXPECT_SAME(p.J[e], q.J[e]);
            EXPECT_SAME(p.E[e], q.E[e]);
        }
        for (std::size_t k = 0; k < s1.size(); ++k)
            EXPECT_SAME(s1[k], s2[k]);
    }
    Log L;
    const kvt_multifunction g{&f3, nullptr, 3, 1, &L};
    const kvt_deriv_options o = auto_options();
    std::vector<double> work(kvt_deriv_gradient_work_size(&g, &o)), grad(3), err(3);
    ASSERT_EQ(kvt_deriv_gradient(&g, x0, &o, grad.data(), err.data(), work.data(), work.size()), KVT_DERIV_OK);
    Log M;
    const Out r = call(M, x0, o);
    for (int j = 0; j < 3; ++j) {
        EXPECT_SAME(grad[static_cast<std::size_t>(j)], r.J[static_cast<std::size_t>(j)]);  // row 0 of the Jacobian
        EXPECT_SAME(err[static_cast<std::size_t>(j)], r.E[static_cast<std::size_t>(j)]);
    }
}

// A record of 0.3's size (ending before state) is read up to its end, no
// byte beyond (what follows it here would be a wild state pointer); any
// other size between is refused.
TEST(AutoMethod, TheOptionsRecordOfTheLastReleaseIsStillRead)
{
    const std::size_t old_size = offsetof(kvt_deriv_options, state);
    kvt_deriv_options full = KVT_DERIV_OPTIONS_INIT;
    full.method = KVT_DERIV_METHOD_AUTO;
    kvt_deriv_options buffer;  // the old record, then bytes that are not the caller's
    std::memset(static_cast<void *>(&buffer), 0xff, sizeof buffer);
    kvt_deriv_options head = full;
    head.size = old_size;
    std::memcpy(static_cast<void *>(&buffer), &head, old_size);
    const kvt_deriv_options *old = &buffer;
    Log L1, L2;
    const kvt_multifunction f1{&f3, nullptr, 3, 2, &L1}, f2{&f3, nullptr, 3, 2, &L2};
    std::vector<double> work(kvt_deriv_jacobian_work_size(&f1, &full)), J1(6), J2(6), E1(6), E2(6);
    ASSERT_EQ(kvt_deriv_jacobian(&f1, x0, &full, J1.data(), E1.data(), work.data(), work.size()), KVT_DERIV_OK);
    ASSERT_EQ(kvt_deriv_jacobian(&f2, x0, old, J2.data(), E2.data(), work.data(), work.size()), KVT_DERIV_OK);
    EXPECT_EQ(L1.points, L2.points);
    for (int e = 0; e < 6; ++e) {
        EXPECT_SAME(J1[static_cast<std::size_t>(e)], J2[static_cast<std::size_t>(e)]);
        EXPECT_SAME(E1[static_cast<std::size_t>(e)], E2[static_cast<std::size_t>(e)]);
    }
    kvt_deriv_options between = full;
    between.size = old_size + sizeof(void *) / 2;
    EXPECT_EQ(kvt_deriv_jacobian(&f1, x0, &between, J1.data(), E1.data(), work.data(), work.size()),
              KVT_DERIV_EINVAL);
}

// The C++ state: allocated once, a copy is the values' copy, reset() is
// fresh, and options::state hands it to the library.
TEST(AutoState, CppStateObject)
{
    kvt::state s(3);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.values().size(), kvt_deriv_state_size(3));
    kvt::options o;
    o.method = KVT_DERIV_METHOD_AUTO;
    o.state = &s;
    Log L;
    auto F = [&L](const double *x, double *fx) { f3(x, fx, &L); };
    const kvt::matrix_result first = kvt::jacobian(F, std::vector<double>(x0, x0 + 3), 2, o);
    ASSERT_EQ(first.status, KVT_DERIV_OK);
    EXPECT_GT(s.step(1), 0.0);
    kvt::state copy = s;
    EXPECT_EQ(copy.values(), s.values());
    EXPECT_NE(copy.record()->values, s.record()->values);
    s.reset();
    const kvt::matrix_result again = kvt::jacobian(F, std::vector<double>(x0, x0 + 3), 2, o);  // fresh again
    for (std::size_t e = 0; e < 6; ++e)
        EXPECT_SAME(again.value[e], first.value[e]);
    EXPECT_EQ(copy.values(), s.values());
}

} // namespace

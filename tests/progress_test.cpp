// SPDX-License-Identifier: MIT
// Progress: every multivariate and sparse entry point, the adaptive method and
// its batch form call options->progress after each stage with monotone
// counts, change no bit by it, and on a nonzero return evaluate nothing more,
// keep what was finished (the uninterrupted bits), NaN the rest and return
// KVT_DERIV_ESTOPPED, in the report too.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "progress_calls.hpp"
#include "support.hpp"

namespace {

using namespace kvt_test;

// Logs every progress record; asks to stop at stage stop_at (0: never).
struct Log {
    std::vector<kvt_deriv_progress> seen;
    long stop_at = 0;
    static int call(const kvt_deriv_progress *p, void *data)
    {
        Log *self = static_cast<Log *>(data);
        // The record is copied before the stop is decided, so the stage that asks to stop is
        // logged too. After a stop at stage 5, seen holds 5 records if the callback was then left
        // alone.
        self->seen.push_back(*p);
        // The test is >= and not ==, so a callback made after the stop would ask to stop again;
        // the extra record would show up in the size of seen.
        return self->stop_at != 0 && p->stage >= self->stop_at;
    }
};

// The contract of the calls a finished (not stopped) call made, evaluated
// points in all: stages counted from 1, done rising by each stage;
// planned a bound on the evaluations from the first call on, never rising,
// and exact at the end; a last call with every entry done (it may repeat
// the stage of the one before, with nothing more evaluated).
void expect_contract(const std::vector<kvt_deriv_progress> &seen, long evaluated)
{
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const kvt_deriv_progress &p = seen[i];
        const bool last = i + 1 == seen.size();
        EXPECT_GE(p.planned, evaluated) << "call " << i << ": planned is no bound";
        EXPECT_GE(p.planned, p.done);
        EXPECT_LE(p.entries_done, p.entries);
        if (i == 0) {
            EXPECT_EQ(p.stage, 1);
            continue;
        }
        const kvt_deriv_progress &q = seen[i - 1];
        if (last && p.stage == q.stage) {
            EXPECT_EQ(p.done, q.done);
        } else {
            EXPECT_EQ(p.stage, q.stage + 1);
            EXPECT_GT(p.done, q.done);
        }
        EXPECT_LE(p.planned, q.planned);
        EXPECT_GE(p.entries_done, q.entries_done);
        EXPECT_EQ(p.entries, q.entries);
    }
    const kvt_deriv_progress &end = seen.back();
    EXPECT_EQ(end.entries_done, end.entries);
    EXPECT_EQ(end.done, evaluated);
    EXPECT_EQ(end.planned, evaluated);
}

struct Case {
    Call call;
    int method;
    bool batch;
};

class Progress : public ::testing::TestWithParam<Case> {};

TEST_P(Progress, CountsAreMonotoneAndChangeNoBit)
{
    const Case c = GetParam();
    const std::size_t n = 5, m = values_of(c.call, n);
    const std::vector<double> x = field_point(n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = c.method;
    Field plain(n, m, c.batch);
    const Result base = run_call(c.call, plain.record(), x.data(), o);

    Log log;
    kvt_deriv_report report{};
    o.progress = &Log::call;
    o.progress_data = &log;
    o.report = &report;
    Field watched(n, m, c.batch);
    const Result r = run_call(c.call, watched.record(), x.data(), o);
    EXPECT_EQ(r.status, base.status);
    for (std::size_t i = 0; i < r.value.size(); ++i) {
        EXPECT_SAME(r.value[i], base.value[i]) << i;
        EXPECT_SAME(r.error[i], base.error[i]) << i;
    }
    ASSERT_FALSE(log.seen.empty());
    const long evaluated = static_cast<long>(watched.points.size());
    expect_contract(log.seen, evaluated);
    const kvt_deriv_progress &last = log.seen.back();
    EXPECT_EQ(report.evaluations, evaluated);
    // A stage is a call of the batch function; a point function's points
    // are reported by stage too (a search's, or a fixed rule's block), not
    // one by one.
    const std::size_t entries = entries_of(c.call, n, r.value.size()).size();
    if (c.batch && c.call == SPARSE_HESSIAN) {  // point by point: a stage per entry
        EXPECT_LE(static_cast<std::size_t>(last.stage), watched.calls);
    } else if (c.batch) {
        EXPECT_EQ(static_cast<std::size_t>(last.stage), watched.calls);
    } else {
        EXPECT_LE(static_cast<std::size_t>(last.stage), entries + 1);
        EXPECT_LT(last.stage, evaluated);
    }
    EXPECT_EQ(static_cast<std::size_t>(last.entries), entries);
    // The adaptive method's bound tightens as its searches finish: once
    // half the entries are done, it is below the first call's.
    for (const kvt_deriv_progress &p : log.seen)
        if (c.method == KVT_DERIV_METHOD_ADAPTIVE && 2 * p.entries_done >= p.entries && p.done < evaluated) {
            EXPECT_LT(p.planned, log.seen.front().planned);
            break;
        }
    if (c.method != KVT_DERIV_METHOD_ADAPTIVE) {  // a fixed rule's plan is exact, from the first stage on
        EXPECT_EQ(log.seen.front().planned, evaluated);
    }
}

// A first run goes to the end and gives both the number of stages and the reference values. The
// second is stopped about half way, and each of its entries must then be either the reference
// value or NaN in value and error together.
TEST_P(Progress, StopHalfWayKeepsFinishedEntriesAndEvaluatesNothingMore)
{
    const Case c = GetParam();
    const std::size_t n = 5, m = values_of(c.call, n);
    const std::vector<double> x = field_point(n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = c.method;
    Log all;
    o.progress = &Log::call;
    o.progress_data = &all;
    Field plain(n, m, c.batch);
    const Result base = run_call(c.call, plain.record(), x.data(), o);
    const long stages = all.seen.back().stage;

    Log log;
    // Rounded up: 9 stages stop at 5, and a single stage stops at 1. Rounding down would turn 1
    // into 0, which Log takes as never stopping.
    log.stop_at = (stages + 1) / 2;
    kvt_deriv_report report{};
    o.progress_data = &log;
    o.report = &report;
    Field stopped(n, m, c.batch);
    const Result r = run_call(c.call, stopped.record(), x.data(), o);
    EXPECT_EQ(r.status, KVT_DERIV_ESTOPPED);
    EXPECT_EQ(report.status, KVT_DERIV_ESTOPPED);
    // Fatal on a mismatch, since back() below needs a log that is not empty and the later checks
    // read the last record as the one that stopped the run.
    ASSERT_EQ(log.seen.size(), static_cast<std::size_t>(log.stop_at));  // never called again
    const kvt_deriv_progress &at_stop = log.seen.back();
    EXPECT_EQ(static_cast<long>(stopped.points.size()), at_stop.done);  // nothing evaluated after
    EXPECT_EQ(report.evaluations, at_stop.done);

    std::size_t kept = 0;
    const std::vector<std::size_t> entries = entries_of(c.call, n, r.value.size());
    for (std::size_t k : entries) {
        // NaN marks an unfinished entry below, which only works if the complete run has no NaN of
        // its own there.
        ASSERT_FALSE(std::isnan(base.value[k]));
        if (std::isnan(r.value[k])) {
            EXPECT_TRUE(std::isnan(r.error[k])) << k;
            continue;
        }
        ++kept;
        EXPECT_SAME(r.value[k], base.value[k]) << k;
        EXPECT_SAME(r.error[k], base.error[k]) << k;
    }
    // A lower bound: more entries may turn out finished than the last record had announced, but
    // never fewer.
    EXPECT_GE(static_cast<long>(kept), at_stop.entries_done);
    // A call with a single stage is stopped at its last one, when every entry may already be
    // finished. Only an earlier stop has to leave something out.
    if (log.stop_at < stages) {
        EXPECT_LT(kept, entries.size());
    }
    // entries lists the upper triangle only, so this is where the lower one gets checked. The
    // condition on c.call sits in the loop header and makes the loop empty for the other calls,
    // whose values need not form an n by n matrix.
    for (std::size_t j = 0; c.call == HESSIAN && j < n; ++j)  // both triangles alike
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_SAME(r.value[j * n + k], r.value[k * n + j]);
        }
}

// Seven calls, three methods and two ways of evaluating make 42 combinations; leaving out the
// adaptive sparse Hessian, with and without batch, gives 40.
std::vector<Case> cases()
{
    std::vector<Case> v;
    for (Call call : {JACOBIAN, GRADIENT, HESSIAN, DIAGONAL, DIRECTIONAL, SPARSE_JACOBIAN, SPARSE_HESSIAN})
        for (int method : {KVT_DERIV_METHOD_ADAPTIVE, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
            for (bool batch : {false, true})
                if (!(call == SPARSE_HESSIAN && method == KVT_DERIV_METHOD_ADAPTIVE))  // selects CENTRAL
                    v.push_back(Case{call, method, batch});
    return v;
}

std::string case_name(const ::testing::TestParamInfo<Case> &i)
{
    // Indexed by the method constant itself, so the order here must follow the values of the
    // KVT_DERIV_METHOD constants used in cases(). A batched central sparse Jacobian becomes
    // sparse_jacobian_central_batch; test names must be unique and hold no spaces or dashes.
    static const char *methods[] = {"adaptive", "central", "forward"};
    return std::string(call_name(i.param.call)) + "_" + methods[i.param.method] +
           (i.param.batch ? "_batch" : "_points");
}

INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, Progress, ::testing::ValuesIn(cases()), case_name);

// The adaptive method: one stage per evaluation, its budget as the plan,
// then a last call with the entry done.
TEST(ProgressAdaptive, OneStagePerEvaluationAndAStopGivesNaN)
{
    Recorder rec([](double t) { return std::exp(t) * std::sin(t); });
    const kvt_function f = rec.record();
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    double r0, e0;
    const int s0 = kvt_deriv_adaptive(&f, 0.5, &o, &r0, &e0);
    const long evaluated = static_cast<long>(rec.xs.size());

    Log log;
    o.progress = &Log::call;
    o.progress_data = &log;
    rec.xs.clear();
    double r, e;
    EXPECT_EQ(kvt_deriv_adaptive(&f, 0.5, &o, &r, &e), s0);
    EXPECT_SAME(r, r0);
    EXPECT_SAME(e, e0);
    ASSERT_EQ(static_cast<long>(log.seen.size()), evaluated + 1);  // and the last, with the entry done
    expect_contract(log.seen, evaluated);
    EXPECT_EQ(log.seen.front().planned, kvt_deriv_default_evaluations(1, 0));
    EXPECT_EQ(log.seen.back().entries, 1);

    Log stop;
    stop.stop_at = evaluated / 2;
    kvt_deriv_report report{};
    o.progress_data = &stop;
    o.report = &report;
    rec.xs.clear();
    EXPECT_EQ(kvt_deriv_adaptive(&f, 0.5, &o, &r, &e), KVT_DERIV_ESTOPPED);
    EXPECT_TRUE(std::isnan(r) && std::isnan(e));
    EXPECT_EQ(static_cast<long>(rec.xs.size()), stop.stop_at);
    EXPECT_EQ(report.status, KVT_DERIV_ESTOPPED);
    EXPECT_EQ(report.evaluations, stop.stop_at);
}

// Its batch form: one stage per call of the function; a stop keeps the
// points whose searches had finished.
TEST(ProgressAdaptive, BatchStopsBetweenCalls)
{
    struct Batch {
        std::size_t calls = 0, points = 0;
        static void call(std::size_t count, const double *x, double *fx, void *params)
        {
            Batch *self = static_cast<Batch *>(params);
            ++self->calls;
            self->points += count;
            for (std::size_t i = 0; i < count; ++i)
                fx[i] = std::exp(x[i]) * std::cos(3 * x[i]);
        }
    };
    const std::vector<double> xs = {0.1, 0.4, -0.7, 1.3, 2.0, -2.5};
    const std::size_t count = xs.size();
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    std::vector<double> work(kvt_deriv_adaptive_batch_work_size(count, &o));
    auto run = [&](Batch &b, std::vector<double> &r, std::vector<double> &e, std::vector<int> &s) {
        const kvt_batch_function f{&Batch::call, &b};
        r.assign(count, 0);
        e.assign(count, 0);
        s.assign(count, -1);
        return kvt_deriv_adaptive_batch(&f, count, xs.data(), &o, r.data(), e.data(), s.data(), work.data(),
                                        work.size());
    };
    Batch b0;
    std::vector<double> r0, e0, r, e;
    std::vector<int> s0, s;
    ASSERT_EQ(run(b0, r0, e0, s0), KVT_DERIV_OK);

    Log log;
    o.progress = &Log::call;
    o.progress_data = &log;
    Batch b1;
    ASSERT_EQ(run(b1, r, e, s), KVT_DERIV_OK);
    ASSERT_GE(log.seen.size(), b1.calls);
    ASSERT_LE(log.seen.size(), b1.calls + 1);
    expect_contract(log.seen, static_cast<long>(b1.points));
    EXPECT_EQ(log.seen.back().done, static_cast<long>(b1.points));
    EXPECT_EQ(log.seen.back().entries, static_cast<long>(count));
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_SAME(r[i], r0[i]);

    Log stop;
    stop.stop_at = static_cast<long>(b1.calls) / 2;
    kvt_deriv_report report{};
    o.progress_data = &stop;
    o.report = &report;
    Batch b2;
    EXPECT_EQ(run(b2, r, e, s), KVT_DERIV_ESTOPPED);
    EXPECT_EQ(report.status, KVT_DERIV_ESTOPPED);
    EXPECT_EQ(b2.calls, static_cast<std::size_t>(stop.stop_at));
    long kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (s[i] == KVT_DERIV_ESTOPPED) {
            EXPECT_TRUE(std::isnan(r[i]) && std::isnan(e[i]));
            continue;
        }
        ++kept;
        EXPECT_EQ(s[i], s0[i]);
        EXPECT_SAME(r[i], r0[i]);
        EXPECT_SAME(e[i], e0[i]);
    }
    EXPECT_GE(kept, stop.seen.back().entries_done);
    EXPECT_LT(kept, static_cast<long>(count));
}

} // namespace

// SPDX-License-Identifier: MIT
// Evaluations over MPI ranks (run under mpirun -np 4): the Jacobian, Hessian,
// sparse Jacobian and batch entry points give the serial call's bits with
// the points spread over every rank; f's exceptions on any rank reach the
// caller and leave the pool usable; NaN payloads come back as they were; a
// stop from progress keeps the finished entries with nothing evaluated
// after it; a stopped run resumed through a journal evaluates no point twice;
// a journal built on the pool keeps every piece that came back before a
// rank failed, so that the resumed run repeats none of them; the pool takes
// a C++ callable and serves the C++ face.
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mpi.h>

#include "kvt_deriv.hpp"
#include "kvt_deriv_journal.hpp"
#include "kvt_deriv_mpi.hpp"
#include "progress_calls.hpp"
#include "support.hpp"

namespace {

using namespace kvt_test;

int world_rank = 0, world_size = 1;
int poisoned_rank = -1;    // throws at x_0 > 100 (set alike on every rank)
const double *dying_x = nullptr; // any rank throws at dying_x moved up along dying_j (nullptr: never)
std::size_t dying_j = 0;
long evaluated_here = 0;   // evaluations of field on this rank that returned
bool rank0_throws = false; // rank 0 throws at every point

// A type of its own lets EXPECT_THROW tell the very exception rank 0 threw from a plain
// std::runtime_error.
struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused on rank 0") {}
};

void field(const double *x, double *fx, void *params)
{
    const std::size_t *shape = static_cast<const std::size_t *>(params);
    if (world_rank == 0 && rank0_throws)
        throw Refused();
    if (world_rank == poisoned_rank && x[0] > 100)
        throw std::domain_error("f failed at x_0 = " + std::to_string(x[0]));
    if (dying_x && x[dying_j] > dying_x[dying_j])
        throw std::runtime_error("rank died");
    ++evaluated_here;
    field_value(x, fx, shape[0], shape[1]);
}

// Runs body(pool) on rank 0 while the others serve; returns, on rank 0, the
// points each rank evaluated.
template <class Body>
std::vector<long> on_pool(const kvt_multifunction &f, Body body, std::size_t chunk = 0)
{
    long here = 0;
    {
        // Every rank must get here, with the same f in effect. The inner block ends the pool's
        // life before the gather on the same communicator.
        kvt::mpi_pool pool(MPI_COMM_WORLD, f, chunk);
        if (pool.root()) {
            // An exception leaving body would skip both shutdown and the MPI_Gather the other
            // ranks go on to, so it is recorded as a test failure instead.
            try {
                body(pool);
            } catch (const std::exception &e) {
                ADD_FAILURE() << "unexpected exception: " << e.what();
            }
            pool.shutdown();
        } else {
            pool.serve();
        }
        // Read after shutdown or serve has returned, so the count covers all the work of this
        // rank.
        here = pool.evaluated();
    }
    // MPI_Gather fills this on rank 0 only; elsewhere it stays all zeros, so callers return on the
    // other ranks before they check counts.
    std::vector<long> all(static_cast<std::size_t>(world_size));
    MPI_Gather(&here, 1, MPI_LONG, all.data(), 1, MPI_LONG, 0, MPI_COMM_WORLD);
    return all;
}

// The 0L start value makes accumulate add in long, not int.
long total(const std::vector<long> &v) { return std::accumulate(v.begin(), v.end(), 0L); }

struct Case {
    Call call;
    int method;
};

class MpiBits : public ::testing::TestWithParam<Case> {};

TEST_P(MpiBits, SameAsTheSerialCallWithTheWorkSpread)
{
    const Case c = GetParam();
    const std::size_t n = 12, m = values_of(c.call, n);
    std::size_t shape[2] = {n, m};
    const std::vector<double> x = field_point(n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = c.method;
    Result serial{}, serial_batch{};
    // Declared outside the rank 0 block because its recorded points are counted against the pool's
    // total at the end.
    Field batch(n, m, true);
    if (world_rank == 0) {
        Field points(n, m, false);
        serial = run_call(c.call, points.record(), x.data(), o);
        serial_batch = run_call(c.call, batch.record(), x.data(), o);
    }
    Result spread{};
    const kvt_multifunction f{&field, nullptr, n, m, shape};
    // The lambda runs on rank 0 only, so spread stays empty on the others, which leave the test
    // just after.
    const std::vector<long> counts =
        on_pool(f, [&](kvt::mpi_pool &pool) { spread = run_call(c.call, pool.function(), x.data(), o); });
    if (world_rank != 0)
        return;
    EXPECT_EQ(spread.status, serial.status);
    // ASSERT rather than EXPECT, because the loop below indexes spread by the serial size.
    ASSERT_EQ(spread.value.size(), serial.value.size());
    for (std::size_t i = 0; i < serial.value.size(); ++i) {
        EXPECT_SAME(spread.value[i], serial.value[i]) << i;
        EXPECT_SAME(spread.error[i], serial.error[i]) << i;
        // The batch path within one process must agree too, so a mismatch in spread alone points
        // to the pool.
        EXPECT_SAME(serial_batch.value[i], serial.value[i]) << i;
    }
    // Spreading the work must not add or drop evaluations: the ranks together evaluate as many
    // points as the serial batch call.
    EXPECT_EQ(total(counts), static_cast<long>(batch.points.size()));
    int working = 0;
    for (long k : counts)
        working += k > 0;
    // With four ranks this lets one stay idle; with fewer than three ranks the check cannot pass.
    if (c.call != SPARSE_HESSIAN) {  // point by point: all on rank 0
        EXPECT_GE(working, 3) << "the points were not spread";
    }
}

// Builds the test name from the call and the method. The method constants index the table, so its
// order must match their values, and each pair in the list below must be unique since googletest
// refuses duplicate names.
std::string case_name(const ::testing::TestParamInfo<Case> &i)
{
    static const char *methods[] = {"adaptive", "central", "forward"};
    return std::string(call_name(i.param.call)) + "_" + methods[i.param.method];
}

// Each rank registers the same cases in the same order. The tests make collective calls, so the
// ranks must go through them in step.
INSTANTIATE_TEST_SUITE_P(Calls, MpiBits,
                         ::testing::Values(Case{JACOBIAN, KVT_DERIV_METHOD_ADAPTIVE},
                                           Case{JACOBIAN, KVT_DERIV_METHOD_CENTRAL},
                                           Case{JACOBIAN, KVT_DERIV_METHOD_FORWARD},
                                           Case{GRADIENT, KVT_DERIV_METHOD_ADAPTIVE},
                                           Case{HESSIAN, KVT_DERIV_METHOD_ADAPTIVE},
                                           Case{HESSIAN, KVT_DERIV_METHOD_CENTRAL},
                                           Case{SPARSE_JACOBIAN, KVT_DERIV_METHOD_ADAPTIVE},
                                           Case{SPARSE_JACOBIAN, KVT_DERIV_METHOD_CENTRAL},
                                           Case{SPARSE_HESSIAN, KVT_DERIV_METHOD_CENTRAL}),
                         case_name);

void sine_batch(std::size_t count, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < count; ++i)
        fx[i] = std::sin(3 * x[i]) * std::exp(x[i]);
}

TEST(Mpi, BatchEntryPointsGiveTheSerialBits)
{
    const std::size_t count = 40;
    // The abscissas run from -2.0 to 1.9 in steps of 0.1, and each central step is the power of
    // two 2^-10.
    std::vector<double> xs(count), hs(count, 0x1p-10);
    for (std::size_t i = 0; i < count; ++i)
        xs[i] = -2.0 + 0.1 * static_cast<double>(i);
    const kvt_batch_function f{&sine_batch, nullptr};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    std::vector<double> r0(count), e0(count), r1(count), e1(count), c0(count), d0(count), c1(count), d1(count);
    std::vector<int> s0(count), s1(count);
    std::vector<double> aw(kvt_deriv_adaptive_batch_work_size(count, &o)), cw(kvt_deriv_batch_work_size(count));
    if (world_rank == 0) {
        kvt_deriv_adaptive_batch(&f, count, xs.data(), &o, r0.data(), e0.data(), s0.data(), aw.data(), aw.size());
        kvt_deriv_central_batch(&f, count, xs.data(), hs.data(), c0.data(), d0.data(), cw.data(), cw.size());
    }
    // The one-variable function is given as a multifunction with n = m = 1 and no point callback,
    // so only the batch callback can be used; pool.batch_function() hands it back in the form the
    // one-variable calls take.
    const kvt_multifunction g{nullptr, &sine_batch, 1, 1, nullptr};
    const std::vector<long> counts = on_pool(g, [&](kvt::mpi_pool &pool) {
        const kvt_batch_function b = pool.batch_function();
        kvt_deriv_adaptive_batch(&b, count, xs.data(), &o, r1.data(), e1.data(), s1.data(), aw.data(), aw.size());
        kvt_deriv_central_batch(&b, count, xs.data(), hs.data(), c1.data(), d1.data(), cw.data(), cw.size());
    });
    if (world_rank != 0)
        return;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_SAME(r1[i], r0[i]);
        EXPECT_SAME(e1[i], e0[i]);
        EXPECT_EQ(s1[i], s0[i]);
        EXPECT_SAME(c1[i], c0[i]);
        EXPECT_SAME(d1[i], d0[i]);
    }
    for (long k : counts)
        EXPECT_GT(k, 0);
}

TEST(Mpi, AnExceptionOnAnyRankReachesTheCallerAndThePoolGoesOn)
{
    const std::size_t n = 16;
    std::size_t shape[2] = {n, 1};
    const std::vector<double> x = field_point(n);
    std::vector<double> poisoned = x;
    // Far past the threshold of 100 in field, so samples a small step away from 1000 still throw
    // on the poisoned rank.
    poisoned[0] = 1000.0;
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    Result serial{};
    if (world_rank == 0) {
        Field points(n, 1, false);
        serial = run_call(GRADIENT, points.record(), x.data(), o);
    }
    // Set before on_pool, since the serving ranks read their own copy and an assignment inside the
    // lambda would change rank 0's only.
    poisoned_rank = world_size - 1;  // on every rank
    const kvt_multifunction f{&field, nullptr, n, 1, shape};
    on_pool(f, [&](kvt::mpi_pool &pool) {
        // The same g serves all three calls below, which shows that the pool still works after
        // each failure.
        const kvt_multifunction g = pool.function();
        try {
            run_call(GRADIENT, g, poisoned.data(), o);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            // An exception from another rank arrives as a runtime_error whose text names the rank
            // and holds the original message. The number after the prefix is left out of the
            // match, as it depends on the sample.
            const std::string what = e.what();
            EXPECT_NE(what.find("rank " + std::to_string(poisoned_rank) + ": f failed at x_0 = "),
                      std::string::npos)
                << what;
        }
        rank0_throws = true;  // read on rank 0 only
        EXPECT_THROW(run_call(GRADIENT, g, x.data(), o), Refused);  // as it was thrown
        rank0_throws = false;
        // poisoned_rank is still set here, but x, unlike poisoned, must not trip it, so the serial
        // bits are expected.
        const Result again = run_call(GRADIENT, g, x.data(), o);
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_SAME(again.value[i], serial.value[i]);
    });
    poisoned_rank = -1;
}

// A negative x gives a quiet NaN with -x in its low bits, e.g. -4 gives 0x7ff8000000000004; a
// positive x gives -0.0.
void payloads(std::size_t count, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < count; ++i)
        fx[i] = x[i] < 0 ? from_bits(0x7ff8000000000000ULL | static_cast<std::uint64_t>(-x[i])) : -0.0 * x[i];
}

TEST(Mpi, NaNPayloadsAndSignedZerosComeBackAsTheyWere)
{
    const std::size_t count = 64;
    std::vector<double> xs(count), here(count), there(count);
    for (std::size_t i = 0; i < count; ++i)
        xs[i] = (i % 3 == 0 ? -1.0 : 1.0) * static_cast<double>(i + 1);
    payloads(count, xs.data(), here.data(), nullptr);
    const kvt_multifunction f{nullptr, &payloads, 1, 1, nullptr};
    // The chunk argument 3 does not divide the 64 points: 21 threes leave one over.
    on_pool(
        f,
        [&](kvt::mpi_pool &pool) {
            const kvt_multifunction g = pool.function();
            // The batch callback is called directly, with no derivative arithmetic in between that
            // could change the NaNs or the zero signs.
            g.batch(count, xs.data(), there.data(), g.params);
        },
        3);
    for (std::size_t i = 0; world_rank == 0 && i < count; ++i) {
        // Compared as bits because == finds NaN unequal to itself and -0.0 equal to 0.0.
        EXPECT_EQ(bits(there[i]), bits(here[i])) << i;
    }
}

// A nonzero return asks the call to stop, which happens once the stage reaches the limit that data
// points to.
int stop_at(const kvt_deriv_progress *p, void *data) { return p->stage >= *static_cast<long *>(data); }
// Overwrites rather than adds, so after the call the long holds the last stage reported.
int count_stages(const kvt_deriv_progress *p, void *data)
{
    *static_cast<long *>(data) = p->stage;
    return 0;
}

// Half the stages (at least one) of the batch path's call, which must have
// two or more (the same on every rank).
long half_the_stages(Call c, std::size_t n, const kvt_deriv_options &o)
{
    // Runs within the process without the pool, so every rank can call it and gets the same
    // answer; five stages give 2.
    Field batch(n, values_of(c, n), true);
    // A copy, so the caller's options keep their own progress settings.
    kvt_deriv_options counted = o;
    long stages = 0;
    counted.progress = &count_stages;
    counted.progress_data = &stages;
    run_call(c, batch.record(), field_point(n).data(), counted);
    EXPECT_GE(stages, 2);
    return stages / 2;
}

TEST(Mpi, StopFromProgressKeepsFinishedEntriesAndEvaluatesNothingMore)
{
    const std::size_t n = 12;
    std::size_t shape[2] = {n, 1};
    const std::vector<double> x = field_point(n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    Result serial{};
    if (world_rank == 0) {
        Field points(n, 1, false);
        serial = run_call(HESSIAN, points.record(), x.data(), o);
    }
    long stop = half_the_stages(HESSIAN, n, o);
    // A count below two would give a limit of 0. As the value is the same everywhere, all ranks
    // leave together here and none is left waiting in a collective call.
    ASSERT_GE(stop, 1);
    kvt_deriv_report report{};
    o.progress = &stop_at;
    o.progress_data = &stop;
    o.report = &report;
    Result r{};
    const kvt_multifunction f{&field, nullptr, n, 1, shape};
    const std::vector<long> counts =
        on_pool(f, [&](kvt::mpi_pool &pool) { r = run_call(HESSIAN, pool.function(), x.data(), o); });
    if (world_rank != 0)
        return;
    EXPECT_EQ(r.status, KVT_DERIV_ESTOPPED);
    EXPECT_EQ(report.status, KVT_DERIV_ESTOPPED);
    // The evaluations made on all ranks must equal those the stopped call reports, so none
    // happened behind its back.
    EXPECT_EQ(total(counts), report.evaluations);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < r.value.size(); ++i) {
        // NaN marks an entry the stop left unfinished; every other entry must already have its
        // final bits.
        if (std::isnan(r.value[i]))
            continue;
        ++kept;
        EXPECT_SAME(r.value[i], serial.value[i]);
        EXPECT_SAME(r.error[i], serial.error[i]);
    }
    // Some entries kept but not all shows that the stop came in the middle of the work.
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, r.value.size());
}

TEST(Mpi, AStoppedRunResumedThroughAJournalEvaluatesNoPointTwice)
{
    const std::size_t n = 10;
    std::size_t shape[2] = {n, 1};
    const std::vector<double> x = field_point(n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    Result serial{};
    long whole = 0;
    if (world_rank == 0) {
        Field points(n, 1, false);
        serial = run_call(HESSIAN, points.record(), x.data(), o);
        Field batch(n, 1, true);  // the points the pool's batch path asks for, once each
        kvt::journal j(batch.record());
        run_call(HESSIAN, j.function(), x.data(), o);
        whole = j.evaluated();
    }
    const kvt_multifunction f{&field, nullptr, n, 1, shape};
    // Both lambdas run on rank 0, so this stream in its memory carries the journal from the first
    // pool to the second.
    std::stringstream saved;
    long stop = half_the_stages(HESSIAN, n, o);
    ASSERT_GE(stop, 1);
    const std::vector<long> first = on_pool(f, [&](kvt::mpi_pool &pool) {
        kvt::journal j(pool.function());
        // The stop goes into a copy, so the second run can use o and finish.
        kvt_deriv_options stopped = o;
        stopped.progress = &stop_at;
        stopped.progress_data = &stop;
        EXPECT_EQ(run_call(HESSIAN, j.function(), x.data(), stopped).status, KVT_DERIV_ESTOPPED);
        j.save(saved);
    });
    Result resumed{};
    const std::vector<long> second = on_pool(f, [&](kvt::mpi_pool &pool) {
        kvt::journal j(pool.function());
        // Loaded before the call, so that saved values are found instead of being evaluated again.
        j.load(saved);
        resumed = run_call(HESSIAN, j.function(), x.data(), o);
    });
    if (world_rank != 0)
        return;
    // Both runs must do some work, or the sum below could be met by one run alone.
    EXPECT_GT(total(first), 0);
    EXPECT_GT(total(second), 0);
    // A point evaluated in both runs would push the sum above the count of the uninterrupted run.
    EXPECT_EQ(total(first) + total(second), whole);
    EXPECT_EQ(resumed.status, serial.status);
    for (std::size_t i = 0; i < serial.value.size(); ++i) {
        EXPECT_SAME(resumed.value[i], serial.value[i]) << i;
        EXPECT_SAME(resumed.error[i], serial.error[i]) << i;
    }
}

// A rank fails inside the stage (at a point handed out after others): the
// journal on the pool holds every piece that came back, rank 0's own
// included, and the resumed run evaluates only the point that never
// finished and those never handed out, with the uninterrupted bits.
TEST(Mpi, AJournalOnThePoolKeepsEveryPieceThatCameBack)
{
    const std::size_t n = 16;
    std::size_t shape[2] = {n, 1};
    const std::vector<double> x = field_point(n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    Result serial{};
    long whole = 0;
    if (world_rank == 0) {
        Field batch(n, 1, true);
        serial = run_call(GRADIENT, batch.record(), x.data(), o);
        whole = static_cast<long>(batch.points.size());
    }
    const kvt_multifunction f{&field, nullptr, n, 1, shape};
    const kvt::journal_key id{"field", x.data(), &o};
    std::stringstream log;
    dying_x = x.data();  // the point x + h e_9, wherever it goes, after the 9 before it were handed out
    dying_j = 9;
    evaluated_here = 0;
    long kept = 0;
    const std::vector<long> first = on_pool(
        f,
        [&](kvt::mpi_pool &pool) {
            kvt::journal j(pool, id);
            j.log_to(&log);
            EXPECT_THROW(run_call(GRADIENT, j.function(), x.data(), o), std::runtime_error);
            kept = static_cast<long>(j.size());
        },
        1);
    dying_x = nullptr;
    long finished = 0;  // evaluations that returned, over every rank
    MPI_Reduce(&evaluated_here, &finished, 1, MPI_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
    Result resumed{};
    long answered = 0;
    const std::vector<long> second = on_pool(f, [&](kvt::mpi_pool &pool) {
        kvt::journal j(pool, id);
        j.load(log);
        resumed = run_call(GRADIENT, j.function(), x.data(), o);
        answered = j.answered();
    });
    if (world_rank != 0)
        return;
    // Every evaluation that finished was kept (not those that threw).
    EXPECT_EQ(kept, finished);
    EXPECT_LT(kept, total(first));
    EXPECT_GE(kept, 3);
    EXPECT_EQ(answered, kept);
    EXPECT_EQ(total(second), whole - kept);
    EXPECT_EQ(resumed.status, serial.status);
    for (std::size_t i = 0; i < serial.value.size(); ++i) {
        EXPECT_SAME(resumed.value[i], serial.value[i]) << i;
        EXPECT_SAME(resumed.error[i], serial.error[i]) << i;
    }
}

// One journal per rank inside the pool (around f on every rank): after a
// rank fails, every rank loads every rank's journal, so that a point is
// answered wherever the resumed run sends it; only the evaluations that
// never finished are made again.
TEST(Mpi, JournalsInsideThePoolResumeWhenEveryRankLoadsThemAll)
{
    const std::size_t n = 16;
    std::size_t shape[2] = {n, 1};
    const std::vector<double> x = field_point(n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_CENTRAL;
    Result serial{};
    long whole = 0;
    if (world_rank == 0) {
        Field batch(n, 1, true);
        serial = run_call(GRADIENT, batch.record(), x.data(), o);
        whole = static_cast<long>(batch.points.size());
    }
    const kvt_multifunction f{&field, nullptr, n, 1, shape};
    const kvt::journal_key id{"field", x.data(), &o};
    std::stringstream log;
    dying_x = x.data();  // the point x + h e_9, wherever it goes, after the 9 before it were handed out
    dying_j = 9;
    evaluated_here = 0;
    {
        kvt::journal here(f, id);
        here.log_to(&log);
        on_pool(here.function(), [&](kvt::mpi_pool &pool) {
            EXPECT_THROW(run_call(GRADIENT, pool.function(), x.data(), o), std::runtime_error);
        });
    }
    dying_x = nullptr;
    long finished = 0;
    MPI_Reduce(&evaluated_here, &finished, 1, MPI_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
    // Every rank's journal to every rank.
    const std::string mine = log.str();
    int len = static_cast<int>(mine.size());
    std::vector<int> lens(static_cast<std::size_t>(world_size)), at(static_cast<std::size_t>(world_size), 0);
    MPI_Allgather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, MPI_COMM_WORLD);
    for (std::size_t r = 1; r < lens.size(); ++r)
        at[r] = at[r - 1] + lens[r - 1];
    std::string all(static_cast<std::size_t>(at.back() + lens.back()), '\0');
    MPI_Allgatherv(mine.data(), len, MPI_CHAR, &all[0], lens.data(), at.data(), MPI_CHAR, MPI_COMM_WORLD);

    evaluated_here = 0;
    Result resumed{};
    {
        kvt::journal here(f, id);
        for (std::size_t r = 0; r < lens.size(); ++r) {
            std::stringstream in(all.substr(static_cast<std::size_t>(at[r]), static_cast<std::size_t>(lens[r])));
            here.load(in);
        }
        on_pool(here.function(),
                [&](kvt::mpi_pool &pool) { resumed = run_call(GRADIENT, pool.function(), x.data(), o); });
    }
    long again = 0;
    MPI_Reduce(&evaluated_here, &again, 1, MPI_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
    if (world_rank != 0)
        return;
    EXPECT_GE(finished, 3);
    EXPECT_EQ(again, whole - finished);
    EXPECT_EQ(resumed.status, serial.status);
    for (std::size_t i = 0; i < serial.value.size(); ++i) {
        EXPECT_SAME(resumed.value[i], serial.value[i]) << i;
        EXPECT_SAME(resumed.error[i], serial.error[i]) << i;
    }
}

// Any C++ callable on every rank; rank 0 hands pool.callable() to the C++
// face and gets the bits of the same call made serially.
TEST(Mpi, ThePoolTakesACppCallable)
{
    const std::size_t n = 12;
    const std::vector<double> x = field_point(n);
    long here = 0;
    auto f = [&](const double *p) {
        ++here;
        double v;
        field_value(p, &v, n, 1);
        return v;
    };
    auto batch = [&](std::size_t count, const double *p, double *fx) {
        for (std::size_t i = 0; i < count; ++i)
            fx[i] = f(p + i * n);
    };
    kvt::vector_result serial{};
    if (world_rank == 0)
        serial = kvt::gradient(batch, x);
    here = 0;
    kvt::vector_result spread{};
    {
        kvt::mpi_pool pool(MPI_COMM_WORLD, f, n, 1);
        if (pool.root()) {
            spread = kvt::gradient(pool.callable(), x);
            pool.shutdown();
        } else {
            pool.serve();
        }
    }
    std::vector<long> counts(static_cast<std::size_t>(world_size));
    MPI_Gather(&here, 1, MPI_LONG, counts.data(), 1, MPI_LONG, 0, MPI_COMM_WORLD);
    if (world_rank != 0)
        return;
    ASSERT_EQ(spread.status, KVT_DERIV_OK);
    ASSERT_EQ(spread.value.size(), serial.value.size());
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_SAME(spread.value[i], serial.value[i]) << i;
        EXPECT_SAME(spread.abserr[i], serial.abserr[i]) << i;
    }
    int working = 0;
    for (long k : counts)
        working += k > 0;
    EXPECT_EQ(working, world_size);
}

} // namespace

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &world_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &world_size);
    ::testing::InitGoogleTest(&argc, argv);
    if (world_rank != 0) {  // one report, rank 0's
        ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
        // Release passes ownership to the caller, hence the delete. Failures on these ranks print
        // nothing but still show in rc.
        delete listeners.Release(listeners.default_result_printer());
    }
    const int rc = RUN_ALL_TESTS();
    int worst = 0;
    // The maximum over the ranks makes every process return nonzero if a test failed on any of
    // them, including the silent ones.
    MPI_Allreduce(&rc, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Finalize();
    return worst;
}

// SPDX-License-Identifier: MIT
// The evaluation journal: a run interrupted at any point (an exception from
// f, a progress stop, a SIGKILL of the process) and resumed through the
// journal repeats no evaluation that had finished and returns the bits of
// the uninterrupted run, for point and batch functions; a journal of
// another f, x, options or shape is refused; records keep every bit; a
// torn file loads its complete records and nothing else.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kvt_deriv.hpp"
#include "kvt_deriv_journal.hpp"
#include "progress_calls.hpp"
#include "support.hpp"

namespace {

using namespace kvt_test;

std::string key(const std::vector<double> &p)
{
    return std::string(reinterpret_cast<const char *>(p.data()), p.size() * sizeof(double));
}

// Field (a recording f) that dies at its evaluation number `limit` + 1,
// before evaluating it: by an exception, or by SIGKILL of the process.
struct Dying {
    Field field;
    long limit = -1;  // -1: never
    bool kill = false;
    struct Died : std::runtime_error {
        Died() : std::runtime_error("f died") {}
    };

    Dying(std::size_t n, std::size_t m, bool batch) : field(n, m, batch) {}
    void step()
    {
        if (limit >= 0 && static_cast<long>(field.points.size()) >= limit) {
            if (kill)
                std::raise(SIGKILL);
            throw Died();
        }
    }
    static void one(const double *x, double *fx, void *params)
    {
        Dying *self = static_cast<Dying *>(params);
        self->step();
        Field::one(x, fx, &self->field);
    }
    static void many(std::size_t count, const double *x, double *fx, void *params)
    {
        Dying *self = static_cast<Dying *>(params);
        const std::size_t n = self->field.n, m = self->field.m;
        for (std::size_t p = 0; p < count; ++p) {
            self->step();
            Field::one(x + p * n, fx + p * m, &self->field);
        }
    }
    kvt_multifunction record()
    {
        return kvt_multifunction{field.batch ? nullptr : &Dying::one, field.batch ? &Dying::many : nullptr, field.n,
                                 field.m, this};
    }
};

struct Case {
    Call call;
    int method;
    bool batch;
};

std::string case_name(const ::testing::TestParamInfo<Case> &i)
{
    static const char *methods[] = {"adaptive", "central", "forward"};
    return std::string(call_name(i.param.call)) + "_" + methods[i.param.method] +
           (i.param.batch ? "_batch" : "_points");
}

const std::size_t n_vars = 6;

// The uninterrupted run: its result and the points it evaluates.
struct Whole {
    Result result;
    std::set<std::string> points;
    long evaluations;
};
Whole whole_run(const Case &c, const kvt_deriv_options &o)
{
    const std::size_t m = values_of(c.call, n_vars);
    Field plain(n_vars, m, c.batch);
    // Through a journal, so that a point asked for twice counts once.
    kvt::journal j(plain.record());
    const Result r = run_call(c.call, j.function(), field_point(n_vars).data(), o);
    Whole w{r, {}, j.evaluated()};
    for (const auto &p : plain.points)
        w.points.insert(key(p));
    return w;
}

void expect_same_result(const Result &got, const Result &want)
{
    EXPECT_EQ(got.status, want.status);
    ASSERT_EQ(got.value.size(), want.value.size());
    for (std::size_t i = 0; i < want.value.size(); ++i) {
        EXPECT_SAME(got.value[i], want.value[i]) << i;
        EXPECT_SAME(got.error[i], want.error[i]) << i;
    }
}

class Resume : public ::testing::TestWithParam<Case> {};

// f dies after half the evaluations (an exception through the library);
// the resumed run evaluates exactly the rest.
TEST_P(Resume, AfterAnExceptionRepeatsNoFinishedEvaluation)
{
    const Case c = GetParam();
    const std::size_t m = values_of(c.call, n_vars);
    const std::vector<double> x = field_point(n_vars);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = c.method;
    const Whole whole = whole_run(c, o);
    const kvt::journal_key id{"field", x.data(), &o};

    for (long limit : {whole.evaluations / 2, 1L, whole.evaluations - 1}) {
        Dying first(n_vars, m, c.batch);
        first.limit = limit;
        std::stringstream log;
        {
            kvt::journal j(first.record(), id);
            j.log_to(&log);
            EXPECT_THROW(run_call(c.call, j.function(), x.data(), o), Dying::Died) << limit;
        }
        EXPECT_EQ(static_cast<long>(first.field.points.size()), limit);

        Dying second(n_vars, m, c.batch);
        kvt::journal j(second.record(), id);
        j.load(log);
        EXPECT_EQ(static_cast<long>(j.size()), limit);  // every finished evaluation was kept
        expect_same_result(run_call(c.call, j.function(), x.data(), o), whole.result);
        std::set<std::string> seen;
        for (const Field *run : {&first.field, &second.field})
            for (const auto &p : run->points)
                EXPECT_TRUE(seen.insert(key(p)).second) << "a point evaluated twice, limit " << limit;
        EXPECT_EQ(seen, whole.points);
        EXPECT_EQ(static_cast<long>(second.field.points.size()), whole.evaluations - limit);
    }
}

// A progress stop half-way, resumed: nothing repeated.
int stop_at_stage(const kvt_deriv_progress *p, void *data)
{
    return p->stage >= *static_cast<long *>(data);
}
int count_stages(const kvt_deriv_progress *p, void *data)
{
    *static_cast<long *>(data) = p->stage;
    return 0;
}

TEST_P(Resume, AfterAProgressStopRepeatsNothing)
{
    const Case c = GetParam();
    const std::size_t m = values_of(c.call, n_vars);
    const std::vector<double> x = field_point(n_vars);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = c.method;
    const Whole whole = whole_run(c, o);
    long stages = 0;
    o.progress = &count_stages;
    o.progress_data = &stages;
    whole_run(c, o);
    if (stages < 2)
        GTEST_SKIP() << "a single stage: nothing to stop half-way";
    long stop = stages / 2;
    kvt_deriv_options stopped = o;
    stopped.progress = &stop_at_stage;
    stopped.progress_data = &stop;
    Field first(n_vars, m, c.batch);
    std::stringstream saved;
    {
        kvt::journal j(first.record());
        ASSERT_EQ(run_call(c.call, j.function(), x.data(), stopped).status, KVT_DERIV_ESTOPPED);
        j.save(saved);
    }
    o.progress = nullptr;
    Field second(n_vars, m, c.batch);
    kvt::journal j(second.record());
    j.load(saved);
    expect_same_result(run_call(c.call, j.function(), x.data(), o), whole.result);
    EXPECT_EQ(static_cast<long>(first.points.size() + second.points.size()), whole.evaluations);
}

std::vector<Case> cases()
{
    return {{JACOBIAN, KVT_DERIV_METHOD_ADAPTIVE, false},       {JACOBIAN, KVT_DERIV_METHOD_ADAPTIVE, true},
            {GRADIENT, KVT_DERIV_METHOD_ADAPTIVE, false},       {GRADIENT, KVT_DERIV_METHOD_ADAPTIVE, true},
            {JACOBIAN, KVT_DERIV_METHOD_CENTRAL, false},        {JACOBIAN, KVT_DERIV_METHOD_CENTRAL, true},
            {HESSIAN, KVT_DERIV_METHOD_ADAPTIVE, false},        {HESSIAN, KVT_DERIV_METHOD_ADAPTIVE, true},
            {HESSIAN, KVT_DERIV_METHOD_FORWARD, true},          {SPARSE_JACOBIAN, KVT_DERIV_METHOD_ADAPTIVE, true},
            {SPARSE_JACOBIAN, KVT_DERIV_METHOD_CENTRAL, false}, {SPARSE_HESSIAN, KVT_DERIV_METHOD_CENTRAL, true}};
}

INSTANTIATE_TEST_SUITE_P(JacobianAndHessian, Resume, ::testing::ValuesIn(cases()), case_name);

// The process killed (SIGKILL) inside the call, the journal in a file:
// open() on the same file resumes with nothing to rename and nothing
// finished repeated.
class Killed : public ::testing::TestWithParam<Case> {};

TEST_P(Killed, ResumesFromTheFileItLeft)
{
    const Case c = GetParam();
    const std::size_t m = values_of(c.call, n_vars);
    const std::vector<double> x = field_point(n_vars);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = c.method;
    const Whole whole = whole_run(c, o);
    const kvt::journal_key id{"field", x.data(), &o};
    const std::string path = ::testing::TempDir() + "kvt_journal_killed_" + std::to_string(getpid()) + ".txt";
    std::remove(path.c_str());
    const long limit = whole.evaluations / 2 + 1;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Dying first(n_vars, m, c.batch);
        first.limit = limit;
        first.kill = true;
        try {
            kvt::journal j(first.record(), id);
            j.open(path);
            run_call(c.call, j.function(), x.data(), o);
        } catch (...) {
        }
        _exit(3);  // not reached: f kills the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    Dying second(n_vars, m, c.batch);
    kvt::journal j(second.record(), id);
    j.open(path);
    EXPECT_EQ(static_cast<long>(j.size()), limit);
    expect_same_result(run_call(c.call, j.function(), x.data(), o), whole.result);
    EXPECT_EQ(static_cast<long>(second.field.points.size()), whole.evaluations - limit);

    // The file now holds the whole run: a third run evaluates nothing.
    Dying third(n_vars, m, c.batch);
    kvt::journal k(third.record(), id);
    k.open(path);
    expect_same_result(run_call(c.call, k.function(), x.data(), o), whole.result);
    EXPECT_TRUE(third.field.points.empty());
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(PointAndBatch, Killed,
                         ::testing::Values(Case{GRADIENT, KVT_DERIV_METHOD_ADAPTIVE, false},
                                           Case{GRADIENT, KVT_DERIV_METHOD_ADAPTIVE, true},
                                           Case{JACOBIAN, KVT_DERIV_METHOD_CENTRAL, true}),
                         case_name);

// f of two values with the awkward ones: -0, a NaN with a payload, an infinity.
void awkward(const double *x, double *fx, void *calls)
{
    ++*static_cast<int *>(calls);
    fx[0] = x[0] > 0 ? -0.0 : from_bits(0x7ff8000000c0ffeeULL);
    fx[1] = x[1] > 0 ? HUGE_VAL : x[0] * 0x1p-1070;
}
void other(const double *x, double *fx, void *calls)
{
    awkward(x, fx, calls);
    fx[1] = 1.0;
}

TEST(Journal, KeepsEveryBitThroughSaveAndLoadAndAnswersFromTheRecords)
{
    int calls = 0;
    const kvt_multifunction f{&awkward, nullptr, 2, 2, &calls};
    const std::vector<std::vector<double>> points = {{1.0, 1.0}, {-1.0, -0.0}, {0x1p-1074, -3.5}, {-0.0, 2.0}};
    kvt::journal a(f);
    const kvt_multifunction ga = a.function();
    std::vector<std::vector<double>> first;
    for (const auto &p : points) {
        std::vector<double> v(2);
        ga.function(p.data(), v.data(), ga.params);
        first.push_back(v);
    }
    ASSERT_EQ(calls, 4);
    std::stringstream s;
    a.save(s);

    kvt::journal b(f);
    b.load(s);
    EXPECT_EQ(b.size(), 4u);
    const kvt_multifunction gb = b.function();
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::vector<double> v(2);
        gb.function(points[i].data(), v.data(), gb.params);
        EXPECT_EQ(bits(v[0]), bits(first[i][0]));
        EXPECT_EQ(bits(v[1]), bits(first[i][1]));
    }
    EXPECT_EQ(calls, 4);  // every one answered from the records
    EXPECT_EQ(b.answered(), 4);
    // +0 is not -0: a point of other bits is evaluated.
    std::vector<double> v(2);
    const double zero[2] = {0.0, 2.0};
    gb.function(zero, v.data(), gb.params);
    EXPECT_EQ(calls, 5);
}

// Every field of the fingerprint is checked: a journal written under one
// key is refused under any other, wherever it is read from.
TEST(Journal, AJournalOfAnotherFXOrOptionsIsRefused)
{
    int calls = 0;
    const kvt_multifunction f{&awkward, nullptr, 2, 2, &calls}, g{&other, nullptr, 2, 2, &calls},
        wider{&awkward, nullptr, 3, 2, &calls};
    const double x[3] = {1.0, 2.0, 3.0}, y[3] = {1.0, 0x1.0000000000001p1, 3.0};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    const kvt::journal_key id{"sim v1", x, &o, true};
    kvt::journal a(f, id);
    std::stringstream saved;
    a.save(saved);
    const std::string text = saved.str();

    kvt_deriv_options central = o, stepped = o, bounded = o;
    central.method = KVT_DERIV_METHOD_CENTRAL;
    stepped.step = 0x1p-10;
    const double lows[2] = {-10.0, -0.0};
    bounded.lower_bounds = lows;
    struct Other {
        const char *what;
        kvt_multifunction fn;
        kvt::journal_key key;
        const char *named;
    };
    const Other others[] = {
        {"another tag", f, {"sim v2", x, &o, true}, "tag"},
        {"another x", f, {"sim v1", y, &o, true}, "x"},
        {"another method", f, {"sim v1", x, &central, true}, "options"},
        {"another step", f, {"sim v1", x, &stepped, true}, "options"},
        {"other bounds", f, {"sim v1", x, &bounded, true}, "options"},
        {"another f, the same tag", g, {"sim v1", x, &o, true}, "f ("},
        {"no x given", f, {"sim v1", nullptr, &o, false}, "x"},
        {"another shape", wider, {"sim v1", x, &o, true}, "shape"},
    };
    for (const Other &c : others) {
        kvt::journal b(c.fn, c.key);
        std::stringstream in(text);
        try {
            b.load(in);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const kvt::journal_mismatch &e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_EQ(b.size(), c.key.digest ? 1u : 0u) << c.what;  // nothing taken from it
    }
    // The same key loads; so does the same file under another name.
    kvt::journal same(f, id);
    std::stringstream in(text);
    same.load(in);
    EXPECT_EQ(same.size(), 1u);
    // An older journal, without a fingerprint, is refused.
    kvt::journal old(f);
    std::stringstream v1("kvt_deriv journal 1 n 2 m 2\n");
    EXPECT_THROW(old.load(v1), kvt::journal_mismatch);
}

TEST(Journal, OpenRefusesAnotherFAndLeavesItsFileAlone)
{
    int calls = 0;
    const kvt_multifunction f{&awkward, nullptr, 2, 2, &calls};
    const std::string path = ::testing::TempDir() + "kvt_journal_refused_" + std::to_string(getpid()) + ".txt";
    {
        kvt::journal a(f, {"one"});
        a.open(path);
        const double p[2] = {1.0, 2.0};
        double v[2];
        a.function().function(p, v, a.function().params);
    }
    std::ifstream before(path);
    const std::string text((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    kvt::journal b(f, {"two"});
    EXPECT_THROW(b.open(path), kvt::journal_mismatch);
    std::ifstream after(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), text);
    std::remove(path.c_str());
}

// A file cut inside a record (a kill mid-write): open() loads the complete
// records, drops the torn one, and the records appended after it load too.
TEST(Journal, ATornFileLoadsItsCompleteRecordsAndGoesOnCleanly)
{
    int calls = 0;
    const kvt_multifunction f{&awkward, nullptr, 2, 2, &calls};
    const double p1[2] = {1.0, 2.0}, p2[2] = {3.0, -4.0}, p3[2] = {-5.0, 6.0};
    double v[2];
    std::stringstream log;
    {
        kvt::journal a(f, {"awkward"});
        a.log_to(&log);
        const kvt_multifunction g = a.function();
        g.function(p1, v, g.params);
        g.function(p2, v, g.params);
    }
    const std::string text = log.str();
    const std::string path = ::testing::TempDir() + "kvt_journal_torn_" + std::to_string(getpid()) + ".txt";
    for (std::size_t cut : {std::size_t{9}, std::size_t{1}}) {  // into the last record; just its newline
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text.substr(0, text.size() - cut);
        }
        std::stringstream piece(text.substr(0, text.size() - cut));
        kvt::journal s(f, {"awkward"});
        s.load(piece);
        EXPECT_EQ(s.size(), 1u) << cut;

        kvt::journal b(f, {"awkward"});
        b.open(path);
        EXPECT_EQ(b.size(), 1u) << cut;
        const kvt_multifunction g = b.function();
        calls = 0;
        g.function(p1, v, g.params);
        g.function(p3, v, g.params);
        EXPECT_EQ(calls, 1);

        kvt::journal c(f, {"awkward"});
        c.open(path);
        EXPECT_EQ(c.size(), 2u) << cut;  // p1 and p3, nothing misread
    }
    // A file killed before its header was complete starts afresh.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "kvt_deriv jour";
    }
    kvt::journal d(f, {"awkward"});
    d.open(path);
    EXPECT_EQ(d.size(), 0u);
    std::remove(path.c_str());
}

// A batch hands f only the points the journal does not hold, once each, in
// calls of at most `group` points (0: all at once).
TEST(Journal, ABatchPassesOnlyNewPointsOnceInGroups)
{
    struct Count {
        std::vector<std::size_t> sizes;
        static void call(std::size_t count, const double *x, double *fx, void *params)
        {
            static_cast<Count *>(params)->sizes.push_back(count);
            for (std::size_t i = 0; i < count; ++i)
                fx[i] = x[i] * x[i];
        }
    };
    const double xs[7] = {1, 2, 1, 3, 2, 4, 5};
    const struct {
        std::size_t group;
        std::vector<std::size_t> sizes;
    } table[] = {{0, {5}}, {1, {1, 1, 1, 1, 1}}, {2, {2, 2, 1}}, {8, {5}}};
    for (const auto &t : table) {
        Count count;
        const kvt_multifunction f{nullptr, &Count::call, 1, 1, &count};
        kvt::journal_key k;
        k.group = t.group;
        kvt::journal j(f, k);
        const kvt_multifunction g = j.function();
        double fx[7];
        g.batch(7, xs, fx, g.params);
        g.batch(2, xs + 3, fx, g.params);  // both held: no call
        EXPECT_EQ(count.sizes, t.sizes) << t.group;
        EXPECT_EQ(fx[0], 9.0);
        EXPECT_EQ(fx[1], 4.0);
    }
}

// Any C++ callable, through the C++ face: the same bits as the C++ face
// gives on f's batch form, and resumed after an exception without
// repeating a finished evaluation.
TEST(Journal, TakesACppCallableForTheCppFace)
{
    long calls = 0, limit = -1;
    auto f = [&](const double *x) {
        if (limit >= 0 && calls >= limit)
            throw std::runtime_error("stopped");
        ++calls;
        return std::sin(x[0]) * x[1] + std::exp(x[2] * x[0]);
    };
    auto batch = [&](std::size_t count, const double *x, double *fx) {
        for (std::size_t p = 0; p < count; ++p)
            fx[p] = f(x + 3 * p);
    };
    const std::vector<double> x = {0.5, -1.25, 0.75};
    const auto plain = kvt::gradient(batch, x);
    ASSERT_EQ(plain.status, KVT_DERIV_OK);
    const long whole = calls;
    std::stringstream log;
    calls = 0;
    limit = whole / 2;
    {
        kvt::journal j(f, 3, 1, {"f", x.data()});
        j.log_to(&log);
        EXPECT_THROW(kvt::gradient(j.callable(), x), std::runtime_error);
        EXPECT_EQ(static_cast<long>(j.size()), limit);
    }
    calls = 0;
    limit = -1;
    kvt::journal j(f, 3, 1, {"f", x.data()});
    j.load(log);
    const auto resumed = kvt::gradient(j.callable(), x);
    EXPECT_EQ(calls, whole - whole / 2);
    ASSERT_EQ(resumed.value.size(), plain.value.size());
    for (std::size_t i = 0; i < plain.value.size(); ++i) {
        EXPECT_SAME(resumed.value[i], plain.value[i]);
        EXPECT_SAME(resumed.abserr[i], plain.abserr[i]);
    }
}

} // namespace

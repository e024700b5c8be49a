// SPDX-License-Identifier: MIT
// The evaluation journal: a run stopped half-way (by the progress callback)
// and resumed through a journal loaded with what it recorded evaluates no
// point twice and returns the bits of the uninterrupted run; records keep
// every bit through save and load; a log cut off mid-line still loads.
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv_journal.hpp"
#include "progress_calls.hpp"
#include "support.hpp"

namespace {

using namespace kvt_test;

std::string key(const std::vector<double> &p)
{
    return std::string(reinterpret_cast<const char *>(p.data()), p.size() * sizeof(double));
}

int stop_at_stage(const kvt_deriv_progress *p, void *data)
{
    return p->stage >= *static_cast<long *>(data);
}
int count_stages(const kvt_deriv_progress *p, void *data)
{
    *static_cast<long *>(data) = p->stage;
    return 0;
}

struct Case {
    Call call;
    int method;
    bool batch;
};

class Resume : public ::testing::TestWithParam<Case> {};

TEST_P(Resume, EvaluatesNoPointTwiceAndGivesTheUninterruptedBits)
{
    const Case c = GetParam();
    const std::size_t n = 6, m = values_of(c.call, n);
    const std::vector<double> x = field_point(n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = c.method;

    long stages = 0;
    o.progress = &count_stages;
    o.progress_data = &stages;
    Field plain(n, m, c.batch);
    const Result whole = run_call(c.call, plain.record(), x.data(), o);
    std::set<std::string> whole_points;
    for (const auto &p : plain.points)
        whole_points.insert(key(p));
    ASSERT_GT(stages, 1);

    // Interrupted half-way; the journal is saved.
    long stop = stages / 2;
    o.progress = &stop_at_stage;
    o.progress_data = &stop;
    Field first(n, m, c.batch);
    std::stringstream saved;
    {
        kvt::journal j(first.record());
        const kvt_multifunction g = j.function();
        ASSERT_EQ(run_call(c.call, g, x.data(), o).status, KVT_DERIV_ESTOPPED);
        EXPECT_EQ(j.evaluated(), static_cast<long>(first.points.size()));
        j.save(saved);
    }
    ASSERT_FALSE(first.points.empty());

    // Resumed in a new journal, uninterrupted.
    o.progress = nullptr;
    Field second(n, m, c.batch);
    kvt::journal j(second.record());
    j.load(saved);
    const kvt_multifunction g = j.function();
    const Result resumed = run_call(c.call, g, x.data(), o);

    EXPECT_EQ(resumed.status, whole.status);
    for (std::size_t i = 0; i < whole.value.size(); ++i) {
        EXPECT_SAME(resumed.value[i], whole.value[i]) << i;
        EXPECT_SAME(resumed.error[i], whole.error[i]) << i;
    }
    std::set<std::string> seen;
    for (const auto *run : {&first, &second})
        for (const auto &p : run->points)
            EXPECT_TRUE(seen.insert(key(p)).second) << "a point evaluated twice";
    EXPECT_FALSE(second.points.empty());
    EXPECT_EQ(seen, whole_points);  // and none that the uninterrupted run does not evaluate
}

std::vector<Case> cases()
{
    return {{JACOBIAN, KVT_DERIV_METHOD_ADAPTIVE, false}, {GRADIENT, KVT_DERIV_METHOD_ADAPTIVE, false},
            {JACOBIAN, KVT_DERIV_METHOD_CENTRAL, false},  {HESSIAN, KVT_DERIV_METHOD_ADAPTIVE, false},
            {HESSIAN, KVT_DERIV_METHOD_ADAPTIVE, true},   {HESSIAN, KVT_DERIV_METHOD_FORWARD, false},
            {SPARSE_JACOBIAN, KVT_DERIV_METHOD_ADAPTIVE, true}, {SPARSE_HESSIAN, KVT_DERIV_METHOD_CENTRAL, false}};
}

std::string case_name(const ::testing::TestParamInfo<Case> &i)
{
    static const char *methods[] = {"adaptive", "central", "forward"};
    return std::string(call_name(i.param.call)) + "_" + methods[i.param.method] +
           (i.param.batch ? "_batch" : "_points");
}

INSTANTIATE_TEST_SUITE_P(JacobianAndHessian, Resume, ::testing::ValuesIn(cases()), case_name);

// f of two values with the awkward ones: -0, a NaN with a payload, an infinity.
void awkward(const double *x, double *fx, void *calls)
{
    ++*static_cast<int *>(calls);
    fx[0] = x[0] > 0 ? -0.0 : from_bits(0x7ff8000000c0ffeeULL);
    fx[1] = x[1] > 0 ? HUGE_VAL : x[0] * 0x1p-1070;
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

TEST(Journal, ALogCutMidLineLoadsTheCompleteRecordsAndAnotherShapeIsRefused)
{
    int calls = 0;
    const kvt_multifunction f{&awkward, nullptr, 2, 2, &calls};
    std::stringstream log;
    kvt::journal a(f);
    a.log_to(&log);
    const kvt_multifunction g = a.function();
    double v[2];
    const double p1[2] = {1.0, 2.0}, p2[2] = {3.0, -4.0};
    g.function(p1, v, g.params);
    g.function(p2, v, g.params);
    const std::string text = log.str();
    std::stringstream cut(text.substr(0, text.size() - 9));  // the second record loses its end

    kvt::journal b(f);
    b.load(cut);
    EXPECT_EQ(b.size(), 1u);

    const kvt_multifunction other{&awkward, nullptr, 3, 2, &calls};
    kvt::journal c(other);
    std::stringstream again(text);
    EXPECT_THROW(c.load(again), std::runtime_error);
}

// A batch hands f only the points the journal does not hold, once each.
TEST(Journal, ABatchPassesOnlyNewPointsOnce)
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
    Count count;
    const kvt_multifunction f{nullptr, &Count::call, 1, 1, &count};
    kvt::journal j(f);
    const kvt_multifunction g = j.function();
    const double xs[5] = {1, 2, 1, 3, 2};
    double fx[5];
    g.batch(5, xs, fx, g.params);
    g.batch(2, xs + 3, fx, g.params);  // both held: no call
    ASSERT_EQ(count.sizes, std::vector<std::size_t>({3}));
    EXPECT_EQ(fx[0], 9.0);
    EXPECT_EQ(fx[1], 4.0);
}

} // namespace

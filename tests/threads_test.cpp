// SPDX-License-Identifier: MIT
// Many threads at once on one shared record and one shared callable, with
// calls nested inside the caller's function; every result must equal the
// one computed alone.  Run under ThreadSanitizer by the test command.
#include <cmath>
#include <thread>
#include <vector>

#include <kvt_deriv.hpp>

#include "support.hpp"

namespace {

using namespace kvt_test;

struct Shared {
    double scale;  // read by every thread, written by none
};

double inner(double u, void *params)
{
    return std::sin(static_cast<const Shared *>(params)->scale * u);
}

// The derivative of sin(scale*u) at t, itself differentiated by the caller.
double outer(double t, void *params)
{
    const kvt_function f = {inner, params};
    double r, e;
    kvt_deriv_forward(&f, t, 1e-4, &r, &e);
    return r;
}

struct Answer {
    double r[3], e[3];
};

Answer compute(const kvt_function *f, double x)
{
    Answer a;
    kvt_deriv_central(f, x, 1e-2, &a.r[0], &a.e[0]);
    kvt_deriv_forward(f, x, 1e-2, &a.r[1], &a.e[1]);
    kvt_deriv_backward(f, x, 1e-2, &a.r[2], &a.e[2]);
    return a;
}

constexpr int threads = 8;
constexpr int per_thread = 50;

double abscissa(int i) { return -2.0 + 0.01 * i; }

TEST(Threads, SharedRecordWithNestedCalls)
{
    const Shared shared{1.5};
    const kvt_function record = {outer, const_cast<Shared *>(&shared)};

    std::vector<Answer> alone(threads * per_thread);
    for (int i = 0; i < threads * per_thread; ++i)
        alone[i] = compute(&record, abscissa(i));

    std::vector<Answer> together(threads * per_thread);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int j = 0; j < per_thread; ++j) {
                const int i = j * threads + t;  // interleave the abscissae
                together[i] = compute(&record, abscissa(i));
            }
        });
    for (std::thread &th : pool)
        th.join();

    for (int i = 0; i < threads * per_thread; ++i)
        for (int k = 0; k < 3; ++k) {
            EXPECT_SAME(together[i].r[k], alone[i].r[k]) << i << " " << k;
            EXPECT_SAME(together[i].e[k], alone[i].e[k]) << i << " " << k;
        }
}

TEST(Threads, SharedConstCallable)
{
    const auto g = [](double t) { return std::exp(-t * t); };
    std::vector<kvt::deriv_result> alone(threads * per_thread), together(threads * per_thread);
    for (int i = 0; i < threads * per_thread; ++i)
        alone[i] = kvt::deriv_central(g, abscissa(i), 1e-3);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int j = 0; j < per_thread; ++j) {
                const int i = j * threads + t;
                together[i] = kvt::deriv_central(g, abscissa(i), 1e-3);
            }
        });
    for (std::thread &th : pool)
        th.join();
    for (int i = 0; i < threads * per_thread; ++i) {
        EXPECT_SAME(together[i].value, alone[i].value) << i;
        EXPECT_SAME(together[i].abserr, alone[i].abserr) << i;
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// The batch entry points on 10^4 points: the fixed central rule on x^3 and
// on sin, the one-sided rules (which refine every point here: 8
// evaluations and one pow call a point) on x^3 and sin, and the adaptive
// method on sin, each against the floor of its own
// batch evaluations (the same vectorised function on the same abscissae,
// recorded once), and side by side with Boost.Math's order-2 difference,
// which inlines its function, and kvt's scalar calls.  Alternating batches
// within one run; medians of the repetitions, ns per point.
//
//   kvt_bench_batch [REPETITIONS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/math/differentiation/finite_difference.hpp>

#include "support.hpp"
#include <kvt_deriv.h>
#include <kvt_deriv.hpp>

namespace {

using kvt_bench::median;
using kvt_bench::seconds;

using clock_type = std::chrono::steady_clock;
constexpr std::size_t N = 10000;

void cube_batch(std::size_t n, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < n; ++i)
        fx[i] = x[i] * x[i] * x[i];
}
void sin_batch(std::size_t n, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < n; ++i)
        fx[i] = std::sin(x[i]);
}

// Records every batch call's points.
struct Recorder {
    void (*g)(std::size_t, const double *, double *, void *);
    std::vector<std::vector<double>> calls;
    static void call(std::size_t n, const double *x, double *fx, void *p)
    {
        auto *r = static_cast<Recorder *>(p);
        r->calls.emplace_back(x, x + n);
        r->g(n, x, fx, nullptr);
    }
};



struct Row {
    const char *name;
    double method_ns, floor_ns;
    long evaluations;
};

// Times `method` against the replay of the batch calls it makes.
template <class Method>
Row measure(const char *name, void (*g)(std::size_t, const double *, double *, void *), Method method,
            int repetitions)
{
    Recorder rec{g, {}};
    const kvt_batch_function recorded = {Recorder::call, &rec};
    method(&recorded);
    long evaluations = 0;
    std::size_t biggest = 0;
    for (const auto &c : rec.calls) {
        evaluations += static_cast<long>(c.size());
        biggest = std::max(biggest, c.size());
    }
    std::vector<double> out(biggest);
    const kvt_batch_function plain = {g, nullptr};
    auto floor = [&] {
        void (*fn)(std::size_t, const double *, double *, void *) = plain.function;
        kvt_bench::keep(fn);
        for (const auto &c : rec.calls) {
            fn(c.size(), c.data(), out.data(), nullptr);
            kvt_bench::keep(out[0]);
        }
    };
    std::vector<double> tm, tf;
    for (int r = 0; r < repetitions; ++r) {
        if (r % 2) {
            tm.push_back(seconds([&] { method(&plain); }));
            tf.push_back(seconds(floor));
        } else {
            tf.push_back(seconds(floor));
            tm.push_back(seconds([&] { method(&plain); }));
        }
    }
    return Row{name, median(tm) / N * 1e9, median(tf) / N * 1e9, evaluations};
}

} // namespace

int main(int argc, char **argv)
{
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 21;
    std::vector<double> x(N), h(N), hs(N), r(N), a(N), work(kvt_deriv_batch_work_size(N));
    for (std::size_t i = 0; i < N; ++i) {
        x[i] = 0.1 + 3.0 * static_cast<double>(i) / N;
        h[i] = kvt::default_step_central(x[i]);
        hs[i] = kvt::default_step_one_sided(x[i]);
    }
    std::vector<int> st(N);
    std::vector<double> awork(kvt_deriv_adaptive_batch_work_size(N, nullptr));

    auto central = [&](const kvt_batch_function *f) {
        kvt_deriv_central_batch(f, N, x.data(), h.data(), r.data(), a.data(), work.data(), work.size());
        kvt_bench::keep(r[0]);
    };
    auto backward = [&](const kvt_batch_function *f) {
        kvt_deriv_backward_batch(f, N, x.data(), hs.data(), r.data(), a.data(), work.data(), work.size());
        kvt_bench::keep(r[0]);
    };
    auto forward = [&](const kvt_batch_function *f) {
        kvt_deriv_forward_batch(f, N, x.data(), hs.data(), r.data(), a.data(), work.data(), work.size());
        kvt_bench::keep(r[0]);
    };
    auto adaptive = [&](const kvt_batch_function *f) {
        kvt_deriv_adaptive_batch(f, N, x.data(), nullptr, r.data(), a.data(), st.data(), awork.data(),
                                 awork.size());
        kvt_bench::keep(r[0]);
    };
    const Row rows[] = {
        measure("kvt_deriv_central_batch, x^3", cube_batch, central, repetitions),
        measure("kvt_deriv_central_batch, sin", sin_batch, central, repetitions),
        measure("kvt_deriv_backward_batch, x^3", cube_batch, backward, repetitions),
        measure("kvt_deriv_forward_batch, sin", sin_batch, forward, repetitions),
        measure("kvt_deriv_adaptive_batch, sin", sin_batch, adaptive, repetitions),
    };

    // The peers on the same points, in the same run.
    auto cube = [](double t) { return t * t * t; };
    auto sine = [](double t) { return std::sin(t); };
    auto time_per_point = [&](auto &&fn) {
        std::vector<double> t;
        for (int rep = 0; rep < repetitions; ++rep)
            t.push_back(seconds([&] {
                double s = 0;
                for (std::size_t i = 0; i < N; ++i)
                    s += fn(x[i]);
                kvt_bench::keep(s);
            }));
        return median(t) / N * 1e9;
    };
    const double boost_cube = time_per_point([&](double t) {
        return boost::math::differentiation::finite_difference_derivative<decltype(cube), double, 2>(cube, t);
    });
    const double boost_sin = time_per_point([&](double t) {
        return boost::math::differentiation::finite_difference_derivative<decltype(sine), double, 2>(sine, t);
    });
    const double scalar_cube = time_per_point([&](double t) { return kvt::derivative_central(cube, t).value; });
    const double scalar_back = time_per_point([&](double t) { return kvt::derivative_backward(cube, t).value; });
    // What a one-sided rule's refinement cannot avoid: one pow call a point
    // (the refined step's, as the scalar rule makes it), on bases in (0, 1).
    const double pow_call = time_per_point([&](double t) { return std::pow(t * 0x1p-2, 0x1p-1); });

    std::printf("10^4 points in [0.1, 3.1], default steps; medians of %d repetitions, ns per point\n",
                repetitions);
    std::printf("  %-34s %9s %9s %9s %12s\n", "", "ns/point", "floor", "/ floor", "evaluations");
    for (const Row &row : rows)
        std::printf("  %-34s %9.2f %9.2f %9.3f %12ld\n", row.name, row.method_ns, row.floor_ns,
                    row.method_ns / row.floor_ns, row.evaluations);
    std::printf("  %-34s %9.2f\n", "Boost order 2 (inlined), x^3", boost_cube);
    std::printf("  %-34s %9.2f\n", "Boost order 2 (inlined), sin", boost_sin);
    std::printf("  %-34s %9.2f\n", "kvt::derivative_central, x^3, per call", scalar_cube);
    std::printf("  %-34s %9.2f\n", "kvt::derivative_backward, x^3, per call", scalar_back);
    std::printf("  %-34s %9.2f\n", "pow(b, 0.5), one call", pow_call);
    return 0;
}

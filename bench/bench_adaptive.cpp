// SPDX-License-Identifier: MIT
// The adaptive method's cost: against the floor of its own evaluations, and
// side by side with Boost.Math's finite differences (orders 4, 6, 8) and
// kvt's fixed central rule, on sin + cos at 31 points of [0.1, 3.1].
//
// Each benchmark times, in alternating batches within one run, one sweep of
// the 31 points by the method and by its floor: the same evaluations, at the
// abscissae the method chose (recorded once beforehand), through a
// kvt_function record.  A table at the end gives, per method, the median
// time per call over the repetitions, its ratio to the adaptive method's
// floor, the evaluations per call and the median relative error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "support.hpp"
#include <boost/math/differentiation/finite_difference.hpp>

#include <kvt_deriv.h>
#include <kvt_deriv.hpp>

namespace {

using kvt_bench::median;
using kvt_bench::seconds;

using clock_type = std::chrono::steady_clock;

// sin + cos, computed `weight` times over (1 for the main table; the heavy
// row makes each evaluation cost about 1 us, to show the method's own work
// as the fixed cost it is).
int weight = 1;
double sin_cos(double t, void *)
{
    double v = 0;
    for (int i = 0; i < weight; ++i) {
        kvt_bench::keep(t);
        v = std::sin(t) + std::cos(t);
        kvt_bench::keep(v);
    }
    return v;
}
double truth(double x) { return std::cos(x) - std::sin(x); }

std::vector<double> points()
{
    std::vector<double> xs;
    for (int i = 0; i <= 30; ++i)
        xs.push_back(0.1 + 0.1 * i);
    return xs;
}

struct Recorded {
    std::vector<double> xs;
    static double call(double t, void *p)
    {
        static_cast<Recorded *>(p)->xs.push_back(t);
        return sin_cos(t, nullptr);
    }
};

std::map<std::string, std::vector<double>> method_ns, floor_ns;
std::map<std::string, double> evals_per_call, median_error;


// One sweep of the points by a method: fills the results once, for the
// error column, and is timed against the floor of `abscissae`.
template <class Method>
void run(benchmark::State &state, const std::string &name, Method method,
         const std::vector<double> &abscissae)
{
    const std::vector<double> xs = points();
    std::vector<double> errors;
    for (double x : xs)
        errors.push_back(std::fabs(method(x) - truth(x)) / std::fabs(truth(x)));
    median_error[name] = median(errors);
    evals_per_call[name] = static_cast<double>(abscissae.size()) / static_cast<double>(xs.size());

    const kvt_function record = {sin_cos, nullptr};
    auto method_sweep = [&] {
        for (double x : xs) {
            kvt_bench::keep(x);
            const double r = method(x);
            benchmark::DoNotOptimize(r);
        }
    };
    auto floor_sweep = [&] {
        double sum = 0;
        // An indirect call, as the library makes: the compiler must not
        // inline the known function into the floor.
        double (*fn)(double, void *) = record.function;
        kvt_bench::keep(fn);
        for (double t : abscissae) {
            kvt_bench::keep(t);
            sum += fn(t, record.params);
        }
        kvt_bench::keep(sum);
    };
    auto timed = [](auto &&sweep) {
        const auto t0 = clock_type::now();
        sweep();
        return clock_type::now() - t0;
    };
    clock_type::duration m_time{}, f_time{};
    bool method_first = true;
    for (auto _ : state) {
        const auto m = method_first ? timed(method_sweep) : clock_type::duration{};
        const auto f = timed(floor_sweep);
        const auto m2 = method_first ? m : timed(method_sweep);
        method_first = !method_first;  // alternate the order, so neither side gains from it
        m_time += m2;
        f_time += f;
        state.SetIterationTime(std::chrono::duration<double>(m2).count());
    }
    const double calls = static_cast<double>(state.iterations()) * static_cast<double>(xs.size());
    const double m_ns = std::chrono::duration<double, std::nano>(m_time).count() / calls;
    const double f_ns = std::chrono::duration<double, std::nano>(f_time).count() / calls;
    state.counters["method_ns"] = m_ns;
    state.counters["floor_ns"] = f_ns;
    state.counters["ratio"] = m_ns / f_ns;
    method_ns[name].push_back(m_ns);
    floor_ns[name].push_back(f_ns);
}

// The abscissae a method evaluates over one sweep.
template <class Method>
std::vector<double> trace(Method method)
{
    Recorded rec;
    for (double x : points())
        method(x, rec);
    return rec.xs;
}

} // namespace

int main(int argc, char **argv)
{
    const int heavy_weight = 64;  /* sin + cos 64 times: about 1 us per evaluation here */
    const kvt_function record = {sin_cos, nullptr};
    auto adaptive = [&record](double x) {
        double r, a;
        kvt_deriv_adaptive(&record, x, nullptr, &r, &a);
        return r;
    };
    const std::vector<double> adaptive_xs = trace([](double x, Recorded &rec) {
        const kvt_function f = {Recorded::call, &rec};
        double r, a;
        kvt_deriv_adaptive(&f, x, nullptr, &r, &a);
    });
    auto adaptive8 = [&record](double x) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.max_evaluations = 8;
        double r, a;
        kvt_deriv_adaptive(&record, x, &o, &r, &a);
        return r;
    };
    const std::vector<double> adaptive8_xs = trace([](double x, Recorded &rec) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.max_evaluations = 8;
        const kvt_function f = {Recorded::call, &rec};
        double r, a;
        kvt_deriv_adaptive(&f, x, &o, &r, &a);
    });
    auto central = [&record](double x) {
        double r, a;
        kvt_deriv_central(&record, x, kvt::default_step_central(x), &r, &a);
        return r;
    };
    const std::vector<double> central_xs = trace([](double x, Recorded &rec) {
        const kvt_function f = {Recorded::call, &rec};
        double r, a;
        kvt_deriv_central(&f, x, kvt::default_step_central(x), &r, &a);
    });
    auto g = [](double t) { return std::sin(t) + std::cos(t); };
    auto boost4 = [g](double x) { return boost::math::differentiation::finite_difference_derivative<decltype(g), double, 4>(g, x); };
    auto boost6 = [g](double x) { return boost::math::differentiation::finite_difference_derivative<decltype(g), double, 6>(g, x); };
    auto boost8 = [g](double x) { return boost::math::differentiation::finite_difference_derivative<decltype(g), double, 8>(g, x); };
    // Boost's floors: as many evaluations per call as it makes (counted
    // here, without its error estimate, as it is timed), at points of the
    // same range (the cost of sin + cos does not depend on them).
    auto count = [](auto order) {
        int n = 0;
        auto counted = [&n](double t) { ++n; return std::sin(t) + std::cos(t); };
        boost::math::differentiation::finite_difference_derivative<decltype(counted), double, decltype(order)::value>(
            counted, 1.0);
        return static_cast<std::size_t>(n);
    };
    auto first_n = [&](std::size_t per_call) {
        std::vector<double> v;
        for (std::size_t i = 0; i < per_call * points().size(); ++i)
            v.push_back(adaptive_xs[i % adaptive_xs.size()]);
        return v;
    };
    const std::vector<double> b4 = first_n(count(std::integral_constant<std::size_t, 4>{})),
                              b6 = first_n(count(std::integral_constant<std::size_t, 6>{})),
                              b8 = first_n(count(std::integral_constant<std::size_t, 8>{}));

    benchmark::RegisterBenchmark("adaptive/defaults", [&](benchmark::State &s) {
        run(s, "adaptive/defaults", adaptive, adaptive_xs);
    })->UseManualTime();
    benchmark::RegisterBenchmark("adaptive/max_evaluations=8", [&](benchmark::State &s) {
        run(s, "adaptive/max_evaluations=8", adaptive8, adaptive8_xs);
    })->UseManualTime();
    benchmark::RegisterBenchmark("adaptive/defaults, heavy f", [&](benchmark::State &s) {
        weight = heavy_weight;
        run(s, "adaptive/defaults, heavy f", adaptive, adaptive_xs);
        weight = 1;
    })->UseManualTime();
    benchmark::RegisterBenchmark("kvt_deriv_central/default step", [&](benchmark::State &s) {
        run(s, "kvt_deriv_central/default step", central, central_xs);
    })->UseManualTime();
    benchmark::RegisterBenchmark("boost/order 4", [&](benchmark::State &s) { run(s, "boost/order 4", boost4, b4); })
        ->UseManualTime();
    benchmark::RegisterBenchmark("boost/order 6", [&](benchmark::State &s) { run(s, "boost/order 6", boost6, b6); })
        ->UseManualTime();
    benchmark::RegisterBenchmark("boost/order 8", [&](benchmark::State &s) { run(s, "boost/order 8", boost8, b8); })
        ->UseManualTime();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double adaptive_floor = median(floor_ns["adaptive/defaults"]);
    std::printf("\nsin + cos at 31 points of [0.1, 3.1] (heavy f: computed %d times over); medians over the "
                "repetitions\n", heavy_weight);
    std::printf("%-32s %9s %9s %9s %12s %10s %12s\n", "", "ns/call", "floor ns", "/ floor", "/ adaptive fl",
                "evals", "median err");
    for (const auto &[name, v] : method_ns) {
        const double m = median(v), f = median(floor_ns[name]);
        std::printf("%-32s %9.1f %9.1f %9.3f %12.3f %10.2f %12.2e\n", name.c_str(), m, f, m / f,
                    m / adaptive_floor, evals_per_call[name], median_error[name]);
    }
    return 0;
}

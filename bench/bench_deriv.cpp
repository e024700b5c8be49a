// SPDX-License-Identifier: MIT
// Cost per call against the floor of its own evaluations.
//
// Each benchmark times, in alternating batches within one run, the entry
// point and its floor: the same number of evaluations of the same function
// through a kvt_function record at the same abscissae, plus, on a refining
// path, the one pow call with the same arguments.  The reported time is the
// entry point's; the counters give both per-call times and their ratio.
// At the end a table gives the ratio of the medians over the repetitions.
//
// The C++ interface is measured the same way against the C interface.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support.hpp"

#include <kvt_deriv.h>
#include <kvt_deriv.hpp>

namespace {

using kvt_bench::median;
using kvt_bench::seconds;

using entry_fn = int (*)(const kvt_function *, double, double, double *, double *);
using clock_type = std::chrono::steady_clock;
constexpr int batch = 64;

double square(double t, void *) { return t * t; }
double cube(double t, void *) { return t * t * t; }
double sin_cos(double t, void *) { return std::sin(t) + std::cos(t); }

// Records what a call does, so that its floor can replay it.
struct Trace {
    std::vector<double> xs;
    double (*g)(double, void *);
    static double call(double t, void *p)
    {
        Trace *tr = static_cast<Trace *>(p);
        tr->xs.push_back(t);
        return tr->g(t, nullptr);
    }
};

struct Case {
    const char *entry_name;
    entry_fn entry;
    const char *fn_name;
    double (*g)(double, void *);
    double x, h;
    bool refines;
    double pow_base, pow_exp;  // the refinement's pow call
    std::vector<double> xs;    // the abscissae the entry point evaluates, in order
};

// Runs the case once to learn its path and abscissae; on a refining path the pow call of
// the floor gets the base the library used, recovered from the refined step
// (h'/h = base^exponent), so that it costs what the library's call costs.
Case make(const char *en, entry_fn e, const char *fn, double (*g)(double, void *), double x,
          double h, bool central)
{
    Trace tr{{}, g};
    const kvt_function f = {Trace::call, &tr};
    double r, a;
    e(&f, x, h, &r, &a);
    Case c{en, e, fn, g, x, h, tr.xs.size() == 8, 0, central ? 0x1.5555555555555p-2 : 0.5, tr.xs};
    if (c.refines) {
        const double hp = central ? x - tr.xs[4] : (tr.xs[7] - x);
        const double factor = e == kvt_deriv_backward ? -hp / h : hp / h;
        c.pow_base = std::pow(factor, 1 / c.pow_exp);
    }
    return c;
}

template <class Batch>
clock_type::duration timed(Batch &&b)
{
    const auto t0 = clock_type::now();
    b();
    return clock_type::now() - t0;
}

std::vector<Case> cases;
std::map<std::string, std::vector<double>> entry_ns, floor_ns, chained_ns;

void run_pair(benchmark::State &state, const Case &c, const std::string &name)
{
    const std::vector<double> &xs = c.xs;  // the floor replays the entry point's abscissae
    kvt_function record = {c.g, nullptr};
    double x = c.x, h = c.h, base = c.pow_base, ex = c.pow_exp;
    double result, abserr;
    clock_type::duration entry_time{}, floor_time{}, chained_time{};
    auto entry_batch = [&] {
        for (int k = 0; k < batch; ++k) {
            kvt_bench::keep(record);
            c.entry(&record, x, h, &result, &abserr);
            kvt_bench::keep(result);
            kvt_bench::keep(abserr);
        }
    };
    auto floor_batch = [&] {
        for (int k = 0; k < batch; ++k) {
            kvt_bench::keep(record);
            double sum = 0;
            for (double t : xs)
                sum += record.function(t, record.params);
            if (c.refines) {
                kvt_bench::keep(base);
                sum += std::pow(base, ex);
            }
            kvt_bench::keep(sum);
        }
    };
    // The same work with the data dependencies the method cannot avoid: pow
    // needs the first four values, the second four abscissae need pow.  (v*0
    // cannot be folded away: v could be NaN or infinite.)
    auto chained_batch = [&] {
        for (int k = 0; k < batch; ++k) {
            kvt_bench::keep(record);
            double first = 0;
            for (std::size_t i = 0; i < 4 && i < xs.size(); ++i)
                first += record.function(xs[i], record.params);
            double sum = first;
            if (c.refines) {
                const double p = std::pow(base + first * 0.0, ex);
                for (std::size_t i = 4; i < xs.size(); ++i)
                    sum += record.function(xs[i] + p * 0.0, record.params);
            }
            kvt_bench::keep(sum);
        }
    };
    bool entry_first = true;
    for (auto _ : state) {
        const clock_type::duration e = entry_first ? timed(entry_batch) : clock_type::duration{};
        const clock_type::duration f = timed(floor_batch);
        const clock_type::duration g = timed(chained_batch);
        const clock_type::duration e2 = entry_first ? e : timed(entry_batch);
        entry_first = !entry_first;  // alternate the order, so neither side gains from it
        entry_time += e2;
        floor_time += f;
        chained_time += g;
        state.SetIterationTime(std::chrono::duration<double>(e2).count());
    }
    const double n = static_cast<double>(state.iterations()) * batch;
    const double e_ns = std::chrono::duration<double, std::nano>(entry_time).count() / n;
    const double f_ns = std::chrono::duration<double, std::nano>(floor_time).count() / n;
    const double g_ns = std::chrono::duration<double, std::nano>(chained_time).count() / n;
    state.counters["entry_ns"] = e_ns;
    state.counters["floor_ns"] = f_ns;
    state.counters["ratio"] = e_ns / f_ns;
    state.counters["chained_ns"] = g_ns;
    state.counters["chained_ratio"] = e_ns / g_ns;
    chained_ns[name].push_back(g_ns);
    state.counters["evals"] = static_cast<double>(xs.size());
    entry_ns[name].push_back(e_ns);
    floor_ns[name].push_back(f_ns);
}

// The C++ interface against the C interface on sin + cos.
template <class Cpp>
void run_cpp(benchmark::State &state, const std::string &name, entry_fn c_entry, Cpp cpp, double x,
             double h)
{
    const kvt_function record = {sin_cos, nullptr};
    auto lambda = [](double t) { return std::sin(t) + std::cos(t); };
    double result, abserr;
    clock_type::duration cpp_time{}, c_time{};
    auto cpp_batch = [&] {
        for (int k = 0; k < batch; ++k) {
            kvt_bench::keep(x);
            const kvt::result r = cpp(lambda, x, h);
            benchmark::DoNotOptimize(r);
        }
    };
    auto c_batch = [&] {
        for (int k = 0; k < batch; ++k) {
            kvt_bench::keep(x);
            c_entry(&record, x, h, &result, &abserr);
            kvt_bench::keep(result);
            kvt_bench::keep(abserr);
        }
    };
    bool cpp_first = true;
    for (auto _ : state) {
        const clock_type::duration p = cpp_first ? timed(cpp_batch) : clock_type::duration{};
        const clock_type::duration c = timed(c_batch);
        const clock_type::duration p2 = cpp_first ? p : timed(cpp_batch);
        cpp_first = !cpp_first;
        cpp_time += p2;
        c_time += c;
        state.SetIterationTime(std::chrono::duration<double>(p2).count());
    }
    const double n = static_cast<double>(state.iterations()) * batch;
    const double p_ns = std::chrono::duration<double, std::nano>(cpp_time).count() / n;
    const double c_ns = std::chrono::duration<double, std::nano>(c_time).count() / n;
    state.counters["cpp_ns"] = p_ns;
    state.counters["c_ns"] = c_ns;
    state.counters["ratio"] = p_ns / c_ns;
    entry_ns[name].push_back(p_ns);
    floor_ns[name].push_back(c_ns);
}


} // namespace

int main(int argc, char **argv)
{
    // The paths, checked: each case is run once and must refine or not as named.
    struct Want {
        const char *en;
        entry_fn e;
        bool central;
        const char *fn;
        double (*g)(double, void *);
        double x, h;
        bool refines;
    } wants[] = {
        // The central rule is exact for quadratics, so t*t never refines
        // there; t*t*t stands in for the cheap refining central case.
        {"central", kvt_deriv_central, true, "t*t*t", cube, 1.0, 0.5, true},
        {"central", kvt_deriv_central, true, "t*t", square, 1.0, 1e-2, false},
        {"central", kvt_deriv_central, true, "sin+cos", sin_cos, 1.0, 1e-2, true},
        {"central", kvt_deriv_central, true, "sin+cos", sin_cos, 1.0, 1e-8, false},
        {"forward", kvt_deriv_forward, false, "t*t", square, 1.0, 1e-2, true},
        {"forward", kvt_deriv_forward, false, "t*t", square, 1.0, 1e-8, false},
        {"forward", kvt_deriv_forward, false, "sin+cos", sin_cos, 1.0, 1e-2, true},
        {"forward", kvt_deriv_forward, false, "sin+cos", sin_cos, 1.0, 1e-8, false},
        {"backward", kvt_deriv_backward, false, "t*t", square, 1.0, 1e-2, true},
        {"backward", kvt_deriv_backward, false, "t*t", square, 1.0, 1e-8, false},
        {"backward", kvt_deriv_backward, false, "sin+cos", sin_cos, 1.0, 1e-2, true},
        {"backward", kvt_deriv_backward, false, "sin+cos", sin_cos, 1.0, 1e-8, false},
    };
    for (const Want &w : wants) {
        cases.push_back(make(w.en, w.e, w.fn, w.g, w.x, w.h, w.central));
        if (cases.back().refines != w.refines) {
            std::fprintf(stderr, "%s %s x=%a h=%a: expected the %s path\n", w.en, w.fn, w.x, w.h,
                         w.refines ? "refining" : "non-refining");
            return 1;
        }
    }
    for (const Case &c : cases) {
        const std::string name = std::string(c.entry_name) + "/" + c.fn_name + "/" +
                                 (c.refines ? "refining" : "plain");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&c, name](benchmark::State &s) { run_pair(s, c, name); })
            ->UseManualTime();
    }
    benchmark::RegisterBenchmark("cpp_vs_c/central/sin+cos/refining", [](benchmark::State &s) {
        run_cpp(s, "cpp_vs_c/central/sin+cos/refining", kvt_deriv_central,
                [](auto &f, double x, double h) { return kvt::derivative_central(f, x, h); }, 1.0, 1e-2);
    })->UseManualTime();
    benchmark::RegisterBenchmark("cpp_vs_c/forward/sin+cos/plain", [](benchmark::State &s) {
        run_cpp(s, "cpp_vs_c/forward/sin+cos/plain", kvt_deriv_forward,
                [](auto &f, double x, double h) { return kvt::derivative_forward(f, x, h); }, 1.0, 1e-8);
    })->UseManualTime();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nratios of medians over the repetitions\n");
    std::printf("%-36s %9s %9s %7s %11s %7s\n", "", "entry ns", "floor ns", "ratio", "chained ns",
                "ratio");
    for (const auto &[name, v] : entry_ns) {
        const double e = median(v), f = median(floor_ns[name]);
        if (chained_ns.count(name)) {
            const double g = median(chained_ns[name]);
            std::printf("%-36s %9.1f %9.1f %7.3f %11.1f %7.3f\n", name.c_str(), e, f, e / f, g, e / g);
        } else {
            std::printf("%-36s %9.1f %9.1f %7.3f   (C++ ns over C ns)\n", name.c_str(), e, f, e / f);
        }
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// The complex step's cost against its floor: one evaluation of the same
// complex function through a kvt_complex_function record at x + i 2^-100,
// its imaginary part read, on e^x / (cos^3 x + sin^3 x) at the integers of
// [-100, 100].  Method and floor are timed in alternating batches within one
// run; the table gives the medians over the repetitions and their ratio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "support.hpp"
#include <kvt_deriv.h>

namespace {

using kvt_bench::median;
using kvt_bench::seconds;

using clock_type = std::chrono::steady_clock;
using cplx = std::complex<double>;

void target(const kvt_complex *z, kvt_complex *fz, void *)
{
    const cplx c = std::cos(*z), s = std::sin(*z);
    *fz = std::exp(*z) / (c * c * c + s * s * s);
}

std::vector<double> method_ns, floor_ns;


void run(benchmark::State &state)
{
    std::vector<double> xs;
    for (int i = -100; i <= 100; ++i)
        xs.push_back(i);
    kvt_complex_function record = {target, nullptr};
    auto method = [&] {
        for (double x : xs) {
            kvt_bench::keep(x);
            double r, e;
            kvt_deriv_complex_step(&record, x, nullptr, &r, &e);
            kvt_bench::keep(r);
            kvt_bench::keep(e);
        }
    };
    auto floor = [&] {
        void (*fn)(const kvt_complex *, kvt_complex *, void *) = record.function;
        kvt_bench::keep(fn);
        for (double x : xs) {
            kvt_bench::keep(x);
            const kvt_complex z(x, 0x1p-100);
            kvt_complex fz;
            fn(&z, &fz, record.params);
            double im = fz.imag();  // the value read, as a caller of f must
            kvt_bench::keep(im);
        }
    };
    auto timed = [](auto &&sweep) {
        const auto t0 = clock_type::now();
        sweep();
        return clock_type::now() - t0;
    };
    clock_type::duration m_time{}, f_time{};
    bool method_first = true;
    for (auto _ : state) {
        const auto m = method_first ? timed(method) : clock_type::duration{};
        const auto f = timed(floor);
        const auto m2 = method_first ? m : timed(method);
        method_first = !method_first;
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
    method_ns.push_back(m_ns);
    floor_ns.push_back(f_ns);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("complex_step/e^x/(cos^3+sin^3)", run)->UseManualTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double m = median(method_ns), f = median(floor_ns);
    std::printf("\ncomplex step, e^x/(cos^3 x + sin^3 x) at the integers of [-100, 100]; medians over the "
                "repetitions\n  %.1f ns/call, floor (one complex evaluation) %.1f ns, ratio %.3f\n",
                m, f, m / f);
    return 0;
}

// SPDX-License-Identifier: MIT
// The batch callback: the library hands over every point of a stage at
// once, and the caller spreads them over threads (here std::thread; OpenMP,
// SIMD or a GPU work the same way).  Same bits as the serial path.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <kvt_deriv.h>

namespace {

constexpr std::size_t n = 32;

// An expensive scalar function of n variables (a stand-in for a simulation).
double expensive(const double *x)
{
    double s = 0;
    for (std::size_t j = 0; j < n; ++j)
        s += std::sin(x[j] * static_cast<double>(j + 1));
    double acc = 0;
    for (int k = 0; k < 20000; ++k)
        acc += std::cos(s + k * 1e-9) * 1e-9;
    return s + acc;
}

void one(const double *x, double *fx, void *) { fx[0] = expensive(x); }

// count points, row-major, over all hardware threads.
void batch(std::size_t count, const double *x, double *fx, void *)
{
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            for (std::size_t p = t; p < count; p += threads)
                fx[p] = expensive(x + p * n);
        });
    for (std::thread &th : pool)
        th.join();
}

double gradient_ms(const kvt_multifunction &f, const double *x, const kvt_deriv_options &o, double *g)
{
    std::vector<double> work(kvt_deriv_gradient_work_size(&f, &o)), err(n);
    const auto t0 = std::chrono::steady_clock::now();
    kvt_deriv_gradient(&f, x, &o, g, err.data(), work.data(), work.size());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main()
{
    std::vector<double> x(n, 0.25), g1(n), g2(n);
    const kvt_multifunction serial = {one, nullptr, n, 1, nullptr};
    const kvt_multifunction threaded = {one, batch, n, 1, nullptr};
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_ADAPTIVE}) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = method;
        const double a = gradient_ms(serial, x.data(), o, g1.data());
        const double b = gradient_ms(threaded, x.data(), o, g2.data());
        bool same = true;
        for (std::size_t j = 0; j < n; ++j)
            same = same && g1[j] == g2[j];
        std::printf("%-8s serial %7.1f ms, %u threads %6.1f ms: %.1fx, %s bits\n",
                    method == KVT_DERIV_METHOD_CENTRAL ? "central" : "adaptive", a,
                    std::max(1u, std::thread::hardware_concurrency()), b, a / b, same ? "same" : "DIFFERENT");
    }
}

// SPDX-License-Identifier: MIT
// The C and C++ calls that bench/python_vs_scipy.py sets the Python face
// beside: kvt_deriv_adaptive_batch and kvt_deriv_central_batch on
// (t^3 - 2t + 1) / (t^2 + 1) at POINTS points in (0.1, 10), and
// kvt::sparse_jacobian of a banded f of VARIABLES variables (y_i = x_i^3 +
// x_{i-1} - 2 x_{i+1}), forward and central (the adaptive method costs a
// search per row there).  The functions are the script's NumPy ones,
// operation for operation.  Prints "name seconds checksum" (the best of
// REPETITIONS; the checksum of the result's bits) per line.
//   kvt_bench_python_peer [POINTS] [VARIABLES] [REPETITIONS]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kvt_deriv.hpp>

namespace {

void rational_batch(std::size_t count, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < count; ++i) {
        const double t = x[i];
        fx[i] = (t * t * t - 2.0 * t + 1.0) / (t * t + 1.0);
    }
}

std::size_t n_band = 0;
void band(const double *x, double *y)
{
    const std::size_t n = n_band;
    for (std::size_t i = 0; i < n; ++i)
        y[i] = x[i] * x[i] * x[i];
    for (std::size_t i = 1; i < n; ++i)
        y[i] = y[i] + x[i - 1];
    for (std::size_t i = 0; i + 1 < n; ++i)
        y[i] = y[i] - 2.0 * x[i + 1];
}

std::uint64_t checksum(const std::vector<double> &v)
{
    std::uint64_t s = 0;
    for (double d : v) {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        s = s * 1099511628211ull + u;
    }
    return s;
}

template <class F>
double best(int repetitions, F &&run)
{
    double t = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const auto a = std::chrono::steady_clock::now();
        run();
        const auto b = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(b - a).count();
        t = s < t ? s : t;
    }
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    const std::size_t points = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;

    std::vector<double> x(points), r(points), e(points);
    std::vector<int> st(points);
    for (std::size_t i = 0; i < points; ++i)
        x[i] = 0.1 + 9.9 * static_cast<double>(i) / static_cast<double>(points > 1 ? points - 1 : 1);
    const kvt_batch_function F = {&rational_batch, nullptr};
    std::vector<double> work(kvt_deriv_adaptive_batch_work_size(points, nullptr));
    const double ta = best(repetitions, [&] {
        kvt_deriv_adaptive_batch(&F, points, x.data(), nullptr, r.data(), e.data(), st.data(), work.data(),
                                 work.size());
    });
    std::printf("adaptive_batch %.6f %016llx\n", ta, static_cast<unsigned long long>(checksum(r)));
    std::vector<double> h(points), cwork(kvt_deriv_batch_work_size(points));
    for (std::size_t i = 0; i < points; ++i)
        h[i] = kvt::default_step_central(x[i]);
    const double tc = best(repetitions, [&] {
        kvt_deriv_central_batch(&F, points, x.data(), h.data(), r.data(), e.data(), cwork.data(), cwork.size());
    });
    std::printf("central_batch %.6f %016llx\n", tc, static_cast<unsigned long long>(checksum(r)));

    n_band = n;
    std::vector<std::size_t> rs = {0}, cs;
    rs.reserve(n + 1);
    cs.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i == 0 ? 0 : i - 1; j <= i + 1 && j < n; ++j)
            cs.push_back(j);
        rs.push_back(cs.size());
    }
    const kvt::sparsity p(n, rs, cs);
    std::vector<double> xn(n);
    for (std::size_t i = 0; i < n; ++i)
        xn[i] = 0.5 + static_cast<double>(i % 7) * 0.125;
    for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL}) {
        kvt::options o;
        o.method = method;
        kvt::sparse_matrix_result J;
        const double t = best(repetitions, [&] { J = kvt::sparse_jacobian(band, xn, p, o); });
        std::printf("sparse_jacobian_%s %.6f %016llx\n", method == KVT_DERIV_METHOD_FORWARD ? "forward" : "central",
                    t, static_cast<unsigned long long>(checksum(J.value)));
    }
    return 0;
}

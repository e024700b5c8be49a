// SPDX-License-Identifier: MIT
// The large sparse problems the benchmarks time (the performance table, the
// sparse benchmarks): their functions, for a size fixed at compile time.
#ifndef KVT_BENCH_PROBLEMS_HPP
#define KVT_BENCH_PROBLEMS_HPP

#include <cmath>
#include <cstddef>

namespace kvt_bench {

/* Banded, bandwidth 5: f_i = x_i^2 + 0.1 sum of sin(x_j) over 0 < |i - j| <= 2, n = N. */
template <std::size_t N>
void banded(const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < N; ++i) {
        double s = x[i] * x[i];
        for (std::size_t d = 1; d <= 2; ++d) {
            if (i >= d)
                s += 0.1 * std::sin(x[i - d]);
            if (i + d < N)
                s += 0.1 * std::sin(x[i + d]);
        }
        fx[i] = s;
    }
}

/* A five-point residual on a G x G grid, Laplacian-like: r = 4u - (its
 * neighbours) + u^3 / 10. */
template <std::size_t G>
void five_point_residual(const double *u, double *r, void *)
{
    for (std::size_t i = 0; i < G; ++i)
        for (std::size_t j = 0; j < G; ++j) {
            const std::size_t p = i * G + j;
            double s = 4 * u[p] + 0.1 * u[p] * u[p] * u[p];
            if (i > 0)
                s -= u[p - G];
            if (i + 1 < G)
                s -= u[p + G];
            if (j > 0)
                s -= u[p - 1];
            if (j + 1 < G)
                s -= u[p + 1];
            r[p] = s;
        }
}

} // namespace kvt_bench

#endif

// SPDX-License-Identifier: MIT
// The problems more than one benchmark times (the performance table, the
// sparse and multivariate benchmarks): their functions, for sizes fixed at
// compile time, and a Jacobian in closed form where one is compared.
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

/* Dense 20 x 20: f_i = tanh(sum_j A_ij x_j) + 0.1 x_i x_{i+1 mod 20}, with
 * A_ij = sin(1 + i + 2j) / 20, and its Jacobian (row-major). */
constexpr int tanh_n = 20;
struct TanhMatrix {
    double A[tanh_n][tanh_n];
    TanhMatrix()
    {
        for (int i = 0; i < tanh_n; ++i)
            for (int j = 0; j < tanh_n; ++j)
                A[i][j] = std::sin(1.0 + i + 2.0 * j) / tanh_n;
    }
};
inline const TanhMatrix tanh_matrix{};
inline void tanh_system(const double *x, double *fx)
{
    const TanhMatrix &M = tanh_matrix;
    for (int i = 0; i < tanh_n; ++i) {
        double s = 0;
        for (int j = 0; j < tanh_n; ++j)
            s += M.A[i][j] * x[j];
        fx[i] = std::tanh(s) + 0.1 * x[i] * x[(i + 1) % tanh_n];
    }
}
inline void tanh_system_jacobian(const double *x, double *J)
{
    const TanhMatrix &M = tanh_matrix;
    for (int i = 0; i < tanh_n; ++i) {
        double s = 0;
        for (int j = 0; j < tanh_n; ++j)
            s += M.A[i][j] * x[j];
        const double t = std::tanh(s), d = 1 - t * t;
        for (int j = 0; j < tanh_n; ++j)
            J[i * tanh_n + j] = d * M.A[i][j];
        J[i * tanh_n + i] += 0.1 * x[(i + 1) % tanh_n];
        J[i * tanh_n + (i + 1) % tanh_n] += 0.1 * x[i];
    }
}

} // namespace kvt_bench

#endif

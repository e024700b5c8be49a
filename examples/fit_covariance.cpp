// SPDX-License-Identifier: MIT
// A least-squares fit and the covariance of its parameters from the Hessian
// of the objective: y = a exp(-b t) + c on 40 noisy points.  Gauss-Newton
// steps use the residuals' Jacobian (kvt::jacobian); at the optimum the
// covariance is 2 s^2 H^-1, with H the Hessian of the sum of squares
// (kvt::hessian) and s^2 the residual variance; (J^T J)^-1 s^2, the usual
// approximation, is printed beside it.
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include <kvt_deriv.hpp>

namespace {

constexpr int points = 40;
std::array<double, points> t_data, y_data;

void residuals(const double *p, double *r)
{
    for (int i = 0; i < points; ++i)
        r[i] = p[0] * std::exp(-p[1] * t_data[i]) + p[2] - y_data[i];
}

double sum_of_squares(const double *p)
{
    double r[points], s = 0;
    residuals(p, r);
    for (double v : r)
        s += v * v;
    return s;
}

// Solves the 3 x 3 system A z = b (Cramer's rule is enough here).
std::array<double, 3> solve3(const double A[9], const double b[3])
{
    auto det = [](const double M[9]) {
        return M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) +
               M[2] * (M[3] * M[7] - M[4] * M[6]);
    };
    const double d = det(A);
    std::array<double, 3> z{};
    for (int c = 0; c < 3; ++c) {
        double M[9];
        for (int i = 0; i < 9; ++i)
            M[i] = (i % 3 == c) ? b[i / 3] : A[i];
        z[c] = det(M) / d;
    }
    return z;
}

void inverse3(const double A[9], double inv[9])
{
    for (int c = 0; c < 3; ++c) {
        const double e[3] = {c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0, c == 2 ? 1.0 : 0.0};
        const std::array<double, 3> z = solve3(A, e);
        for (int r = 0; r < 3; ++r)
            inv[r * 3 + c] = z[r];
    }
}

} // namespace

int main()
{
    // Data from a = 2.5, b = 1.3, c = 0.5 plus a fixed pseudo-random noise of 0.01.
    unsigned state = 12345;
    for (int i = 0; i < points; ++i) {
        state = state * 1103515245u + 12345u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
        t_data[i] = 0.1 * i;
        y_data[i] = 2.5 * std::exp(-1.3 * t_data[i]) + 0.5 + noise;
    }
    std::array<double, 3> p{1.0, 1.0, 0.0};
    for (int iteration = 0; iteration < 20; ++iteration) {
        const kvt::matrix_result J = kvt::jacobian(residuals, p, points);
        double r[points], JtJ[9] = {}, Jtr[3] = {};
        residuals(p.data(), r);
        for (int i = 0; i < points; ++i)
            for (int a = 0; a < 3; ++a) {
                Jtr[a] += J(i, a) * r[i];
                for (int b = 0; b < 3; ++b)
                    JtJ[a * 3 + b] += J(i, a) * J(i, b);
            }
        const double minus[3] = {-Jtr[0], -Jtr[1], -Jtr[2]};
        const std::array<double, 3> step = solve3(JtJ, minus);
        for (int a = 0; a < 3; ++a)
            p[a] += step[a];
    }
    const double s2 = sum_of_squares(p.data()) / (points - 3);
    const kvt::matrix_result H = kvt::hessian(sum_of_squares, p);
    double Hinv[9];
    inverse3(H.value.data(), Hinv);
    const kvt::matrix_result J = kvt::jacobian(residuals, p, points);
    double JtJ[9] = {}, JtJinv[9];
    for (int i = 0; i < points; ++i)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                JtJ[a * 3 + b] += J(i, a) * J(i, b);
    inverse3(JtJ, JtJinv);
    const char *names[3] = {"a", "b", "c"};
    std::printf("Hessian status %d, %ld evaluations, largest reported error %.1e\n", H.status, H.evaluations,
                std::max(std::max(H.error(0, 0), H.error(1, 1)), H.error(2, 2)));
    for (int a = 0; a < 3; ++a)
        std::printf("%s = %.6f +- %.6f (from H), +- %.6f (from J^T J)\n", names[a], p[a],
                    std::sqrt(2 * s2 * Hinv[a * 3 + a]), std::sqrt(s2 * JtJinv[a * 3 + a]));
}

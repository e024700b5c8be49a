// SPDX-License-Identifier: MIT
// Least-squares residuals whose terms cancel (at their solutions above
// all), with their Jacobians in closed form and the points they are taken
// at: the checker's test and the noise report's checker table share them.
// Header-only test data; each includer gets its own copy.
#ifndef KVT_DERIV_TESTS_RESIDUALS_HPP
#define KVT_DERIV_TESTS_RESIDUALS_HPP

#include <cmath>
#include <cstddef>
#include <vector>

namespace kvt_residuals {

// f writes m residuals and J writes m * n values row by row, the derivative of r[i] by x[j] at J[i
// * n + j]. Both are plain function pointers, so the lambdas below capture nothing and get n and m
// with each call. Each point holds n coordinates.
struct Residual {
    const char *name;
    std::size_t n, m;
    void (*f)(const double *x, double *r, std::size_t n, std::size_t m);
    void (*J)(const double *x, double *J, std::size_t n, std::size_t m);
    std::vector<std::vector<double>> points;
};

const Residual residuals[] = {
    {"trigonometric",
     4, 4,
     [](const double *x, double *r, std::size_t n, std::size_t) {
         double s = 0;
         for (std::size_t j = 0; j < n; ++j)
             s += std::cos(x[j]);
         // At x = 0 the cosines sum to n and every residual is 0, so near there terms as large as
         // 4 cancel to almost nothing.
         for (std::size_t i = 0; i < n; ++i)
             r[i] = static_cast<double>(n) - s + static_cast<double>(i + 1) * (1 - std::cos(x[i])) - std::sin(x[i]);
     },
     [](const double *x, double *J, std::size_t n, std::size_t) {
         // The shared sum gives sin(x[j]) in every row; the terms in x[i] alone add to the
         // diagonal only.
         for (std::size_t i = 0; i < n; ++i)
             for (std::size_t j = 0; j < n; ++j)
                 J[i * n + j] = std::sin(x[j]) +
                                (i == j ? static_cast<double>(i + 1) * std::sin(x[i]) - std::cos(x[i]) : 0.0);
     },
     {{0.25, 0.25, 0.25, 0.25}, {0.01, 0.02, 0.03, 0.04}, {1e-3, -2e-3, 3e-3, 5e-4}}},
    {"linear, full rank",
     3, 5,
     [](const double *x, double *r, std::size_t n, std::size_t m) {
         // Written out for n = 3. At (-1, -1, -1) s is -3, so the first three residuals are -0.8
         // and the last two 0.2: the least-squares minimum, though not zero.
         const double s = x[0] + x[1] + x[2];
         for (std::size_t i = 0; i < m; ++i)
             r[i] = (i < n ? x[i] : 0.0) - 2.0 / static_cast<double>(m) * s - 1;
     },
     [](const double *, double *J, std::size_t n, std::size_t m) {
         // Constant, hence the unnamed x: 0.6 on the diagonal and -0.4 elsewhere, including the
         // two rows beyond n.
         for (std::size_t i = 0; i < m; ++i)
             for (std::size_t j = 0; j < n; ++j)
                 J[i * n + j] = (i == j ? 1.0 : 0.0) - 2.0 / static_cast<double>(m);
     },
     {{1, 1, 1}, {-1, -1, -1}, {-0.7, -1.1, -0.3}}},
    {"symmetric sums",
     4, 2,
     [](const double *x, double *r, std::size_t n, std::size_t) {
         double s = 0;
         for (std::size_t j = 0; j < n; ++j)
             s += (2 * x[j] - 1) / 10;
         // The coordinates of each point below add up to 2, so r[0] is zero apart from rounding
         // while its terms are not.
         r[0] = s;
         r[1] = x[0] * x[1] - x[2] * x[3] + s;
     },
     [](const double *x, double *J, std::size_t n, std::size_t) {
         for (std::size_t j = 0; j < n; ++j)
             J[j] = 0.2;
         // Row 1 starts at n; the 0.2 comes from s, which r[1] contains as well.
         J[n + 0] = x[1] + 0.2;
         J[n + 1] = x[0] + 0.2;
         J[n + 2] = -x[3] + 0.2;
         J[n + 3] = -x[2] + 0.2;
     },
     {{0.3, 0.7, 0.1, 0.9}, {0.45, 0.55, 0.35, 0.65}, {0.2, 0.5, 0.8, 0.5}}},
    {"Brown almost linear",
     3, 3,
     [](const double *x, double *r, std::size_t n, std::size_t) {
         const double s = x[0] + x[1] + x[2];
         for (std::size_t i = 0; i + 1 < n; ++i)
             r[i] = x[i] + s - static_cast<double>(n + 1);
         // The last residual is the product, so the loop above stops one short. At (1, 1, 1) the
         // others give 1 + 3 - 4 = 0 and this one 1 - 1 = 0.
         r[n - 1] = x[0] * x[1] * x[2] - 1;
     },
     [](const double *x, double *J, std::size_t n, std::size_t) {
         // The diagonal is 2 because x[i] appears both by itself and within s.
         for (std::size_t i = 0; i + 1 < n; ++i)
             for (std::size_t j = 0; j < n; ++j)
                 J[i * n + j] = (i == j ? 2.0 : 1.0);
         J[(n - 1) * n + 0] = x[1] * x[2];
         J[(n - 1) * n + 1] = x[0] * x[2];
         J[(n - 1) * n + 2] = x[0] * x[1];
     },
     {{1, 1, 1}, {0.5, 0.5, 0.5}, {1.1, 0.9, 1.0}}},
    {"Rosenbrock",
     2, 2,
     [](const double *x, double *r, std::size_t, std::size_t) {
         // At (0.999, 0.998) the two terms differ by only 0.000001, leaving about -0.00001 here.
         r[0] = 10 * (x[1] - x[0] * x[0]);
         r[1] = 1 - x[0];
     },
     [](const double *x, double *J, std::size_t, std::size_t) {
         J[0] = -20 * x[0];
         J[1] = 10;
         J[2] = -1;
         J[3] = 0;
     },
     {{1, 1}, {-1.2, 1}, {0.999, 0.998}}},
    {"Broyden tridiagonal",
     4, 4,
     [](const double *x, double *r, std::size_t n, std::size_t) {
         // Neighbours beyond either end count as 0, so at all -1 the residuals are -2, -1, -1 and
         // -3.
         for (std::size_t i = 0; i < n; ++i)
             r[i] = (3 - 2 * x[i]) * x[i] - (i > 0 ? x[i - 1] : 0.0) - 2 * (i + 1 < n ? x[i + 1] : 0.0) + 1;
     },
     [](const double *x, double *J, std::size_t n, std::size_t) {
         // Only the diagonal depends on x: at x[i] = -1 it is 7, with -1 to its left and -2 to its
         // right.
         for (std::size_t i = 0; i < n; ++i)
             for (std::size_t j = 0; j < n; ++j)
                 J[i * n + j] = j == i ? 3 - 4 * x[i] : (j + 1 == i ? -1.0 : (j == i + 1 ? -2.0 : 0.0));
     },
     {{-1, -1, -1, -1}, {-0.57, -0.68, -0.67, -0.51}, {0.5, 0.25, 0.75, 1.0}}},
};

} // namespace kvt_residuals

#endif // KVT_DERIV_TESTS_RESIDUALS_HPP

// SPDX-License-Identifier: MIT
// A sparse Jacobian: the residuals of a discretised boundary-value problem,
// r_i = x_{i-1} - 2 x_i + x_{i+1} - h^2 exp(x_i), depend on three neighbours
// each, so the columns fall into 3 groups that can be perturbed at once: the
// Jacobian of 1000 variables costs a few evaluations of r instead of 1000.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <kvt_deriv.hpp>

int main()
{
    const std::size_t n = 1000;
    const double h = 1.0 / static_cast<double>(n + 1);
    auto residual = [&](const double *x, double *r) {
        for (std::size_t i = 0; i < n; ++i) {
            const double left = i > 0 ? x[i - 1] : 0.0, right = i + 1 < n ? x[i + 1] : 0.0;
            r[i] = left - 2 * x[i] + right - h * h * std::exp(x[i]);
        }
    };
    // The pattern, in compressed sparse rows: row i has columns i-1, i, i+1.
    std::vector<std::size_t> row_start{0}, columns;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i > 0 ? i - 1 : 0; j <= i + 1 && j < n; ++j)
            columns.push_back(j);
        row_start.push_back(columns.size());
    }
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = std::sin(3.0 * static_cast<double>(i) * h);

    // The pattern, its columns grouped once; every call below reuses the grouping.
    kvt::sparsity pattern(n, row_start, columns);
    pattern.group();
    std::printf("%zu x %zu tridiagonal Jacobian, %zu entries, %zu column groups\n\n", n, n, pattern.nonzeros(),
                pattern.groups());

    std::printf("%-10s %12s %14s %26s\n", "method", "evaluations", "largest error", "entries whose error is");
    std::printf("%-10s %12s %14s %26s\n", "", "", "", "within the reported one");
    const struct { const char *name; int method; } methods[] = {
        {"forward", KVT_DERIV_METHOD_FORWARD}, {"central", KVT_DERIV_METHOD_CENTRAL},
        {"adaptive", KVT_DERIV_METHOD_ADAPTIVE}};
    for (const auto &m : methods) {
        kvt::options o;
        o.method = m.method;
        const kvt::sparse_matrix_result J = kvt::sparse_jacobian(residual, x, pattern, o);
        double worst = 0;
        std::size_t covered = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
                const double truth = columns[k] == i ? -2 - h * h * std::exp(x[i]) : 1.0;
                worst = std::fmax(worst, std::fabs(J.value[k] - truth));
                covered += std::fabs(J.value[k] - truth) <= J.abserr[k];
            }
        std::printf("%-10s %12ld %14.2e %17zu of %zu\n", m.name, J.evaluations, worst, covered, columns.size());
    }
    std::printf("\n(a dense Jacobian by forward differences: %zu evaluations)\n", n + 1);
    return 0;
}

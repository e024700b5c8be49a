// SPDX-License-Identifier: MIT
// Sparse Jacobians at size: a banded residual (bandwidth 5) with n = 10^6
// and a five-point Laplacian-like residual on a 1000 x 1000 grid, by the
// forward and central rules: groups, evaluations, time per call against the
// floor of those evaluations (the same points replayed through the same
// function), the grouping's own time against one evaluation, and the
// largest error against the analytic Jacobian; and a tridiagonal one with
// n = 50 for the accuracy target.
//
//   kvt_bench_sparse [REPETITIONS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "problems.hpp"
#include "support.hpp"
#include <kvt_deriv.h>

namespace {

using kvt_bench::median;
using kvt_bench::seconds;

using clock_type = std::chrono::steady_clock;



// One benchmark case: a square sparsity pattern in compressed rows, the residual f and its
// analytic Jacobian. Row i owns columns[row_start[i]] up to, but not including,
// columns[row_start[i + 1]], so row_start must hold n + 1 offsets beginning with 0.
struct Problem {
    const char *name;
    std::size_t n;
    std::vector<std::size_t> row_start, columns;
    void (*f)(const double *, double *, void *);
    // Fills one value per stored entry in the order of columns, so run() can compare analytic and
    // numeric values position by position.
    void (*jac)(const double *, const std::vector<std::size_t> &, const std::vector<std::size_t> &, double *);
};

// Banded: f_i = x_i^2 + 0.1 sum_{0 < |d| <= 2} sin(x_{i+d}).
constexpr std::size_t banded_n = 1000000;
// The size is a template argument rather than a runtime parameter, which is why run() and Recorder
// can pass nullptr as params.
const auto banded_f = kvt_bench::banded<banded_n>;
// The diagonal entry is 2 x_i and a neighbour in column j gives 0.1 cos(x_j). The row count comes
// from rs, which has one offset more than there are rows.
void banded_jac(const double *x, const std::vector<std::size_t> &rs, const std::vector<std::size_t> &cs, double *J)
{
    for (std::size_t i = 0; i + 1 < rs.size(); ++i)
        for (std::size_t k = rs[i]; k < rs[i + 1]; ++k)
            J[k] = cs[k] == i ? 2 * x[i] : 0.1 * std::cos(x[cs[k]]);
}

// Laplacian-like on a g x g grid: r = 4u - (neighbours) + u^3 / 10.
constexpr std::size_t grid_g = 1000;
const auto laplace_f = kvt_bench::five_point_residual<grid_g>;
// The cubic term adds 0.3 u^2 to the 4 on the diagonal; at u = 0.5 that makes 4.075.
void laplace_jac(const double *u, const std::vector<std::size_t> &rs, const std::vector<std::size_t> &cs, double *J)
{
    for (std::size_t p = 0; p + 1 < rs.size(); ++p)
        for (std::size_t k = rs[p]; k < rs[p + 1]; ++k)
            J[k] = cs[k] == p ? 4 + 0.3 * u[p] * u[p] : -1.0;
}

Problem make_banded()
{
    Problem P{"banded, bandwidth 5, n = 10^6", banded_n, {0}, {}, banded_f, banded_jac};
    for (std::size_t i = 0; i < banded_n; ++i) {
        // The window is clipped at both ends, and the test i >= 2 keeps the unsigned subtraction
        // from wrapping. Row 0 gets columns 0 to 2 and row 1 gets 0 to 3, so the total is 5n - 6 =
        // 4999994 entries.
        for (std::size_t j = i >= 2 ? i - 2 : 0; j <= std::min(banded_n - 1, i + 2); ++j)
            P.columns.push_back(j);
        P.row_start.push_back(P.columns.size());
    }
    return P;
}

Problem make_laplace()
{
    const std::size_t g = grid_g;
    Problem P{"five-point Laplacian-like, 1000 x 1000", g * g, {0}, {}, laplace_f, laplace_jac};
    for (std::size_t i = 0; i < g; ++i)
        for (std::size_t j = 0; j < g; ++j) {
            const std::size_t p = i * g + j;
            // Neighbours are added in the order p - g, p - 1, p, p + 1, p + g, which keeps the
            // columns of a row ascending. The edge tests drop those outside the grid: corner p = 0
            // keeps only 0, 1 and 1000.
            if (i > 0)
                P.columns.push_back(p - g);
            if (j > 0)
                P.columns.push_back(p - 1);
            P.columns.push_back(p);
            if (j + 1 < g)
                P.columns.push_back(p + 1);
            if (i + 1 < g)
                P.columns.push_back(p + g);
            P.row_start.push_back(P.columns.size());
        }
    return P;
}

// The evaluations a call makes, recorded once, for the floor.
struct Recorder {
    void (*f)(const double *, double *, void *);
    std::size_t n;
    std::vector<std::vector<double>> points;
    static void call(const double *x, double *fx, void *p)
    {
        auto *r = static_cast<Recorder *>(p);
        // Takes an owned copy, so the point outlives the call whatever the caller does with its
        // buffer. At n = 10^6 each recorded point takes 8 MB.
        r->points.emplace_back(x, x + r->n);
        r->f(x, fx, nullptr);
    }
};

// Groups the columns once, records the points of one untimed call, then alternates timed calls
// with replays of those points. The grouping is not part of the time per call; it is reported
// apart, as a multiple of one evaluation.
void run(const Problem &P, int method, int repetitions)
{
    const std::size_t n = P.n, nnz = P.columns.size();
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.5 + 0.25 * std::sin(0.001 * static_cast<double>(j));
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = method;
    const kvt_multifunction f = {P.f, nullptr, n, n, nullptr};
    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, P.row_start.data(), P.columns.data(), &o));
    std::vector<double> values(nnz), errors(nnz), truth(nnz);

    // The grouping once, timed against one evaluation of f.
    std::vector<double> gwork(kvt_deriv_sparse_group_work_size(n, n, P.row_start.data()));
    std::vector<std::size_t> group(n);
    std::size_t groups = 0;
    const double t_group = seconds([&] {
        kvt_deriv_sparse_group(n, n, P.row_start.data(), P.columns.data(), group.data(), &groups, gwork.data(),
                               gwork.size());
    });
    std::vector<double> fx(n);
    const double t_eval = seconds([&] { P.f(x.data(), fx.data(), nullptr); });

    Recorder rec{P.f, n, {}};
    const kvt_multifunction recorded = {Recorder::call, nullptr, n, n, &rec};
    // Uses the same point, options and groups as the timed calls, so the replay covers the same
    // work. Recording here keeps the cost of copying points out of both medians.
    kvt_deriv_sparse_jacobian_grouped(&recorded, x.data(), &o, P.row_start.data(), P.columns.data(), group.data(),
                                      groups, values.data(), errors.data(), work.data(), work.size());
    std::vector<double> tm, tf;
    for (int r = 0; r < repetitions; ++r) {
        tm.push_back(seconds([&] {
            kvt_deriv_sparse_jacobian_grouped(&f, x.data(), &o, P.row_start.data(), P.columns.data(), group.data(),
                                              groups, values.data(), errors.data(), work.data(), work.size());
            kvt_bench::keep(values[0]);
        }));
        // Each replay follows directly on a timed call, so a slow drift in machine speed falls on
        // both sides of the ratio.
        tf.push_back(seconds([&] {
            for (const auto &pt : rec.points) {
                P.f(pt.data(), fx.data(), nullptr);
                kvt_bench::keep(fx[0]);
            }
        }));
    }
    P.jac(x.data(), P.row_start, P.columns, truth.data());
    double worst = 0;
    long covered = 0;
    for (std::size_t k = 0; k < nnz; ++k) {
        const double e = std::fabs(values[k] - truth[k]);
        // The 1e-3 keeps the division meaningful for tiny entries. Neither case reaches it: with x
        // between 0.25 and 0.75, the smallest entry is about 0.1 cos(0.75) = 0.073.
        worst = std::max(worst, e / std::max(std::fabs(truth[k]), 1e-3));
        // Counts the entries whose reported error is at least the true one: an estimate of 1e-8
        // covers an error of 3e-9, an estimate of 1e-9 does not.
        covered += errors[k] >= e;
    }
    const double m = median(tm), fl = median(tf);
    std::printf("  %-40s %-8s %6zu %6zu %10.1f %10.1f %7.3f %10.3f %11.2e %7.1f %%\n", P.name,
                method == KVT_DERIV_METHOD_CENTRAL ? "central" : "forward", groups, rec.points.size(), m * 1e3,
                fl * 1e3, m / fl, t_group / t_eval, worst, 100.0 * static_cast<double>(covered) / nnz);
}

} // namespace

int main(int argc, char **argv)
{
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
    std::printf("sparse Jacobians: medians of %d repetitions\n", repetitions);
    std::printf("  %-40s %-8s %6s %6s %10s %10s %7s %10s %11s %8s\n", "case", "rule", "groups", "evals", "ms/call",
                "floor ms", "/ floor", "grouping/f", "max rel err", "covered");
    const Problem banded = make_banded();
    run(banded, KVT_DERIV_METHOD_FORWARD, repetitions);
    run(banded, KVT_DERIV_METHOD_CENTRAL, repetitions);
    const Problem laplace = make_laplace();
    run(laplace, KVT_DERIV_METHOD_FORWARD, repetitions);
    run(laplace, KVT_DERIV_METHOD_CENTRAL, repetitions);

    // Tridiagonal, n = 50, central: the accuracy target.
    {
        const std::size_t n = 50;
        std::vector<std::size_t> rs{0}, cs;
        for (std::size_t i = 0; i < n; ++i) {
            // The first and last rows hold two columns and the others three, 148 entries in all.
            for (std::size_t j = i ? i - 1 : 0; j <= std::min(n - 1, i + 1); ++j)
                cs.push_back(j);
            rs.push_back(cs.size());
        }
        // Captures nothing, so it converts to the plain function pointer that Ctx stores. A
        // missing neighbour counts as 0, which removes the product term from the first and last
        // rows.
        auto tri = [](const double *x, double *fx, void *) {
            for (std::size_t i = 0; i < 50; ++i) {
                const double left = i > 0 ? x[i - 1] : 0, right = i + 1 < 50 ? x[i + 1] : 0;
                fx[i] = x[i] * x[i] - left * std::sin(right);
            }
        };
        std::vector<double> x(n);
        for (std::size_t j = 0; j < n; ++j)
            x[j] = 0.1 * static_cast<double>(j) - 1;
        int evals = 0;
        // The callback cannot capture evals either, so the counter and the function travel through
        // the params pointer.
        struct Ctx { int *n; void (*f)(const double *, double *, void *); } ctx{&evals, tri};
        const kvt_multifunction f = {[](const double *v, double *fx, void *c) {
                                         auto *k = static_cast<Ctx *>(c);
                                         ++*k->n;
                                         k->f(v, fx, nullptr);
                                     },
                                     nullptr, n, n, &ctx};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = KVT_DERIV_METHOD_CENTRAL;
        std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, rs.data(), cs.data(), &o)), v(cs.size()),
            e(cs.size());
        // This variant takes no group array, unlike the grouped call in run().
        kvt_deriv_sparse_jacobian(&f, x.data(), &o, rs.data(), cs.data(), v.data(), e.data(), work.data(),
                                  work.size());
        double worst = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = rs[i]; k < rs[i + 1]; ++k) {
                const std::size_t j = cs[k];
                const double left = i > 0 ? x[i - 1] : 0, right = i + 1 < n ? x[i + 1] : 0;
                // The three cases differentiate x_i^2 - left sin(right) by x_i, by the left
                // neighbour and by the right neighbour.
                const double t = j == i ? 2 * x[i] : (j + 1 == i ? -std::sin(right) : -left * std::cos(right));
                // Some exact entries are zero, such as the one right of the diagonal in row 0,
                // where left is 0. The 1e-300 avoids 0 / 0 there, yet lets any nonzero result show
                // up as a huge error.
                worst = std::max(worst, std::fabs(v[k] - t) / std::max(std::fabs(t), 1e-300));
            }
        std::printf("\ntridiagonal, n = 50, central: %d evaluations, largest relative error %.2e\n", evals, worst);
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// The sparse Hessian from a gradient at n = 1000 (tridiagonal: chained
// Rosenbrock's; a 5-point stencil: a minimal surface's), per call:
// colouring every call (kvt_deriv_sparse_hessian_from_gradient) against a
// colouring computed once (kvt_deriv_sparse_hessian_from_gradient_grouped),
// and the time of the gradients alone that either takes.  Work arrays
// are allocated once.
//
//   kvt_bench_hessian_grouped [repetitions]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <kvt_deriv.h>

namespace {

// A square symmetric pattern in compressed rows: row i's columns are cols[start[i]] up to but not
// including cols[start[i + 1]], in ascending order. start therefore has n + 1 entries, and a
// Hessian's value array has cols.size(). Both triangles are stored.
struct Problem {
    const char *name;
    std::size_t n, k;  // k: the grid's side (0: tridiagonal)
    std::vector<std::size_t> start, cols;
};

// Chained Rosenbrock's gradient, or a 5-point minimal surface's (the
// discretised area sum sqrt(1 + |grad u|^2), a smooth stand-in).
void gradient(const double *x, double *g, void *p)
{
    const Problem &P = *static_cast<const Problem *>(p);
    const std::size_t n = P.n;
    if (P.k == 0) {
        for (std::size_t i = 0; i < n; ++i)
            g[i] = 0;
        // Term i depends on x[i] and x[i + 1] alone, so it adds to two entries of g, which have to
        // be zeroed first. That is also why the Hessian is tridiagonal.
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double t = x[i + 1] - x[i] * x[i];
            g[i] += -400.0 * x[i] * t - 2.0 * (1.0 - x[i]);
            g[i + 1] += 200.0 * t;
        }
        return;
    }
    const std::size_t k = P.k;
    for (std::size_t i = 0; i < n; ++i)
        g[i] = 0;
    // A cell is a point a with its right neighbour b and its lower neighbour d. Stopping at k - 2
    // in both directions keeps b and d inside the grid.
    for (std::size_t r = 0; r + 1 < k; ++r)
        for (std::size_t c = 0; c + 1 < k; ++c) {
            const std::size_t a = r * k + c, b = a + 1, d = a + k;
            const double dx = x[b] - x[a], dy = x[d] - x[a];
            const double s = 1.0 / std::sqrt(1.0 + dx * dx + dy * dy);
            g[a] -= (dx + dy) * s;
            g[b] += dx * s;
            g[d] += dy * s;
        }
}

Problem make(const char *name, std::size_t n, std::size_t k)
{
    // start opens with 0, so the size of cols pushed after row i becomes start[i + 1].
    Problem P{name, n, k, {0}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> row;
        if (k == 0) {
            // The test on i keeps the unsigned i - 1 from wrapping at row 0. With n = 1000, row 0
            // gets {0, 1} and row 999 gets {998, 999}.
            for (std::size_t j = i > 0 ? i - 1 : 0; j <= i + 1 && j < n; ++j)
                row.push_back(j);
        } else {
            const std::size_t r = i / k, c = i % k;
            if (r > 0) row.push_back(i - k);
            if (c > 0) row.push_back(i - 1);
            row.push_back(i);
            if (c + 1 < k) row.push_back(i + 1);
            if (r + 1 < k) row.push_back(i + k);
            // the minimal surface couples a cell's b and d through a
            if (r + 1 < k && c > 0) row.push_back(i + k - 1);
            // The mirror of the entry before it, which keeps the pattern symmetric: with k = 32,
            // row 33 holds column 64 and row 64 holds column 33.
            if (r > 0 && c + 1 < k) row.push_back(i - k + 1);
            // The pushes above are out of order. For k = 32 and i = 33 they give 1, 32, 33, 34,
            // 65, 64, 2, sorted to 1, 2, 32, 33, 34, 64, 65.
            std::sort(row.begin(), row.end());
        }
        P.cols.insert(P.cols.end(), row.begin(), row.end());
        P.start.push_back(P.cols.size());
    }
    return P;
}

// Times 11 batches of reps calls and returns the sixth smallest per-call average, so a few
// disturbed batches do not move the result. reps must be at least 1, since each batch time is
// divided by it.
template <class F>
double median_ns(F f, int reps)
{
    std::vector<double> t;
    for (int r = 0; r < 11; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < reps; ++k)
            f();
        const auto t1 = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? std::atoi(argv[1]) : 200;
    std::printf("| pattern | method | colours | gradients | gradients alone (us) | colouring each call (us) | "
                "colouring reused (us) | reused / gradients |\n|---|---|---|---|---|---|---|---|\n");
    // For the surface n must equal k * k, here 32 * 32 = 1024, because rows and columns are
    // recovered from i / k and i % k.
    for (const Problem &P : {make("tridiagonal, n = 1000", 1000, 0), make("minimal surface 5-point+, n = 1024", 1024, 32)}) {
        // The last field comes back to gradient() as p. The cast only drops const for the void
        // pointer; gradient() reads the problem and does not write to it.
        const kvt_multifunction g{&gradient, nullptr, P.n, P.n, const_cast<Problem *>(&P)};
        std::vector<double> x(P.n), v(P.cols.size()), e(P.cols.size()), g0(P.n), gbuf(P.n);
        for (std::size_t i = 0; i < P.n; ++i)
            x[i] = 0.5 + 0.001 * static_cast<double>(i % 17);
        gradient(x.data(), g0.data(), const_cast<Problem *>(&P));
        for (const int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD}) {
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = method;
            // Forward differences need the gradient at the base point. g0 was computed at this
            // same x, so that evaluation is in none of the timings.
            if (method == KVT_DERIV_METHOD_FORWARD)
                o.fx = g0.data();  // the gradient at x the solver already has
            kvt_deriv_report rep{};
            o.report = &rep;
            std::vector<double> gw(kvt_deriv_sparse_hessian_group_work_size(P.n, P.start.data()));
            std::vector<std::size_t> color(P.n);
            std::size_t colors = 0;
            int kind = KVT_DERIV_HESSIAN_ROWS;
            // Done once, outside the timed calls. The grouped calls below take color, colors and
            // kind from here and must use the same pattern and the same DIRECT mode.
            kvt_deriv_sparse_hessian_group(P.n, P.start.data(), P.cols.data(), &o, KVT_DERIV_HESSIAN_DIRECT,
                                           color.data(), &colors, &kind, gw.data(), gw.size());
            std::vector<double> w1(kvt_deriv_sparse_hessian_from_gradient_work_size(&g, P.start.data(), P.cols.data(), &o));
            std::vector<double> w2(
                kvt_deriv_sparse_hessian_from_gradient_grouped_work_size(&g, P.start.data(), P.cols.data(), &o));
            const double each = median_ns([&] {
                kvt_deriv_sparse_hessian_from_gradient(&g, x.data(), &o, KVT_DERIV_HESSIAN_DIRECT, P.start.data(),
                                                       P.cols.data(), v.data(), e.data(), w1.data(), w1.size());
            }, reps);
            const double reused = median_ns([&] {
                kvt_deriv_sparse_hessian_from_gradient_grouped(&g, x.data(), &o, KVT_DERIV_HESSIAN_DIRECT,
                                                               P.start.data(), P.cols.data(), color.data(), colors, kind,
                                                               v.data(), e.data(), w2.data(), w2.size());
            }, reps);
            // Read after the grouped runs, so that the count belongs to the calls whose time is
            // divided by it below.
            const long grads = rep.evaluations;
            const double alone = median_ns([&] {
                for (long k = 0; k < grads; ++k)
                    gradient(x.data(), gbuf.data(), const_cast<Problem *>(&P));
            }, reps);
            // Nanoseconds over 1e3 give microseconds. The last column is the overhead of the
            // reused colouring: 1.00 would mean no time spent beyond the gradients.
            std::printf("| %s | %s | %zu | %ld | %.1f | %.1f | %.1f | %.2f |\n", P.name,
                        method == KVT_DERIV_METHOD_CENTRAL ? "CENTRAL" : "FORWARD (g(x) given)", colors, grads,
                        alone / 1e3, each / 1e3, reused / 1e3, reused / alone);
        }
    }
}

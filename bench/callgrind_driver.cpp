// SPDX-License-Identifier: MIT
// Makes N calls on one path, for counting the module's own instructions
// with callgrind:   kvt_callgrind_driver PATH [N]
// PATH is central-plain, central-refining, forward-plain, forward-refining,
// backward-plain or backward-refining (the function is sin + cos);
// complex-step (e^z / (cos^3 z + sin^3 z) at x + i 2^-100); or
// central-batch (x^3 at 1000 points per call, default steps); adaptive
// (sin + cos, default options, at 0.1, 0.2, ... 3.1 in turn); adaptive-8 (the
// same with max_evaluations = 8).
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kvt_deriv.h>

// Measures one differentiation routine per run by calling it N times in a tight loop. The three
// callbacks supply the functions to differentiate, and main picks a branch from the first
// argument: the complex-step, batch and adaptive routines have their own branches, the rest share
// a table. Each loop adds an estimate to a sum, and the printed mean makes use of the results.
// Setup stays outside the loops, so its cost does not grow with N.
static double sin_cos(double t, void *) { return std::sin(t) + std::cos(t); }

// Takes sine and cosine once each and cubes them by multiplication, keeping the callback's own
// share of the work small.
static void trig_exp(const kvt_complex *z, kvt_complex *fz, void *)
{
    const std::complex<double> c = std::cos(*z), s = std::sin(*z);
    *fz = std::exp(*z) / (c * c * c + s * s * s);
}

static void cube_batch(std::size_t n, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < n; ++i)
        fx[i] = x[i] * x[i] * x[i];
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [N]\n", argv[0]);
        return 2;
    }
    const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (std::strcmp(argv[1], "complex-step") == 0) {
        const kvt_complex_function f = {trig_exp, nullptr};
        double sum = 0, r, e;
        for (int i = 0; i < n; ++i) {
            // The point moves by 0.001 per call, so the default 1000 calls run from 0.5 to 1.499.
            kvt_deriv_complex_step(&f, 0.5 + 0.001 * i, nullptr, &r, &e);
            sum += r;
        }
        std::printf("complex-step: %d calls, mean estimate %.17g\n", n, sum / n);
        return 0;
    }
    if (std::strcmp(argv[1], "central-batch") == 0) {
        const std::size_t points = 1000;
        // The buffers are allocated once and reused by every call; the library itself dictates the
        // length of w.
        std::vector<double> x(points), h(points), r(points), a(points), w(kvt_deriv_batch_work_size(points));
        for (std::size_t i = 0; i < points; ++i) {
            x[i] = 0.1 + 3.0 * static_cast<double>(i) / points;
            // Steps are powers of two that grow with x: 2^-20 below 2, and 2^-19 from 2 up, so x =
            // 2.5 gets 2^-19. The test on x stops ilogb from going negative and shrinking the step
            // for points under 1.
            h[i] = std::ldexp(1.0, (x[i] > 1 ? std::ilogb(x[i]) : 0) - 20);
        }
        const kvt_batch_function f = {cube_batch, nullptr};
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            kvt_deriv_central_batch(&f, points, x.data(), h.data(), r.data(), a.data(), w.data(), w.size());
            // Adding one estimate per call, not all 1000, keeps the loop's own overhead small.
            sum += r[0];
        }
        std::printf("central-batch: %d calls of %zu points, mean first estimate %.17g\n", n, points, sum / n);
        return 0;
    }
    if (std::strcmp(argv[1], "adaptive") == 0 || std::strcmp(argv[1], "adaptive-8") == 0) {
        const kvt_function f = {sin_cos, nullptr};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        // "adaptive" has eight characters, so index 8 holds its terminator, or the dash of
        // "adaptive-8".
        o.max_evaluations = argv[1][8] == '-' ? 8 : 0;
        double sum = 0, r, e;
        for (int i = 0; i < n; ++i) {
            kvt_deriv_adaptive(&f, 0.1 + 0.1 * (i % 31), &o, &r, &e);
            sum += r;
        }
        std::printf("adaptive: %d calls, mean estimate %.17g\n", n, sum / n);
        return 0;
    }
    // Plain and refining rows share an entry point and differ just in the step passed, 1e-8
    // against 1e-2.
    const struct {
        const char *name;
        int (*entry)(const kvt_function *, double, double, double *, double *);
        double h;
    } paths[] = {
        {"central-plain", kvt_deriv_central, 1e-8},   {"central-refining", kvt_deriv_central, 1e-2},
        {"forward-plain", kvt_deriv_forward, 1e-8},   {"forward-refining", kvt_deriv_forward, 1e-2},
        {"backward-plain", kvt_deriv_backward, 1e-8}, {"backward-refining", kvt_deriv_backward, 1e-2},
    };
    for (const auto &p : paths) {
        if (std::strcmp(p.name, argv[1]) != 0)
            continue;
        const kvt_function f = {sin_cos, nullptr};
        double sum = 0, r, e;
        for (int i = 0; i < n; ++i) {
            p.entry(&f, 1.0, p.h, &r, &e);
            sum += r;
        }
        std::printf("%s: %d calls, mean estimate %.17g\n", p.name, n, sum / n);
        return 0;
    }
    std::fprintf(stderr, "unknown path %s\n", argv[1]);
    return 2;
}

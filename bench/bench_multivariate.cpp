// SPDX-License-Identifier: MIT
// The multivariate layer's cost, in two parts.
//
// 1. A 20 x 20 Jacobian by the forward rule (n + 1 = 21 evaluations) of an f
//    costing a few hundred ns per evaluation, against the floor of those 21
//    evaluations through a kvt_multifunction record, and side by side with
//    Eigen's NumericalDiff (forward) on the same f.  Method, floor and peer
//    are timed in alternating batches; the table gives medians over the
//    repetitions and the largest relative error against the analytic
//    Jacobian.  Twice: without abserr (the values alone), and with it (the
//    errors measured: 2n + 1 = 41 evaluations, against the floor of those
//    41 and of the 21).
// 2. The batch path: the gradient of an f costing about 50 us per point,
//    n = 64, by the central rule (128 points in one batch call) and by the
//    adaptive method (the points of one level per call), with a batch
//    function that spreads the points over all cores with OpenMP, against
//    the point-by-point path (no batch function), beside the ceiling: the
//    batch function alone on the central rule's 128 points against the same
//    points one by one.
//
//   kvt_bench_multivariate [REPETITIONS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <omp.h>
#include <unsupported/Eigen/NumericalDiff>

#include "problems.hpp"
#include "support.hpp"
#include <kvt_deriv.h>

namespace {

using kvt_bench::median;
using kvt_bench::seconds;

using clock_type = std::chrono::steady_clock;

// f_i(x) = tanh(sum_j A_ij x_j) + 0.1 x_i x_{i+1} (problems.hpp)
constexpr int N = kvt_bench::tanh_n;
void f20(const double *x, double *fx) { kvt_bench::tanh_system(x, fx); }
void f20_jacobian(const double *x, double *J) { kvt_bench::tanh_system_jacobian(x, J); }
void f20_record(const double *x, double *fx, void *) { f20(x, fx); }

struct EigenFunctor {
    using Scalar = double;
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    int inputs() const { return N; }
    int values() const { return N; }
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fx) const
    {
        f20(x.data(), fx.data());
        return 0;
    }
};



double max_relative_error(const double *J, const double *truth, int count)
{
    double worst = 0, scale = 0;
    for (int i = 0; i < count; ++i)
        scale = std::max(scale, std::fabs(truth[i]));
    for (int i = 0; i < count; ++i)
        worst = std::max(worst, std::fabs(J[i] - truth[i]) / std::max(std::fabs(truth[i]), 1e-3 * scale));
    return worst;
}

void jacobian_part(int repetitions, bool errors)
{
    std::vector<double> x(N);
    for (int j = 0; j < N; ++j)
        x[j] = 0.3 + 0.05 * j;
    double truth[N * N];
    f20_jacobian(x.data(), truth);

    kvt_multifunction f = {f20_record, nullptr, N, N, nullptr};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_FORWARD;
    std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o)), J(N * N), Eb(N * N);
    double *E = errors ? Eb.data() : nullptr;

    // The floor: the 21 points the forward rule evaluates, recorded once.
    std::vector<double> points;
    {
        static std::vector<double> *sink;
        sink = &points;
        kvt_multifunction rec = {[](const double *p, double *fx, void *) {
                                     sink->insert(sink->end(), p, p + N);
                                     f20(p, fx);
                                 },
                                 nullptr, N, N, nullptr};
        kvt_deriv_jacobian(&rec, x.data(), &o, J.data(), E, work.data(), work.size());
    }
    const std::size_t evals = points.size() / N;

    EigenFunctor functor;
    Eigen::NumericalDiff<EigenFunctor, Eigen::Forward> eigen_diff(functor);
    Eigen::VectorXd ex = Eigen::Map<Eigen::VectorXd>(x.data(), N);
    Eigen::MatrixXd eJ(N, N);

    const int calls = 2000;
    auto method = [&] {
        for (int c = 0; c < calls; ++c) {
            kvt_deriv_jacobian(&f, x.data(), &o, J.data(), E, work.data(), work.size());
            kvt_bench::keep(J[0]);
        }
    };
    auto floor = [&] {
        double out[N];
        void (*fn)(const double *, double *, void *) = f.function;
        kvt_bench::keep(fn);
        for (int c = 0; c < calls; ++c)
            for (std::size_t p = 0; p < evals; ++p) {
                fn(points.data() + p * N, out, f.params);
                kvt_bench::keep(out[0]);
            }
    };
    auto eigen = [&] {
        for (int c = 0; c < calls; ++c) {
            eigen_diff.df(ex, eJ);
            kvt_bench::keep(eJ(0, 0));
        }
    };
    std::vector<double> tm, tf, te;
    for (int r = 0; r < repetitions; ++r) {
        // alternate the order, so that none of the three gains from it
        if (r % 2) {
            tm.push_back(seconds(method));
            tf.push_back(seconds(floor));
            te.push_back(seconds(eigen));
        } else {
            te.push_back(seconds(eigen));
            tf.push_back(seconds(floor));
            tm.push_back(seconds(method));
        }
    }
    const double m = median(tm) / calls * 1e9, fl = median(tf) / calls * 1e9, e = median(te) / calls * 1e9;
    kvt_deriv_jacobian(&f, x.data(), &o, J.data(), E, work.data(), work.size());
    double eigen_J[N * N];
    eigen_diff.df(ex, eJ);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            eigen_J[i * N + j] = eJ(i, j);
    std::printf("20 x 20 Jacobian, forward rule, %s, f of %.0f ns per evaluation; medians of %d repetitions\n",
                errors ? "with abserr (errors measured)" : "without abserr", fl / static_cast<double>(evals),
                repetitions);
    std::printf("  %-34s %10s %9s %14s\n", "", "ns/call", "/ floor", "max rel. error");
    std::printf("  %-34s %10.0f %9.3f %14.2e\n", "kvt_deriv_jacobian, FORWARD", m, m / fl,
                max_relative_error(J.data(), truth, N * N));
    char floor_name[64];
    std::snprintf(floor_name, sizeof floor_name, "floor: its %zu evaluations", evals);
    std::printf("  %-34s %10.0f %9.3f %14s\n", floor_name, fl, 1.0, "");
    if (errors)
        std::printf("  %-34s %10.0f %9.3f %14s\n", "floor of the 21 (values alone)",
                    fl * 21.0 / static_cast<double>(evals), 21.0 / static_cast<double>(evals), "");
    std::printf("  %-34s %10.0f %9.3f %14.2e\n", "Eigen NumericalDiff<Forward>", e, e / fl,
                max_relative_error(eigen_J, truth, N * N));
}

// About 50 us of work per point, the same value on every thread.
double expensive(const double *x, std::size_t n, long iterations)
{
    double s = 0;
    for (std::size_t j = 0; j < n; ++j)
        s += std::sin(x[j]) * static_cast<double>(j + 1);
    double acc = 0;
    for (long k = 0; k < iterations; ++k) {
        double t = s + static_cast<double>(k) * 1e-9;
        kvt_bench::keep(t);
        acc += std::cos(t) * 1e-12;
    }
    kvt_bench::keep(acc);
    return s + acc * 0.0;
}

struct Expensive {
    std::size_t n;
    long iterations;
};
void expensive_one(const double *x, double *fx, void *p)
{
    const Expensive *e = static_cast<const Expensive *>(p);
    fx[0] = expensive(x, e->n, e->iterations);
}
void expensive_batch(std::size_t count, const double *x, double *fx, void *p)
{
    const Expensive *e = static_cast<const Expensive *>(p);
    const long c = static_cast<long>(count);
#pragma omp parallel for schedule(dynamic, 1)
    for (long i = 0; i < c; ++i)
        fx[i] = expensive(x + static_cast<std::size_t>(i) * e->n, e->n, e->iterations);
}

void batch_part(int repetitions)
{
    const std::size_t n = 64;
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.1 * static_cast<double>(j);
    Expensive e{n, 1000};
    // Calibrate to about 50 us per point.
    {
        double v;
        const double t = seconds([&] {
            for (int i = 0; i < 20; ++i)
                expensive_one(x.data(), &v, &e);
        }) / 20;
        e.iterations = std::max(1L, static_cast<long>(1000 * 50e-6 / t));
    }
    double v;
    const double per_point = seconds([&] {
        for (int i = 0; i < 20; ++i)
            expensive_one(x.data(), &v, &e);
    }) / 20;
    const int cores = omp_get_max_threads();
    // The ceiling: the batch function alone on the central rule's 128 points
    // against the same points one by one.
    std::vector<double> pts;
    for (std::size_t j = 0; j < n; ++j)
        for (double sgn : {1.0, -1.0}) {
            std::vector<double> p = x;
            p[j] += sgn * 0x1p-17;
            pts.insert(pts.end(), p.begin(), p.end());
        }
    const std::size_t np = pts.size() / n;
    std::vector<double> outs(np);
    std::vector<double> cs, cb;
    for (int r = 0; r < repetitions; ++r) {
        cs.push_back(seconds([&] {
            for (std::size_t i = 0; i < np; ++i)
                expensive_one(pts.data() + i * n, outs.data() + i, &e);
        }));
        cb.push_back(seconds([&] { expensive_batch(np, pts.data(), outs.data(), &e); }));
    }
    std::printf("\ngradient, n = %zu, f of %.1f us per point, batch function on %d OpenMP threads "
                "(%u hardware threads); medians of %d repetitions\n",
                n, per_point * 1e6, cores, std::thread::hardware_concurrency(), repetitions);
    std::printf("  %-12s %12s %12s %10s %12s\n", "method", "serial ms", "batch ms", "speed-up", "/ cores");
    std::printf("  %-12s %12.2f %12.2f %10.2f %12.2f   (the batch function alone, %zu points)\n", "ceiling",
                median(cs) * 1e3, median(cb) * 1e3, median(cs) / median(cb), median(cs) / median(cb) / cores, np);
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_ADAPTIVE}) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = method;
        const kvt_multifunction serial = {expensive_one, nullptr, n, 1, &e};
        const kvt_multifunction batch = {expensive_one, expensive_batch, n, 1, &e};
        std::vector<double> ws(kvt_deriv_gradient_work_size(&serial, &o)),
            wb(kvt_deriv_gradient_work_size(&batch, &o)), g1(n), g2(n);
        std::vector<double> ts, tb;
        for (int r = 0; r < repetitions; ++r) {
            ts.push_back(seconds(
                [&] { kvt_deriv_gradient(&serial, x.data(), &o, g1.data(), nullptr, ws.data(), ws.size()); }));
            tb.push_back(seconds(
                [&] { kvt_deriv_gradient(&batch, x.data(), &o, g2.data(), nullptr, wb.data(), wb.size()); }));
        }
        bool same = true;
        for (std::size_t j = 0; j < n; ++j)
            same = same && g1[j] == g2[j];
        const double s = median(ts), b = median(tb);
        std::printf("  %-12s %12.2f %12.2f %10.2f %12.2f%s\n",
                    method == KVT_DERIV_METHOD_CENTRAL ? "CENTRAL" : "ADAPTIVE", s * 1e3, b * 1e3, s / b,
                    s / b / cores, same ? "" : "  (results differ!)");
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 11;
    jacobian_part(repetitions, false);
    jacobian_part(repetitions, true);
    batch_part(repetitions);
    return 0;
}

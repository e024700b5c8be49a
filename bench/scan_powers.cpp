// SPDX-License-Identifier: MIT
/*
 * scan_powers - every multivariate and sparse entry point, under every
 * method, at points with one variable just below or just above a power of
 * two (x = 2^k -+ r 2^k, r log-uniform in [1e-14, 1e-5], half of those
 * below with the upper bound 2^k, and 2^k itself; the others 0.3).
 * Every sample is checked to be finite (f is a polynomial there); a call
 * is counted as failing when it returns EDOMAIN or any NaN entry although
 * every sample was finite.  Also: FORWARD with direction +1 at small x
 * (1e-9, 5e-9, 1.5e-8), counting samples below x.
 *
 *   scan_powers [draws per (k, side)]      default 100
 */
#include "kvt_deriv.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Drives the derivative routines at points on and around powers of two and counts calls that fail
// although the function was finite wherever it was sampled. The test functions report through a
// Rec passed as their parameter: each call gets a fresh one, the functions set its flags, and main
// reads them afterwards together with the status and the results. A second part checks on which
// side FORWARD samples, a third measures the accuracy of the one-variable adaptive method. The
// exit status covers the first two parts.
constexpr std::size_t N = 6;

struct Rec {
    // Null switches off the test for samples below x; the bound test works the same way through
    // hi.
    const double *x0 = nullptr;   /* the point of the call */
    bool bad = false;             /* a sample not finite */
    bool below = false;           /* a sample below x in some coordinate */
    const double *hi = nullptr;   /* the upper bounds of the call, or none */
    bool outside = false;         /* a sample above them */
};

/* Chained: f_i depends on x_{i-1}, x_i, x_{i+1} (a tridiagonal Jacobian). */
void chain(const double *x, double *f, void *p)
{
    // The flags are only ever set here, so one offending sample among many stays visible after the
    // call.
    Rec *r = static_cast<Rec *>(p);
    for (std::size_t c = 0; c < N; ++c) {
        if (!std::isfinite(x[c]))
            r->bad = true;
        if (r->x0 && x[c] < r->x0[c])
            r->below = true;
        if (r->hi && x[c] > r->hi[c])
            r->outside = true;
    }
    for (std::size_t i = 0; i < N; ++i) {
        // The end rows use the constants 0.5 and 0.7 in place of the neighbour they lack, so they
        // depend on two variables only.
        const double a = i > 0 ? x[i - 1] : 0.5, b = x[i], c = i + 1 < N ? x[i + 1] : 0.7;
        f[i] = (b * b) * (b * b) + a * b + c * (c * b) + 0.25 * a;
    }
}
// The points lie one after another, N coordinates each, and so do their N outputs.
void chain_batch(std::size_t count, const double *x, double *f, void *p)
{
    for (std::size_t q = 0; q < count; ++q)
        chain(x + q * N, f + q * N, p);
}
/* The sum of the chain's values: a scalar with a tridiagonal Hessian. */
void scalar(const double *x, double *f, void *p)
{
    // Going through chain also runs its sample checks for the scalar function, with the same Rec.
    double v[N];
    chain(x, v, p);
    double s = 0;
    for (std::size_t i = 0; i < N; ++i)
        s = s + v[i];
    f[0] = s;
}
void scalar_batch(std::size_t count, const double *x, double *f, void *p)
{
    for (std::size_t q = 0; q < count; ++q)
        scalar(x + q * N, f + q, p);
}
/* Its gradient, analytic. */
void gradient(const double *x, double *g, void *p)
{
    // Doesn't go through chain, so it repeats the finiteness and upper-bound checks; it leaves
    // below alone.
    Rec *r = static_cast<Rec *>(p);
    for (std::size_t c = 0; c < N; ++c) {
        if (!std::isfinite(x[c]))
            r->bad = true;
        if (r->hi && x[c] > r->hi[c])
            r->outside = true;
    }
    // Cleared first, because each term of the sum below adds to up to three components.
    for (std::size_t j = 0; j < N; ++j)
        g[j] = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const double a = i > 0 ? x[i - 1] : 0.5, b = x[i], c = i + 1 < N ? x[i + 1] : 0.7;
        // Term i is b^4 + ab + c^2 b + a/4: it gives 4b^3 + a + c^2 to x_i, b + 1/4 to x_{i-1} and
        // 2cb to x_{i+1}. At the ends a or c is a constant and gives nothing.
        g[i] += 4 * b * b * b + a + c * c;
        if (i > 0)
            g[i - 1] += b + 0.25;
        if (i + 1 < N)
            g[i + 1] += 2 * c * b;
    }
}

// Infinities don't count, only NaN.
bool any_nan(const std::vector<double> &v)
{
    for (double d : v)
        if (std::isnan(d))
            return true;
    return false;
}

// A fixed start makes the scan repeat the same points from run to run. It must not be zero: the
// shifts and exclusive ors would then return zero forever.
std::uint64_t state = 0x9e3779b97f4a7c15ULL;
double uniform()
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Keeps the top 53 bits, as many as a double holds, for a value in [0, 1).
    return static_cast<double>(state >> 11) * 0x1p-53;
}

// Indexed by the method number main loops over, so the order must follow the values of the
// KVT_DERIV_METHOD_ constants.
const char *method_name[] = {"adaptive", "central", "forward"};

struct Tally {
    long calls = 0, fails = 0;
};

} // namespace

int main(int argc, char **argv)
{
    // Text that is not a number gives 0; then only the exact powers are scanned, one point for
    // each k.
    const int draws = argc > 1 ? std::atoi(argv[1]) : 100;
    const int ks[] = {-20, -2, 0, 1, 3, 10};
    // ENTRIES comes last and so is the count; entry_name must keep the same order.
    enum { JAC, GRAD, HESS, DIAG, DIR, SJAC, SHESS, SHG_D, SHG_S, ONE, ENTRIES };
    const char *entry_name[] = {"jacobian", "gradient", "hessian", "hessian_diagonal", "directional",
                                "sparse_jacobian", "sparse_hessian", "hessian_from_gradient direct",
                                "hessian_from_gradient substitution", "adaptive (one variable)"};
    Tally tally[ENTRIES][3][2] = {};
    /* The tridiagonal pattern. */
    std::vector<std::size_t> rs{0}, cols;
    // The six rows have 2, 3, 3, 3, 3 and 2 columns, 16 entries in all. The pattern serves both
    // the Jacobian of chain and the Hessian of scalar.
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i > 0 ? i - 1 : 0; j <= i + 1 && j < N; ++j)
            cols.push_back(j);
        rs.push_back(cols.size());
    }
    // Shared by all calls; out and err are sized for the largest result, a dense N x N matrix.
    std::vector<double> work(1 << 20), out(N * N), err(N * N);
    long total = 0, failed = 0, outside = 0;
    // By default 201 points for each k, 1,206 in all. Each point takes 45 calls, 13 adaptive and
    // 16 for each of the other two methods, so the total is 54,270.
    for (int k : ks)
        for (int side = -1; side <= 1; ++side)
            for (int d = 0; d < (side == 0 ? 1 : draws); ++d) {
                // The exponent is uniform in [-14, -5): a draw of 0.5 gives 10^-9.5, about
                // 3.2e-10. It is drawn for side 0 too, where it has no effect.
                const double r = std::pow(10.0, -14.0 + 9.0 * uniform());
                const double p2 = std::ldexp(1.0, k);
                // The remainder keeps the index within 0 to 5 whatever rounding does to the
                // product.
                const std::size_t at = static_cast<std::size_t>(uniform() * N) % N;
                double x[N];
                for (std::size_t c = 0; c < N; ++c)
                    x[c] = 0.3;
                // With k = 3, side = -1 and r = 1e-10 this is 8 - 8e-10; side 0 gives the power
                // itself.
                x[at] = p2 + side * (r * p2);
                /* Below 2^k, half the draws have the upper bound 2^k on that
                 * variable (an iterate against an obstacle). */
                double lo[N], hi[N];
                // Infinite bounds leave the other variables free, since the options take whole
                // arrays.
                for (std::size_t c = 0; c < N; ++c) {
                    lo[c] = -HUGE_VAL;
                    hi[c] = HUGE_VAL;
                }
                // Odd draws below the power, 50 of the default 100. There x lies closer to its
                // bound than 1e-5 of its size, which leaves little room for a step upwards.
                const bool bounded = side < 0 && d % 2 == 1;
                if (bounded)
                    hi[at] = p2;
                const double v[N] = {1, -0.5, 0.25, 1, 0.75, -1};
                for (int method = 0; method < 3; ++method)
                    for (int batch = 0; batch < 2; ++batch)
                        for (int e = 0; e < ENTRIES; ++e) {
                            // New for each call, so that a flag set by one entry point is not
                            // blamed on the next.
                            Rec rec;
                            rec.hi = bounded ? hi : nullptr;
                            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                            o.method = method;
                            if (bounded) {
                                o.lower_bounds = lo;
                                o.upper_bounds = hi;
                            }
                            // Zeroed, so that just one of function and batch is set below, and the
                            // call has to use that one.
                            kvt_multifunction f{};
                            f.n = N;
                            f.params = &rec;
                            // These three differentiate a vector function with N outputs; the
                            // others take the scalar, except the two that start from the gradient,
                            // which set m to N again.
                            const bool vec = e == JAC || e == DIR || e == SJAC;
                            f.m = vec ? N : 1;
                            if (e == SHG_D || e == SHG_S) {
                                f.m = N;
                                f.function = gradient;
                                // Here and in the switch, continue goes to the next entry before
                                // anything is tallied, so combinations that are not run don't
                                // appear as calls.
                                if (batch)
                                    continue;
                            } else if (vec) {
                                if (batch)
                                    f.batch = chain_batch;
                                else
                                    f.function = chain;
                            } else {
                                if (batch)
                                    f.batch = scalar_batch;
                                else
                                    f.function = scalar;
                            }
                            int st = 0;
                            // Without this a NaN left by the previous call could be counted
                            // against this one.
                            std::fill(out.begin(), out.end(), 0.0);
                            // How many leading values of out belong to this result; the matrix
                            // cases change it. Only these are searched for NaN.
                            std::size_t outs = N;
                            switch (e) {
                            case JAC:
                                st = kvt_deriv_jacobian(&f, x, &o, out.data(), err.data(), work.data(), work.size());
                                outs = N * N;
                                break;
                            case GRAD:
                                st = kvt_deriv_gradient(&f, x, &o, out.data(), err.data(), work.data(), work.size());
                                break;
                            case HESS:
                                st = kvt_deriv_hessian(&f, x, &o, out.data(), err.data(), work.data(), work.size());
                                outs = N * N;
                                break;
                            case DIAG:
                                st = kvt_deriv_hessian_diagonal(&f, x, &o, out.data(), err.data(), work.data(),
                                                                work.size());
                                break;
                            case DIR:
                                st = kvt_deriv_directional(&f, x, v, &o, out.data(), err.data(), work.data(),
                                                           work.size());
                                break;
                            case SJAC:
                                st = kvt_deriv_sparse_jacobian(&f, x, &o, rs.data(), cols.data(), out.data(),
                                                               err.data(), work.data(), work.size());
                                outs = cols.size();
                                break;
                            case SHESS:
                                // The sparse Hessians are scanned under CENTRAL and FORWARD only.
                                if (method == KVT_DERIV_METHOD_ADAPTIVE)
                                    continue;
                                st = kvt_deriv_sparse_hessian(&f, x, &o, rs.data(), cols.data(), out.data(),
                                                              err.data(), work.data(), work.size());
                                outs = cols.size();
                                break;
                            case SHG_D:
                            case SHG_S:
                                if (method == KVT_DERIV_METHOD_ADAPTIVE)
                                    continue;
                                st = kvt_deriv_sparse_hessian_from_gradient(
                                    &f, x, &o, e == SHG_D ? KVT_DERIV_HESSIAN_DIRECT : KVT_DERIV_HESSIAN_SUBSTITUTION,
                                    rs.data(), cols.data(), out.data(), err.data(), work.data(), work.size());
                                outs = cols.size();
                                break;
                            case ONE: {
                                // Has no method or batch variants here, so it runs once per point.
                                // It passes no bounds, and its function reports only samples that
                                // are not finite.
                                if (method != KVT_DERIV_METHOD_ADAPTIVE || batch)
                                    continue;
                                /* t^4 along the moving coordinate, orders 1 and 2. */
                                struct One {
                                    static double f(double t, void *p)
                                    {
                                        if (!std::isfinite(t))
                                            static_cast<Rec *>(p)->bad = true;
                                        return (t * t) * (t * t);
                                    }
                                };
                                kvt_function g{One::f, &rec};
                                st = 0;
                                for (int order = 1; order <= 2; ++order) {
                                    kvt_deriv_options q = KVT_DERIV_OPTIONS_INIT;
                                    q.order = order;
                                    const int s = kvt_deriv_adaptive(&g, x[at], &q, &out[order - 1], &err[0]);
                                    // Keeps the larger of the two statuses, so a failure of order
                                    // 1 is not overwritten by a success of order 2. The
                                    // derivatives land in out[0] and out[1].
                                    st = s > st ? s : st;
                                }
                                outs = 2;
                                break;
                            }
                            }
                            std::vector<double> got(out.begin(), out.begin() + static_cast<long>(outs));
                            Tally &t = tally[e][method][batch];
                            ++t.calls;
                            ++total;
                            // Counted apart from the failures: a call can return good values and
                            // still have sampled beyond the bound.
                            if (rec.outside) {
                                ++outside;
                                std::printf("  sample above the bound: %s %s\n", entry_name[e], method_name[method]);
                            }
                            // A sample that was not finite excuses the call. Other statuses are
                            // not counted as long as the values hold no NaN.
                            if (!rec.bad && (st == KVT_DERIV_EDOMAIN || any_nan(got))) {
                                ++t.fails;
                                ++failed;
                                // Setting the variable to any value is enough. The point is
                                // printed in hexadecimal as well, which shows its bits exactly.
                                if (std::getenv("SCAN_VERBOSE"))
                                    std::printf("  fail %s %s%s x[%zu] = %a (%.17g) status %d\n", entry_name[e],
                                                method_name[method], batch ? " batch" : "", at, x[at], x[at], st);
                            }
                        }
            }
    std::printf("%-36s %-9s %6s %8s %8s\n", "entry", "method", "batch", "calls", "EDOMAIN/NaN");
    for (int e = 0; e < ENTRIES; ++e)
        for (int m = 0; m < 3; ++m)
            for (int b = 0; b < 2; ++b)
                if (tally[e][m][b].calls)
                    std::printf("%-36s %-9s %6s %8ld %8ld\n", entry_name[e], method_name[m], b ? "yes" : "no",
                                tally[e][m][b].calls, tally[e][m][b].fails);
    std::printf("total: %ld of %ld calls EDOMAIN or NaN with every sample finite; %ld sampled outside the bounds\n",
                failed, total, outside);

    /* FORWARD, direction +1, no bounds: samples below x. */
    long below = 0, fcalls = 0;
    // Five scales times four entry points, 20 calls. The coordinates are multiples of b, 1e-9 to
    // 6e-9 for the first, so every variable is small and each has its own size.
    for (double b : {1e-9, 5e-9, 1.5e-8, 3e-7, 1e-12})
        for (int e = 0; e < 4; ++e) {
            double x[N];
            for (std::size_t c = 0; c < N; ++c)
                x[c] = b * static_cast<double>(c + 1);
            Rec rec;
            // Turns on the test for samples below x, which the scan above leaves off.
            rec.x0 = x;
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = KVT_DERIV_METHOD_FORWARD;
            o.direction = 1;
            kvt_multifunction f{};
            f.n = N;
            f.params = &rec;
            // Entries 0 and 2 are Jacobians of chain; 1 and 3 are the gradient and Hessian
            // diagonal of scalar.
            f.m = e == 0 || e == 2 ? N : 1;
            f.function = f.m == N ? chain : scalar;
            int st = 0;
            if (e == 0)
                st = kvt_deriv_jacobian(&f, x, &o, out.data(), err.data(), work.data(), work.size());
            else if (e == 1)
                st = kvt_deriv_gradient(&f, x, &o, out.data(), err.data(), work.data(), work.size());
            else if (e == 2)
                st = kvt_deriv_sparse_jacobian(&f, x, &o, rs.data(), cols.data(), out.data(), err.data(),
                                               work.data(), work.size());
            else
                st = kvt_deriv_hessian_diagonal(&f, x, &o, out.data(), err.data(), work.data(), work.size());
            ++fcalls;
            if (rec.below) {
                ++below;
                std::printf("  FORWARD +1 sampled below x: entry %d at b = %g (status %d)\n", e, b, st);
            }
        }
    std::printf("FORWARD +1: %ld of %ld calls sampled below x\n", below, fcalls);

    /* One variable: t^4 at 2^k (1 -+ d), d log-uniform in [1e-14, 1e-5],
     * default options, the worst relative error; and 1e308 t at 1. */
    struct One {
        static double t4(double t, void *) { return (t * t) * (t * t); }
        // Finite only up to t of about 1.797, so at t = 1 a step of 0.8 would already overflow.
        static double big(double t, void *) { return 1e308 * t; }
    };
    const kvt_function t4{One::t4, nullptr}, big{One::big, nullptr};
    double worst[2] = {0, 0};
    for (int i = 0; i < 2000; ++i) {
        // An even grid of exponents instead of random draws: i = 0 gives 1e-14, i = 1000 about
        // 3.2e-10, and 1e-5 itself is not reached.
        const double d = std::pow(10.0, -14.0 + 9.0 * i / 2000.0);
        for (double p2 : {1.0, 2.0, 0.25, 1024.0})
            for (int side = 0; side < 2; ++side) {
                const double x = side ? p2 + d * p2 : p2 - d * p2;
                double r, e;
                kvt_deriv_adaptive(&t4, x, nullptr, &r, &e);
                const double truth = 4 * x * x * x;
                // The points are positive, so truth is too and can divide without an absolute
                // value. Index 0 collects the points below the powers, 1 those above.
                worst[side] = std::fmax(worst[side], std::fabs(r - truth) / truth);
            }
    }
    std::printf("t^4 at 2^k (1 - d): worst relative error %.3g; at 2^k (1 + d): %.3g\n", worst[0], worst[1]);
    double r, e;
    const int st = kvt_deriv_adaptive(&big, 1.0, nullptr, &r, &e);
    std::printf("1e308 t at 1: status %d (%s), %.17g +- %.3g\n", st, kvt_deriv_strerror(st), r, e);
    // Any failure, sample below x or sample above a bound makes the exit status 1; the accuracy
    // figures are printed only.
    return failed || below || outside ? 1 : 0;
}

// SPDX-License-Identifier: MIT
// Noisy functions: kvt_deriv_adaptive on f(x) = g(x) (1 + sigma u(x)), u a
// deterministic pseudo-random noise in [-1, 1] (a hash of x's bits), for
// six smooth g at four points and sigma from 1e-15 to 1e-4, against the best
// a central difference of order 2 or 4 can do at a power-of-two step chosen
// with hindsight.
//
//   kvt_noise [OUTDIR]    writes the tables to stdout and OUTDIR/noise.md
//
// For each sigma, each case (g, x) is differentiated under 16 noise seeds.
// The attainable error of the case is the smallest, over the two central
// rules and the steps 2^-40 .. 2^0, of the RMS error over the seeds.  Per
// call: the actual error over the attainable one (the ratio), whether the
// reported error covers the actual one, and how far it understates when it
// does not.  Each sigma is run with the method not told the noise (it
// measures it) and told it (noise_rel = sigma / sqrt(3), the standard
// deviation of sigma u).  No timing; every figure is deterministic.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <complex>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kvt_deriv.h>

#include "residuals.hpp"  // tests/: the checker test's residuals

namespace {

// Measures how accurate the library's derivatives are, and how honest their reported errors, on
// functions with known derivatives. For noisy functions, measure runs the adaptive method over
// functions, points and seeds through the noisy callback, and divides each error by what
// attainable or attainable2 finds with hindsight. Separate table builders test the Jacobian
// checker, the multivariate methods, the complex step and the higher orders on noise-free
// functions. They return markdown text, which main joins into one string for stdout and the
// optional output file. The environment variable KVT_NOISE_VERBOSE sends individual misses to
// stderr.
struct G {
    const char *name;
    double (*g)(double);
    double (*d)(double);
};

// Each entry pairs a function with its derivative worked out by hand. The lambdas capture nothing,
// which is what lets them convert to plain function pointers.
const G gs[] = {
    {"exp", [](double t) { return std::exp(t); }, [](double x) { return std::exp(x); }},
    {"sin", [](double t) { return std::sin(t); }, [](double x) { return std::cos(x); }},
    {"log", [](double t) { return std::log(t); }, [](double x) { return 1 / x; }},
    {"1/(1+x^2)", [](double t) { return 1 / (1 + t * t); },
     [](double x) { return -2 * x / ((1 + x * x) * (1 + x * x)); }},
    {"atan", [](double t) { return std::atan(t); }, [](double x) { return 1 / (1 + x * x); }},
    {"x^3-2x", [](double t) { return t * t * t - 2 * t; }, [](double x) { return 3 * x * x - 2; }},
};
// All positive, so log is defined at each point, though a wide stencil can still step below 0.
const double points[] = {0.3, 1.1, 2.5, 7.0};
const double sigmas[] = {1e-15, 1e-14, 1e-13, 1e-12, 1e-10, 1e-8, 1e-6, 1e-4};
constexpr int seeds = 16;

// Scrambles 64 bits. Adding a constant, xoring with a right shift and multiplying by an odd number
// can each be undone modulo 2^64, so different inputs give different outputs.
std::uint64_t mix(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// u(x) in [-1, 1], a function of x's bits and the seed.
double noise(double x, int seed)
{
    // Copying the bytes reads the bit pattern without breaking the aliasing rules. Neighbouring
    // doubles differ in their bits and so get unrelated noise, while the same x and seed give the
    // same value again.
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    // The seed is hashed before it meets the bits of x. Xoring in a raw small seed would only flip
    // low bits, and one seed's noise would be another's at a nearby x.
    const std::uint64_t h = mix(b ^ mix(static_cast<std::uint64_t>(seed) + 1));
    // The shift leaves 53 bits, which a double holds exactly. Scaling by 2^-52 gives [0, 2): h = 0
    // yields -1 and the largest h yields 1 - 2^-52.
    return static_cast<double>(h >> 11) * 0x1p-52 - 1.0;
}

// Context for the noisy callback. It borrows g from the table, and calls grows by one per
// evaluation, so a new object is needed for each count.
struct Noisy {
    const G *g;
    double sigma;
    int seed;
    long calls = 0;
};

double noisy(double t, void *p)
{
    Noisy *n = static_cast<Noisy *>(p);
    ++n->calls;
    // The noise is relative: its size follows |g(t)| and vanishes where g is 0.
    return n->g->g(t) * (1 + n->sigma * noise(t, n->seed));
}

// The smallest RMS error over the seeds of the central rules of order 2
// and 4 at h = 2^-q, q = 0 .. 40.
double attainable(const G &g, double x, double sigma)
{
    const double truth = g.d(x);
    double best = INFINITY;
    // The steps are exact powers of two, so h itself carries no rounding error. Large steps lose
    // to truncation and small ones to noise divided by h; the scan covers both sides.
    for (int q = 0; q <= 40; ++q) {
        const double h = std::ldexp(1.0, -q);
        double s2 = 0, s4 = 0;
        for (int s = 0; s < seeds; ++s) {
            // Seeds 0 to 15 are the ones measure uses, so the hindsight rule and the adaptive
            // method face the same noise functions.
            Noisy n{&g, sigma, s};
            const double fp = noisy(x + h, &n), fm = noisy(x - h, &n);
            const double fp2 = noisy(x + 2 * h, &n), fm2 = noisy(x - 2 * h, &n);
            const double d2 = (fp - fm) / (2 * h);
            // The weights cancel the h^2 error term. Check with f(t) = t: the differences are 2h
            // and 4h, so (16h - 4h) / 12h = 1.
            const double d4 = (8 * (fp - fm) - (fp2 - fm2)) / (12 * h);
            s2 += (d2 - truth) * (d2 - truth);
            s4 += (d4 - truth) * (d4 - truth);
        }
        // The argument order matters. For log at 0.3 and h = 1/4, x - 2h is negative and s4 is
        // NaN, yet min(s2, s4) still returns s2. At h = 1/2 both are NaN, and min(best, NaN) keeps
        // best.
        best = std::min(best, std::sqrt(std::min(s2, s4) / seeds));
    }
    return best;
}

// Second derivatives of the six g, by a central difference of the first
// derivative (accurate to about 1e-10, far below the noisy errors measured).
double second(const G &g, double x)
{
    // A compromise: truncation grows like h^2, about 1e-10 here, while rounding in the two
    // derivative values is magnified by 1/h.
    const double h = 1e-5;
    return (g.d(x + h) - g.d(x - h)) / (2 * h);
}

// The smallest RMS error over the seeds of the 3-point and 5-point second
// differences at h = 2^-q.
double attainable2(const G &g, double x, double sigma)
{
    const double truth = second(g, x);
    double best = INFINITY;
    // Noise is divided by h^2 here, not h, so it grows much faster as the step shrinks; at q = 30
    // the factor is already 2^60.
    for (int q = 0; q <= 30; ++q) {
        const double h = std::ldexp(1.0, -q);
        double s2 = 0, s4 = 0;
        for (int s = 0; s < seeds; ++s) {
            Noisy n{&g, sigma, s};
            const double f0 = noisy(x, &n), fp = noisy(x + h, &n), fm = noisy(x - h, &n);
            const double fp2 = noisy(x + 2 * h, &n), fm2 = noisy(x - 2 * h, &n);
            const double d2 = (fp - 2 * f0 + fm) / (h * h);
            // Check with f(t) = t^2 at 0: (-4 + 16 + 16 - 4) h^2 / (12 h^2) = 2. As in attainable,
            // a NaN sum from a stencil that leaves the domain drops out of the minimum.
            const double d4 = (-fp2 + 16 * fp - 30 * f0 + 16 * fm - fm2) / (12 * h * h);
            s2 += (d2 - truth) * (d2 - truth);
            s4 += (d4 - truth) * (d4 - truth);
        }
        best = std::min(best, std::sqrt(std::min(s2, s4) / seeds));
    }
    return best;
}

// Takes its vector by value because it sorts, leaving the caller's order alone. The values must
// not be NaN, since sorting needs a consistent order; infinities are fine and go last.
double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // Picks the nearest rank without interpolating. For the 384 values of one measure call, the
    // median index is 0.5 * 383 + 0.5 = 192, the upper of the two middle values.
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One table line's figures. coverage is a percentage, non_ok a count held as a double for
// printing, and worst_under is 1 when no error was understated.
struct Row {
    double median_ratio, worst_ratio, coverage, worst_under, median_evals, non_ok;
    std::size_t calls;
};

// Runs 6 functions at 4 points under 16 seeds, 384 calls, for one noise level. direction and order
// go straight into the options; order 2 also switches the truth and the attainable error to the
// second-derivative versions.
Row measure(double sigma, bool told, int direction = 0, int order = 1)
{
    std::vector<double> ratios, evals;
    std::size_t covered = 0, calls = 0, non_ok = 0;
    double worst_under = 1;
    for (const G &g : gs)
        for (double x : points) {
            const double truth = order == 1 ? g.d(x) : second(g, x);
            // The floor of 2^-53 |truth| is about the rounding error of the result itself. It
            // keeps a hindsight error that is small by luck from inflating the ratio. The
            // attainable error uses central rules even when direction asks for a one-sided one.
            const double best = std::max(order == 1 ? attainable(g, x, sigma) : attainable2(g, x, sigma),
                                         0x1p-53 * std::fabs(truth));
            for (int s = 0; s < seeds; ++s) {
                Noisy n{&g, sigma, s};
                kvt_function f = {&noisy, &n};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                // Noise spread evenly over [-1, 1] has variance 1/3, so sigma = 1e-6 is passed as
                // about 5.8e-7. Otherwise the option keeps its initial value.
                if (told)
                    o.noise_rel = sigma / std::sqrt(3.0);
                o.direction = direction;
                o.order = order;
                double r, e;
                const int st = kvt_deriv_adaptive(&f, x, &o, &r, &e);
                const double actual = std::fabs(r - truth);
                // A non-finite result becomes an infinite ratio: it still counts as a failure and
                // keeps NaN out of the sort in quantile.
                ratios.push_back(std::isfinite(r) ? actual / best : INFINITY);
                // The tests are written as negations so that a NaN result or error is logged too.
                if (std::getenv("KVT_NOISE_VERBOSE") && (!(actual <= 4 * best) || !(e >= actual)))
                    std::fprintf(stderr, "sigma %g told %d dir %d order %d %s x %g seed %d: actual %.3g best %.3g reported %.3g evals %ld\n",
                                 sigma, told, direction, order, g.name, x, s, actual, best, e, n.calls);
                evals.push_back(static_cast<double>(n.calls));
                ++calls;
                // A NaN error compares false and lands in the uncovered branch. A reported error
                // of 0 with a nonzero actual one makes the understatement infinite.
                if (e >= actual)
                    ++covered;
                else
                    worst_under = std::max(worst_under, actual / e);
                if (st != KVT_DERIV_OK)
                    ++non_ok;
            }
        }
    Row r;
    r.median_ratio = quantile(ratios, 0.5);
    // Dereferencing the maximum needs at least one ratio, which the fixed, non-empty tables
    // guarantee.
    r.worst_ratio = *std::max_element(ratios.begin(), ratios.end());
    r.coverage = 100.0 * static_cast<double>(covered) / static_cast<double>(calls);
    r.worst_under = worst_under;
    r.median_evals = quantile(evals, 0.5);
    r.non_ok = static_cast<double>(non_ok);
    r.calls = calls;
    return r;
}

// Cases where an estimate can agree with itself across steps only by
// accident: a step that aliases a fast oscillation, a stencil across a
// kink, a periodic function far from 0 without a scale.
struct Hard {
    // The truth is written out for each case; direction is negative for backward, positive for
    // forward and 0 for central.
    const char *name;
    double (*f)(double);
    double x, truth;
    int direction;
};

// For |x-1e-3| at 0 the slope is -1, but a central step of 1 gives (0.999 - 1.001) / 2 = -0.001.
// The slope of x|x| is 2|x|, hence 2e-5 on both sides of 0, and the one-sided stencils point
// across the kink. Far out, the spacing of doubles also limits the step: near 1e15 it is 0.125.
const Hard hards[] = {
    {"sin(50x) at 1, backward", [](double t) { return std::sin(50 * t); }, 1.0, 50 * std::cos(50.0), -1},
    {"sin(50x) at 1, forward", [](double t) { return std::sin(50 * t); }, 1.0, 50 * std::cos(50.0), 1},
    {"sin(50x) at 1, central", [](double t) { return std::sin(50 * t); }, 1.0, 50 * std::cos(50.0), 0},
    {"sin at 1e8, no scale", [](double t) { return std::sin(t); }, 1e8, std::cos(1e8), 0},
    {"sin at 1e8, no scale, forward", [](double t) { return std::sin(t); }, 1e8, std::cos(1e8), 1},
    {"x|x| at 1e-5, backward", [](double t) { return t * std::fabs(t); }, 1e-5, 2e-5, -1},
    {"x|x| at -1e-5, forward", [](double t) { return t * std::fabs(t); }, -1e-5, 2e-5, 1},
    {"|x-1e-3| at 0, central", [](double t) { return std::fabs(t - 1e-3); }, 0.0, -1.0, 0},
    {"sin at 1e12, no scale", [](double t) { return std::sin(t); }, 1e12, std::cos(1e12), 0},
    {"sin at 1e12, no scale, forward", [](double t) { return std::sin(t); }, 1e12, std::cos(1e12), 1},
    {"sin at 1e15, no scale", [](double t) { return std::sin(t); }, 1e15, std::cos(1e15), 0},
};


// ---- Least-squares residuals whose terms cancel (tests/residuals.hpp)
using kvt_residuals::Residual;
using kvt_residuals::residuals;


// Wraps a residual as a library function, passing its own dimensions along. Only the address of
// res is stored, so res must outlive the result. The const_cast is there because the context is a
// void pointer; the callback restores the const.
const kvt_multifunction residual_function(const Residual &res)
{
    return kvt_multifunction{[](const double *p, double *r, void *q) {
                                 const Residual *rr = static_cast<const Residual *>(q);
                                 rr->f(p, r, rr->n, rr->m);
                             },
                             nullptr, res.n, res.m, const_cast<Residual *>(&res)};
}

// The checker on each residual's correct Jacobian at its points, and its
// reach: each entry not negligible in its row (>= 1e-3 of the row's
// largest) made wrong by 1e-8 relative, one at a time.
std::string checker_table()
{
    // The first four counters describe the correct Jacobians, the last two the deliberately
    // altered ones.
    std::size_t checked = 0, entries = 0, alarms = 0, undecided = 0, reach_tried = 0, reach_found = 0;
    for (const Residual &res : residuals)
        for (const std::vector<double> &x : res.points) {
            const kvt_multifunction f = residual_function(res);
            std::vector<double> J(res.n * res.m), work(kvt_deriv_check_jacobian_work_size(&f, nullptr));
            // J is row-major, m rows of n entries, and is left unaltered from here on; the altered
            // versions are copies.
            res.J(x.data(), J.data(), res.n, res.m);
            std::vector<kvt_deriv_check_entry> e(J.size());
            kvt_deriv_check report;
            kvt_deriv_check_jacobian(&f, x.data(), J.data(), nullptr, &report, e.data(), work.data(), work.size());
            ++checked;
            entries += J.size();
            // The Jacobian is correct, so each entry reported wrong is a false alarm. These sums
            // must be taken here, because the loop below reuses report and e for the altered
            // copies.
            alarms += report.wrong;
            undecided += report.undecided;
            for (std::size_t i = 0; i < res.m; ++i) {
                // The largest magnitude in the row sets which of its entries are worth altering.
                // With a row maximum of 2, entries below 0.002 are skipped.
                double big = 0;
                for (std::size_t j = 0; j < res.n; ++j)
                    big = std::max(big, std::fabs(J[i * res.n + j]));
                for (std::size_t j = 0; j < res.n; ++j) {
                    // The test for 0 matters in a row of zeros, where 0 >= 0 passes the first
                    // check: scaling a zero would change nothing and the checker would have
                    // nothing to find.
                    if (!(std::fabs(J[i * res.n + j]) >= 1e-3 * big) || J[i * res.n + j] == 0)
                        continue;
                    // A new copy for each entry, so exactly one entry is wrong at a time.
                    std::vector<double> broken = J;
                    broken[i * res.n + j] *= 1 + 1e-8;
                    kvt_deriv_check_jacobian(&f, x.data(), broken.data(), nullptr, &report, e.data(), work.data(),
                                             work.size());
                    ++reach_tried;
                    // Only the verdict on the altered entry counts. A flag raised on some other
                    // entry does not make this a success.
                    reach_found += e[i * res.n + j].verdict == KVT_DERIV_CHECK_WRONG;
                    if (std::getenv("KVT_NOISE_VERBOSE") && e[i * res.n + j].verdict != KVT_DERIV_CHECK_WRONG)
                        std::fprintf(stderr, "reach: %s at x0 = %g, entry (%zu, %zu) = %g, row max %g: error %.3g\n",
                                     res.name, x[0], i, j, J[i * res.n + j], big, e[i * res.n + j].error);
                }
            }
        }
    char line[512];
    std::snprintf(line, sizeof line,
                  "| correct Jacobians checked | entries | false alarms | undecided | entries off by 1e-8 relative "
                  "flagged |\n|---|---|---|---|---|\n| %zu | %zu | %zu | %zu | %zu of %zu |\n",
                  checked, entries, alarms, undecided, reach_found, reach_tried);
    return line;
}

// The multivariate fixed rules' per-entry errors: how often they cover, on
// gradients none of their constants were chosen on (the cancelling
// residuals' sums of squares and three smooth functions at four points).
struct Scalar {
    // f and g take the point alone, so n must agree with the number of components they read and
    // write.
    const char *name;
    std::size_t n;
    double (*f)(const double *);
    void (*g)(const double *, double *);
};
// Each gradient is derived by hand and must be changed together with its function.
const Scalar scalars[] = {
    {"sum of squares of the trigonometric residual", 4,
     [](const double *x) {
         // The buffer sizes and the dimensions passed are fixed at 4, so this relies on
         // residuals[0] being usable with 4 variables and 4 terms.
         double r[4];
         residuals[0].f(x, r, 4, 4);
         return r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3];
     },
     [](const double *x, double *g) {
         double r[4], J[16];
         residuals[0].f(x, r, 4, 4);
         residuals[0].J(x, J, 4, 4);
         // The gradient of the sum of r_i^2 is 2 J^T r: column j of the row-major J is multiplied
         // by the residuals.
         for (int j = 0; j < 4; ++j) {
             g[j] = 0;
             for (int i = 0; i < 4; ++i)
                 g[j] += 2 * r[i] * J[i * 4 + j];
         }
     }},
    {"exp(x0 x1) + x2 / (1 + x3^2)", 4,
     [](const double *x) { return std::exp(x[0] * x[1]) + x[2] / (1 + x[3] * x[3]); },
     [](const double *x, double *g) {
         g[0] = x[1] * std::exp(x[0] * x[1]);
         g[1] = x[0] * std::exp(x[0] * x[1]);
         g[2] = 1 / (1 + x[3] * x[3]);
         g[3] = -2 * x[2] * x[3] / ((1 + x[3] * x[3]) * (1 + x[3] * x[3]));
     }},
    {"sin(3 x0) cos(x1) + log(2 + x2 x3)", 4,
     [](const double *x) { return std::sin(3 * x[0]) * std::cos(x[1]) + std::log(2 + x[2] * x[3]); },
     [](const double *x, double *g) {
         g[0] = 3 * std::cos(3 * x[0]) * std::cos(x[1]);
         g[1] = -std::sin(3 * x[0]) * std::sin(x[1]);
         g[2] = x[3] / (2 + x[2] * x[3]);
         g[3] = x[2] / (2 + x[2] * x[3]);
     }},
    {"x0^4 - 10 x1^3 + x2 x3 - 1e3 x3", 4,
     [](const double *x) { return x[0] * x[0] * x[0] * x[0] - 10 * x[1] * x[1] * x[1] + x[2] * x[3] - 1e3 * x[3]; },
     [](const double *x, double *g) {
         // The components differ widely in size. At (0.01, 0.02, 0.03, 0.04) f is about -40, yet
         // this one is 4e-6, so rounding in f weighs heavily on it.
         g[0] = 4 * x[0] * x[0] * x[0];
         g[1] = -30 * x[1] * x[1];
         g[2] = x[3];
         g[3] = x[2] - 1e3;
     }},
};
// The logarithm above needs 2 + x2 x3 > 0. The second point comes closest to the limit: 2 - 0.6 *
// 3.1 = 0.14. A new point must keep this positive.
const double scalar_points[][4] = {{0.3, -0.8, 1.7, 0.4}, {2.2, 0.1, -0.6, 3.1}, {0.01, 0.02, 0.03, 0.04},
                                   {-5.5, 7.25, 12.0, 0.9}};

std::string fixed_rules_table()
{
    std::ostringstream md;
    md << "| method | entries | covered | largest actual / reported |\n|---|---|---|---|\n";
    // Four functions at four points with four components each give 64 entries per method.
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_ADAPTIVE}) {
        std::size_t entries = 0, covered = 0;
        double worst = 0;
        for (const Scalar &sc : scalars)
            for (const double *x : scalar_points) {
                // The callback captures nothing and finds its function through the context
                // pointer, which refers to an entry of the static table.
                const kvt_multifunction f = {[](const double *p, double *out, void *q) {
                                                 out[0] = static_cast<const Scalar *>(q)->f(p);
                                             },
                                             nullptr, sc.n, 1, const_cast<Scalar *>(&sc)};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                // The size query comes after the method is set, because it reads the options.
                std::vector<double> work(kvt_deriv_gradient_work_size(&f, &o)), g(sc.n), e(sc.n), truth(sc.n);
                kvt_deriv_gradient(&f, x, &o, g.data(), e.data(), work.data(), work.size());
                sc.g(x, truth.data());
                for (std::size_t j = 0; j < sc.n; ++j) {
                    const double actual = std::fabs(g[j] - truth[j]);
                    ++entries;
                    covered += e[j] >= actual;
                    // worst starts at 0, so a 0 in the last column means no understatement was
                    // recorded.
                    if (e[j] < actual)
                        worst = std::max(worst, actual / e[j]);
                    if (std::getenv("KVT_NOISE_VERBOSE") && !(e[j] >= actual))
                        std::fprintf(stderr, "fixed rule %d: %s at x0 = %g, entry %zu: %.17g against %.17g, "
                                     "error %.3g\n", method, sc.name, x[0], j, g[j], truth[j], e[j]);
                }
            }
        char line[256];
        std::snprintf(line, sizeof line, "| %s | %zu | %.1f %% | %.3g |\n",
                      method == KVT_DERIV_METHOD_CENTRAL ? "CENTRAL"
                      : method == KVT_DERIV_METHOD_FORWARD ? "FORWARD" : "ADAPTIVE",
                      entries, 100.0 * static_cast<double>(covered) / static_cast<double>(entries), worst);
        md << line;
    }
    return md.str();
}

// The complex step with a caller's step: the second evaluation's
// truncation estimate, on analytic functions at steps 1e-1 .. 1e-6.
void csin(const kvt_complex *z, kvt_complex *fz, void *p)
{
    // The context is an int selecting one of three functions. csin_d uses the same numbering, so
    // both must change together.
    const int which = *static_cast<int *>(p);
    const std::complex<double> w = *z;
    *fz = which == 0 ? std::sin(w) : which == 1 ? std::exp(w) / (1.0 + w * w) : std::log(2.0 + w) * std::cos(3.0 * w);
}
double csin_d(int which, double x)
{
    // In order: the derivative of sine, the quotient rule for exp(x) / (1 + x^2), and the product
    // rule for log(2 + x) cos(3x).
    return which == 0 ? std::cos(x)
           : which == 1 ? std::exp(x) / (1 + x * x) - 2 * x * std::exp(x) / ((1 + x * x) * (1 + x * x))
                        : std::cos(3 * x) / (2 + x) - 3 * std::log(2 + x) * std::sin(3 * x);
}

std::string complex_table()
{
    std::size_t calls = 0, covered = 0;
    double worst = 0;
    // 3 functions, 4 points and 5 steps make 60 calls. The points keep 2 + x positive, and steps
    // of at most 0.1 stay well away from the poles of the second function at i and -i.
    for (int which = 0; which < 3; ++which)
        for (double x : {0.3, 1.0, 2.7, -0.9})
            for (double h : {1e-1, 1e-2, 1e-3, 1e-4, 1e-6}) {
                // A non-const copy of the selector, whose address can be passed as a void pointer.
                // It lives until the call below has returned.
                int w = which;
                const kvt_complex_function f = {&csin, &w};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.step = h;
                double r, e;
                kvt_deriv_complex_step(&f, x, &o, &r, &e);
                // At large steps truncation dominates. For sine the step h gives cos(x) sinh(h) /
                // h, so at x = 0.3 and h = 0.1 the result is too large by a factor of 1.00167, an
                // error of about 1.6e-3 that the reported error has to cover.
                const double actual = std::fabs(r - csin_d(which, x));
                ++calls;
                covered += e >= actual;
                if (e < actual)
                    worst = std::max(worst, actual / e);
            }
    char line[256];
    std::snprintf(line, sizeof line,
                  "| calls | covered | largest actual / reported |\n|---|---|---|\n| %zu | %.1f %% | %.3g |\n", calls,
                  100.0 * static_cast<double>(covered) / static_cast<double>(calls), worst);
    return line;
}

// Noise-free functions of every order 1 to 3 and every direction, at
// abscissae none of the constants were chosen on (+-0.7 10^k): coverage,
// confident wrong answers (actual above 10 times reported, status OK), the
// largest understatement.
double factorial(int k)
{
    // The loop does not run for k below 2, so factorial(0) is 1. The first derivative of log
    // relies on this, as it uses factorial(k - 1).
    double f = 1;
    for (int i = 2; i <= k; ++i)
        f *= i;
    return f;
}
// d(k, x) is the k-th derivative at x. positive marks a function defined only for x > 0.
struct Smooth {
    const char *name;
    double (*f)(double);
    double (*d)(int, double);
    bool positive;
};
// The signs alternate with k: log gives 1/x, -1/x^2, 2/x^3 and 1/x gives -1/x^2, 2/x^3, -6/x^4 for
// k = 1, 2, 3. log is valid from k = 1 only.
const Smooth smooths[] = {
    {"exp", [](double t) { return std::exp(t); }, [](int, double x) { return std::exp(x); }, false},
    {"sin", [](double t) { return std::sin(t); },
     [](int k, double x) { const double v[] = {std::sin(x), std::cos(x), -std::sin(x), -std::cos(x)}; return v[k % 4]; },
     false},
    {"log", [](double t) { return std::log(t); },
     [](int k, double x) { return ((k & 1) ? 1 : -1) * factorial(k - 1) / std::pow(x, k); }, true},
    {"1/x", [](double t) { return 1 / t; },
     [](int k, double x) { return ((k & 1) ? -1 : 1) * factorial(k) / std::pow(x, k + 1); }, false},
    {"exp(-x/2)", [](double t) { return std::exp(-t / 2); },
     [](int k, double x) { return std::pow(-0.5, k) * std::exp(-x / 2); }, false},
    {"cos(3x)", [](double t) { return std::cos(3 * t); },
     [](int k, double x) {
         // The signs repeat with period 4 but the factor 3^k does not, so this table is right for
         // k = 0 to 3 only. Higher orders would need the power computed, as exp(-x/2) does.
         const double v[] = {std::cos(3 * x), -3 * std::sin(3 * x), -9 * std::cos(3 * x), 27 * std::sin(3 * x)};
         return v[k % 4];
     },
     false},
    {"exp(x/3)", [](double t) { return std::exp(t / 3); },
     [](int k, double x) { return std::pow(1 / 3.0, k) * std::exp(x / 3); }, false},
};

// The context is the Smooth entry itself; evaluations are not counted here.
double call_smooth(double t, void *p) { return static_cast<const Smooth *>(p)->f(t); }

std::string orders_table()
{
    std::ostringstream md;
    md << "| order | direction | calls | coverage | confident wrong | largest understatement |\n"
          "|---|---|---|---|---|---|\n";
    for (int order = 1; order <= 3; ++order)
        for (int dir = -1; dir <= 1; ++dir) {
            std::size_t calls = 0, covered = 0, wrong = 0;
            // Starts at 1, so 1 is printed when no error was understated. fixed_rules_table and
            // complex_table start at 0 instead.
            double worst = 1;
            for (const Smooth &sm : smooths)
                for (int k = -5; k <= 5; ++k)
                    for (double sign : {1.0, -1.0}) {
                        // The abscissae run from 7e-6 to 7e4 in magnitude, on both sides of 0.
                        const double x = sign * 0.7 * std::pow(10.0, k);
                        if (sm.positive && x <= 0)
                            continue;
                        const double truth = sm.d(order, x);
                        // Drops points without a usable truth: exp(7e4) overflows to infinity and
                        // exp(-7e4) underflows to 0.
                        if (!std::isfinite(truth) || std::fabs(truth) < 1e-300)
                            continue;
                        const kvt_function f = {&call_smooth, const_cast<Smooth *>(&sm)};
                        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                        o.order = order;
                        o.direction = dir;
                        // log passes 0 as its lower bound. 1/x is not marked positive, so it is
                        // tried on both sides of 0 without a bound, even at 7e-6 from its pole.
                        if (sm.positive)
                            o.lower = 0;
                        double r, e;
                        const int st = kvt_deriv_adaptive(&f, x, &o, &r, &e);
                        const double actual = std::fabs(r - truth);
                        ++calls;
                        covered += e >= actual;
                        // Counts the dangerous case: status OK while the actual error exceeds ten
                        // times the reported one. For example, a reported 1e-9 with an actual 2e-8
                        // counts, but 5e-9 is merely uncovered.
                        wrong += st == KVT_DERIV_OK && actual > 10 * e;
                        if (e < actual)
                            worst = std::max(worst, actual / e);
                    }
            char line[256];
            std::snprintf(line, sizeof line, "| %d | %s | %zu | %.1f %% | %zu | %.2g |\n", order,
                          dir > 0 ? "forward" : (dir < 0 ? "backward" : "central"), calls,
                          100.0 * static_cast<double>(covered) / static_cast<double>(calls), wrong, worst);
            md << line;
        }
    return md.str();
}

// The context is the function pointer itself, cast to void pointer by main. C++ supports this
// conversion only conditionally, so it needs a platform where function and data pointers convert
// both ways.
double call_plain(double t, void *p) { return reinterpret_cast<double (*)(double)>(p)(t); }

} // namespace

int main(int argc, char **argv)
{
    // The whole report is collected in one string, so stdout and the file receive the same text.
    std::ostringstream md;
    md << "| sigma | told | calls | median error / attainable | worst | coverage | worst understatement | "
          "non-OK | evaluations (median) |\n";
    md << "|---|---|---|---|---|---|---|---|---|\n";
    char line[512];
    // Each noise level gives two adjacent rows, first without and then with the noise level passed
    // in, so the gain from knowing it can be read off directly.
    for (double sigma : sigmas)
        for (bool told : {false, true}) {
            const Row r = measure(sigma, told);
            std::snprintf(line, sizeof line, "| %.0e | %s | %zu | %.2f | %.1f | %.1f %% | %.2g | %.0f | %.0f |\n",
                          sigma, told ? "yes" : "no", r.calls, r.median_ratio, r.worst_ratio, r.coverage,
                          r.worst_under, r.non_ok, r.median_evals);
            md << line;
        }
    md << "\nOther directions and orders, not told sigma (against the same central rules' attainable error):\n\n";
    md << "| sigma | direction | order | calls | median error / attainable | worst | coverage | worst understatement | "
          "non-OK | evaluations (median) |\n|---|---|---|---|---|---|---|---|---|---|\n";
    for (double sigma : {1e-10, 1e-6, 1e-4})
        for (int dir_order : {0, 1, 2}) {
            // dir_order encodes three combinations: 0 is forward and 1 backward, both of order 1,
            // and 2 is central with order 2.
            const int direction = dir_order == 0 ? 1 : (dir_order == 1 ? -1 : 0);
            const int order = dir_order == 2 ? 2 : 1;
            const Row r = measure(sigma, false, direction, order);
            std::snprintf(line, sizeof line, "| %.0e | %s | %d | %zu | %.2f | %.1f | %.1f %% | %.2g | %.0f | %.0f |\n",
                          sigma, direction > 0 ? "forward" : (direction < 0 ? "backward" : "central"), order, r.calls,
                          r.median_ratio, r.worst_ratio, r.coverage, r.worst_under, r.non_ok, r.median_evals);
            md << line;
        }
    md << "\n| case | result | reported error | actual error | status | evaluations |\n|---|---|---|---|---|---|\n";
    for (const Hard &h : hards) {
        kvt_function f = {&call_plain, reinterpret_cast<void *>(h.f)};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.direction = h.direction;
        // The callback does not count evaluations here, so the count comes from this report. It
        // has to stay alive through the call because the options hold its address.
        kvt_deriv_report rep;
        o.report = &rep;
        double r, e;
        const int st = kvt_deriv_adaptive(&f, h.x, &o, &r, &e);
        std::snprintf(line, sizeof line, "| %s | %.6g | %.2g | %.2g | %s | %ld |\n", h.name, r, e,
                      std::fabs(r - h.truth), st == KVT_DERIV_OK ? "OK" : kvt_deriv_strerror(st), rep.evaluations);
        md << line;
    }
    md << "\n" << checker_table();
    md << "\n" << fixed_rules_table();
    md << "\n" << complex_table();
    md << "\n" << orders_table();
    std::fputs(md.str().c_str(), stdout);
    // The directory must already exist, since opening a stream for writing creates the file but
    // not its path. An existing noise.md is overwritten.
    if (argc > 1) {
        std::ofstream out(std::string(argv[1]) + "/noise.md");
        out << md.str();
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Functions computed by algorithms: kvt_deriv_adaptive (the defaults) on
// adaptive ODE solutions, root finders, adaptive quadrature, single-
// precision evaluation, Monte-Carlo estimates with a fixed seed, linear and
// spline interpolation of tables, values printed with %.Ng and read back,
// and formulas that cancel.  None of these cases played a part in choosing
// the method's constants: they are only measured.
//
//   kvt_computed [OUTDIR [-v]]   writes the table to stdout and OUTDIR/computed.md
//
// The truth is the derivative of f AS COMPUTED, never that of the
// mathematics behind it (an ODE solver's bias, a quadrature's tolerance are
// part of f).  Each case names its reference:
//   exact      the computed f is smooth between the algorithm's decisions
//              (accepted steps, iteration counts, refinements, the kinks of
//              an interpolant or of a payoff) and its derivative on the
//              piece holding x is computed exactly: for the ODE solutions,
//              root finders and quadrature by running the same code on dual
//              numbers (each operation carries its derivative along, the
//              decisions taken on the value), for Monte Carlo with common
//              random numbers as the sample mean of the derivatives, for the
//              tables as the slope of the interpolant's piece;
//   smooth     the computed f is a smooth function on a grid or under
//              rounding noise (single precision, printed values, bisection,
//              cancellation): its derivative at scales above the grid is the
//              smooth function's, taken in closed form (a series where the
//              closed form would cancel);
//   hindsight  (a cross-check of the others, in the last column) a central
//              difference extrapolated twice, at the power-of-two step of
//              2^-1 ... 2^-44 (times max(|x|, 1)) where three successive
//              values agree best, chosen after the fact, its uncertainty 4
//              times the larger of their spread and the rounding at the
//              smallest of them (meaningless on a staircase).
// Per case: the error of the default call against the reference, the bound
// it reports, the best error of kvt_deriv_central over steps 10^-1 ...
// 10^-13 (1 and 0.3 times, times max(|x|, 1)), and the same call told the
// noise the computation promises (options.noise_abs / noise_rel: the
// tolerance, the quantum / sqrt(12), the unit roundoff of the precision).
// Covered: error <= bound.  Tight: covered and bound <= 100 max(error, best
// fixed step's error, the reference's uncertainty, 2^-52 |reference|).
// "as computed - mathematics" is the distance between the derivative of f
// as computed and that of the mathematics it approximates (where known):
// the bias no differentiator can see.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <kvt_deriv.h>

namespace {

using Fn = std::function<double(double)>;

double call(double t, void *p)
{
    return (*static_cast<const Fn *>(p))(t);
}

// ---- Algorithms -----------------------------------------------------------
// Written once for double and for Dual, a number carrying its derivative
// along (forward-mode differentiation of every operation), so that the
// same decisions (accepted steps, iteration counts, refinements) taken on
// the value give the exact derivative of the computed f on its piece.

struct Dual {
    double v, d;
};
inline Dual operator+(Dual a, Dual b) { return {a.v + b.v, a.d + b.d}; }
inline Dual operator-(Dual a, Dual b) { return {a.v - b.v, a.d - b.d}; }
inline Dual operator-(Dual a) { return {-a.v, -a.d}; }
inline Dual operator*(Dual a, Dual b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
inline Dual operator/(Dual a, Dual b) { return {a.v / b.v, (a.d * b.v - a.v * b.d) / (b.v * b.v)}; }
inline Dual operator+(Dual a, double b) { return {a.v + b, a.d}; }
inline Dual operator+(double a, Dual b) { return {a + b.v, b.d}; }
inline Dual operator-(Dual a, double b) { return {a.v - b, a.d}; }
inline Dual operator-(double a, Dual b) { return {a - b.v, -b.d}; }
inline Dual operator*(Dual a, double b) { return {a.v * b, a.d * b}; }
inline Dual operator*(double a, Dual b) { return {a * b.v, a * b.d}; }
inline Dual operator/(Dual a, double b) { return {a.v / b, a.d / b}; }
inline Dual operator/(double a, Dual b) { return {a / b.v, -a * b.d / (b.v * b.v)}; }
inline Dual exp(Dual a) { return {std::exp(a.v), std::exp(a.v) * a.d}; }
inline Dual sin(Dual a) { return {std::sin(a.v), std::cos(a.v) * a.d}; }
inline Dual cos(Dual a) { return {std::cos(a.v), -std::sin(a.v) * a.d}; }
inline Dual sqrt(Dual a) { return {std::sqrt(a.v), a.d / (2 * std::sqrt(a.v))}; }
inline Dual log(Dual a) { return {std::log(a.v), a.d / a.v}; }
inline Dual pow(Dual a, double e) { return {std::pow(a.v, e), e * std::pow(a.v, e - 1) * a.d}; }
inline Dual pow(double a, Dual e) { return {std::pow(a, e.v), std::pow(a, e.v) * std::log(a) * e.d}; }
inline Dual erfc(Dual a) { return {std::erfc(a.v), -2 / std::sqrt(M_PI) * std::exp(-a.v * a.v) * a.d}; }
inline double val(double a) { return a; }
inline double val(Dual a) { return a.v; }
template <class T> T abs_of(T a) { return val(a) < 0 ? -a : a; }
template <class T> T larger_of(T a, T b) { return val(a) < val(b) ? b : a; }
template <class T> T smaller_of(T a, T b) { return val(b) < val(a) ? b : a; }
using std::cos;
using std::erfc;
using std::exp;
using std::log;
using std::pow;
using std::sin;
using std::sqrt;

// Dormand-Prince 5(4) with a standard step-size controller: the solution of
// y' = rhs(t, y) (dimension <= 4) from t0 to t1 under a mixed tolerance.
template <class T, class R>
std::vector<T> dopri(const R &rhs, std::vector<T> y, T t0, T t1, double rtol, double atol)
{
    static const double c[7] = {0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1, 1};
    static const double a[7][6] = {{0},
                                   {1.0 / 5},
                                   {3.0 / 40, 9.0 / 40},
                                   {44.0 / 45, -56.0 / 15, 32.0 / 9},
                                   {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729},
                                   {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656},
                                   {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84}};
    static const double b5[7] = {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84, 0};
    static const double b4[7] = {5179.0 / 57600, 0, 7571.0 / 16695, 393.0 / 640, -92097.0 / 339200, 187.0 / 2100,
                                 1.0 / 40};
    const std::size_t d = y.size();
    T k[7][4], tmp[4], y5[4];
    T t = t0, h = (t1 - t0) / 100;
    for (int steps = 0; steps < 100000 && val(t) < val(t1); ++steps) {
        if (val(t + h) > val(t1))
            h = t1 - t;
        for (int s = 0; s < 7; ++s) {
            for (std::size_t i = 0; i < d; ++i) {
                T acc = y[i];
                for (int r = 0; r < s; ++r)
                    acc = acc + h * a[s][r] * k[r][i];
                tmp[i] = acc;
            }
            rhs(t + c[s] * h, tmp, k[s]);
        }
        T err = t0 * 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            T s5 = y[i], s4 = y[i];
            for (int s = 0; s < 7; ++s) {
                s5 = s5 + h * b5[s] * k[s][i];
                s4 = s4 + h * b4[s] * k[s][i];
            }
            y5[i] = s5;
            const T sc = atol + rtol * larger_of(abs_of(y[i]), abs_of(s5));
            err = larger_of(err, abs_of(s5 - s4) / sc);
        }
        if (val(err) <= 1) {
            t = t + h;
            for (std::size_t i = 0; i < d; ++i)
                y[i] = y5[i];
        }
        const T floor = t0 * 0.0 + 1e-300;
        h = h * smaller_of(t0 * 0.0 + 5.0, larger_of(t0 * 0.0 + 0.2, 0.9 * pow(val(err) > 0 ? err : floor, -0.2)));
    }
    return y;
}

// Newton's method from x0 until the step is below tol.
template <class T, class G, class DG> T newton(const G &g, const DG &dg, T x0, double tol)
{
    T x = x0;
    for (int i = 0; i < 100; ++i) {
        const T dx = g(x) / dg(x);
        x = x - dx;
        if (std::fabs(val(dx)) < tol)
            break;
    }
    return x;
}

// Bisection on [a, b] (g(a) < 0 < g(b)) until the bracket is below tol.
double bisect(const std::function<double(double)> &g, double a, double b, double tol)
{
    while (b - a > tol) {
        const double m = 0.5 * (a + b);
        (g(m) < 0 ? a : b) = m;
    }
    return 0.5 * (a + b);
}

// Adaptive Simpson to an absolute tolerance (with the usual /15 correction).
template <class T, class G>
T simpson_rec(const G &g, T a, T b, T fa, T fm, T fb, T whole, double tol, int depth)
{
    const T m = 0.5 * (a + b), lm = 0.5 * (a + m), rm = 0.5 * (m + b);
    const T flm = g(lm), frm = g(rm);
    const T left = (m - a) / 6.0 * (fa + 4.0 * flm + fm), right = (b - m) / 6.0 * (fm + 4.0 * frm + fb);
    const T diff = left + right - whole;
    if (depth <= 0 || std::fabs(val(diff)) <= 15 * tol)
        return left + right + diff / 15.0;
    return simpson_rec(g, a, m, fa, flm, fm, left, 0.5 * tol, depth - 1) +
           simpson_rec(g, m, b, fm, frm, fb, right, 0.5 * tol, depth - 1);
}
template <class T, class G> T simpson(const G &g, T a, T b, double tol)
{
    const T fa = g(a), fb = g(b), fm = g(0.5 * (a + b));
    return simpson_rec(g, a, b, fa, fm, fb, (b - a) / 6.0 * (fa + 4.0 * fm + fb), tol, 50);
}

// A computed function written once (a generic callable of T): its double
// form and the exact derivative of that form on its piece.
template <class G> Fn as_double(G g)
{
    return [g](double x) { return g(x); };
}
template <class G> Fn derivative(G g)
{
    return [g](double x) { return g(Dual{x, 1.0}).d; };
}

// Normals and uniforms from a 64-bit LCG (fixed bits everywhere).
std::vector<double> uniforms(std::size_t n, unsigned long long seed)
{
    std::vector<double> u(n);
    for (double &v : u) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        v = (static_cast<double>(seed >> 11) + 0.5) * 0x1p-53;
    }
    return u;
}
std::vector<double> normals(std::size_t n, unsigned long long seed)
{
    const std::vector<double> u = uniforms(n + 1, seed);
    std::vector<double> z(n);
    for (std::size_t i = 0; i + 1 < u.size(); i += 2) {
        const double r = std::sqrt(-2 * std::log(u[i]));
        z[i] = r * std::cos(2 * M_PI * u[i + 1]);
        if (i + 1 < n)
            z[i + 1] = r * std::sin(2 * M_PI * u[i + 1]);
    }
    return z;
}

// A natural cubic spline through (x0 + i dx, v_i): its value and slope.
struct Spline {
    double x0, dx;
    std::vector<double> v, m;  // values and second derivatives at the nodes
    Spline(double x0_, double dx_, std::vector<double> v_) : x0(x0_), dx(dx_), v(std::move(v_)), m(v.size(), 0.0)
    {
        const std::size_t n = v.size();
        std::vector<double> c(n, 0.0), r(n, 0.0);  // tridiagonal (1, 4, 1) m = 6 second differences / dx^2
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const double rhs = 6 * (v[i + 1] - 2 * v[i] + v[i - 1]) / (dx * dx);
            const double den = 4 - (i > 1 ? c[i - 1] : 0.0);
            c[i] = 1 / den;
            r[i] = (rhs - (i > 1 ? r[i - 1] : 0.0)) / den;
        }
        for (std::size_t i = n - 2; i >= 1; --i) {
            m[i] = r[i] - c[i] * (i + 2 < n ? m[i + 1] : 0.0);
            if (i == 1)
                break;
        }
    }
    std::size_t cell(double t) const
    {
        long i = static_cast<long>(std::floor((t - x0) / dx));
        if (i < 0)
            i = 0;
        if (i > static_cast<long>(v.size()) - 2)
            i = static_cast<long>(v.size()) - 2;
        return static_cast<std::size_t>(i);
    }
    double value(double t) const
    {
        const std::size_t i = cell(t);
        const double a = x0 + i * dx, u = (t - a) / dx, w = 1 - u;
        return w * v[i] + u * v[i + 1] + dx * dx / 6 * ((w * w * w - w) * m[i] + (u * u * u - u) * m[i + 1]);
    }
    double slope(double t) const
    {
        const std::size_t i = cell(t);
        const double a = x0 + i * dx, u = (t - a) / dx, w = 1 - u;
        return (v[i + 1] - v[i]) / dx + dx / 6 * (-(3 * w * w - 1) * m[i] + (3 * u * u - 1) * m[i + 1]);
    }
};

// Linear interpolation on the same kind of grid.
struct Table {
    double x0, dx;
    std::vector<double> v;
    std::size_t cell(double t) const { return static_cast<std::size_t>(std::floor((t - x0) / dx)); }
    double value(double t) const
    {
        const std::size_t i = cell(t);
        const double u = (t - (x0 + i * dx)) / dx;
        return v[i] + u * (v[i + 1] - v[i]);
    }
    double slope(double t) const
    {
        const std::size_t i = cell(t);
        return (v[i + 1] - v[i]) / dx;
    }
};

std::vector<double> grid(double x0, double dx, int n, double (*g)(double))
{
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = g(x0 + i * dx);
    return v;
}

double printed(double v, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return std::strtod(buf, nullptr);
}
// The quantum of %.Ng around v.
double printed_quantum(double v, int digits)
{
    return std::pow(10.0, std::floor(std::log10(std::fabs(v))) - digits + 1);
}

// Black-Scholes call price and its vega, for the implied volatility case.
template <class T> T bs_call(double S, double K, double r, double T_, T sigma)
{
    const T sd = sigma * std::sqrt(T_);
    const T d1 = (std::log(S / K) + (r + 0.5 * sigma * sigma) * T_) / sd, d2 = d1 - sd;
    return S * 0.5 * erfc(-d1 / std::sqrt(2.0)) - K * std::exp(-r * T_) * 0.5 * erfc(-d2 / std::sqrt(2.0));
}
template <class T> T bs_vega(double S, double K, double r, double T_, T sigma)
{
    const T sd = sigma * std::sqrt(T_);
    const T d1 = (std::log(S / K) + (r + 0.5 * sigma * sigma) * T_) / sd;
    return S * std::sqrt(T_) * exp(-0.5 * d1 * d1) / std::sqrt(2 * M_PI);
}

// ---- The cases --------------------------------------------------------------

enum Reference { EXACT, HINDSIGHT, SMOOTH };
const char *const reference_names[] = {"exact", "hindsight", "smooth"};

struct Case {
    std::string family, name;
    Fn f;
    double x;
    Reference ref;
    Fn exact;          // the derivative as computed (EXACT) or the smooth one (SMOOTH)
    double math;       // the mathematics' derivative (NaN when unknown)
    double noise_abs;  // the noise the computation promises
    double noise_rel;
};

// The reference derivative of the computed f at x, and its uncertainty:
// central differences D(h) at h = 2^-k max(|x|, 1), k = 1 ... 44, twice
// extrapolated (R(h) = (4 D(h/2) - D(h)) / 3, Q(h) = (16 R(h/2) - R(h)) / 15);
// each run of three successive Q scores the larger of their spread and the
// rounding of the values at the run's smallest step (2^-52 max |f| / h, so
// that quotients equal by rounding at tiny steps are not taken for a
// plateau); the middle Q of the best-scoring run is the reference and 4 times
// its score the uncertainty.
void hindsight(const Fn &f, double x, double *ref, double *unc)
{
    const double s = std::fmax(std::fabs(x), 1.0);
    const int kmax = 44;
    std::vector<double> D, H, F;
    for (int k = 1; k <= kmax; ++k) {
        const double h = std::ldexp(s, -k);
        const double fp = f(x + h), fm = f(x - h);
        D.push_back((fp - fm) / (2 * h));
        H.push_back(h);
        F.push_back(std::fmax(std::fabs(fp), std::fabs(fm)));
    }
    std::vector<double> R, Q;
    for (std::size_t k = 0; k + 1 < D.size(); ++k)
        R.push_back((4 * D[k + 1] - D[k]) / 3);
    for (std::size_t k = 0; k + 1 < R.size(); ++k)
        Q.push_back((16 * R[k + 1] - R[k]) / 15);
    double best = INFINITY;
    *ref = NAN;
    for (std::size_t k = 0; k + 2 < Q.size(); ++k) {
        const double lo = std::fmin(Q[k], std::fmin(Q[k + 1], Q[k + 2]));
        const double hi = std::fmax(Q[k], std::fmax(Q[k + 1], Q[k + 2]));
        const std::size_t last = k + 4;  // the smallest step Q[k + 2] uses
        const double score = std::fmax(hi - lo, 0x1p-52 * F[last] / H[last]);
        if (std::isfinite(score) && score < best) {
            best = score;
            *ref = Q[k + 1];
        }
    }
    *unc = 4 * best;
}

std::vector<Case> cases()
{
    std::vector<Case> c;
    const double nan = NAN;
    // Adaptive ODE solutions (Dormand-Prince 5(4)).
    for (double tol : {1e-6, 1e-10}) {
        char name[96];
        std::snprintf(name, sizeof name, "y' = -p y, y(0) = 1: y(1) as a function of p, rtol %.0e", tol);
        const auto g = [tol](auto p) {
            using T = decltype(p);
            return dopri([p](T, const T *y, T *dy) { dy[0] = -p * y[0]; }, std::vector<T>{p * 0.0 + 1.0},
                         p * 0.0, p * 0.0 + 1.0, tol, 1e-3 * tol)[0];
        };
        c.push_back({"ODE", name, as_double(g), 0.7, EXACT, derivative(g), -std::exp(-0.7), 0, tol});
    }
    {
        const auto g = [](auto p) {
            using T = decltype(p);
            return dopri([p](T, const T *y, T *dy) { dy[0] = p * y[0] * (1.0 - y[0]); },
                         std::vector<T>{p * 0.0 + 0.1}, p * 0.0, p * 0.0 + 2.0, 1e-8, 1e-11)[0];
        };
        const double e = std::exp(-2.6), y = 1 / (1 + 9 * e);  // y = 1 / (1 + 9 e^{-2p}); dy/dp = 18 e^{-2p} y^2
        c.push_back({"ODE", "logistic y' = p y (1 - y), y(0) = 0.1: y(2), rtol 1e-8", as_double(g), 1.3, EXACT,
                     derivative(g), 18 * e * y * y, 0, 1e-8});
    }
    {
        const auto g = [](auto p) {
            using T = decltype(p);
            return dopri([](T, const T *y, T *dy) {
                dy[0] = y[1];
                dy[1] = -sin(y[0]);
            }, std::vector<T>{p, p * 0.0}, p * 0.0, p * 0.0 + 3.0, 1e-9, 1e-12)[0];
        };
        c.push_back({"ODE", "pendulum theta'' = -sin theta, theta(0) = p: theta(3), rtol 1e-9", as_double(g), 0.5,
                     EXACT, derivative(g), nan, 0, 1e-9});
    }
    {
        const auto g = [](auto x) {
            using T = decltype(x);
            return dopri([](T t, const T *y, T *dy) { dy[0] = y[0] * cos(t); }, std::vector<T>{x * 0.0 + 1.0},
                         x * 0.0, x, 1e-7, 1e-10)[0];
        };
        c.push_back({"ODE", "y' = y cos t, y(0) = 1: y(x) as a function of the end x, rtol 1e-7", as_double(g), 1.7,
                     EXACT, derivative(g), std::exp(std::sin(1.7)) * std::cos(1.7), 0, 1e-7});
    }
    {
        const auto g = [](auto p) {
            using T = decltype(p);
            return dopri([p](T, const T *y, T *dy) {
                dy[0] = y[1];
                dy[1] = p * (1.0 - y[0] * y[0]) * y[1] - y[0];
            }, std::vector<T>{p * 0.0 + 2.0, p * 0.0}, p * 0.0, p * 0.0 + 1.0, 1e-6, 1e-9)[0];
        };
        c.push_back({"ODE", "Van der Pol, mu = p, y(0) = (2, 0): y(1), rtol 1e-6", as_double(g), 0.5, EXACT,
                     derivative(g), nan, 0, 1e-6});
    }
    // Root finders.
    {
        const auto g = [](auto p) {
            using T = decltype(p);
            return newton([p](T x) { return x * x * x + p * x - 2.0; }, [p](T x) { return 3.0 * x * x + p; },
                          p * 0.0 + 1.0, 1e-12);
        };
        double r = 1;  // dr/dp = -r / (3 r^2 + p) at the root r
        for (int i = 0; i < 60; ++i)
            r -= (r * r * r + 1.5 * r - 2) / (3 * r * r + 1.5);
        c.push_back({"root", "Newton: x^3 + p x - 2 = 0, steps below 1e-12", as_double(g), 1.5, EXACT, derivative(g),
                     -r / (3 * r * r + 1.5), 1e-12, 0});
    }
    {
        const auto g = [](auto p) {
            using T = decltype(p);
            return newton([p](T x) { return cos(x) - p * x; }, [p](T x) { return -sin(x) - p; }, p * 0.0 + 1.0,
                          1e-8);
        };
        c.push_back({"root", "Newton: cos x = p x, steps below 1e-8", as_double(g), 0.8, EXACT, derivative(g), nan,
                     1e-8, 0});
    }
    {
        const auto g = [](auto M) {
            using T = decltype(M);
            return newton([M](T E) { return E - 0.3 * sin(E) - M; }, [](T E) { return 1.0 - 0.3 * cos(E); }, M,
                          1e-14);
        };
        c.push_back({"root", "Kepler E - 0.3 sin E = M by Newton, steps below 1e-14", as_double(g), 1.0, EXACT,
                     derivative(g), nan, 1e-14, 0});
    }
    {
        const auto g = [](auto price) {
            using T = decltype(price);
            return newton([price](T s) { return bs_call(100, 105, 0.02, 0.5, s) - price; },
                          [](T s) { return bs_vega(100, 105, 0.02, 0.5, s); }, price * 0.0 + 0.3, 1e-10);
        };
        c.push_back({"root", "implied volatility of a call price by Newton, steps below 1e-10", as_double(g), 6.0,
                     EXACT, derivative(g), nan, 1e-10, 0});
    }
    for (double tol : {1e-10, 1e-6}) {
        char name[96];
        std::snprintf(name, sizeof name, "bisection: e^x = p + x^2 on [0, 3], bracket below %.0e", tol);
        c.push_back({"root", name,
                     [tol](double p) { return bisect([p](double x) { return std::exp(x) - p - x * x; }, 0, 3, tol); },
                     3.0, SMOOTH,
                     [](double p) {  // dr/dp = 1 / (e^r - 2 r) at the root r
                         double r = 1.5;
                         for (int i = 0; i < 60; ++i)
                             r -= (std::exp(r) - p - r * r) / (std::exp(r) - 2 * r);
                         return 1 / (std::exp(r) - 2 * r);
                     },
                     nan, tol / std::sqrt(12.0), 0});
    }
    // Adaptive quadrature.
    for (double tol : {1e-8, 1e-5}) {
        char name[96];
        std::snprintf(name, sizeof name, "Simpson: int_0^1 e^(-p t^2) dt, tolerance %.0e", tol);
        const auto g = [tol](auto p) {
            using T = decltype(p);
            return simpson([p](T t) { return exp(-p * t * t); }, p * 0.0, p * 0.0 + 1.0, tol);
        };
        c.push_back({"quadrature", name, as_double(g), 1.2, EXACT, derivative(g), nan, tol, 0});
    }
    {
        const auto g = [](auto x) {
            using T = decltype(x);
            return simpson([](T t) { return sqrt(1.0 + t * t * t); }, x * 0.0, x, 1e-9);
        };
        c.push_back({"quadrature", "Simpson: int_0^x sqrt(1 + t^3) dt in its end x, tolerance 1e-9", as_double(g),
                     1.3, EXACT, derivative(g), std::sqrt(1 + 1.3 * 1.3 * 1.3), 1e-9, 0});
    }
    {
        const auto g = [](auto p) {
            using T = decltype(p);
            return simpson([p](T t) { return cos(p * sin(t)); }, p * 0.0, p * 0.0 + M_PI, 1e-7);
        };
        c.push_back({"quadrature", "Simpson: int_0^pi cos(p sin t) dt, tolerance 1e-7", as_double(g), 2.1, EXACT,
                     derivative(g), -M_PI * std::cyl_bessel_j(1.0, 2.1), 1e-7, 0});
    }
    {
        const auto g = [](auto p) {
            using T = decltype(p);
            // t^p = e^(p log t), 0 at t = 0
            return simpson([p](T t) { return val(t) > 0 ? exp(p * log(t)) : t * 0.0; }, p * 0.0, p * 0.0 + 1.0,
                           1e-10);
        };
        c.push_back({"quadrature", "Simpson: int_0^1 t^p dt, tolerance 1e-10", as_double(g), 0.5, EXACT,
                     derivative(g), -1 / (1.5 * 1.5), 1e-10, 0});
    }
    // Single precision.
    const double uf = 0x1p-24;
    c.push_back({"float", "sinf(x)", [](double x) { return static_cast<double>(std::sin(static_cast<float>(x))); },
                 1.1, SMOOTH, [](double x) { return std::cos(x); }, std::cos(1.1), 0, uf});
    c.push_back({"float", "x expf(x) in float",
                 [](double x) {
                     const float t = static_cast<float>(x);
                     return static_cast<double>(t * std::exp(t));
                 },
                 0.6, SMOOTH, [](double x) { return (1 + x) * std::exp(x); }, 1.6 * std::exp(0.6), 0, uf});
    c.push_back({"float", "Horner in float: 1 - x + x^2/2 - x^3/6 + x^4/24",
                 [](double x) {
                     const float t = static_cast<float>(x);
                     return static_cast<double>(1.0f + t * (-1.0f + t * (0.5f + t * (-1.0f / 6 + t / 24.0f))));
                 },
                 0.9, SMOOTH, [](double x) { return -1 + x - x * x / 2 + x * x * x / 6; },
                 -1 + 0.9 - 0.405 + 0.1215, 0, uf});
    c.push_back({"float", "log1pf(x)", [](double x) { return static_cast<double>(std::log1p(static_cast<float>(x))); },
                 2.3, SMOOTH, [](double x) { return 1 / (1 + x); }, 1 / 3.3, 0, uf});
    // Monte Carlo with a fixed seed (common random numbers: smooth in p).
    static const std::vector<double> z = normals(10000, 20270103), u = uniforms(10000, 777);
    c.push_back({"Monte Carlo", "mean of e^(p Z), 1e4 fixed normals",
                 [](double p) {
                     double s = 0;
                     for (double v : z)
                         s += std::exp(p * v);
                     return s / z.size();
                 },
                 0.4, EXACT,
                 [](double p) {
                     double s = 0;
                     for (double v : z)
                         s += v * std::exp(p * v);
                     return s / z.size();
                 },
                 0.4 * std::exp(0.08), 0, 100 * 0x1p-52});  // a sum of 1e4 terms: sqrt(1e4) ulps
    c.push_back({"Monte Carlo", "mean of sin(p U), 1e4 fixed uniforms",
                 [](double p) {
                     double s = 0;
                     for (double v : u)
                         s += std::sin(p * v);
                     return s / u.size();
                 },
                 1.7, EXACT,
                 [](double p) {
                     double s = 0;
                     for (double v : u)
                         s += v * std::cos(p * v);
                     return s / u.size();
                 },
                 (std::cos(1.7) + 1.7 * std::sin(1.7) - 1) / (1.7 * 1.7), 0, 100 * 0x1p-52});
    c.push_back({"Monte Carlo", "European call in S0, 1e4 fixed normals (kinked in every path)",
                 [](double S) {
                     double s = 0;
                     for (double v : z)
                         s += std::fmax(S * std::exp(-0.02 + 0.2 * v) - 100, 0.0);
                     return s / z.size();
                 },
                 100.0, EXACT,
                 [](double S) {
                     double s = 0;
                     for (double v : z)
                         s += S * std::exp(-0.02 + 0.2 * v) > 100 ? std::exp(-0.02 + 0.2 * v) : 0.0;
                     return s / z.size();
                 },
                 nan, 0, 100 * 0x1p-52});
    // Interpolated tables.
    static const Table lin_sin{0.0, 0.1, grid(0.0, 0.1, 40, [](double t) { return std::sin(t); })};
    c.push_back({"table", "linear interpolation of sin, spacing 0.1, inside a cell",
                 [](double x) { return lin_sin.value(x); }, 0.73, EXACT, [](double x) { return lin_sin.slope(x); },
                 std::cos(0.73), 0, 0x1p-52});
    c.push_back({"table", "linear interpolation of sin, spacing 0.1, 1e-4 from a node",
                 [](double x) { return lin_sin.value(x); }, 0.7001, EXACT, [](double x) { return lin_sin.slope(x); },
                 std::cos(0.7001), 0, 0x1p-52});
    static const Spline sp_exp(0.0, 0.25, grid(0.0, 0.25, 13, [](double t) { return std::exp(t); }));
    c.push_back({"table", "natural cubic spline of e^x, spacing 0.25", [](double x) { return sp_exp.value(x); }, 0.9,
                 EXACT, [](double x) { return sp_exp.slope(x); }, std::exp(0.9), 0, 0x1p-52});
    static const Spline sp_runge(-1.0, 0.1, grid(-1.0, 0.1, 21, [](double t) { return 1 / (1 + 25 * t * t); }));
    c.push_back({"table", "natural cubic spline of 1/(1 + 25 x^2), spacing 0.1", [](double x) { return sp_runge.value(x); },
                 0.33, EXACT, [](double x) { return sp_runge.slope(x); }, -50 * 0.33 / std::pow(1 + 25 * 0.33 * 0.33, 2),
                 0, 0x1p-52});
    // Printed with %.Ng and read back.
    const struct {
        int digits;
        double (*g)(double);
        double (*d)(double);
        double x;
        const char *what;
    } prints[] = {{6, [](double t) { return std::sin(t); }, [](double t) { return std::cos(t); }, 1.2, "sin"},
                  {10, [](double t) { return std::exp(t); }, [](double t) { return std::exp(t); }, 0.4, "e^x"},
                  {8, [](double t) { return t * t * t; }, [](double t) { return 3 * t * t; }, 2.5, "x^3"}};
    for (const auto &p : prints) {
        char name[64];
        std::snprintf(name, sizeof name, "%s printed with %%.%dg", p.what, p.digits);
        const int digits = p.digits;
        double (*g)(double) = p.g;
        c.push_back({"printed", name, [g, digits](double x) { return printed(g(x), digits); }, p.x, SMOOTH,
                     [d = p.d](double x) { return d(x); }, p.d(p.x),
                     printed_quantum(p.g(p.x), p.digits) / std::sqrt(12.0), 0});
    }
    // Formulas that cancel.
    c.push_back({"cancelling", "(1 - cos x) / x^2 at 1e-4",
                 [](double x) { return (1 - std::cos(x)) / (x * x); }, 1e-4, SMOOTH,
                 [](double x) { return -x / 12 + x * x * x / 180; }, -1e-4 / 12 + 1e-12 / 180,  // the series
                 0x1p-53 / (1e-4 * 1e-4), 0});
    c.push_back({"cancelling", "(e^x - 1 - x) / x^2 at 1e-3",
                 [](double x) { return (std::exp(x) - 1 - x) / (x * x); }, 1e-3, SMOOTH,
                 [](double x) { return 1.0 / 6 + x / 12 + x * x / 40 + x * x * x / 180; },  // the series
                 1.0 / 6 + 1e-3 / 12 + 1e-6 / 40 + 1e-9 / 180, 0x1p-53 / (1e-3 * 1e-3), 0});
    c.push_back({"cancelling", "log(1 + x) / x (1 + x rounded) at 1e-6",
                 [](double x) { return std::log(1 + x) / x; }, 1e-6, SMOOTH,
                 [](double x) { return -0.5 + 2 * x / 3 - 0.75 * x * x; }, -0.5 + 2e-6 / 3 - 0.75e-12, 0x1p-53 / 1e-6,  // the series
                 0});
    c.push_back({"cancelling", "sqrt(x^2 + 1) - x at 1e4", [](double x) { return std::sqrt(x * x + 1) - x; }, 1e4,
                 SMOOTH, [](double x) { return x / std::sqrt(x * x + 1) - 1; }, 1e4 / std::sqrt(1e8 + 1) - 1,
                 0x1p-53 * 1e4, 0});
    return c;
}

struct Result {
    double ref, unc, value, error, bound, best_fixed, told_error, told_bound;
    int status, told_status;
    long evals;
    double step, noise;            // the default call's report
    double hindsight, hindsight_unc;  // the hindsight figure less the reference, and its uncertainty
};

Result measure(const Case &c)
{
    Result r{};
    double h_ref, h_unc;
    hindsight(c.f, c.x, &h_ref, &h_unc);
    if (c.ref == HINDSIGHT) {
        r.ref = h_ref;
        r.unc = h_unc;
    } else {
        r.ref = c.exact(c.x);
        r.unc = c.ref == EXACT ? 0x1p-50 * std::fabs(r.ref) : 0;  // the rounding of the exact form
    }
    r.hindsight = h_ref - r.ref;
    r.hindsight_unc = h_unc;
    kvt_function f = {call, const_cast<Fn *>(&c.f)};
    kvt_deriv_report rep;
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.report = &rep;
    r.status = kvt_deriv_adaptive(&f, c.x, &o, &r.value, &r.bound);
    r.evals = rep.evaluations;
    r.step = rep.step;
    r.noise = rep.noise;
    r.error = std::fabs(r.value - r.ref);
    kvt_deriv_options t = KVT_DERIV_OPTIONS_INIT;
    t.noise_abs = c.noise_abs;
    t.noise_rel = c.noise_rel;
    double tv = 0;
    r.told_status = kvt_deriv_adaptive(&f, c.x, &t, &tv, &r.told_bound);
    r.told_error = std::fabs(tv - r.ref);
    r.best_fixed = INFINITY;
    const double s = std::fmax(std::fabs(c.x), 1.0);
    for (int k = 1; k <= 13; ++k)
        for (double m : {1.0, 0.3}) {
            double v, e;
            kvt_deriv_central(&f, c.x, s * m * std::pow(10.0, -k), &v, &e);
            if (std::isfinite(v))
                r.best_fixed = std::fmin(r.best_fixed, std::fabs(v - r.ref));
        }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::vector<Case> cs = cases();
    std::ostringstream md;
    // The cases alternate between two sets, in the order listed: the
    // tuning set (the 2nd, 4th, ... case: the pendulum, Van der Pol,
    // log(1 + x)/x and (1 - cos x)/x^2 among them, on which the search's
    // handling of computed functions was worked out) and the judging set
    // (the 1st, 3rd, ...), reported apart.
    md << "| set | family | case | x | reference | derivative as computed | its uncertainty | default: error | bound | "
          "status | evaluations | best fixed step's error | bound / max(error, best, uncertainty) | told the noise: "
          "error | bound | as computed - mathematics | hindsight - reference (its uncertainty) |\n";
    md << "|---|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    const bool verbose = argc > 2;
    int covered = 0, told_covered = 0, tight = 0, n = 0;
    int set_n[2] = {0, 0}, set_covered[2] = {0, 0}, set_tight[2] = {0, 0};  // [0] judging, [1] tuning
    std::string misses;
    for (const Case &c : cs) {
        const Result r = measure(c);
        const int tuning = n % 2;
        ++n;
        const bool cov = r.error <= r.bound, tcov = r.told_error <= r.told_bound;
        const double floor = std::fmax(std::fmax(r.error, r.best_fixed), std::fmax(r.unc, 0x1p-52 * std::fabs(r.ref)));
        const double ratio = r.bound / floor;
        const bool tgt = cov && ratio <= 100;
        covered += cov;
        told_covered += tcov;
        tight += tgt;
        ++set_n[tuning];
        set_covered[tuning] += cov;
        set_tight[tuning] += tgt;
        char bias[32] = "";
        if (std::isfinite(c.math))
            std::snprintf(bias, sizeof bias, "%.2g", r.ref - c.math);
        char line[1024];
        std::snprintf(line, sizeof line,
                      "| %s | %s | %s | %g | %s | %.15g | %.1g | %.2g%s | %.2g | %d | %ld | %.2g | %.3g%s | %.2g%s | %.2g | %s | %.1g (%.1g) |\n",
                      tuning ? "tuning" : "judging", c.family.c_str(), c.name.c_str(), c.x, reference_names[c.ref], r.ref, r.unc, r.error,
                      cov ? "" : " **not covered**", r.bound, r.status, r.evals, r.best_fixed, ratio,
                      ratio <= 100 ? "" : " **> 100**", r.told_error, tcov ? "" : " **not covered**", r.told_bound,
                      bias, r.hindsight, r.hindsight_unc);
        md << line;
        if (verbose)
            std::printf("  %s: step %.3g noise %.3g value %.17g\n", c.name.c_str(), r.step, r.noise, r.value);
    }
    char total[512];
    std::snprintf(total, sizeof total,
                  "\nCovered (error <= bound): %d of %d; told the noise: %d of %d; covered with the bound within 100x "
                  "of max(error, best fixed step's error, the reference's uncertainty, 2^-52 |reference|): %d of %d "
                  "(%.1f %%).\n",
                  covered, n, told_covered, n, tight, n, 100.0 * tight / n);
    md << total;
    for (int t = 0; t < 2; ++t) {
        std::snprintf(total, sizeof total, "%s set: covered %d of %d; covered within 100x %d of %d (%.1f %%).\n",
                      t ? "Tuning" : "Judging", set_covered[t], set_n[t], set_tight[t], set_n[t],
                      100.0 * set_tight[t] / set_n[t]);
        md << total;
    }
    std::fputs(md.str().c_str(), stdout);
    if (argc > 1) {
        std::ofstream out(std::string(argv[1]) + "/computed.md");
        out << md.str();
    }
    return 0;
}

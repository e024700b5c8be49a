// SPDX-License-Identifier: MIT
// Eigen's LevenbergMarquardt on the 22 least-squares problems of Moré,
// Garbow and Hillstrom ("Testing unconstrained optimization software", ACM
// TOMS 7, 1981), each from x0, 10 x0 and 100 x0: 66 starts.  The
// reference is LM with exact Jacobians (forward-mode dual numbers, free:
// df returns 0).  Against it, kvt::eigen::numerical_diff by its default, by
// FORWARD, CENTRAL, ADAPTIVE and AUTO (a state kept across the solve's
// Jacobians), Eigen's own NumericalDiff (Forward and Central), and two
// bounds: the exact Jacobian charged n calls (what no difference Jacobian
// costs less than), and kvt's CENTRAL charged n calls (order-2 accuracy at
// FORWARD's cost).  Every functor call, the Jacobians' included, counts
// against LM's maxfev (df returns them).  A start counts as solved when the
// sum of squares reached is within 1e-8 relative (1e-20 absolute) of the
// exact run's.  The exact run's sum of squares is itself settled only to
// about LM's ftol (sqrt(eps), 1.5e-8, relative reduction), and it stops
// short of a minimum on a few starts (at maxfev, or by that test); the
// second count, "within 1e-6 or below", takes a start that ends within 1e-6
// relative of the exact run or lower.  -v prints a line a start: the sum of squares, (calls, LM's
// status: 1-3 converged, 4 gradient test, 5 maxfev).
//
//   kvt_bench_eigen_lm [-v]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <unsupported/Eigen/NonLinearOptimization>
#include <unsupported/Eigen/NumericalDiff>

#include <kvt_deriv_eigen.hpp>

namespace {

// Forward-mode dual numbers: a value and its derivatives by x_0 .. x_{n-1}.
struct Dual {
    double v;
    // Empty for a constant, which stands for all derivatives being zero; otherwise it holds dual_n
    // entries. Code that reads it must check the size first.
    std::vector<double> d;
    // Left implicit so that residuals can mix plain numbers with Dual: in 1.0 - x[0] the 1.0
    // becomes a Dual with an empty d.
    Dual(double c = 0) : v(c) {}
};
// Length of the derivative vector that var gives each unknown. Exact::df sets it to the problem's
// n before it calls var, and that order matters because var writes r.d[j].
std::size_t dual_n = 0;
// Makes unknown number j: its derivative by itself is 1 and by the other unknowns 0. Needs j <
// dual_n.
Dual var(double v, std::size_t j)
{
    Dual r(v);
    r.d.assign(dual_n, 0.0);
    r.d[j] = 1;
    return r;
}
// Chain rule for one argument: every derivative of a is scaled by da. A constant stays a constant,
// since the result takes over a's size, empty included.
Dual lift(const Dual &a, double v, double da)  // f(a) with f'(a) = da
{
    Dual r(v);
    r.d.resize(a.d.size());
    for (std::size_t j = 0; j < a.d.size(); ++j)
        r.d[j] = da * a.d[j];
    return r;
}
// Chain rule for two arguments, with ca and cb the partial derivatives by a and by b. The operands
// may differ in length when one is a constant; the shorter one then adds nothing beyond its end.
// For x * x at x = 3 both partials are 3 and add up to 6.
Dual combine(const Dual &a, const Dual &b, double v, double ca, double cb)
{
    Dual r(v);
    const std::size_t n = a.d.size() > b.d.size() ? a.d.size() : b.d.size();
    r.d.assign(n, 0.0);
    for (std::size_t j = 0; j < a.d.size(); ++j)
        r.d[j] += ca * a.d[j];
    for (std::size_t j = 0; j < b.d.size(); ++j)
        r.d[j] += cb * b.d[j];
    return r;
}
Dual operator+(const Dual &a, const Dual &b) { return combine(a, b, a.v + b.v, 1, 1); }
Dual operator-(const Dual &a, const Dual &b) { return combine(a, b, a.v - b.v, 1, -1); }
Dual operator*(const Dual &a, const Dual &b) { return combine(a, b, a.v * b.v, b.v, a.v); }
// The partials of a/b are 1/b and -a/b^2; at a = 6, b = 2 they are 0.5 and -1.5.
Dual operator/(const Dual &a, const Dual &b) { return combine(a, b, a.v / b.v, 1 / b.v, -a.v / (b.v * b.v)); }
Dual operator-(const Dual &a) { return lift(a, -a.v, -1); }
Dual exp(const Dual &a) { return lift(a, std::exp(a.v), std::exp(a.v)); }
[[maybe_unused]] Dual sin(const Dual &a) { return lift(a, std::sin(a.v), std::cos(a.v)); }
[[maybe_unused]] Dual cos(const Dual &a) { return lift(a, std::cos(a.v), -std::sin(a.v)); }
Dual sqrt(const Dual &a) { return lift(a, std::sqrt(a.v), 0.5 / std::sqrt(a.v)); }
Dual atan(const Dual &a) { return lift(a, std::atan(a.v), 1 / (1 + a.v * a.v)); }
Dual log(const Dual &a) { return lift(a, std::log(a.v), 1 / a.v); }
// The exponent carries no derivative, so a variable exponent has to be written as exp(p * log(a)),
// as problem 10 does. With p = 1 the factor is a^0 = 1, which keeps Beale's first residual right.
Dual pow(const Dual &a, double p)  // a^p, p constant
{
    return lift(a, std::pow(a.v, p), p * std::pow(a.v, p - 1));
}
// At zero this takes the branch of a itself, so the derivative there is that of +a.
Dual abs(const Dual &a) { return a.v < 0 ? -a : a; }
// The pair of value overloads lets residuals branch on a number whether T is double or Dual, which
// has no comparison operators.
double value(double x) { return x; }
double value(const Dual &x) { return x.v; }
using std::abs;
using std::atan;
using std::cos;
using std::exp;
using std::log;
using std::pow;
using std::sin;
using std::sqrt;

const double pi = 3.141592653589793;

// n unknowns and m residuals; x0 has n entries, and m must equal the number of residuals the
// matching case writes.
struct Problem {
    const char *name;
    int n, m;
    std::vector<double> x0;
};

// The position in this list is the id that residuals switches on, so an entry may be moved or
// inserted only together with its case there.
std::vector<Problem> problems()
{
    return {
        {"Rosenbrock", 2, 2, {-1.2, 1}},
        {"Freudenstein-Roth", 2, 2, {0.5, -2}},
        {"Powell badly scaled", 2, 2, {0, 1}},
        {"Brown badly scaled", 2, 3, {1, 1}},
        {"Beale", 2, 3, {1, 1}},
        {"Jennrich-Sampson", 2, 10, {0.3, 0.4}},
        {"Helical valley", 3, 3, {-1, 0, 0}},
        {"Bard", 3, 15, {1, 1, 1}},
        {"Gaussian", 3, 15, {0.4, 1, 0}},
        {"Meyer", 3, 16, {0.02, 4000, 250}},
        {"Gulf research", 3, 10, {5, 2.5, 0.15}},
        {"Box 3-D", 3, 10, {0, 10, 20}},
        {"Powell singular", 4, 4, {3, -1, 0, 1}},
        {"Wood", 4, 6, {-3, -1, -3, -1}},
        {"Kowalik-Osborne", 4, 11, {0.25, 0.39, 0.415, 0.39}},
        {"Brown-Dennis", 4, 20, {25, 5, -5, -1}},
        {"Osborne 1", 5, 33, {0.5, 1.5, -1, 0.01, 0.02}},
        {"Biggs EXP6", 6, 13, {1, 2, 1, 1, 1, 1}},
        {"Osborne 2", 11, 65, {1.3, 0.65, 0.65, 0.7, 0.6, 3, 5, 7, 2, 4.5, 5.5}},
        {"Watson", 6, 31, {0, 0, 0, 0, 0, 0}},
        {"Extended Rosenbrock", 10, 10, {-1.2, 1, -1.2, 1, -1.2, 1, -1.2, 1, -1.2, 1}},
        {"Extended Powell singular", 12, 12, {3, -1, 0, 1, 3, -1, 0, 1, 3, -1, 0, 1}},
    };
}

// Writes the m residuals of problem id at x. One body serves double, for function values, and
// Dual, for exact Jacobians, so both come from the same formulas. The caller provides f with room
// for m entries; an id outside 0 to 21 leaves f untouched. Functions applied to T are called
// unqualified so that overload resolution picks the Dual version, while std:: calls take constants
// only.
template <class T>
void residuals(int id, const T *x, T *f)
{
    switch (id) {
    case 0:
        f[0] = 10.0 * (x[1] - x[0] * x[0]);
        f[1] = 1.0 - x[0];
        break;
    case 1:
        // Both residuals vanish at (5, 4): -13 + 5 + (1 * 4 - 2) * 4 = 0 and -29 + 5 + (5 * 4 -
        // 14) * 4 = 0.
        f[0] = -13.0 + x[0] + ((5.0 - x[1]) * x[1] - 2.0) * x[1];
        f[1] = -29.0 + x[0] + ((x[1] + 1.0) * x[1] - 14.0) * x[1];
        break;
    case 2:
        f[0] = 1e4 * x[0] * x[1] - 1.0;
        f[1] = exp(-x[0]) + exp(-x[1]) - 1.0001;
        break;
    case 3:
        // The zero is at (1e6, 2e-6), so the two unknowns differ by twelve orders of magnitude;
        // from x0 = (1, 1) the first residual is -999999.
        f[0] = x[0] - 1e6;
        f[1] = x[1] - 2e-6;
        f[2] = x[0] * x[1] - 2.0;
        break;
    case 4: {
        const double y[3] = {1.5, 2.25, 2.625};
        // Zero at (3, 0.5): the three products are 3 * 0.5, 3 * 0.75 and 3 * 0.875, which equal y.
        for (int i = 0; i < 3; ++i)
            f[i] = y[i] - x[0] * (1.0 - pow(x[1], i + 1.0));
        break;
    }
    case 5:
        for (int i = 1; i <= 10; ++i)
            f[i - 1] = 2.0 + 2.0 * i - (exp(i * x[0]) + exp(i * x[1]));
        break;
    case 6: {
        // The angle of (x0, x1) in turns. atan alone covers only the right half plane, from -0.25
        // to 0.25.
        T th = atan(x[1] / x[0]) / (2 * pi);
        // The left half plane needs half a turn more; the added constant leaves the derivatives
        // alone. At the start (-1, 0, 0) th is 0.5 and the first residual -50.
        if (value(x[0]) < 0)
            th = th + 0.5;
        f[0] = 10.0 * (x[2] - 10.0 * th);
        f[1] = 10.0 * (sqrt(x[0] * x[0] + x[1] * x[1]) - 1.0);
        f[2] = x[2];
        break;
    }
    case 7: {
        const double y[15] = {0.14, 0.18, 0.22, 0.25, 0.29, 0.32, 0.35, 0.39,
                              0.37, 0.58, 0.73, 0.96, 1.34, 2.10, 4.39};
        for (int i = 1; i <= 15; ++i) {
            // w is the smaller of u and v, so it rises to 8 at i = 8 and falls again: i = 1 gives
            // 1, 15, 1 and i = 15 gives 15, 1, 1.
            const double u = i, v = 16 - i, w = u < v ? u : v;
            f[i - 1] = y[i - 1] - (x[0] + u / (v * x[1] + w * x[2]));
        }
        break;
    }
    case 8: {
        const double y[15] = {0.0009, 0.0044, 0.0175, 0.0540, 0.1295, 0.2420, 0.3521, 0.3989,
                              0.3521, 0.2420, 0.1295, 0.0540, 0.0175, 0.0044, 0.0009};
        for (int i = 1; i <= 15; ++i) {
            const double t = (8.0 - i) / 2.0;
            const T d = t - x[2];
            // The minus binds to x[1] alone, so the exponent is -(x1 d^2) / 2.
            f[i - 1] = x[0] * exp(-x[1] * d * d / 2.0) - y[i - 1];
        }
        break;
    }
    case 9: {
        const double y[16] = {34780, 28610, 23650, 19630, 16370, 13720, 11540, 9744,
                              8261,  7030,  6005,  5147,  4427,  3820,  3307,  2872};
        for (int i = 1; i <= 16; ++i) {
            const double t = 45.0 + 5.0 * i;
            f[i - 1] = x[0] * exp(x[1] / (t + x[2])) - y[i - 1];
        }
        break;
    }
    case 10:
        for (int i = 1; i <= 10; ++i) {
            const double t = i / 100.0;
            // t lies in 0.01 to 0.1, so the logarithm is negative and the base of the fractional
            // power positive. For i = 1 the base is about 230.3 and y about 62.57.
            const double y = 25.0 + std::pow(-50.0 * std::log(t), 2.0 / 3.0);
            // The power goes through exp and log because pow for Dual takes a constant exponent
            // only.
            f[i - 1] = exp(-exp(x[2] * log(abs(y - x[1]))) / x[0]) - t;  // |y - x1|^x3, x3 a variable
        }
        break;
    case 11:
        for (int i = 1; i <= 10; ++i) {
            const double t = 0.1 * i;
            // At (1, 10, 1) the exponentials cancel for every t.
            f[i - 1] = exp(-t * x[0]) - exp(-t * x[1]) - x[2] * (std::exp(-t) - std::exp(-10.0 * t));
        }
        break;
    case 12:
        f[0] = x[0] + 10.0 * x[1];
        f[1] = std::sqrt(5.0) * (x[2] - x[3]);
        // Squares are written as products, which need only operator*. Their derivatives vanish
        // along with the factor, so the Jacobian is singular at the solution x = 0.
        f[2] = (x[1] - 2.0 * x[2]) * (x[1] - 2.0 * x[2]);
        f[3] = std::sqrt(10.0) * (x[0] - x[3]) * (x[0] - x[3]);
        break;
    case 13:
        f[0] = 10.0 * (x[1] - x[0] * x[0]);
        f[1] = 1.0 - x[0];
        f[2] = std::sqrt(90.0) * (x[3] - x[2] * x[2]);
        f[3] = 1.0 - x[2];
        f[4] = std::sqrt(10.0) * (x[1] + x[3] - 2.0);
        f[5] = (x[1] - x[3]) / std::sqrt(10.0);
        break;
    case 14: {
        const double y[11] = {0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627, 0.0456, 0.0342, 0.0323, 0.0235, 0.0246};
        const double u[11] = {4, 2, 1, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625};
        for (int i = 0; i < 11; ++i)
            f[i] = y[i] - x[0] * (u[i] * u[i] + u[i] * x[1]) / (u[i] * u[i] + u[i] * x[2] + x[3]);
        break;
    }
    case 15:
        for (int i = 1; i <= 20; ++i) {
            const double t = i / 5.0;
            const T a = x[0] + t * x[1] - std::exp(t), b = x[2] + x[3] * std::sin(t) - std::cos(t);
            // The residual is itself a sum of two squares, so the sum of squares that LM minimizes
            // is of fourth degree in x.
            f[i - 1] = a * a + b * b;
        }
        break;
    case 16: {
        const double y[33] = {0.844, 0.908, 0.932, 0.936, 0.925, 0.908, 0.881, 0.850, 0.818, 0.784, 0.751,
                              0.718, 0.685, 0.658, 0.628, 0.603, 0.580, 0.558, 0.538, 0.522, 0.506, 0.490,
                              0.478, 0.467, 0.457, 0.448, 0.438, 0.431, 0.424, 0.420, 0.414, 0.411, 0.406};
        for (int i = 0; i < 33; ++i) {
            const double t = 10.0 * i;
            f[i] = y[i] - (x[0] + x[1] * exp(-t * x[3]) + x[2] * exp(-t * x[4]));
        }
        break;
    }
    case 17:
        for (int i = 1; i <= 13; ++i) {
            const double t = 0.1 * i;
            // The data are generated from the model itself, so (1, 10, 1, 5, 4, 3) gives zero
            // residuals up to rounding.
            const double y = std::exp(-t) - 5.0 * std::exp(-10.0 * t) + 3.0 * std::exp(-4.0 * t);
            f[i - 1] = x[2] * exp(-t * x[0]) - x[3] * exp(-t * x[1]) + x[5] * exp(-t * x[4]) - y;
        }
        break;
    case 18: {
        const double y[65] = {1.366, 1.191, 1.112, 1.013, 0.991, 0.885, 0.831, 0.847, 0.786, 0.725, 0.746, 0.679, 0.608,
                              0.655, 0.616, 0.606, 0.602, 0.626, 0.651, 0.724, 0.649, 0.649, 0.694, 0.644, 0.624, 0.661,
                              0.612, 0.558, 0.533, 0.495, 0.500, 0.423, 0.395, 0.375, 0.372, 0.391, 0.396, 0.405, 0.428,
                              0.429, 0.523, 0.562, 0.607, 0.653, 0.672, 0.708, 0.633, 0.668, 0.645, 0.632, 0.591, 0.559,
                              0.597, 0.625, 0.739, 0.710, 0.729, 0.720, 0.636, 0.581, 0.428, 0.292, 0.162, 0.098, 0.054};
        for (int i = 0; i < 65; ++i) {
            const double t = i / 10.0;
            const T a = t - x[8], b = t - x[9], c = t - x[10];
            // Here -a * a is (-a) * a, that is -a^2: three Gaussian peaks centred at x[8], x[9]
            // and x[10] on top of one decaying exponential.
            f[i] = y[i] - (x[0] * exp(-t * x[4]) + x[1] * exp(-a * a * x[5]) + x[2] * exp(-b * b * x[6]) +
                           x[3] * exp(-c * c * x[7]));
        }
        break;
    }
    case 19: {
        // Must agree with the n of this problem in the table.
        const int n = 6;
        for (int i = 1; i <= 29; ++i) {
            const double t = i / 29.0;
            // s2 is the polynomial with coefficients x at t, and s1 its derivative; the residual
            // is s1 - s2^2 - 1. At the zero start these 29 residuals are -1 each.
            T s1 = 0.0, s2 = 0.0;
            for (int j = 2; j <= n; ++j)
                s1 = s1 + (j - 1.0) * std::pow(t, j - 2.0) * x[j - 1];
            for (int j = 1; j <= n; ++j)
                s2 = s2 + std::pow(t, j - 1.0) * x[j - 1];
            f[i - 1] = s1 - s2 * s2 - 1.0;
        }
        // The two conditions that follow the 29 sampled points bring m to 31.
        f[29] = x[0];
        f[30] = x[1] - x[0] * x[0] - 1.0;
        break;
    }
    case 20:
        for (int i = 0; i < 10; i += 2) {
            f[i] = 10.0 * (x[i + 1] - x[i] * x[i]);
            f[i + 1] = 1.0 - x[i];
        }
        break;
    case 21:
        for (int i = 0; i < 12; i += 4) {
            f[i] = x[i] + 10.0 * x[i + 1];
            f[i + 1] = std::sqrt(5.0) * (x[i + 2] - x[i + 3]);
            f[i + 2] = (x[i + 1] - 2.0 * x[i + 2]) * (x[i + 1] - 2.0 * x[i + 2]);
            f[i + 3] = std::sqrt(10.0) * (x[i] - x[i + 3]) * (x[i] - x[i + 3]);
        }
        break;
    }
}

// Eigen's functor concept over problem id.
struct Functor {
    using Scalar = double;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    int id = 0, n = 0, m = 0;
    // Mutable because the evaluation operator is const.
    mutable long calls = 0;
    Functor() = default;
    Functor(int i, int nn, int mm) : id(i), n(nn), m(mm) {}
    int inputs() const { return n; }
    int values() const { return m; }
    // Evaluates the residuals into f, which must already have m entries. A negative return tells
    // Eigen's solver to stop, so an overflow or NaN ends the run instead of entering the step
    // computation.
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &f) const
    {
        ++calls;
        residuals(id, x.data(), f.data());
        for (int i = 0; i < m; ++i)
            if (!std::isfinite(f[i]))
                return -1;
        return 0;
    }
};
struct Exact : Functor {
    using Functor::Functor;
    // Seeds each unknown as a Dual, runs residuals once and copies the derivatives into J, one row
    // per residual. Returning 0 adds nothing to LM's evaluation count.
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &J) const
    {
        dual_n = static_cast<std::size_t>(n);
        std::vector<Dual> xd, fd(static_cast<std::size_t>(m));
        for (int j = 0; j < n; ++j)
            xd.push_back(var(x[j], static_cast<std::size_t>(j)));
        residuals(id, xd.data(), fd.data());
        J.resize(m, n);
        // A residual that depends on no unknown has an empty d; its row is filled with zeros.
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j)
                J(i, j) = static_cast<std::size_t>(j) < fd[static_cast<std::size_t>(i)].d.size()
                              ? fd[static_cast<std::size_t>(i)].d[static_cast<std::size_t>(j)]
                              : 0.0;
        return 0;
    }
};

// The bound of every difference Jacobian that takes at least n calls: the
// exact Jacobian charged n calls (what FORWARD costs with f(x) reused).
struct ExactCharged : Exact {
    using Exact::Exact;
    // Hides Exact::df. LM is a template on the functor type, so this version is picked at compile
    // time with no virtual call; the positive return is what LM adds to nfev.
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &J) const
    {
        Exact::df(x, J);
        calls += n;
        return n;
    }
};
template <class F>
struct CentralCharged : F {
    using F::F;
    // Keeps the Jacobian F computes and replaces only the reported cost. A negative return is an
    // error and has to pass through unchanged.
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &J)
    {
        const int r = F::df(x, J);
        return r < 0 ? r : this->inputs();
    }
};

// The result of one run: ss is the sum of squares at the final x, or HUGE_VAL if a residual there
// is not finite.
struct Outcome {
    double ss;
    long nfev;
    int info;  // LevenbergMarquardtSpace::Status: why LM stopped
};

// f is taken by value because LM keeps a reference to its functor: the copy lives as long as lm,
// accepts temporaries from the caller, and holds whatever state the functor builds up during this
// one solve.
template <class F>
Outcome solve(F f, const Eigen::VectorXd &x0)
{
    Eigen::LevenbergMarquardt<F> lm(f);
    Eigen::VectorXd x = x0;
    const int info = lm.minimize(x);
    Eigen::VectorXd r(f.values());
    // The final point is evaluated again with the bare functor, so every method is judged by the
    // same formula and this call stays out of nfev.
    Functor plain(f.id, f.n, f.m);
    const double ss = plain(x, r) == 0 ? r.squaredNorm() : HUGE_VAL;
    return {ss, static_cast<long>(lm.nfev), info};
}

} // namespace

int main(int argc, char **argv)
{
    const bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
    // The order must match the indices of r below, and the length must be kinds.
    const char *names[] = {"kvt default", "kvt FORWARD", "kvt CENTRAL", "kvt ADAPTIVE", "kvt AUTO (state kept)",
                           "NumericalDiff Forward", "NumericalDiff Central",
                           "exact, charged n calls", "kvt CENTRAL, charged n calls"};
    constexpr int kinds = 9;
    int solved[kinds] = {}, lower[kinds] = {};
    long fevs[kinds] = {};
    int starts = 0;
    const std::vector<Problem> all = problems();
    if (verbose)
        std::printf("| problem | start | exact | kvt default | kvt FORWARD | kvt CENTRAL | kvt ADAPTIVE | kvt AUTO | ND Forward | ND Central |\n"
                    "|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t id = 0; id < all.size(); ++id) {
        const Problem &s = all[id];
        // Watson's x0 is the zero vector, so its three scaled starts coincide, yet each counts in
        // the total.
        for (const double factor : {1.0, 10.0, 100.0}) {
            const Eigen::VectorXd x0 = factor * Eigen::VectorXd::Map(s.x0.data(), s.n);
            const int i = static_cast<int>(id);
            const Outcome exact = solve(Exact(i, s.n, s.m), x0);
            Outcome r[kinds];
            // One object per method, because the options belong to the object; they are set before
            // solve copies it.
            kvt::eigen::numerical_diff<Functor> dflt(i, s.n, s.m), fwd(i, s.n, s.m), cen(i, s.n, s.m),
                ada(i, s.n, s.m), aut(i, s.n, s.m);
            fwd.options().method = KVT_DERIV_METHOD_FORWARD;
            cen.options().method = KVT_DERIV_METHOD_CENTRAL;
            ada.options().method = KVT_DERIV_METHOD_ADAPTIVE;
            aut.options().method = KVT_DERIV_METHOD_AUTO;
            r[0] = solve(dflt, x0);
            r[1] = solve(fwd, x0);
            r[2] = solve(cen, x0);
            r[3] = solve(ada, x0);
            r[4] = solve(aut, x0);
            r[5] = solve(Eigen::NumericalDiff<Functor, Eigen::Forward>(Functor(i, s.n, s.m)), x0);
            r[6] = solve(Eigen::NumericalDiff<Functor, Eigen::Central>(Functor(i, s.n, s.m)), x0);
            r[7] = solve(ExactCharged(i, s.n, s.m), x0);
            // Needs its own object, as the wrapper's type differs from that of cen.
            CentralCharged<kvt::eigen::numerical_diff<Functor>> cc(i, s.n, s.m);
            cc.options().method = KVT_DERIV_METHOD_CENTRAL;
            r[8] = solve(cc, x0);
            ++starts;
            if (verbose)
                std::printf("| %s | %gx0 | %.9e (%ld, %d) |", s.name, factor, exact.ss, exact.nfev, exact.info);
            for (int k = 0; k < kinds; ++k) {
                // The absolute term serves problems whose minimum is zero, where a relative bound
                // would shrink to nothing. If the exact run has no finite sum of squares, no
                // method counts as solved.
                const bool ok = std::isfinite(exact.ss) &&
                                std::fabs(r[k].ss - exact.ss) <= 1e-8 * exact.ss + 1e-20;
                solved[k] += ok;
                // One-sided, so a lower sum passes however far away it is. With the exact run at
                // 2.0, a result of 1.5 or 2.000001 counts here but not as solved. Whatever passes
                // the test above passes this one too.
                lower[k] += std::isfinite(exact.ss) && r[k].ss <= exact.ss + (1e-6 * exact.ss + 1e-20);
                // Summed over all starts, including those not solved, so a method that gives up
                // early looks cheap; read it together with the solved count.
                fevs[k] += r[k].nfev;
                if (verbose)
                    std::printf(" %.9e%s (%ld, %d) |", r[k].ss, ok ? "" : " ×", r[k].nfev, r[k].info);
            }
            if (verbose)
                std::printf("\n");
        }
    }
    std::printf("\n| Jacobian | starts reaching the exact-Jacobian minimum | within 1e-6 or below | functor calls in all |\n"
                "|---|---|---|---|\n");
    for (int k = 0; k < kinds; ++k)
        std::printf("| %s | %d of %d | %d | %ld |\n", names[k], solved[k], starts, lower[k], fevs[k]);
}

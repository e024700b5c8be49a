// SPDX-License-Identifier: MIT
// The measured errors of the fixed rules (CENTRAL, FORWARD) on Jacobians
// and gradients: smooth and noisy test problems (Moré, Garbow and
// Hillstrom's set, Luksan and Vlcek's sparse ones, chemical kinetics),
// each at a few points, against derivatives in long double by forward-mode
// dual numbers (exact to long double's rounding, no differencing).
//
//   kvt_cheap_rules [OUTDIR]   writes the tables to stdout and
//                              OUTDIR/cheap_rules.md
//
// Two sets kept apart: the tuning set (the constants of the measured
// errors were chosen on it) and the judging set (never looked at while
// choosing).  Per set, kind (smooth; noisy: f (1 + sigma u) with u a hash of
// x's bits in [-1, 1], sigma 1e-10 and 1e-7; single precision; the value
// rounded to 7 and to 11 significant digits) and method: entries, the share
// whose error covers the actual one, the confidently wrong ones (status OK
// and actual error above 10 times the bound), and the evaluations against
// the same call without errors.  No timing; every figure is deterministic.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <kvt_deriv.h>

namespace {

// ---- Forward-mode dual numbers in long double --------------------------------
struct Dual {
    // v is the value and d the derivative along the direction seeded in the inputs. A plain
    // constant converts with d = 0.
    long double v, d;
    Dual(long double a = 0, long double b = 0) : v(a), d(b) {}
};
Dual operator+(Dual a, Dual b) { return {a.v + b.v, a.d + b.d}; }
Dual operator-(Dual a, Dual b) { return {a.v - b.v, a.d - b.d}; }
Dual operator-(Dual a) { return {-a.v, -a.d}; }
// The product rule carries the derivative: for x = 3 seeded with 1, x * x gives v = 9 and d = 1 *
// 3 + 3 * 1 = 6.
Dual operator*(Dual a, Dual b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
Dual operator/(Dual a, Dual b) { return {a.v / b.v, (a.d * b.v - a.v * b.d) / (b.v * b.v)}; }
// The mixed forms with a double treat it as a constant, so adding one leaves d alone and
// multiplying by one scales it.
Dual operator*(double c, Dual a) { return {c * a.v, c * a.d}; }
Dual operator+(double c, Dual a) { return {c + a.v, a.d}; }
Dual operator-(double c, Dual a) { return {c - a.v, -a.d}; }
Dual operator-(Dual a, double c) { return {a.v - c, a.d}; }
Dual operator+(Dual a, double c) { return {a.v + c, a.d}; }
// The functions from here to atan apply the chain rule. The templates call them unqualified, so
// Dual picks these and double or float picks the std ones.
Dual sin(Dual a) { return {std::sin(a.v), std::cos(a.v) * a.d}; }
Dual cos(Dual a) { return {std::cos(a.v), -std::sin(a.v) * a.d}; }
Dual exp(Dual a) { return {std::exp(a.v), std::exp(a.v) * a.d}; }
Dual log(Dual a) { return {std::log(a.v), a.d / a.v}; }
// The derivative divides by the root, so the argument has to be above 0 for a finite d.
Dual sqrt(Dual a) { return {std::sqrt(a.v), a.d / (2 * std::sqrt(a.v))}; }
Dual atan(Dual a) { return {std::atan(a.v), a.d / (1 + a.v * a.v)}; }
using std::atan;
using std::cos;
using std::exp;
using std::log;
using std::sin;
using std::sqrt;

// ---- Problems: residuals r: R^n -> R^m, templated on the number type --------
template <class T>
using Res = void (*)(const T *x, T *r, int n);

// Extended Rosenbrock (MGH 21), m = n even.
template <class T>
void rosenbrock(const T *x, T *r, int n)
{
    // Residuals are made in pairs, so n must be even or x[i + 1] would run past the end.
    for (int i = 0; i < n; i += 2) {
        r[i] = 10.0 * (x[i + 1] - x[i] * x[i]);
        r[i + 1] = 1.0 - x[i];
    }
}
// Broyden tridiagonal (MGH 30).
template <class T>
void broyden_tri(const T *x, T *r, int n)
{
    for (int i = 0; i < n; ++i) {
        // The constants are doubles, so with T = float the right-hand sides are computed in double
        // and rounded when stored in a T. The missing neighbours at both ends count as 0.
        T a = (3.0 - 2.0 * x[i]) * x[i] + 1.0;
        if (i > 0)
            a = a - x[i - 1];
        if (i + 1 < n)
            a = a - 2.0 * x[i + 1];
        r[i] = a;
    }
}
// Trigonometric (MGH 26).
template <class T>
void trigonometric(const T *x, T *r, int n)
{
    // Multiplying by 0.0 gives a zero of type T. The sum of cosines is formed once and enters all
    // the residuals, which makes the Jacobian dense.
    T s = 0.0 * x[0];
    for (int j = 0; j < n; ++j)
        s = s + cos(x[j]);
    for (int i = 0; i < n; ++i)
        r[i] = ((static_cast<double>(n) - s) + static_cast<double>(i + 1) * (1.0 - cos(x[i]))) - sin(x[i]);
}
// Powell singular (MGH 13), n = 4.
template <class T>
void powell_singular(const T *x, T *r, int)
{
    const double s5 = 2.23606797749979, s10 = 3.1622776601683795;
    r[0] = x[0] + 10.0 * x[1];
    r[1] = s5 * (x[2] - x[3]);
    // Squares are written as products throughout, since Dual defines no power function.
    r[2] = (x[1] - 2.0 * x[2]) * (x[1] - 2.0 * x[2]);
    r[3] = s10 * ((x[0] - x[3]) * (x[0] - x[3]));
}
// Broyden banded (MGH 31).
template <class T>
void broyden_banded(const T *x, T *r, int n)
{
    for (int i = 0; i < n; ++i) {
        T s = 0.0 * x[0];
        // The band reaches five places down and one up, cut off at the ends: with n = 12, i = 7
        // takes j from 2 to 8 without 7, and i = 0 takes j = 1 alone.
        for (int j = (i - 5 > 0 ? i - 5 : 0); j <= (i + 1 < n ? i + 1 : n - 1); ++j)
            if (j != i)
                s = s + x[j] * (1.0 + x[j]);
        r[i] = (x[i] * (2.0 + 5.0 * (x[i] * x[i])) + 1.0) - s;
    }
}
// Discrete boundary value (MGH 28).
template <class T>
void boundary_value(const T *x, T *r, int n)
{
    // The grid has n inner points: with n = 10, t runs from 1/11 to 10/11. The values at both ends
    // are 0, so their terms are left out below.
    const double h = 1.0 / (n + 1);
    for (int i = 0; i < n; ++i) {
        const double t = (i + 1) * h;
        const T a = x[i] + (t + 1.0);
        T v = 2.0 * x[i] + (h * h / 2) * (a * a * a);
        if (i > 0)
            v = v - x[i - 1];
        if (i + 1 < n)
            v = v - x[i + 1];
        r[i] = v;
    }
}
// Helical valley (MGH 7), n = 3.
template <class T>
void helical(const T *x, T *r, int)
{
    // x[0] must not be 0; the two points used have -1 and 0.8. At (-1, 0.5) the quotient is -0.5
    // and th is about -0.0738.
    const T th = atan(x[1] / x[0]) * (1 / (2 * 3.141592653589793));
    r[0] = 10.0 * (x[2] - 10.0 * th);
    r[1] = 10.0 * (sqrt(x[0] * x[0] + x[1] * x[1]) - 1.0);
    r[2] = x[2] - 0.0;
}
// Robertson's chemical kinetics: the rates of three species, n = m = 3.
template <class T>
void robertson(const T *y, T *r, int)
{
    // Terms of very different size can cancel here: at y = (0.9, 3.6e-5, 0.1) the two products are
    // -0.036 and 0.036, so r[0] is nearly 0 although its parts are not.
    r[0] = -0.04 * y[0] + 1e4 * (y[1] * y[2]);
    r[1] = (0.04 * y[0] - 1e4 * (y[1] * y[2])) - 3e7 * (y[1] * y[1]);
    r[2] = 3e7 * (y[1] * y[1]);
}
// Brown almost-linear (MGH 27).
template <class T>
void brown_almost(const T *x, T *r, int n)
{
    // The product starts from a one with zero derivative. The first n - 1 residuals use the sum,
    // the last one the product.
    T s = 0.0 * x[0], p = 1.0 + 0.0 * x[0];
    for (int j = 0; j < n; ++j) {
        s = s + x[j];
        p = p * x[j];
    }
    for (int i = 0; i + 1 < n; ++i)
        r[i] = (x[i] + s) - static_cast<double>(n + 1);
    r[n - 1] = p - 1.0;
}
// Chained Wood-like exponential (Luksan-Vlcek style): r_i = exp(x_i - x_{i+1}) - x_i x_{i+1} ... m = n - 1.
template <class T>
void chained_exp(const T *x, T *r, int n)
{
    // The loop stops one short of n, so m must be n - 1, as in the entry with n = 9 and m = 8.
    for (int i = 0; i + 1 < n; ++i)
        r[i] = exp(0.5 * (x[i] - x[i + 1])) + (x[i] * x[i + 1]) * 0.25 - 1.0;
}

// The three pointers are the same residual for double, float and Dual; fu supplies the true
// derivatives, the other two the values to be differenced.
struct Problem {
    const char *name;
    int n, m;
    Res<double> fd;
    Res<float> ff;
    Res<Dual> fu;
    std::vector<std::vector<double>> points;
};

// The order has to match fd, ff, fu in Problem, because the initialisers are positional.
#define KVT_PROBLEM(fn) fn<double>, fn<float>, fn<Dual>

std::vector<double> fill(int n, double a, double b)
{
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
        x[static_cast<std::size_t>(j)] = a + b * std::sin(1.7 * j + 0.3);
    return x;
}

std::vector<Problem> tuning_set()
{
    std::vector<Problem> p;
    p.push_back({"extended Rosenbrock", 10, 10, KVT_PROBLEM(rosenbrock), {fill(10, -1.2, 0.1), fill(10, 1, 0.01)}});
    p.push_back({"Broyden tridiagonal", 10, 10, KVT_PROBLEM(broyden_tri), {fill(10, -1, 0.2), fill(10, 0.3, 0.5)}});
    p.push_back({"trigonometric", 10, 10, KVT_PROBLEM(trigonometric), {fill(10, 0.1, 0.05), fill(10, 0.7, 0.3)}});
    p.push_back({"Powell singular", 4, 4, KVT_PROBLEM(powell_singular),
                 {{3, -1, 0, 1}, {0.1, -0.2, 1.3, 0.7}}});
    return p;
}

std::vector<Problem> judging_set()
{
    std::vector<Problem> p;
    p.push_back({"Broyden banded", 12, 12, KVT_PROBLEM(broyden_banded), {fill(12, -1, 0.1), fill(12, 0.4, 0.6)}});
    p.push_back({"discrete boundary value", 10, 10, KVT_PROBLEM(boundary_value),
                 {fill(10, -0.2, 0.1), fill(10, 0.5, 0.2)}});
    p.push_back({"helical valley", 3, 3, KVT_PROBLEM(helical), {{-1, 0.5, 0.2}, {0.8, 1.3, -0.4}}});
    // At (1, 0, 0) two coordinates are 0, and so are r[2] and its true partial derivatives, which
    // tests the rules where there is no scale to go by.
    p.push_back({"Robertson kinetics", 3, 3, KVT_PROBLEM(robertson), {{1, 0, 0}, {0.9, 3.6e-5, 0.1}, {0.2, 1e-6, 0.8}}});
    p.push_back({"Brown almost-linear", 8, 8, KVT_PROBLEM(brown_almost), {fill(8, 0.5, 0.1), fill(8, 1.1, 0.3)}});
    p.push_back({"chained exponential", 9, 8, KVT_PROBLEM(chained_exp), {fill(9, 0.3, 1.0), fill(9, -2, 0.5)}});
    return p;
}

// ---- Kinds of evaluation ------------------------------------------------------
enum Kind { SMOOTH, NOISE_10, NOISE_7, SINGLE, DIGITS_7, DIGITS_11, KINDS };
// The names are indexed by Kind, so both lists must keep the same order; KINDS is the count, not a
// kind.
const char *const kind_names[KINDS] = {"smooth",       "noisy 1e-10", "noisy 1e-7", "single precision",
                                       "7 digits",     "11 digits"};

// The noise is a fixed function of the bits of x and of the component i: the same point gives the
// same noise again, while a step in one coordinate changes it entirely. Even 0.0 and -0.0 hash
// differently.
double hash_unit(const double *x, int n, int i)
{
    std::uint64_t h = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i + 1);
    for (int j = 0; j < n; ++j) {
        std::uint64_t b;
        std::memcpy(&b, &x[j], sizeof b);
        h ^= b + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h = (h ^ (h >> 31)) * 0xbf58476d1ce4e5b9ULL;
    }
    h ^= h >> 29;
    // The shift leaves 53 bits, which a double holds exactly. Scaling by 2^-52 gives [0, 2) before
    // the 1 is taken off, so h >> 11 = 2^52 maps to 0.
    return static_cast<double>(h >> 11) * 0x1p-52 - 1.0;  // [-1, 1)
}

double round_digits(double v, int digits)
{
    if (v == 0 || !std::isfinite(v))
        return v;
    char buf[64];
    // The %e format puts one digit before the point, hence digits - 1: with 7 digits, 1/3 becomes
    // 3.333333e-01.
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    return std::strtod(buf, nullptr);
}

// One Ctx is shared by all calls of a case. The callbacks count evaluations in it, and
// evaluate_sum changes kind for a moment, so calls on the same Ctx must not overlap.
struct Ctx {
    const Problem *p;
    Kind kind;
    long calls;
};

void evaluate(const double *x, double *fx, void *params)
{
    Ctx &c = *static_cast<Ctx *>(params);
    ++c.calls;
    const int n = c.p->n, m = c.p->m;
    // The inputs are rounded too, not just the results: a step of 1e-8 from x = 1 disappears, as
    // neighbouring floats there are about 1e-7 apart.
    if (c.kind == SINGLE) {
        std::vector<float> xf(static_cast<std::size_t>(n)), rf(static_cast<std::size_t>(m));
        for (int j = 0; j < n; ++j)
            xf[static_cast<std::size_t>(j)] = static_cast<float>(x[j]);
        c.p->ff(xf.data(), rf.data(), n);
        for (int i = 0; i < m; ++i)
            fx[i] = rf[static_cast<std::size_t>(i)];
        return;
    }
    c.p->fd(x, fx, n);
    for (int i = 0; i < m; ++i) {
        // The noise is relative, so a component that is exactly 0 stays 0. SMOOTH matches none of
        // the branches and keeps its value.
        if (c.kind == NOISE_10)
            fx[i] = fx[i] * (1 + 1e-10 * hash_unit(x, n, i));
        else if (c.kind == NOISE_7)
            fx[i] = fx[i] * (1 + 1e-7 * hash_unit(x, n, i));
        else if (c.kind == DIGITS_7)
            fx[i] = round_digits(fx[i], 7);
        else if (c.kind == DIGITS_11)
            fx[i] = round_digits(fx[i], 11);
    }
}

// The gradient of 1/2 |r|^2.
void evaluate_sum(const double *x, double *fx, void *params)
{
    Ctx &c = *static_cast<Ctx *>(params);
    std::vector<double> r(static_cast<std::size_t>(c.p->m));
    if (c.kind == SINGLE) {
        // This branch does not go through evaluate, so it counts its own call; the sum is also
        // accumulated in float.
        ++c.calls;
        const int n = c.p->n, m = c.p->m;
        std::vector<float> xf(static_cast<std::size_t>(n)), rf(static_cast<std::size_t>(m));
        for (int j = 0; j < n; ++j)
            xf[static_cast<std::size_t>(j)] = static_cast<float>(x[j]);
        c.p->ff(xf.data(), rf.data(), n);
        float s = 0;
        for (int i = 0; i < m; ++i)
            s += rf[static_cast<std::size_t>(i)] * rf[static_cast<std::size_t>(i)];
        fx[0] = 0.5f * s;
        return;
    }
    const Kind k = c.kind;
    // Noise or rounding belongs on the finished sum, once, so the residuals are taken as SMOOTH.
    // kind must be restored afterwards, or later calls would be smooth as well. The call is
    // counted inside evaluate.
    c.kind = SMOOTH;
    evaluate(x, r.data(), params);
    c.kind = k;
    double s = 0;
    for (double v : r)
        s += v * v;
    s = 0.5 * s;
    if (k == NOISE_10)
        s = s * (1 + 1e-10 * hash_unit(x, c.p->n, 0));
    else if (k == NOISE_7)
        s = s * (1 + 1e-7 * hash_unit(x, c.p->n, 0));
    else if (k == DIGITS_7)
        s = round_digits(s, 7);
    else if (k == DIGITS_11)
        s = round_digits(s, 11);
    fx[0] = s;
}

// True Jacobian (m x n) and gradient of 1/2 |r|^2 (n), in long double.
void truth(const Problem &p, const double *x, std::vector<long double> &J, std::vector<long double> &g)
{
    const int n = p.n, m = p.m;
    J.assign(static_cast<std::size_t>(m * n), 0);
    g.assign(static_cast<std::size_t>(n), 0);
    std::vector<Dual> xd(static_cast<std::size_t>(n)), rd(static_cast<std::size_t>(m));
    // Each pass seeds x_j with derivative 1 and the others with 0, and so yields column j of J,
    // stored by rows at i * n + j. The gradient entry is the sum of r_i dr_i/dx_j. The residuals
    // carry no added noise, so all kinds are judged against the smooth derivative.
    for (int j = 0; j < n; ++j) {
        for (int c = 0; c < n; ++c)
            xd[static_cast<std::size_t>(c)] = Dual(x[c], c == j ? 1 : 0);
        p.fu(xd.data(), rd.data(), n);
        long double s = 0;
        for (int i = 0; i < m; ++i) {
            J[static_cast<std::size_t>(i * n + j)] = rd[static_cast<std::size_t>(i)].d;
            s += rd[static_cast<std::size_t>(i)].v * rd[static_cast<std::size_t>(i)].d;
        }
        g[static_cast<std::size_t>(j)] = s;
    }
}

struct Tally {
    long entries = 0, covered = 0, wrong = 0, evals = 0, evals_plain = 0;
    double worst_under = 0;  // largest actual / bound among the uncovered
};

void run_case(const Problem &p, const std::vector<double> &x, Kind kind, int method, bool gradient, Tally &t)
{
    std::vector<long double> J, g;
    truth(p, x.data(), J, g);
    Ctx ctx{&p, kind, 0};
    // A gradient is handled as a Jacobian with one row, so the same kvt call serves both.
    const int n = p.n, m = gradient ? 1 : p.m;
    kvt_multifunction f{gradient ? evaluate_sum : evaluate, nullptr, static_cast<std::size_t>(n),
                        static_cast<std::size_t>(m), &ctx};
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = method;
    std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o));
    std::vector<double> v(static_cast<std::size_t>(m * n)), e(static_cast<std::size_t>(m * n));
    const int st = kvt_deriv_jacobian(&f, x.data(), &o, v.data(), e.data(), work.data(), work.size());
    t.evals += ctx.calls;
    ctx.calls = 0;
    // The second call passes no error array, to count what the values alone cost. The counter was
    // reset just before, and v is simply overwritten.
    kvt_deriv_jacobian(&f, x.data(), &o, v.data(), nullptr, work.data(), work.size());
    t.evals_plain += ctx.calls;
    // (the values are the same with and without errors)
    for (int k = 0; k < m * n; ++k) {
        const long double want = gradient ? g[static_cast<std::size_t>(k)] : J[static_cast<std::size_t>(k)];
        const double got = v[static_cast<std::size_t>(k)], bound = e[static_cast<std::size_t>(k)];
        // Entries that are not finite are left out altogether and do not count in t.entries.
        if (!std::isfinite(got))
            continue;
        // The difference is taken in long double, so the true value is not rounded to double
        // first.
        const double actual = static_cast<double>(std::fabs(static_cast<long double>(got) - want));
        ++t.entries;
        // An exact value with a bound of 0 is covered. An error above a bound of 0 sets
        // worst_under to infinity.
        if (actual <= bound)
            ++t.covered;
        else if (bound > 0 ? actual / bound > t.worst_under : true)
            t.worst_under = bound > 0 ? actual / bound : INFINITY;
        // For a bound of 1e-9, an error of 5e-9 is uncovered with ratio 5, whereas 2e-8 also
        // counts as wrong if the status was OK.
        if (st == KVT_DERIV_OK && actual > 10 * bound)
            ++t.wrong;
        // Setting this environment variable lists the uncovered entries on stderr, which keeps
        // them out of the tables on stdout.
        if (std::getenv("KVT_CHEAP_DEBUG") && actual > bound)
            std::fprintf(stderr, "%s %s k%d m%d %s entry %d: got %.17g true %.17Lg bound %.3g st %d\n", p.name,
                         gradient ? "grad" : "jac", static_cast<int>(kind), method, x == p.points[0] ? "x0" : "x1", k,
                         got, want, bound, st);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string md;
    // Everything printed is also collected in md, so the file written at the end has the same text
    // as stdout.
    auto out = [&md](const std::string &s) {
        std::fputs(s.c_str(), stdout);
        md += s;
    };
    const int methods[2] = {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD};
    const char *const method_names[2] = {"central", "forward"};
    char line[512];
    for (int set = 0; set < 2; ++set) {
        const std::vector<Problem> problems = set == 0 ? tuning_set() : judging_set();
        std::snprintf(line, sizeof line,
                      "\n### %s set\n\n| kind | method | entries | covered | confidently wrong | worst uncovered "
                      "(actual / bound) | evaluations (with errors / without) |\n|---|---|---|---|---|---|---|\n",
                      set == 0 ? "Tuning" : "Judging");
        out(line);
        Tally all[2];
        for (int kind = 0; kind < KINDS; ++kind)
            for (int mi = 0; mi < 2; ++mi) {
                Tally t;
                // One table row covers all points, each as a Jacobian and as a gradient: 16 cases
                // for the tuning set and 26 for the judging set.
                for (const Problem &p : problems)
                    for (const auto &x : p.points)
                        for (bool gradient : {false, true})
                            run_case(p, x, static_cast<Kind>(kind), methods[mi], gradient, t);
                std::snprintf(line, sizeof line, "| %s | %s | %ld | %.1f %% | %ld | %.3g | %ld / %ld = %.3f |\n",
                              kind_names[kind], method_names[mi], t.entries, 100.0 * t.covered / t.entries, t.wrong,
                              t.worst_under, t.evals, t.evals_plain,
                              static_cast<double>(t.evals) / static_cast<double>(t.evals_plain));
                out(line);
                // The counts are summed per method over the kinds. The worst ratio is not carried
                // over, and its cell in the closing rows stays empty.
                all[mi].entries += t.entries;
                all[mi].covered += t.covered;
                all[mi].wrong += t.wrong;
                all[mi].evals += t.evals;
                all[mi].evals_plain += t.evals_plain;
            }
        for (int mi = 0; mi < 2; ++mi) {
            std::snprintf(line, sizeof line, "| **all** | %s | %ld | %.1f %% | %ld | | %ld / %ld = %.3f |\n",
                          method_names[mi], all[mi].entries, 100.0 * all[mi].covered / all[mi].entries,
                          all[mi].wrong, all[mi].evals, all[mi].evals_plain,
                          static_cast<double>(all[mi].evals) / static_cast<double>(all[mi].evals_plain));
            out(line);
        }
    }
    if (argc > 1) {
        std::ofstream f(std::string(argv[1]) + "/cheap_rules.md");
        f << md;
    }
    return 0;
}

// Accuracy battery: kvt's three entry points against Boost.Math's
// finite_difference_derivative (orders 2, 4, 6, 8) and a plain 3-point
// central difference with the textbook step, on functions with known
// derivatives, abscissae 1.3e-6 ... 1.3e6 of both signs, and steps 1e-1 ...
// 1e-10, absolute and relative to |x|.
//
//   kvt_accuracy OUTDIR     writes OUTDIR/tables.md, OUTDIR/error-vs-step.dat,
//                           OUTDIR/error-vs-evaluations.dat
//
// For each method: median and 95th percentile of the relative error, the
// share of cases whose reported error is at least the actual error
// (coverage), the share of non-finite estimates, evaluations per call.  A
// non-finite estimate counts as an infinite error.  Cases whose true
// derivative or function value is not finite, or whose derivative is below
// 1e-300, are left out.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/math/differentiation/finite_difference.hpp>

#include <kvt_deriv.h>
#include <kvt_deriv.hpp>

namespace {

struct Fn {
    const char *name;
    double (*f)(double t, double x);   // x: the abscissa, for functions placed relative to it
    double (*d)(double x);
    bool positive_only;
};

double sq(double t) { return t * t; }

const Fn functions[] = {
    {"x^3-2x", [](double t, double) { return t * t * t - 2 * t; }, [](double x) { return 3 * x * x - 2; }, false},
    {"exp", [](double t, double) { return std::exp(t); }, [](double x) { return std::exp(x); }, false},
    {"log", [](double t, double) { return std::log(t); }, [](double x) { return 1 / x; }, true},
    {"sin", [](double t, double) { return std::sin(t); }, [](double x) { return std::cos(x); }, false},
    {"cos", [](double t, double) { return std::cos(t); }, [](double x) { return -std::sin(x); }, false},
    {"sqrt", [](double t, double) { return std::sqrt(t); }, [](double x) { return 0.5 / std::sqrt(x); }, true},
    {"atan", [](double t, double) { return std::atan(t); }, [](double x) { return 1 / (1 + x * x); }, false},
    {"tanh", [](double t, double) { return std::tanh(t); }, [](double x) { return 1 / sq(std::cosh(x)); }, false},
    {"1/x", [](double t, double) { return 1 / t; }, [](double x) { return -1 / (x * x); }, false},
    {"exp(-x^2)", [](double t, double) { return std::exp(-t * t); },
     [](double x) { return -2 * x * std::exp(-x * x); }, false},
    {"x^1.5", [](double t, double) { return std::pow(t, 1.5); }, [](double x) { return 1.5 * std::sqrt(x); }, true},
    {"|x|", [](double t, double) { return std::fabs(t); }, [](double x) { return x > 0 ? 1.0 : -1.0; }, false},
    // A pole at 0.999 x: at a distance of 0.1 % of |x|.
    {"near-pole 1/(t-0.999x)", [](double t, double x) { return 1 / (t - 0.999 * x); },
     [](double x) { return -1 / sq(x - 0.999 * x); }, false},
    {"x^10 (range)", [](double t, double) { double t2 = t * t, t4 = t2 * t2; return t4 * t4 * t2; },
     [](double x) { double x2 = x * x, x4 = x2 * x2; return 10 * x4 * x4 * x; }, false},
    {"exp(sin x)", [](double t, double) { return std::exp(std::sin(t)); },
     [](double x) { return std::cos(x) * std::exp(std::sin(x)); }, false},
    {"log(1+x^2)", [](double t, double) { return std::log1p(t * t); },
     [](double x) { return 2 * x / (1 + x * x); }, false},
    {"1/(1+25x^2)", [](double t, double) { return 1 / (1 + 25 * t * t); },
     [](double x) { return -50 * x / sq(1 + 25 * x * x); }, false},
};

// Cases that played no part in choosing the adaptive method's constants:
// other functions, other abscissae (+-0.7 10^k).
const Fn untuned[] = {
    {"exp(x/3) sin x", [](double t, double) { return std::exp(t / 3) * std::sin(t); },
     [](double x) { return std::exp(x / 3) * (std::sin(x) / 3 + std::cos(x)); }, false},
    {"sqrt(1+x^2)", [](double t, double) { return std::sqrt(1 + t * t); },
     [](double x) { return x / std::sqrt(1 + x * x); }, false},
    {"tan", [](double t, double) { return std::tan(t); }, [](double x) { return 1 / sq(std::cos(x)); }, false},
    {"erf", [](double t, double) { return std::erf(t); },
     [](double x) { return 1.1283791670955126 * std::exp(-x * x); }, false},
    {"x log(1+x)", [](double t, double) { return t * std::log1p(t); },
     [](double x) { return std::log1p(x) + x / (1 + x); }, true},
    {"1/(1+x^4)", [](double t, double) { return 1 / (1 + sq(t * t)); },
     [](double x) { return -4 * x * x * x / sq(1 + sq(x * x)); }, false},
    {"cosh/(2+sin)", [](double t, double) { return std::cosh(t) / (2 + std::sin(t)); },
     [](double x) { return (std::sinh(x) * (2 + std::sin(x)) - std::cosh(x) * std::cos(x)) / sq(2 + std::sin(x)); },
     false},
    {"cbrt", [](double t, double) { return std::cbrt(t); }, [](double x) { return 1 / (3 * sq(std::cbrt(x))); },
     false},
};


// Functions with every derivative in closed form, for orders 2 to 4.
struct Higher {
    const char *name;
    double (*f)(double t, double x);  // as Fn::f
    double (*d)(int k, double x);
    bool positive_only;
};
double factorial(int k) { double r = 1; for (int i = 2; i <= k; ++i) r *= i; return r; }
const Higher higher[] = {
    {"exp", [](double t, double) { return std::exp(t); }, [](int, double x) { return std::exp(x); }, false},
    {"sin", [](double t, double) { return std::sin(t); },
     [](int k, double x) { const double v[] = {std::sin(x), std::cos(x), -std::sin(x), -std::cos(x)}; return v[k % 4]; },
     false},
    {"log", [](double t, double) { return std::log(t); },
     [](int k, double x) { return ((k & 1) ? 1 : -1) * factorial(k - 1) / std::pow(x, k); }, true},
    {"1/x", [](double t, double) { return 1 / t; },
     [](int k, double x) { return ((k & 1) ? -1 : 1) * factorial(k) / std::pow(x, k + 1); }, false},
    {"exp(-x/2)", [](double t, double) { return std::exp(-t / 2); },
     [](int k, double x) { return std::pow(-0.5, k) * std::exp(-x / 2); }, false},
};

// +-mantissa * 10^k for |k| <= kmax: the battery's abscissae (1.3, 6) and
// the untuned set's (0.7, 5).
std::vector<double> abscissae(double mantissa = 1.3, int kmax = 6)
{
    std::vector<double> xs;
    for (int k = -kmax; k <= kmax; ++k)
        for (double s : {1.0, -1.0})
            xs.push_back(s * mantissa * std::pow(10.0, k));
    return xs;
}

std::vector<double> untuned_abscissae() { return abscissae(0.7, 5); }

struct Sample {
    double rel;      // relative error (inf for a non-finite estimate)
    double over;     // actual / reported error
    bool covered;    // reported >= actual
    bool finite;
    bool large_x;    // |x| / h >= 1e6
    int evals;
    double tight = NAN;  // reported / max(actual, 2^-53 |truth|): how pessimistic
};

struct Tally {
    std::string name;
    std::vector<Sample> s;
    bool has_estimate = true;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool kvt_test_bits_differ(double a, double b)
{
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua != ub;
}

struct Counted {
    const Fn *fn;
    double x;
    int n;
};
double counted(double t, void *p)
{
    Counted *c = static_cast<Counted *>(p);
    ++c->n;
    return c->fn->f(t, c->x);
}

using entry_fn = int (*)(const kvt_function *, double, double, double *, double *);

Sample measure_kvt(entry_fn e, const Fn &fn, double x, double h, double truth)
{
    Counted c{&fn, x, 0};
    const kvt_function f = {counted, &c};
    double r, a;
    e(&f, x, h, &r, &a);
    const double actual = std::fabs(r - truth);
    return {std::isfinite(r) ? actual / std::fabs(truth) : INFINITY, actual / a, a >= actual,
            std::isfinite(r), std::fabs(x) / std::fabs(h) >= 1e6, c.n};
}

Sample measure_adaptive(const Fn &fn, double x, double truth, const kvt_deriv_options &o)
{
    Counted c{&fn, x, 0};
    const kvt_function f = {counted, &c};
    double r, a;
    kvt_deriv_adaptive(&f, x, &o, &r, &a);
    const double actual = std::fabs(r - truth);
    Sample smp{std::isfinite(r) ? actual / std::fabs(truth) : INFINITY, actual / a, a >= actual,
               std::isfinite(r), false, c.n};
    smp.tight = a / std::max(actual, 0x1p-53 * std::fabs(truth));
    return smp;
}

template <std::size_t Order>
Sample measure_boost(const Fn &fn, double x, double truth)
{
    int n = 0;
    auto g = [&](double t) { ++n; return fn.f(t, x); };
    double err = 0;
    const double r =
        boost::math::differentiation::finite_difference_derivative<decltype(g), double, Order>(g, x, &err);
    const double actual = std::fabs(r - truth);
    return {std::isfinite(r) ? actual / std::fabs(truth) : INFINITY, actual / err, err >= actual,
            std::isfinite(r), false, n};
}

// The textbook central difference: h = cbrt(eps) max(|x|, 1), made exactly
// representable as a difference of abscissae.
Sample measure_textbook(const Fn &fn, double x, double truth)
{
    volatile double xph = x + std::cbrt(0x1p-52) * std::max(std::fabs(x), 1.0);
    const double h = xph - x;
    const double r = (fn.f(x + h, x) - fn.f(x - h, x)) / (2 * h);
    const double actual = std::fabs(r - truth);
    return {std::isfinite(r) ? actual / std::fabs(truth) : INFINITY, NAN, false, std::isfinite(r), false, 2};
}

// Table cells may not hold a bare '|'.
std::string md(const std::string &text)
{
    std::string r;
    for (char c : text)
        r += c == '|' ? std::string("\\|") : std::string(1, c);
    return r;
}

// The adaptive method's table: also the median evaluations, the median
// tightness of the estimate and the confident wrong answers (actual error
// above 1e-8 relative with a smaller reported error).
void print_adaptive(FILE *out, const std::vector<Tally> &ts)
{
    std::fprintf(out, "| method | cases | median rel. error | 95th pct. rel. error | coverage | "
                      "reported/actual (median) | confident wrong | evaluations (median) |\n"
                      "|---|---|---|---|---|---|---|---|\n");
    for (const Tally &t : ts) {
        std::vector<double> rel, tight, evals;
        int covered = 0, wrong = 0;
        for (const Sample &s : t.s) {
            rel.push_back(s.rel);
            if (!std::isnan(s.tight))
                tight.push_back(s.tight);
            evals.push_back(s.evals);
            covered += s.covered;
            wrong += !s.covered && s.rel > 1e-8;
        }
        std::fprintf(out, "| %s | %zu | %.2e | %.2e | %.1f %% | %.3g | %d | %.0f |\n", md(t.name).c_str(),
                     t.s.size(), percentile(rel, 0.5), percentile(rel, 0.95),
                     100.0 * covered / static_cast<double>(t.s.size()), percentile(tight, 0.5), wrong,
                     percentile(evals, 0.5));
    }
}

void print_table(FILE *out, const std::vector<Tally> &ts)
{
    std::fprintf(out, "| method | cases | median rel. error | 95th pct. rel. error | coverage | "
                      "non-finite | evaluations/call |\n|---|---|---|---|---|---|---|\n");
    for (const Tally &t : ts) {
        std::vector<double> rel;
        double covered = 0, finite = 0, evals = 0;
        for (const Sample &s : t.s) {
            rel.push_back(s.rel);
            covered += s.covered;
            finite += s.finite;
            evals += s.evals;
        }
        const double n = static_cast<double>(t.s.size());
        char cov[32];
        if (t.has_estimate)
            std::snprintf(cov, sizeof cov, "%.1f %%", 100 * covered / n);
        else
            std::snprintf(cov, sizeof cov, "(none)");
        std::fprintf(out, "| %s | %zu | %.2e | %.2e | %s | %.1f %% | %.2f |\n", md(t.name).c_str(),
                     t.s.size(), percentile(rel, 0.5), percentile(rel, 0.95), cov,
                     100 * (1 - finite / n), evals / n);
    }
}

bool usable(const Fn &fn, double x, double &truth)
{
    if (fn.positive_only && x <= 0)
        return false;
    truth = fn.d(x);
    const double v = fn.f(x, x);
    return std::isfinite(truth) && std::isfinite(v) && std::fabs(truth) >= 1e-300;
}

// Calls visit(fn, x, truth) for every usable (function, abscissa) case.
template <class Visit>
void for_each_case(const std::vector<double> &xs, Visit visit)
{
    for (const Fn &fn : functions)
        for (double x : xs) {
            double truth;
            if (usable(fn, x, truth))
                visit(fn, x, truth);
        }
}

// Calls visit(fn, x, h, relative, truth) for every case and every step of
// the grid, absolute and relative to |x|.
template <class Visit>
void for_each_step(const std::vector<double> &xs, const std::vector<double> &steps, Visit visit)
{
    for_each_case(xs, [&](const Fn &fn, double x, double truth) {
        for (double r : steps)
            for (bool relative : {false, true})
                visit(fn, x, relative ? r * std::fabs(x) : r, relative, truth);
    });
}

// The distance from v to truth in units in the last place of truth.
double ulps(double v, double truth)
{
    const double ulp = std::nextafter(std::fabs(truth), INFINITY) - std::fabs(truth);
    return std::fabs(v - truth) / ulp;
}

void complex_step_report(FILE *out)
{
    using cplx = std::complex<double>;
    const kvt_complex_function target = {
        [](const kvt_complex *z, kvt_complex *fz, void *) {
            const cplx c = std::cos(*z), s = std::sin(*z);
            *fz = std::exp(*z) / (c * c * c + s * s * s);
        },
        nullptr};
    auto real_target = [](double t) {
        const double c = std::cos(t), s = std::sin(t);
        return std::exp(t) / (c * c * c + s * s * s);
    };
    std::ifstream in(KVT_SOURCE_DIR "/report/data/complex_step_truth.txt");
    std::vector<double> cs_ulps, ad_ulps;
    int cs_covered = 0, ad_covered = 0, n = 0, cs_evals = 0;
    double worst = 0, worst_x = 0, worst_truth = 0, worst_value = 0, worst_abserr = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        int xi;
        std::string hex;
        fields >> xi >> hex;
        const double x = xi, truth = std::strtod(hex.c_str(), nullptr);
        double r, e;
        kvt_deriv_complex_step(&target, x, nullptr, &r, &e);
        const kvt::derivative_result cnt = kvt::derivative_complex(
            [](cplx z) { const cplx c = std::cos(z), s = std::sin(z); return std::exp(z) / (c * c * c + s * s * s); },
            x);
        cs_evals += cnt.evaluations;
        const double u = ulps(r, truth);
        cs_ulps.push_back(u);
        cs_covered += std::fabs(r - truth) <= e;
        if (u > worst) {
            worst = u;
            worst_x = x;
            worst_truth = truth;
            worst_value = r;
            worst_abserr = e;
        }
        const kvt::derivative_result a = kvt::derivative(real_target, x);
        ad_ulps.push_back(ulps(a.value, truth));
        ad_covered += std::fabs(a.value - truth) <= a.abserr;
        ++n;
    }
    std::fprintf(out, "| method | cases | median ulps | 95th pct. ulps | worst ulps | coverage | evaluations/call |\n"
                      "|---|---|---|---|---|---|---|\n");
    std::fprintf(out, "| kvt_deriv_complex_step | %d | %.1f | %.1f | %.1f | %.1f %% | %.2f |\n", n,
                 percentile(cs_ulps, 0.5), percentile(cs_ulps, 0.95), percentile(cs_ulps, 1.0),
                 100.0 * cs_covered / n, static_cast<double>(cs_evals) / n);
    std::fprintf(out, "| kvt_deriv_adaptive (real f, defaults) | %d | %.1f | %.1f | %.3g | %.1f %% | |\n", n,
                 percentile(ad_ulps, 0.5), percentile(ad_ulps, 0.95), percentile(ad_ulps, 1.0),
                 100.0 * ad_covered / n);
    std::fprintf(out, "\nWorst complex-step case: x = %g, f' = %a (%.17g), estimate %a, %.1f ulps, reported %.3g "
                      "(%.1f ulps).\n",
                 worst_x, worst_truth, worst_truth, worst_value, worst, worst_abserr,
                 worst_abserr / (std::nextafter(std::fabs(worst_truth), INFINITY) - std::fabs(worst_truth)));

    // Code that is not analytic in z: the complex step's answer, its
    // reported error, and the adaptive method's check on the real function.
    struct Case {
        const char *what;
        cplx (*g)(cplx);
        double (*real)(double);
        double x, truth;
    };
    const Case cases[] = {
        {"fabs of the real part: |x| at 0.5", [](cplx z) { return cplx(std::fabs(z.real()), 0.0); },
         [](double t) { return std::fabs(t); }, 0.5, 1.0},
        {"std::abs(z) for |x| at -0.5", [](cplx z) { return cplx(std::abs(z), 0.0); },
         [](double t) { return std::fabs(t); }, -0.5, -1.0},
        {"x*conj(z) for x^2 at 1", [](cplx z) { return z * std::conj(z); }, [](double t) { return t * t; }, 1.0, 2.0},
        {"branch on the real part: x < 0 ? -z : z at 2", [](cplx z) { return z.real() < 0 ? -z : z; },
         [](double t) { return t < 0 ? -t : t; }, 2.0, 1.0},
        {"a real-only call: exp(real(z)) at 1", [](cplx z) { return cplx(std::exp(z.real()), 0.0); },
         [](double t) { return std::exp(t); }, 1.0, 2.718281828459045},
        {"log across its cut: log(z) at -1 (not real there)", [](cplx z) { return std::log(z); },
         [](double t) { return std::log(t); }, -1.0, NAN},
    };
    std::fprintf(out, "\n| non-analytic code | x | true f' | complex step | its abserr | adaptive (real f) | "
                      "adaptive abserr |\n|---|---|---|---|---|---|---|\n");
    for (const Case &c : cases) {
        const kvt::derivative_result z = kvt::derivative_complex(c.g, c.x);
        const kvt::derivative_result a = kvt::derivative(c.real, c.x);
        std::fprintf(out, "| %s | %g | %.17g | %.17g | %.3g | %.17g | %.3g |\n", md(c.what).c_str(), c.x, c.truth,
                     z.value, z.abserr, a.value, a.abserr);
    }
}

// ---- The multivariate layer ---------------------------------------------

struct MvTally {
    std::string name;
    int method;
    double worst = 0;   // largest |error| / scale of the case
    long entries = 0, covered = 0, evaluations = 0;
};

struct MvCounted {
    void (*g)(const double *, double *);
    long n = 0;
    static void call(const double *x, double *fx, void *p)
    {
        auto *c = static_cast<MvCounted *>(p);
        ++c->n;
        c->g(x, fx);
    }
};

// Dense A for the quadratic form, fixed: A_ij = sin(3i + j + 1) + (i == j ? 2 : 0).
constexpr int qn = 10;
double qa(int i, int j) { return std::sin(3.0 * i + j + 1.0) + (i == j ? 2.0 : 0.0); }
void quadratic_form(const double *x, double *fx)
{
    // 1/2 x^T (A^T A) x = 1/2 |A x|^2
    double s = 0;
    for (int i = 0; i < qn; ++i) {
        double r = 0;
        for (int j = 0; j < qn; ++j)
            r += qa(i, j) * x[j];
        s += r * r;
    }
    fx[0] = 0.5 * s;
}
void rosenbrock105(const double *x, double *fx)
{
    const double a = 1 - x[0], b = x[1] - x[0] * x[0];
    fx[0] = a * a + 105 * (b * b);
}
// sum sin(x_i) cos(x_{i+1}) + sum exp(x_i / 10), n = 10
void smooth10(const double *x, double *fx)
{
    double s = 0;
    for (int i = 0; i + 1 < qn; ++i)
        s += std::sin(x[i]) * std::cos(x[i + 1]);
    for (int i = 0; i < qn; ++i)
        s += std::exp(0.1 * x[i]);
    fx[0] = s;
}
void smooth10_hessian(const double *x, long double *H)
{
    for (int i = 0; i < qn * qn; ++i)
        H[i] = 0;
    for (int i = 0; i < qn; ++i) {
        long double d = 0.01L * std::exp(0.1L * x[i]);
        if (i + 1 < qn)
            d += -std::sin((long double)x[i]) * std::cos((long double)x[i + 1]);
        if (i > 0)
            d += -std::sin((long double)x[i - 1]) * std::cos((long double)x[i]);
        H[i * qn + i] = d;
        if (i + 1 < qn) {
            const long double m = -std::cos((long double)x[i]) * std::sin((long double)x[i + 1]);
            H[i * qn + i + 1] = H[(i + 1) * qn + i] = m;
        }
    }
}
// A Jacobian case: f: R^4 -> R^3.
void mixed4(const double *x, double *fx)
{
    fx[0] = std::exp(0.5 * x[0]) * std::sin(x[1]) + x[2] * x[3] * x[3];
    fx[1] = std::log(1 + x[0] * x[0]) + std::cos(x[2] - x[3]);
    fx[2] = x[0] / (1 + x[1] * x[1] + x[3] * x[3]);
}
void mixed4_jacobian(const double *x, long double *J)
{
    const long double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    const long double e = std::exp(0.5L * x0), q = 1 + x1 * x1 + x3 * x3;
    const long double r[12] = {0.5L * e * std::sin(x1), e * std::cos(x1), x3 * x3, 2 * x2 * x3,
                               2 * x0 / (1 + x0 * x0), 0, -std::sin(x2 - x3), std::sin(x2 - x3),
                               1 / q, -2 * x0 * x1 / (q * q), 0, -2 * x0 * x3 / (q * q)};
    for (int i = 0; i < 12; ++i)
        J[i] = r[i];
}

void multivariate_report(FILE *out)
{
    const int methods[] = {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_ADAPTIVE};
    const char *const names[] = {"central", "forward", "adaptive"};
    std::vector<MvTally> all;
    std::fprintf(out, "| case | method | evaluations | largest relative error | entries covered |\n"
                      "|---|---|---|---|---|\n");
    auto row = [&](const char *what, int mi, long evals, double worst, long covered, long entries) {
        std::fprintf(out, "| %s | %s | %ld | %.2e | %ld / %ld |\n", md(what).c_str(), names[mi], evals, worst, covered, entries);
        all.push_back({what, methods[mi], worst, entries, covered, evals});
    };
    // 1. The gradient of the quadratic form at x = 3 (1, ..., 1); truth A^T A x in long double.
    {
        double x[qn];
        for (double &v : x)
            v = 3.0;
        long double truth[qn];
        for (int j = 0; j < qn; ++j) {
            long double g = 0;
            for (int i = 0; i < qn; ++i) {
                long double r = 0;
                for (int k = 0; k < qn; ++k)
                    r += (long double)qa(i, k) * x[k];
                g += (long double)qa(i, j) * r;
            }
            truth[j] = g;
        }
        for (int mi = 0; mi < 3; ++mi) {
            MvCounted c{quadratic_form};
            const kvt_multifunction f = {MvCounted::call, nullptr, qn, 1, &c};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = methods[mi];
            std::vector<double> w(kvt_deriv_gradient_work_size(&f, &o)), g(qn), e(qn);
            kvt_deriv_gradient(&f, x, &o, g.data(), e.data(), w.data(), w.size());
            double worst = 0;
            long cov = 0;
            for (int j = 0; j < qn; ++j) {
                const double err = (double)std::fabs((long double)g[j] - truth[j]);
                worst = std::max(worst, err / (double)std::fabs(truth[j]));
                cov += e[j] >= err;
            }
            row("gradient of x^T (A^T A) x / 2, n = 10, x = 3 (1, ..., 1)", mi, c.n, worst, cov, qn);
        }
    }
    // 2. Hessians: Rosenbrock-105 at (1, 1) and smooth10 at x_i = 0.1 (i + 1).
    {
        const double x[2] = {1.0, 1.0};
        const long double truth[4] = {842, -420, -420, 210};
        for (int mi = 0; mi < 3; ++mi) {
            MvCounted c{rosenbrock105};
            const kvt_multifunction f = {MvCounted::call, nullptr, 2, 1, &c};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = methods[mi];
            std::vector<double> w(kvt_deriv_hessian_work_size(&f, &o)), H(4), e(4);
            kvt_deriv_hessian(&f, x, &o, H.data(), e.data(), w.data(), w.size());
            double worst = 0;
            long cov = 0;
            for (int i = 0; i < 4; ++i) {
                const double err = (double)std::fabs((long double)H[i] - truth[i]);
                worst = std::max(worst, err / (double)std::fabs(truth[i]));
                cov += e[i] >= err;
            }
            row("Hessian of (1 - x)^2 + 105 (y - x^2)^2 at (1, 1)", mi, c.n, worst, cov, 4);
        }
        double y[qn];
        for (int i = 0; i < qn; ++i)
            y[i] = 0.1 * (i + 1);
        long double T[qn * qn];
        smooth10_hessian(y, T);
        long double big = 0;
        for (long double v : T)
            big = std::max(big, std::fabs(v));
        for (int mi = 0; mi < 3; ++mi) {
            MvCounted c{smooth10};
            const kvt_multifunction f = {MvCounted::call, nullptr, qn, 1, &c};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.method = methods[mi];
            std::vector<double> w(kvt_deriv_hessian_work_size(&f, &o)), H(qn * qn), e(qn * qn);
            kvt_deriv_hessian(&f, y, &o, H.data(), e.data(), w.data(), w.size());
            double worst = 0;
            long cov = 0;
            for (int i = 0; i < qn * qn; ++i) {
                const double err = (double)std::fabs((long double)H[i] - T[i]);
                worst = std::max(worst, err / (double)big);  // zero entries: relative to the largest
                cov += e[i] >= err;
            }
            row("Hessian of sum sin x_i cos x_i+1 + sum e^(x_i/10), n = 10 (error / max |H|)", mi, c.n, worst, cov,
                qn * qn);
        }
    }
    // 3. A 3 x 4 Jacobian at points of several sizes.
    {
        const double points[][4] = {{0.3, -1.2, 2.0, 0.7}, {1e-3, 5.0, -3.0, 0.2}, {40.0, 0.01, 100.0, -7.0},
                                    {-2.5, 1e3, 0.5, 1e-4}};
        for (int mi = 0; mi < 3; ++mi) {
            long evals = 0, cov = 0, entries = 0;
            double worst = 0;
            for (const auto &x : points) {
                MvCounted c{mixed4};
                const kvt_multifunction f = {MvCounted::call, nullptr, 4, 3, &c};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = methods[mi];
                std::vector<double> w(kvt_deriv_jacobian_work_size(&f, &o)), J(12), e(12);
                kvt_deriv_jacobian(&f, x, &o, J.data(), e.data(), w.data(), w.size());
                long double T[12];
                mixed4_jacobian(x, T);
                long double big = 0;
                for (long double v : T)
                    big = std::max(big, std::fabs(v));
                for (int i = 0; i < 12; ++i) {
                    const double err = (double)std::fabs((long double)J[i] - T[i]);
                    worst = std::max(worst, err / (double)std::max(std::fabs(T[i]), 1e-3L * big));
                    cov += e[i] >= err;
                    ++entries;
                }
                evals += c.n;
            }
            row("3 x 4 Jacobian at 4 points (error / max(|J_ij|, 1e-3 max |J|))", mi, evals / 4, worst, cov,
                entries);
        }
    }
    std::fprintf(out, "\n| method | entries | covered |\n|---|---|---|\n");
    for (int mi = 0; mi < 3; ++mi) {
        long e = 0, c = 0;
        for (const MvTally &t : all)
            if (t.method == methods[mi]) {
                e += t.entries;
                c += t.covered;
            }
        std::fprintf(out, "| %s | %ld | %.1f %% |\n", names[mi], e, 100.0 * c / e);
    }
}

// ---- The checker ------------------------------------------------------------

constexpr int cn = 4;
double ck_f(const double *x)
{
    return std::exp(0.5 * x[0]) * std::sin(x[1]) + x[2] * x[3] * x[3] + std::log(1 + x[0] * x[0]) +
           1e-6 * x[1] * x[2];
}
void ck_grad(const double *x, double *g)
{
    g[0] = 0.5 * std::exp(0.5 * x[0]) * std::sin(x[1]) + 2 * x[0] / (1 + x[0] * x[0]);
    g[1] = std::exp(0.5 * x[0]) * std::cos(x[1]) + 1e-6 * x[2];
    g[2] = x[3] * x[3] + 1e-6 * x[1];
    g[3] = 2 * x[2] * x[3];
}
const double ck_scales[cn] = {1e-8, 1e-3, 1e3, 1e8};
double ck_scaled(const double *x)
{
    double s = 0;
    for (int j = 0; j < cn; ++j) {
        const double u = x[j] / ck_scales[j];
        s += (j + 1) * u * u;
    }
    return s + std::sin(x[0] / ck_scales[0] * (x[1] / ck_scales[1]));
}
void ck_scaled_grad(const double *x, double *g)
{
    const double u0 = x[0] / ck_scales[0], u1 = x[1] / ck_scales[1];
    for (int j = 0; j < cn; ++j)
        g[j] = 2 * (j + 1) * (x[j] / ck_scales[j]) / ck_scales[j];
    g[0] += std::cos(u0 * u1) * u1 / ck_scales[0];
    g[1] += std::cos(u0 * u1) * u0 / ck_scales[1];
}

struct CheckCase {
    const char *name;
    double (*f)(const double *);
    void (*g)(const double *, double *);
    const double *typical;  // the point's scale per variable
};

// Verdicts of the checker on gradient g at x (entries into e).
int run_check(double (*fn)(const double *), const double *x, const double *g, kvt_deriv_check_entry *e,
              long *evals)
{
    struct Ctx {
        double (*fn)(const double *);
        long n;
    } ctx{fn, 0};
    const kvt_multifunction f = {[](const double *p, double *fx, void *c) {
                                     auto *k = static_cast<Ctx *>(c);
                                     ++k->n;
                                     fx[0] = k->fn(p);
                                 },
                                 nullptr, cn, 1, &ctx};
    std::vector<double> work(kvt_deriv_check_gradient_work_size(&f, nullptr));
    kvt_deriv_check report;
    kvt_deriv_check_gradient(&f, x, g, nullptr, &report, e, work.data(), work.size());
    if (evals)
        *evals = ctx.n;
    return report.verdict;
}

void check_report(FILE *out)
{
    const double unit[cn] = {1, 1, 1, 1};
    const CheckCase cases[] = {{"exp, sin, log, polynomial (4 variables)", ck_f, ck_grad, unit},
                               {"variables scaled 1e-8 ... 1e8", ck_scaled, ck_scaled_grad, ck_scales}};
    // 1. False alarms on correct gradients at 3000 points per case, x_j =
    //    typical_j * (0.1 ... 3, both signs), from a fixed sequence; and how
    //    far the numerical error estimate understates there (actual error
    //    taken as the mismatch with the correct analytic value).
    std::fprintf(out, "| case | correct gradients checked | false alarms | undecided entries | entries whose "
                      "mismatch exceeds 1, 2, 16 times the numerical error | evaluations (median) |\n"
                      "|---|---|---|---|---|---|\n");
    for (const CheckCase &c : cases) {
        unsigned state = 2024;
        int alarms = 0, undecided = 0, over1 = 0, over2 = 0, over16 = 0;
        std::vector<double> evals;
        const int points = 3000;
        for (int k = 0; k < points; ++k) {
            double x[cn], g[cn];
            for (int j = 0; j < cn; ++j) {
                state = state * 1103515245u + 12345u;
                const double u = 0.1 + 2.9 * static_cast<double>(state >> 8) / 16777216.0;
                x[j] = c.typical[j] * ((state & 1) ? u : -u);
            }
            c.g(x, g);
            kvt_deriv_check_entry e[cn];
            long ev;
            const int v = run_check(c.f, x, g, e, &ev);
            alarms += v == KVT_DERIV_CHECK_WRONG;
            for (const auto &en : e) {
                undecided += en.verdict == KVT_DERIV_CHECK_UNDECIDED;
                over1 += en.mismatch > en.error;
                over2 += en.mismatch > 2 * en.error;
                over16 += en.mismatch > 16 * en.error;
            }
            evals.push_back(static_cast<double>(ev));
        }
        std::fprintf(out, "| %s | %d | %d | %d of %d | %d, %d, %d of %d | %.0f |\n", c.name, points, alarms, undecided,
                     cn * points, over1, over2, over16, cn * points, percentile(evals, 0.5));
    }
    // 2. The smallest relative error caught, per entry, by bisection on the
    //    relative perturbation of that entry (at one point per case).
    std::fprintf(out, "\n| case | entry | true value | smallest relative error flagged |\n|---|---|---|---|\n");
    const double x1[cn] = {0.3, -1.2, 2.0, 0.7};
    const double x2[cn] = {0.7e-8, -1.3e-3, 2.1e3, 0.4e8};
    const double *points[] = {x1, x2};
    for (int ci = 0; ci < 2; ++ci) {
        const CheckCase &c = cases[ci];
        double g[cn];
        c.g(points[ci], g);
        for (int j = 0; j < cn; ++j) {
            double lo = 1e-18, hi = 1e-2;  // lo: not flagged, hi: flagged (checked)
            auto flagged = [&](double d) {
                double b[cn];
                for (int q = 0; q < cn; ++q)
                    b[q] = g[q];
                b[j] = g[j] * (1 + d);
                kvt_deriv_check_entry e[cn];
                run_check(c.f, points[ci], b, e, nullptr);
                return e[j].verdict == KVT_DERIV_CHECK_WRONG;
            };
            if (!flagged(hi)) {
                std::fprintf(out, "| %s | %d | %.17g | not caught at 1e-2 |\n", c.name, j, g[j]);
                continue;
            }
            for (int it = 0; it < 60; ++it) {
                const double mid = std::sqrt(lo * hi);
                (flagged(mid) ? hi : lo) = mid;
            }
            std::fprintf(out, "| %s | %d | %.17g | %.2g |\n", c.name, j, g[j], hi);
        }
    }
    // 3. The missing tiny term: 1e-6 x_2 left out of entry 1 of the first case
    //    is a relative error of 1e-6 |x_2| / |g_1|.
    {
        double g[cn];
        ck_grad(x1, g);
        const double rel = 1e-6 * std::fabs(x1[2]) / std::fabs(g[1]);
        g[1] -= 1e-6 * x1[2];
        kvt_deriv_check_entry e[cn];
        run_check(ck_f, x1, g, e, nullptr);
        std::fprintf(out, "\nThe term 1e-6 x1 x2 dropped from entry 1's derivative (a relative error of %.2g): %s "
                          "(ratio %.3g).\n",
                     rel, e[1].verdict == KVT_DERIV_CHECK_WRONG ? "flagged" : "NOT flagged", e[1].ratio);
    }
}

// ---- The fixed rules: what really happens ----------------------------------

// f(t) through a record that turns every evaluation after the fourth into
// NaN: the refinement then fails, and the entry returns its first pass.
struct FirstPass {
    const Fn *fn;
    double x;
    int n;
};
double first_pass_only(double t, void *p)
{
    auto *c = static_cast<FirstPass *>(p);
    return ++c->n > 4 ? NAN : c->fn->f(t, c->x);
}

void fixed_rule_report(FILE *out, const std::vector<double> &xs, const std::vector<double> &steps)
{
    // 1. Named cases.
    struct Named { const char *what; entry_fn e; double (*f)(double); double x, h, truth; };
    const Named named[] = {
        {"atan, forward, x = 1, h = +inf", kvt_deriv_forward, [](double t) { return std::atan(t); }, 1.0, INFINITY, 0.5},
        {"tanh, central, x = 0, h = +inf", kvt_deriv_central, [](double t) { return std::tanh(t); }, 0.0, INFINITY, 1.0},
        {"sin, central, x = 1e300, h = 1e-3 (x + h == x)", kvt_deriv_central, [](double t) { return std::sin(t); },
         1e300, 1e-3, std::cos(1e300)},
        {"sin, central, x = 1, h = 100", kvt_deriv_central, [](double t) { return std::sin(t); }, 1.0, 100.0,
         std::cos(1.0)},
        {"sin, central, x = 1, h = 1e-3", kvt_deriv_central, [](double t) { return std::sin(t); }, 1.0, 1e-3,
         std::cos(1.0)},
    };
    std::fprintf(out, "| case | estimate | reported error | actual error | first pass alone: estimate, actual error |\n"
                      "|---|---|---|---|---|\n");
    for (const Named &n : named) {
        const kvt_function f = {[](double t, void *p) { return reinterpret_cast<double (*)(double)>(p)(t); },
                                reinterpret_cast<void *>(n.f)};
        double r, a;
        n.e(&f, n.x, n.h, &r, &a);
        struct P { double (*f)(double); int k; } pc{n.f, 0};
        const kvt_function g = {[](double t, void *p) {
                                    auto *c = static_cast<P *>(p);
                                    return ++c->k > 4 ? NAN : c->f(t);
                                },
                                &pc};
        double r1, a1;
        n.e(&g, n.x, n.h, &r1, &a1);
        std::fprintf(out, "| %s | %.6g | %.3g | %.3g | %.6g, %.3g |\n", n.what, r, a, std::fabs(r - n.truth), r1,
                     std::fabs(r1 - n.truth));
    }

    // Why a refinement can lose accuracy: sin at 1e4, the default central
    // step; the refined pass's offsets from x and their ratio.
    {
        const double x = 1e4, h = kvt::default_step_central(x), truth = std::cos(x);
        struct Rec { std::vector<double> t; } rec;
        const kvt_function f = {[](double t, void *p) {
                                    static_cast<Rec *>(p)->t.push_back(t);
                                    return std::sin(t);
                                },
                                &rec};
        double r, a;
        kvt_deriv_central(&f, x, h, &r, &a);
        struct P { int k; } pc{0};
        const kvt_function g = {[](double t, void *p) { return ++static_cast<P *>(p)->k > 4 ? NAN : std::sin(t); },
                                &pc};
        double r1, a1;
        kvt_deriv_central(&g, x, h, &r1, &a1);
        if (rec.t.size() == 8) {
            const double o1 = rec.t[5] - x, o2 = rec.t[7] - x;  // x + h', x + h'/2
            std::fprintf(out, "\nsin at x = 1e4, central, default step: the refined offsets are %.17g and %.17g, "
                              "whose ratio is off 2 by %.3g; the kept estimate's relative error is %.3g, the first "
                              "pass's %.3g.\n",
                         o1, o2, std::fabs(o1 / o2 - 2) / 2, std::fabs(r - truth) / std::fabs(truth),
                         std::fabs(r1 - truth) / std::fabs(truth));
        }
    }

    // 2. The refinement against the first pass over the battery's step grid.
    std::fprintf(out, "\n| rule | calls | refinement kept | kept and worse than the first pass | worse by more than "
                      "10x |\n|---|---|---|---|---|\n");
    const struct { const char *name; entry_fn e; } rules[] = {{"central", kvt_deriv_central},
                                                             {"forward", kvt_deriv_forward}};
    for (const auto &rule : rules) {
        int calls = 0, kept = 0, worse = 0, worse10 = 0;
        for_each_step(xs, steps, [&](const Fn &fn, double x, double h, bool, double truth) {
            Counted c{&fn, x, 0};
            const kvt_function f = {counted, &c};
            double r, a;
            rule.e(&f, x, h, &r, &a);
            FirstPass fp{&fn, x, 0};
            const kvt_function g = {first_pass_only, &fp};
            double r1, a1;
            rule.e(&g, x, h, &r1, &a1);
            ++calls;
            const bool refined_kept = c.n == 8 && kvt_test_bits_differ(r, r1);
            if (!refined_kept)
                return;
            ++kept;
            const double e = std::fabs(r - truth), e1 = std::fabs(r1 - truth);
            worse += e > e1;
            worse10 += e > 10 * e1;
        });
        std::fprintf(out, "| %s | %d | %d | %d | %d |\n", rule.name, calls, kept, worse, worse10);
    }
    // Central calls over the step grid with a relative error of 0.1 or
    // more: how many sample across a singularity or a domain edge (the
    // interval [x - h, x + h] reaches 0 for log, sqrt, x^1.5, 1/x and |x|,
    // or the near pole at 0.999 x), and how many do not.
    {
        int bad = 0, plain = 0;
        for_each_step(xs, steps, [&](const Fn &fn, double x, double h, bool, double truth) {
            const Sample smp = measure_kvt(kvt_deriv_central, fn, x, h, truth);
            if (!(smp.rel >= 0.1))
                return;
            ++bad;
            const std::string name = fn.name;
            const bool edge_at_0 = name == "log" || name == "sqrt" || name == "x^1.5" || name == "1/x" || name == "|x|";
            const bool near_pole = name.rfind("near-pole", 0) == 0;
            const double reach = std::fabs(h);
            const bool involved = (edge_at_0 && reach >= std::fabs(x)) || (near_pole && reach >= 0.001 * std::fabs(x));
            plain += !involved;
        });
        std::fprintf(out, "\nCentral calls over the step grid with a relative error of 0.1 or more: %d, of which %d "
                          "sample no singularity or domain edge (steps long against the scale on which f varies, "
                          "or |x| large against h).\n", bad, plain);
    }
    // At the default step, with and without the refinement.
    {
        std::vector<double> with, without;
        for_each_case(xs, [&](const Fn &fn, double x, double truth) {
            const double h = kvt::default_step_central(x);
            Counted c{&fn, x, 0};
            const kvt_function f = {counted, &c};
            double r, a;
            kvt_deriv_central(&f, x, h, &r, &a);
            FirstPass fp{&fn, x, 0};
            const kvt_function g = {first_pass_only, &fp};
            double r1, a1;
            kvt_deriv_central(&g, x, h, &r1, &a1);
            with.push_back(std::isfinite(r) ? std::fabs(r - truth) / std::fabs(truth) : INFINITY);
            without.push_back(std::isfinite(r1) ? std::fabs(r1 - truth) / std::fabs(truth) : INFINITY);
        });
        std::fprintf(out, "\nCentral rule at the default step, relative error: with the refinement median %.2g, "
                          "95th percentile %.2g; first pass alone median %.2g, 95th percentile %.2g.\n",
                     percentile(with, 0.5), percentile(with, 0.95), percentile(without, 0.5),
                     percentile(without, 0.95));
    }
    // 3. The default step on the cases that played no part in choosing it.
    {
        Tally t{"kvt::deriv_central(f, x), default step (untuned cases)", {}};
        const std::vector<double> ux = untuned_abscissae();
        for (const Fn &fn : untuned)
            for (double x : ux) {
                double truth;
                if (usable(fn, x, truth))
                    t.s.push_back(measure_kvt(kvt_deriv_central, fn, x, kvt::default_step_central(x), truth));
            }
        std::fprintf(out, "\n");
        print_table(out, {t});
    }
    // 4. A second derivative by nesting the central rule, against the
    //    adaptive method's order 2.
    {
        struct Second { const char *name; double (*f)(double); double (*d2)(double); };
        const Second fs[] = {
            {"exp", [](double t) { return std::exp(t); }, [](double t) { return std::exp(t); }},
            {"sin", [](double t) { return std::sin(t); }, [](double t) { return -std::sin(t); }},
            {"log(1+x^2)", [](double t) { return std::log1p(t * t); },
             [](double t) { return 2 * (1 - t * t) / ((1 + t * t) * (1 + t * t)); }},
            {"1/(1+x)", [](double t) { return 1 / (1 + t); }, [](double t) { return 2 / ((1 + t) * (1 + t) * (1 + t)); }},
        };
        const double pts[] = {0.0, 0.1, 0.3, 0.7, 1.5, 3.0};
        std::fprintf(out, "\n| f | x | nested central: relative error | covered | adaptive, order 2: relative error | "
                          "covered |\n|---|---|---|---|---|---|\n");
        int n = 0, cov_nested = 0, cov_adaptive = 0;
        for (const Second &s2 : fs)
            for (double x : pts) {
                const double truth = s2.d2(x);
                if (std::fabs(truth) < 1e-12)
                    continue;
                auto inner = [&s2](double t) { return kvt::deriv_central([&s2](double u) { return s2.f(u); }, t).value; };
                const kvt::deriv_result nested = kvt::deriv_central(inner, x);
                kvt_deriv_options o = kvt::default_options();
                o.order = 2;
                const kvt::derivative_result ad = kvt::derivative([&s2](double u) { return s2.f(u); }, x, o);
                const double en = std::fabs(nested.value - truth), ea = std::fabs(ad.value - truth);
                ++n;
                cov_nested += nested.abserr >= en;
                cov_adaptive += ad.abserr >= ea;
                std::fprintf(out, "| %s | %g | %.2g | %s | %.2g | %s |\n", s2.name, x, en / std::fabs(truth),
                             nested.abserr >= en ? "yes" : "**no**", ea / std::fabs(truth), ad.abserr >= ea ? "yes" : "**no**");
            }
        std::fprintf(out, "\nNested: the reported error covers the actual one in %d of %d cases; the adaptive "
                          "method's order 2 in %d of %d.\n", cov_nested, n, cov_adaptive, n);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<double> xs = abscissae();
    std::vector<double> steps;
    for (int k = 1; k <= 10; ++k)
        steps.push_back(std::pow(10.0, -k));

    const struct { const char *name; entry_fn e; } entries[] = {
        {"kvt central", kvt_deriv_central}, {"kvt forward", kvt_deriv_forward},
        {"kvt backward", kvt_deriv_backward}};

    // 1. The battery over the step grid, absolute and relative steps.
    std::vector<Tally> grid, by_kind, by_x;
    for (const auto &e : entries) {
        Tally all{std::string(e.name) + ", all steps", {}}, abs_t{std::string(e.name) + ", h absolute", {}},
            rel_t{std::string(e.name) + ", h relative to |x|", {}};
        Tally small_x{std::string(e.name) + ", |x|/h < 1e6", {}}, big_x{std::string(e.name) + ", |x|/h >= 1e6", {}};
        for_each_step(xs, steps, [&](const Fn &fn, double x, double h, bool relative, double truth) {
            const Sample s = measure_kvt(e.e, fn, x, h, truth);
            all.s.push_back(s);
            (relative ? rel_t : abs_t).s.push_back(s);
            (s.large_x ? big_x : small_x).s.push_back(s);
        });
        grid.push_back(all);
        by_kind.push_back(abs_t);
        by_kind.push_back(rel_t);
        by_x.push_back(small_x);
        by_x.push_back(big_x);
    }

    // 2. One call per case: kvt with its default step, the peers.
    std::vector<Tally> peers;
    Tally d_c{"kvt::deriv_central(f, x), default step", {}}, d_f{"kvt::deriv_forward(f, x), default step", {}},
        d_b{"kvt::deriv_backward(f, x), default step", {}};
    Tally b2{"Boost finite_difference_derivative, order 2", {}}, b4{"Boost, order 4", {}},
        b6{"Boost, order 6", {}}, b8{"Boost, order 8", {}};
    Tally tb{"3-point central, textbook step", {}, false};
    for_each_case(xs, [&](const Fn &fn, double x, double truth) {
            d_c.s.push_back(measure_kvt(kvt_deriv_central, fn, x, kvt::default_step_central(x), truth));
            d_f.s.push_back(measure_kvt(kvt_deriv_forward, fn, x, kvt::default_step_one_sided(x), truth));
            d_b.s.push_back(measure_kvt(kvt_deriv_backward, fn, x, kvt::default_step_one_sided(x), truth));
            b2.s.push_back(measure_boost<2>(fn, x, truth));
            b4.s.push_back(measure_boost<4>(fn, x, truth));
            b6.s.push_back(measure_boost<6>(fn, x, truth));
            b8.s.push_back(measure_boost<8>(fn, x, truth));
            tb.s.push_back(measure_textbook(fn, x, truth));
    });
    peers = {d_c, d_f, d_b, b2, b4, b6, b8, tb};

    // 3. The default step: h = 2^(e + k) with 2^e <= max(|x|, 1) < 2^(e+1),
    //    swept over k for each rule.
    std::vector<Tally> sweep_c, sweep_f;
    for (int k = -34; k <= -4; k += 2) {
        Tally c{"central, k = " + std::to_string(k), {}}, f{"forward, k = " + std::to_string(k), {}};
        for_each_case(xs, [&](const Fn &fn, double x, double truth) {
            const double h = std::ldexp(1.0, std::ilogb(std::max(std::fabs(x), 1.0)) + k);
            c.s.push_back(measure_kvt(kvt_deriv_central, fn, x, h, truth));
            f.s.push_back(measure_kvt(kvt_deriv_forward, fn, x, h, truth));
        });
        sweep_c.push_back(c);
        sweep_f.push_back(f);
    }

    // 4. Where the estimate understates: smooth functions only (no kink, no
    //    pole near x), by how large |x| is against the step.
    const double bands[] = {0, 1e2, 1e4, 1e6, 1e8, 1e10, INFINITY};
    struct Band { double lo, hi; std::vector<double> over; int covered = 0, n = 0; };
    std::vector<Band> band_c, band_f;
    struct Under { double over; const char *fn, *entry; double x, h, actual, reported; };
    std::vector<Under> worst;
    for (int b = 0; b < 6; ++b) {
        band_c.push_back({bands[b], bands[b + 1], {}});
        band_f.push_back({bands[b], bands[b + 1], {}});
    }
    for_each_step(xs, steps, [&](const Fn &fn, double x, double h, bool, double truth) {
        if (std::string(fn.name) == "|x|" || std::string(fn.name).rfind("near-pole", 0) == 0)
            return;
        const double q = std::fabs(x) / h;
        for (auto [e, bs] : {std::pair{kvt_deriv_central, &band_c}, std::pair{kvt_deriv_forward, &band_f}}) {
            const Sample smp = measure_kvt(e, fn, x, h, truth);
            if (!smp.covered && std::isfinite(smp.over) && q >= 1e6)
                worst.push_back({smp.over, fn.name, e == kvt_deriv_central ? "central" : "forward", x, h,
                                 smp.rel * std::fabs(truth), smp.rel * std::fabs(truth) / smp.over});
            for (Band &b : *bs)
                if (q >= b.lo && q < b.hi) {
                    ++b.n;
                    b.covered += smp.covered;
                    if (!smp.covered)
                        b.over.push_back(smp.over);
                }
        }
    });

    // 5. The adaptive method.
    auto opts = [](int order, int direction, int budget, double rel_tol) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.order = order;
        o.direction = direction;
        o.max_evaluations = budget;
        o.rel_tol = rel_tol;
        return o;
    };
    std::vector<Tally> ad_tuned, ad_untuned, ad_orders;
    auto adaptive_rows = [&](const std::vector<double> &pts, const Fn *fns, std::size_t nf, const char *tag,
                             std::vector<Tally> &into) {
        const struct { const char *name; kvt_deriv_options o; } rows[] = {
            {"central, defaults", opts(1, 0, 0, 0)},
            {"forward", opts(1, 1, 0, 0)},
            {"backward", opts(1, -1, 0, 0)},
            {"central, max_evaluations = 8", opts(1, 0, 8, 0)},
            {"central, rel_tol = 1e-6", opts(1, 0, 0, 1e-6)},
        };
        for (const auto &row : rows) {
            Tally t{std::string("kvt_deriv_adaptive ") + row.name + " (" + tag + ")", {}};
            for (std::size_t i = 0; i < nf; ++i)
                for (double x : pts) {
                    double truth;
                    if (usable(fns[i], x, truth))
                        t.s.push_back(measure_adaptive(fns[i], x, truth, row.o));
                }
            into.push_back(t);
        }
        for (int order : {4, 6}) {
            Tally t{std::string("Boost, order ") + std::to_string(order) + " (" + tag + ")", {}};
            for (std::size_t i = 0; i < nf; ++i)
                for (double x : pts) {
                    double truth;
                    if (usable(fns[i], x, truth))
                        t.s.push_back(order == 4 ? measure_boost<4>(fns[i], x, truth) : measure_boost<6>(fns[i], x, truth));
                }
            into.push_back(t);
        }
    };
    adaptive_rows(xs, functions, sizeof functions / sizeof *functions, "battery", ad_tuned);
    adaptive_rows(untuned_abscissae(), untuned, sizeof untuned / sizeof *untuned, "untuned", ad_untuned);
    for (int order = 1; order <= 4; ++order)
        for (int direction : {0, 1}) {
            Tally t{"order " + std::to_string(order) + (direction ? ", forward" : ", central"), {}};
            for (const Higher &h : higher)
                for (double x : xs) {
                    if (h.positive_only && x <= 0)
                        continue;
                    const double truth = h.d(order, x);
                    if (!std::isfinite(truth) || std::fabs(truth) < 1e-300 || std::fabs(truth) > 1e300)
                        continue;
                    const Fn fn{h.name, h.f, nullptr, false};
                    t.s.push_back(measure_adaptive(fn, x, truth, opts(order, direction, 0, 0)));
                }
            ad_orders.push_back(t);
        }

    // Named cases from the targets.
    struct Named { std::string what; double value, truth; int evals; double abserr; };
    std::vector<Named> named;
    {
        auto g = [](double t) { return std::exp(t) / (std::sin(t) - t * t); };
        for (int budget : {10, 0}) {
            kvt_deriv_options o = opts(1, 0, budget, 0);
            const kvt::derivative_result d = kvt::derivative(g, 1.0, o);
            named.push_back({"e^x/(sin x - x^2) at 1, max_evaluations = " + std::to_string(budget), d.value,
                             140.73773557129658, d.evaluations, d.abserr});
        }
        kvt_deriv_options o = opts(1, 0, 10, 0);
        o.step = 0x1p-6;
        const kvt::derivative_result d = kvt::derivative(g, 1.0, o);
        named.push_back({"e^x/(sin x - x^2) at 1, max_evaluations = 10, step = 2^-6", d.value,
                         140.73773557129658, d.evaluations, d.abserr});
        for (double x : {1e-6, 1e-3}) {
            kvt_deriv_options b = opts(1, 0, 0, 0);
            b.lower = 0;
            const kvt::derivative_result s1 = kvt::derivative([](double t) { return std::sqrt(t); }, x, b);
            named.push_back({"sqrt' at " + std::to_string(x) + ", lower = 0", s1.value, 0.5 / std::sqrt(x),
                             s1.evaluations, s1.abserr});
            const kvt::derivative_result l1 = kvt::derivative([](double t) { return std::log(t); }, x, b);
            named.push_back({"log' at " + std::to_string(x) + ", lower = 0", l1.value, 1 / x, l1.evaluations,
                             l1.abserr});
        }
    }

    // Where the adaptive method understates, on both sets.
    struct Miss { const char *fn; const char *set; double x, rel, actual, reported; };
    std::vector<Miss> misses;
    for (const auto &[fns, nf, pts, set] :
         {std::tuple{functions, sizeof functions / sizeof *functions, xs, "battery"},
          std::tuple{untuned, sizeof untuned / sizeof *untuned, untuned_abscissae(), "untuned"}})
        for (std::size_t i = 0; i < nf; ++i)
            for (double x : pts) {
                double truth;
                if (!usable(fns[i], x, truth))
                    continue;
                const Sample smp = measure_adaptive(fns[i], x, truth, opts(1, 0, 0, 0));
                if (!smp.covered)
                    misses.push_back({fns[i].name, set, x, smp.rel, smp.rel * std::fabs(truth),
                                      smp.rel * std::fabs(truth) / smp.over});
            }

    FILE *out = std::fopen((dir + "/tables.md").c_str(), "w");
    if (!out) {
        std::perror("tables.md");
        return 1;
    }
    std::size_t cases = 0;
    for_each_case(xs, [&](const Fn &, double, double) { ++cases; });
    std::fprintf(out, "%zu functions, %zu (function, x) cases, %zu steps each for kvt.\n\n",
                 sizeof functions / sizeof *functions, cases, 2 * steps.size());
    std::fprintf(out, "### One call per case\n\n");
    print_table(out, peers);
    std::fprintf(out, "\n### kvt over the whole step grid\n\n");
    print_table(out, grid);
    std::fprintf(out, "\n### Absolute against relative steps\n\n");
    print_table(out, by_kind);
    std::fprintf(out, "\n### Coverage when |x| is large against the step\n\n");
    print_table(out, by_x);
    std::fprintf(out, "\n### Smooth functions: coverage by |x| / h\n\n"
                      "| \\|x\\| / h | central cases | central coverage | central actual/reported when "
                      "under (median) | forward cases | forward coverage | forward actual/reported when "
                      "under (median) |\n|---|---|---|---|---|---|---|\n");
    for (std::size_t b = 0; b < band_c.size(); ++b) {
        char range[48];
        if (std::isinf(band_c[b].hi))
            std::snprintf(range, sizeof range, ">= %.0e", band_c[b].lo);
        else
            std::snprintf(range, sizeof range, "%.0e to %.0e", band_c[b].lo, band_c[b].hi);
        std::fprintf(out, "| %s | %d | %.1f %% | %.3g | %d | %.1f %% | %.3g |\n", range, band_c[b].n,
                     100.0 * band_c[b].covered / std::max(band_c[b].n, 1), percentile(band_c[b].over, 0.5),
                     band_f[b].n, 100.0 * band_f[b].covered / std::max(band_f[b].n, 1),
                     percentile(band_f[b].over, 0.5));
    }
    std::sort(worst.begin(), worst.end(), [](const Under &a, const Under &b) { return a.over > b.over; });
    std::fprintf(out, "\nLargest understatements with |x| / h >= 1e6 (smooth functions):\n\n| function | rule | x | h | actual "
                      "| reported | actual/reported |\n|---|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < worst.size() && i < 8; ++i)
        std::fprintf(out, "| %s | %s | %.3g | %.3g | %.3g | %.3g | %.3g |\n", md(worst[i].fn).c_str(), worst[i].entry,
                     worst[i].x, worst[i].h, worst[i].actual, worst[i].reported, worst[i].over);
    std::fprintf(out, "\n### The adaptive method, order 1, on the battery (its constants were chosen here)\n\n");
    print_adaptive(out, ad_tuned);
    std::fprintf(out, "\n### The adaptive method, order 1, on cases not used in tuning\n\n");
    print_adaptive(out, ad_untuned);
    std::fprintf(out, "\n### The adaptive method, orders 1 to 4 (exp, sin, log, 1/x, exp(-x/2) at the battery's abscissae)\n\n");
    print_adaptive(out, ad_orders);
    std::fprintf(out, "\n### Named cases\n\n| case | estimate | relative error | reported error | evaluations |\n"
                      "|---|---|---|---|---|\n");
    for (const Named &n : named)
        std::fprintf(out, "| %s | %.17g | %.2e | %.2e | %d |\n", md(n.what).c_str(), n.value,
                     std::fabs(n.value - n.truth) / std::fabs(n.truth), n.abserr, n.evals);
    std::fprintf(out, "\n### Every case where the adaptive method (defaults) understates\n\n"
                      "| function | set | x | relative error | actual | reported |\n|---|---|---|---|---|---|\n");
    for (const Miss &m : misses)
        std::fprintf(out, "| %s | %s | %.3g | %.2e | %.3g | %.3g |\n", md(m.fn).c_str(), m.set, m.x, m.rel,
                     m.actual, m.reported);
    if (misses.empty())
        std::fprintf(out, "| (none) | | | | | |\n");
    std::fprintf(out, "\n### Default step sweep, h = 2^(ilogb(max(|x|,1)) + k)\n\n");
    print_table(out, sweep_c);
    std::fprintf(out, "\n");
    print_table(out, sweep_f);
    std::fclose(out);

    // 4. Error against step for a few functions, for the plot: per step the
    //    refined result's actual and reported error for each entry point,
    //    the central and forward first pass alone (actual error), and a
    //    marker where a result is not finite (its error cannot be drawn).
    //    The default steps go to error-vs-step.steps.gp; how often the
    //    central rule refines left of 1e-8 goes to error-vs-step.md.
    FILE *dat = std::fopen((dir + "/error-vs-step.dat").c_str(), "w");
    FILE *steps_gp = std::fopen((dir + "/error-vs-step.steps.gp").c_str(), "w");
    if (!dat || !steps_gp) {
        std::perror("error-vs-step.dat");
        return 1;
    }
    const struct { const char *title; const Fn *fn; double x; } curves[] = {
        {"sin at x = 1", &functions[3], 1.0},
        {"exp at x = 10", &functions[1], 10.0},
        {"sqrt at x = 0.01", &functions[5], 0.01},
        {"x^3 - 2x at x = 1e4", &functions[0], 1e4},
        {"a pole 1e-3 away: 1/(t - 0.999x) at x = 1", &functions[12], 1.0},
        {"a kink: |x| at x = 1e-3", &functions[11], 1e-3},
    };
    std::fprintf(steps_gp, "# written by kvt_accuracy: the default central and one-sided steps per panel\n"
                           "array dstep_c[6]\narray dstep_f[6]\n");
    FILE *fr2 = std::fopen((dir + "/error-vs-step.md").c_str(), "w");
    int panel = 0;
    for (const auto &cv : curves) {
        ++panel;
        std::fprintf(steps_gp, "dstep_c[%d] = %.6e\ndstep_f[%d] = %.6e\n", panel, kvt::default_step_central(cv.x),
                     panel, kvt::default_step_one_sided(cv.x));
        std::fprintf(dat, "# %s\n# h  central_actual central_reported forward_actual forward_reported "
                          "backward_actual backward_reported central_first_pass forward_first_pass "
                          "nan_central nan_forward nan_backward\n", cv.title);
        const double truth = cv.fn->d(cv.x);
        int left = 0, left_refined = 0;
        for (int i = 0; i <= 130; ++i) {
            const double h = std::pow(10.0, -1.0 - i * 0.1);
            std::fprintf(dat, "%.6e", h);
            bool nan[3];
            int k = 0;
            for (const auto &e : entries) {
                Counted c{cv.fn, cv.x, 0};
                const kvt_function f = {counted, &c};
                double r, a;
                e.e(&f, cv.x, h, &r, &a);
                nan[k++] = !std::isfinite(r) || !std::isfinite(a);
                std::fprintf(dat, " %.6e %.6e", std::fabs(r - truth), a);
                if (e.e == kvt_deriv_central && h < 1e-8) {
                    ++left;
                    left_refined += c.n == 8;
                }
            }
            for (entry_fn e : {kvt_deriv_central, kvt_deriv_forward}) {
                FirstPass fp{cv.fn, cv.x, 0};
                const kvt_function g = {first_pass_only, &fp};
                double r1, a1;
                e(&g, cv.x, h, &r1, &a1);
                std::fprintf(dat, " %.6e", std::fabs(r1 - truth));
            }
            for (bool b : nan)
                std::fprintf(dat, " %s", b ? "1" : "nan");
            std::fprintf(dat, "\n");
        }
        std::fprintf(dat, "\n\n");
        if (fr2)
            std::fprintf(fr2, "- %s: the central rule refines at %d of its %d steps below 1e-8.\n", cv.title,
                         left_refined, left);
    }
    if (fr2)
        std::fclose(fr2);
    std::fclose(steps_gp);
    std::fclose(dat);

    // 6. Accuracy against evaluations: every method's median and 95th
    //    percentile relative error over the battery (one call per case)
    //    against its mean evaluations per call; the adaptive method as a
    //    curve over max_evaluations, and once at its defaults.
    FILE *ev = std::fopen((dir + "/error-vs-evaluations.dat").c_str(), "w");
    if (!ev) {
        std::perror("error-vs-evaluations.dat");
        return 1;
    }
    auto summary = [&](const Tally &t) {
        std::vector<double> rel;
        double evals = 0;
        for (const Sample &s : t.s) {
            rel.push_back(s.rel);
            evals += s.evals;
        }
        std::fprintf(ev, "%.4f %.6e %.6e \"%s\"\n", evals / static_cast<double>(t.s.size()),
                     percentile(rel, 0.5), percentile(rel, 0.95), t.name.c_str());
    };
    auto adaptive_tally = [&](const kvt_deriv_options &o) {
        Tally t{"", {}};
        for_each_case(xs, [&](const Fn &fn, double x, double truth) { t.s.push_back(measure_adaptive(fn, x, truth, o)); });
        return t;
    };
    const struct { const char *name; int direction; std::vector<int> budgets; } curves_ev[] = {
        {"kvt adaptive, central, max_evaluations = 3 ... 41", 0, {3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 32, 41}},
        {"kvt adaptive, forward, max_evaluations = 3 ... 21", 1, {3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 21}},
    };
    for (const auto &cv : curves_ev) {
        std::fprintf(ev, "# %s\n# evaluations median p95 label\n", cv.name);
        for (int b : cv.budgets) {
            Tally t = adaptive_tally(opts(1, cv.direction, b, 0));
            t.name = "max_evaluations = " + std::to_string(b);
            summary(t);
        }
        std::fprintf(ev, "\n\n");
    }
    std::fprintf(ev, "# single points\n# evaluations median p95 label\n");
    Tally ad_default = adaptive_tally(opts(1, 0, 0, 0)), ad_tol = adaptive_tally(opts(1, 0, 0, 1e-6));
    ad_default.name = "kvt adaptive, defaults";
    ad_tol.name = "kvt adaptive, rel_tol = 1e-6";
    for (const Tally *t : {&ad_default, &ad_tol, &peers[0], &peers[1], &peers[3], &peers[4], &peers[5], &peers[6], &peers[7]})
        summary(*t);
    std::fclose(ev);
    // 7. The complex step on e^x / (cos^3 x + sin^3 x) at the integers of
    //    [-100, 100], against mpmath's values (report/data), in ulps; and
    //    non-analytic code, where it fails silently.
    FILE *mv = std::fopen((dir + "/multivariate.md").c_str(), "w");
    if (!mv) {
        std::perror("multivariate.md");
        return 1;
    }
    multivariate_report(mv);
    std::fclose(mv);
    FILE *fr = std::fopen((dir + "/fixed-rules.md").c_str(), "w");
    if (!fr) {
        std::perror("fixed-rules.md");
        return 1;
    }
    fixed_rule_report(fr, xs, steps);
    std::fclose(fr);
    FILE *ck = std::fopen((dir + "/check.md").c_str(), "w");
    if (!ck) {
        std::perror("check.md");
        return 1;
    }
    check_report(ck);
    std::fclose(ck);
    FILE *cs = std::fopen((dir + "/complex-step.md").c_str(), "w");
    if (!cs) {
        std::perror("complex-step.md");
        return 1;
    }
    complex_step_report(cs);
    std::fclose(cs);
    std::printf("wrote %s/tables.md, %s/complex-step.md, %s/error-vs-step.dat and %s/error-vs-evaluations.dat\n",
                dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
    return 0;
}

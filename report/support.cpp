// SPDX-License-Identifier: MIT
// The accuracy report's shared battery, measurements and tables (support.hpp).
#include "support.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace report {

// Holds tables of test functions with their derivatives in closed form, and turns one call of a
// differentiation method into a Sample and lists of Samples into a Markdown table. A case starts
// in usable, which supplies the true derivative or rejects the point. A measure function then runs
// one method there and compares its result with that truth. For the kvt entry points, a Counted
// record travels through the callback's void pointer, carrying the function, the abscissa and the
// evaluation count. print_table finally reduces each Tally to one row.
double sq(double t) { return t * t; }

const std::vector<Fn> functions = {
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

// x log(1+x) is marked positive-only, which also drops abscissae in (-1, 0) where it is defined.
// cosh/(2+sin) overflows at x = 7000, and usable then drops the case.
const std::vector<Fn> untuned = {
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


namespace {
// Gives 1 for k = 0, which the first derivative of log needs. The product is kept in a double.
double factorial(int k) { double r = 1; for (int i = 2; i <= k; ++i) r *= i; return r; }
} // namespace
// The sign comes from the parity of k: for log, k = 2 gives -1!/x^2; for 1/x, k = 3 gives -3!/x^4.
// The derivatives of sin repeat with period 4, so k = 2 picks -sin x.
const std::vector<Higher> higher = {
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

// Zero is never among the values, so steps relative to |x| do not vanish. The defaults give 26
// points, from +-1.3e-6 to +-1.3e6.
std::vector<double> abscissae(double mantissa, int kmax)
{
    std::vector<double> xs;
    for (int k = -kmax; k <= kmax; ++k)
        for (double s : {1.0, -1.0})
            xs.push_back(s * mantissa * std::pow(10.0, k));
    return xs;
}

std::vector<double> untuned_abscissae() { return abscissae(0.7, 5); }

std::vector<double> step_grid()
{
    std::vector<double> steps;
    for (int k = 1; k <= 10; ++k)
        steps.push_back(std::pow(10.0, -k));
    return steps;
}

// Nearest rank, without interpolation; p is a fraction, not a percentage. v is a copy, so sorting
// leaves the caller's order alone. Infinite errors sort last, but a NaN would break the ordering,
// which is why the measure functions store INFINITY for a non-finite result.
double percentile(std::vector<double> v, double p)
{
    // Must come first: on an empty vector the unsigned v.size() - 1 would wrap around.
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // Adding 0.5 before truncating rounds to the nearest index: 26 values at p = 0.95 give 24.25,
    // so index 24, the second largest.
    const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Unlike !=, this tells 0.0 from -0.0 and treats two NaNs with the same bits as equal.
bool kvt_test_bits_differ(double a, double b)
{
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua != ub;
}

double counted(double t, void *p)
{
    Counted *c = static_cast<Counted *>(p);
    ++c->n;
    return c->fn->f(t, c->x);
}

// truth must be finite and nonzero, as usable ensures. The outcome is judged from r and a alone. A
// NaN in either makes a >= actual false, so the case counts as not covered.
Sample measure_kvt(entry_fn e, const Fn &fn, double x, double h, double truth)
{
    Counted c{&fn, x, 0};
    const kvt_function f = {counted, &c};
    double r, a;
    e(&f, x, h, &r, &a);
    const double actual = std::fabs(r - truth);
    // Large x is judged by the ratio to the step: x = 1.3 with h = 1e-6 gives 1.3e6 and qualifies,
    // h = 1e-5 does not.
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
    // The floor keeps an exact result from dividing by zero: truth 2, actual 0 and a = 2^-50 give
    // 2^-50 / 2^-52 = 4.
    smp.tight = a / std::max(actual, 0x1p-53 * std::fabs(truth));
    return smp;
}

// Near zero the step does not shrink with x: at 1.3e-6 it is about 6.1e-6, so log gets a negative
// argument and the NaN counts as an infinite error. There is no error estimate, hence the NAN and
// false; a Tally with has_estimate false prints "(none)" for coverage.
Sample measure_textbook(const Fn &fn, double x, double truth)
{
    // volatile forces the sum to be stored as a double, so the h taken from it is the step really
    // made, not the one asked for.
    volatile double xph = x + std::cbrt(0x1p-52) * std::max(std::fabs(x), 1.0);
    const double h = xph - x;
    const double r = (fn.f(x + h, x) - fn.f(x - h, x)) / (2 * h);
    const double actual = std::fabs(r - truth);
    return {std::isfinite(r) ? actual / std::fabs(truth) : INFINITY, NAN, false, std::isfinite(r), false, 2};
}

kvt_deriv_options opts(int order, int direction, int budget, double rel_tol)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.order = order;
    o.direction = direction;
    o.max_evaluations = budget;
    o.rel_tol = rel_tol;
    return o;
}

std::string md(const std::string &text)
{
    std::string r;
    for (char c : text)
        r += c == '|' ? std::string("\\|") : std::string(1, c);
    return r;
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
        // A double, so the shares below are not integer divisions. An empty tally gives 0/0, and
        // its row shows NaN.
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

// truth stays untouched when the sign test rejects x, but is written before the other tests, so
// use it only after true. The lower limit keeps relative errors from dividing by zero: exp(-x^2)
// at x = 130 underflows and is dropped.
bool usable(const Fn &fn, double x, double &truth)
{
    if (fn.positive_only && x <= 0)
        return false;
    truth = fn.d(x);
    const double v = fn.f(x, x);
    return std::isfinite(truth) && std::isfinite(v) && std::fabs(truth) >= 1e-300;
}

// Truncates an existing file and does not create dir. The caller closes the returned file.
FILE *open_output(const std::string &dir, const char *name)
{
    FILE *f = std::fopen((dir + "/" + name).c_str(), "w");
    if (!f)
        std::perror(name);
    return f;
}

} // namespace report

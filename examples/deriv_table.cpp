// SPDX-License-Identifier: MIT
// A tour of kvt_deriv: familiar functions, all three rules, and how the
// reported error compares with the actual one.
#include <cmath>
#include <cstdio>

#include <kvt_deriv.h>
#include <kvt_deriv.hpp>

namespace {

// The caller's data travels through params; here it counts evaluations.
struct Counted {
    double (*fn)(double);
    int calls;
};

double through_counter(double x, void *params)
{
    Counted *c = static_cast<Counted *>(params);
    ++c->calls;
    return c->fn(x);
}

double poly(double x) { return ((3 * x - 2) * x + 0.5) * x * x - 2 * x + 1; }  // 3x^4 - 2x^3 + x^2/2 - 2x + 1
double dpoly(double x) { return ((12 * x - 6) * x + 1) * x - 2; }
double inv(double x) { return 1 / x; }
double dinv(double x) { return -1 / (x * x); }
double dsqrt(double x) { return 0.5 / std::sqrt(x); }
double dlog(double x) { return 1 / x; }
double dsin(double x) { return std::cos(x); }
double dexp(double x) { return std::exp(x); }
double dabs(double x) { return x > 0 ? 1 : x < 0 ? -1 : NAN; }
double fabs_(double x) { return std::fabs(x); }
double sin_(double x) { return std::sin(x); }
double exp_(double x) { return std::exp(x); }
double log_(double x) { return std::log(x); }
double sqrt_(double x) { return std::sqrt(x); }

struct Case {
    const char *name;
    double (*fn)(double);
    double (*derivative)(double);
    double x, h;
    const char *note;
};

const Case cases[] = {
    {"sin", sin_, dsin, 1.0, 1e-2, ""},
    {"exp", exp_, dexp, 0.0, 1e-2, ""},
    {"log", log_, dlog, 1.0, 1e-2, ""},
    {"3x^4-2x^3+x^2/2-2x+1", poly, dpoly, 0.5, 1e-1, "degree 4"},
    {"|x|", fabs_, dabs, 0.0, 1e-3, "kink: no derivative"},
    {"1/x", inv, dinv, 1e-3, 1e-2, "h is ten times the distance to the pole"},
    {"sqrt", sqrt_, dsqrt, 1e-2, 2e-2, "domain edge: only forward stays inside"},
};

const struct {
    const char *name;
    int (*entry)(const kvt_function *, double, double, double *, double *);
} rules[] = {
    {"central", kvt_deriv_central},
    {"forward", kvt_deriv_forward},
    {"backward", kvt_deriv_backward},
};

// Non-finite numbers print the same everywhere.
const char *num(char *buf, std::size_t n, const char *fmt, double v)
{
    if (std::isnan(v))
        std::snprintf(buf, n, "%s", "nan");
    else
        std::snprintf(buf, n, fmt, v);
    return buf;
}

} // namespace

int main()
{
    std::printf("%-22s %-8s %6s %6s %23s %9s %10s %9s %5s\n", "function", "rule", "x", "h",
                "estimate", "reported", "true", "actual", "evals");
    for (const Case &c : cases) {
        for (const auto &rule : rules) {
            Counted counted = {c.fn, 0};
            const kvt_function f = {through_counter, &counted};
            double estimate, abserr;
            rule.entry(&f, c.x, c.h, &estimate, &abserr);
            const double truth = c.derivative(c.x);
            char e[32], r[32], t[32], a[32];
            std::printf("%-22s %-8s %6g %6g %23s %9s %10s %9s %5d\n", c.name, rule.name, c.x, c.h,
                        num(e, sizeof e, "%.16e", estimate), num(r, sizeof r, "%.2e", abserr),
                        std::isnan(truth) ? "none" : num(t, sizeof t, "%.4g", truth),
                        num(a, sizeof a, "%.2e", std::fabs(estimate - truth)), counted.calls);
        }
        if (*c.note)
            std::printf("%-22s   (%s)\n", "", c.note);
    }

    // The C++ interface takes any callable; a captured parameter needs no
    // record and no void *.
    const double k = 3;
    const kvt::result d = kvt::derivative_central([k](double t) { return std::sin(k * t); }, 0.5, 1e-2);
    std::printf("\nC++: d/dx sin(3x) at 0.5 = %.16f +- %.1e (true %.16f)\n", d.value, d.abserr,
                k * std::cos(k * 0.5));

    // Nesting: a second derivative as the derivative of a derivative, both
    // with the default step.  x = 0 is a lucky point; at 0.7 nesting is off
    // by 6e-4.  The adaptive method computes second derivatives directly.
    auto first = [](double t) { return kvt::derivative_central(exp_, t).value; };
    kvt::options o;
    o.order = 2;
    for (double x : {0.0, 0.7}) {
        const kvt::result second = kvt::derivative_central(first, x);
        const kvt::result direct = kvt::derivative(exp_, x, o);
        std::printf("C++: d2/dx2 exp(x) at %.1f: nested %.12f +- %.1e, adaptive (order 2) %.12f +- %.1e "
                    "(true %.12f)\n",
                    x, second.value, second.abserr, direct.value, direct.abserr, std::exp(x));
    }
    return 0;
}

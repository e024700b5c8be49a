// SPDX-License-Identifier: MIT
// What the accuracy report's generators share: the battery of functions with
// known derivatives and its abscissae, one measurement per call, the tallies
// and the tables they print.  Each family's generator (fixed_rules.cpp,
// adaptive.cpp, complex_step.cpp, multivariate.cpp, check.cpp) measures its
// entry points with these; accuracy.cpp runs them all.
//
// For each method: median and 95th percentile of the relative error, the
// share of cases whose reported error is at least the actual error
// (coverage), the share of non-finite estimates, evaluations per call.  A
// non-finite estimate counts as an infinite error.  Cases whose true
// derivative or function value is not finite, or whose derivative is below
// 1e-300, are left out.
#ifndef KVT_REPORT_SUPPORT_HPP
#define KVT_REPORT_SUPPORT_HPP

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/math/differentiation/finite_difference.hpp>

#include <kvt_deriv.h>
#include <kvt_deriv.hpp>

namespace report {

// ---- The battery ---------------------------------------------------------

struct Fn {
    const char *name;
    double (*f)(double t, double x);   // x: the abscissa, for functions placed relative to it
    double (*d)(double x);
    bool positive_only;
};

double sq(double t);

// The battery: 17 functions with known derivatives.
extern const std::vector<Fn> functions;

// Cases that played no part in choosing the adaptive method's constants:
// other functions, other abscissae (+-0.7 10^k).
extern const std::vector<Fn> untuned;

// Functions with every derivative in closed form, for orders 2 to 4.
struct Higher {
    const char *name;
    double (*f)(double t, double x);  // as Fn::f
    double (*d)(int k, double x);
    bool positive_only;
};
extern const std::vector<Higher> higher;

// +-mantissa * 10^k for |k| <= kmax: the battery's abscissae (1.3, 6) and
// the untuned set's (0.7, 5).
std::vector<double> abscissae(double mantissa = 1.3, int kmax = 6);
std::vector<double> untuned_abscissae();
// The fixed rules' step grid: 1e-1 ... 1e-10 (absolute, and relative to |x|).
std::vector<double> step_grid();

// ---- One measurement -----------------------------------------------------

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

double percentile(std::vector<double> v, double p);
bool kvt_test_bits_differ(double a, double b);

// f(t) through a record that counts the evaluations.
struct Counted {
    const Fn *fn;
    double x;
    int n;
};
double counted(double t, void *p);

using entry_fn = int (*)(const kvt_function *, double, double, double *, double *);

Sample measure_kvt(entry_fn e, const Fn &fn, double x, double h, double truth);
Sample measure_adaptive(const Fn &fn, double x, double truth, const kvt_deriv_options &o);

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
Sample measure_textbook(const Fn &fn, double x, double truth);

// kvt_deriv_adaptive's options: order, direction, budget, rel_tol, the rest default.
kvt_deriv_options opts(int order, int direction, int budget, double rel_tol);

bool usable(const Fn &fn, double x, double &truth);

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

// ---- Tables --------------------------------------------------------------

// Table cells may not hold a bare '|'.
std::string md(const std::string &text);
// Per method: cases, median and 95th percentile relative error, coverage,
// non-finite share, evaluations per call.
void print_table(FILE *out, const std::vector<Tally> &ts);
// DIR/NAME opened for writing, or NULL after a message.
FILE *open_output(const std::string &dir, const char *name);

// ---- The generators, one per family --------------------------------------

// fixed_rules.cpp: kvt_deriv_central, _forward, _backward.
std::vector<Tally> one_call_per_case(const std::vector<double> &xs);
void fixed_rule_tables(FILE *out, const std::vector<double> &xs, const std::vector<double> &steps,
                       const std::vector<Tally> &peers);
void default_step_sweep(FILE *out, const std::vector<double> &xs);
bool error_vs_step(const std::string &dir);
void fixed_rule_report(FILE *out, const std::vector<double> &xs, const std::vector<double> &steps);
// adaptive.cpp: kvt_deriv_adaptive.
void adaptive_tables(FILE *out, const std::vector<double> &xs);
bool error_vs_evaluations(const std::string &dir, const std::vector<double> &xs, const std::vector<Tally> &peers);
// complex_step.cpp: kvt_deriv_complex_step.
void complex_step_report(FILE *out);
// multivariate.cpp: Jacobians, gradients, Hessians.
void multivariate_report(FILE *out);
// check.cpp: the gradient checker.
void check_report(FILE *out);

} // namespace report

#endif

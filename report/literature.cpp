// SPDX-License-Identifier: MIT
// The adaptive method on a battery from the numerical-differentiation
// literature, kept apart from the sets its constants were chosen on:
// orders 1 to 4, central, forward and backward, at a few points each.  The
// classic hard cases (sqrt near its branch point, exp(-1/x^2), atan(1/x),
// sin(1/x) away from 0, polynomials of high degree, a kink or a jump of f at
// a given distance from x, cancelling formulas at small x) and computed
// functions (an ODE solved by an adaptive Runge-Kutta pair to a tolerance,
// a root found by Newton's method to a tolerance, an adaptive quadrature,
// single-precision evaluation, a linearly interpolated table).  True values
// from mpmath (report/data/literature_truth.py).
//
//   kvt_literature [OUTDIR]   writes the tables to stdout and OUTDIR/literature.md
//
// Per call: whether the reported error covers the actual one, and the
// bound's tightness: the reported error over max(actual error, the best
// fixed step's error, 2^-53 |truth|), the best fixed step being the
// smallest error over the steps 2^0 .. 2^-50 of the plain k-th difference
// and its one Richardson step (central calls: the central ones; one-sided
// calls: those of that side), inside the call's bounds.  A bound within 100
// of that is useful.  Set KVT_LITERATURE_VERBOSE to list every miss.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <kvt_deriv.h>

#ifndef KVT_SOURCE_DIR
#define KVT_SOURCE_DIR "."
#endif

namespace {

// ---- Computed functions ---------------------------------------------------

// y' = -t y, y(0) = 1, solved to time T by the Bogacki-Shampine 3(2) pair
// with step control to a tolerance of 1e-8 (the step sequence depends on T).
double ode(double T)
{
    double t = 0, y = 1, h = T / 8;
    const double tol = 1e-8;
    auto f = [](double s, double v) { return -s * v; };
    double k1 = f(t, y);
    for (int guard = 0; guard < 100000 && t < T; ++guard) {
        if (t + h > T)
            h = T - t;
        const double k2 = f(t + h / 2, y + h / 2 * k1);
        const double k3 = f(t + 3 * h / 4, y + 3 * h / 4 * k2);
        const double yn = y + h * (2 * k1 + 3 * k2 + 4 * k3) / 9;
        const double k4 = f(t + h, yn);
        const double z = y + h * (7 * k1 / 24 + k2 / 4 + k3 / 3 + k4 / 8);
        const double err = std::fabs(yn - z);
        if (err <= tol || h < 1e-12) {
            t = t + h;
            y = yn;
            k1 = k4;
        }
        const double fac = err > 0 ? 0.9 * std::cbrt(tol / err) : 2;
        h = h * std::min(2.0, std::max(0.2, fac));
    }
    return y;
}

// The real root of y^3 + y = p by Newton's method from y = 1, stopped once
// a step is below 1e-10.
double newton(double p)
{
    double y = 1;
    for (int i = 0; i < 100; ++i) {
        const double dy = (y * y * y + y - p) / (3 * y * y + 1);
        y = y - dy;
        if (std::fabs(dy) < 1e-10)
            break;
    }
    return y;
}

// Adaptive Simpson of exp(-s^2) over [0, T] to 1e-9.
double simpson_rec(double a, double b, double fa, double fm, double fb, double whole, double tol, int depth)
{
    const double m = (a + b) / 2, lm = (a + m) / 2, rm = (m + b) / 2;
    const double flm = std::exp(-lm * lm), frm = std::exp(-rm * rm);
    const double left = (m - a) / 6 * (fa + 4 * flm + fm), right = (b - m) / 6 * (fm + 4 * frm + fb);
    if (depth <= 0 || std::fabs(left + right - whole) <= 15 * tol)
        return left + right + (left + right - whole) / 15;
    return simpson_rec(a, m, fa, flm, fm, left, tol / 2, depth - 1) +
           simpson_rec(m, b, fm, frm, fb, right, tol / 2, depth - 1);
}

double simpson(double T)
{
    const double fa = 1, fb = std::exp(-T * T), fm = std::exp(-T * T / 4);
    return simpson_rec(0, T, fa, fm, fb, T / 6 * (fa + 4 * fm + fb), 1e-9, 40);
}

// sin interpolated linearly between its values at j/64.
double table_sin(double t)
{
    const double j = std::floor(t * 64);
    const double a = j / 64, b = (j + 1) / 64;
    const double fa = std::sin(a), fb = std::sin(b);
    return fa + (fb - fa) * ((t - a) * 64);
}

double poly20(double t)
{
    const double t5 = t * t * t * t * t, t11 = t5 * t5 * t;
    return t11 * t5 * t * t * t * t - 3 * t11 + t5;
}

double wilkinson(double t)
{
    double r = 1;
    for (int i = 1; i <= 10; ++i)
        r = r * (t - i / 10.0);
    return r;
}

struct Case {
    const char *name;
    double (*f)(double);
    double lower;  // the domain's lower bound (-inf: none)
};

const Case cases[] = {
    {"sqrt", [](double t) { return std::sqrt(t); }, 0},
    {"exp(-1/x^2)", [](double t) { return std::exp(-1 / (t * t)); }, -HUGE_VAL},
    {"atan(1/x)", [](double t) { return std::atan(1 / t); }, -HUGE_VAL},
    {"sin(1/x)", [](double t) { return std::sin(1 / t); }, -HUGE_VAL},
    {"x^20-3x^11+x^5", poly20, -HUGE_VAL},
    {"prod(x-i/10)", wilkinson, -HUGE_VAL},
    {"e^x+|x-1.0015|", [](double t) { return std::exp(t) + std::fabs(t - 1.0015); }, -HUGE_VAL},
    {"e^x+|x-0.9985|", [](double t) { return std::exp(t) + std::fabs(t - 0.9985); }, -HUGE_VAL},
    {"e^x+|x-1.02|", [](double t) { return std::exp(t) + std::fabs(t - 1.02); }, -HUGE_VAL},
    {"e^x+|x-1.1|", [](double t) { return std::exp(t) + std::fabs(t - 1.1); }, -HUGE_VAL},
    {"cos x+[x>=0.5015]", [](double t) { return std::cos(t) + (t >= 0.5015 ? 1.0 : 0.0); }, -HUGE_VAL},
    {"cos x+[x>=0.497]", [](double t) { return std::cos(t) + (t >= 0.497 ? 1.0 : 0.0); }, -HUGE_VAL},
    {"cos x+[x>=0.55]", [](double t) { return std::cos(t) + (t >= 0.55 ? 1.0 : 0.0); }, -HUGE_VAL},
    {"(1-cos x)/x^2", [](double t) { return (1 - std::cos(t)) / (t * t); }, -HUGE_VAL},
    {"(e^x-1-x)/x^2", [](double t) { return (std::exp(t) - 1 - t) / (t * t); }, -HUGE_VAL},
    {"sinf", [](double t) { return static_cast<double>(std::sin(static_cast<float>(t))); }, -HUGE_VAL},
    {"ode exp(-t^2/2)", ode, -HUGE_VAL},
    {"newton x^3+x=p", newton, -HUGE_VAL},
    {"simpson erf", simpson, -HUGE_VAL},
    {"tan", [](double t) { return std::tan(t); }, -HUGE_VAL},
    {"1/(1+25x^2)", [](double t) { return 1 / (1 + 25 * t * t); }, -HUGE_VAL},
    {"tgamma", [](double t) { return std::tgamma(t); }, -HUGE_VAL},
    {"erf", [](double t) { return std::erf(t); }, -HUGE_VAL},
    {"j0", [](double t) { return std::cyl_bessel_j(0.0, std::fabs(t)); }, -HUGE_VAL},
    {"x^x", [](double t) { return std::pow(t, t); }, 0},
    {"log", [](double t) { return std::log(t); }, 0},
    {"table sin", table_sin, -HUGE_VAL},
};

// The computed functions: the ones whose values carry more than their own
// rounding (a tolerance, single precision, a table, cancellation).
bool computed(const std::string &name)
{
    return name == "sinf" || name.rfind("ode", 0) == 0 || name.rfind("newton", 0) == 0 ||
           name.rfind("simpson", 0) == 0 || name == "table sin" || name[0] == '(';
}

struct Calls {
    double (*f)(double);
    long n = 0;
};

double call(double t, void *p)
{
    Calls *c = static_cast<Calls *>(p);
    ++c->n;
    return c->f(t);
}

double binom(int k, int i)
{
    double c = 1;
    for (int j = 0; j < i; ++j)
        c = c * (k - j) / (j + 1);
    return c;
}

// The plain k-th difference at step h: central (offsets (2i - k) h / 2 ...
// scaled so that the outermost is k h / 2 ... written as the library's:
// offsets (2i - k) h over (2h)^k), or one-sided (offsets dir i h over
// (dir h)^k).  NaN when a sample leaves the domain.
double difference(double (*f)(double), double x, int k, int dir, double h, double lower)
{
    double s = 0;
    for (int i = 0; i <= k; ++i) {
        const double m = dir == 0 ? 2 * i - k : dir * i;
        const double t = x + m * h;
        if (t < lower)
            return NAN;
        const double w = ((k - i) & 1) ? -binom(k, i) : binom(k, i);
        s += w * f(t);
    }
    return s / std::pow(dir == 0 ? 2 * h : dir * h, k);
}

// The smallest error a fixed step attains, taken over two neighbouring steps
// (the larger of the two errors), so that a step whose error vanishes by
// chance does not set the mark.
double best_fixed(double (*f)(double), double x, int k, int dir, double lower, double truth)
{
    double best = INFINITY;
    const int p = dir == 0 ? 2 : 1;
    double plain_before = NAN, rich_before = NAN;
    for (int q = 0; q <= 50; ++q) {
        const double h = std::ldexp(1.0, -q);
        const double a = difference(f, x, k, dir, h, lower), b = difference(f, x, k, dir, h / 2, lower);
        const double plain = std::isfinite(a) ? std::fabs(a - truth) : NAN;
        const double rich =
            std::isfinite(a) && std::isfinite(b) ? std::fabs(b + (b - a) / (std::ldexp(1.0, p) - 1) - truth) : NAN;
        if (!std::isnan(plain) && !std::isnan(plain_before))
            best = std::min(best, std::max(plain, plain_before));
        if (!std::isnan(rich) && !std::isnan(rich_before))
            best = std::min(best, std::max(rich, rich_before));
        plain_before = plain;
        rich_before = rich;
    }
    return best;
}

struct Tally {
    int calls = 0, covered = 0, useful = 0, wrong = 0, tight_enough = 0;
    std::vector<double> tight;
};

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : "";
    std::ifstream in(std::string(KVT_SOURCE_DIR) + "/report/data/literature_truth.txt");
    if (!in) {
        std::fprintf(stderr, "kvt_literature: cannot read report/data/literature_truth.txt\n");
        return 1;
    }
    const bool verbose = std::getenv("KVT_LITERATURE_VERBOSE") != nullptr;
    std::map<std::string, Tally> by_kind;  // "order k, direction" and "computed"
    std::vector<std::string> order_rows;
    std::string line;
    int misses = 0;
    std::ostringstream miss_rows;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::string name, xs, ks, vs;
        std::getline(ls, name, '\t');
        std::getline(ls, xs, '\t');
        std::getline(ls, ks, '\t');
        std::getline(ls, vs, '\t');
        const double x = std::strtod(xs.c_str(), nullptr), truth = std::strtod(vs.c_str(), nullptr);
        const int k = std::atoi(ks.c_str());
        const Case *c = nullptr;
        for (const Case &cc : cases)
            if (name == cc.name)
                c = &cc;
        if (!c) {
            std::fprintf(stderr, "kvt_literature: no function %s\n", name.c_str());
            return 1;
        }
        for (int d : {0, 1, -1}) {
            Calls calls{c->f};
            kvt_function fn = {&call, &calls};
            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
            o.order = k;
            o.direction = d;
            o.lower = c->lower;
            double r, e;
            const int st = kvt_deriv_adaptive(&fn, x, &o, &r, &e);
            const double actual = std::fabs(r - truth);
            // The side the call sampled: a central stencil with no room turns one-sided.
            double fixed = best_fixed(c->f, x, k, d, c->lower, truth);
            if (d == 0 && !std::isfinite(fixed))
                fixed = best_fixed(c->f, x, k, 1, c->lower, truth);
            const double floor = std::max(std::max(actual, fixed), 0x1p-53 * std::fabs(truth));
            const bool covered = e >= actual;
            const double tight = e / floor;
            const bool close = tight <= 100;
            const bool useful = covered && close;
            const char *dn = d == 0 ? "central" : d > 0 ? "forward" : "backward";
            const std::string key = "order " + std::to_string(k) + ", " + dn;
            if (!by_kind.count(key) && !computed(name))
                order_rows.push_back(key);
            const bool comp = computed(name);
            for (const std::string &kk : {comp ? std::string("computed") : key, std::string(comp ? "" : "analytic")}) {
                if (kk.empty())
                    continue;
                Tally &t = by_kind[kk];
                ++t.calls;
                t.covered += covered;
                t.useful += useful;
                t.tight_enough += close;
                t.wrong += !covered && actual > 1e-8 * std::fabs(truth);
                t.tight.push_back(std::isfinite(tight) ? tight : 1e300);
            }
            if (!useful) {
                ++misses;
                char buf[512];
                std::snprintf(buf, sizeof buf, "| %s | %s | %d | %s | %.3g | %.3g | %.3g | %s | %ld |\n", name.c_str(),
                              xs.c_str(), k, dn, actual, e, fixed, kvt_deriv_strerror(st), calls.n);
                miss_rows << buf;
                if (verbose)
                    std::fprintf(stderr, "%s", buf);
            }
        }
    }
    std::ostringstream out;
    out << "| cases | calls | coverage | bound within 100x of max(actual, best fixed step) | both | "
           "confident wrong | reported / max(actual, best fixed) (median) |\n|---|---|---|---|---|---|---|\n";
    order_rows.push_back("analytic");  // the rows above: analytic functions only
    order_rows.push_back("computed");
    for (const std::string &key : order_rows) {
        Tally &t = by_kind[key];
        std::sort(t.tight.begin(), t.tight.end());
        char buf[256];
        std::snprintf(buf, sizeof buf, "| %s | %d | %d (%.1f %%) | %d (%.1f %%) | %d (%.1f %%) | %d | %.3g |\n",
                      key.c_str(), t.calls, t.covered, 100.0 * t.covered / t.calls, t.tight_enough,
                      100.0 * t.tight_enough / t.calls, t.useful, 100.0 * t.useful / t.calls, t.wrong,
                      t.tight[t.tight.size() / 2]);
        out << buf;
    }
    out << "\nCalls whose bound fails to cover, or is more than 100 times max(actual, best fixed):\n\n"
           "| function | x | order | direction | actual | reported | best fixed | status | evaluations |\n"
           "|---|---|---|---|---|---|---|---|---|\n"
        << miss_rows.str();
    if (misses == 0)
        out << "| (none) | | | | | | | | |\n";
    std::fputs(out.str().c_str(), stdout);
    if (!dir.empty()) {
        std::ofstream md(dir + "/literature.md");
        md << out.str();
    }
    return 0;
}

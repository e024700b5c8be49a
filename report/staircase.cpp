// SPDX-License-Identifier: MIT
// Functions on a grid (staircases): kvt_deriv_adaptive on values printed
// with %.Nf and read back, a quantised sensor model and a Monte-Carlo
// digital option priced with a fixed seed, against the slope of the smooth
// function behind them.
//
//   kvt_staircase [OUTDIR]   writes the table to stdout and OUTDIR/staircase.md
//
// Two sets of cases, kept apart: the tuning set (sin, x e^-x, log(1 + x^2)
// printed with %.4f, %.6f, %.8f, %.10f, %.12f at 40 points each) on which
// the method's constants were chosen, and the judging set (other functions,
// other quanta, other points; the sensor and the option) that was only
// measured.  Per call: confident wrong = status OK with the actual error
// above 10 times the reported one; covered = actual error <= reported
// error; otherwise the status is not OK (ETOL).  Each case also runs with
// the noise told (noise_abs = quantum / sqrt(12)).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kvt_deriv.h>

namespace {

struct Smooth {
    const char *name;
    double (*g)(double);
    double (*d)(double);
};

const Smooth tune_fns[] = {
    {"sin", [](double t) { return std::sin(t); }, [](double x) { return std::cos(x); }},
    {"x e^-x", [](double t) { return t * std::exp(-t); }, [](double x) { return (1 - x) * std::exp(-x); }},
    {"log(1+x^2)", [](double t) { return std::log1p(t * t); }, [](double x) { return 2 * x / (1 + x * x); }},
};
const Smooth judge_fns[] = {
    {"cos", [](double t) { return std::cos(t); }, [](double x) { return -std::sin(x); }},
    {"atan", [](double t) { return std::atan(t); }, [](double x) { return 1 / (1 + x * x); }},
    {"e^(x/3)", [](double t) { return std::exp(t / 3); }, [](double x) { return std::exp(x / 3) / 3; }},
    {"sqrt(1+x)", [](double t) { return std::sqrt(1 + t); }, [](double x) { return 0.5 / std::sqrt(1 + x); }},
};

// A case: a staircase function and its smooth slope at x.
struct Case {
    std::string set, family;
    double (*fn)(double, void *);
    void *params;
    double x, truth, quantum;
};

struct Printed {
    const Smooth *g;
    int digits;
};

double printed(double t, void *p)
{
    const Printed *q = static_cast<const Printed *>(p);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", q->digits, q->g->g(t));
    return std::strtod(buf, nullptr);
}

// A sensor: a 12-bit (or 16-bit) converter over [-2, 2] of a smooth model.
struct Sensor {
    double q;
};
double sensor_model(double t)
{
    return 1.5 * std::tanh(0.8 * (t - 0.3)) + 0.1 * t;
}
double sensor_slope(double x)
{
    const double c = std::cosh(0.8 * (x - 0.3));
    return 1.2 / (c * c) + 0.1;
}
double sensor(double t, void *p)
{
    const double q = static_cast<const Sensor *>(p)->q;
    return q * std::nearbyint(sensor_model(t) / q);
}

// A digital call paying 1 at T when S_T > K, priced by Monte Carlo with a
// fixed seed (the same normals at every S): a staircase in S of height
// e^-rT / paths.
struct Option {
    std::vector<double> z;
    double K, r, sigma, T;
};
double digital(double S, void *p)
{
    const Option *o = static_cast<const Option *>(p);
    const double drift = (o->r - 0.5 * o->sigma * o->sigma) * o->T, vol = o->sigma * std::sqrt(o->T);
    long in = 0;
    for (double z : o->z)
        in += S * std::exp(drift + vol * z) > o->K;
    return std::exp(-o->r * o->T) * static_cast<double>(in) / static_cast<double>(o->z.size());
}
double digital_delta(const Option &o, double S)
{
    const double vol = o.sigma * std::sqrt(o.T);
    const double d2 = (std::log(S / o.K) + (o.r - 0.5 * o.sigma * o.sigma) * o.T) / vol;
    return std::exp(-o.r * o.T) * std::exp(-0.5 * d2 * d2) / (std::sqrt(2 * M_PI) * S * vol);
}

std::vector<double> normals(std::size_t n, unsigned long long seed)
{
    std::vector<double> z;
    z.reserve(n);
    while (z.size() < n) {  // Box-Muller on a 64-bit LCG: fixed bits everywhere
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u1 = (static_cast<double>(seed >> 11) + 0.5) * 0x1p-53;
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u2 = static_cast<double>(seed >> 11) * 0x1p-53;
        const double r = std::sqrt(-2 * std::log(u1));
        z.push_back(r * std::cos(2 * M_PI * u2));
        if (z.size() < n)
            z.push_back(r * std::sin(2 * M_PI * u2));
    }
    return z;
}

struct Tally {
    int calls = 0, ok = 0, covered = 0, confident_wrong = 0, not_ok_uncovered = 0;
    double worst = 0;  // the largest actual / reported error among OK calls
    long evals = 0;
};

void run(const Case &c, bool told, Tally &t, bool verbose)
{
    kvt_function f = {c.fn, c.params};
    kvt_deriv_report rep;
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.report = &rep;
    if (told)
        o.noise_abs = c.quantum / std::sqrt(12.0);
    double r = 0, e = 0;
    const int st = kvt_deriv_adaptive(&f, c.x, &o, &r, &e);
    const double err = std::fabs(r - c.truth);
    ++t.calls;
    t.evals += rep.evaluations;
    const bool cov = err <= e;
    t.ok += st == KVT_DERIV_OK;
    t.covered += cov;
    if (st == KVT_DERIV_OK && err > 10 * e)
        ++t.confident_wrong;
    if (st != KVT_DERIV_OK && !cov)
        ++t.not_ok_uncovered;
    if (st == KVT_DERIV_OK && std::isfinite(err / e))
        t.worst = std::fmax(t.worst, e > 0 ? err / e : INFINITY);
    if (verbose && ((st == KVT_DERIV_OK && !cov) || std::getenv("KVT_STAIRCASE_ALL")))
        std::printf("  %s %s x=%.17g told=%d: %.17g +- %.3g (truth %.17g, err %.3g) status %d step %.3g noise %.3g evals %ld\n",
                    c.set.c_str(), c.family.c_str(), c.x, told, r, e, c.truth, err, st, rep.step, rep.noise,
                    rep.evaluations);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Case> cases;
    std::vector<Printed> pr;
    pr.reserve(64);
    const int tune_digits[] = {4, 6, 8, 10, 12};
    const int judge_digits[] = {3, 5, 7, 9, 11};
    for (const Smooth &g : tune_fns)
        for (int d : tune_digits)
            pr.push_back({&g, d});
    for (const Smooth &g : judge_fns)
        for (int d : judge_digits)
            pr.push_back({&g, d});
    std::size_t i = 0;
    for (const Smooth &g : tune_fns)
        for (int d : tune_digits) {
            Printed *p = &pr[i++];
            for (int j = 0; j < 40; ++j) {
                const double x = 0.1 + 0.075 * j;  // 0.1 .. 3.025
                char fam[64];
                std::snprintf(fam, sizeof fam, "%%.%df %s", d, g.name);
                cases.push_back({"tune", fam, printed, p, x, g.d(x), std::pow(10.0, -d)});
            }
        }
    for (const Smooth &g : judge_fns)
        for (int d : judge_digits) {
            Printed *p = &pr[i++];
            for (int j = 0; j < 30; ++j) {
                const double x = 0.137 + 0.0913 * j;  // 0.137 .. 2.79
                char fam[64];
                std::snprintf(fam, sizeof fam, "%%.%df %s", d, g.name);
                cases.push_back({"judge", fam, printed, p, x, g.d(x), std::pow(10.0, -d)});
            }
        }
    static Sensor s12{4.0 / 4096}, s16{4.0 / 65536}, s24{4.0 / 16777216};
    for (Sensor *s : {&s12, &s16, &s24})
        for (int j = 0; j < 25; ++j) {
            const double x = -1.7 + 0.1377 * j;
            char fam[64];
            std::snprintf(fam, sizeof fam, "sensor q=%.3g", s->q);
            cases.push_back({"judge", fam, sensor, s, x, sensor_slope(x), s->q});
        }
    static Option opt{normals(100000, 20250101), 100.0, 0.03, 0.25, 1.0};
    for (int j = 0; j < 15; ++j) {
        const double S = 80.0 + 3.0 * j;
        cases.push_back({"judge", "MC digital 1e5 paths", digital, &opt, S, digital_delta(opt, S),
                         std::exp(-opt.r * opt.T) / opt.z.size()});
    }

    std::ostringstream md;
    md << "| set | family | told | calls | OK | covered | confident wrong | not OK, not covered | worst OK ratio | evals/call |\n";
    md << "|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
    Tally total[2][2];
    const bool verbose = argc > 2;
    std::string last;
    std::vector<Tally> fam(2);
    auto flush = [&](const std::string &key, const Case &c) {
        for (int told = 0; told < 2; ++told) {
            const Tally &t = fam[told];
            char line[512];
            std::snprintf(line, sizeof line, "| %s | %s | %s | %d | %d | %d | %d | %d | %.3g | %.1f |\n", c.set.c_str(),
                          c.family.c_str(), told ? "yes" : "no", t.calls, t.ok, t.covered, t.confident_wrong,
                          t.not_ok_uncovered, t.worst, static_cast<double>(t.evals) / t.calls);
            md << line;
        }
        (void)key;
        fam.assign(2, Tally());
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case &c = cases[n];
        const std::string key = c.set + c.family;
        for (int told = 0; told < 2; ++told) {
            run(c, told != 0, fam[told], verbose);
            Tally &t = total[c.set == "judge"][told];
            run(c, told != 0, t, false);
        }
        if (n + 1 == cases.size() || cases[n + 1].set + cases[n + 1].family != key)
            flush(key, c);
    }
    for (int set = 0; set < 2; ++set)
        for (int told = 0; told < 2; ++told) {
            const Tally &t = total[set][told];
            char line[512];
            std::snprintf(line, sizeof line, "| **%s** | all | %s | %d | %d | %d | %d | %d | %.3g | %.1f |\n",
                          set ? "judge" : "tune", told ? "yes" : "no", t.calls, t.ok, t.covered, t.confident_wrong,
                          t.not_ok_uncovered, t.worst, static_cast<double>(t.evals) / t.calls);
            md << line;
        }
    std::fputs(md.str().c_str(), stdout);
    if (argc > 1) {
        std::ofstream out(std::string(argv[1]) + "/staircase.md");
        out << md.str();
    }
    return 0;
}

// Noisy functions: kvt_deriv_adaptive on f(x) = g(x) (1 + sigma u(x)), u a
// deterministic pseudo-random noise in [-1, 1] (a hash of x's bits), for
// six smooth g at four points and sigma from 1e-12 to 1e-4, against the best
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
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kvt_deriv.h>

namespace {

struct G {
    const char *name;
    double (*g)(double);
    double (*d)(double);
};

const G gs[] = {
    {"exp", [](double t) { return std::exp(t); }, [](double x) { return std::exp(x); }},
    {"sin", [](double t) { return std::sin(t); }, [](double x) { return std::cos(x); }},
    {"log", [](double t) { return std::log(t); }, [](double x) { return 1 / x; }},
    {"1/(1+x^2)", [](double t) { return 1 / (1 + t * t); },
     [](double x) { return -2 * x / ((1 + x * x) * (1 + x * x)); }},
    {"atan", [](double t) { return std::atan(t); }, [](double x) { return 1 / (1 + x * x); }},
    {"x^3-2x", [](double t) { return t * t * t - 2 * t; }, [](double x) { return 3 * x * x - 2; }},
};
const double points[] = {0.3, 1.1, 2.5, 7.0};
const double sigmas[] = {1e-12, 1e-10, 1e-8, 1e-6, 1e-4};
constexpr int seeds = 16;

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
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    const std::uint64_t h = mix(b ^ mix(static_cast<std::uint64_t>(seed) + 1));
    return static_cast<double>(h >> 11) * 0x1p-52 - 1.0;
}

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
    return n->g->g(t) * (1 + n->sigma * noise(t, n->seed));
}

// The smallest RMS error over the seeds of the central rules of order 2
// and 4 at h = 2^-q, q = 0 .. 40.
double attainable(const G &g, double x, double sigma)
{
    const double truth = g.d(x);
    double best = INFINITY;
    for (int q = 0; q <= 40; ++q) {
        const double h = std::ldexp(1.0, -q);
        double s2 = 0, s4 = 0;
        for (int s = 0; s < seeds; ++s) {
            Noisy n{&g, sigma, s};
            const double fp = noisy(x + h, &n), fm = noisy(x - h, &n);
            const double fp2 = noisy(x + 2 * h, &n), fm2 = noisy(x - 2 * h, &n);
            const double d2 = (fp - fm) / (2 * h);
            const double d4 = (8 * (fp - fm) - (fp2 - fm2)) / (12 * h);
            s2 += (d2 - truth) * (d2 - truth);
            s4 += (d4 - truth) * (d4 - truth);
        }
        best = std::min(best, std::sqrt(std::min(s2, s4) / seeds));
    }
    return best;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Row {
    double median_ratio, worst_ratio, coverage, worst_under, median_evals, non_ok;
    std::size_t calls;
};

Row measure(double sigma, bool told)
{
    std::vector<double> ratios, evals;
    std::size_t covered = 0, calls = 0, non_ok = 0;
    double worst_under = 1;
    for (const G &g : gs)
        for (double x : points) {
            const double truth = g.d(x);
            const double best = std::max(attainable(g, x, sigma), 0x1p-53 * std::fabs(truth));
            for (int s = 0; s < seeds; ++s) {
                Noisy n{&g, sigma, s};
                kvt_function f = {&noisy, &n};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                if (told)
                    o.noise_rel = sigma / std::sqrt(3.0);
                double r, e;
                const int st = kvt_deriv_adaptive(&f, x, &o, &r, &e);
                const double actual = std::fabs(r - truth);
                ratios.push_back(std::isfinite(r) ? actual / best : INFINITY);
                if (std::getenv("KVT_NOISE_VERBOSE") && !(actual <= 4 * best))
                    std::fprintf(stderr, "sigma %g told %d %s x %g seed %d: actual %.3g best %.3g reported %.3g evals %ld\n",
                                 sigma, told, g.name, x, s, actual, best, e, n.calls);
                evals.push_back(static_cast<double>(n.calls));
                ++calls;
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
    const char *name;
    double (*f)(double);
    double x, truth;
    int direction;
};

const Hard hards[] = {
    {"sin(50x) at 1, backward", [](double t) { return std::sin(50 * t); }, 1.0, 50 * std::cos(50.0), -1},
    {"sin(50x) at 1, forward", [](double t) { return std::sin(50 * t); }, 1.0, 50 * std::cos(50.0), 1},
    {"sin(50x) at 1, central", [](double t) { return std::sin(50 * t); }, 1.0, 50 * std::cos(50.0), 0},
    {"sin at 1e8, no scale", [](double t) { return std::sin(t); }, 1e8, std::cos(1e8), 0},
    {"sin at 1e8, no scale, forward", [](double t) { return std::sin(t); }, 1e8, std::cos(1e8), 1},
    {"x|x| at 1e-5, backward", [](double t) { return t * std::fabs(t); }, 1e-5, 2e-5, -1},
    {"x|x| at -1e-5, forward", [](double t) { return t * std::fabs(t); }, -1e-5, 2e-5, 1},
    {"|x-1e-3| at 0, central", [](double t) { return std::fabs(t - 1e-3); }, 0.0, -1.0, 0},
};

double call_plain(double t, void *p) { return reinterpret_cast<double (*)(double)>(p)(t); }

} // namespace

int main(int argc, char **argv)
{
    std::ostringstream md;
    md << "| sigma | told | calls | median error / attainable | worst | coverage | worst understatement | "
          "non-OK | evaluations (median) |\n";
    md << "|---|---|---|---|---|---|---|---|---|\n";
    char line[512];
    for (double sigma : sigmas)
        for (bool told : {false, true}) {
            const Row r = measure(sigma, told);
            std::snprintf(line, sizeof line, "| %.0e | %s | %zu | %.2f | %.1f | %.1f %% | %.2g | %.0f | %.0f |\n",
                          sigma, told ? "yes" : "no", r.calls, r.median_ratio, r.worst_ratio, r.coverage,
                          r.worst_under, r.non_ok, r.median_evals);
            md << line;
        }
    md << "\n| case | result | reported error | actual error | status | evaluations |\n|---|---|---|---|---|---|\n";
    for (const Hard &h : hards) {
        kvt_function f = {&call_plain, reinterpret_cast<void *>(h.f)};
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.direction = h.direction;
        kvt_deriv_report rep;
        o.report = &rep;
        double r, e;
        const int st = kvt_deriv_adaptive(&f, h.x, &o, &r, &e);
        std::snprintf(line, sizeof line, "| %s | %.6g | %.2g | %.2g | %s | %ld |\n", h.name, r, e,
                      std::fabs(r - h.truth), st == KVT_DERIV_OK ? "OK" : kvt_deriv_strerror(st), rep.evaluations);
        md << line;
    }
    std::fputs(md.str().c_str(), stdout);
    if (argc > 1) {
        std::ofstream out(std::string(argv[1]) + "/noise.md");
        out << md.str();
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// The complex step, kvt_deriv_complex_step: e^x / (cos^3 x + sin^3 x) at the
// integers of [-100, 100] against mpmath's values (report/data), in ulps,
// beside the adaptive method on the real function; and code that is not
// analytic in z, where the complex step fails silently.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace report {

namespace {

// The distance from v to truth in units in the last place of truth.
double ulps(double v, double truth)
{
    // The gap is taken upward from |truth|, so the sign of truth does not matter. For truth = 1 it
    // is 2^-52, and v = 1 + 2^-51 scores 2 ulps.
    const double ulp = std::nextafter(std::fabs(truth), INFINITY) - std::fabs(truth);
    return std::fabs(v - truth) / ulp;
}

} // namespace

void complex_step_report(FILE *out)
{
    using cplx = std::complex<double>;
    // The lambda captures nothing, so it converts to the plain function pointer the struct holds;
    // the result goes out through fz, and the user pointer stays null because the formula needs no
    // state.
    const kvt_complex_function target = {
        [](const kvt_complex *z, kvt_complex *fz, void *) {
            const cplx c = std::cos(*z), s = std::sin(*z);
            *fz = std::exp(*z) / (c * c * c + s * s * s);
        },
        nullptr};
    // The same formula on doubles. It must stay in step with the complex one, since both methods
    // are scored against the same truth values.
    auto real_target = [](double t) {
        const double c = std::cos(t), s = std::sin(t);
        return std::exp(t) / (c * c * c + s * s * s);
    };
    std::ifstream in(KVT_SOURCE_DIR "/report/data/complex_step_truth.txt");
    std::vector<double> cs_ulps, ad_ulps;
    int cs_covered = 0, ad_covered = 0, n = 0, cs_evals = 0;
    double worst = 0, worst_x = 0, worst_truth = 0, worst_value = 0, worst_abserr = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank lines and lines starting with # hold no case and do not count towards n.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        int xi;
        std::string hex;
        // The value is read as text because strtod accepts hexadecimal floating-point notation,
        // which stream extraction into a double does not handle reliably.
        fields >> xi >> hex;
        const double x = xi, truth = std::strtod(hex.c_str(), nullptr);
        double r, e;
        kvt_deriv_complex_step(&target, x, nullptr, &r, &e);
        // The function is differentiated a second time through the C++ wrapper only for its
        // evaluation count; accuracy and coverage are scored on r and e from the C call above.
        const kvt::result cnt = kvt::derivative_complex(
            [](cplx z) { const cplx c = std::cos(z), s = std::sin(z); return std::exp(z) / (c * c * c + s * s * s); },
            x);
        cs_evals += cnt.evaluations;
        const double u = ulps(r, truth);
        cs_ulps.push_back(u);
        // The comparison adds 0 or 1. An error equal to the reported one counts as covered, and a
        // NaN on either side counts as not covered.
        cs_covered += std::fabs(r - truth) <= e;
        // Strictly greater, so the first of several equally bad cases is the one reported.
        if (u > worst) {
            worst = u;
            worst_x = x;
            worst_truth = truth;
            worst_value = r;
            worst_abserr = e;
        }
        const kvt::result a = kvt::derivative(real_target, x);
        ad_ulps.push_back(ulps(a.value, truth));
        ad_covered += std::fabs(a.value - truth) <= a.abserr;
        ++n;
    }
    std::fprintf(out, "| method | cases | median ulps | 95th pct. ulps | worst ulps | coverage | evaluations/call |\n"
                      "|---|---|---|---|---|---|---|\n");
    std::fprintf(out, "| kvt_deriv_complex_step | %d | %.1f | %.1f | %.1f | %.1f %% | %.2f |\n", n,
                 percentile(cs_ulps, 0.5), percentile(cs_ulps, 0.95), percentile(cs_ulps, 1.0),
                 100.0 * cs_covered / n, static_cast<double>(cs_evals) / n);
    // The last column stays empty because evaluations are summed for the complex step alone.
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
        // g is the code handed to the complex step, and real is its counterpart on doubles for the
        // adaptive method.
        cplx (*g)(cplx);
        double (*real)(double);
        double x, truth;
    };
    // The complex step reads the derivative from the imaginary part. The fabs, abs, conj and
    // exp(real) cases return a zero imaginary part, so the slope is lost; the branch at 2 returns
    // z itself, and its slope of 1 survives.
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
        const kvt::result z = kvt::derivative_complex(c.g, c.x);
        const kvt::result a = kvt::derivative(c.real, c.x);
        // The temporary string from md lives until the call ends, so its c_str pointer stays valid
        // while printing.
        std::fprintf(out, "| %s | %g | %.17g | %.17g | %.3g | %.17g | %.3g |\n", md(c.what).c_str(), c.x, c.truth,
                     z.value, z.abserr, a.value, a.abserr);
    }
}

} // namespace report

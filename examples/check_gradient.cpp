// SPDX-License-Identifier: MIT
// Checking a hand-written gradient against a numerical one: a correct
// gradient passes, and a slip in one entry is found and pointed at.
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <kvt_deriv.hpp>

namespace {

// f(x) = exp(x0/2) sin(x1) + x2 x3^2 + log(1 + x0^2)
double f(const double *x)
{
    return std::exp(0.5 * x[0]) * std::sin(x[1]) + x[2] * x[3] * x[3] + std::log(1 + x[0] * x[0]);
}

void gradient(const double *x, double *g)
{
    g[0] = 0.5 * std::exp(0.5 * x[0]) * std::sin(x[1]) + 2 * x[0] / (1 + x[0] * x[0]);
    g[1] = std::exp(0.5 * x[0]) * std::cos(x[1]);
    g[2] = x[3] * x[3];
    g[3] = 2 * x[2] * x[3];
}

// The same with a slip: the factor 2 of d/dx0 log(1 + x0^2) forgotten.
void slipped(const double *x, double *g)
{
    gradient(x, g);
    g[0] = 0.5 * std::exp(0.5 * x[0]) * std::sin(x[1]) + x[0] / (1 + x[0] * x[0]);
}

} // namespace

int main()
{
    const std::vector<double> x = {0.3, -1.2, 2.0, 0.7};
    using gradient_fn = void (*)(const double *, double *);
    const std::pair<const char *, gradient_fn> gradients[] = {{"correct gradient", gradient},
                                                               {"slipped gradient", slipped}};
    for (const auto &[name, g] : gradients) {
        const kvt::check_report r = kvt::check_gradient(f, g, x);
        std::printf("%s: %s\n", name, r.ok() ? "agrees" : "WRONG");
        std::printf("%5s %22s %22s %10s %10s\n", "entry", "analytic", "numerical", "error", "ratio");
        for (std::size_t j = 0; j < x.size(); ++j) {
            const kvt_deriv_check_entry &e = r(0, j);
            std::printf("%5zu %22.17g %22.17g %10.2e %10.2e%s\n", j, e.analytic, e.numerical, e.error, e.ratio,
                        e.verdict == KVT_DERIV_CHECK_WRONG ? "  <- wrong" : "");
        }
        std::printf("\n");
    }
    std::printf("(ratio: the mismatch over what the check allows; above 1 is wrong)\n");
    return 0;
}

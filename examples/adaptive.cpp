// SPDX-License-Identifier: MIT
// The adaptive method: derivatives of any order to the limit of double
// precision, with an error estimate, a domain the samples stay inside, and
// a budget.  Each row: what was asked, the estimate, the error the method
// reports, the actual error, and how many times f was evaluated.
#include <cmath>
#include <cstdio>

#include <kvt_deriv.hpp>

namespace {

void row(const char *what, const kvt::result &d, double truth)
{
    std::printf("%-40s %24.17g %9.1e %9.1e %5ld  %s\n", what, d.value, d.abserr, std::fabs(d.value - truth),
                d.evaluations, kvt_deriv_strerror(d.status));
}

} // namespace

int main()
{
    std::printf("%-40s %24s %9s %9s %5s  %s\n", "derivative", "estimate", "reported", "actual", "evals", "status");

    // The defaults: the first derivative, central.
    row("d/dx sin(x) at 1", kvt::derivative([](double t) { return std::sin(t); }, 1.0), std::cos(1.0));

    // Higher orders: options.order, up to KVT_DERIV_MAX_ORDER.
    for (int order = 2; order <= 4; ++order) {
        kvt::options o;
        o.order = order;
        char what[64];
        std::snprintf(what, sizeof what, "d^%d/dx^%d exp(x/2) at 1", order, order);
        row(what, kvt::derivative([](double t) { return std::exp(t / 2); }, 1.0, o),
            std::pow(0.5, order) * std::exp(0.5));
    }

    // A domain: sqrt is defined for t >= 0 only, and x = 1e-6 is close to its
    // edge; with lower = 0 no sample falls below it.
    kvt::options bounded;
    bounded.lower = 0;
    row("d/dx sqrt(x) at 1e-6, lower = 0", kvt::derivative([](double t) { return std::sqrt(t); }, 1e-6, bounded),
        0.5 / std::sqrt(1e-6));

    // One-sided: only samples at t >= x (a function that jumps left of x).
    kvt::options right;
    right.direction = +1;
    row("d/dx (x < 0 ? -1 : x^2) at 0, right side",
        kvt::derivative([](double t) { return t < 0 ? -1.0 : t * t; }, 0.0, right), 0.0);

    // A tolerance and a budget: stop as soon as 1e-8 relative is reached.
    kvt::options quick;
    quick.rel_tol = 1e-8;
    row("d/dx atan(x) at 2, rel_tol = 1e-8", kvt::derivative([](double t) { return std::atan(t); }, 2.0, quick),
        1 / 5.0);
    kvt::options tight;
    tight.max_evaluations = 6;
    row("d/dx atan(x) at 2, max_evaluations = 6", kvt::derivative([](double t) { return std::atan(t); }, 2.0, tight),
        1 / 5.0);
    return 0;
}

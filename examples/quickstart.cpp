// SPDX-License-Identifier: MIT
// The first program: the adaptive method from C++, on any callable.
#include <cmath>
#include <cstdio>
#include <kvt_deriv.hpp>

int main()
{
    auto f = [](double t) { return std::exp(t) / (std::sin(t) - t * t); };
    const kvt::result d = kvt::derivative(f, 1.0);
    std::printf("f'(1)         = %.17g +- %.2g (%ld evaluations: %s)\n", d.value, d.abserr, d.evaluations,
                d.explain().c_str());

    kvt::options o;
    o.order = 2;  // any order from 1 to 8
    o.lower = 0;  // no sample below 0
    const kvt::result s = kvt::derivative([](double t) { return std::sqrt(t); }, 1e-6, o);
    std::printf("sqrt''(1e-6)  = %.17g +- %.2g (true -2.5e8)\n", s.value, s.abserr);
}

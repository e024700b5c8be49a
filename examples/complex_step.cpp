// SPDX-License-Identifier: MIT
// The complex step, and how to check that a function is analytic enough for
// it: compare once with the adaptive method, which needs only real values.
#include <cmath>
#include <complex>
#include <cstdio>

#include <kvt_deriv.hpp>

// Written once as a template, so the same code runs on double and on
// std::complex<double>.
template <class T>
T f(T x)
{
    const T c = std::cos(x), s = std::sin(x);
    return std::exp(x) / (c * c * c + s * s * s);
}

// Not analytic: std::abs of a complex number is its modulus, a real number.
template <class T>
T g(T x)
{
    return std::abs(x) * x;
}

int main()
{
    for (double x : {1.0, -100.0, 28.0}) {
        const kvt::result z = kvt::derivative_complex(f<std::complex<double>>, x);
        const kvt::result a = kvt::derivative(f<double>, x);
        std::printf("f'(%g): complex step %.17g +- %.1e (%ld evaluation), adaptive %.17g +- %.1e (%ld), "
                    "%s\n",
                    x, z.value, z.abserr, z.evaluations, a.value, a.abserr, a.evaluations,
                    std::fabs(z.value - a.value) <= z.abserr + a.abserr ? "agree" : "DISAGREE");
    }
    const kvt::result z = kvt::derivative_complex(g<std::complex<double>>, 0.5);
    const kvt::result a = kvt::derivative(g<double>, 0.5);
    std::printf("(|x| x)'(0.5): complex step %.17g +- %.1e, adaptive %.17g +- %.1e, %s\n", z.value, z.abserr,
                a.value, a.abserr, std::fabs(z.value - a.value) <= z.abserr + a.abserr ? "agree" : "DISAGREE");
}

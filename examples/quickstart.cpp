#include <cmath>
#include <cstdio>
#include <kvt_deriv.hpp>

int main()
{
    double a = 2.0;
    const kvt::result d = kvt::derivative_central([a](double x) { return std::exp(a * x); }, 0.0, 1e-3);
    std::printf("central: %.17g +- %.2g\n", d.value, d.abserr);
}

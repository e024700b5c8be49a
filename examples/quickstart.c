#include <math.h>
#include <stdio.h>
#include <kvt_deriv.h>

static double f(double x, void *params)
{
    double a = *(double *)params;
    return exp(a * x);
}

int main(void)
{
    double a = 2.0, result, abserr;
    kvt_function F = {f, &a};
    kvt_deriv_central(&F, 0.0, 1e-3, &result, &abserr);
    printf("central:  %.17g +- %.2g\n", result, abserr);
    kvt_deriv_forward(&F, 0.0, 1e-3, &result, &abserr);
    printf("forward:  %.17g +- %.2g\n", result, abserr);
    kvt_deriv_backward(&F, 0.0, 1e-3, &result, &abserr);
    printf("backward: %.17g +- %.2g\n", result, abserr);
    return 0;
}

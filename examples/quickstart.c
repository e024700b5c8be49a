/* SPDX-License-Identifier: MIT */
/* The first program in C: the adaptive method, then the fixed rules. */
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
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT; /* or {0}: zero fields mean the defaults */
    kvt_deriv_report report;
    int status;

    o.report = &report; /* optional: what the call found */
    status = kvt_deriv_adaptive(&F, 0.0, &o, &result, &abserr);
    printf("adaptive: %.17g +- %.2g (%s, %ld evaluations)\n", result, abserr, kvt_deriv_strerror(status),
           report.evaluations);

    o.order = 9; /* out of range: nothing is evaluated, and the report says why */
    status = kvt_deriv_adaptive(&F, 0.0, &o, &result, &abserr);
    printf("order 9:  %s: %s\n", kvt_deriv_strerror(status), kvt_deriv_argument_name(report.argument));

    kvt_deriv_central(&F, 0.0, 1e-3, &result, &abserr);
    printf("central:  %.17g +- %.2g (4 or 8 evaluations)\n", result, abserr);
    return 0;
}

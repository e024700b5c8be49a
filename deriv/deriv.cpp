// SPDX-License-Identifier: MIT
/*
 * deriv.cpp - finite-difference derivatives with an error estimate.
 *
 * Two rules, each four evaluations of the caller's function, and three entry
 * points that run a rule once at the caller's step and, when the error split
 * allows it, once more at a step that balances rounding against truncation.
 *
 * Every line below is one IEEE double operation, rounded to nearest, in the
 * order and grouping written: no fused multiply-add, no wider intermediate,
 * no division turned into a multiplication, no constant turned into a
 * division.  The results are specified to the bit; internal.hpp turns
 * contraction off and makes a build that would break the rest fail to
 * compile instead of returning other numbers (it says the one case it
 * cannot catch).
 */

#include "internal.hpp"

#include <cmath>
#include <limits>

using kvt_internal::eps;
using kvt_internal::eval;

using kvt_internal::agreement;
using kvt_internal::one_third;

/* Refinement. */
static const double sqrt_exponent = 0x1p-1;                /* 0.5                 0x3FE0000000000000 */

/*
 * central_deriv - Richardson-extrapolated central difference.
 *
 * Method: with D1 = (f(x+h) - f(x-h))/(2h) and D2 = (f(x+h/2) - f(x-h/2))/h,
 * the estimate is (4*D2 - D1)/3, exact for polynomials of degree <= 4.  It is
 * formed from r3 = h*D1 and r5 = h*(estimate), both undivided differences of
 * function values, and divided by h once at the end.
 *
 * Errors: trunc = |(r5 - r3)/h|, the distance from the three-point estimate.
 * round = (r_max*|x|)*eps + |(noise_outer + noise_inner)/h|: eps charged per
 * unit of magnitude of the samples (the inner pair twice, since its
 * difference is weighted 4/3 against a half-length step), plus a term in |x|
 * that is deliberately not divided by h.
 *
 * Special cases: h = 0 would sample x four times and give 0/0 = NaN (derive
 * refuses it first); a step too
 * small to move x gives an estimate of +-0 with the whole noise over |h| as
 * rounding part; a NaN sample makes every output NaN; an infinite sample
 * makes the rounding part +inf or NaN.  For h < 0 the samples come in mirror
 * order and the outputs are those of |h|, but a zero estimate is -0.
 *
 * Outputs are written after the fourth evaluation: estimate, truncation part,
 * rounding part.
 */
static void central_deriv(const kvt_function *f, double x, double h, double *result,
                          double *abserr_round, double *abserr_trunc)
{
    double t[4];
    kvt_internal::central_points(x, h, t);
    const double fm1 = eval(f, t[0]);
    const double fp1 = eval(f, t[1]);
    const double fmh = eval(f, t[2]);
    const double fph = eval(f, t[3]);
    kvt_internal::central_combine(x, h, fm1, fp1, fmh, fph, result, abserr_round, abserr_trunc);
}

/*
 * forward_deriv - one-sided difference from four samples in (x, x+h].
 *
 * Method: r4/h is the slope at x of the cubic through the samples at
 * x + h/4, x + h/2, x + 3h/4 and x + h, with r4 = 22/3 (f4-f3) - 62/3 (f3-f2)
 * + 52/3 (f2-f1) (exact for cubics in exact arithmetic; the stored weights
 * sum to 4 - 3*2^-50, so a line comes out a few ulps low).  r2/h is the chord
 * slope through the samples at x + h/2 and x + h.
 *
 * Errors: trunc = |(r4 - r2)/h|.  round = (r_max*|x|)*eps + |noise/h| with
 * noise = (|f4|+|f3|+|f2|+|f1|)*41.34*eps, summed from f4 down to f1; the
 * term in |x| is not divided by h.
 *
 * Special cases: x is sampled only when the step cannot move it (h = 0,
 * |h| tiny against |x|, or h*0.25 underflowing to zero).  A NaN sample makes
 * every output NaN; an infinite sample makes the rounding part +inf or NaN.
 *
 * Outputs are written after the fourth evaluation: estimate, truncation part,
 * rounding part.
 */
static void forward_deriv(const kvt_function *f, double x, double h, double *result,
                          double *abserr_round, double *abserr_trunc)
{
    double t[4];
    kvt_internal::forward_points(x, h, t);
    const double f1 = eval(f, t[0]);
    const double f2 = eval(f, t[1]);
    const double f3 = eval(f, t[2]);
    const double f4 = eval(f, t[3]);
    kvt_internal::forward_combine(x, h, f1, f2, f3, f4, result, abserr_round, abserr_trunc);
}

typedef void (*rule_fn)(const kvt_function *, double, double, double *, double *, double *);
typedef double (*step_fn)(double h, double round, double trunc);

namespace kvt_internal {

/* Central: the h' minimising round*(h/h') + trunc*(h'/h)^2.  Base in [0, 1/2]. */
double central_step(double h, double round, double trunc)
{
    return h * std::pow(round / (trunc + trunc), one_third);
}

/* One-sided: the h' minimising round*(h/h') + trunc*(h'/h).  Base in [0, 1). */
double forward_step(double h, double round, double trunc)
{
    return h * std::pow(round / trunc, sqrt_exponent);
}

} // namespace kvt_internal

using kvt_internal::central_step;
using kvt_internal::forward_step;

/*
 * derive - one estimate, and at most one refinement of it.
 *
 * Refines only when 0 < round < trunc (strict, so a NaN, a zero or a tie
 * skips it: 4 evaluations, no pow).  Otherwise it makes 8 evaluations and one
 * pow call, and keeps the second estimate only when its total error is
 * smaller and it lies within 4 first total errors of the first estimate;
 * a NaN anywhere in that test keeps the first.  A trunc of +inf makes the
 * refined step a signed zero, whose NaN estimate is then rejected.
 *
 * A step that is zero or NaN is refused before any evaluation: NaN outputs
 * and KVT_DERIV_EINVAL.
 *
 * *result then *abserr are written once, after the last evaluation.
 */
static int derive(rule_fn rule, step_fn step, const kvt_function *f, double x, double h,
                  double *result, double *abserr)
{
    if (!(kvt_internal::magnitude(h) > 0)) {
        *result = std::numeric_limits<double>::quiet_NaN();
        *abserr = std::numeric_limits<double>::quiet_NaN();
        return KVT_DERIV_EINVAL;
    }
    double r_0, round, trunc;
    rule(f, x, h, &r_0, &round, &trunc);
    double error = round + trunc;

    if (round < trunc && round > 0 && trunc > 0) {
        double r_opt, round_opt, trunc_opt;
        rule(f, x, step(h, round, trunc), &r_opt, &round_opt, &trunc_opt);
        const double error_opt = round_opt + trunc_opt;

        if (error_opt < error && std::fabs(r_opt - r_0) < error * agreement) {
            r_0 = r_opt;
            error = error_opt;
        }
    }

    *result = r_0;
    *abserr = error;
    return KVT_DERIV_OK;
}

extern "C" {

int kvt_deriv_central(const kvt_function *f, double x, double h, double *result, double *abserr)
{
    return derive(central_deriv, central_step, f, x, h, result, abserr);
}

int kvt_deriv_forward(const kvt_function *f, double x, double h, double *result, double *abserr)
{
    return derive(forward_deriv, forward_step, f, x, h, result, abserr);
}

/* -h flips the sign bit: +0 <-> -0, and a NaN stays a NaN. */
int kvt_deriv_backward(const kvt_function *f, double x, double h, double *result, double *abserr)
{
    return kvt_deriv_forward(f, x, -h, result, abserr);
}

} /* extern "C" */

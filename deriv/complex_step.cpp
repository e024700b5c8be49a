/*
 * complex_step.cpp - the complex-step derivative: f'(x) = Im f(x + ih) / h.
 *
 * One evaluation at a tiny imaginary step; no difference of nearby values,
 * so no cancellation.  The only arithmetic is one division by h (exact for
 * a power-of-two h) and the error allowance.  The record's values are read
 * as two doubles each (real, imaginary), as both C and C++ lay them out.
 */

#include "internal.hpp"

#include <limits>

namespace {

using kvt_internal::is_finite;
using kvt_internal::magnitude;
using kvt_internal::pow2_floor;

const double step_factor = 0x1p-100;        /* 7.888609052210118e-31: h = 2^-100 * scale      */
const double inverse_step_factor = 0x1p+100; /* 1.2676506002282294e+30: 1 / 2^-100, exact     */
const double rounding = 0x1p-47;            /* 7.105427357601002e-15: 32 ulps of the result   */
const double smallest_normal = 0x1p-1022;   /* 2.2250738585072014e-308                        */

void fill_nan(double *result, double *abserr)
{
    if (result)
        *result = std::numeric_limits<double>::quiet_NaN();
    if (abserr)
        *abserr = std::numeric_limits<double>::quiet_NaN();
}

/* h's reciprocal when it is exact: h a power of two whose reciprocal is
 * normal (the default step always is).  Then im * (1/h) rounds the exact
 * quotient once, as im / h does: the bits of the division without its
 * latency, and built from h's exponent field without a division either. */
bool exact_reciprocal(double h, double *inverse)
{
    const std::uint64_t u = kvt_internal::bits_of(h);
    const std::uint64_t e = u & 0x7ff0000000000000ULL;
    *inverse = kvt_internal::from_bits((u & 0x8000000000000000ULL) | (0x7fe0000000000000ULL - e));
    return (u & 0x000fffffffffffffULL) == 0 && e != 0 && e <= 0x7fd0000000000000ULL;
}

/* The estimate from f(x + ih), after the evaluation. */
inline int finish(double re, double im, double h, bool exact, double inverse, const kvt_deriv_options &o,
                  double *result, double *abserr)
{
    const double d = exact ? im * inverse : im / h;
    /* Non-finite parts of f, or Im f / h overflowing (a pole at x, found
     * by the fuzzer at h = 2^-1015). */
    if (!(is_finite(re) && is_finite(im) && is_finite(d))) {
        fill_nan(result, abserr);
        return KVT_DERIV_EDOMAIN;
    }
    double err = magnitude(d) * rounding;
    if (magnitude(im) < smallest_normal)
        err = err + smallest_normal / h;   /* the imaginary part left the normal range */
    *result = d;
    *abserr = err;
    if (!(o.abs_tol > 0 || o.rel_tol > 0))
        return KVT_DERIV_OK;
    const double tol = o.abs_tol > o.rel_tol * magnitude(d) ? o.abs_tol : o.rel_tol * magnitude(d);
    return !(err <= tol) ? KVT_DERIV_ETOL : KVT_DERIV_OK;
}

} // namespace

extern "C" int kvt_deriv_complex_step(const kvt_complex_function *f, double x,
                                      const kvt_deriv_options *options, double *result,
                                      double *abserr)
{
    const bool outputs = f && f->function && result && abserr;
    if (!options) {
        /* The defaults: h = 2^-100, no bounds, no tolerance; only x to check. */
        if (!(outputs && is_finite(x))) {
            fill_nan(result, abserr);
            return KVT_DERIV_EINVAL;
        }
        const kvt_deriv_options defaults = KVT_DERIV_OPTIONS_INIT;
        const kvt_complex z(x, step_factor);
        kvt_complex fz(0.0, 0.0);
        f->function(&z, &fz, f->params);
        return finish(fz.real(), fz.imag(), step_factor, true, inverse_step_factor, defaults, result, abserr);
    }
    const kvt_deriv_options o = kvt_internal::resolve_options(options); /* read once: f may not change it */

    /* Every comparison fails for a NaN. */
    int bad = !f || !f->function       ? KVT_DERIV_ARG_FUNCTION
              : !result || !abserr     ? KVT_DERIV_ARG_OUTPUT
              : o.order != 1           ? KVT_DERIV_ARG_ORDER
              : !(kvt_internal::equal(o.step, 0.0) || (o.step >= smallest_normal && is_finite(o.step)))
                  ? KVT_DERIV_ARG_STEP
                  : kvt_internal::invalid_argument(x, o);
    if (bad != KVT_DERIV_ARG_NONE) {
        fill_nan(result, abserr);
        kvt_internal::report_invalid(o, bad, 0);
        return KVT_DERIV_EINVAL;
    }

    double h = o.step;
    if (!(h > 0)) {
        h = (o.scale > 0 ? pow2_floor(o.scale) : 1.0) * step_factor;
        if (!(h >= smallest_normal))
            h = smallest_normal;
    }
    double inverse;
    const bool exact = exact_reciprocal(h, &inverse);

    const kvt_complex z(x, h);
    kvt_complex fz(0.0, 0.0);
    f->function(&z, &fz, f->params);
    const int status = finish(fz.real(), fz.imag(), h, exact, inverse, o, result, abserr);
    kvt_internal::report_done(o, status, 1, 0.0, h);
    return status;
}

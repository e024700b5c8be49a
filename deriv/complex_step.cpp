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
const double rounding = 0x1p-47;            /* 7.105427357601002e-15: 32 ulps of the result   */
const double smallest_normal = 0x1p-1022;   /* 2.2250738585072014e-308                        */

void fill_nan(double *result, double *abserr)
{
    if (result)
        *result = std::numeric_limits<double>::quiet_NaN();
    if (abserr)
        *abserr = std::numeric_limits<double>::quiet_NaN();
}

} // namespace

extern "C" int kvt_deriv_complex_step(const kvt_complex_function *f, double x,
                                      const kvt_deriv_options *options, double *result,
                                      double *abserr)
{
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

    const kvt_complex z(x, h);
    kvt_complex fz(0.0, 0.0);
    f->function(&z, &fz, f->params);
    const double re = fz.real(), im = fz.imag();
    if (!is_finite(re) || !is_finite(im)) {
        fill_nan(result, abserr);
        kvt_internal::report_done(o, KVT_DERIV_EDOMAIN, 1, 0.0, h);
        return KVT_DERIV_EDOMAIN;
    }

    /* For a power-of-two h (the default), multiplying by 1/h, which is then
     * exact, gives the bits of the division without its latency. */
    const bool pow2 = (kvt_internal::bits_of(h) & 0x000fffffffffffffULL) == 0;
    const double d = pow2 ? im * (1.0 / h) : im / h;
    if (!is_finite(d)) {   /* Im f / h overflows: a pole at x, found by the fuzzer at h = 2^-1015 */
        fill_nan(result, abserr);
        kvt_internal::report_done(o, KVT_DERIV_EDOMAIN, 1, 0.0, h);
        return KVT_DERIV_EDOMAIN;
    }
    double err = magnitude(d) * rounding;
    if (magnitude(im) < smallest_normal)
        err = err + smallest_normal / h;   /* the imaginary part left the normal range */
    *result = d;
    *abserr = err;
    const double tol = o.abs_tol > o.rel_tol * magnitude(d) ? o.abs_tol : o.rel_tol * magnitude(d);
    const int status = (o.abs_tol > 0 || o.rel_tol > 0) && !(err <= tol) ? KVT_DERIV_ETOL : KVT_DERIV_OK;
    kvt_internal::report_done(o, status, 1, 0.0, h);
    return status;
}

// SPDX-License-Identifier: MIT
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
const double measured_step = 0x1p-26;       /* 1.4901161193847656e-08: a caller's h above this
                                               share of the scale has its truncation measured */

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
                  double trunc, double *result, double *abserr)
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
    err = err + trunc;                     /* a caller's long step: its measured truncation */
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
        return finish(fz.real(), fz.imag(), step_factor, true, inverse_step_factor, defaults, 0.0, result, abserr);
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
    /* A caller's step long enough for the truncation, h^2 |f'''| / 6, to
     * matter: a second evaluation at h/2 measures it.  The error of d is
     * 4/3 |d - d(h/2)| while the h^2 term leads; twice that is added. */
    double trunc = 0.0;
    long evaluations = 1;
    const double d = exact ? fz.imag() * inverse : fz.imag() / h;
    if (o.step > 0 && h > (o.scale > 0 ? pow2_floor(o.scale) : 1.0) * measured_step && h * 0.5 >= smallest_normal &&
        is_finite(fz.real()) && is_finite(d)) {
        const double h2 = h * 0.5;
        const kvt_complex z2(x, h2);
        kvt_complex fz2(0.0, 0.0);
        f->function(&z2, &fz2, f->params);
        evaluations = 2;
        const double d2 = fz2.imag() / h2;
        trunc = magnitude(d - d2) * 2.0;
        if (!(is_finite(fz2.real()) && is_finite(trunc)))
            trunc = std::numeric_limits<double>::infinity();
    }
    const int status = finish(fz.real(), fz.imag(), h, exact, inverse, o, trunc, result, abserr);
    kvt_internal::report_done(o, status, evaluations, 0.0, h);
    return status;
}

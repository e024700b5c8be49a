/*
 * kvt_deriv.h - first derivatives by finite differences, with an error estimate.
 *
 * Three entry points estimate f'(x) for a caller's real function f and return,
 * beside the estimate, an estimate of its absolute error:
 *
 *   kvt_deriv_central   samples x - h, x + h, x - h/2, x + h/2
 *   kvt_deriv_forward   samples x + h/4, x + h/2, x + 3h/4, x + h   (x itself is not sampled)
 *   kvt_deriv_backward  kvt_deriv_forward with the step negated
 *
 * Error model.  Each rule returns its estimate together with two error parts:
 *   - a truncation part, the distance between the high-order estimate and a
 *     lower-order one made from the same samples (it shrinks like h^2 for the
 *     central rule and like h for the one-sided rule);
 *   - a rounding part, the machine epsilon (2^-52) charged per unit of
 *     magnitude of the sampled values and divided by |h|, plus an abscissa
 *     term eps*|x|*r_max where r_max is the larger of the rule's two
 *     undivided differences of function values (this term is NOT divided by
 *     h, so when |x| is large against h it under-charges the rounding error
 *     of the abscissae x +- h).
 * When 0 < rounding < truncation the entry point tries once more at the step
 * that balances the two parts (h*(round/(2*trunc))^(1/3) central,
 * h*(round/trunc)^(1/2) one-sided, both through pow) and keeps that second
 * estimate only if its total error is smaller and it lies within four times
 * the first total error of the first estimate.  The reported error is the
 * rounding part plus the truncation part of the estimate kept.
 *
 * Floating point.  Every operation is an IEEE double operation, rounded to
 * nearest, in a fixed order, without fused multiply-add and without wider
 * intermediates; all of it is compiled into the library, so a caller's
 * compiler and flags cannot change the bits returned.  The only outside
 * dependency is the platform's pow(), called at most once per call: results
 * after a refinement depend on its last bit.
 *
 * This header is valid C99 and C++.  Every entry point is reentrant, keeps
 * no state, allocates nothing, performs no I/O and may be called from any
 * number of threads at once and from inside the caller's own function.
 */
#ifndef KVT_DERIV_H
#define KVT_DERIV_H

/* Version of the library; the build reads it from here. */
#define KVT_DERIV_VERSION_MAJOR 0
#define KVT_DERIV_VERSION_MINOR 1
#define KVT_DERIV_VERSION_PATCH 0
/* MAJOR*10000 + MINOR*100 + PATCH, for #if comparisons. */
#define KVT_DERIV_VERSION_NUMBER \
    (KVT_DERIV_VERSION_MAJOR * 10000 + KVT_DERIV_VERSION_MINOR * 100 + KVT_DERIV_VERSION_PATCH)

/*
 * KVT_DERIV_API marks the exported entry points.  The library is built with
 * hidden visibility, so these three functions are all it exports.  Define
 * KVT_DERIV_STATIC when linking the static library on Windows.
 */
#if defined(_WIN32) && !defined(KVT_DERIV_STATIC)
#  if defined(KVT_DERIV_BUILDING)
#    define KVT_DERIV_API __declspec(dllexport)
#  else
#    define KVT_DERIV_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define KVT_DERIV_API __attribute__((visibility("default")))
#else
#  define KVT_DERIV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The caller's function.  The library evaluates it only as
 *     f->function(t, f->params)
 * reading both fields afresh at every evaluation, and never writes the
 * record nor looks behind params.  The function may return any double: a
 * NaN or an infinity simply enters the arithmetic.  It is called from the
 * thread that called the entry point, before the entry point returns.
 */
typedef struct kvt_function_struct {
    double (*function)(double x, void *params); /* f(x); must not be null        */
    void *params;                               /* passed through unchanged; may be null */
} kvt_function;

/*
 * kvt_deriv_central - derivative at x from a central difference.
 *
 * Samples f at x - h, x + h, x - h/2, x + h/2, in that order (for h < 0 the
 * first sample lies right of x), and when it refines, at the same pattern
 * around x with the refined step: 4 or 8 evaluations.  The estimate is the
 * Richardson extrapolation of the two central differences (exact for
 * polynomials of degree 4 in exact arithmetic).
 *
 * f       the function record (valid, not null; not tested)
 * x, h    any doubles; h may have either sign
 * result  receives the estimate
 * abserr  receives the estimated absolute error (always >= 0 or NaN)
 *
 * *result and then *abserr are written once each, after the last
 * evaluation; nothing is read through them, so they may alias (the error is
 * then what remains).  Returns 0 on every path.  Nothing is validated: a
 * zero step gives a NaN estimate; a NaN x, h or sample gives a NaN error,
 * and a NaN estimate unless the function ignores its argument; an infinite
 * sample gives an infinite or NaN estimate and error.  A negative step gives
 * the same bits as its magnitude, except that an estimate of zero may change
 * sign (an exact zero difference gives +0/h, -0 for h < 0).
 */
KVT_DERIV_API int kvt_deriv_central(const kvt_function *f, double x, double h,
                                    double *result, double *abserr);

/*
 * kvt_deriv_forward - derivative at x from samples on the side h points to.
 *
 * Samples f at x + h/4, x + h/2, x + 3h/4, x + h, in that order, and when it
 * refines, at the same pattern with the refined step: 4 or 8 evaluations.
 * x itself is sampled only when the step is too small to move it.  The
 * estimate is the slope at x of the cubic through the four samples.
 *
 * Arguments, outputs, aliasing and non-finite behaviour as for
 * kvt_deriv_central.  Returns 0 on every path.
 */
KVT_DERIV_API int kvt_deriv_forward(const kvt_function *f, double x, double h,
                                    double *result, double *abserr);

/*
 * kvt_deriv_backward - derivative at x from samples on the side opposite h.
 *
 * Exactly kvt_deriv_forward(f, x, -h, result, abserr), with -h formed by
 * flipping the sign bit: the same evaluations in the same order and the
 * same bits.  For h > 0 it samples x - h/4, x - h/2, x - 3h/4, x - h.
 * Returns 0 on every path.
 */
KVT_DERIV_API int kvt_deriv_backward(const kvt_function *f, double x, double h,
                                     double *result, double *abserr);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KVT_DERIV_H */

/*
 * internal.hpp - what the method families of kvt_deriv share: the guards
 * that keep the arithmetic IEEE double, rounded to nearest, one operation at
 * a time, and the one way the caller's function is evaluated.
 *
 * Every source file of the library includes this first.  A build that
 * would reassociate, drop signed zeros, assume finite values or keep wider
 * intermediates fails here, with a message naming the cause, instead of
 * returning other numbers.  Contraction of a*b+c into one fused rounding is
 * switched off here by pragma, so that a build without the project's flags
 * (gcc contracts by default wherever the target has FMA, clang within an
 * expression) keeps the bits; the test command builds the sources so and
 * compares with the golden tables.  One case is beyond a source file's
 * reach: clang with an explicit -ffp-contract=fast disregards every pragma
 * and defines no macro to tell; the project's CMake flags undo it.
 */
#ifndef KVT_DERIV_INTERNAL_HPP
#define KVT_DERIV_INTERNAL_HPP

#include "kvt_deriv.h"

#include <cfloat>
#include <cstdint>
#include <cstring>

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) ||     \
    defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || defined(__NO_SIGNED_ZEROS__)
#error "kvt_deriv must not be built with -ffast-math or any of its parts: the results are defined bit for bit by IEEE double arithmetic, with signed zeros, infinities and NaN"
#endif

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "kvt_deriv needs FLT_EVAL_METHOD == 0 (every double operation rounded to double, as with SSE2): wider intermediates (x87) would change the results"
#endif

/* The build passes -ffp-contract=off too; these keep a hand-rolled build
 * honest.  gcc ignores the standard pragma but honours its own. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace kvt_internal {

/* 2^-52, the double-precision machine epsilon.          bits 0x3CB0000000000000 */
inline constexpr double eps = 0x1p-52;

/* One evaluation: both fields are read afresh every time, since the caller's
 * function may change the record it is passed through. */
inline double eval(const kvt_function *f, double t)
{
    return f->function(t, f->params);
}

inline std::uint64_t bits_of(double v)
{
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline double from_bits(std::uint64_t u)
{
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

/* |v| by clearing the sign bit: exact, no libm call. */
inline double magnitude(double v)
{
    return from_bits(bits_of(v) & 0x7fffffffffffffffULL);
}

/* v is neither infinite nor NaN. */
inline bool is_finite(double v)
{
    return (bits_of(v) & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL;
}

/* a == b as IEEE compares them (+0 == -0, NaN equal to nothing). */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfloat-equal"
#endif
inline bool equal(double a, double b)
{
    return a == b;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* The largest power of two <= v, for finite v > 0 (exact, no libm call). */
inline double pow2_floor(double v)
{
    const std::uint64_t b = bits_of(v);
    if (b >= 0x0010000000000000ULL)               /* normal: drop the fraction */
        return from_bits(b & 0x7ff0000000000000ULL);
    std::uint64_t top = 1;                        /* subnormal: keep the top bit */
    while ((top << 1) <= b)
        top <<= 1;
    return from_bits(top);
}

/* How the multivariate layer drives the one-variable adaptive method along
 * a coordinate of f: R^n -> R^m (see multivariate.cpp).  Both hooks are
 * optional.
 *   fits(ctx, offset)       the sample at x + offset is also acceptable to
 *                           the caller (the other coordinates a line moves
 *                           stay exact and inside their bounds);
 *   prefetch(ctx, t, count) the abscissae of the next level, before they
 *                           are evaluated one by one (a batch callback can
 *                           then take them in one call). */
struct Line {
    bool (*fits)(void *ctx, double offset);
    void (*prefetch)(void *ctx, const double *t, int count);
    void *ctx;
};

/* kvt_deriv_adaptive with an optional Line (NULL: exactly the public entry
 * point); options must not be NULL. */
int adaptive(const kvt_function *f, double x, const kvt_deriv_options *options, const Line *line,
             double *result, double *abserr);

/* The abscissae of the first `levels` levels a search from x would
 * evaluate if every sample were finite and the quotients converged (they
 * depend on x, the options and the Line only, not on f), in evaluation
 * order, x itself once: at most capacity of them into t; returns how many.
 * The batch path evaluates them all in one call before the searches. */
int planned_abscissae(double x, const kvt_deriv_options *options, const Line *line, int levels, double *t,
                      int capacity);

} // namespace kvt_internal

#endif /* KVT_DERIV_INTERNAL_HPP */

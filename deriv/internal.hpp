// SPDX-License-Identifier: MIT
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
#include <cmath> /* std::fabs: a sign-bit operation, inlined, never a library call */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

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
/* Nor may gcc turn a loop that fills an array into a call of memset: the
 * library imports nothing but libm's pow. */
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

namespace kvt_internal {

/* 2^-52, the double-precision machine epsilon.          bits 0x3CB0000000000000 */
inline constexpr double eps = 0x1p-52;

/* A sample whose offset from x is not exact (x just below a power of two:
 * the samples beyond it fall on a coarser grid) is searched for over this
 * many halvings of the offset; past them the offset the sample can
 * really take is used instead (the adaptive method and its lines). */
inline constexpr int exact_halvings = 4;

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
#if defined(__GNUC__)
    return __builtin_fabs(v);  /* the same bit cleared, in the vector register */
#else
    return from_bits(bits_of(v) & 0x7fffffffffffffffULL);
#endif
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

/* ---- The fixed rules' arithmetic, shared by kvt_deriv_central/_forward
 * and their batch forms (deriv.cpp and batch.cpp): the same operations in
 * the same order, so the same bits. ---- */

/* Central rule. */
inline constexpr double half = 0x1p-1;                      /* 0.5                 0x3FE0000000000000 */
inline constexpr double four_thirds = 0x1.5555555555555p+0; /* 1.3333333333333333  0x3FF5555555555555 */
inline constexpr double one_third = 0x1.5555555555555p-2;   /* 0.3333333333333333  0x3FD5555555555555 */

/* Forward rule: sample fractions of h, weights of the cubic's slope, noise factor. */
inline constexpr double quarter = 0x1p-2;                   /* 0.25                0x3FD0000000000000 */
inline constexpr double three_quarters = 0x1.8p-1;          /* 0.75                0x3FE8000000000000 */
inline constexpr double w43 = 0x1.d555555555555p+2;         /* 7.333333333333333   0x401D555555555555 ~ 22/3 */
inline constexpr double w32 = -0x1.4aaaaaaaaaaabp+4;        /* -20.666666666666668 0xC034AAAAAAAAAAAB ~ -62/3 */
inline constexpr double w21 = 0x1.1555555555555p+4;         /* 17.333333333333332  0x4031555555555555 ~ 52/3 */
inline constexpr double noise_factor = 0x1.4ab851eb851ecp+5; /* 41.34              0x4044AB851EB851EC */

/* Refinement: the agreement bound, in first total errors. */
inline constexpr double agreement = 0x1p+2;                 /* 4.0                 0x4010000000000000 */

/* The rules' arithmetic is written once, over a value type T and its
 * operations Ops (Ops::abs, |v| by the sign bit; Ops::larger(a, b), a > b ?
 * a : b, so b when they tie or either is NaN): ScalarOps for one double, and
 * the batch forms' SIMD lanes (batch.cpp), each lane the same IEEE
 * operations in the same order.
 *
 * How a rule divides its undivided differences by h: a / d with d = h, or,
 * in the batch forms, a * d with d = 1/h where that reciprocal is exact (h
 * a power of two whose reciprocal is normal).  Both round the same exact
 * quotient once, so both give the bits of the division. */
enum Quotient { DIVIDE, SCALE_BY_RECIPROCAL };

struct ScalarOps {
    using T = double;
    static double abs(double v) { return std::fabs(v); }
    static double larger(double a, double b) { return a > b ? a : b; }
};

template <Quotient q, class T>
inline T over(T a, T d)
{
    if constexpr (q == SCALE_BY_RECIPROCAL)
        return a * d;
    else
        return a / d;
}

/* The central rule's abscissae, in evaluation order: x - h, x + h, x - h/2, x + h/2. */
template <class T>
inline void central_points(T x, T h, T t[4])
{
    const T h_half = h * half;
    t[0] = x - h;
    t[1] = x + h;
    t[2] = x - h_half;
    t[3] = x + h_half;
}

/* The central rule from its four values (see central_deriv in deriv.cpp);
 * d is h, or 1/h exactly. */
template <class Ops, Quotient q, class T = typename Ops::T>
inline void central_terms(T x, T d, T fm1, T fp1, T fmh, T fph, T *result, T *abserr_round, T *abserr_trunc)
{
    const T r3 = (fp1 - fm1) * half;
    const T r5 = (fph - fmh) * four_thirds - r3 * one_third;

    const T noise_outer = (Ops::abs(fp1) + Ops::abs(fm1)) * eps;
    const T noise_inner = ((Ops::abs(fph) + Ops::abs(fmh)) * 2.0) * eps;

    /* A NaN in r3 always reaches r5, so the comparison's NaN fallback is |r5|. */
    const T r_max = Ops::larger(Ops::abs(r3), Ops::abs(r5));

    *result = over<q>(r5, d);
    *abserr_trunc = Ops::abs(over<q>(r5 - r3, d));
    *abserr_round = (r_max * Ops::abs(x)) * eps + Ops::abs(over<q>(noise_outer + noise_inner, d));
}

inline void central_combine(double x, double h, double fm1, double fp1, double fmh, double fph, double *result,
                            double *abserr_round, double *abserr_trunc)
{
    central_terms<ScalarOps, DIVIDE>(x, h, fm1, fp1, fmh, fph, result, abserr_round, abserr_trunc);
}

/* The forward rule's abscissae, in evaluation order: x + h/4, x + h/2, x + 3h/4, x + h. */
template <class T>
inline void forward_points(T x, T h, T t[4])
{
    t[0] = x + h * quarter;
    t[1] = x + h * half;
    t[2] = x + h * three_quarters;
    t[3] = x + h;
}

/* The forward rule from its four values (see forward_deriv in deriv.cpp). */
template <class Ops, Quotient q, class T = typename Ops::T>
inline void forward_terms(T x, T d, T f1, T f2, T f3, T f4, T *result, T *abserr_round, T *abserr_trunc)
{
    const T r2 = 2.0 * (f4 - f2);
    const T r4 = (w43 * (f4 - f3) + w32 * (f3 - f2)) + w21 * (f2 - f1);

    const T noise = ((((Ops::abs(f4) + Ops::abs(f3)) + Ops::abs(f2)) + Ops::abs(f1)) * noise_factor) * eps;

    /* |r4| when they tie or either is NaN. */
    const T r_max = Ops::larger(Ops::abs(r2), Ops::abs(r4));

    *result = over<q>(r4, d);
    *abserr_trunc = Ops::abs(over<q>(r4 - r2, d));
    *abserr_round = (r_max * Ops::abs(x)) * eps + Ops::abs(over<q>(noise, d));
}

inline void forward_combine(double x, double h, double f1, double f2, double f3, double f4, double *result,
                            double *abserr_round, double *abserr_trunc)
{
    forward_terms<ScalarOps, DIVIDE>(x, h, f1, f2, f3, f4, result, abserr_round, abserr_trunc);
}

/* The refined steps (deriv.cpp; through the platform's pow). */
double central_step(double h, double round, double trunc);
double forward_step(double h, double round, double trunc);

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
    /* The coordinate that moves by the line's offset, for the search's
     * test of an x of few bits (a sparse group's line starts from 0 while
     * the entry's own coordinate moves from x_j, as the dense search's
     * does); NaN: the line's own x. */
    double origin = std::numeric_limits<double>::quiet_NaN();
    /* The search alone, without the first stage (the gradient checker's
     * Jacobian: the search's errors are the tighter). */
    bool search_only = false;
};

/* A pseudo-random generator (splitmix64) whose state lives in the call's
 * frame: from a fixed seed, the same sequence in every call and on every
 * platform (integer arithmetic only), so groupings and detected patterns
 * are reproducible. */
struct SplitMix64 {
    std::uint64_t s;
    std::uint64_t next()
    {
        s += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

/* The options a call runs with (options.cpp): the caller's, or the
 * defaults for NULL, with each zero field read as its default (order 0 as
 * 1, a bound of 0 not flagged in bounds as none).
 * Read once: the caller's function may change the record. */
kvt_deriv_options resolve_options(const kvt_deriv_options *options);
/* The size resolve_options gives a record it refuses (of a size not this
 * library's: the defaults, report NULL, and this size for the check). */
inline constexpr std::size_t refused_size = 1;
/* The size of a 0.3 record, which ends before state: still accepted. */
inline constexpr std::size_t size_0_3 = offsetof(kvt_deriv_options, state);
/* The record itself refused (ARG_OPTIONS) or an unknown bit in bounds
 * (ARG_BOUNDS), or ARG_NONE: the first check of every entry point that
 * reads options (invalid_common_option makes it). */
int invalid_record(const kvt_deriv_options &o);

/* The caller's report (o.report), when asked for: written once, as the
 * call returns.  invalid() fills an EINVAL report; done() any other. */
void report_invalid(const kvt_deriv_options &o, int argument, std::size_t index);

/* The first of the options every family reads alike (direction, step,
 * scale, tolerances, the budget's sign, the noise levels) out of range: its
 * KVT_DERIV_ARG_ code, or ARG_NONE. */
int invalid_common_option(const kvt_deriv_options &o);
void report_done(const kvt_deriv_options &o, int status, long evaluations, double noise, double step,
                 int flags = 0);

/* The first argument of x and the options that kvt_deriv_adaptive does not
 * accept (a KVT_DERIV_ARG_ code: it evaluates nothing and returns
 * KVT_DERIV_EINVAL), or KVT_DERIV_ARG_NONE. */
int invalid_argument(double x, const kvt_deriv_options &o);
inline bool arguments_valid(double x, const kvt_deriv_options &o)
{
    return invalid_argument(x, o) == KVT_DERIV_ARG_NONE;
}

/* kvt_deriv_adaptive with an optional Line (NULL: exactly the public entry
 * point); options must not be NULL. */
int adaptive(const kvt_function *f, double x, const kvt_deriv_options *options, const Line *line,
             double *result, double *abserr);
/* The same, also giving the noise level the error allows for (absolute,
 * 0 when none above the values' rounding) and the longest distance from x
 * to a sample of the returned estimate (0 when none). */
int adaptive_found(const kvt_function *f, double x, const kvt_deriv_options *options, const Line *line,
                   double *result, double *abserr, double *noise, double *step);

/* The adaptive method's first stage (embedded.cpp), order 1: the number of
 * quotients it extrapolates (4 central, 6 one-sided).  The quotients D[j]
 * are taken at the steps h 2^-j (central (f(x+u) - f(x-u))/(2u), one-sided
 * (f(x + dir u) - f(x))/(dir u)), N[j] their rounding. */
int embedded_levels(int direction);
/* The asymptotic test on the first n quotients: successive differences
 * shrink with one sign by a factor in [2, 8] (central, 4 expected) or
 * [4/3, 3] (one-sided, 2 expected), none exactly 0, and once one falls to
 * the quotients' rounding the later ones stay there.  Returns 0 when the
 * quotients fail it (so would any longer sequence), 1 when they pass with
 * no pair of differences judged yet, 2 when they pass with one. */
int embedded_range(int direction, const double *D, const double *N, int n);
/* The extrapolation of embedded_levels(direction) quotients: *value its
 * top entry (Richardson in Neville's form with fixed weights 1/(2^(pj)-1):
 * order 8 central, 6 one-sided; exact for a polynomial of low degree),
 * *error the larger change against the entries of the order below plus
 * *floor, the samples' rounding carried through the top entry's weights.
 * Returns -1 when an entry is not finite or embedded_range does not give 2
 * (the outputs then unset), 1 when the error is within max(tol_abs,
 * tol_rel |value|) where a tolerance is given, or else the change within
 * twice the rounding of the entries it compares, and 0 otherwise. */
int embedded_estimate(int direction, const double *D, const double *N, double tol_abs, double tol_rel,
                      double *value, double *error, double *floor);

/* The abscissae of the first `levels` levels a search from x would
 * evaluate if every sample were finite and the quotients converged (they
 * depend on x, the options and the Line only, not on f), in evaluation
 * order, x itself once: at most capacity of them into t; returns how many.
 * The batch path evaluates them all in one call before the searches. */
/* 1/(2^e - 1) for e = 1 .. 24, correctly rounded: the weights of the
 * extrapolation when the steps of the two rows are 2^(e/p) apart (halving
 * steps: e = p j in column j), fixed in advance: the search's and the
 * first stage's (embedded.cpp). */
constexpr int richardson_max = 24;
inline constexpr double richardson[richardson_max] = {
    0x1.0000000000000p+0, /* 1/1 */
    0x1.5555555555555p-2, /* 1/3 */
    0x1.2492492492492p-3, /* 1/7 */
    0x1.1111111111111p-4, /* 1/15 */
    0x1.0842108421084p-5, /* 1/31 */
    0x1.0410410410410p-6, /* 1/63 */
    0x1.0204081020408p-7, /* 1/127 */
    0x1.0101010101010p-8, /* 1/255 */
    0x1.0080402010080p-9, /* 1/511 */
    0x1.0040100401004p-10, /* 1/1023 */
    0x1.0020040080100p-11, /* 1/2047 */
    0x1.0010010010010p-12, /* 1/4095 */
    0x1.0008004002001p-13, /* 1/8191 */
    0x1.0004001000400p-14, /* 1/16383 */
    0x1.0002000400080p-15, /* 1/32767 */
    0x1.0001000100010p-16, /* 1/65535 */
    0x1.0000800040002p-17, /* 1/131071 */
    0x1.0000400010000p-18, /* 1/262143 */
    0x1.0000200004000p-19, /* 1/524287 */
    0x1.0000100001000p-20, /* 1/1048575 */
    0x1.0000080000400p-21, /* 1/2097151 */
    0x1.0000040000100p-22, /* 1/4194303 */
    0x1.0000020000040p-23, /* 1/8388607 */
    0x1.0000010000010p-24, /* 1/16777215 */
};

/* kvt_deriv_jacobian with every adaptive search run without its first
 * stage (the search alone, whose errors are the tighter): the gradient
 * checker's numerical Jacobian.  The fixed rules and AUTO as there. */
int jacobian_searched(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                      double *jacobian, double *abserr, double *work, std::size_t work_size);

int planned_abscissae(double x, const kvt_deriv_options *options, const Line *line, int levels, double *t,
                      int capacity);

/* The sparse grouping (sparse_group.cpp).  Group indices live in double
 * arrays (exact below 2^53).  pattern_valid: row_start[0] is 0, rows do
 * not shrink, columns increase within a row and stay below n; when not,
 * *fault (if given) is the first row at fault (0 for row_start NULL or not
 * starting at 0), for the caller's report. */
bool pattern_valid(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                   std::size_t *fault = nullptr);
std::size_t group_work_size(std::size_t n, std::size_t m, const std::size_t *row_start);
std::size_t group_columns(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                          double *group, double *work);
/* group is a valid colouring of the pattern into groups <= n groups; when
 * not, *fault (if given) is the first column out of range or sharing a row
 * with an earlier column of its group (0 when the count itself is wrong). */
bool grouping_valid(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                    const double *group, std::size_t groups, double *stamp, std::size_t *fault = nullptr);

} // namespace kvt_internal

#endif /* KVT_DERIV_INTERNAL_HPP */

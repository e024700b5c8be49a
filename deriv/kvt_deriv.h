/* SPDX-License-Identifier: MIT */
/*
 * kvt_deriv.h - derivatives, gradients, Jacobians and Hessians by finite
 * differences, with an error estimate beside every value.
 *
 * What is here, in the order of this header: the fixed rules (one first
 * derivative from four samples, below), the adaptive method of any order
 * (kvt_deriv_adaptive), batch forms for functions that take many points in
 * one call, the complex step, gradients, Jacobians, Hessians and directional
 * derivatives of f: R^n -> R^m, sparse Jacobians and Hessians with their
 * column groupings and pattern detection, a checker for hand-written
 * derivatives, and the statuses and their names.  Each entry point says its
 * method, its special cases and what its error means where it is declared.
 *
 * The fixed rules.  Three entry points estimate f'(x) for a caller's real
 * function f and return, beside the estimate, an estimate of its absolute
 * error:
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
 *     magnitude of the sampled values, weighted (central: the outer samples
 *     by 1, the inner by 2; one-sided: the four together by 41.34) and
 *     divided by |h|, plus an abscissa term eps*|x|*r_max where r_max is the
 *     larger of the rule's two undivided differences of function values.
 *     Against the rounding of the abscissae x +- h it stands for, that term
 *     is off by a factor of h^2 (it would need r_max/h^2), so when |x| is
 *     large against h it under-charges.
 * When 0 < rounding < truncation the entry point tries once more at the step
 * that balances the two parts (h*(round/(2*trunc))^(1/3) central,
 * h*(round/trunc)^(1/2) one-sided, both through pow) and keeps that second
 * estimate only if its total error is smaller and it lies within four times
 * the first total error of the first estimate.  The reported error is the
 * rounding part plus the truncation part of the estimate kept.  The kept
 * refinement is often worse than the first pass (docs/accuracy.md counts
 * it): the test compares reported errors, which the low-order truncation
 * term dominates, and the refined step is not a power of two, so its
 * samples' offsets are rounded while the rule divides by the intended step.
 * An infinite step with a bounded function, or a step that cannot move x,
 * can give a confident wrong answer.  kvt_deriv_adaptive avoids all three.
 *
 * Floating point.  Every operation is an IEEE double operation, rounded to
 * nearest, in a fixed order, without fused multiply-add and without wider
 * intermediates; all of it is compiled into the library, so a caller's
 * compiler and flags cannot change the bits returned.  The only outside
 * dependency is the platform's pow(), called at most once per call: results
 * after a refinement depend on its last bit.
 *
 * This header is valid C89 (the complex step's declarations need C99
 * complex and are left out without it) and C++.  Every entry point is reentrant, keeps
 * no state (METHOD_AUTO's kvt_deriv_state is the caller's record, passed
 * in), allocates nothing, performs no I/O and may be called from any
 * number of threads at once and from inside the caller's own function.
 */
#ifndef KVT_DERIV_H
#define KVT_DERIV_H

#include <math.h>   /* HUGE_VAL, for KVT_DERIV_OPTIONS_INIT */
#include <stddef.h> /* size_t, NULL */
#ifdef __cplusplus
#include <complex>
#endif

/* Version of the library; the build reads it from here. */
#define KVT_DERIV_VERSION_MAJOR 0
#define KVT_DERIV_VERSION_MINOR 4
#define KVT_DERIV_VERSION_PATCH 0
/* MAJOR*10000 + MINOR*100 + PATCH, for #if comparisons. */
#define KVT_DERIV_VERSION_NUMBER \
    (KVT_DERIV_VERSION_MAJOR * 10000 + KVT_DERIV_VERSION_MINOR * 100 + KVT_DERIV_VERSION_PATCH)

/*
 * KVT_DERIV_API marks the exported entry points.  The library is built with
 * hidden visibility, so the functions declared here are all it exports.  Define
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
 * then what remains).  Returns 0 (KVT_DERIV_OK), or KVT_DERIV_EINVAL for a
 * step that is zero (of either sign) or NaN: then f is not evaluated and
 * both outputs are NaN.  Nothing else is validated: a NaN x or sample gives
 * a NaN error, and a NaN estimate unless the function ignores its argument;
 * an infinite sample gives an infinite or NaN estimate and error.  A
 * negative step gives the same bits as its magnitude, except that an
 * estimate of zero may change sign (an exact zero difference gives +0/h, -0
 * for h < 0).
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
 * Arguments, outputs, aliasing, non-finite behaviour and the status (0, or
 * KVT_DERIV_EINVAL for a zero or NaN h, nothing evaluated) as for
 * kvt_deriv_central.
 */
KVT_DERIV_API int kvt_deriv_forward(const kvt_function *f, double x, double h,
                                    double *result, double *abserr);

/*
 * kvt_deriv_backward - derivative at x from samples on the side opposite h.
 *
 * Exactly kvt_deriv_forward(f, x, -h, result, abserr), with -h formed by
 * flipping the sign bit: the same evaluations in the same order and the
 * same bits and status.  For h > 0 it samples x - h/4, x - h/2, x - 3h/4,
 * x - h.
 */
KVT_DERIV_API int kvt_deriv_backward(const kvt_function *f, double x, double h,
                                     double *result, double *abserr);

/* ------------------------------------------------------------------------ */
/* The adaptive method: any order, to the limit of double precision.        */
/* ------------------------------------------------------------------------ */

/* Status codes.  The fixed rules above return KVT_DERIV_OK or, for a zero
 * or NaN step, KVT_DERIV_EINVAL. */
#define KVT_DERIV_OK 0      /* the estimate met the tolerance (or, with no tolerance, converged) */
#define KVT_DERIV_EINVAL 1  /* an argument out of range: nothing evaluated, outputs NaN */
#define KVT_DERIV_ETOL 2    /* tolerance not met, or no convergence seen, within the budget:
                               the best estimate and its error are returned */
#define KVT_DERIV_EDOMAIN 3 /* no finite samples could be had around x: outputs NaN */
#define KVT_DERIV_ESTOPPED 4 /* the progress callback asked to stop: what was finished is
                                kept, the rest is NaN */

/* The highest derivative kvt_deriv_adaptive computes. */
#define KVT_DERIV_MAX_ORDER 8

/*
 * Which argument made a call return KVT_DERIV_EINVAL (kvt_deriv_report's
 * argument field; kvt_deriv_argument_name names it).
 */
#define KVT_DERIV_ARG_NONE 0          /* the call was valid                                     */
#define KVT_DERIV_ARG_FUNCTION 1      /* f NULL, or its function (and batch) NULL              */
#define KVT_DERIV_ARG_X 2             /* x NULL, not finite, or outside the bounds (index: j)  */
#define KVT_DERIV_ARG_OUTPUT 3        /* an output pointer NULL                                 */
#define KVT_DERIV_ARG_ORDER 4         /* options->order                                         */
#define KVT_DERIV_ARG_DIRECTION 5     /* options->direction                                     */
#define KVT_DERIV_ARG_STEP 6          /* options->step                                          */
#define KVT_DERIV_ARG_SCALE 7         /* options->scale or scales[index]                        */
#define KVT_DERIV_ARG_BOUNDS 8        /* lower/upper, or lower_bounds/upper_bounds[index]       */
#define KVT_DERIV_ARG_TOLERANCE 9     /* options->rel_tol or abs_tol                            */
#define KVT_DERIV_ARG_BUDGET 10       /* options->max_evaluations                               */
#define KVT_DERIV_ARG_METHOD 11       /* options->method                                        */
#define KVT_DERIV_ARG_NOISE 12        /* options->noise_abs or noise_rel                        */
#define KVT_DERIV_ARG_SHAPE 13        /* n or m of the function (0, m != 1 where needed, overflow) */
#define KVT_DERIV_ARG_WORK 14         /* the work array NULL or shorter than its query          */
#define KVT_DERIV_ARG_PATTERN 15      /* a sparsity pattern (index: the row)                    */
#define KVT_DERIV_ARG_GROUPING 16     /* a column grouping (index: the column)                  */
#define KVT_DERIV_ARG_VECTOR 17       /* a direction v, or a caller's Jacobian or gradient      */
#define KVT_DERIV_ARG_COLORING 18     /* options->coloring or coloring_effort                   */
#define KVT_DERIV_ARG_POINTS 19       /* the points of a batch call (x or h NULL)               */
/* Since 0.3: */
#define KVT_DERIV_ARG_OPTIONS 20      /* the options record itself: options->size not this
                                         library's (a record built against another header)     */
#define KVT_DERIV_ARG_RECOVERY 21     /* the recovery of kvt_deriv_sparse_hessian_from_gradient */
#define KVT_DERIV_ARG_HOW 22          /* the how of kvt_deriv_sparse_pattern                    */
/* The C++ face's own checks (kvt_deriv.hpp), named by the same function: */
#define KVT_DERIV_ARG_OUTPUT_SIZE 23  /* a caller's output span of the wrong size (index: its size) */
#define KVT_DERIV_ARG_X_SIZE 24       /* x's size differs from what another argument needs (a
                                         pattern's columns; index: x's size)                    */
#define KVT_DERIV_ARG_STRIDE 25       /* a strided view where contiguous doubles are needed     */
#define KVT_DERIV_ARG_VALUES 26       /* f wrote more than its m values (or an analytic callable
                                         more than its n or m x n)                              */
/* Since 0.4: */
#define KVT_DERIV_ARG_STATE 27        /* options->state: values NULL, for another n, or a record
                                         out of range (index: the variable)                     */

/*
 * What a call found, for a caller who asks (options->report): written once,
 * when the call returns, on every path.
 */
typedef struct kvt_deriv_report_struct {
    int status;        /* the status the call returned                                      */
    int argument;      /* with KVT_DERIV_EINVAL: the KVT_DERIV_ARG_ code of the argument at
                          fault; KVT_DERIV_ARG_NONE otherwise                               */
    size_t index;      /* with KVT_DERIV_EINVAL: the element of that argument at fault (the
                          variable j, the row, the point); 0 when it has none.  With
                          KVT_DERIV_ETOL from kvt_deriv_sparse_pattern: the entries
                          its work must make room for                                       */
    long evaluations;  /* evaluations of f the call made (points, for a batch function)    */
    double noise;      /* the absolute noise of f's values the errors allow for (the
                          largest over entries): measured, or the caller's; 0 when none was
                          found above the rounding of the values themselves                 */
    double step;       /* the step of the estimate returned (the largest over entries)     */
    /* Since 0.3: */
    int flags;         /* KVT_DERIV_REPORT_ bits: what the errors rest on (0: every error
                          was measured from the samples, every step as asked)               */
} kvt_deriv_report;

/* kvt_deriv_report's flags. */
#define KVT_DERIV_REPORT_MODELLED 1   /* some entry's error is a model, not a measurement: a
                                         fixed rule's error where the samples could not
                                         measure the noise or the truncation (a budget, a
                                         bound or a shared sample left no room)              */
#define KVT_DERIV_REPORT_STEP_HELD 2  /* f's noise asked for longer steps than the caller's
                                         options->step, which was kept: no sample lies
                                         farther, and the error is larger for it             */

/*
 * Progress of a long call (options->progress), honoured by every
 * multivariate and sparse entry point, kvt_deriv_adaptive and
 * kvt_deriv_adaptive_batch (the fixed rules' batch forms take no options).
 * Called from the calling thread after each stage of evaluations: each call
 * of a batch function; for a multivariate function without batch, the
 * points of one search or of one block of a fixed rule (a stage too, not
 * each point); each single point of kvt_deriv_adaptive.  done, stage and
 * entries_done never decrease.  planned is an upper bound on the
 * evaluations the call makes, from the first call on, and never grows: the
 * exact count for the multivariate and sparse fixed rules; for the
 * adaptive method what is done plus a search's budget for each entry not
 * yet finished (one search per entry, and per value of f for a Jacobian),
 * which tightens as searches finish.  A call that is not stopped ends with
 * a last call with entries_done == entries and planned == done (it may
 * repeat the stage number of the call before; its return value is
 * ignored).  Entries are the derivatives the call returns (a full
 * Hessian's n(n+1)/2 of its upper triangle; kvt_deriv_adaptive's one).
 *
 * A nonzero return asks the call to stop: it evaluates nothing more and
 * returns KVT_DERIV_ESTOPPED (also in the report, whose evaluations are
 * those made), and so on every later stage of that call, even when nothing
 * was left to evaluate.  Every entry finished before the stop keeps the
 * bits of the uninterrupted call, and so does one that the values already
 * in hand complete; an entry that would need a further evaluation is NaN,
 * and so is its error (under the adaptive method, every search that ends
 * after the first evaluation refused; for kvt_deriv_adaptive_batch, with
 * the point's status KVT_DERIV_ESTOPPED).  Combined with a record of f's values (the
 * evaluation journal, kvt_deriv_journal.hpp), a stopped call can be run
 * again without repeating its evaluations.
 */
typedef struct kvt_deriv_progress_struct {
    long done;     /* evaluations of f made so far by this call                        */
    long planned;  /* evaluations the call makes at most, >= done; never grows, and
                      equals done at the last call (see above)                          */
    long stage;    /* stages finished so far, from 1                                    */
    long entries_done, entries; /* entries (derivatives) finished so far, and in all   */
} kvt_deriv_progress;
/* The progress callback (options->progress): a nonzero return asks the call to stop. */
typedef int (*kvt_deriv_progress_fn)(const kvt_deriv_progress *progress, void *data);

/* Groupings of the sparse entry points (options->coloring). */
#define KVT_DERIV_COLORING_BEST 0          /* the fewest groups of the orderings below     */
#define KVT_DERIV_COLORING_LARGEST_FIRST 1 /* greedy, largest degree first                 */
#define KVT_DERIV_COLORING_SMALLEST_LAST 2 /* greedy, smallest degree last                 */
#define KVT_DERIV_COLORING_INCIDENCE 3     /* greedy, incidence degree                     */
#define KVT_DERIV_COLORING_SATURATION 4    /* saturation degree                            */

/*
 * What KVT_DERIV_METHOD_AUTO keeps across calls (options->state): the
 * caller's record, which the library reads at the start of a call and
 * writes before it returns, and never allocates.  Solvers evaluate
 * Jacobians thousands of times at slowly moving x; with a state, each
 * call starts from what the previous one found per variable and verifies
 * that with one stencil and its measured error instead of searching.
 *
 *     kvt_deriv_state st;
 *     st.n = n;
 *     st.values = calloc(kvt_deriv_state_size(n), sizeof(double));   (fresh: all 0)
 *     o.method = KVT_DERIV_METHOD_AUTO;
 *     o.state = &st;
 *
 * values holds 4 doubles per variable j:
 *   values[4j]      the step of the stencil last accepted (its samples at
 *                   x_j +- h, +- 2h), a power of two; 0: none yet
 *   values[4j + 1]  the truncation the last stencil measured, over h^2
 *                   (about |f'''| / 6, the largest over the values of f)
 *   values[4j + 2]  the absolute noise the last errors allowed for
 *   values[4j + 3]  what the last call did: 0 nothing (fresh), 1 the
 *                   stencil of order 4, 2 the same and the variable was
 *                   found linear (the next call verifies it with 2
 *                   samples), 3 the adaptive search for some value of f
 * Each is >= 0 and finite, the last 0 .. 3, or the call is refused
 * (KVT_DERIV_ARG_STATE, index j) before any evaluation; so is a state
 * whose n is not f's n or whose values is NULL.
 *
 * The bits of a call under AUTO are a function of x, the options and the
 * state: the same state gives the same bits, and a fresh state (all 0)
 * gives the bits of the call without one (options->state NULL).  A state
 * is for one function (a cost function, a solver's residuals); sharing
 * one between functions or threads makes each call's bits depend on the
 * others'.  A state also makes a call's cost depend on the last call: a
 * variable found linear takes 2 samples, another 4, one that fails its
 * tolerance the adaptive search.
 */
typedef struct kvt_deriv_state_struct {
    size_t n;       /* the variables of the function it is kept for               */
    double *values; /* kvt_deriv_state_size(n) doubles, the caller's (see above)  */
} kvt_deriv_state;

/*
 * kvt_deriv_state_size - the doubles of a state's values for n variables:
 * 4 n, or SIZE_MAX when that does not fit in a size_t.
 */
KVT_DERIV_API size_t kvt_deriv_state_size(size_t n);

/*
 * Advanced parameters.  Start from the initializer,
 *     kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
 * or from zero (kvt_deriv_options o = {0}; memset), and set the fields you
 * need: every zero field means its default (order 0 reads as 1; a bound of
 * 0 without its flag in `bounds` reads as no bound), and a NULL options
 * pointer means exactly these defaults.  Any field out of its range makes
 * the call return KVT_DERIV_EINVAL without evaluating f; options->report,
 * when set, says which field.
 *
 * Bounds.  lower is in force when it is nonzero or when `bounds` holds
 * KVT_DERIV_BOUND_LOWER, upper likewise with KVT_DERIV_BOUND_UPPER; a bound
 * not in force is -HUGE_VAL (lower) or +HUGE_VAL (upper).  One bound is
 * never inferred from the other.  KVT_DERIV_OPTIONS_INIT sets both flags,
 * so after it any value assigned to lower or upper, 0 included, is a
 * bound; from a zeroed record, a bound of 0 needs its flag:
 *     kvt_deriv_options o = {0};
 *     o.lower = 0; o.bounds = KVT_DERIV_BOUND_LOWER;   (sqrt: never below 0)
 *
 * The record's size.  The first field, size, says which layout the record
 * has: KVT_DERIV_OPTIONS_INIT sets sizeof(kvt_deriv_options), and 0 (a
 * zeroed record) means the same.  A record of 0.3's size (it ends before
 * state: offsetof(kvt_deriv_options, state)) is read up to its end, with
 * state NULL.  A record of any other size (one built
 * against another version of this header, or not a record at all) is
 * refused: the call returns KVT_DERIV_EINVAL, evaluating nothing, and the
 * library reads nothing of the record beyond size, so options->report is
 * not written (the library cannot know where it lies); a C++ caller sees
 * argument KVT_DERIV_ARG_OPTIONS.  The records of 0.1 and 0.2 began with
 * order, which KVT_DERIV_OPTIONS_INIT set to 1: such a record reads as size
 * 1 (or another small size) and is refused.  Only an old record whose
 * order and direction were both left 0 cannot be told from a zeroed
 * record of this header; docs/abi.md says how the soname keeps such a
 * program from loading this library.
 */
typedef struct kvt_deriv_options_struct {
    size_t size;         /* sizeof(kvt_deriv_options), or 0: the same (see above).
                            Since 0.3.                          Default sizeof(kvt_deriv_options). */
    int order;           /* derivative wanted, 1 .. KVT_DERIV_MAX_ORDER; 0: 1.      Default 1. */
    int direction;       /* 0: samples on both sides of x (central); +1: only at
                            t >= x; -1: only at t <= x.                           Default 0. */
    double step;         /* the first, largest distance from x to a sample, > 0;
                            0: chosen from x and scale.  Finite; for the adaptive
                            method step / order >= 2^-1022 (ARG_STEP).  It is
                            rounded down so that every sample is exact (see
                            below).                                               Default 0. */
    double scale;        /* the distance over which f changes, > 0; 0: max(|x|, 1).
                            Finite.                                               Default 0. */
    double lower, upper; /* f's domain: no sample is ever taken outside
                            [lower, upper]; lower <= x <= upper and lower < upper,
                            infinities allowed, NaN not.  Each is in force when
                            nonzero or flagged in bounds (see above).
                                                                  Default -HUGE_VAL, +HUGE_VAL. */
    double rel_tol;      /* stop once abserr <= max(abs_tol, rel_tol * |result|); */
    double abs_tol;      /* both >= 0 (+inf allowed); both 0: as accurate as
                            the budget allows.                                    Default 0, 0. */
    int max_evaluations; /* hard budget of evaluations of f, >= 0; 0: the default
                            (kvt_deriv_default_evaluations).  A budget smaller
                            than one stencil is EINVAL.  For the multivariate
                            entry points: per one-variable search.                Default 0. */
    /* The multivariate entry points only (the one-variable ones ignore these): */
    int method;                 /* KVT_DERIV_METHOD_ADAPTIVE, _CENTRAL, _FORWARD or _AUTO. Default ADAPTIVE. */
    const double *lower_bounds; /* n lower bounds, one per variable, or NULL: lower for all. */
    const double *upper_bounds; /* n upper bounds, or NULL: upper for all.               Default NULL. */
    const double *scales;       /* n scales (>= 0, finite; 0: automatic), or NULL: scale for all. */
    const double *fx;           /* f(x), m values, when the caller has them, or NULL:
                                   used by KVT_DERIV_METHOD_FORWARD instead of an
                                   evaluation.                                        Default NULL. */
    /* Since 0.2: */
    double noise_abs;    /* f's absolute noise (the typical error of its values), when the
                            caller knows it: >= 0, finite; 0: measured from the samples. Default 0. */
    double noise_rel;    /* f's relative noise (its values' typical error over |f|), when
                            known: >= 0, < 1; 0: measured.                            Default 0. */
    int coloring;        /* the sparse entry points' grouping: KVT_DERIV_COLORING_.  Default BEST. */
    int coloring_effort; /* the sparse grouping's improvement pass: iterations of local
                            search, >= 0; 0: none.                                    Default 0. */
    kvt_deriv_progress_fn progress; /* called after each stage, or NULL.                 Default NULL. */
    void *progress_data;            /* passed to progress unchanged.                     Default NULL. */
    kvt_deriv_report *report;       /* receives what the call found, or NULL (not shared between
                                       concurrent calls).                                 Default NULL. */
    /* Since 0.3: */
    int bounds;          /* KVT_DERIV_BOUND_LOWER | KVT_DERIV_BOUND_UPPER: which of lower and
                            upper are in force even when 0 (any other bit: ARG_BOUNDS).
                            Read for the scalar bounds only: lower_bounds and upper_bounds,
                            when given, are in force as they stand.      Default both. */
    /* Since 0.4: */
    kvt_deriv_state *state; /* KVT_DERIV_METHOD_AUTO's record kept across calls (see
                            kvt_deriv_state), read and updated by the call, or NULL:
                            none.  Other methods never read it.          Default NULL. */
} kvt_deriv_options;

/* The flags of kvt_deriv_options.bounds. */
#define KVT_DERIV_BOUND_LOWER 1 /* lower is in force, even when 0 */
#define KVT_DERIV_BOUND_UPPER 2 /* upper is in force, even when 0 */

/* Methods of the multivariate entry points. */
#define KVT_DERIV_METHOD_ADAPTIVE 0 /* the adaptive method along each coordinate: accurate, errors measured */
#define KVT_DERIV_METHOD_CENTRAL 1  /* one central difference per variable: 2n evaluations for a Jacobian */
#define KVT_DERIV_METHOD_FORWARD 2  /* one forward difference per variable: n + 1, reusing f(x) */
/* Since 0.4: */
#define KVT_DERIV_METHOD_AUTO 3     /* per variable the cheapest stencil whose measured error meets the
                                       tolerance, the adaptive method where none does (Jacobian and
                                       gradient only); a state carries steps across calls */

/* The defaults, field by field in declaration order. */
#define KVT_DERIV_OPTIONS_INIT \
    { sizeof(kvt_deriv_options), 1, 0, 0.0, 0.0, -HUGE_VAL, HUGE_VAL, 0.0, 0.0, 0, KVT_DERIV_METHOD_ADAPTIVE, \
      NULL, NULL, NULL, NULL, 0.0, 0.0, KVT_DERIV_COLORING_BEST, 0, NULL, NULL, NULL, \
      KVT_DERIV_BOUND_LOWER | KVT_DERIV_BOUND_UPPER, NULL }

/*
 * kvt_deriv_adaptive - the order-th derivative of f at x, extrapolated to
 * the limit of double precision, with an error estimate meant to hold.
 *
 * Method.  A difference quotient D(u) of the requested order on a stencil of
 * order+1 equally spaced samples (central: x +- order*u, x +- (order-2)*u,
 * ...; one-sided: x, x + u, ..., x + order*u on the chosen side) is formed
 * for a sequence of steps u that halve from one to the next, and the
 * sequence is extrapolated to u = 0 by Richardson's method in Neville's
 * form (in u^2 for the central stencil, in u for one-sided ones), as
 * Ridders proposed.  Every step is a power of two and every sample is an
 * exactly representable x + m*u, so that the distances the quotient divides
 * by are the true ones, however large |x|: when x + m*u would round (a
 * stencil across a power of two), the step is halved before anything is
 * evaluated, up to four times; where that does not fit either (x just below
 * a power of two, whose doubles above are twice as far apart), the stencil
 * takes the offset its samples beyond the power of two can really take,
 * (x + M u) - x over M for the outermost multiple M, or, with two samples
 * or more there, the rounded x + m*u themselves, and the quotient divides
 * by their true distances: a step never shrinks to the distance to the
 * power of two.  While the quotients do not yet converge (the step is long
 * against the scale of f) the method restarts at a step sixteen times
 * shorter; it stops when the extrapolation's error estimate grows again or
 * stops improving, when the extrapolated value has stopped moving (two rows
 * whose change is within its rounding), when the tolerance is met, or when
 * the budget is spent, and returns the tableau entry of smallest estimated
 * error.
 *
 * First stage (order 1, no noise level given, a budget of at least 21
 * central or 17 one-sided evaluations).  Before the search, the first
 * four central quotients of the same sequence (8 samples, from a quarter of
 * the search's first step where the budget, at least 25, also pays for the
 * search's two longer levels, else from the first step itself; from it too
 * when a step is given) or six one-sided ones (f(x) and 6 samples, from
 * half of it)
 * are extrapolated with fixed weights (order 8 central, 6 one-sided).  Their
 * estimate is returned when the quotients' differences shrink by about 2^p
 * with one sign (none exactly 0, no sample value repeated), the last
 * extrapolation changed it by no more than twice the samples' rounding, and
 * it agrees within half its rounding with the estimate a halving before,
 * which is the one returned; up to three further halvings are taken while
 * that fails (10 evaluations on most smooth f central, at most 14; 8 to 10
 * one-sided).  Its abserr is the returned estimate's change and rounding
 * carried through the weights, and the larger of the two estimates'
 * distance and 16 of those roundings,
 * for a noise the samples could hide.  With a tolerance, the first estimate
 * is returned as soon as its error (the change counted twice, plus 16
 * roundings) meets it.  Otherwise the search runs as described, reading
 * those samples again without evaluating them.
 *
 * Error.  abserr is the sum of (a) the extrapolation's own estimate, the
 * larger distance from the entry to its two parents in the tableau, (b) the
 * noise of f's values carried through the extrapolation's weights: per
 * sample, 2^-52 of its magnitude plus twice f's noise level, and (c) for a
 * central stencil of odd order, a test for a kink of f at x: the samples'
 * even part must grow like u^2, and where it grows like |u| half the jump in
 * slope is added.  Two checks from the rows after the entry's: where the
 * same column one row on (steps half as long, a smaller truncation) moved
 * by more than the entry's error, abserr is at least twice that move plus
 * that entry's rounding; where a later row's best entry and this one lie
 * each outside the other's error (convergence seen before the expansion's
 * leading term ruled), abserr covers the distance between them plus the
 * later one's error.  Where the search stopped on two rows whose top
 * entries moved by less than 1/256 of the measured noise carried into them
 * (f's noise near x, absent at the tableau's longer steps: cancelling
 * formulas such as (1 - cos x)/x^2 near 0), the last top entry is returned
 * with the error its moves give (twice the last move where the moves shrink
 * fourfold, else four times the larger, plus its own values' rounding,
 * plus the rounding of the noise measured again at the entry's outermost
 * sample at its shortest step, by 7 more evaluations 2^-20 of that offset
 * apart, where that sample lies 256 probe spacings from x or more): not
 * where two quotients were equal, on a grid or after a restart, nor where
 * the budget has no room for that measurement (a noise level given stays
 * in that rounding, and is not measured again).
 *
 * The noise level is measured, not assumed.  Before the tableau, f is
 * sampled at 7 equally spaced points 2^-20 scale apart around x (on x's
 * side for a one-sided direction) and their difference table gives the
 * standard deviation of f's noise (Moré and Wild's estimate; exact zeros
 * beside the smallest nonzero differences also show the quantum of a sum
 * whose terms cancel).  Values that repeat exactly beside others that do
 * not lie on a grid (a value printed with few decimals and read back, a
 * count, a quantised reading): the grid's rounding counts as a noise of
 * quantum/sqrt(12).  A probe whose 7 values are all equal or exactly on a
 * straight line sees nothing of the noise: it is repeated 256 times wider
 * (no farther than the longest first stencil), once, or twice after values
 * all equal, and a grid whose treads the first probe sat in (values all
 * equal, or on lines of different slopes at two spacings) counts its
 * smallest rise as the quantum; where the wider probe sees a kink beyond a
 * straight line, the straight line stands.  On a grid, a quotient that
 * exactly repeats the last after a restart is not taken for convergence.
 * The noise enters (b), so that the step stops
 * shrinking where the differences between rows fall into it, and a noisy f
 * starts from a longer step (never beyond options->step: when the noise
 * asks for more, the report's flags carry KVT_DERIV_REPORT_STEP_HELD).
 * options->noise_abs and noise_rel, when
 * either is nonzero, are used instead of the measurement (noise_abs +
 * noise_rel |f_i| per sample, read as a standard deviation).  A probe that
 * looks noisier than 2^-10 of f's values is repeated at 1/256 of its
 * spacing, twice at most (not after a widening; a shorter probe whose
 * values are all equal sat in a tread, and the longer one stands): when
 * that is much smoother, the longer spacing
 * was long against f's own scale of variation (x large without a scale, a
 * pole nearby), which then sets the first step instead of max(|x|, 1);
 * without a scale, a spacing of 2^-10 or more is checked by a further probe
 * at the spacing a scale of 1 gives, which a wide spacing that aliases
 * (a near multiple of f's period) disagrees with.  Values whose noise is
 * 1/16 of their size or more at every spacing tried do not resolve f:
 * abserr is then +inf and the status KVT_DERIV_ETOL.
 * The probe's values also give a second estimate of the derivative with an
 * error bound of its own (orders 1-4 central, 1-5 one-sided); when the
 * tableau's answer disagrees with it beyond both errors (a step that
 * aliases, a stencil across a kink), the tableau starts again 256 times
 * shorter, twice at most, and an answer that still disagrees is returned
 * with an error that covers both.  The probe costs 7 evaluations (more in
 * the repeated cases; the default budget includes 21 for them) and is
 * skipped when the budget could not also pay for three levels; options->report reads back the noise level used (0
 * when none above the values' rounding), the step of the returned estimate
 * and the evaluations.  abserr is an estimate, not a bound; docs/accuracy.md
 * measures how often it covers the actual error, on noisy functions too.
 * When the quotients never start to converge within the budget, abserr is
 * +inf and the status KVT_DERIV_ETOL.
 *
 * Domain.  No sample is taken outside [lower, upper]: a central stencil is
 * shortened to fit, and when x lies on a bound (or so close that a central
 * step could not move x), the stencil is one-sided towards the room.  A
 * sample that is NaN or infinite is taken to lie outside f's domain: before
 * any good level the step is cut by 64 and the level tried again, and a
 * central stencil whose one side stays non-finite while the other is finite
 * turns one-sided towards the finite side; after a good level the method
 * stops and returns what it has.  If no level can be formed at all, both
 * outputs are NaN and the status is KVT_DERIV_EDOMAIN.  Finite samples
 * whose weighted sum overflows (values near DBL_MAX) are formed in units
 * of 2^64; a derivative beyond DBL_MAX is +-inf with abserr +inf and
 * KVT_DERIV_ETOL, not EDOMAIN.
 *
 * f        the function record; f and f->function must not be NULL
 * x        a finite double inside [lower, upper]
 * options  NULL for the defaults, or see kvt_deriv_options
 * result   receives the estimate (not NULL)
 * abserr   receives the estimated absolute error, >= 0, +inf when no
 *          convergence was seen, NaN only with KVT_DERIV_EINVAL or _EDOMAIN
 *          (not NULL)
 *
 * Returns KVT_DERIV_OK, _EINVAL (a NULL pointer, a non-finite x, x outside
 * [lower, upper], an option out of range: nothing is evaluated and each
 * non-NULL output is NaN), _ETOL or _EDOMAIN.  *result and *abserr are
 * written once each, after the last evaluation.  Reentrant; allocates
 * nothing; the same bits under any compiler and flags.
 */
KVT_DERIV_API int kvt_deriv_adaptive(const kvt_function *f, double x, const kvt_deriv_options *options,
                                     double *result, double *abserr);

/*
 * kvt_deriv_default_evaluations - the budget kvt_deriv_adaptive uses when
 * max_evaluations is 0, for this order and direction (order 0 reads as 1,
 * as in the options): 0 for an order or direction out of range.
 */
KVT_DERIV_API int kvt_deriv_default_evaluations(int order, int direction);

/* ------------------------------------------------------------------------ */
/* Many points at once: the fixed rules and the adaptive method on a        */
/* vectorised function, the same bits as one call per point.                */
/* ------------------------------------------------------------------------ */

/*
 * The caller's vectorised function: function(count, x, fx, params) sets
 * fx[i] = f(x[i]) for i < count.  The library never writes through x and
 * never reads fx before the call; f must give the same value for the same
 * point in any batch (the results are then the bits of the scalar calls).
 */
typedef struct kvt_batch_function_struct {
    void (*function)(size_t count, const double *x, double *fx, void *params); /* must not be null */
    void *params;                                                           /* passed through; may be null */
} kvt_batch_function;

/*
 * kvt_deriv_batch_work_size - doubles of work the three fixed rules' batch
 * forms need for count points (13 per point); SIZE_MAX on overflow.
 */
KVT_DERIV_API size_t kvt_deriv_batch_work_size(size_t count);

/*
 * kvt_deriv_central_batch - kvt_deriv_central at count points: result[i]
 * and abserr[i] are the bits kvt_deriv_central(f_i, x[i], h[i], ...) gives.
 *
 * The function is called at most twice: once with the 4 count abscissae of
 * the first pass, then, when some points refine, once with the 4 abscissae
 * of each refining point.  They come planar: the first count are every
 * point's first sample (in the scalar rule's order: x - h for the central
 * rule, x + h/4 for the forward rule), the next count every point's second,
 * and so on, so that a vectorised function and the rule's arithmetic both
 * run over contiguous arrays.  Returns KVT_DERIV_EINVAL for a NULL f, f->function, x, h, result,
 * abserr or work (with count > 0), or a work array shorter than
 * kvt_deriv_batch_work_size(count): nothing is evaluated and every output
 * array that is not NULL is filled with NaN.  Otherwise KVT_DERIV_OK; a
 * point whose h[i] is zero or NaN, which the scalar rule refuses, gets its
 * NaN outputs (its abscissae are still evaluated with the others), and
 * nothing else in x or h is checked (as for the scalar rules).  result and
 * abserr may not overlap x, h or work.
 */
KVT_DERIV_API int kvt_deriv_central_batch(const kvt_batch_function *f, size_t count, const double *x,
                                          const double *h, double *result, double *abserr, double *work,
                                          size_t work_size);
/* The same for kvt_deriv_forward. */
KVT_DERIV_API int kvt_deriv_forward_batch(const kvt_batch_function *f, size_t count, const double *x,
                                          const double *h, double *result, double *abserr, double *work,
                                          size_t work_size);
/* The same for kvt_deriv_backward (kvt_deriv_forward with each step negated). */
KVT_DERIV_API int kvt_deriv_backward_batch(const kvt_batch_function *f, size_t count, const double *x,
                                           const double *h, double *result, double *abserr, double *work,
                                           size_t work_size);

/*
 * kvt_deriv_adaptive_batch_work_size - doubles of work
 * kvt_deriv_adaptive_batch needs for count points with these options;
 * SIZE_MAX on overflow.
 */
KVT_DERIV_API size_t kvt_deriv_adaptive_batch_work_size(size_t count, const kvt_deriv_options *options);

/*
 * kvt_deriv_adaptive_batch - kvt_deriv_adaptive at count points, with the
 * same options for all: result[i], abserr[i] and status[i] are the bits and
 * status of kvt_deriv_adaptive at x[i].
 *
 * Stages handed to the function: the first levels of up to 256 searches at
 * once (their abscissae do not depend on f's values), then, for a search
 * that needs more, the points of each further level.  A search's samples
 * are its own: evaluations are not shared between points.  Returns
 * KVT_DERIV_EINVAL for a NULL pointer (status, result and abserr included)
 * or a short work array: nothing is evaluated, every non-NULL output is NaN
 * and every status KVT_DERIV_EINVAL; otherwise KVT_DERIV_OK, with each
 * point's own outcome (KVT_DERIV_EINVAL for an x or an option out of
 * range, as the scalar call) in status[i].
 */
KVT_DERIV_API int kvt_deriv_adaptive_batch(const kvt_batch_function *f, size_t count, const double *x,
                                           const kvt_deriv_options *options, double *result, double *abserr,
                                           int *status, double *work, size_t work_size);

/* ------------------------------------------------------------------------ */
/* The complex step: f'(x) = Im f(x + ih) / h, for f analytic near x.       */
/* ------------------------------------------------------------------------ */

/*
 * A complex double: double _Complex in C, std::complex<double> in C++.  Both
 * are two doubles, real part first, so a value's address means the same to
 * both languages; the record below passes values by address for that reason
 * (how a compiler passes a complex by value differs between C and C++ ABIs).
 */
#if defined(__cplusplus)
typedef std::complex<double> kvt_complex;
#define KVT_DERIV_HAVE_COMPLEX 1 /* kvt_complex and the complex step are declared */
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L && !defined(__STDC_NO_COMPLEX__)
typedef double _Complex kvt_complex;
#define KVT_DERIV_HAVE_COMPLEX 1 /* kvt_complex and the complex step are declared */
#endif

#ifdef KVT_DERIV_HAVE_COMPLEX

/*
 * The caller's function of a complex variable:
 *     f->function(&z, &fz, f->params)   sets fz = f(z).
 * Both fields are read afresh at every evaluation; the library never writes
 * the record nor looks behind params; z and fz never alias.
 */
typedef struct kvt_complex_function_struct {
    void (*function)(const kvt_complex *z, kvt_complex *fz, void *params); /* must not be null */
    void *params;                                                       /* passed through; may be null */
} kvt_complex_function;

/*
 * kvt_deriv_complex_step - f'(x) from one evaluation of f at x + ih.
 *
 * Method.  For f real on the real axis and analytic near x,
 *     f(x + ih) = f(x) - h^2 f''(x)/2 + ... + i (h f'(x) - h^3 f'''(x)/6 + ...),
 * so Im f(x + ih) / h is f'(x) with a relative truncation error of
 * h^2 |f'''/f'| / 6 and no difference of nearby values: the result is as
 * accurate as f's own complex evaluation, at any |x|.  The step is
 * h = 2^-100 * (the largest power of two <= scale), scale 1 when
 * options->scale is 0: x + ih keeps x exact, so unlike the difference
 * methods the step need not grow with |x|.  With a power-of-two h the
 * division is exact.  options->step, when > 0, is h itself.
 *
 * Error.  abserr = 2^-47 |result| (32 units in the last place, a rounding
 * allowance for f's complex arithmetic), plus 2^-1022 / h when
 * |Im f(x + ih)| is below the normal range (the imaginary part underflowed:
 * give a larger scale).  It is NOT a bound: f's own rounding can exceed the
 * allowance where its evaluation is ill-conditioned; the truncation term is
 * not estimated (it is below the rounding unless f has a singularity within
 * about 1e-12 scale of x); and code that is not analytic in z gives a wrong
 * result with a small abserr: abs() of the complex value or fabs() of a
 * part, a branch on the real part, conj(), a real-only library call on the
 * real part, an iteration that stops on a real-part test.  Check such code
 * once against kvt_deriv_adaptive.
 *
 * options  NULL or as for kvt_deriv_adaptive, with: order 1 only;
 *          direction, lower, upper and max_evaluations checked for range
 *          (x must lie in [lower, upper]; f is evaluated at x + ih only);
 *          step: h itself, a normal positive finite double, or 0; scale as
 *          above; rel_tol / abs_tol give KVT_DERIV_ETOL when abserr exceeds
 *          max(abs_tol, rel_tol |result|).
 * result   receives the estimate (not NULL)
 * abserr   receives its estimated absolute error (not NULL)
 *
 * Returns KVT_DERIV_OK; _EINVAL (a NULL pointer, a non-finite x, x outside
 * [lower, upper], an option out of range, a subnormal step: nothing is
 * evaluated, each non-NULL output NaN); _ETOL; _EDOMAIN (a real or
 * imaginary part of f(x + ih) not finite, or Im f / h overflowing: outputs
 * NaN).  One evaluation of
 * f.  Reentrant; no allocation; the same bits under any compiler and flags.
 */
KVT_DERIV_API int kvt_deriv_complex_step(const kvt_complex_function *f, double x,
                                         const kvt_deriv_options *options, double *result,
                                         double *abserr);
#endif /* KVT_DERIV_HAVE_COMPLEX */

/* ------------------------------------------------------------------------ */
/* Functions of many variables: f: R^n -> R^m.                              */
/* ------------------------------------------------------------------------ */

/*
 * The caller's function of n variables with m values.  At least one of
 * function and batch must be set.
 *   function(x, fx, params)        one point: reads x[0..n-1], writes fx[0..m-1];
 *   batch(count, x, fx, params)    count points at once: x is count*n doubles,
 *                                  row-major (point p at x + p*n), fx receives
 *                                  count*m values in the same order.
 * When batch is set the library hands it the points of a stage in one call
 * (the caller may spread them over threads, SIMD lanes or a GPU), else
 * function is called point by point; when only batch is set, single points
 * go through batch with count 1.  Both paths give the same bits, provided
 * the two compute the same values.  The library never writes through x and
 * never reads fx before the call; f must be deterministic (a value may be
 * reused for a later request at the same point).
 */
typedef struct kvt_multifunction_struct {
    void (*function)(const double *x, double *fx, void *params);            /* one point, or NULL */
    void (*batch)(size_t count, const double *x, double *fx, void *params); /* many points, or NULL */
    size_t n, m;  /* variables and values, both >= 1 */
    void *params; /* passed through unchanged; may be NULL */
} kvt_multifunction;

/*
 * The multivariate entry points.  Each one takes f, the point x (n finite
 * doubles, inside the bounds), the options (NULL: the defaults, which are
 * KVT_DERIV_METHOD_ADAPTIVE), its outputs, and a work array of at least the
 * doubles its _work_size query returns for the same f and options (the
 * library allocates nothing; the query returns 0 for a NULL f or n or m of
 * 0, and SIZE_MAX when the size does not fit in a size_t).  abserr may be
 * NULL; it has the shape of the result.  The result, abserr and work arrays
 * must not overlap one another.
 *
 * Per variable j the domain is [lower_bounds[j], upper_bounds[j]] (or
 * [lower, upper] for all when the arrays are NULL) and the scale is
 * scales[j] (or scale; 0: automatic, for ADAPTIVE max(|x_j|, 1), for
 * CENTRAL and FORWARD first differences the variable's own size |x_j|
 * with a floor of 2^-10, 1 at x_j = 0, and for their second differences of
 * f max(|x_j|, 1)).  No sample leaves the box.
 *
 * Methods:
 *   ADAPTIVE  kvt_deriv_adaptive along each coordinate, once per value of f
 *             (values at the same point are evaluated once and shared), with
 *             its measured error per entry; max_evaluations, step and the
 *             tolerances apply to each one-variable search.  Mixed second
 *             derivatives come from the second derivative along
 *             e_j + r e_k (r a power of two near scale_k / scale_j).
 *   CENTRAL   one central difference per variable at h = 2^-17 scale_j
 *             (second derivatives: 2^-13 scale_j; a power of two, shortened
 *             until x_j +- h are inside the bounds; at a bound, a
 *             one-sided three-point formula that also uses f(x)).
 *   FORWARD   one forward difference per variable at h = 2^-26 scale_j
 *             (second derivatives: 2^-17 scale_j), on the side direction
 *             gives: with +1 or -1 only that side (a variable at its bound
 *             on that side has no room: its entries are NaN, EDOMAIN, the
 *             others are computed); with 0, +1, or -1 where +1 has no room.
 *             options->fx, when given, stands for f(x).
 *   AUTO      (Jacobian and gradient only; the Hessians, the directional
 *             derivative and the sparse entry points refuse it, EINVAL
 *             ARG_METHOD.)  Per variable the cheapest embedded stencil
 *             whose measured error meets max(abs_tol, rel_tol |entry|),
 *             with rel_tol = 2^-20 (about 9.5e-7) when both tolerances are
 *             0: from f(x +- h), f(x +- 2h) at h = 2^-12 scale_j (a power
 *             of two, the fixed rules' scale; half the caller's step when
 *             one is given), D2 = (f(x+h) - f(x-h)) / 2h and the order-4
 *             D4 = (8 (f(x+h) - f(x-h)) - (f(x+2h) - f(x-2h))) / 12h,
 *             whose error is |D4 - D2| plus the samples' rounding (and the
 *             caller's noise) over h.  That estimate is D2's truncation, a
 *             bound on D4's: D4 is usually several digits better than its
 *             error says.  An entry whose samples are all equal is exact
 *             (0).  An entry that misses the tolerance, and every entry of
 *             a variable whose stencil does not fit in its bounds (or with
 *             direction != 0), comes from the adaptive search along x_j,
 *             as under ADAPTIVE, with the caller's tolerances (both 0: as
 *             accurate as the budget allows; its status is the entry's).
 *             With options->state
 *             (kvt_deriv_state) the next call starts from each variable's
 *             last accepted step and verifies it: 2 samples and f(x) for
 *             a variable found linear (the second difference must stay at
 *             2^-30 of the first; the error is the rounding, the
 *             truncation measured before and the second difference over
 *             h, which measures the noise now), 3 samples and f(x) for another
 *             (the order-3 slope from x - h/2, x, x + h/2, x + h, its
 *             estimate the distance to D2), the full stencil when those
 *             miss.  f(x) is evaluated once a call when needed
 *             (options->fx stands for it).  Every error is measured: the
 *             report's flags carry no KVT_DERIV_REPORT_MODELLED.  Samples
 *             are exact (no rounded offsets: a stencil that cannot be
 *             placed exactly escalates).
 * Every sample of the fixed rules is exactly at its offset: where x_j + h
 * rounds (x_j just below a power of two, whose doubles above are twice as
 * far apart, or h below x_j's spacing), the step is the offset the sample
 * really takes, (x_j + h) - x_j, no longer than the caller's step, and the
 * quotient divides by it.  The adaptive method does the same for its
 * stencils near powers of two; a sparse group whose common offsets a
 * column cannot take exactly searches that column's entries along it alone.
 * Errors under CENTRAL and FORWARD (Jacobian, gradient; the sparse
 * Jacobian alike).  With abserr NULL nothing but the values is computed
 * and the evaluations are the rules' own (below).  With abserr given the
 * errors are measured from samples, at a cost (the values keep their
 * bits): f(x) once (CENTRAL; FORWARD has it) and one more sample per
 * variable, x_j + s h/2, halfway to the rule's own sample on its side (a
 * central pair: x_j - h/2 where x_j + h/2 does not fall exactly), never
 * farther from x than the rule's samples nor outside the bounds.  The
 * rule's three or four samples of variable j give a divided difference of
 * the top order: D = h^3 f'''/6 (CENTRAL) or h^2 f''/2 (FORWARD), plus
 * noise.  Per value f_i, the noise level is measured from the differences
 * of its entries that moved (More and Wild: eps_i^2 = gamma mean D^2,
 * gamma = 1/(sum of the squared weights)); each entry's error is twice
 * its measured truncation (|D|/h, one-sided CENTRAL 2|D|/h) plus three
 * standard deviations of the rule's noise (eps_i/(sqrt 2 h) central,
 * sqrt 2 eps_i/h forward) plus the rounding of the rule, with the former
 * modelled truncation (below) as a floor.  Values on a grid are caught:
 * a sample pair equal to the bit beside one that differs (a stair) adds
 * its smallest step; samples of at most 24 significant bits at a point of
 * more (single precision's results) add single precision's spacing at
 * f_i; a value that moved in no sample takes the other values' median
 * relative noise and stairs (all of f's values rounded alike), and, when
 * no value moved at all, 2^-24 |f_i|.  A value is measured from its own
 * samples otherwise: a noisy or NaN value leaves the others' errors as
 * they are alone.  Where the extra sample cannot be taken exactly (a
 * realised step near a power of two) or is not finite, that entry keeps
 * the model and the report sets KVT_DERIV_REPORT_MODELLED.  On test
 * problems none of the constants were chosen on (report/cheap_rules.cpp,
 * docs/accuracy.md) the errors covered 98.9 % (CENTRAL) and 99.5 %
 * (FORWARD) of 5388 entries of smooth, noisy (1e-10, 1e-7),
 * single-precision and rounded (7 and 11 digits) Jacobians and gradients:
 * every smooth and noisy entry but a few within a factor of 1.1, no
 * confidently wrong one (status OK, actual error above 10 times the
 * bound); in single precision 1 of 1796; and 60 of 3592 on values rounded
 * to 7 or 11 decimal digits, whose rounding errors at power-of-two steps
 * can line up on a smooth curve in every sample of an entry.
 * The model (the Hessians, the directional derivative, an entry that could
 * not be measured, and the tolerance's test without abserr) is the
 * rounding of the samples (2^-52 per unit of magnitude, over the step)
 * plus the truncation the formula would make if f's derivatives were of the
 * size the scale suggests (|f^(k+1)| ~ max(|f^(k)|, |f|/scale^k) / scale).
 * It understates where f varies faster than its scale (sin(3 x_j) at scale
 * 1: by about 3^3), where f's values are noisier than their rounding, and
 * where f is a sum whose terms cancel: on gradients it was not chosen on,
 * it covered the actual error in 75 % (CENTRAL) and 84 % (FORWARD) of the
 * entries (the measured errors: 100 % of the same entries).  Every call
 * whose errors rest on the model sets KVT_DERIV_REPORT_MODELLED in
 * options->report's flags (a Jacobian or gradient without abserr too), so
 * that a caller can tell such errors from measured ones at run time.  Use
 * ADAPTIVE for an error measured by a search, with its own steps:
 * each value of f, along each coordinate, has its own noise level, step and
 * stopping, so a NaN or noisy value leaves the others' results and errors
 * as they would be alone; options->report gives the largest noise level
 * and step over the entries.
 *
 * Evaluations: Jacobian/gradient: ADAPTIVE about 14 per variable (first
 * derivatives, central, 6 of them the noise probe's; shared by all m
 * values), CENTRAL 2n (+1 at a bound), FORWARD n + 1 (n with fx); with
 * abserr (measured errors) CENTRAL 3n + 1 (3n with fx, which stands for
 * f(x) in the measurement where no variable is one-sided; the values never
 * use it), FORWARD 2n + 1 (2n with fx); AUTO 4 per variable without a
 * state, with one 2 (linear) or 3 (+1 for f(x) unless fx is given), plus a
 * search for each entry that escalates.
 * Hessian: ADAPTIVE about 18 n (n+1)/2,
 * CENTRAL 2n^2 + 1, FORWARD 1 + 2n + n(n-1)/2.  Stages handed to batch:
 * CENTRAL and FORWARD, one call per block of variables (Jacobian, gradient:
 * up to 64 variables, fewer when m is large; f(x) in the first) or of
 * points (Hessian, diagonal: up to 256), in the points' order; ADAPTIVE, the
 * points of one level of one search (its points depend on the values before
 * them).
 *
 * Returns KVT_DERIV_OK; KVT_DERIV_EINVAL before any evaluation, with every
 * output NaN, for: a NULL f, x, result or (with a nonzero work size) work;
 * neither function nor batch; n or m of 0, or m != 1 where it must be 1;
 * order != 1; a work array shorter than the query; an option out of range
 * (as for kvt_deriv_adaptive, and method, scales[j] < 0 or NaN); a
 * non-finite x_j, lower_bounds[j] >= upper_bounds[j] or x_j outside them.
 * KVT_DERIV_ETOL: some entry missed the tolerance or showed no convergence;
 * KVT_DERIV_EDOMAIN: some entry had no finite samples, or no room on the
 * side direction gives (it is NaN; the others are returned).  The worst
 * status of the entries is returned.
 */

/* J (m x n, row-major: J[i*n + j] = d f_i / d x_j) and its errors. */
KVT_DERIV_API size_t kvt_deriv_jacobian_work_size(const kvt_multifunction *f, const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_jacobian(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                                     double *jacobian, double *abserr, double *work, size_t work_size);

/*
 * kvt_deriv_jacobian_small - kvt_deriv_jacobian for a function of a few
 * variables called many times (a cost function's residuals by its
 * parameters, inside a solver's loop), with little work per call beyond
 * f's evaluations.
 *
 * Method: under KVT_DERIV_METHOD_CENTRAL and _FORWARD, the same step plan,
 * formulas, errors, statuses and report as kvt_deriv_jacobian with the same
 * arguments, to the bit (options->fx stands for f(x) under FORWARD), with
 * the points evaluated one at a time in the order of the variables, f(x)
 * first when it is needed (a batch function gets them with count 1).  Under
 * ADAPTIVE (the default) and AUTO it is kvt_deriv_jacobian, work size
 * included.
 * The saving is in the setup of a call (for n = 2, m = 1 about half of
 * kvt_deriv_jacobian's time besides f's: no blocks, stages or layout); for
 * n in the hundreds use kvt_deriv_jacobian, whose batch stages it lacks.
 *
 * Work: kvt_deriv_jacobian_small_work_size doubles, 4 (n + m) for the
 * fixed rules (0 for f NULL, n or m of 0 or a method out of range; SIZE_MAX
 * when it does not fit).  Returns as kvt_deriv_jacobian, EINVAL with the
 * same arguments named, before any evaluation.
 */
KVT_DERIV_API size_t kvt_deriv_jacobian_small_work_size(const kvt_multifunction *f,
                                                        const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_jacobian_small(const kvt_multifunction *f, const double *x,
                                           const kvt_deriv_options *options, double *jacobian, double *abserr,
                                           double *work, size_t work_size);

/* m = 1: the gradient, n values and n errors. */
KVT_DERIV_API size_t kvt_deriv_gradient_work_size(const kvt_multifunction *f, const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_gradient(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                                     double *gradient, double *abserr, double *work, size_t work_size);

/* m = 1: the Hessian, the full symmetric n x n matrix (H[j*n + k] and
 * H[k*n + j] are the same bits) and its errors. */
KVT_DERIV_API size_t kvt_deriv_hessian_work_size(const kvt_multifunction *f, const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_hessian(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                                    double *hessian, double *abserr, double *work, size_t work_size);

/* m = 1: the n second derivatives d^2 f / d x_j^2. */
KVT_DERIV_API size_t kvt_deriv_hessian_diagonal_work_size(const kvt_multifunction *f,
                                                          const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_hessian_diagonal(const kvt_multifunction *f, const double *x,
                                             const kvt_deriv_options *options, double *diagonal, double *abserr,
                                             double *work, size_t work_size);

/* J v, m values: the derivative of f(x + t v) at t = 0, for v of n finite
 * values, not all 0.  The scale along t is options->scale, or the smallest
 * scale_j / |v_j|.  The samples x + t v are rounded per coordinate unless
 * t v_j is exact against x_j (v a coordinate direction, say); the error
 * estimate does not include that rounding (about 2^-53 |x_j| / |t v_j| of
 * the change in f along coordinate j, per sample). */
KVT_DERIV_API size_t kvt_deriv_directional_work_size(const kvt_multifunction *f, const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_directional(const kvt_multifunction *f, const double *x, const double *v,
                                        const kvt_deriv_options *options, double *jv, double *abserr, double *work,
                                        size_t work_size);

/* ------------------------------------------------------------------------ */
/* Sparse Jacobians: structurally orthogonal columns perturbed together.    */
/* ------------------------------------------------------------------------ */

/*
 * The sparsity pattern is the caller's, in compressed sparse rows: row i's
 * nonzeros are in columns[row_start[i] .. row_start[i+1] - 1], row_start has
 * m + 1 entries with row_start[0] = 0, and within a row the columns are
 * strictly increasing and below n.  Values and errors come back in the same
 * layout (values[k] is the derivative of f_i by x_columns[k]).
 *
 * Grouping (Curtis, Powell and Reid).  Columns that share no row can be
 * perturbed at once: a group's difference of f gives, in each of its rows,
 * the derivative by the group's only column in that row.  A grouping is a
 * colouring of the column intersection graph (columns adjacent when they
 * share a row), into group[j] in 0 .. groups-1, every group used.
 * options->coloring chooses the ordering of the greedy colouring (each
 * column takes the smallest group none of its neighbours has):
 *   LARGEST_FIRST  by degree (distinct neighbours), largest first;
 *   SMALLEST_LAST  repeatedly set aside a column of smallest remaining
 *                  degree, colour in the reverse order (Matula and Beck);
 *   INCIDENCE      next the column with the most neighbours already
 *                  ordered (Coleman and More);
 *   SATURATION     next the column whose neighbours have the most distinct
 *                  groups, ties by degree (Brelaz, "DSATUR");
 *   BEST           (the default) largest first, saturation (only where
 *                  every column has fewer than 64 neighbours), incidence,
 *                  smallest last in that order, keeping the first with the
 *                  fewest groups and stopping once one reaches the largest
 *                  row length (no grouping has fewer).
 * Largest first, smallest last and incidence take O(sum over rows of their
 * length squared) time (nnz x row length); saturation as much while every
 * column has fewer than 64 neighbours, and up to a further factor of the
 * degree above.  A tridiagonal pattern takes 3 groups, a banded one of
 * bandwidth b takes b, a 5-point 2-D stencil 5, a 9-point one 9.
 * options->coloring_effort > 0 then runs up to that many iterations of
 * tabu search (Hertz and de Werra) for fewer groups: worth it for a
 * grouping that will be reused (a 7-point 3-D stencil on 12^3 goes from 11
 * groups to its optimum, 7, in 4 x 10^5 iterations, about 0.6 s).  Besides
 * the iterations, a call's search stops after 2^32 neighbour visits and
 * moves weighed (a few seconds; a count, so the groups never depend on the
 * machine's speed); its random choices come from a fixed-seed generator,
 * so the same call always gives the same groups.  The work of every
 * grouping is 18n + nnz + 3 doubles.
 *
 * Methods (options->method), per group g with direction v_g = sum of e_j,
 * j in g, scaled by the columns' own steps:
 *   FORWARD   one evaluation per group plus f(x): groups + 1;
 *   CENTRAL   two per group: 2 groups;
 *             with abserr (measured errors) one more per group, each
 *             column of the group halfway to its own sample, shared by
 *             the group's columns, and f(x): FORWARD 2 groups + 1,
 *             CENTRAL 3 groups + 1 (both without the 1 when fx is given:
 *             for CENTRAL where no column is one-sided);
 *   ADAPTIVE  the adaptive method along v_g, once per row the group
 *             touches (the rows share the evaluations).
 * Errors are per entry, as for kvt_deriv_jacobian under the same method
 * (with a pattern that lists exactly the nonzeros, the same bits).
 * With a batch function, FORWARD and CENTRAL hand it every point at once.
 *
 * A pattern must list every entry that is not zero.  An entry left out is
 * never computed, and worse, a group's difference in a row is credited
 * whole to the group's listed column there: when a true nonzero (i, k) is
 * missing and k shares a group with a listed column j of row i, entry
 * (i, j) comes back as d f_i/d x_j + d f_i/d x_k (times the ratio of the
 * steps), a wrong value with status OK and an error that cannot show it.
 * Nothing in one grouped call can see this (that is what grouping saves).
 * Where the pattern is not known for certain, check it once at a typical
 * x: kvt_deriv_sparse_pattern with KVT_DERIV_PATTERN_UNION (the default)
 * finds the entries f depends on there, and every one of them must be in
 * the pattern (a dependency it misses is described with it); or compare
 * one dense kvt_deriv_jacobian with the sparse one.
 *
 * Bad patterns (row_start not starting at 0 or decreasing, an index out of
 * range, unsorted or duplicate columns in a row) and a group array that is
 * not a valid colouring of the pattern give KVT_DERIV_EINVAL before any
 * evaluation, with values and abserr NaN; the report names ARG_PATTERN
 * with the first bad row in index, or ARG_GROUPING with the first column at
 * fault.  coloring or coloring_effort out of range: ARG_COLORING.
 */
KVT_DERIV_API size_t kvt_deriv_sparse_group_work_size(size_t n, size_t m, const size_t *row_start);
/* kvt_deriv_sparse_group_options with NULL options (BEST, no search). */
KVT_DERIV_API int kvt_deriv_sparse_group(size_t n, size_t m, const size_t *row_start, const size_t *columns,
                                         size_t *group, size_t *groups, double *work, size_t work_size);

KVT_DERIV_API size_t kvt_deriv_sparse_jacobian_work_size(const kvt_multifunction *f, const size_t *row_start,
                                                         const size_t *columns, const kvt_deriv_options *options);
/* Groups the columns itself (into the work array), then as below. */
KVT_DERIV_API int kvt_deriv_sparse_jacobian(const kvt_multifunction *f, const double *x,
                                            const kvt_deriv_options *options, const size_t *row_start,
                                            const size_t *columns, double *values, double *abserr, double *work,
                                            size_t work_size);
/* With a grouping computed once by kvt_deriv_sparse_group and reused across
 * calls at the same pattern (it is checked, in O(nnz)). */
KVT_DERIV_API int kvt_deriv_sparse_jacobian_grouped(const kvt_multifunction *f, const double *x,
                                                    const kvt_deriv_options *options, const size_t *row_start,
                                                    const size_t *columns, const size_t *group, size_t groups,
                                                    double *values, double *abserr, double *work,
                                                    size_t work_size);

/*
 * kvt_deriv_sparse_group_options - the grouping of an m x n pattern by
 * options->coloring and options->coloring_effort (the other fields are not
 * read, report aside) into group[0 .. n-1], the count into *groups; work
 * is kvt_deriv_sparse_group_work_size(n, m, row_start) doubles (0 for n or
 * m of 0 or row_start NULL).  Returns KVT_DERIV_OK, or KVT_DERIV_EINVAL with
 * *groups = 0 (when groups is not NULL) and group untouched for: n or m of
 * 0 (ARG_SHAPE), a malformed pattern (ARG_PATTERN, index: the row), group
 * or groups NULL (ARG_OUTPUT), coloring not a KVT_DERIV_COLORING_ value or
 * coloring_effort < 0 (ARG_COLORING), a short work array (ARG_WORK).  The
 * report, when asked for, has 0 evaluations.
 */
KVT_DERIV_API int kvt_deriv_sparse_group_options(size_t n, size_t m, const size_t *row_start, const size_t *columns,
                                                 const kvt_deriv_options *options, size_t *group, size_t *groups,
                                                 double *work, size_t work_size);

/*
 * kvt_deriv_sparse_hessian - the Hessian of f (m = 1) at the entries of a
 * pattern (compressed sparse rows over n x n; row i's listed columns), in
 * that layout, with per-entry errors.
 *
 * What it is: the sparse Jacobian of a difference gradient.  The pattern's
 * columns are grouped as for a Jacobian (kvt_deriv_sparse_group on the
 * Hessian's pattern), and for group g and each row i it touches,
 *   FORWARD   H_ij = [f(x + h v_g + d e_i) - f(x + h v_g) - f(x + d e_i) + f(x)] / (h_j d_i)
 *   CENTRAL   H_ij = [f(x + h v_g + d e_i) - f(x + h v_g - d e_i)
 *                     - f(x - h v_g + d e_i) + f(x - h v_g - d e_i)] / (4 h_j d_i)
 * where h v_g moves every column of the group by its own step (2^-17 scale
 * forward, 2^-13 scale central) and d_i is row i's step.  ADAPTIVE (the
 * default) is not offered here and selects CENTRAL.  Under CENTRAL a
 * variable whose pair does not fit inside its bounds at h and 2h (a
 * diagonal entry moves it by both steps) is one-sided, and its entries take
 * the FORWARD formula.  Evaluations: forward at most 1 + n + groups + nnz,
 * central at most 4 nnz (1 + n + groups + nnz more at most with variables
 * at a bound).  The grouping is
 * the Jacobian's (symmetry is not used: a symmetric grouping would need
 * fewer groups); the pattern need not be symmetric, and each listed entry
 * is computed on its own, so H[i][j] and H[j][i] may differ in their last
 * bits.  The error is the fixed rules' model (see the multivariate entry
 * points).  Bad patterns, m != 1 and the rest as kvt_deriv_sparse_jacobian.
 * A caller who has the gradient should use
 * kvt_deriv_sparse_hessian_from_gradient below instead: a few gradients
 * rather than O(n) values of f, and symmetric output.
 */
KVT_DERIV_API size_t kvt_deriv_sparse_hessian_work_size(const kvt_multifunction *f, const size_t *row_start,
                                                        const size_t *columns, const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_sparse_hessian(const kvt_multifunction *f, const double *x,
                                           const kvt_deriv_options *options, const size_t *row_start,
                                           const size_t *columns, double *values, double *abserr, double *work,
                                           size_t work_size);

/*
 * kvt_deriv_sparse_hessian_from_gradient - the Hessian of f at x at the
 * entries of a pattern (compressed sparse rows over n x n, as above), from
 * the caller's gradient g = grad f: a kvt_multifunction with m = n (its
 * function or batch fills the n gradient values).  Symmetry is used: the
 * pattern is symmetrised ((i, j) or (j, i) listed means both; the diagonal
 * is always computed), every unordered pair is computed once, and
 * values[] has the same bits at (i, j) and (j, i) wherever both are listed.
 * Columns of one colour move together, each by its own step, one
 * difference of g per colour:
 *   FORWARD   g(x + d_c) - g(x): colours + 1 gradients (colours when
 *             options->fx holds g(x)), step 2^-26 scale;
 *   CENTRAL   g(x + d_c) - g(x - d_c): 2 x colours, step 2^-17 scale (a
 *             variable with no room for x_j +- h, at a bound, moves only in
 *             the + point, on the side with room, and its entries divide by
 *             that one step);
 *   ADAPTIVE  (the default) is not offered here and selects CENTRAL.
 * recovery chooses the colouring, of the graph joining i and j when H_ij
 * is in the symmetric pattern:
 *   KVT_DERIV_HESSIAN_DIRECT        a star colouring (Coleman and More:
 *                                   every path on four vertices has three
 *                                   colours): every entry is one difference
 *                                   over one step, read at row i of colour
 *                                   c(j)'s difference or at row j of c(i)'s.
 *                                   The fewest of a star colouring, a
 *                                   restricted star one and the distance-2
 *                                   grouping of the pattern.  A band of
 *                                   half-width b takes 2b + 1 colours, a
 *                                   5-point stencil 5, an arrowhead (one
 *                                   dense row and column) 2.
 *   KVT_DERIV_HESSIAN_SUBSTITUTION  an acyclic colouring (every cycle has
 *                                   three colours: the entries of any two
 *                                   colours form a forest, found from its
 *                                   leaves by substitution), or Powell and
 *                                   Toint's triangular grouping (colours
 *                                   apart only in the lower triangle) where
 *                                   that has fewer colours: b + 1 for a
 *                                   band, 3 for a 5-point stencil, 2 for an
 *                                   arrowhead; an entry is its difference
 *                                   less entries found before it, each
 *                                   scaled by the ratio of their steps, so
 *                                   its error is its own plus theirs
 *                                   (reported so in abserr), and those add
 *                                   up along chains that can run the length
 *                                   of the matrix: prefer DIRECT where the
 *                                   gradient is costly to get accurately, or
 *                                   very noisy.
 * The colourings follow options->coloring: the star, restricted star and
 * acyclic ones are greedy in that order of the graph's vertices (BEST: the
 * fewest of largest first, incidence, smallest last, dynamic largest first
 * and the natural order; SATURATION: largest first), in time near-linear
 * in the pattern (its length plus, per entry, the colours next to it); the
 * distance-2 and triangular groupings as kvt_deriv_sparse_group, with
 * coloring_effort, and only where their longest row leaves them room to
 * win.  abserr (may be NULL) holds each
 * entry's modelled error; the number of gradients taken is in the report.
 * With a batch function the points go to it in calls of up to 64 colours.
 *
 * When to use which: with only values of f, kvt_deriv_sparse_hessian; with a
 * gradient (analytic or automatic), this call, which takes a few gradients
 * however large n is.
 *
 * Returns OK, ETOL (a tolerance not met), EDOMAIN (an entry not finite:
 * NaN there, with a NaN error), or EINVAL before any evaluation, with
 * values and abserr NaN: g or its function NULL (ARG_FUNCTION), n = 0 or
 * m != n (ARG_SHAPE), x NULL or out of bounds (ARG_X), values NULL
 * (ARG_OUTPUT), options out of range (as the Jacobian), coloring or
 * coloring_effort out of range (ARG_COLORING), recovery not a
 * KVT_DERIV_HESSIAN_ value (ARG_RECOVERY), a malformed
 * pattern (ARG_PATTERN, index: the row), a short work array (ARG_WORK).
 * The work size is 0 for g NULL, n = 0, m != n or row_start NULL.
 */
#define KVT_DERIV_HESSIAN_DIRECT 0       /* star colouring, direct recovery            */
#define KVT_DERIV_HESSIAN_SUBSTITUTION 1 /* triangular substitution: fewer colours     */
#define KVT_DERIV_HESSIAN_ROWS 0         /* grouped colouring: entries read at a row    */
#define KVT_DERIV_HESSIAN_TREES 1        /* grouped colouring: solved along its trees   */
KVT_DERIV_API size_t kvt_deriv_sparse_hessian_from_gradient_work_size(const kvt_multifunction *g,
                                                                      const size_t *row_start, const size_t *columns,
                                                                      const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_sparse_hessian_from_gradient(const kvt_multifunction *g, const double *x,
                                                         const kvt_deriv_options *options, int recovery,
                                                         const size_t *row_start, const size_t *columns,
                                                         double *values, double *abserr, double *work,
                                                         size_t work_size);

/*
 * kvt_deriv_sparse_hessian_group and
 * kvt_deriv_sparse_hessian_from_gradient_grouped - the same Hessian from a
 * gradient, its colouring computed once and reused at every later x (an
 * interior-point solver's eval_h at each iteration, one pattern).
 *
 * kvt_deriv_sparse_hessian_group colours the symmetrised n x n pattern as
 * kvt_deriv_sparse_hessian_from_gradient would for this recovery and
 * options->coloring, coloring_effort: color[0 .. n-1] in 0 .. *colors - 1,
 * and *kind the way its entries come out (KVT_DERIV_HESSIAN_ROWS: each
 * entry read at one of its two rows, DIRECT's star, restricted star or
 * distance-2 colourings and SUBSTITUTION's triangular one;
 * KVT_DERIV_HESSIAN_TREES: SUBSTITUTION's acyclic colouring, solved leaf
 * by leaf along its two-coloured trees).  No gradient is taken (the
 * report, when asked for, has 0 evaluations).  Work:
 * kvt_deriv_sparse_hessian_group_work_size(n, row_start) doubles (0 for
 * n = 0 or row_start NULL).  Returns OK, or EINVAL with *colors = 0 (when
 * colors is not NULL), color and kind untouched: n = 0 (ARG_SHAPE), color,
 * colors or kind NULL (ARG_OUTPUT), coloring, coloring_effort or recovery
 * out of range (ARG_COLORING), a malformed pattern or row_start NULL
 * (ARG_PATTERN, index: the row), a short work array (ARG_WORK).
 *
 * kvt_deriv_sparse_hessian_from_gradient_grouped takes that colouring
 * (color, colors, kind) with the same pattern and recovery, and returns
 * what kvt_deriv_sparse_hessian_from_gradient returns with the same
 * arguments, to the bit: values, abserr, status, gradients taken (FORWARD:
 * colors + 1, or colors with options->fx holding g(x), the gradient at x
 * the caller already has; CENTRAL: 2 colors).  The colouring is checked on
 * the symmetrised pattern in O(nnz) before any evaluation, for the rule
 * its recovery reads by: DIRECT (kind ROWS) needs for each pair (i, j),
 * i != j, one row of the two where the other index's colour is alone
 * (then no neighbours share a colour, and each diagonal is read too); SUBSTITUTION with kind ROWS no row of the lower
 * triangle with two columns of one colour; with kind TREES a proper
 * colouring whose two-coloured trees give every entry (an acyclic one).  A
 * colouring that fails, a colour >= colors, colors = 0 or > n, color
 * NULL, or kind not one of these give EINVAL with ARG_GROUPING (index: the
 * first column at fault, 0 for the counts and kind), values and abserr
 * NaN.  Other refusals as kvt_deriv_sparse_hessian_from_gradient, but a
 * recovery out of range is ARG_COLORING.  A colour no column has still
 * costs its gradient(s).  Work:
 * kvt_deriv_sparse_hessian_from_gradient_grouped_work_size doubles (the
 * ungrouped call's).
 *
 * Ipopt's eval_h (the lower triangle as triplets): pass the lower triangle
 * (columns <= i in row i) in compressed rows, and list the same entries,
 * row by row, as Ipopt's iRow/jCol; values[k] is then the k-th triplet's
 * value.  A symmetric pattern given as its lower triangle is symmetrised
 * to the same graph, so the colouring and every value are those of the
 * full pattern (kvt::lower_triangle builds it from a kvt::sparsity).
 */
KVT_DERIV_API size_t kvt_deriv_sparse_hessian_group_work_size(size_t n, const size_t *row_start);
KVT_DERIV_API int kvt_deriv_sparse_hessian_group(size_t n, const size_t *row_start, const size_t *columns,
                                                 const kvt_deriv_options *options, int recovery, size_t *color,
                                                 size_t *colors, int *kind, double *work, size_t work_size);
KVT_DERIV_API size_t kvt_deriv_sparse_hessian_from_gradient_grouped_work_size(const kvt_multifunction *g,
                                                                              const size_t *row_start,
                                                                              const size_t *columns,
                                                                              const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_sparse_hessian_from_gradient_grouped(const kvt_multifunction *g, const double *x,
                                                                 const kvt_deriv_options *options, int recovery,
                                                                 const size_t *row_start, const size_t *columns,
                                                                 const size_t *color, size_t colors, int kind,
                                                                 double *values, double *abserr, double *work,
                                                                 size_t work_size);

/*
 * kvt_deriv_sparse_pattern - the sparsity pattern of f's Jacobian at x, for
 * a black box: which outputs depend on which inputs, in compressed sparse
 * rows (row_start[0 .. m], columns[0 .. row_start[m] - 1], each row's
 * columns increasing), ready for the sparse Jacobian and Hessian entry
 * points.  Found by adaptive group testing: a test moves a set of inputs,
 * and an output that changes depends on one of them.  The inputs are the
 * leaves of a binary tree; each output keeps the nodes whose test changed
 * it and tests their descendants two (where nearly all were hit, three)
 * levels further down, until single inputs.  One evaluation tests, for
 * many outputs at once, nodes no two of which are live for the same output
 * (a greedy colouring); where many outputs share each node, so that the
 * colours run far above the longest row, the shorter rows are narrowed by
 * pooled random tests instead (what survives them is tested again further
 * down; the last step, to single inputs, is always by colours).  how:
 *   KVT_DERIV_PATTERN_NAN    the set's inputs are NaN; an output depends on
 *                            the set when it comes back NaN.  Defeated
 *                            (a dependency missed) by code that drops a NaN:
 *                            fmax, fmin, comparisons and branches on an
 *                            input, isnan tests, conversions to integers.
 *                            f must accept NaN inputs.
 *   KVT_DERIV_PATTERN_PROBE  the set's inputs move by 2^-8 to 2^-7 of their
 *                            scale (a fixed-seed generator; inside the
 *                            bounds); an output depends on the set when its
 *                            bits change.  Defeated where changes cancel or
 *                            round away, and where f is locally flat in an
 *                            input (a max or clamp not active at x).  An
 *                            input the bounds or its scale leave no room to
 *                            move is kept in every row.
 *   KVT_DERIV_PATTERN_UNION  (0, the default) both, an entry found by
 *                            either kept: the conservative choice.
 * The pattern is what the tests saw at x: where tests do not lie (f reads
 * its inputs with IEEE arithmetic; no cancellation) it is exact, each row
 * resolved to single inputs whatever its length.  An output that is NaN at
 * x keeps its whole row.  Evaluations (in the report): 1, then per method
 * measured 0.7 to 1.7 L log2 n on bands and stencils (L: the longest row),
 * 6 to 9 L log2 n on random patterns of 5 to 20 a row, 0.5 L log2 n on
 * rows up to 5,000 long among 10^5 inputs, 1.3 n for a dense row
 * (docs/performance.md).  Time: linear in the entries found and in the
 * evaluations' n + m, plus the sum over the rows of their length squared
 * (the colouring), which the evaluations themselves outweigh.
 *
 * Memory: row_start (m + 1) is always filled; columns only when it is not
 * NULL and capacity >= row_start[m].  A caller who does not know the count
 * calls once with columns NULL, then again with room: the second call
 * makes the same evaluations and finds the same pattern.  Work:
 * kvt_deriv_sparse_pattern_work_size doubles hold patterns of up to
 * 4 (n + m) entries; kvt_deriv_sparse_pattern_work_size_for(f, options,
 * entries) those of up to `entries` (about 6 (n + m) + a stage of up to
 * 2^21 + 7 entries doubles; 0 for f NULL or n or m of 0).  Any work_size
 * from work_size_for(f, options, m) up is accepted, and the call uses what
 * it is given; a pattern the work cannot hold stops early: the rows keep
 * their last nodes whole (extra entries, none lost) and the call returns
 * KVT_DERIV_ETOL, with report->index the entries to make room for (a call
 * with work_size_for(f, options, index) goes further; repeat while ETOL).
 * With a batch function the tests go to it in calls of up to 64 points.
 *
 * Returns OK, ETOL as above, or EINVAL before any evaluation: f or its
 * function NULL (ARG_FUNCTION), n or m 0 (ARG_SHAPE), x NULL, not finite or
 * out of bounds (ARG_X, ARG_BOUNDS; index: the variable), row_start NULL
 * (ARG_OUTPUT), how not a KVT_DERIV_PATTERN_ value (ARG_HOW), a refused
 * options record (ARG_OPTIONS), a bad scale (ARG_SCALE), work NULL or
 * below work_size_for(f, options, m) (ARG_WORK).  Only options->size,
 * scale(s), the bounds and the report are read.
 */
#define KVT_DERIV_PATTERN_UNION 0 /* NaN propagation and probing, their union */
#define KVT_DERIV_PATTERN_NAN 1   /* NaN propagation only                     */
#define KVT_DERIV_PATTERN_PROBE 2 /* random probing only                      */
KVT_DERIV_API size_t kvt_deriv_sparse_pattern_work_size(const kvt_multifunction *f, const kvt_deriv_options *options);
KVT_DERIV_API size_t kvt_deriv_sparse_pattern_work_size_for(const kvt_multifunction *f,
                                                          const kvt_deriv_options *options, size_t entries);
KVT_DERIV_API int kvt_deriv_sparse_pattern(const kvt_multifunction *f, const double *x,
                                           const kvt_deriv_options *options, int how, size_t *row_start,
                                           size_t *columns, size_t capacity, double *work, size_t work_size);

/* ------------------------------------------------------------------------ */
/* Checking a hand-written gradient or Jacobian.                            */
/* ------------------------------------------------------------------------ */

/*
 * One entry of a check: the caller's analytic value, the numerical one and
 * its estimated error, their distance, the largest distance the check
 * accepts, and the verdict.
 *
 * The rule.  With a = analytic, d = numerical, e = its estimated error:
 *     allowed  = 16 e + 2^-40 max(|a|, |d|)      (2^-40: about 9e-13, 4096 ulps)
 *     mismatch = |a - d|
 *     wrong    when mismatch > allowed
 * The first term trusts the numerical error estimate with a factor of 16 to
 * spare: the adaptive method's estimate is not a bound (docs/accuracy.md
 * measures how often it understates on the checker's battery, and by how
 * much).  The second allows for rounding beyond the last place of the
 * result, in the analytic code and in f itself, which cancellation makes
 * far larger than an ulp (hundreds of ulps on correct gradients there).  So errors below about 1e-12 relative
 * go unseen by design; everything from 1e-10 up is caught where the
 * numerical derivative is accurate.  An entry whose numerical value could
 * not be had (NaN, or an error that is infinite) is undecided, never wrong.
 *
 * The second look.  An entry the rule accepts while its allowed distance
 * exceeds 2^-33 (about 1.2e-10) of its size and the mismatch exceeds the
 * 2^-40 share (so a broken value could hide in a loose error) is looked at
 * again: column j gets six more evaluations of f, at x with x_j moved by
 * +-h, +-2h, +-3h, for the largest power of two h at most an eighth of the
 * variable's scale (and its quarters, down to 8 tries) whose samples are
 * exact and inside the bounds.  From the odd differences
 * A_k = f(x + k h) - f(x - k h) it takes the slope A_1 / 2h with the error
 * 2 U / h + an ulp of the slope, U being the largest of 16 ulps of the
 * row's largest sample, 4 times the caller's noise (noise_abs + noise_rel
 * |f|) and 4 times the larger bend |A_2 - 2 A_1|, |A_3 - A_2 - A_1|; that
 * bounds the slope's error from rounding by U per sample and from cubic
 * and quintic parts.  Where f is linear along the line (a linear term, a
 * product linear in each variable, the odd part of a quadratic) the bends
 * vanish and the error is that of rounding only; where f is curved it is
 * far above the first look's.  The slope and its error replace the first
 * look's (in the entry's numerical and error) when that error is smaller
 * and the two values agree within what the first look allows; the rule is
 * then applied to them.  Entries that match to 2^-40, or whose error is
 * already tight, take no second look: a correct gradient costs nothing
 * more unless its numerical error was loose.  report->evaluations counts
 * the second look's evaluations; a budget options->max_evaluations (per
 * search) below 6 leaves the second look out.  It can be fooled by a
 * component of f periodic in exactly h.
 *
 * Reach.  A broken entry is caught from 1e-8 relative up unless it is
 * negligible in its row: its effect over its variable's scale s_j,
 * |g_j| s_j, is at most 2^-14 of the row's size max(|f(x)|, max_k |g_k| s_k),
 * so that 1e-8 of it moves f by at most 2^-40 of that size over the whole
 * scale, a few thousand of the row's ulps; f's own rounding then hides it
 * from any difference quotient.  A curved entry whose first-look error is
 * loose (rare: docs/accuracy.md counts it) keeps that error.
 */
#define KVT_DERIV_CHECK_OK 0        /* every entry agrees */
#define KVT_DERIV_CHECK_WRONG 1     /* at least one entry is wrong */
#define KVT_DERIV_CHECK_UNDECIDED 2 /* none wrong, but some could not be decided */

/* One entry of a check (see above). */
typedef struct kvt_deriv_check_entry_struct {
    double analytic;  /* the caller's value                                      */
    double numerical; /* the numerical derivative (the second look's, when it
                         settled the entry: see above)                            */
    double error;     /* its estimated absolute error (+inf or NaN: undecided)  */
    double mismatch;  /* |analytic - numerical|                                  */
    double allowed;   /* 16 error + 2^-40 max(|analytic|, |numerical|)           */
    double ratio;     /* mismatch / allowed (> 1: wrong; +inf for a mismatch when
                         allowed is 0; NaN when undecided)                        */
    int verdict;      /* KVT_DERIV_CHECK_OK, _WRONG or _UNDECIDED                */
} kvt_deriv_check_entry;

/* The summary of a check. */
typedef struct kvt_deriv_check_struct {
    int verdict;         /* KVT_DERIV_CHECK_OK, _WRONG or _UNDECIDED for the whole  */
    int status;          /* the status of the numerical Jacobian (KVT_DERIV_OK, ...) */
    size_t wrong;        /* entries found wrong                                      */
    size_t undecided;    /* entries that could not be decided                         */
    size_t worst_row;    /* the entry with the largest mismatch / allowed,            */
    size_t worst_column; /* (0, 0) when every entry is undecided                      */
    double worst_ratio;  /* mismatch / allowed there (> 1: wrong)                      */
} kvt_deriv_check;

/*
 * kvt_deriv_check_jacobian - compares the caller's Jacobian of f at x (m x n,
 * row-major, jacobian[i*n + j] = d f_i / d x_j) with a numerical one.
 *
 * The numerical Jacobian is kvt_deriv_jacobian's with the same options (the
 * adaptive method by default, whose errors are measured; under the fixed
 * rules they are measured from one more sample per variable and f(x), see
 * kvt_deriv_jacobian), except that under the adaptive method each search
 * runs without its first stage (the search alone: more evaluations, and
 * errors about ten times tighter, which a check needs), and
 * that when neither scales nor scale is given, variable j's scale is |x_j|
 * (1 where x_j is 0) instead of max(|x_j|, 1): a check runs at a typical
 * point, where a variable's own size is the best guess of the distance over
 * which f changes, and a small variable sampled at steps far beyond its
 * size can hide a fast component of f (a false alarm).  Entries accepted
 * on a loose error then get the second look described above (six
 * evaluations per column that has one).
 * entries (m x n, row-major) may be NULL; report may not.  The work array
 * holds at least kvt_deriv_check_jacobian_work_size(f, options) doubles.
 * Returns KVT_DERIV_EINVAL (as for kvt_deriv_jacobian, or a NULL jacobian
 * (ARG_VECTOR) or report (ARG_OUTPUT), m != 1 for the gradient's check
 * (ARG_SHAPE): nothing evaluated, report->verdict UNDECIDED and the
 * report's numbers NaN or 0, entries NaN, and options->report, when set,
 * naming the argument as every entry point does), else the numerical
 * Jacobian's status; the verdict is in report->verdict.
 */
KVT_DERIV_API size_t kvt_deriv_check_jacobian_work_size(const kvt_multifunction *f,
                                                        const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_check_jacobian(const kvt_multifunction *f, const double *x, const double *jacobian,
                                           const kvt_deriv_options *options, kvt_deriv_check *report,
                                           kvt_deriv_check_entry *entries, double *work, size_t work_size);

/* The same for a gradient (m = 1): n analytic values. */
KVT_DERIV_API size_t kvt_deriv_check_gradient_work_size(const kvt_multifunction *f,
                                                        const kvt_deriv_options *options);
KVT_DERIV_API int kvt_deriv_check_gradient(const kvt_multifunction *f, const double *x, const double *gradient,
                                           const kvt_deriv_options *options, kvt_deriv_check *report,
                                           kvt_deriv_check_entry *entries, double *work, size_t work_size);

/*
 * kvt_deriv_strerror - a static, NUL-terminated English description of a
 * status code; "unknown status" for any other value.  Never NULL.
 */
KVT_DERIV_API const char *kvt_deriv_strerror(int status);

/*
 * kvt_deriv_argument_name - a static, NUL-terminated English description of
 * a KVT_DERIV_ARG_ code ("options->order", ...); "unknown argument" for any
 * other value.  Never NULL.
 */
KVT_DERIV_API const char *kvt_deriv_argument_name(int argument);

/*
 * kvt_deriv_version - the library's version as "MAJOR.MINOR.PATCH", and as
 * the number KVT_DERIV_VERSION_NUMBER; compare them with the macros to see
 * that the library a program runs with is the one it was compiled against.
 */
KVT_DERIV_API const char *kvt_deriv_version(void);
KVT_DERIV_API int kvt_deriv_version_number(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KVT_DERIV_H */

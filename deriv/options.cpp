// SPDX-License-Identifier: MIT
/*
 * options.cpp - what every family shares about its options and its report:
 * zero fields read as defaults, the names of the arguments an EINVAL
 * points at, the caller's report record, and the library's version.
 */
#include "internal.hpp"

namespace kvt_internal {

kvt_deriv_options resolve_options(const kvt_deriv_options *options)
{
    const kvt_deriv_options defaults = KVT_DERIV_OPTIONS_INIT;
    if (!options)
        return defaults;
    /* The first field of every layout this library could be handed holds
     * at least 8 bytes (0.1 and 0.2 began with order and direction), so
     * size can always be read; nothing else is, unless it is ours. */
    const std::size_t size = options->size;
    if (size != 0 && size != sizeof(kvt_deriv_options) && size != size_0_3) {
        kvt_deriv_options refused = defaults;
        refused.size = refused_size;  /* invalid_common_option names it */
        return refused;               /* report NULL: nothing is written */
    }
    /* A 0.3 record holds the fields before state, no byte beyond: those
     * are read, state stays NULL. */
    kvt_deriv_options o = defaults;
    if (size == size_0_3)
        std::memcpy(&o, options, size_0_3);
    else
        o = *options;
    o.size = sizeof o;
    /* order 0 was invalid before it meant "unset", so no valid call
     * changes meaning.  A bound is in force when nonzero or flagged, so
     * that a zeroed record has none, and one bound is never read from the
     * other. */
    if (o.order == 0)
        o.order = defaults.order;
    if (!(o.bounds & KVT_DERIV_BOUND_LOWER) && equal(o.lower, 0.0))
        o.lower = defaults.lower;
    if (!(o.bounds & KVT_DERIV_BOUND_UPPER) && equal(o.upper, 0.0))
        o.upper = defaults.upper;
    /* Resolved values stand as they are when resolved again (the
     * multivariate layer hands its one-variable searches copies); any
     * unknown bit stays, for the check. */
    o.bounds |= KVT_DERIV_BOUND_LOWER | KVT_DERIV_BOUND_UPPER;
    return o;
}

int invalid_record(const kvt_deriv_options &o)
{
    if (o.size != sizeof o)
        return KVT_DERIV_ARG_OPTIONS;
    if ((o.bounds & ~(KVT_DERIV_BOUND_LOWER | KVT_DERIV_BOUND_UPPER)) != 0)
        return KVT_DERIV_ARG_BOUNDS;
    return KVT_DERIV_ARG_NONE;
}

/* Every comparison is written so that a NaN fails it. */
int invalid_common_option(const kvt_deriv_options &o)
{
    if (const int record = invalid_record(o))
        return record;
    if (!(o.direction >= -1 && o.direction <= 1))
        return KVT_DERIV_ARG_DIRECTION;
    if (!(o.step >= 0 && is_finite(o.step)))
        return KVT_DERIV_ARG_STEP;
    if (!(o.scale >= 0 && is_finite(o.scale)))
        return KVT_DERIV_ARG_SCALE;
    if (!(o.rel_tol >= 0 && o.abs_tol >= 0))
        return KVT_DERIV_ARG_TOLERANCE;
    if (!(o.max_evaluations >= 0))
        return KVT_DERIV_ARG_BUDGET;
    if (!(o.noise_abs >= 0 && is_finite(o.noise_abs) && o.noise_rel >= 0 && o.noise_rel < 1))
        return KVT_DERIV_ARG_NOISE;
    return KVT_DERIV_ARG_NONE;
}

void report_invalid(const kvt_deriv_options &o, int argument, std::size_t index)
{
    if (!o.report)
        return;
    // Built from zero and assigned whole, so nothing from an earlier call survives in a reused
    // record.
    kvt_deriv_report r{};
    r.status = KVT_DERIV_EINVAL;
    r.argument = argument;
    r.index = index;
    *o.report = r;
}

void report_done(const kvt_deriv_options &o, int status, long evaluations, double noise, double step, int flags)
{
    if (!o.report)
        return;
    kvt_deriv_report r{};
    r.status = status;
    r.argument = KVT_DERIV_ARG_NONE;
    r.evaluations = evaluations;
    r.noise = noise;
    r.step = step;
    r.flags = flags;
    *o.report = r;
}

} // namespace kvt_internal

extern "C" {

const char *kvt_deriv_argument_name(int argument)
{
    switch (argument) {
    case KVT_DERIV_ARG_NONE: return "no argument (the call was valid)";
    case KVT_DERIV_ARG_FUNCTION: return "f: NULL, or no function to call";
    case KVT_DERIV_ARG_X: return "x: NULL, not finite, or outside the bounds";
    case KVT_DERIV_ARG_OUTPUT: return "an output pointer is NULL";
    case KVT_DERIV_ARG_ORDER: return "options->order: not in 1 .. KVT_DERIV_MAX_ORDER (or not allowed here)";
    case KVT_DERIV_ARG_DIRECTION: return "options->direction: not -1, 0 or +1";
    case KVT_DERIV_ARG_STEP: return "options->step: negative, not finite, or not usable";
    case KVT_DERIV_ARG_SCALE: return "options->scale or scales[j]: negative or not finite (or, in C++, scales not of n values)";
    case KVT_DERIV_ARG_BOUNDS: return "the bounds: lower >= upper, NaN, an unknown bit in options->bounds (or, in C++, per-variable bounds not of n values)";
    case KVT_DERIV_ARG_TOLERANCE: return "options->rel_tol or abs_tol: negative or NaN";
    case KVT_DERIV_ARG_BUDGET: return "options->max_evaluations: negative, or below one stencil";
    case KVT_DERIV_ARG_METHOD: return "options->method: not a KVT_DERIV_METHOD_ value (or not allowed here)";
    case KVT_DERIV_ARG_NOISE: return "options->noise_abs or noise_rel: negative, not finite, or noise_rel >= 1";
    case KVT_DERIV_ARG_SHAPE: return "f->n or f->m: 0, too large, or m != 1 where one value is needed";
    case KVT_DERIV_ARG_WORK: return "work: NULL or shorter than its work-size query";
    case KVT_DERIV_ARG_PATTERN: return "the sparsity pattern: row_start or columns malformed";
    case KVT_DERIV_ARG_GROUPING: return "the column grouping: not a valid grouping of the pattern";
    case KVT_DERIV_ARG_VECTOR: return "a vector argument (v, fx, or the caller's derivatives): NULL, not finite, or not of its size";
    case KVT_DERIV_ARG_COLORING: return "options->coloring or coloring_effort: out of range";
    case KVT_DERIV_ARG_POINTS: return "the points of a batch call: x or h NULL";
    case KVT_DERIV_ARG_OPTIONS: return "options: options->size is not this library's (a record built against another header)";
    case KVT_DERIV_ARG_RECOVERY: return "recovery: not a KVT_DERIV_HESSIAN_ value";
    case KVT_DERIV_ARG_HOW: return "how: not a KVT_DERIV_PATTERN_ value";
    case KVT_DERIV_ARG_OUTPUT_SIZE: return "an output's size does not match the result";
    case KVT_DERIV_ARG_X_SIZE: return "x: its size does not match the other arguments (a pattern's columns)";
    case KVT_DERIV_ARG_STRIDE: return "a strided view: x, v or h must be contiguous doubles";
    case KVT_DERIV_ARG_VALUES: return "f (or the analytic callable) wrote more values than its size";
    case KVT_DERIV_ARG_STATE: return "options->state: values NULL, kept for another n, or a value out of range";
    default: return "unknown argument";
    }
}

const char *kvt_deriv_version(void)
{
// Two levels are needed because # does not expand its operand: with a major version defined as 1,
// one level would give the macro's name, two give "1".
#define KVT_DERIV_STR2(v) #v
#define KVT_DERIV_STR(v) KVT_DERIV_STR2(v)
    return KVT_DERIV_STR(KVT_DERIV_VERSION_MAJOR) "." KVT_DERIV_STR(KVT_DERIV_VERSION_MINOR) "." KVT_DERIV_STR(
        KVT_DERIV_VERSION_PATCH);
#undef KVT_DERIV_STR
#undef KVT_DERIV_STR2
}

int kvt_deriv_version_number(void) { return KVT_DERIV_VERSION_NUMBER; }

} /* extern "C" */

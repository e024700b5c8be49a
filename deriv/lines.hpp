// SPDX-License-Identifier: MIT
/*
 * lines.hpp - what the dense and sparse multivariate entry points share:
 * the work array's layout, one problem (f, x, options, work), validation,
 * the fixed rules' step plans and per-entry formulas, the lines along which
 * the adaptive method searches (their value caches and the batch path's
 * planned stages), and the sparse layer's group lists.
 *
 * Internal: compiled only into the library, under its floating-point flags.
 * Every function is inline so that each source uses what it needs.
 */
#ifndef KVT_DERIV_LINES_HPP
#define KVT_DERIV_LINES_HPP

#include "internal.hpp"
#include "meter.hpp"

#include <algorithm>
#include <limits>

namespace kvt_lines {


using kvt_internal::eps;
using kvt_internal::equal;
using kvt_internal::is_finite;
using kvt_internal::magnitude;
using kvt_internal::pow2_floor;

const double qnan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

/* Steps of the fixed rules, times the largest power of two <= the scale. */
const double step_central = 0x1p-17;   /* 7.62939453125e-06  ~ eps^(1/3): first derivatives  */
const double step_forward = 0x1p-26;   /* 1.4901161193847656e-08 ~ eps^(1/2)                 */
const double step_central2 = 0x1p-13;  /* 1.220703125e-04    ~ eps^(1/4): second derivatives */
const double step_forward2 = 0x1p-17;  /* 7.62939453125e-06  ~ eps^(1/3)                     */
constexpr int central_shrinks = 10;
/* The fixed rules' smallest automatic scale (see Problem::fixed_scale):
 * for first differences 2^-10, so that at the floor their rounding (1/h)
 * is at most 2^10 times that at a scale of 1; for second differences of f
 * 1, as before: their rounding grows as 1/h^2, and on a Hessian whose
 * variables lie in 0.1 .. 1 and whose values come from all of them, steps
 * of 2^-13 |x_j| (floor 2^-5) were 200 times less accurate than steps of
 * 2^-13 (docs/accuracy.md). */
const double fixed_floor = 0x1p-10;    /* 9.765625e-04 */
const double fixed_floor2 = 0x1p+0;    /* 1            */
/* A mixed line's second coordinate may round by this share of its move at
 * most (see LineSearch::fits). */
const double rounded_share = 0x1p-32;  /* 2.3283064365386963e-10 */
/* The batch path of the adaptive method evaluates the first levels of up
 * to chunk_lines searches in one call (their abscissae do not depend on
 * f's values), then each further level of a search in a call of its own. */
constexpr int planned_levels = 6;
constexpr std::size_t chunk_lines = 64;    /* a central step may shrink 2^10-fold to fit the bounds */
constexpr int max_halvings = 64;
const double smallest_normal = 0x1p-1022;
const double sixth = 0x1.5555555555555p-3;   /* 0.16666666666666666 */
const double twelfth = 0x1.5555555555555p-4; /* 0.08333333333333333 */
const double third = 0x1.5555555555555p-2;   /* 0.3333333333333333  */

enum Kind { JACOBIAN, GRADIENT, HESSIAN, DIAGONAL, DIRECTIONAL };

inline double max2(double a, double b) { return a > b ? a : b; }

/* Checked size arithmetic: SIZE_MAX once anything overflows. */
constexpr std::size_t size_max = static_cast<std::size_t>(-1);
inline std::size_t mul(std::size_t a, std::size_t b)
{
    if (a == size_max || b == size_max)
        return size_max;
    return (b != 0 && a > size_max / b) ? size_max : a * b;
}
inline std::size_t add(std::size_t a, std::size_t b)
{
    if (a == size_max || b == size_max)
        return size_max;
    return a > size_max - b ? size_max : a + b;
}

inline const kvt_deriv_options &options_or_defaults(const kvt_deriv_options *options, kvt_deriv_options &defaults)
{
    defaults = kvt_internal::resolve_options(options);
    return defaults;
}

inline bool second_order(Kind kind) { return kind == HESSIAN || kind == DIAGONAL; }

/* The budget of one one-variable search. */
inline int search_budget(const kvt_deriv_options &o, int order)
{
    return o.max_evaluations ? o.max_evaluations : kvt_deriv_default_evaluations(order, o.direction);
}

/* Points a fixed rule evaluates (an upper bound: one-sided variables at a
 * bound need no more). */
inline std::size_t fixed_points(Kind kind, int method, std::size_t n)
{
    const bool central = method == KVT_DERIV_METHOD_CENTRAL;
    switch (kind) {
    case JACOBIAN:
    case GRADIENT: return add(central ? mul(2, n) : n, 1);
    case DIRECTIONAL: return 3;
    case DIAGONAL: return add(mul(2, n), 1);
    case HESSIAN: {
        const std::size_t pairs = n % 2 ? mul(n, (n - 1) / 2) : mul(n / 2, n - 1);
        return add(add(1, mul(2, n)), mul(central ? 4 : 1, pairs));
    }
    }
    return size_max;
}

/* The layout of the work array, in doubles.  The same function sizes the
 * query and carves the array, so the two cannot disagree. */
struct Layout {
    std::size_t xw, plan, f0, fa, fb, tmp, tmp2, cache_t, cache_v, diag, diag_err, stage_x, stage_f, total;
    std::size_t cache_cap, stage_cap, lines;
    std::size_t coef; /* a fixed rule's coefficients and points (see layout) */
    std::size_t colc; /* a Jacobian's per-column constants of its measured errors (4n) */
    std::size_t block; /* a fixed rule's block: variables (Jacobian), points (Hessian) */
};

/* The fixed rules form their entries block by block, so that the work
 * array holds one block's points and values, not all of them.  A
 * Jacobian's block is jacobian_block(n, m) variables: B <= 64 (all n when
 * fewer), and as many as keep its values, (2 B + 1) m doubles for CENTRAL
 * and (B + 1) m for FORWARD (f(x)'s first), within max(2^12, 8 (n + m))
 * doubles, but at least 4 (9 m or 5 m doubles, when m is above about 8 n);
 * the stage has room for one more point per variable besides (the
 * measured errors' extra sample, see measured_errors).
 * A Hessian's (or its diagonal's) block is hessian_block points, a mixed
 * entry's points never split between two blocks. */
constexpr std::size_t jacobian_block_max = 64;
constexpr std::size_t hessian_block = 256;
inline std::size_t jacobian_block(std::size_t n, std::size_t m, bool central)
{
    const std::size_t per = central ? 2 : 1;
    std::size_t room = mul(8, add(n, m));
    if (room < 4096)
        room = 4096;
    const std::size_t points = room / m;
    std::size_t b = points > 1 ? (points - 1) / per : 0;
    b = b < 4 ? 4 : b;
    b = b > jacobian_block_max ? jacobian_block_max : b;
    return b < n ? b : n;
}

inline Layout layout(Kind kind, std::size_t n, std::size_t m, const kvt_deriv_options &o, bool batch)
{
    Layout L{};
    std::size_t at = 0;
    auto take = [&at](std::size_t count) {
        const std::size_t here = at;
        at = add(at, count);
        return here;
    };
    L.xw = take(n);
    L.f0 = take(m);
    L.tmp = take(m);
    L.tmp2 = take(m);
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE || o.method == KVT_DERIV_METHOD_AUTO) {
        /* AUTO: the adaptive method's arrays, for the variables it
         * escalates, and the four samples of a stencil (stencil.cpp). */
        if (o.method == KVT_DERIV_METHOD_AUTO)
            L.coef = take(mul(7, m));
        const int order = second_order(kind) ? 2 : 1;
        const int budget = search_budget(o, order);
        L.cache_cap = static_cast<std::size_t>(budget > 0 ? budget : 1) + 1;
        /* With a batch function, up to chunk_lines searches are prepared at
         * once: each its own cache, and the stage holds the points their
         * first planned_levels levels will evaluate. */
        L.lines = batch ? chunk_lines : 1;
        L.cache_t = take(mul(L.lines, L.cache_cap));
        L.cache_v = take(mul(mul(L.lines, L.cache_cap), m));
        if (kind == HESSIAN) {
            L.diag = take(n);
            L.diag_err = take(n);
        }
        L.stage_cap = batch ? L.lines * static_cast<std::size_t>(planned_levels * (order + 1)) : 0;
    } else if (kind == DIRECTIONAL) {
        L.plan = take(mul(3, n));
        L.fa = take(m);
        L.fb = take(m);
        L.stage_cap = batch ? fixed_points(kind, o.method, n) : 4;
    } else {
        /* One block at a time: its points (4 doubles each, see
         * evaluate_list) and their values; the stage holds the block's
         * points for a batch function, or one copy of x (the other is xw)
         * without one.  A Jacobian's block also has its columns'
         * coefficients (4 each) and a row of errors; f(x)'s values lead its
         * stage; for its measured errors, per row a grid (2m), per column
         * four constants (4n).  A Hessian keeps each variable's two
         * diagonal samples. */
        L.plan = take(mul(3, n));
        std::size_t points;
        if (second_order(kind)) {
            const std::size_t all = fixed_points(kind, o.method, n);
            L.block = all < hessian_block ? all : hessian_block;
            points = L.block;
            L.coef = take(mul(4, points));
            L.fa = take(n);
            L.fb = take(n);
        } else {
            /* room for the extra sample of each variable that measures
             * the errors (see measured_row) */
            L.block = jacobian_block(n, m, o.method == KVT_DERIV_METHOD_CENTRAL);
            points = add(mul(o.method == KVT_DERIV_METHOD_CENTRAL ? 3 : 2, L.block), 1);
            L.fa = take(m);  /* per row, the grid its samples show (row_grid) */
            L.fb = take(m);
            L.colc = take(mul(4, n));
            L.coef = take(add(mul(5, L.block), mul(4, points)));
        }
        L.stage_cap = batch ? points : 1;
        L.stage_x = take(mul(L.stage_cap, n));
        L.stage_f = take(mul(points, m));
        L.total = at;
        return L;
    }
    L.stage_x = take(mul(L.stage_cap, n));
    L.stage_f = take(mul(L.stage_cap, m));
    L.total = at;
    return L;
}

/* One problem: f, x, the options, the carved work array. */
struct Problem {
    const kvt_multifunction *f;
    std::size_t n, m;
    const double *x;
    const kvt_deriv_options *o;
    Layout L;
    double *work;
    int status = KVT_DERIV_OK;
    bool search_only = false; /* the adaptive searches without their first stage */
    mutable long evals = 0; /* evaluations of f (points), for the caller's report */
    mutable kvt_internal::Meter meter{}; /* progress; once stopped, one/many give NaN */
    /* The largest noise level and step of the adaptive searches, for the report. */
    double noise = 0, step = 0;
    /* Some error is a model (the fixed rules, unless every error was
     * measured: see measured_row). */
    bool modelled = true;

    double *at(std::size_t offset) const { return work + offset; }
    double lower(std::size_t j) const { return o->lower_bounds ? o->lower_bounds[j] : o->lower; }
    double upper(std::size_t j) const { return o->upper_bounds ? o->upper_bounds[j] : o->upper; }
    /* The scale of variable j: given, or max(|x_j|, 1). */
    double scale(std::size_t j) const
    {
        const double s = o->scales ? o->scales[j] : o->scale;
        if (s > 0)
            return s;
        const double mx = magnitude(x[j]);
        return mx > 1.0 ? mx : 1.0;
    }
    /* The scale of variable j under the fixed rules for derivatives of
     * this order (1 or 2): given, or |x_j| with a floor of fixed_floor
     * (fixed_floor2), or 1 at x_j = 0 (a zero tells nothing of the
     * variable's size): each variable steps relative to its own magnitude,
     * as solvers' own differences do. */
    double fixed_scale(std::size_t j, int order) const
    {
        const double s = o->scales ? o->scales[j] : o->scale;
        if (s > 0)
            return s;
        const double mx = magnitude(x[j]);
        if (equal(mx, 0.0))
            return 1.0;
        const double floor = order == 1 ? fixed_floor : fixed_floor2;
        return mx > floor ? mx : floor;
    }
    bool batch() const { return f->batch != nullptr; }

    /* f at one point. */
    void one(const double *p, double *out) const
    {
        if (!meter.may(1)) {
            for (std::size_t i = 0; i < m; ++i)
                out[i] = qnan;
            return;
        }
        ++evals;
        if (f->function)
            f->function(p, out, f->params);
        else
            f->batch(1, p, out, f->params);
        meter.point();
    }
    /* f at count points, row-major. */
    void many(std::size_t count, const double *p, double *out) const
    {
        if (count == 0)
            return;
        if (f->batch) {
            if (!meter.may(static_cast<long>(count))) {
                for (std::size_t i = 0; i < count * m; ++i)
                    out[i] = qnan;
                return;
            }
            evals += static_cast<long>(count);
            f->batch(count, p, out, f->params);
            meter.stage(static_cast<long>(count));
            return;
        }
        for (std::size_t c = 0; c < count; ++c)
            one(p + c * n, out + c * m);
        meter.flush();
    }
    void worst(int s)
    {
        if (s > status)
            status = s;
    }
    /* The status an entry with this value and error earns. */
    int entry_status(double value, double err) const
    {
        if (!is_finite(value) || !(err >= 0))
            return KVT_DERIV_EDOMAIN;
        const bool tol = o->abs_tol > 0 || o->rel_tol > 0;
        return tol && !(err <= max2(o->abs_tol, o->rel_tol * magnitude(value))) ? KVT_DERIV_ETOL : KVT_DERIV_OK;
    }
};

/* The status of a finished call, reported to the caller who asked.  The
 * fixed rules' errors are a model (rounding plus a truncation term from the
 * step and the scale; nothing in their samples measures f's noise or its
 * curvature), and the report's flags say so. */
inline int finish(const Problem &P)
{
    P.meter.last();
    const int status = P.meter.status(P.status);
    const bool modelled =
        P.modelled && (P.o->method == KVT_DERIV_METHOD_CENTRAL || P.o->method == KVT_DERIV_METHOD_FORWARD);
    kvt_internal::report_done(*P.o, status, P.evals, P.noise, P.step, modelled ? KVT_DERIV_REPORT_MODELLED : 0);
    return status;
}

/* ---- Validation ---------------------------------------------------------- */

/* The first option out of range (a KVT_DERIV_ARG_ code), or ARG_NONE. */
inline int invalid_options(const kvt_deriv_options &o, Kind kind)
{
    if (o.order != 1)
        return KVT_DERIV_ARG_ORDER;
    if (!(o.method >= KVT_DERIV_METHOD_ADAPTIVE && o.method <= KVT_DERIV_METHOD_FORWARD))
        return KVT_DERIV_ARG_METHOD;
    const int common = kvt_internal::invalid_common_option(o);
    if (common != KVT_DERIV_ARG_NONE)
        return common;
    /* A search needs room for one stencil: 2 samples for a first, 3 for a
     * second derivative. */
    const int smallest = second_order(kind) ? 3 : 2;
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE && o.max_evaluations != 0 && o.max_evaluations < smallest)
        return KVT_DERIV_ARG_BUDGET;
    return KVT_DERIV_ARG_NONE;
}

/* invalid_options for the dense multivariate entry points, which also
 * take KVT_DERIV_METHOD_AUTO for a Jacobian or gradient (checked as
 * ADAPTIVE, whose searches it may run). */
inline int invalid_dense_options(const kvt_deriv_options &o, Kind kind)
{
    if (o.method == KVT_DERIV_METHOD_AUTO && (kind == JACOBIAN || kind == GRADIENT)) {
        kvt_deriv_options a = o;
        a.method = KVT_DERIV_METHOD_ADAPTIVE;
        return invalid_options(a, kind);
    }
    return invalid_options(o, kind);
}

/* KVT_DERIV_METHOD_AUTO (stencil.cpp): options->state out of range (its
 * KVT_DERIV_ARG_ code, the variable in *index), or ARG_NONE; and the
 * Jacobian (m x n, row-major) with its errors. */
int invalid_state(const kvt_deriv_options &o, std::size_t n, std::size_t *index);
void jacobian_auto(Problem &P, double *J, double *E);

/* The first variable j whose x_j, bounds or scale are out of range: its
 * KVT_DERIV_ARG_ code, j in *index; or ARG_NONE. */
inline int invalid_point(const kvt_multifunction *f, const double *x, const kvt_deriv_options &o, std::size_t *index)
{
    for (std::size_t j = 0; j < f->n; ++j) {
        const double lo = o.lower_bounds ? o.lower_bounds[j] : o.lower;
        const double hi = o.upper_bounds ? o.upper_bounds[j] : o.upper;
        *index = j;
        if (!(lo < hi))
            return KVT_DERIV_ARG_BOUNDS;
        if (!is_finite(x[j]) || !(x[j] >= lo) || !(x[j] <= hi))
            return KVT_DERIV_ARG_X;
        if (o.scales && !(o.scales[j] >= 0 && is_finite(o.scales[j])))
            return KVT_DERIV_ARG_SCALE;
    }
    *index = 0;
    return KVT_DERIV_ARG_NONE;
}

inline std::size_t output_size(Kind kind, std::size_t n, std::size_t m)
{
    switch (kind) {
    case JACOBIAN: return mul(m, n);
    case GRADIENT:
    case DIAGONAL: return n;
    case HESSIAN: return mul(n, n);
    case DIRECTIONAL: return m;
    }
    return 0;
}

inline void fill(double *p, std::size_t count, double v)
{
    if (p)
        for (std::size_t i = 0; i < count; ++i)
            p[i] = v;
}

/* ---- Fixed rules ---------------------------------------------------------- */

/* x + offset is a finite double other than x, exactly offset away, inside [lo, hi]. */
inline bool fits(double x, double offset, double lo, double hi)
{
    const double t = x + offset;
    return is_finite(t) && !equal(t, x) && equal(t - x, offset) && t >= lo && t <= hi;
}

/* The offset x + offset actually takes, (x + offset) - x: a double a
 * sample can be exactly at (0 when it rounds to x or is not finite). */
inline double realised(double x, double offset)
{
    const double d = (x + offset) - x;
    return is_finite(d) ? d : 0.0;
}

/* Whether x + d 2^-i is inexact for every i in 1 .. exact_halvings. */
inline bool inexact_halvings(double x, double d)
{
    for (int i = 0; i < kvt_internal::exact_halvings; ++i) {
        d = d * 0.5;
        const double t = x + d;
        if (equal(t - x, d))
            return false;
    }
    return true;
}

/* The step of one variable: plan[0] = h > 0, plan[1] = the side (+-1),
 * plan[2] = 1 for a central pair x +- h, 0 for one-sided samples at
 * x + side*h (and x + 2*side*h when `two`).  h is the power of two h0
 * 2^-i where its samples are exact, else the offset the sample away from
 * 0 realises at that power of two (x just below 2^e lands on a coarser
 * grid above it), so that no step shrinks to the distance to 2^e.  side
 * (+-1) is the one-sided rules' side; 0 leaves it free (+1 first, -1 where
 * +1 has no room): a side that is given is never left.  A realised h is
 * at most cap (the caller's step).  False when nothing fits. */
inline bool plan_variable(double x, double lo, double hi, double h0, bool central, bool two, int side, double cap,
                          double *plan)
{
    const double away = x < 0 ? -1.0 : 1.0;
    if (central) {
        double h = h0;
        for (int i = 0; i <= central_shrinks; ++i, h = h * 0.5) {
            double r = magnitude(realised(x, away * h));
            r = r <= cap ? r : 0.0;
            const double c = fits(x, h, lo, hi) && fits(x, -h, lo, hi) ? h : r;
            if (c > 0 && fits(x, c, lo, hi) && fits(x, -c, lo, hi)) {
                plan[0] = c;
                plan[1] = 1;
                plan[2] = 1;
                return true;
            }
        }
    }
    const int first = side < 0 ? -1 : 1;
    const int sides = side == 0 ? 2 : 1;
    double h = h0;
    for (int i = 0; i < max_halvings && h > 0; ++i, h = h * 0.5)
        for (int q = 0; q < sides; ++q) {
            const double s = static_cast<double>(q == 0 ? first : -first);
            /* The power of two, or the realised offset of the outer sample. */
            for (int pass = 0; pass < 2; ++pass) {
                double c = h;
                if (pass == 1) {
                    const double outer = two ? 2.0 * (s * h) : s * h;
                    c = magnitude(realised(x, outer));
                    c = two ? c * 0.5 : c;
                    if (!(c > 0) || equal(c, h) || !(c <= cap))
                        break;
                }
                if (fits(x, s * c, lo, hi) && (!two || fits(x, 2.0 * (s * c), lo, hi))) {
                    plan[0] = c;
                    plan[1] = s;
                    plan[2] = 0;
                    return true;
                }
            }
        }
    return false;
}

/* Plans every variable into plan (3 doubles each), for derivatives of this
 * order; a variable where nothing fits gets h = 0. */
inline void plan_all(const Problem &P, double *plan, double factor, bool central, bool two, int order)
{
    const int side = central ? 0 : P.o->direction;  /* CENTRAL's fallback at a bound takes the side with room */
    const bool given = P.o->step > 0;
    const double h_given = given ? pow2_floor(P.o->step) : 0;
    for (std::size_t j = 0; j < P.n; ++j) {
        double h0 = given ? h_given : pow2_floor(P.fixed_scale(j, order)) * factor;
        if (!(h0 >= smallest_normal))
            h0 = smallest_normal;
        if (!plan_variable(P.x[j], P.lower(j), P.upper(j), h0, central, two, side, given ? P.o->step : inf,
                           plan + 3 * j)) {
            plan[3 * j] = 0;
            plan[3 * j + 1] = 1;
            plan[3 * j + 2] = 0;
        }
    }
}

/* The first-derivative entries of one column of a fixed rule, from the
 * samples of its m values:
 *   form 0, central  (f1 - f2) / 2h,                f1 = f(x + h), f2 = f(x - h)
 *   form 1, three    (4 f1 - 3 f0 - f2) / (2 s h),  f1 = f(x + s h), f2 = f(x + 2 s h)
 *   form 2, forward  (f1 - f0) / (s h)
 * into d[0..m-1], with the modelled error into e[0..m-1] (see kvt_deriv.h).
 * h is a power of two, so 1/h, 1/2h and 1/(s h) are exact and multiplying
 * by them gives the bits of dividing; the loops have no branches, so a
 * compiler may run them in SIMD lanes (the same IEEE operations). */
inline bool first_column_into(int form, double h, double side, double scale, const double *f0, const double *f1,
                              const double *f2, std::size_t m, double *d, std::size_t ds, double *e, std::size_t es)
{
    const double inv_scale = 1.0 / scale, q = h / scale;
    /* (v - v) is +0 for every finite v and NaN otherwise: the OR of the
     * bits of their sums is 0 exactly when all results are finite.  An
     * integer OR has no order, so the loop carries no chain of additions
     * and may run in SIMD lanes. */
    std::uint64_t check = 0;
    if (form == 0) {
        const double inv = 1.0 / (h + h), t = (q * q) * sixth;
        for (std::size_t i = 0; i < m; ++i) {
            const double a = f1[i], b = f2[i];
            const double di = (a - b) * inv;
            const double rounding = ((magnitude(a) + magnitude(b)) * eps) * inv;
            const double big = max2(magnitude(a), magnitude(b));
            const double ei = rounding + t * max2(magnitude(di), big * inv_scale);
            d[i * ds] = di;
            e[i * es] = ei;
            check |= kvt_internal::bits_of((di - di) + (ei - ei));
        }
    } else if (form == 1) {
        const double inv = 1.0 / (2.0 * (side * h)), inv_h = 1.0 / (h + h), t = (q * q) * third;
        for (std::size_t i = 0; i < m; ++i) {
            const double a = f0[i], b = f1[i], c = f2[i];
            const double di = ((4.0 * b - 3.0 * a) - c) * inv;
            const double rounding = (((3.0 * magnitude(a) + 4.0 * magnitude(b)) + magnitude(c)) * eps) * inv_h;
            const double big = max2(max2(magnitude(a), magnitude(b)), magnitude(c));
            const double ei = rounding + t * max2(magnitude(di), big * inv_scale);
            d[i * ds] = di;
            e[i * es] = ei;
            check |= kvt_internal::bits_of((di - di) + (ei - ei));
        }
    } else {
        const double inv = 1.0 / (side * h), inv_h = 1.0 / h, t = q * 0.5;
        for (std::size_t i = 0; i < m; ++i) {
            const double a = f0[i], b = f1[i];
            const double di = (b - a) * inv;
            const double rounding = ((magnitude(b) + magnitude(a)) * eps) * inv_h;
            const double big = max2(magnitude(a), magnitude(b));
            const double ei = rounding + t * max2(magnitude(di), big * inv_scale);
            d[i * ds] = di;
            e[i * es] = ei;
            check |= kvt_internal::bits_of((di - di) + (ei - ei));
        }
    }
    return check == 0;
}

inline bool first_column(int form, double h, double side, double scale, const double *f0, const double *f1,
                         const double *f2, std::size_t m, double *d, double *e)
{
    return first_column_into(form, h, side, scale, f0, f1, f2, m, d, 1, e, 1);
}

/* After first_column: non-finite entries become NaN with a NaN error
 * (EDOMAIN), and the tolerance is checked (unless check_tol is false: a
 * measured error is checked once it is final, see measured_row). */
inline void settle_into(Problem &P, bool finite, std::size_t m, double *d, std::size_t ds, double *e, std::size_t es,
                        bool check_tol = true)
{
    if (!finite) {
        for (std::size_t i = 0; i < m; ++i)
            if (!is_finite(d[i * ds]) || !is_finite(e[i * es])) {
                d[i * ds] = qnan;
                e[i * es] = qnan;
            }
        P.worst(KVT_DERIV_EDOMAIN);
    }
    if (check_tol && (P.o->abs_tol > 0 || P.o->rel_tol > 0))
        for (std::size_t i = 0; i < m; ++i)
            P.worst(P.entry_status(d[i * ds], e[i * es]));
}

inline void settle(Problem &P, bool finite, std::size_t m, double *d, double *e)
{
    settle_into(P, finite, m, d, 1, e, 1);
}

/* Writes x + a e_j + b e_k (k may be n: none) into p. */
inline void point(const Problem &P, double *p, std::size_t j, double a, std::size_t k, double b)
{
    for (std::size_t c = 0; c < P.n; ++c)
        p[c] = P.x[c];
    if (j < P.n)
        p[j] = P.x[j] + a;
    if (k < P.n)
        p[k] = P.x[k] + b;
}

/* Whether p is +-2^k with 1/p a normal double, and then 1/p in *r,
 * exact (from the exponent's bits, no division).  A product by it then
 * gives the bits of the quotient by p: both are the correctly rounded
 * x 2^-k.  False for any other p (a realised step, see plan_variable):
 * the caller divides. */
inline bool inverse_pow2(double p, double *r)
{
    const std::uint64_t b = kvt_internal::bits_of(p);
    const std::uint64_t e = (b >> 52) & 0x7ff;
    if (e < 1 || e > 2045 || (b & 0x000fffffffffffffULL) != 0)
        return false;
    *r = kvt_internal::from_bits((b & 0x8000000000000000ULL) | ((2046 - e) << 52));
    return true;
}

/* x / p for p = +-2^k (or 0, or not normal): by the inverse when it is
 * normal. */
inline double over_pow2(double x, double p, bool exact, double r)
{
    return exact ? x * r : x / p;
}

/* Second-derivative entries of the fixed rules.
 *   diagonal, central   ((f+ + f-) - 2 f0) / h^2
 *   diagonal, one-sided ((f2 - 2 f1) + f0) / h^2       f1 = f(x + s h), f2 = f(x + 2 s h)
 *   mixed, central      ((f++ - f+-) - (f-+ - f--)) / (4 hj hk)
 *   mixed, one-sided    ((fjk - fj) - (fk - f0)) / ((sj hj)(sk hk)) */
inline void diagonal_entry(bool pair, double h, double scale, double f0, double f1, double f2, double *value,
                    double *err)
{
    const double hh = h * h, q = h / scale;
    double r = 0;
    const bool exact = inverse_pow2(hh, &r); /* hh: a power of two, or 0 */
    double d, rounding, trunc, big;
    if (pair) {
        d = over_pow2((f1 + f2) - 2.0 * f0, hh, exact, r);
        rounding = over_pow2(((magnitude(f1) + magnitude(f2)) + 2.0 * magnitude(f0)) * eps, hh, exact, r);
        big = max2(max2(magnitude(f0), magnitude(f1)), magnitude(f2));
        trunc = ((q * q) * twelfth) * max2(magnitude(d), (big / scale) / scale);
    } else {
        d = over_pow2((f2 - 2.0 * f1) + f0, hh, exact, r);
        rounding = over_pow2(((magnitude(f2) + 2.0 * magnitude(f1)) + magnitude(f0)) * eps, hh, exact, r);
        big = max2(max2(magnitude(f0), magnitude(f1)), magnitude(f2));
        trunc = q * max2(magnitude(d), (big / scale) / scale);
    }
    if (!is_finite(d) || !(h > 0)) {
        *value = qnan;
        *err = qnan;
        return;
    }
    *value = d;
    *err = rounding + trunc;
}

inline void mixed_entry(bool pair, const double *plan_j, const double *plan_k, double sj, double sk, const double *v,
                 double *value, double *err)
{
    const double hj = plan_j[0], hk = plan_k[0];
    const double qj = hj / sj, qk = hk / sk;
    double d, rounding, trunc, big, r = 0;
    if (pair) {
        /* v: f++, f+-, f-+, f-- */
        const double p = 4.0 * (hj * hk); /* a power of two, or 0 */
        const bool exact = inverse_pow2(p, &r);
        d = over_pow2((v[0] - v[1]) - (v[2] - v[3]), p, exact, r);
        rounding =
            over_pow2((((magnitude(v[0]) + magnitude(v[1])) + magnitude(v[2])) + magnitude(v[3])) * eps, p, exact, r);
        big = max2(max2(magnitude(v[0]), magnitude(v[1])), max2(magnitude(v[2]), magnitude(v[3])));
        trunc = ((qj * qj + qk * qk) * sixth) * max2(magnitude(d), (big / sj) / sk);
    } else {
        /* v: fjk, fj, fk, f0 */
        const double dj = plan_j[1] * hj, dk = plan_k[1] * hk;
        const double p = dj * dk, pm = hj * hk; /* +-powers of two, or 0 */
        double rm = 0;
        const bool exact = inverse_pow2(p, &r), exact_m = inverse_pow2(pm, &rm);
        d = over_pow2((v[0] - v[1]) - (v[2] - v[3]), p, exact, r);
        rounding = over_pow2((((magnitude(v[0]) + magnitude(v[1])) + magnitude(v[2])) + magnitude(v[3])) * eps, pm,
                             exact_m, rm);
        big = max2(max2(magnitude(v[0]), magnitude(v[1])), max2(magnitude(v[2]), magnitude(v[3])));
        trunc = ((qj + qk) * 0.5) * max2(magnitude(d), (big / sj) / sk);
    }
    if (!is_finite(d) || !(hj > 0) || !(hk > 0)) {
        *value = qnan;
        *err = qnan;
        return;
    }
    *value = d;
    *err = rounding + trunc;
}

/* ---- The adaptive method along lines --------------------------------------- */

/* A line through x: the sample at abscissa t of the one-variable search is
 *   coordinate mode   x with x_j = t (and x_k = x_k + (t - x_j) r when k < n)
 *   direction mode    x + t v (the search runs around t = 0)
 * Values are kept per point in a ring cache; f(x) is kept apart, for all
 * lines. */
struct LineSearch {
    Problem *P;
    std::size_t j, k;   /* k == n: no second coordinate */
    double r;
    const double *v;    /* direction mode when not null */
    std::size_t out;    /* which value of f the search reads */
    bool *have_f0;
    std::size_t slot_index = 0;  /* which of the layout's caches is this search's */
    bool exact_moves = false;    /* direction mode: every moving coordinate moves by exactly the offset
                                    times its component (a sparse group's columns) */
    std::size_t origin_column = static_cast<std::size_t>(-1); /* with exact_moves: the entry's column,
                                    the one coordinate value out depends on among those that move */

    double *rounded = nullptr;   /* exact_moves: n flags, set to 1 for a column whose move rounded */
    bool saw_nonfinite = false;  /* some value the search read was not finite */
    std::size_t size = 0, next = 0;

    double *xw() const { return P->at(P->L.xw); }
    double *cache_t() const { return P->at(P->L.cache_t) + slot_index * P->L.cache_cap; }
    double *cache_v() const { return P->at(P->L.cache_v) + slot_index * P->L.cache_cap * P->m; }
    double *f0() const { return P->at(P->L.f0); }

    bool is_center(double t) const
    {
        return v ? equal(t, 0.0) : kvt_internal::bits_of(t) == kvt_internal::bits_of(P->x[j]);
    }
    /* The point at abscissa t, into p. */
    void place(double t, double *p) const
    {
        for (std::size_t c = 0; c < P->n; ++c)
            p[c] = P->x[c];
        if (v) {
            for (std::size_t c = 0; c < P->n; ++c)
                p[c] = P->x[c] + t * v[c];
            return;
        }
        p[j] = t;
        if (k < P->n)
            p[k] = P->x[k] + (t - P->x[j]) * r;
    }
    long find(double t) const
    {
        const double *ct = cache_t();
        for (std::size_t i = 0; i < size; ++i)
            if (kvt_internal::bits_of(ct[i]) == kvt_internal::bits_of(t))
                return static_cast<long>(i);
        return -1;
    }
    double *insert(double t)
    {
        const std::size_t cap = P->L.cache_cap;
        const std::size_t slot = size < cap ? size++ : next;
        next = (slot + 1) % cap;
        cache_t()[slot] = t;
        return cache_v() + slot * P->m;
    }
    void forget()
    {
        size = 0;
        next = 0;
    }

    double value(double t)
    {
        if (is_center(t)) {
            if (!*have_f0) {
                P->one(P->x, f0());
                *have_f0 = true;
            }
            return f0()[out];
        }
        const long i = find(t);
        if (i >= 0)
            return cache_v()[static_cast<std::size_t>(i) * P->m + out];
        double *p = xw();
        place(t, p);
        double *slot = insert(t);
        P->one(p, slot);
        return slot[out];
    }

    static double call(double t, void *ctx)
    {
        LineSearch *s = static_cast<LineSearch *>(ctx);
        const double v = s->value(t);
        s->saw_nonfinite = s->saw_nonfinite || !is_finite(v);
        return v;
    }

    /* A search that found no stencil although every value it read was
     * finite: its offsets could not be taken (see fits), not f's domain. */
    bool unfitted(int status) const { return status == KVT_DERIV_EDOMAIN && !saw_nonfinite; }

    /* The other coordinate of a mixed line stays exact and inside its
     * bounds; a direction's every coordinate stays inside its bounds and
     * one of them moves. */
    static bool fits(void *ctx, double offset)
    {
        const LineSearch *s = static_cast<const LineSearch *>(ctx);
        const Problem &P = *s->P;
        if (s->v) {
            bool moved = false;
            for (std::size_t c = 0; c < P.n; ++c) {
                if (equal(s->v[c], 0.0))
                    continue;
                const double d = offset * s->v[c];
                const double t = P.x[c] + d;
                if (!is_finite(t) || !(t >= P.lower(c)) || !(t <= P.upper(c)))
                    return false;
                /* A sparse group's columns move by exactly the offset, as x
                 * does in a one-variable search (the same steps as the dense
                 * Jacobian's search along that column, and a quotient over
                 * the true distance); a caller's direction moves as its
                 * components allow (rounded). */
                if (s->exact_moves && magnitude(d) <= magnitude(P.x[c]) && !equal(t - P.x[c], d)) {
                    /* A column whose move stays inexact over the next
                     * halvings (just below a power of two) does not hold
                     * the group's steps back: it moves as it rounds and its
                     * entries are searched for along it alone (its rows see
                     * no other column of the group). */
                    if (!s->rounded || !inexact_halvings(P.x[c], d))
                        return false;
                    s->rounded[c] = 1;
                }
                moved = moved || !equal(t, P.x[c]);
            }
            return moved;
        }
        if (s->k >= P.n)
            return true;
        const double d = offset * s->r;
        const double t = P.x[s->k] + d;
        /* Exact; or, where no halving of the move makes it exact (x_j just
         * below a power of two takes offsets that are not powers of two,
         * or x_k is just below one), a move that rounds by at most 2^-32 of
         * itself (half an ulp of x_k, far below the move: not x_k = 2^53 - 1
         * moved by a few units). */
        const bool exact = equal(t - P.x[s->k], d);
        const bool close = magnitude((t - P.x[s->k]) - d) <= rounded_share * magnitude(d);
        return is_finite(t) && !equal(t, P.x[s->k]) && (exact || (close && inexact_halvings(P.x[s->k], d))) &&
               t >= P.lower(s->k) && t <= P.upper(s->k);
    }

    /* The level's points that are not yet known, in one batch call. */
    static void prefetch(void *ctx, const double *ts, int count)
    {
        LineSearch *s = static_cast<LineSearch *>(ctx);
        Problem &P = *s->P;
        double *sx = P.at(P.L.stage_x), *sf = P.at(P.L.stage_f);
        double want[KVT_DERIV_MAX_ORDER + 1];
        std::size_t c = 0;
        for (int i = 0; i < count; ++i) {
            const double t = ts[i];
            if ((s->is_center(t) && *s->have_f0) || (!s->is_center(t) && s->find(t) >= 0))
                continue;
            want[c] = t;
            s->place(t, sx + c * P.n);
            ++c;
        }
        P.many(c, sx, sf);
        for (std::size_t i = 0; i < c; ++i) {
            const double *vals = sf + i * P.m;
            double *slot;
            if (s->is_center(want[i])) {
                slot = s->f0();
                *s->have_f0 = true;
            } else {
                slot = s->insert(want[i]);
            }
            for (std::size_t q = 0; q < P.m; ++q)
                slot[q] = vals[q];
        }
    }

    /* One search: the order-th derivative along the line of value `out`. */
    int search(int order, double *result, double *abserr)
    {
        saw_nonfinite = false;
        double at;
        const kvt_deriv_options o = options(order, &at);
        const kvt_function fn = {&LineSearch::call, this};
        const kvt_internal::Line line = hooks();
        /* Once an evaluation was refused, a search may read its NaN (from
         * the cache, too) and still return a number: no entry from then on
         * is kept. */
        double noise = 0, step = 0;
        const int st = P->meter.refused()
                           ? KVT_DERIV_ESTOPPED
                           : kvt_internal::adaptive_found(&fn, at, &o, &line, result, abserr, &noise, &step);
        P->meter.entry();
        if (P->meter.refused()) {
            *result = *abserr = qnan;
            return KVT_DERIV_ESTOPPED;
        }
        P->noise = max2(P->noise, noise);
        P->step = max2(P->step, step);
        return st;
    }

    kvt_internal::Line hooks()
    {
        kvt_internal::Line line{&LineSearch::fits, P->batch() ? &LineSearch::prefetch : nullptr, this};
        if (v && exact_moves && origin_column < P->n)
            line.origin = P->x[origin_column];
        line.search_only = P->search_only;
        return line;
    }

    /* The one-variable options of a search along this line, and its x. */
    kvt_deriv_options options(int order, double *at_out) const
    {
        kvt_deriv_options o = *P->o;
        o.order = order;
        o.method = KVT_DERIV_METHOD_ADAPTIVE;
        double at;
        if (v) {
            at = 0.0;
            o.lower = -inf;
            o.upper = inf;
            if (!(o.scale > 0)) {
                double s = inf;
                for (std::size_t c = 0; c < P->n; ++c)
                    if (!equal(v[c], 0.0)) {
                        const double sc = P->scale(c) / magnitude(v[c]);
                        s = sc < s ? sc : s;
                    }
                o.scale = is_finite(s) ? s : 1.0;
            }
        } else {
            at = P->x[j];
            o.lower = P->lower(j);
            o.upper = P->upper(j);
            o.scale = P->o->scales ? P->o->scales[j] : P->o->scale;
        }
        *at_out = at;
        return o;
    }
};

/* The batch path: for lines[0..count-1] (count <= the layout's caches),
 * the points of their first planned levels, in one call of the batch
 * function, into their caches; f(x) once. */
inline void plan_and_fetch(Problem &P, LineSearch *lines, std::size_t count, int order)
{
    double *sx = P.at(P.L.stage_x), *sf = P.at(P.L.stage_f);
    const int per_line = planned_levels * (order + 1);
    double t[planned_levels * (KVT_DERIV_MAX_ORDER + 1)];
    std::size_t rows = 0;
    bool center = *lines[0].have_f0;
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t row = 0;
        bool center_pass = *lines[0].have_f0;
        for (std::size_t l = 0; l < count; ++l) {
            LineSearch &s = lines[l];
            double at;
            const kvt_deriv_options o = s.options(order, &at);
            const kvt_internal::Line hooks = s.hooks();
            const int c = kvt_internal::planned_abscissae(at, &o, &hooks, planned_levels, t, per_line);
            for (int i = 0; i < c; ++i) {
                const bool is_c = s.is_center(t[i]);
                if (is_c && (pass == 0 ? center : center_pass))
                    continue;
                if (pass == 0) {
                    s.place(t[i], sx + rows * P.n);
                    ++rows;
                    if (is_c)
                        center = true;
                } else {
                    const double *vals = sf + row * P.m;
                    double *slot = is_c ? s.f0() : s.insert(t[i]);
                    for (std::size_t q = 0; q < P.m; ++q)
                        slot[q] = vals[q];
                    if (is_c) {
                        *s.have_f0 = true;
                        center_pass = true;
                    }
                    ++row;
                }
            }
        }
        if (pass == 0)
            P.many(rows, sx, sf);
    }
}

/* The largest power of two <= a / b (a, b > 0), or 1 when that is not normal. */
inline double ratio_pow2(double a, double b)
{
    const double q = a / b;
    if (!(q >= smallest_normal) || !is_finite(q))
        return 1.0;
    return pow2_floor(q);
}

/* Runs visit(line) for the lines made by make(index, line) for index in
 * [0, count), in chunks of the layout's caches; with a batch function each
 * chunk's first levels are fetched in one call first. */
template <class Make, class Visit>
inline void for_lines(Problem &P, std::size_t count, int order, bool *have_f0, Make make, Visit visit)
{
    const std::size_t chunk = P.L.lines;
    LineSearch lines[chunk_lines];  /* each set below (no zero-fill: it would be a call of memset) */
    for (std::size_t start = 0; start < count; start += chunk) {
        const std::size_t c = count - start < chunk ? count - start : chunk;
        for (std::size_t l = 0; l < c; ++l) {
            lines[l] = LineSearch{&P, 0, P.n, 1.0, nullptr, 0, have_f0};
            make(start + l, lines[l]);
            lines[l].slot_index = l;
        }
        if (P.batch())
            plan_and_fetch(P, lines, c, order);
        for (std::size_t l = 0; l < c; ++l)
            visit(start + l, lines[l]);
    }
}

/* ---- Sparse Jacobians -------------------------------------------------------- */

/* The work of a sparse Jacobian, in doubles: the group of each column, the
 * grouping's own work (reused for the groups' column and entry lists),
 * then the dense layout's pieces a group's differences need. */
struct SparseLayout {
    std::size_t gd, gw, gw_size, dense, total;
    std::size_t chunk;  /* groups per batch call (fixed rules) */
};

/* The dense layout one group's differences or search use: a directional
 * derivative's. */
inline Layout group_layout(const kvt_multifunction *f, const kvt_deriv_options &o)
{
    return layout(DIRECTIONAL, f->n, f->m, o, false);
}

inline SparseLayout sparse_layout(const kvt_multifunction *f, const std::size_t *row_start, const kvt_deriv_options &o)
{
    SparseLayout S{};
    const std::size_t n = f->n, m = f->m;
    S.gw_size = kvt_internal::group_work_size(n, m, row_start);
    if (S.gw_size == 0 || S.gw_size == size_max) {
        S.total = S.gw_size ? size_max : 0;
        return S;
    }
    /* The dense layout of a directional derivative holds what one group's
     * search or differences need; a batch stage of chunk groups, bounded so
     * that its points take about 2^22 doubles at most. */
    const std::size_t dense_total = group_layout(f, o).total;
    const std::size_t width = add(n, m);
    S.chunk = 64;
    while (S.chunk > 1 && mul(mul(2 * S.chunk + 1, width), 1) > (std::size_t(1) << 22))
        S.chunk /= 2;
    std::size_t stage = 0;
    if (f->batch)
        stage = o.method == KVT_DERIV_METHOD_ADAPTIVE ? mul(KVT_DERIV_MAX_ORDER + 1, width) * 6
                                                       : mul(2 * S.chunk + 1, width);
    S.gd = 0;
    S.gw = n;
    const std::size_t nnz = row_start[f->m];
    S.dense = add(add(n, S.gw_size), nnz);  /* + each listed entry's row */
    S.total = add(add(S.dense, dense_total), add(stage, mul(3, n)));
    return S;
}

/* The groups' columns and their listed entries, each entry with its row:
 * counting sorts into base (2 (groups + 1) + n + nnz doubles) and rows
 * (nnz); scratch holds groups doubles. */
struct GroupLists {
    double *col_start, *cols, *ent_start, *ents, *rows;
};

inline GroupLists group_lists(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                       const double *gd, std::size_t groups, double *base, double *rows, double *scratch)
{
    const std::size_t nnz = row_start[m];
    GroupLists G{base, nullptr, nullptr, nullptr, rows};
    G.cols = G.col_start + groups + 1;
    G.ent_start = G.cols + n;
    G.ents = G.ent_start + groups + 1;
    for (std::size_t g = 0; g <= groups; ++g)
        G.col_start[g] = G.ent_start[g] = 0;
    for (std::size_t j = 0; j < n; ++j)
        G.col_start[static_cast<std::size_t>(gd[j]) + 1] += 1;
    for (std::size_t k = 0; k < nnz; ++k)
        G.ent_start[static_cast<std::size_t>(gd[columns[k]]) + 1] += 1;
    for (std::size_t g = 0; g < groups; ++g) {
        G.col_start[g + 1] += G.col_start[g];
        G.ent_start[g + 1] += G.ent_start[g];
    }
    for (std::size_t g = 0; g < groups; ++g)
        scratch[g] = G.col_start[g];
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t g = static_cast<std::size_t>(gd[j]);
        G.cols[static_cast<std::size_t>(scratch[g])] = static_cast<double>(j);
        scratch[g] += 1;
    }
    for (std::size_t g = 0; g < groups; ++g)
        scratch[g] = G.ent_start[g];
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
            const std::size_t g = static_cast<std::size_t>(gd[columns[k]]);
            const std::size_t slot = static_cast<std::size_t>(scratch[g]);
            G.ents[slot] = static_cast<double>(k);
            G.rows[slot] = static_cast<double>(i);
            scratch[g] += 1;
        }
    return G;
}


} // namespace kvt_lines

#endif /* KVT_DERIV_LINES_HPP */

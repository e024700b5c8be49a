/*
 * multivariate.cpp - Jacobians, gradients, Hessians and directional
 * derivatives of f: R^n -> R^m, on the library's one-variable machinery.
 *
 * Methods.
 *   ADAPTIVE  the adaptive method (adaptive.cpp) along each coordinate, once
 *             per value of f; a vector value is evaluated once per point and
 *             kept in a small cache in the work array, so that the searches
 *             for the m values of one column share their evaluations.  Mixed
 *             second derivatives come from the second derivative along the
 *             line x + d e_j + r d e_k (r a power of two), minus the two
 *             pure ones.
 *   CENTRAL   one central difference per variable, at a power-of-two step
 *             shortened until both samples are exact and inside the bounds;
 *             at a bound, a one-sided three-point formula using f(x).
 *   FORWARD   one forward difference per variable, reusing f(x).
 * The error of the fixed rules is a model (see kvt_deriv.h): the rounding of
 * the samples plus the truncation implied by the scale.
 *
 * Every line is one IEEE double operation in the order written; the batch
 * and the point-by-point paths feed the same values to the same arithmetic,
 * so they give the same bits.  All scratch memory is the caller's work array.
 */

#include "internal.hpp"

#include <limits>

namespace {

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

double max2(double a, double b) { return a > b ? a : b; }

/* Checked size arithmetic: SIZE_MAX once anything overflows. */
constexpr std::size_t size_max = static_cast<std::size_t>(-1);
std::size_t mul(std::size_t a, std::size_t b)
{
    if (a == size_max || b == size_max)
        return size_max;
    return (b != 0 && a > size_max / b) ? size_max : a * b;
}
std::size_t add(std::size_t a, std::size_t b)
{
    if (a == size_max || b == size_max)
        return size_max;
    return a > size_max - b ? size_max : a + b;
}

const kvt_deriv_options &options_or_defaults(const kvt_deriv_options *options, kvt_deriv_options &defaults)
{
    defaults = kvt_internal::resolve_options(options);
    return defaults;
}

bool second_order(Kind kind) { return kind == HESSIAN || kind == DIAGONAL; }

/* The budget of one one-variable search. */
int search_budget(const kvt_deriv_options &o, int order)
{
    return o.max_evaluations ? o.max_evaluations : kvt_deriv_default_evaluations(order, o.direction);
}

/* Points a fixed rule evaluates (an upper bound: one-sided variables at a
 * bound need no more). */
std::size_t fixed_points(Kind kind, int method, std::size_t n)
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
};

Layout layout(Kind kind, std::size_t n, std::size_t m, const kvt_deriv_options &o, bool batch)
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
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE) {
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
    } else {
        L.plan = take(mul(3, n));
        L.fa = take(second_order(kind) ? n : m);
        L.fb = take(second_order(kind) ? n : m);
        L.stage_cap = batch ? fixed_points(kind, o.method, n) : 4;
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
    mutable long evals = 0; /* evaluations of f (points), for the caller's report */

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
    bool batch() const { return f->batch != nullptr; }

    /* f at one point. */
    void one(const double *p, double *out) const
    {
        ++evals;
        if (f->function)
            f->function(p, out, f->params);
        else
            f->batch(1, p, out, f->params);
    }
    /* f at count points, row-major. */
    void many(std::size_t count, const double *p, double *out) const
    {
        if (count == 0)
            return;
        evals += static_cast<long>(count);
        if (f->batch) {
            f->batch(count, p, out, f->params);
            return;
        }
        for (std::size_t c = 0; c < count; ++c)
            f->function(p + c * n, out + c * m, f->params);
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

/* The status of a finished call, reported to the caller who asked. */
int finish(const Problem &P)
{
    kvt_internal::report_done(*P.o, P.status, P.evals, 0.0, 0.0);
    return P.status;
}

/* ---- Validation ---------------------------------------------------------- */

/* The first option out of range (a KVT_DERIV_ARG_ code), or ARG_NONE. */
int invalid_options(const kvt_deriv_options &o, Kind kind)
{
    if (o.order != 1)
        return KVT_DERIV_ARG_ORDER;
    if (!(o.direction >= -1 && o.direction <= 1))
        return KVT_DERIV_ARG_DIRECTION;
    if (!(o.step >= 0 && is_finite(o.step)))
        return KVT_DERIV_ARG_STEP;
    if (!(o.scale >= 0 && is_finite(o.scale)))
        return KVT_DERIV_ARG_SCALE;
    if (!(o.rel_tol >= 0 && o.abs_tol >= 0))
        return KVT_DERIV_ARG_TOLERANCE;
    if (!(o.method >= KVT_DERIV_METHOD_ADAPTIVE && o.method <= KVT_DERIV_METHOD_FORWARD))
        return KVT_DERIV_ARG_METHOD;
    if (!(o.noise_abs >= 0 && is_finite(o.noise_abs) && o.noise_rel >= 0 && o.noise_rel < 1))
        return KVT_DERIV_ARG_NOISE;
    /* A search needs room for one stencil: 2 samples for a first, 3 for a
     * second derivative. */
    const int smallest = second_order(kind) ? 3 : 2;
    if (!(o.max_evaluations >= 0) ||
        (o.method == KVT_DERIV_METHOD_ADAPTIVE && o.max_evaluations != 0 && o.max_evaluations < smallest))
        return KVT_DERIV_ARG_BUDGET;
    return KVT_DERIV_ARG_NONE;
}

/* The first variable j whose x_j, bounds or scale are out of range: its
 * KVT_DERIV_ARG_ code, j in *index; or ARG_NONE. */
int invalid_point(const kvt_multifunction *f, const double *x, const kvt_deriv_options &o, std::size_t *index)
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

std::size_t output_size(Kind kind, std::size_t n, std::size_t m)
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

void fill(double *p, std::size_t count, double v)
{
    if (p)
        for (std::size_t i = 0; i < count; ++i)
            p[i] = v;
}

/* ---- Fixed rules ---------------------------------------------------------- */

/* x + offset is a finite double other than x, exactly offset away, inside [lo, hi]. */
bool fits(double x, double offset, double lo, double hi)
{
    const double t = x + offset;
    return is_finite(t) && !equal(t, x) && equal(t - x, offset) && t >= lo && t <= hi;
}

/* The step of one variable: plan[0] = h > 0, plan[1] = the side (+-1),
 * plan[2] = 1 for a central pair x +- h, 0 for one-sided samples at
 * x + side*h (and x + 2*side*h when `two`).  False when nothing fits. */
bool plan_variable(double x, double lo, double hi, double h0, bool central, bool two, int prefer, double *plan)
{
    if (central) {
        double h = h0;
        for (int i = 0; i <= central_shrinks; ++i, h = h * 0.5)
            if (fits(x, h, lo, hi) && fits(x, -h, lo, hi)) {
                plan[0] = h;
                plan[1] = 1;
                plan[2] = 1;
                return true;
            }
    }
    double h = h0;
    for (int i = 0; i < max_halvings && h > 0; ++i, h = h * 0.5)
        for (int side : {prefer, -prefer}) {
            const double s = static_cast<double>(side);
            if (fits(x, s * h, lo, hi) && (!two || fits(x, 2.0 * (s * h), lo, hi))) {
                plan[0] = h;
                plan[1] = s;
                plan[2] = 0;
                return true;
            }
        }
    return false;
}

/* Plans every variable into plan (3 doubles each); a variable where nothing
 * fits gets h = 0. */
void plan_all(const Problem &P, double *plan, double factor, bool central, bool two)
{
    const int prefer = P.o->direction < 0 ? -1 : 1;
    for (std::size_t j = 0; j < P.n; ++j) {
        double h0 = P.o->step > 0 ? pow2_floor(P.o->step) : pow2_floor(P.scale(j)) * factor;
        if (!(h0 >= smallest_normal))
            h0 = smallest_normal;
        if (!plan_variable(P.x[j], P.lower(j), P.upper(j), h0, central, two, prefer, plan + 3 * j)) {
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
bool first_column(int form, double h, double side, double scale, const double *f0, const double *f1,
                  const double *f2, std::size_t m, double *d, double *e)
{
    const double inv_scale = 1.0 / scale, q = h / scale;
    /* (v - v) is 0 for every finite v and NaN otherwise: the sum of them
     * tells whether all results are finite, without a branch. */
    double check = 0;
    if (form == 0) {
        const double inv = 1.0 / (h + h), t = (q * q) * sixth;
        for (std::size_t i = 0; i < m; ++i) {
            const double a = f1[i], b = f2[i];
            const double di = (a - b) * inv;
            const double rounding = ((magnitude(a) + magnitude(b)) * eps) * inv;
            const double big = max2(magnitude(a), magnitude(b));
            const double ei = rounding + t * max2(magnitude(di), big * inv_scale);
            d[i] = di;
            e[i] = ei;
            check = check + ((di - di) + (ei - ei));
        }
    } else if (form == 1) {
        const double inv = 1.0 / (2.0 * (side * h)), inv_h = 1.0 / (h + h), t = (q * q) * third;
        for (std::size_t i = 0; i < m; ++i) {
            const double a = f0[i], b = f1[i], c = f2[i];
            const double di = ((4.0 * b - 3.0 * a) - c) * inv;
            const double rounding = (((3.0 * magnitude(a) + 4.0 * magnitude(b)) + magnitude(c)) * eps) * inv_h;
            const double big = max2(max2(magnitude(a), magnitude(b)), magnitude(c));
            const double ei = rounding + t * max2(magnitude(di), big * inv_scale);
            d[i] = di;
            e[i] = ei;
            check = check + ((di - di) + (ei - ei));
        }
    } else {
        const double inv = 1.0 / (side * h), inv_h = 1.0 / h, t = q * 0.5;
        for (std::size_t i = 0; i < m; ++i) {
            const double a = f0[i], b = f1[i];
            const double di = (b - a) * inv;
            const double rounding = ((magnitude(b) + magnitude(a)) * eps) * inv_h;
            const double big = max2(magnitude(a), magnitude(b));
            const double ei = rounding + t * max2(magnitude(di), big * inv_scale);
            d[i] = di;
            e[i] = ei;
            check = check + ((di - di) + (ei - ei));
        }
    }
    return kvt_internal::equal(check, 0.0);
}

/* After first_column: non-finite entries become NaN with a NaN error
 * (EDOMAIN), and the tolerance is checked. */
void settle(Problem &P, bool finite, std::size_t m, double *d, double *e)
{
    if (!finite) {
        for (std::size_t i = 0; i < m; ++i)
            if (!is_finite(d[i]) || !is_finite(e[i])) {
                d[i] = qnan;
                e[i] = qnan;
            }
        P.worst(KVT_DERIV_EDOMAIN);
    }
    if (P.o->abs_tol > 0 || P.o->rel_tol > 0)
        for (std::size_t i = 0; i < m; ++i)
            P.worst(P.entry_status(d[i], e[i]));
}

/* Writes x + a e_j + b e_k (k may be n: none) into p. */
void point(const Problem &P, double *p, std::size_t j, double a, std::size_t k, double b)
{
    for (std::size_t c = 0; c < P.n; ++c)
        p[c] = P.x[c];
    if (j < P.n)
        p[j] = P.x[j] + a;
    if (k < P.n)
        p[k] = P.x[k] + b;
}

/* The Jacobian (or gradient) by CENTRAL or FORWARD. */
void jacobian_fixed(Problem &P, double *J, double *E)
{
    const bool central = P.o->method == KVT_DERIV_METHOD_CENTRAL;
    plan_all(P, P.at(P.L.plan), central ? step_central : step_forward, central, central);
    const double *plan = P.at(P.L.plan);
    const std::size_t n = P.n, m = P.m;

    bool need_f0 = !central;
    for (std::size_t j = 0; j < n && !need_f0; ++j)
        need_f0 = plan[3 * j + 2] < 0.5 && plan[3 * j] > 0;
    const double *f0 = nullptr;
    if (need_f0 && !central && P.o->fx)
        f0 = P.o->fx;

    /* Points in order: f(x) if evaluated, then per variable its one or two. */
    auto per_variable = [&](std::size_t j) -> std::size_t {
        if (!(plan[3 * j] > 0))
            return 0;
        return central ? 2 : 1;
    };
    auto sample = [&](std::size_t j, int which, double *p) {
        const double h = plan[3 * j], side = plan[3 * j + 1];
        const bool pair = plan[3 * j + 2] > 0.5;
        const double a = pair ? (which == 0 ? h : -h) : (which == 0 ? side * h : 2.0 * (side * h));
        point(P, p, j, a, n, 0);
    };

    /* A column is computed into contiguous scratch (so that its loop can
     * run in SIMD lanes), then stored into its strided place. */
    double *cd = P.at(P.L.tmp), *ce = P.at(P.L.tmp2);
    auto combine = [&](std::size_t j, const double *v0, const double *v1, const double *v2) {
        const double h = plan[3 * j], side = plan[3 * j + 1];
        const int form = !central ? 2 : (plan[3 * j + 2] > 0.5 ? 0 : 1);
        if (h > 0) {
            const bool finite = first_column(form, h, side, P.scale(j), v0, v1, v2, m, cd, ce);
            settle(P, finite, m, cd, ce);
        } else {
            fill(cd, m, qnan);
            fill(ce, m, qnan);
            P.worst(KVT_DERIV_EDOMAIN);
        }
        for (std::size_t i = 0; i < m; ++i)
            J[i * n + j] = cd[i];
        if (E)
            for (std::size_t i = 0; i < m; ++i)
                E[i * n + j] = ce[i];
    };

    if (P.batch()) {
        double *sx = P.at(P.L.stage_x), *sf = P.at(P.L.stage_f);
        std::size_t count = 0;
        const bool eval_f0 = need_f0 && !f0;
        if (eval_f0)
            point(P, sx + (count++) * n, n, 0, n, 0);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t w = 0; w < per_variable(j); ++w)
                sample(j, static_cast<int>(w), sx + (count++) * n);
        P.many(count, sx, sf);
        std::size_t at = 0;
        if (eval_f0)
            f0 = sf + (at++) * m;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t c = per_variable(j);
            const double *v1 = c ? sf + at * m : nullptr;
            const double *v2 = c == 2 ? sf + (at + 1) * m : nullptr;
            at += c;
            combine(j, f0, v1, v2);
        }
        return;
    }
    double *xw = P.at(P.L.xw), *fa = P.at(P.L.fa), *fb = P.at(P.L.fb);
    if (need_f0 && !f0) {
        double *own = P.at(P.L.f0);
        P.one(P.x, own);
        f0 = own;
    }
    /* xw holds x; only coordinate j moves, and is put back. */
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t c = per_variable(j);
        const double h = plan[3 * j], side = plan[3 * j + 1];
        const bool pair = plan[3 * j + 2] > 0.5;
        if (c >= 1) {
            xw[j] = P.x[j] + (pair ? h : side * h);
            P.one(xw, fa);
        }
        if (c == 2) {
            xw[j] = P.x[j] + (pair ? -h : 2.0 * (side * h));
            P.one(xw, fb);
        }
        xw[j] = P.x[j];
        combine(j, f0, fa, c == 2 ? fb : nullptr);
    }
}

/* Second-derivative entries of the fixed rules.
 *   diagonal, central   ((f+ + f-) - 2 f0) / h^2
 *   diagonal, one-sided ((f2 - 2 f1) + f0) / h^2       f1 = f(x + s h), f2 = f(x + 2 s h)
 *   mixed, central      ((f++ - f+-) - (f-+ - f--)) / (4 hj hk)
 *   mixed, one-sided    ((fjk - fj) - (fk - f0)) / ((sj hj)(sk hk)) */
void diagonal_entry(bool pair, double h, double scale, double f0, double f1, double f2, double *value,
                    double *err)
{
    const double hh = h * h, q = h / scale;
    double d, rounding, trunc, big;
    if (pair) {
        d = ((f1 + f2) - 2.0 * f0) / hh;
        rounding = (((magnitude(f1) + magnitude(f2)) + 2.0 * magnitude(f0)) * eps) / hh;
        big = max2(max2(magnitude(f0), magnitude(f1)), magnitude(f2));
        trunc = ((q * q) * twelfth) * max2(magnitude(d), (big / scale) / scale);
    } else {
        d = ((f2 - 2.0 * f1) + f0) / hh;
        rounding = (((magnitude(f2) + 2.0 * magnitude(f1)) + magnitude(f0)) * eps) / hh;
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

void mixed_entry(bool pair, const double *plan_j, const double *plan_k, double sj, double sk, const double *v,
                 double *value, double *err)
{
    const double hj = plan_j[0], hk = plan_k[0];
    const double qj = hj / sj, qk = hk / sk;
    double d, rounding, trunc, big;
    if (pair) {
        /* v: f++, f+-, f-+, f-- */
        d = ((v[0] - v[1]) - (v[2] - v[3])) / (4.0 * (hj * hk));
        rounding = ((((magnitude(v[0]) + magnitude(v[1])) + magnitude(v[2])) + magnitude(v[3])) * eps) /
                   (4.0 * (hj * hk));
        big = max2(max2(magnitude(v[0]), magnitude(v[1])), max2(magnitude(v[2]), magnitude(v[3])));
        trunc = ((qj * qj + qk * qk) * sixth) * max2(magnitude(d), (big / sj) / sk);
    } else {
        /* v: fjk, fj, fk, f0 */
        const double dj = plan_j[1] * hj, dk = plan_k[1] * hk;
        d = ((v[0] - v[1]) - (v[2] - v[3])) / (dj * dk);
        rounding = ((((magnitude(v[0]) + magnitude(v[1])) + magnitude(v[2])) + magnitude(v[3])) * eps) / (hj * hk);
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

/* The Hessian or its diagonal by CENTRAL or FORWARD (m = 1). */
void hessian_fixed(Problem &P, bool full, double *H, double *E)
{
    const bool central = P.o->method == KVT_DERIV_METHOD_CENTRAL;
    plan_all(P, P.at(P.L.plan), central ? step_central2 : step_forward2, central, true);
    const double *plan = P.at(P.L.plan);
    const std::size_t n = P.n;
    double *fa = P.at(P.L.fa), *fb = P.at(P.L.fb);  /* per variable: its two diagonal samples */
    double *xw = P.at(P.L.xw);
    const bool batch = P.batch();
    double *sx = P.at(P.L.stage_x), *sf = P.at(P.L.stage_f);
    auto pair = [&](std::size_t j) { return plan[3 * j + 2] > 0.5; };
    auto ok = [&](std::size_t j) { return plan[3 * j] > 0; };
    auto diag_offset = [&](std::size_t j, int which) {
        const double h = plan[3 * j], side = plan[3 * j + 1];
        return pair(j) ? (which == 0 ? h : -h) : (which == 0 ? side * h : 2.0 * (side * h));
    };
    /* The one-sided mixed point uses +h for a central variable, side*h otherwise. */
    auto near = [&](std::size_t j) { return pair(j) ? plan[3 * j] : plan[3 * j + 1] * plan[3 * j]; };
    auto mixed_points = [&](std::size_t j, std::size_t k) -> std::size_t {
        if (!ok(j) || !ok(k))
            return 0;
        return pair(j) && pair(k) ? 4 : 1;
    };
    auto mixed_point = [&](std::size_t j, std::size_t k, int which, double *p) {
        if (pair(j) && pair(k)) {
            const double a = which < 2 ? plan[3 * j] : -plan[3 * j];
            const double b = (which & 1) ? -plan[3 * k] : plan[3 * k];
            point(P, p, j, a, k, b);
        } else {
            point(P, p, j, near(j), k, near(k));
        }
    };

    /* Stage: f(x), the diagonal pairs, the mixed points, in that order. */
    double f0 = 0;
    std::size_t at = 0;
    if (batch) {
        std::size_t count = 0;
        point(P, sx + (count++) * n, n, 0, n, 0);
        for (std::size_t j = 0; j < n; ++j)
            if (ok(j))
                for (int w = 0; w < 2; ++w)
                    point(P, sx + (count++) * n, j, diag_offset(j, w), n, 0);
        if (full)
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t k = j + 1; k < n; ++k)
                    for (std::size_t w = 0; w < mixed_points(j, k); ++w)
                        mixed_point(j, k, static_cast<int>(w), sx + (count++) * n);
        P.many(count, sx, sf);
        f0 = sf[at++];
        for (std::size_t j = 0; j < n; ++j)
            if (ok(j)) {
                fa[j] = sf[at++];
                fb[j] = sf[at++];
            }
    } else {
        P.one(P.x, &f0);
        for (std::size_t j = 0; j < n; ++j)
            if (ok(j)) {
                point(P, xw, j, diag_offset(j, 0), n, 0);
                P.one(xw, fa + j);
                point(P, xw, j, diag_offset(j, 1), n, 0);
                P.one(xw, fb + j);
            }
    }
    const std::size_t stride = full ? n : 1;
    for (std::size_t j = 0; j < n; ++j) {
        double value = qnan, err = qnan;
        if (ok(j))
            diagonal_entry(pair(j), plan[3 * j], P.scale(j), f0, fa[j], fb[j], &value, &err);
        H[j * stride + (full ? j : 0)] = value;
        if (E)
            E[j * stride + (full ? j : 0)] = err;
        P.worst(P.entry_status(value, err));
    }
    if (!full)
        return;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j + 1; k < n; ++k) {
            double v[4];
            const std::size_t c = mixed_points(j, k);
            if (c == 4) {
                for (int w = 0; w < 4; ++w) {
                    if (batch) {
                        v[w] = sf[at++];
                    } else {
                        mixed_point(j, k, w, xw);
                        P.one(xw, v + w);
                    }
                }
            } else if (c == 1) {
                if (batch) {
                    v[0] = sf[at++];
                } else {
                    mixed_point(j, k, 0, xw);
                    P.one(xw, v);
                }
                v[1] = fa[j];  /* f(x + near_j e_j): the first diagonal sample */
                v[2] = fa[k];
                v[3] = f0;
            }
            double value = qnan, err = qnan;
            if (c)
                mixed_entry(c == 4, plan + 3 * j, plan + 3 * k, P.scale(j), P.scale(k), v, &value, &err);
            H[j * n + k] = value;
            H[k * n + j] = value;
            if (E) {
                E[j * n + k] = err;
                E[k * n + j] = err;
            }
            P.worst(P.entry_status(value, err));
        }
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

    static double call(double t, void *ctx) { return static_cast<LineSearch *>(ctx)->value(t); }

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
                const double t = P.x[c] + offset * s->v[c];
                if (!is_finite(t) || !(t >= P.lower(c)) || !(t <= P.upper(c)))
                    return false;
                moved = moved || !equal(t, P.x[c]);
            }
            return moved;
        }
        if (s->k >= P.n)
            return true;
        const double d = offset * s->r;
        const double t = P.x[s->k] + d;
        return is_finite(t) && !equal(t, P.x[s->k]) && equal(t - P.x[s->k], d) && t >= P.lower(s->k) &&
               t <= P.upper(s->k);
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
        double at;
        const kvt_deriv_options o = options(order, &at);
        const kvt_function fn = {&LineSearch::call, this};
        const kvt_internal::Line line = hooks();
        return kvt_internal::adaptive(&fn, at, &o, &line, result, abserr);
    }

    kvt_internal::Line hooks()
    {
        return kvt_internal::Line{&LineSearch::fits, P->batch() ? &LineSearch::prefetch : nullptr, this};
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
void plan_and_fetch(Problem &P, LineSearch *lines, std::size_t count, int order)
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
double ratio_pow2(double a, double b)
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
void for_lines(Problem &P, std::size_t count, int order, bool *have_f0, Make make, Visit visit)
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

void jacobian_adaptive(Problem &P, double *J, double *E)
{
    bool have_f0 = false;
    for_lines(
        P, P.n, 1, &have_f0, [](std::size_t j, LineSearch &s) { s.j = j; },
        [&](std::size_t j, LineSearch &s) {
            for (std::size_t i = 0; i < P.m; ++i) {
                s.out = i;
                double value, err;
                const int st = s.search(1, &value, &err);
                J[i * P.n + j] = value;
                if (E)
                    E[i * P.n + j] = err;
                P.worst(st);
            }
        });
}

void directional_adaptive(Problem &P, const double *v, double *out, double *E)
{
    bool have_f0 = false;
    LineSearch s{&P, 0, P.n, 1.0, v, 0, &have_f0};
    if (P.batch())
        plan_and_fetch(P, &s, 1, 1);
    for (std::size_t i = 0; i < P.m; ++i) {
        s.out = i;
        double value, err;
        const int st = s.search(1, &value, &err);
        out[i] = value;
        if (E)
            E[i] = err;
        P.worst(st);
    }
}

/* Diagonal by order-2 searches; for the full Hessian, each mixed entry from
 * the second derivative g'' along x + d e_j + r d e_k:
 *   H_jk = ((g'' - H_jj) - r^2 H_kk) / (2r),
 * with error ((e_g + e_jj) + r^2 e_kk) / (2r) plus the rounding of the
 * combination. */
void hessian_adaptive(Problem &P, bool full, double *H, double *E)
{
    bool have_f0 = false;
    const std::size_t n = P.n, stride = full ? n : 1;
    double *dv = full ? P.at(P.L.diag) : H;
    double *de = full ? P.at(P.L.diag_err) : nullptr;
    for_lines(
        P, n, 2, &have_f0, [](std::size_t j, LineSearch &s) { s.j = j; },
        [&](std::size_t j, LineSearch &s) {
            double value, err;
            P.worst(s.search(2, &value, &err));
            if (full) {
                dv[j] = value;
                de[j] = err;
            }
            H[j * stride + (full ? j : 0)] = value;
            if (E)
                E[j * stride + (full ? j : 0)] = err;
        });
    if (!full || n < 2)
        return;
    /* The pairs j < k in order, numbered p = 0 .. n(n-1)/2 - 1. */
    auto pair_of = [n](std::size_t p, std::size_t *j, std::size_t *k) {
        std::size_t a = 0, left = p;
        while (left >= n - 1 - a) {
            left -= n - 1 - a;
            ++a;
        }
        *j = a;
        *k = a + 1 + left;
    };
    const std::size_t pairs = n % 2 ? n * ((n - 1) / 2) : (n / 2) * (n - 1);
    for_lines(
        P, pairs, 2, &have_f0,
        [&](std::size_t p, LineSearch &s) {
            pair_of(p, &s.j, &s.k);
            s.r = ratio_pow2(P.scale(s.k), P.scale(s.j));
        },
        [&](std::size_t, LineSearch &s) {
            const std::size_t j = s.j, k = s.k;
            const double r = s.r;
            double g, eg;
            const int st = s.search(2, &g, &eg);
            const double r2 = r * r, two_r = r + r;
            const double value = ((g - dv[j]) - r2 * dv[k]) / two_r;
            const double rounding =
                (((magnitude(g) + magnitude(dv[j])) + r2 * magnitude(dv[k])) * (2.0 * eps)) / two_r;
            const double err = (((eg + de[j]) + r2 * de[k]) / two_r) + rounding;
            const bool finite = is_finite(value) && is_finite(err);
            H[j * n + k] = H[k * n + j] = finite ? value : qnan;
            if (E)
                E[j * n + k] = E[k * n + j] = finite ? err : qnan;
            P.worst(finite ? (st > P.entry_status(value, err) ? st : P.entry_status(value, err))
                           : KVT_DERIV_EDOMAIN);
        });
}

void directional_fixed(Problem &P, const double *v, double *out, double *E)
{
    /* The line x + t v: the step in t is a power of two of the line's
     * scale, shortened until x +- t v lie inside the bounds. */
    const bool central = P.o->method == KVT_DERIV_METHOD_CENTRAL;
    double s = P.o->scale;
    if (!(s > 0)) {
        s = inf;
        for (std::size_t c = 0; c < P.n; ++c)
            if (!equal(v[c], 0.0)) {
                const double sc = P.scale(c) / magnitude(v[c]);
                s = sc < s ? sc : s;
            }
        if (!is_finite(s))
            s = 1.0;
    }
    double h = P.o->step > 0 ? pow2_floor(P.o->step) : pow2_floor(s) * (central ? step_central : step_forward);
    if (!(h >= smallest_normal))
        h = smallest_normal;
    auto inside = [&](double t) {
        bool moved = false;
        for (std::size_t c = 0; c < P.n; ++c) {
            if (equal(v[c], 0.0))
                continue;
            const double y = P.x[c] + t * v[c];
            if (!is_finite(y) || !(y >= P.lower(c)) || !(y <= P.upper(c)))
                return false;
            moved = moved || !equal(y, P.x[c]);
        }
        return moved;
    };
    double plan[3] = {0, 1, 0};
    const int prefer = P.o->direction < 0 ? -1 : 1;
    bool found = false;
    if (central)
        for (int i = 0; i <= central_shrinks && !found; ++i, h = h * 0.5)
            if (inside(h) && inside(-h)) {
                plan[0] = h;
                plan[2] = 1;
                found = true;
            }
    if (!found) {
        double g = P.o->step > 0 ? pow2_floor(P.o->step) : pow2_floor(s) * (central ? step_central : step_forward);
        for (int i = 0; i < max_halvings && !found && g > 0; ++i, g = g * 0.5)
            for (int side : {prefer, -prefer}) {
                const double sd = static_cast<double>(side);
                if (!found && inside(sd * g) && (!central || inside(2.0 * (sd * g)))) {
                    plan[0] = g;
                    plan[1] = sd;
                    found = true;
                }
            }
    }
    const std::size_t m = P.m;
    double *sx = P.at(P.L.stage_x), *sf = P.at(P.L.stage_f);
    if (!found) {
        fill(out, m, qnan);
        fill(E, m, qnan);
        P.worst(KVT_DERIV_EDOMAIN);
        return;
    }
    const bool pair = plan[2] > 0.5;
    const bool use_f0 = !pair;
    const double *f0 = (use_f0 && !central && P.o->fx) ? P.o->fx : nullptr;
    const bool eval_f0 = use_f0 && !f0;
    const double t1 = pair ? plan[0] : plan[1] * plan[0];
    const double t2 = pair ? -plan[0] : 2.0 * (plan[1] * plan[0]);
    const bool second = central;  /* a second sample: x - h v, or x + 2 s h v */
    std::size_t count = 0;
    auto place = [&](double t, double *p) {
        for (std::size_t c = 0; c < P.n; ++c)
            p[c] = P.x[c] + t * v[c];
    };
    if (eval_f0) {
        for (std::size_t c = 0; c < P.n; ++c)
            sx[count * P.n + c] = P.x[c];
        ++count;
    }
    place(t1, sx + (count++) * P.n);
    if (second)
        place(t2, sx + (count++) * P.n);
    if (P.batch()) {
        P.many(count, sx, sf);
    } else {
        for (std::size_t c = 0; c < count; ++c)
            P.one(sx + c * P.n, sf + c * m);
    }
    std::size_t at = 0;
    if (eval_f0)
        f0 = sf + (at++) * m;
    const double *v1 = sf + (at++) * m;
    const double *v2 = second ? sf + at * m : nullptr;
    const int form = !central ? 2 : (pair ? 0 : 1);
    double *ce = E ? E : P.at(P.L.tmp2);
    const bool finite = first_column(form, plan[0], plan[1], s, f0, v1, v2, m, out, ce);
    settle(P, finite, m, out, ce);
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
Layout group_layout(const kvt_multifunction *f, const kvt_deriv_options &o)
{
    return layout(DIRECTIONAL, f->n, f->m, o, false);
}

SparseLayout sparse_layout(const kvt_multifunction *f, const std::size_t *row_start, const kvt_deriv_options &o)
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

GroupLists group_lists(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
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

int sparse_run(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
               const std::size_t *row_start, const std::size_t *columns, const std::size_t *given_group,
               std::size_t given_groups, double *values, double *abserr, double *work, std::size_t work_size)
{
    kvt_deriv_options defaults;
    const kvt_deriv_options o = options_or_defaults(options, defaults);
    const bool shape = f && f->n > 0 && f->m > 0 && (f->function || f->batch) && x && row_start;
    const std::size_t nnz = shape ? row_start[f->m] : 0;
    std::size_t index = 0;
    int bad = !f || !(f->function || f->batch) ? KVT_DERIV_ARG_FUNCTION
              : !(f->n > 0 && f->m > 0)        ? KVT_DERIV_ARG_SHAPE
              : !x                             ? KVT_DERIV_ARG_X
              : !row_start                     ? KVT_DERIV_ARG_PATTERN
              : !values                        ? KVT_DERIV_ARG_OUTPUT
                                               : invalid_options(o, JACOBIAN);
    if (bad == KVT_DERIV_ARG_NONE && !kvt_internal::pattern_valid(f->n, f->m, row_start, columns))
        bad = KVT_DERIV_ARG_PATTERN;
    SparseLayout S{};
    if (bad == KVT_DERIV_ARG_NONE) {
        S = sparse_layout(f, row_start, o);
        if (!(S.total != size_max && S.total != 0 && work && work_size >= S.total))
            bad = KVT_DERIV_ARG_WORK;
        else
            bad = invalid_point(f, x, o, &index);
    }
    bool ok = bad == KVT_DERIV_ARG_NONE;
    double *gd = ok ? work + S.gd : nullptr;
    std::size_t groups = 0;
    if (ok) {
        if (given_group) {
            for (std::size_t j = 0; j < f->n; ++j)
                gd[j] = static_cast<double>(given_group[j]);
            groups = given_groups;
            ok = kvt_internal::grouping_valid(f->n, f->m, row_start, columns, gd, groups, work + S.gw);
            if (!ok)
                bad = KVT_DERIV_ARG_GROUPING;
        } else {
            groups = kvt_internal::group_columns(f->n, f->m, row_start, columns, gd, work + S.gw);
        }
    }
    if (!ok) {
        if (shape) {
            fill(values, nnz, qnan);
            fill(abserr, nnz, qnan);
        }
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    const std::size_t n = f->n, m = f->m;
    /* The groups' columns and entries, in the grouping's work; the plan's
     * place at the end serves as scratch first. */
    const GroupLists G = group_lists(n, m, row_start, columns, gd, groups, work + S.gw, work + S.gw + S.gw_size,
                                     work + S.total - 3 * n);
    const double *gcol_start = G.col_start, *gcols = G.cols, *gent_start = G.ent_start, *gents = G.ents,
                 *grows = G.rows;

    Problem P{f, n, m, x, &o, group_layout(f, o), work + S.dense};
    const std::size_t dense_total = P.L.total;
    double *xw = P.at(P.L.xw);
    for (std::size_t c = 0; c < n; ++c)
        xw[c] = x[c];
    double *plan = work + S.total - 3 * n;  /* the columns' steps (the scratch above is done with) */

    if (o.method == KVT_DERIV_METHOD_ADAPTIVE) {
        /* Along v_g = sum of e_j over the group: in each row the group
         * touches, the derivative along v_g is that row's entry. */
        double *v = plan;  /* n */
        bool have_f0 = false;
        for (std::size_t c = 0; c < n; ++c)
            v[c] = 0;
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::size_t q = static_cast<std::size_t>(gcol_start[g]); q < static_cast<std::size_t>(gcol_start[g + 1]); ++q)
                v[static_cast<std::size_t>(gcols[q])] = 1;
            LineSearch s{&P, 0, n, 1.0, v, 0, &have_f0};
            if (P.batch()) {
                /* the stage sits after the dense layout */
                P.L.stage_x = dense_total;
                P.L.stage_f = dense_total + 6 * (KVT_DERIV_MAX_ORDER + 1) * n;
                plan_and_fetch(P, &s, 1, 1);
            }
            for (std::size_t q = static_cast<std::size_t>(gent_start[g]); q < static_cast<std::size_t>(gent_start[g + 1]); ++q) {
                const std::size_t k = static_cast<std::size_t>(gents[q]);
                s.out = static_cast<std::size_t>(grows[q]);
                double value, err;
                P.worst(s.search(1, &value, &err));
                values[k] = value;
                if (abserr)
                    abserr[k] = err;
            }
            for (std::size_t q = static_cast<std::size_t>(gcol_start[g]); q < static_cast<std::size_t>(gcol_start[g + 1]); ++q)
                v[static_cast<std::size_t>(gcols[q])] = 0;
        }
        return finish(P);
    }

    /* Fixed rules: each column's step, then per group its one or two points. */
    const bool central = o.method == KVT_DERIV_METHOD_CENTRAL;
    plan_all(P, plan, central ? step_central : step_forward, central, central);
    bool need_f0 = !central;
    for (std::size_t j = 0; j < n && !need_f0; ++j)
        need_f0 = plan[3 * j + 2] < 0.5 && plan[3 * j] > 0;
    const double *f0 = (!central && o.fx) ? o.fx : nullptr;
    double *own_f0 = P.at(P.L.f0), *fa = P.at(P.L.tmp), *fb = P.at(P.L.tmp2);
    const bool eval_f0 = need_f0 && !f0;
    if (eval_f0 && !P.batch()) {
        P.one(x, own_f0);
        f0 = own_f0;
    }
    auto offset = [&](std::size_t j, int which) {
        const double h = plan[3 * j], side = plan[3 * j + 1];
        const bool pair = plan[3 * j + 2] > 0.5;
        return pair ? (which == 0 ? h : -h) : (which == 0 ? side * h : 2.0 * (side * h));
    };
    auto entries = [&](std::size_t g, const double *v1, const double *v2) {
        const bool tol = o.abs_tol > 0 || o.rel_tol > 0;
        for (std::size_t q = static_cast<std::size_t>(gent_start[g]); q < static_cast<std::size_t>(gent_start[g + 1]); ++q) {
            const std::size_t k = static_cast<std::size_t>(gents[q]);
            const std::size_t i = static_cast<std::size_t>(grows[q]), j = columns[k];
            double d = qnan, e = qnan;
            if (plan[3 * j] > 0) {
                const int form = !central ? 2 : (plan[3 * j + 2] > 0.5 ? 0 : 1);
                const bool finite = first_column(form, plan[3 * j], plan[3 * j + 1], P.scale(j), f0 ? f0 + i : nullptr,
                                                 v1 + i, v2 ? v2 + i : nullptr, 1, &d, &e);
                if (!finite)
                    d = e = qnan;
            }
            values[k] = d;
            if (abserr)
                abserr[k] = e;
            if (!is_finite(d) || tol)
                P.worst(P.entry_status(d, e));
        }
    };
    const int per_group = central ? 2 : 1;
    if (P.batch()) {
        double *sx = work + S.dense + dense_total, *sf = sx + (2 * S.chunk + 1) * n;
        for (std::size_t g0 = 0; g0 < groups; g0 += S.chunk) {
            const std::size_t c = groups - g0 < S.chunk ? groups - g0 : S.chunk;
            std::size_t rows = 0;
            const bool with_f0 = eval_f0 && g0 == 0;  /* f(x) joins the first call */
            if (with_f0) {
                for (std::size_t t = 0; t < n; ++t)
                    sx[t] = x[t];
                rows = 1;
            }
            for (std::size_t g = g0; g < g0 + c; ++g)
                for (int w = 0; w < per_group; ++w, ++rows) {
                    double *p = sx + rows * n;
                    for (std::size_t t = 0; t < n; ++t)
                        p[t] = x[t];
                    for (std::size_t q = static_cast<std::size_t>(gcol_start[g]); q < static_cast<std::size_t>(gcol_start[g + 1]); ++q) {
                        const std::size_t j = static_cast<std::size_t>(gcols[q]);
                        if (plan[3 * j] > 0)
                            p[j] = x[j] + offset(j, w);
                    }
                }
            P.many(rows, sx, sf);
            if (with_f0) {
                for (std::size_t i = 0; i < m; ++i)
                    own_f0[i] = sf[i];
                f0 = own_f0;
            }
            for (std::size_t g = g0; g < g0 + c; ++g) {
                const std::size_t r = (g - g0) * static_cast<std::size_t>(per_group) + (with_f0 ? 1 : 0);
                entries(g, sf + r * m, central ? sf + (r + 1) * m : nullptr);
            }
        }
        return finish(P);
    }
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t q0 = static_cast<std::size_t>(gcol_start[g]), q1 = static_cast<std::size_t>(gcol_start[g + 1]);
        for (int w = 0; w < per_group; ++w) {
            for (std::size_t q = q0; q < q1; ++q) {
                const std::size_t j = static_cast<std::size_t>(gcols[q]);
                if (plan[3 * j] > 0)
                    xw[j] = x[j] + offset(j, w);
            }
            P.one(xw, w == 0 ? fa : fb);
            for (std::size_t q = q0; q < q1; ++q) {
                const std::size_t j = static_cast<std::size_t>(gcols[q]);
                xw[j] = x[j];
            }
        }
        entries(g, fa, central ? fb : nullptr);
    }
    return finish(P);
}

/* The sparse Hessian: the sparse Jacobian of a difference gradient (see
 * kvt_deriv.h).  Point by point; each mixed entry's four values enter
 * mixed_entry, the dense Hessian's formula. */
std::size_t sparse_hessian_size(const kvt_multifunction *f, const std::size_t *row_start)
{
    const std::size_t n = f->n;
    const std::size_t gw = kvt_internal::group_work_size(n, n, row_start);
    if (gw == 0 || gw == size_max)
        return gw ? size_max : 0;
    const std::size_t nnz = row_start[n];
    /* group per column, grouping work (then the group lists), rows of the
     * listed entries, the plan (3n), x moved (n), f(x + d e_i) (n), f(x +-
     * h v_g) (2 per group, at most n groups): 2n */
    return add(add(add(n, gw), nnz), mul(8, n));
}

int sparse_hessian_run(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                       const std::size_t *row_start, const std::size_t *columns, double *values, double *abserr,
                       double *work, std::size_t work_size)
{
    kvt_deriv_options defaults;
    kvt_deriv_options o = options_or_defaults(options, defaults);
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE)
        o.method = KVT_DERIV_METHOD_CENTRAL;
    const bool shape = f && f->n > 0 && f->m == 1 && (f->function || f->batch) && x && row_start;
    const std::size_t nnz = (f && f->n && row_start) ? row_start[f->n] : 0;
    const std::size_t need = shape ? sparse_hessian_size(f, row_start) : 0;
    std::size_t index = 0;
    int bad = !f || !(f->function || f->batch) ? KVT_DERIV_ARG_FUNCTION
              : !(f->n > 0 && f->m == 1)       ? KVT_DERIV_ARG_SHAPE
              : !x                             ? KVT_DERIV_ARG_X
              : !row_start                     ? KVT_DERIV_ARG_PATTERN
              : !values                        ? KVT_DERIV_ARG_OUTPUT
                                               : invalid_options(o, JACOBIAN);
    if (bad == KVT_DERIV_ARG_NONE && !kvt_internal::pattern_valid(f->n, f->n, row_start, columns))
        bad = KVT_DERIV_ARG_PATTERN;
    if (bad == KVT_DERIV_ARG_NONE && !(need != size_max && need && work && work_size >= need))
        bad = KVT_DERIV_ARG_WORK;
    if (bad == KVT_DERIV_ARG_NONE)
        bad = invalid_point(f, x, o, &index);
    if (bad != KVT_DERIV_ARG_NONE) {
        if (f && row_start && f->n) {
            fill(values, nnz, qnan);
            fill(abserr, nnz, qnan);
        }
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    const std::size_t n = f->n;
    const std::size_t gw_size = kvt_internal::group_work_size(n, n, row_start);
    double *gd = work, *gw = work + n, *grows = gw + gw_size;
    double *plan = grows + nnz, *xw = plan + 3 * n, *fd = xw + n, *fh = fd + n;
    const std::size_t groups = kvt_internal::group_columns(n, n, row_start, columns, gd, gw);
    /* The groups' columns and entries (each with its row); fh serves as
     * scratch first. */
    const GroupLists G = group_lists(n, n, row_start, columns, gd, groups, gw, grows, fh);
    const double *gcol_start = G.col_start, *gcols = G.cols, *gent_start = G.ent_start, *gents = G.ents;

    Problem P{f, n, 1, x, &o, Layout{}, work};
    const bool central = o.method == KVT_DERIV_METHOD_CENTRAL;
    /* Every variable one-sided (forward) or central, each its own step;
     * the forward rule also needs x + 2 s h e_i (a diagonal entry moves
     * its variable twice). */
    plan_all(P, plan, central ? step_central2 : step_forward2, central, !central);
    if (central)
        for (std::size_t j = 0; j < n; ++j)
            if (plan[3 * j + 2] < 0.5)
                plan[3 * j] = 0;  /* no central pair fits: the entries are NaN */
    for (std::size_t c = 0; c < n; ++c)
        xw[c] = x[c];
    double f0 = 0;
    if (!central) {
        P.one(x, &f0);
        for (std::size_t i = 0; i < n; ++i) {
            fd[i] = qnan;
            if (plan[3 * i] > 0) {
                xw[i] = x[i] + plan[3 * i + 1] * plan[3 * i];
                P.one(xw, fd + i);
                xw[i] = x[i];
            }
        }
    }
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t q0 = static_cast<std::size_t>(gcol_start[g]), q1 = static_cast<std::size_t>(gcol_start[g + 1]);
        /* The group's move, +1 or -1 times each column's signed step. */
        auto move = [&](double sign) {
            for (std::size_t q = q0; q < q1; ++q) {
                const std::size_t j = static_cast<std::size_t>(gcols[q]);
                if (plan[3 * j] > 0)
                    xw[j] = xw[j] + sign * (plan[3 * j + 1] * plan[3 * j]);
            }
        };
        auto restore = [&]() {
            for (std::size_t q = q0; q < q1; ++q) {
                const std::size_t j = static_cast<std::size_t>(gcols[q]);
                xw[j] = x[j];
            }
        };
        double fg = 0;
        if (!central) {
            move(1);
            P.one(xw, &fg);
            restore();
        }
        for (std::size_t q = static_cast<std::size_t>(gent_start[g]); q < static_cast<std::size_t>(gent_start[g + 1]); ++q) {
            const std::size_t k = static_cast<std::size_t>(gents[q]);
            const std::size_t i = static_cast<std::size_t>(grows[q]), j = columns[k];
            double value = qnan, err = qnan;
            if (plan[3 * i] > 0 && plan[3 * j] > 0) {
                const double d = plan[3 * i + 1] * plan[3 * i];
                double v[4];
                if (central) {
                    /* f(x + hv + d e_i), f(x + hv - d e_i), f(x - hv + d e_i), f(x - hv - d e_i) */
                    for (int w = 0; w < 4; ++w) {
                        move(w < 2 ? 1.0 : -1.0);
                        const double xi = xw[i];
                        xw[i] = xi + ((w & 1) ? -d : d);
                        P.one(xw, v + w);
                        xw[i] = xi;
                        restore();
                    }
                } else {
                    move(1);
                    const double xi = xw[i];
                    xw[i] = xi + d;
                    P.one(xw, v);
                    xw[i] = xi;
                    restore();
                    v[1] = fg;
                    v[2] = fd[i];
                    v[3] = f0;
                }
                mixed_entry(central, plan + 3 * j, plan + 3 * i, P.scale(j), P.scale(i), v, &value, &err);
            }
            values[k] = value;
            if (abserr)
                abserr[k] = err;
            P.worst(P.entry_status(value, err));
        }
    }
    return finish(P);
}

/* ---- Entry points ----------------------------------------------------------- */

std::size_t query(Kind kind, const kvt_multifunction *f, const kvt_deriv_options *options)
{
    if (!f || f->n == 0 || f->m == 0)
        return 0;
    kvt_deriv_options defaults;
    const kvt_deriv_options &o = options_or_defaults(options, defaults);
    if (o.method < KVT_DERIV_METHOD_ADAPTIVE || o.method > KVT_DERIV_METHOD_FORWARD)
        return 0;
    return layout(kind, f->n, f->m, o, f->batch != nullptr).total;
}

int run(Kind kind, const kvt_multifunction *f, const double *x, const double *v, const kvt_deriv_options *options,
        double *result, double *abserr, double *work, std::size_t work_size)
{
    kvt_deriv_options defaults;
    const kvt_deriv_options o = options_or_defaults(options, defaults);
    const bool shape = f && f->n > 0 && f->m > 0 && mul(f->n, f->m) != size_max &&
                       mul(f->n, f->n) != size_max;
    const std::size_t outputs = shape ? output_size(kind, f->n, f->m) : 0;
    const bool m_one = kind == GRADIENT || kind == HESSIAN || kind == DIAGONAL;
    std::size_t index = 0;
    int bad = !f || !(f->function || f->batch)       ? KVT_DERIV_ARG_FUNCTION
              : !shape || (m_one && f->m != 1)       ? KVT_DERIV_ARG_SHAPE
              : !x                                   ? KVT_DERIV_ARG_X
              : !result                              ? KVT_DERIV_ARG_OUTPUT
                                                     : invalid_options(o, kind);
    Layout L{};
    if (bad == KVT_DERIV_ARG_NONE) {
        L = layout(kind, f->n, f->m, o, f->batch != nullptr);
        if (!(L.total != size_max && work_size >= L.total && (L.total == 0 || work)))
            bad = KVT_DERIV_ARG_WORK;
        else
            bad = invalid_point(f, x, o, &index);
    }
    if (bad == KVT_DERIV_ARG_NONE && kind == DIRECTIONAL) {
        bool nonzero = false, finite = v != nullptr;
        for (std::size_t c = 0; finite && c < f->n; ++c) {
            finite = is_finite(v[c]);
            nonzero = nonzero || !equal(v[c], 0.0);
            index = c;
        }
        if (!finite || !nonzero)
            bad = KVT_DERIV_ARG_VECTOR;
        else
            index = 0;
    }
    if (bad != KVT_DERIV_ARG_NONE) {
        fill(result, outputs, qnan);
        fill(abserr, outputs, qnan);
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }

    Problem P{f, f->n, f->m, x, &o, L, work};
    for (std::size_t c = 0; c < P.n; ++c)
        P.at(L.xw)[c] = x[c];
    switch (kind) {
    case JACOBIAN:
    case GRADIENT:
        if (o.method == KVT_DERIV_METHOD_ADAPTIVE)
            jacobian_adaptive(P, result, abserr);
        else
            jacobian_fixed(P, result, abserr);
        break;
    case HESSIAN:
    case DIAGONAL:
        if (o.method == KVT_DERIV_METHOD_ADAPTIVE)
            hessian_adaptive(P, kind == HESSIAN, result, abserr);
        else
            hessian_fixed(P, kind == HESSIAN, result, abserr);
        break;
    case DIRECTIONAL:
        if (o.method == KVT_DERIV_METHOD_ADAPTIVE)
            directional_adaptive(P, v, result, abserr);
        else
            directional_fixed(P, v, result, abserr);
        break;
    }
    return finish(P);
}

} // namespace

extern "C" {

std::size_t kvt_deriv_jacobian_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    return query(JACOBIAN, f, options);
}

int kvt_deriv_jacobian(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                       double *jacobian, double *abserr, double *work, std::size_t work_size)
{
    return run(JACOBIAN, f, x, nullptr, options, jacobian, abserr, work, work_size);
}

std::size_t kvt_deriv_gradient_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    return query(GRADIENT, f, options);
}

int kvt_deriv_gradient(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                       double *gradient, double *abserr, double *work, std::size_t work_size)
{
    return run(GRADIENT, f, x, nullptr, options, gradient, abserr, work, work_size);
}

std::size_t kvt_deriv_hessian_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    return query(HESSIAN, f, options);
}

int kvt_deriv_hessian(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                      double *hessian, double *abserr, double *work, std::size_t work_size)
{
    return run(HESSIAN, f, x, nullptr, options, hessian, abserr, work, work_size);
}

std::size_t kvt_deriv_hessian_diagonal_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    return query(DIAGONAL, f, options);
}

int kvt_deriv_hessian_diagonal(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                               double *diagonal, double *abserr, double *work, std::size_t work_size)
{
    return run(DIAGONAL, f, x, nullptr, options, diagonal, abserr, work, work_size);
}

std::size_t kvt_deriv_directional_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    return query(DIRECTIONAL, f, options);
}

int kvt_deriv_directional(const kvt_multifunction *f, const double *x, const double *v,
                          const kvt_deriv_options *options, double *jv, double *abserr, double *work,
                          std::size_t work_size)
{
    return run(DIRECTIONAL, f, x, v, options, jv, abserr, work, work_size);
}

std::size_t kvt_deriv_sparse_jacobian_work_size(const kvt_multifunction *f, const std::size_t *row_start,
                                                const std::size_t *columns, const kvt_deriv_options *options)
{
    (void)columns;
    if (!f || f->n == 0 || f->m == 0 || !row_start)
        return 0;
    kvt_deriv_options defaults;
    const kvt_deriv_options &o = options_or_defaults(options, defaults);
    if (o.method < KVT_DERIV_METHOD_ADAPTIVE || o.method > KVT_DERIV_METHOD_FORWARD)
        return 0;
    return sparse_layout(f, row_start, o).total;
}

int kvt_deriv_sparse_jacobian(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                              const std::size_t *row_start, const std::size_t *columns, double *values,
                              double *abserr, double *work, std::size_t work_size)
{
    return sparse_run(f, x, options, row_start, columns, nullptr, 0, values, abserr, work, work_size);
}

std::size_t kvt_deriv_sparse_hessian_work_size(const kvt_multifunction *f, const std::size_t *row_start,
                                               const std::size_t *columns, const kvt_deriv_options *options)
{
    (void)columns;
    (void)options;
    if (!f || f->n == 0 || f->m != 1 || !row_start)
        return 0;
    return sparse_hessian_size(f, row_start);
}

int kvt_deriv_sparse_hessian(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                             const std::size_t *row_start, const std::size_t *columns, double *values, double *abserr,
                             double *work, std::size_t work_size)
{
    return sparse_hessian_run(f, x, options, row_start, columns, values, abserr, work, work_size);
}

int kvt_deriv_sparse_jacobian_grouped(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                                      const std::size_t *row_start, const std::size_t *columns,
                                      const std::size_t *group, std::size_t groups, double *values, double *abserr,
                                      double *work, std::size_t work_size)
{
    if (!group) {
        const std::size_t nnz = (f && row_start && f->m) ? row_start[f->m] : 0;
        fill(values, nnz, qnan);
        fill(abserr, nnz, qnan);
        return KVT_DERIV_EINVAL;
    }
    return sparse_run(f, x, options, row_start, columns, group, groups, values, abserr, work, work_size);
}

} /* extern "C" */

// SPDX-License-Identifier: MIT
/*
 * measured_errors.hpp - the measured errors of the fixed first-derivative
 * rules (CENTRAL, FORWARD) in the Jacobian, the gradient, the small
 * Jacobian and the sparse Jacobian: where the extra sample lies, the
 * markers the samples leave, the noise of a row, grids of rounded values
 * and each entry's error.
 *
 * Internal: compiled only into the library, under its floating-point flags.
 */
#ifndef KVT_DERIV_MEASURED_ERRORS_HPP
#define KVT_DERIV_MEASURED_ERRORS_HPP

#include "lines.hpp"

#include <cstddef>

namespace kvt_lines {

/* ---- Measured errors of the fixed first-derivative rules ----------------
 *
 * With errors asked for, CENTRAL and FORWARD take one more sample per
 * variable (per group, in the sparse layer), halfway to their outer
 * sample on their side, and CENTRAL also f(x), once; the four (three)
 * samples' divided difference of the top order measures the truncation:
 *   central pair      f(x - h), f(x), f(x + h/2), f(x + h):
 *                     D = -f(x - h)/3 + 2 f(x) - 8/3 f(x + h/2) + f(x + h)
 *                       = h^3 f'''/6 + noise,  the rule's truncation D/h;
 *   central one-sided f(x), f(x + sh/2), f(x + sh), f(x + 2sh):
 *                     D = -f(x) + 8/3 f(x + sh/2) - 2 f(x + sh) + f(x + 2sh)/3
 *                       = (sh)^3 f'''/6 + noise, the rule's truncation 2D/h;
 *   forward           f(x), f(x + sh/2), f(x + sh):
 *                     D = 2 f(x) - 4 f(x + sh/2) + 2 f(x + sh)
 *                       = h^2 f''/2 + noise,   the rule's truncation D/h.
 * No sample lies farther from x than the rule's own, nor on another side.
 * The values keep their bits: the extra samples enter only the errors.
 * Per value of f (a row), the noise of its samples is measured from the
 * differences of all its entries that moved (the estimate of More and
 * Wild, eps_f^2 = gamma mean D^2, gamma = 1 / (sum of the squared
 * weights): 9/110 central, 1/24 forward; a smooth part in D only makes it
 * larger), and each entry's error is
 *   trunc_weight |D| / h     (twice the measured truncation)
 * + noise_weight eps_f / h   (three standard deviations of the rule's
 *                             noise: central pair 1/sqrt 2, one-sided
 *                             sqrt 26 / 2, forward sqrt 2)
 * + the rounding of the rule (|f(x)| 2^-52 times its sum of |weights|,
 *   over h, plus |value| 2^-52)
 * + the modelled truncation as a floor (see first_column_into: rounding
 *   that three samples happen not to show, as where f's terms cancel).
 * An entry whose samples are all equal to the bit did not move: its error
 * is the row's noise term; in a row where nothing moved, a value f(x) with
 * at most 24 significant bits (a single-precision result) may hide a slope
 * below its grid: the error is then that grid's spacing over h.
 * Where the extra sample cannot be taken exactly, or is not finite, the
 * entry keeps its modelled error and the call's report says so.
 *
 * While the samples come in, each measured entry's place in E holds a
 * marker: -|D| (sign bit set; -0 for an exact zero difference), or -inf
 * for an entry that did not move; a modelled error is >= +0, a NaN entry
 * NaN.  measured_row turns a row's markers into errors. */
const double gamma_central = 0x1.4f2094f2094f2p-4;   /* 0.08181818181818182 ~ 9/110 */
const double gamma_forward = 0x1.5555555555555p-5;   /* 0.041666666666666664 ~ 1/24 */
const double eight_thirds = 0x1.5555555555555p+1;    /* 2.6666666666666665 ~ 8/3    */
const double trunc_pair = 0x1p+1;                    /* 2 = 2 * 1                   */
const double trunc_one_sided = 0x1p+2;               /* 4 = 2 * 2                   */
const double trunc_forward = 0x1p+1;                 /* 2 = 2 * 1                   */
const double noise_pair = 0x1.0f876ccdf6cd9p+1;      /* 2.1213203435596424 ~ 3/sqrt 2     */
const double noise_one_sided = 0x1.e98180e9b47f1p+2; /* 7.648529270389177 ~ 3 sqrt 26 / 2 */
const double noise_forward = 0x1.0f876ccdf6cdap+2;   /* 4.242640687119286 ~ 3 sqrt 2      */

/* The rule of a planned variable: 0 central pair, 1 central one-sided, 2
 * forward (first_column's forms). */
inline int rule_form(bool central, const double *plan) { return !central ? 2 : (plan[2] > 0.5 ? 0 : 1); }

/* The offset of the extra sample of a planned variable, side * h / 2 (a
 * central pair: -h/2 where +h/2 is not exact, x just below a power of
 * two), or 0 when x + it is not exact or the variable has no step. */
inline double extra_offset(const double *plan, double x, double lo, double hi)
{
    const double h = plan[0], side = plan[1];
    if (!(h > 0))
        return 0.0;
    const double o = (side * h) * 0.5;
    if (fits(x, o, lo, hi))
        return o;
    return plan[2] > 0.5 && fits(x, -o, lo, hi) ? -o : 0.0;
}

/* Whether an E slot holds a marker (sign bit set, not NaN). */
inline bool is_marker(double e) { return is_finite(e) ? (kvt_internal::bits_of(e) >> 63) != 0 : e < 0; }

/* The spacing of single precision's grid at v when v (nonzero, normal)
 * has at most 24 significant bits, as a float's value has; else 0. */
inline double single_grid(double v)
{
    const std::uint64_t b = kvt_internal::bits_of(v) & 0x7fffffffffffffffULL;
    const std::uint64_t e = b >> 52;
    if (e <= 23 || e == 0x7ff || (b & 0x1fffffffULL) != 0)
        return 0.0;
    return kvt_internal::from_bits((e - 23) << 52);
}

/* What a measured entry's samples show of its row's grid: q, the smallest
 * nonzero difference of two neighbouring samples (inf when none), and
 * stair, whether some neighbours are equal to the bit while others differ
 * (a value on a grid coarser than its rounding: a smooth function of
 * doubles would need a slope within an ulp over h of zero). */
struct Grid {
    double q;
    bool stair;
};

inline void neighbours(double a, double b, double *q, bool *equal_seen, bool *apart_seen)
{
    const double d = magnitude(b - a);
    if (equal(a, b)) {
        *equal_seen = true;
    } else {
        *apart_seen = true;
        *q = d < *q ? d : *q;
    }
}

/* The marker of one measured entry from its samples, for the form: f1, f2
 * first_column's (pair: f1 = f(x + h), f2 = f(x - h); one-sided: f1 =
 * f(x + sh), f2 = f(x + 2sh); forward: f1 = f(x + sh), f2 unused), f3 the
 * extra sample f(x + sh/2) (a pair's f(x - h/2) when down: the mirror
 * image); what they show of the grid into *g.  NaN when the difference is
 * not finite. */
inline double marker(int form, bool down, double f0, double f1, double f2, double f3, Grid *g)
{
    double d, q = inf;
    bool same = false, apart = false;
    if (form == 0 && down) {
        d = ((2.0 * f0 - third * f1) - eight_thirds * f3) + f2;
        neighbours(f1, f0, &q, &same, &apart);
        neighbours(f0, f3, &q, &same, &apart);
        neighbours(f3, f2, &q, &same, &apart);
    } else if (form == 0) {
        d = ((2.0 * f0 - third * f2) - eight_thirds * f3) + f1;
        neighbours(f2, f0, &q, &same, &apart);
        neighbours(f0, f3, &q, &same, &apart);
        neighbours(f3, f1, &q, &same, &apart);
    } else if (form == 1) {
        d = ((eight_thirds * f3 - f0) - 2.0 * f1) + third * f2;
        neighbours(f0, f3, &q, &same, &apart);
        neighbours(f3, f1, &q, &same, &apart);
        neighbours(f1, f2, &q, &same, &apart);
    } else {
        d = (2.0 * f0 + 2.0 * f1) - 4.0 * f3;
        neighbours(f0, f3, &q, &same, &apart);
        neighbours(f3, f1, &q, &same, &apart);
    }
    g->q = q;
    g->stair = same && apart;
    if (!is_finite(d))
        return qnan;
    return apart ? -magnitude(d) : -inf;
}

/* Whether v has more than 24 significant bits (a subnormal, inf or NaN
 * counts as more): some of its 29 lowest significand bits set. */
inline bool long_value(double v)
{
    const std::uint64_t b = kvt_internal::bits_of(v) & 0x7fffffffffffffffULL;
    const std::uint64_t e = b >> 52;
    return b != 0 && (e == 0 || e == 0x7ff || (b & 0x1fffffffULL) != 0);
}

/* Per row, what its entries' samples show of its grid (see Grid): the
 * smallest q over its entries into q[i]; into tag[i] 1 when some sample
 * has more than 24 significant bits, plus 64 when one entry is a stair (q
 * starts at inf, tag at 0).  samples: the entry's count of values. */
inline void note_grid(const Grid &g, const double *samples, int count, double *q, double *tag)
{
    *q = g.q < *q ? g.q : *q;
    bool stair = *tag >= 64, longer = equal(*tag, 1.0) || equal(*tag, 65.0);
    for (int c = 0; c < count && !longer; ++c)
        longer = long_value(samples[c]);
    stair = stair || g.stair;
    *tag = (stair ? 64.0 : 0.0) + (longer ? 1.0 : 0.0);
}

/* One entry's samples f0 .. f3 (marker's order): its marker into *e, or,
 * where they cannot measure it, the modelled error stays there and the
 * call's report says so; the grid they show into its row's q and tag. */
inline void mark_entry(Problem &P, int form, bool down, double f0, double f1, double f2, double f3, double *q,
                       double *tag, double *e)
{
    Grid g;
    const double mk = marker(form, down, f0, f1, f2, f3, &g);
    const double seen[4] = {f0, f1, f2, f3};
    note_grid(g, seen, 4, q, tag);
    if (is_marker(mk))
        *e = mk;
    else
        P.modelled = true;
}

/* The grid a row's errors allow for (see measured_errors), from q and tag
 * as note_grid left them, the largest of:
 *   a row whose entries show a stair: its smallest step q;
 *   single precision's spacing at f(x), for a row whose samples all have
 *   at most 24 significant bits while some x_j has more (x_long): exact
 *   arithmetic on such x gives longer values, single precision's results
 *   have no more;
 *   for a silent row (no sample moved):
 *   |f(x)| times relative, the largest relative step q / |f(x)| of the
 *   other rows' stairs (a function whose values are rounded rounds them
 *   all; a smooth function's chance stair is at its rounding). */
inline double row_grid(double q, double tag, double a0, bool x_long, bool silent, double relative)
{
    const bool stair = tag >= 64;
    const bool longer = equal(stair ? tag - 64 : tag, 1.0);
    const double single = x_long && !longer ? single_grid(a0) : 0.0;
    const double own = stair && is_finite(q) ? q : 0.0;
    return max2(max2(own, single), silent ? relative * magnitude(a0) : 0.0);
}

/* Whether some x_j has more than 24 significant bits (see row_grid). */
inline bool long_point(const double *x, std::size_t n)
{
    for (std::size_t j = 0; j < n; ++j)
        if (long_value(x[j]))
            return true;
    return false;
}

/* sqrt(v) for finite v >= 0 by Newton's iteration from a power of two
 * (no libm call; every step one IEEE operation, so the same bits
 * everywhere); within a few ulps, which is all a noise level needs.  The
 * iterates lie above the root from the first step on: they stop once one
 * no longer falls. */
inline double noise_root(double v)
{
    if (!(v > 0) || !is_finite(v))
        return is_finite(v) ? 0.0 : v;
    const long e = static_cast<long>((kvt_internal::bits_of(v) >> 52) & 0x7ff) - 1023;
    const double p = kvt_internal::from_bits(static_cast<std::uint64_t>(e / 2 + 1023) << 52);
    double y = (p + v / p) * 0.5;
    for (int i = 0; i < 64; ++i) {
        const double next = (y + v / y) * 0.5;
        if (!(next < y))
            break;
        y = next;
    }
    return y;
}

/* The noise level of a row's samples from its markers (count entries,
 * E slot e[k es]): sqrt(gamma mean D^2) over the entries that moved; 0
 * when none did (then *any false). */
inline double row_noise(bool central, std::size_t count, const double *e, std::size_t es, bool *any)
{
    double sum = 0, moved = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const double v = e[k * es];
        if (is_marker(v) && is_finite(v)) {
            sum = sum + v * v;
            moved = moved + 1.0;
        }
    }
    const double gamma = central ? gamma_central : gamma_forward;
    *any = moved > 0;
    return moved > 0 ? noise_root(gamma * (sum / moved)) : 0.0;
}

/* A column's constants of its measured errors, from its plan and fixed
 * scale, into c[0..3]: 1/h, the modelled truncation factor (first_column's
 * t), 1/scale, the form. */
inline void column_constants(bool central, const double *plan, double scale, double *c)
{
    const int form = rule_form(central, plan);
    const double q = plan[0] / scale;
    c[0] = 1.0 / plan[0];
    c[1] = form == 0 ? (q * q) * sixth : form == 1 ? (q * q) * third : q * 0.5;
    c[2] = 1.0 / scale;
    c[3] = static_cast<double>(form);
}

/* The measured errors of one row from its markers: count entries, entry
 * k's value d[k ds], its E slot e[k es] (a marker, a modelled error or
 * NaN) and its column's constants col(k) (column_constants); a0 = f(x) at
 * this row, grid its grid (row_grid), noise its noise level. */
template <class ColOf>
inline void row_errors(double a0, double grid, double noise, std::size_t count, const double *d, std::size_t ds,
                       double *e, std::size_t es, ColOf col)
{
    const double m0 = magnitude(a0) * eps;
    for (std::size_t k = 0; k < count; ++k) {
        const double v = e[k * es];
        if (!is_marker(v))
            continue;
        const double *c = col(k);
        const double form = c[3];
        const double tw = form < 0.5 ? trunc_pair : form < 1.5 ? trunc_one_sided : trunc_forward;
        const double nw = form < 0.5 ? noise_pair : form < 1.5 ? noise_one_sided : noise_forward;
        const double rw = form < 0.5 ? 1.0 : form < 1.5 ? 4.0 : 2.0;
        const double diff = is_finite(v) ? magnitude(v) : 0.0;
        const double md = magnitude(d[k * ds]);
        /* the modelled truncation (first_column's) stays as a floor */
        const double floor = c[1] * max2(md, magnitude(a0) * c[2]);
        const double body = ((tw * diff + nw * noise) + grid) + rw * m0;
        e[k * es] = (body * c[0] + md * eps) + floor;
    }
}

/* The k-th smallest of v[0 .. n-1] (k < n, counted from 0; no NaN), v
 * reordered: Hoare's selection with the middle element as the pivot, by
 * swaps alone (no library call: the core links only libm).  The value
 * does not depend on how the search goes. */
inline double kth_smallest(double *v, std::size_t n, std::size_t k)
{
    std::ptrdiff_t lo = 0, hi = static_cast<std::ptrdiff_t>(n) - 1;
    const std::ptrdiff_t want = static_cast<std::ptrdiff_t>(k);
    while (lo < hi) {
        const double pivot = v[lo + (hi - lo) / 2];
        std::ptrdiff_t i = lo - 1, j = hi + 1;
        for (;;) {
            do
                ++i;
            while (v[i] < pivot);
            do
                --j;
            while (pivot < v[j]);
            if (i >= j)
                break;
            const double t = v[i];
            v[i] = v[j];
            v[j] = t;
        }
        if (want <= j)
            hi = j; /* v[lo .. j] <= pivot <= v[j+1 .. hi] */
        else
            lo = j + 1;
    }
    return v[want];
}

/* Every row's measured errors (see above): rows(i, &count, &d, &ds, &e,
 * &es) gives row i's entries, col(i, k) entry k's column constants
 * (column_constants); f0 =
 * f(x); q and tag as note_grid left them, scratch m doubles.  A row is
 * measured from its own samples alone (a noisy or NaN value leaves the
 * others' errors as they are alone), unless it is silent, no sample of it
 * moved: then its noise level is |f(x)| times the median over the other
 * rows of their relative noise, and its grid allows for the other rows'
 * stairs (a function whose values are rounded or perturbed is so in every
 * value); when no sample of any row moved at all, |f(x)| 2^-24 (values too coarse to show any slope at the rules'
 * steps, or none: nothing tells).  Then the tolerance.  Returns the
 * largest noise level. */
template <class Rows, class Col>
inline double measured_errors(Problem &P, bool central, std::size_t m, const double *f0, const double *q,
                              const double *tag, double *scratch, Rows rows, Col col)
{
    std::size_t c = 0;
    double stairs = 0;
    bool any_moved = false;
    for (std::size_t i = 0; i < m; ++i) {
        std::size_t count, ds, es;
        const double *d;
        double *e;
        rows(i, &count, &d, &ds, &e, &es);
        bool moved;
        const double noise = row_noise(central, count, e, es, &moved);
        const bool scaled = !equal(f0[i], 0.0) && is_finite(f0[i]);
        if (noise > 0 && scaled)
            scratch[c++] = noise / magnitude(f0[i]);
        any_moved = any_moved || is_finite(q[i]);
        if (tag[i] >= 64 && is_finite(q[i]) && scaled)
            stairs = max2(stairs, q[i] / magnitude(f0[i]));
    }
    double relative = 0;
    if (c > 0) {
        relative = kth_smallest(scratch, c, c / 2);
    }
    if (!any_moved)
        stairs = 0x1p-24; /* 5.960464477539063e-08 */
    const bool x_long = long_point(P.x, P.n);
    double largest = 0;
    const bool tol = P.o->abs_tol > 0 || P.o->rel_tol > 0;
    for (std::size_t i = 0; i < m; ++i) {
        std::size_t count, ds, es;
        const double *d;
        double *e;
        rows(i, &count, &d, &ds, &e, &es);
        bool moved;
        const double own = row_noise(central, count, e, es, &moved);
        const bool silent = !moved;
        const double noise = silent ? relative * magnitude(f0[i]) : own;
        const double grid = row_grid(q[i], tag[i], f0[i], x_long, silent, stairs);
        largest = max2(largest, noise);
        row_errors(f0[i], grid, noise, count, d, ds, e, es, [&](std::size_t k) { return col(i, k); });
        if (tol)
            for (std::size_t k = 0; k < count; ++k)
                P.worst(P.entry_status(d[k * ds], e[k * es]));
    }
    return largest;
}

/* The end of a measured call: its entries are final only now (each row's
 * errors rest on all its samples), so they are counted done only now; a
 * call stopped by its progress callback has rows short of samples, and
 * every one of its count entries (values d, errors e) is NaN instead. */
inline void measured_done(Problem &P, std::size_t count, double *d, double *e)
{
    if (P.meter.refused()) {
        fill(d, count, qnan);
        fill(e, count, qnan);
        return;
    }
    P.meter.entry(kvt_internal::saturated_long(count));
}

} // namespace kvt_lines

#endif

// SPDX-License-Identifier: MIT
/*
 * adaptive.cpp - derivatives of any order to the limit of double precision:
 * Richardson extrapolation of difference quotients over halving steps
 * (Ridders' method), with exactly representable samples, domain bounds, a
 * NaN-region fallback and an error estimate that carries f's noise through
 * the extrapolation: the noise is measured first from a difference table
 * of a few close values (Moré and Wild), which also check the answer.
 *
 * Every line is one IEEE double operation, rounded to nearest, in the order
 * written (internal.hpp refuses builds that would change this).  No libm
 * function is called: steps are powers of two handled through their bits.
 */

#include "internal.hpp"
#include "meter.hpp"

#include <limits>

namespace {

using kvt_internal::bits_of;
using kvt_internal::eps;
using kvt_internal::eval;
using kvt_internal::equal;
using kvt_internal::is_finite;
using kvt_internal::from_bits;
using kvt_internal::magnitude;
using kvt_internal::pow2_floor;

constexpr int max_order = KVT_DERIV_MAX_ORDER;
constexpr int max_rows = 40;   /* rows of one tableau (a restart begins a new one) */
constexpr int max_cols = 10;   /* extrapolation columns: order 2*9 in u for the central stencil */
constexpr int max_failures = 8;
const double grain_spread = 0x1p+2;  /* 4: the first level's grain within this of the probe's is the same grain */
const double unseen_grains = 0x1p+1; /* 2: a sample's rounding, in grains, where no probe measured it */
const double short_x = 0x1p-40;      /* an x whose last bit is above 2^-40 of it has few bits */

/* Tuning constants, all powers of two (exact). */
const double first_step = 0x1p-4;        /* 0.0625 default first step, order 1, times the scale  */
const double first_step_higher = 0x1p-3; /* 0.125  the same for orders 2 and up (noise ~ 1/u^k)  */
constexpr int nan_skip = 6;           /* halvings skipped after a non-finite sample: 1/64         */
constexpr int restart_skip = 4;       /* halvings skipped when the quotients diverge: 1/16        */
constexpr int stall_rows = 1;         /* stop after this many rows without a better entry (central) */
constexpr int stall_rows_one_sided = 2;  /* the same, one-sided (a row costs one sample there): two rows
                                            past the best found no better entry on any function
                                            measured where four did */
const double half = 0x1p-1;           /* 0.5                                                    */
const double noise_margin = 0x1p+2;   /* 4       differences within 4 noise levels are noise      */
const double grow = 0x1p+1;           /* 2       Ridders: stop when the error grows this much     */
const double quiet_margin = 0x1p+8;   /* 256     moves this far below the noise carried: no such noise */
const double noise_bound = 0x1p+1;   /* 2: a sample's noise taken as up to twice its standard deviation */
const double far_distance = 0x1p+8;   /* 256     samples this many probe spacings away: noise measured there */
const double quiet_shrink = 0x1p-2;   /* 0.25    moves shrinking this fast: the entry converging      */
const double converge_central = 0x1p+1;      /* 2    a converging quotient's difference is at most   */
const double converge_one_sided = 0x1.8p+0;  /* 1.5  this times what the leading term predicts      */
const double min_central_room = 0x1p-40;     /* a central step shorter than this share of the first
                                                step turns the stencil one-sided towards the room */
const double min_line_room = 0x1p-31;        /* the same along a line of the multivariate layer */

/* (-1)^(k-i) * C(k, i): the weights of the k-th difference, exact. */
double weight(int k, int i)
{
    double c = 1;
    for (int j = 0; j < i; ++j)
        c = c * static_cast<double>(k - j) / static_cast<double>(j + 1);  /* exact: small integers */
    return ((k - i) & 1) ? -c : c;
}

/* 2^q for |q| <= 1000, through the bits. */
double pow2(int q)
{
    return from_bits(static_cast<std::uint64_t>(1023 + q) << 52);
}

/* 1/d for d = +-2^e, e >= -1022, exact: a product by it rounds as the
 * quotient by d does (the same bits), without a division. */
double reciprocal_pow2(double d)
{
    const int e = static_cast<int>((bits_of(d) >> 52) & 0x7ff) - 1023;
    const double r = e < 1023 ? from_bits(static_cast<std::uint64_t>(1023 - e) << 52) : from_bits(1ULL << 51);
    return d < 0 ? -r : r;
}

double max2(double a, double b)
{
    return a > b ? a : b;
}

/* The largest power of two that divides v (finite, nonzero): the unit of
 * v's last set bit, exact. */
double last_bit(double v)
{
    const std::uint64_t b = bits_of(v) & 0x7fffffffffffffffULL;
    const int field = static_cast<int>(b >> 52);
    std::uint64_t m = b & 0x000fffffffffffffULL;
    if (field > 0)
        m = m | 0x0010000000000000ULL;
    const int scale = (field > 0 ? field : 1) - 1075;
    const std::uint64_t low = m & (~m + 1);
    return (static_cast<double>(low) * pow2(scale / 2)) * pow2(scale - scale / 2);
}

/* What a noise probe saw beyond its values: anything but a straight line
 * (seen), all its values equal (flat), values that repeat beside others
 * that do not (grid), the smallest difference of neighbouring values
 * above their rounding (rise; +inf when none), and the first one over the
 * spacing (slope, with a bound on its rounding). */
struct Sight {
    bool seen = false, flat = false, grid = false;
    double rise = HUGE_VAL;
    double slope = 0, slope_rounding = 0;  /* the first difference over the spacing, and its rounding */
};

struct Solver {
    const kvt_function *f;
    double x;
    int k;
    int dir;                /* 0 central, +1 / -1 one-sided */
    double lower, upper;
    double step_cap = HUGE_VAL; /* the caller's step: no sample farther from x (the probe's too) */
    double tol_abs, tol_rel;
    int budget;
    int evals = 0;
    const kvt_internal::Line *line = nullptr;  /* the multivariate layer's hooks, or none */
    kvt_internal::Meter *meter = nullptr;      /* progress of a call of its own (no line) */

    bool overflowed = false;     /* a level of finite samples whose quotient overflowed */
    double overflow_value = 0;   /* that quotient (+-inf) */
    bool have_fx = false;   /* f(x), evaluated at most once */
    double fx = 0;

    /* f's noise, per sample: nu_abs + nu_rel |f_i| on top of the rounding
     * of the value itself (measured by the probe below, or the caller's). */
    double nu_abs = 0, nu_rel = 0;
    /* The values' grain where it is coarser than their own rounding (a
     * cancelling difference keeps its terms' rounding): a rounding of up
     * to one grain per sample, on top of the rest.  probe_grain is the
     * probe's; the tableau takes it once its first level's values show a
     * coarse grain too (grain_known), as they do when it comes from the
     * terms' rounding, and not when the probe's close values merely have
     * few bits (f(x + i delta) exactly a short polynomial in delta). */
    double probe_grain = 0, grain = 0;
    bool grain_known = false;
    /* Without a probe (a budget too small for one) each level's grain and
     * largest value away from x, for a check of the grain after the
     * search (unseen_grain). */
    bool probed = false;
    int levels_seen = 0;
    double level_grain[max_rows], level_big[max_rows];
    bool after_restart = false;  /* run() starts again after a disagreement with the probe */
    bool repeats_suspect = false; /* the probe saw f other than a straight line about x */
    bool told = false;       /* the caller gave the noise level */
    bool unresolved = false; /* the noise measured is a sixteenth of the values or more */
    bool step_held = false;  /* the noise asked for a longer first step than the caller's step */
    bool scale_given = false;
    double noise_found = 0;  /* the noise level reported (absolute, typical size) */
    double step_used = 0;    /* the longest distance to a sample of the returned entry */
    double cover = 0;        /* the last run's error, widened where later rows disagree (see run) */

    /* A second, independent estimate from the noise probe, for the
     * consistency check: the derivative at the probe's spacing and a bound
     * on its error (has_check false when the probe could not give one). */
    bool has_check = false;
    double check_D = 0, check_E = 0;

    /* The noise seen at the samples of the returned entry, when they lie
     * far from the probe (see far_noise): the probe's spacing, and the
     * last such measurement (its offset from x, its standard deviation;
     * far_done false when none was made). */
    double probe_spacing = 0;
    bool far_done = false;
    double far_at = 0, far_seen = 0;

    /* The stencil: sample i at x + m[i]*u, weight w[i]; D = sum w[i] f_i / den(u). */
    int m[max_order + 1];
    double w[max_order + 1];
    int order_of_eval[max_order + 1];

    void set_direction(int d)
    {
        dir = d;
        for (int i = 0; i <= k; ++i) {
            m[i] = d == 0 ? 2 * i - k : d * i;
            w[i] = weight(k, i);
        }
        /* The outermost samples first, so that a non-finite one stops the
         * level early: central -k, +k, then inwards; one-sided k, then 0.. */
        int n = 0;
        if (d == 0) {
            for (int lo = 0, hi = k; lo <= hi; ++lo, --hi) {
                order_of_eval[n++] = lo;
                if (hi != lo)
                    order_of_eval[n++] = hi;
            }
        } else {
            order_of_eval[n++] = k;
            for (int i = 0; i < k; ++i)
                order_of_eval[n++] = i;
        }
    }

    bool uses_x() const
    {
        for (int i = 0; i <= k; ++i)
            if (m[i] == 0)
                return true;
        return false;
    }

    /* Evaluations a level at a new step costs. */
    int level_cost() const
    {
        return uses_x() ? k + (have_fx ? 0 : 1) : k + 1;
    }

    /* (2u)^k central, (dir*u)^k one-sided: a power of two, exact when normal. */
    double denominator(double u) const
    {
        const double base = dir == 0 ? u + u : (dir > 0 ? u : -u);
        double d = 1;
        for (int i = 0; i < k; ++i)
            d = d * base;
        return d;
    }

    /* Every sample of the stencil at step u is a finite double inside
     * [lower, upper], different from x, at exactly the offset m*u when
     * |m*u| <= |x| (so that the quotient divides by the true distances), and
     * the denominator is a normal, finite power of two. */
    bool fits(double u) const
    {
        if (!(u >= 0x1p-1022))
            return false;
        const double den = magnitude(denominator(u));
        if (!(den >= 0x1p-1022) || !is_finite(den))
            return false;
        for (int i = 0; i <= k; ++i) {
            if (m[i] != 0 && !offset_fits(static_cast<double>(m[i]) * u))
                return false;
        }
        return true;
    }

    /* A sample at offset mu from x (the search's and the probe's): a
     * finite double inside [lower, upper], other than x, at exactly that
     * offset when |mu| <= |x|, and one the line's hook accepts. */
    bool offset_fits(double mu) const
    {
        const double t = x + mu;
        if (!is_finite(t) || t < lower || t > upper || equal(t, x))
            return false;
        if (magnitude(mu) <= magnitude(x) && !equal(t - x, mu))
            return false;
        if (line && line->fits && !line->fits(line->ctx, mu))
            return false;
        return true;
    }

    /* The unit the stencil takes at the nominal step u (a power of two):
     * u itself where it fits; 0 where one of the next exact_halvings
     * halvings fits (the search goes on there); else, where the samples on
     * the side away from 0 land on a coarser grid (x just below a power of
     * two), the offset they can take exactly, (x + M u) - x over M for the
     * outermost multiple M on that side, when every sample fits at it;
     * else 0.  So a step is never shrunk to the distance to the next
     * power of two. */
    double actual(double u) const
    {
        if (fits(u))
            return u;
        if (equal(x, 0.0) || !(u >= 0x1p-1022))
            return 0;
        double shorter = u;
        for (int i = 0; i < kvt_internal::exact_halvings; ++i) {
            shorter = shorter * half;
            if (fits(shorter))
                return 0;
        }
        const double s = x > 0 ? 1.0 : -1.0;
        int most = 0;
        for (int i = 0; i <= k; ++i) {
            const int away = x > 0 ? m[i] : -m[i];
            most = away > most ? away : most;
        }
        if (most == 0)
            return 0;
        const double reach = s * static_cast<double>(most);
        const double moved = (x + reach * u) - x;
        if (!is_finite(moved) || equal(moved, 0.0) || magnitude(moved) > step_cap)
            return 0;
        const double ua = moved / reach;
        if (ua > 0 && fits(ua))
            return ua;
        /* Two samples or more on that side (a one-sided stencil of order 2
         * and up towards it, a central one of order 3 and up): no unit is
         * exact for all, and the samples are taken where x + m u rounds,
         * the quotient over their true distances (see nodes_fit). */
        return nodes_fit(u) ? u : 0;
    }

    /* The samples x + m u rounded: each a finite double inside the bounds,
     * other than x and than its neighbours, and one the line's hook takes
     * at its true offset; the denominator at u normal and finite. */
    bool nodes_fit(double u) const
    {
        if (!(u >= 0x1p-1022))
            return false;
        const double den = magnitude(denominator(u));
        if (!(den >= 0x1p-1022) || !is_finite(den))
            return false;
        double before = 0;
        for (int i = 0; i <= k; ++i) {
            const double t = x + static_cast<double>(m[i]) * u;
            const double d = t - x;
            if (i > 0 && equal(d, before))
                return false;
            before = d;
            if (m[i] == 0)
                continue;
            if (!is_finite(t) || t < lower || t > upper || equal(t, x))
                return false;
            if (line && line->fits && !line->fits(line->ctx, d))
                return false;
        }
        return true;
    }

    /* Whether the stencil at unit u (from actual) samples the rounded
     * x + m u: u itself does not fit exactly. */
    bool rounded_nodes(double u) const { return !fits(u); }

    /* The longest step u0 * 2^-n, n < 64, at which the stencil fits
     * (nominal: see actual); 0 if none. */
    double fitted(double u0) const
    {
        double u = u0;
        for (int i = 0; i < 64 && u > 0; ++i, u = u * half)
            if (actual(u) > 0)
                return u;
        return 0;
    }

    /* The first stage's samples, kept for the search that may follow: it
     * reads them again for nothing (the budget counted them once). */
    static constexpr int memo_size = 2 * 8;  /* central: 4 levels and up to 3 more */
    int memo_n = 0;
    double memo_t[memo_size], memo_v[memo_size];

    bool memoized(double t) const
    {
        for (int i = 0; i < memo_n; ++i)
            if (bits_of(memo_t[i]) == bits_of(t))
                return true;
        return false;
    }

    double sample(double t)
    {
        for (int i = 0; i < memo_n; ++i)
            if (bits_of(memo_t[i]) == bits_of(t))
                return memo_v[i];
        ++evals;
        if (meter && !meter->may(1))
            return std::numeric_limits<double>::quiet_NaN();
        const double v = eval(f, t);
        if (meter)
            meter->stage(1);
        return v;
    }

    /* One difference quotient.  Returns false at the first non-finite sample
     * (after both outer samples, for a central stencil, so that the side can
     * be told); neg_ok / pos_ok report the outer samples' finiteness. */
    bool level(double u_nominal, double u, double *D, double *N, double *R, double *S_outer, bool *neg_ok,
               bool *pos_ok)
    {
        double fv[max_order + 1];
        *neg_ok = *pos_ok = false;
        if (line && line->prefetch) {
            double ts[max_order + 1];
            int count = 0;
            for (int n = 0; n <= k; ++n) {
                const int i = order_of_eval[n];
                if (m[i] != 0) {
                    const double t = x + static_cast<double>(m[i]) * u;
                    if (!memoized(t))
                        ts[count++] = t;
                } else if (!have_fx) {
                    ts[count++] = x;
                }
            }
            if (count > 0)
                line->prefetch(line->ctx, ts, count);
        }
        for (int n = 0; n <= k; ++n) {
            const int i = order_of_eval[n];
            double v;
            if (m[i] == 0) {
                if (!have_fx) {
                    fx = sample(x);
                    have_fx = true;
                }
                v = fx;
            } else {
                v = sample(x + static_cast<double>(m[i]) * u);
            }
            fv[i] = v;
            if (dir == 0 && n < 2) {
                (i == 0 ? *neg_ok : *pos_ok) = is_finite(v);
                if (n == 1 && !(*neg_ok && *pos_ok))
                    return false;
            } else if (!is_finite(v)) {
                if (n == 0)
                    *pos_ok = false;
                return false;
            } else if (n == 0) {
                *pos_ok = true;
            }
        }
        if (!probed && levels_seen < max_rows) {
            double row = 0, big = 0;
            for (int i = 0; i <= k; ++i) {
                if (m[i] == 0)
                    continue;
                big = max2(big, magnitude(fv[i]));
                if (!equal(fv[i], 0.0)) {
                    const double g = last_bit(fv[i]);
                    row = row > 0 && row < g ? row : g;
                }
            }
            level_grain[levels_seen] = row;
            level_big[levels_seen] = big;
            ++levels_seen;
        }
        if (!grain_known) {
            grain_known = true;
            double row = 0, big = 0;
            for (int i = 0; i <= k; ++i) {
                big = max2(big, magnitude(fv[i]));
                if (!equal(fv[i], 0.0)) {
                    const double g = last_bit(fv[i]);
                    row = row > 0 && row < g ? row : g;
                }
            }
            const bool coarse = probe_grain > 0 && row > eps * big && row <= grain_spread * probe_grain;
            grain = coarse ? (row < probe_grain ? row : probe_grain) : 0.0;
        }
        double s = 0, a = 0, wsum = 0;
        /* The rounding without the noise the probe measured (the caller's
         * noise, when told, stays): the tableau's own, R. */
        const double own_abs = told ? nu_abs : 0.0;
        for (int i = 0; i <= k; ++i) {
            s = s + w[i] * fv[i];
            a = a + magnitude(w[i]) * magnitude(fv[i]);
            wsum = wsum + magnitude(w[i]);
        }
        if (bits_of(u) == bits_of(u_nominal) && rounded_nodes(u)) {
            /* The samples where x + m u rounds (nodes_fit): k! times the
             * divided difference over their true offsets; the rounding as
             * for the exact stencil. */
            double c[max_order + 1], d[max_order + 1];
            for (int i = 0; i <= k; ++i) {
                c[i] = fv[i];
                d[i] = (x + static_cast<double>(m[i]) * u) - x;
            }
            for (int j = 1; j <= k; ++j)
                for (int i = k; i >= j; --i)
                    c[i] = (c[i] - c[i - 1]) / (d[i] - d[i - j]);
            double fact = 1;
            for (int j = 2; j <= k; ++j)
                fact = fact * static_cast<double>(j);
            const double inv = reciprocal_pow2(denominator(u));
            *D = c[k] * fact;
            *N = (a * (eps + nu_rel) + wsum * (nu_abs + grain)) * magnitude(inv);
            *R = (a * (eps + nu_rel) + wsum * (own_abs + grain)) * magnitude(inv);
        } else if (bits_of(u) == bits_of(u_nominal)) {
            const double inv = reciprocal_pow2(denominator(u));  /* fits(): a normal power of two */
            *D = s * inv;
            *N = (a * (eps + nu_rel) + wsum * (nu_abs + grain)) * magnitude(inv);
            *R = (a * (eps + nu_rel) + wsum * (own_abs + grain)) * magnitude(inv);
        } else {
            /* A unit of actual(): the quotient over the true distances. */
            const double den = denominator(u);
            *D = s / den;
            *N = (a * (eps + nu_rel) + wsum * (nu_abs + grain)) / magnitude(den);
            *R = (a * (eps + nu_rel) + wsum * (own_abs + grain)) / magnitude(den);
        }
        *S_outer = fv[0] + fv[k];
        if (!(is_finite(*D) && is_finite(*N))) {
            /* Finite samples whose weighted sum (or sum of magnitudes)
             * overflows, near DBL_MAX: the same quotient in units of 2^64,
             * so that only a derivative beyond DBL_MAX overflows. */
            const double down = 0x1p-64, up = 0x1p+64;
            double s2 = 0, a2 = 0;
            for (int i = 0; i <= k; ++i) {
                s2 = s2 + w[i] * (fv[i] * down);
                a2 = a2 + magnitude(w[i]) * (magnitude(fv[i]) * down);
            }
            const double den = denominator(u);
            *D = (s2 / den) * up;
            *N = ((a2 * (eps + nu_rel)) / magnitude(den)) * up + (wsum * (nu_abs + grain)) / magnitude(den);
            *R = ((a2 * (eps + nu_rel)) / magnitude(den)) * up + (wsum * (own_abs + grain)) / magnitude(den);
            if (!is_finite(*S_outer))
                *S_outer = fv[0] * half + fv[k] * half;  /* the kink test's sums: a jump of this row only */
            overflowed = overflowed || !is_finite(*D);
            if (!is_finite(*D))
                overflow_value = *D;
        }
        return is_finite(*D) && is_finite(*N);
    }

    int run(double u0, double *result, double *abserr);
    double unseen_grain() const;

    /* The first stage (see below). */
    double first_stage_step(double u0) const;
    bool first_stage_fits(double u0) const;
    int first_stage_points(double u0, double *t) const;
    int first_stage_sure(double u0, int n) const;
    bool first_stage(double u0, double *result, double *abserr);

    /* The noise probe (see below). */
    bool probe_fits(double delta) const;
    bool probe(double delta, double *noise, double *vmax, double *D, double *E, double *grain_out, Sight *sight);
    /* f's noise at offset s from x (s > 0 away from x on the side of s). */
    bool far_noise(double s, double *noise);
    int solve(double u0, double scale, bool probing, double *result, double *abserr);

    /* From u0 2^-q on, the first step at which the stencil fits, within 64
     * halvings: *q and *u advance to it; false when none does. */
    bool next_fit(double u0, int *q, double *u) const;
};

/* Kink test for an odd-order central stencil.  S(v) = f(x+v) + f(x-v) at
 * the outermost offsets of the last rows: for smooth f, S(v) - 2f(x) is
 * even in v, so the linear coefficient J of the quadratic through three
 * (v, S) pairs vanishes like v^3; across a kink it is the jump in slope at
 * every v.  Returns half the jump (divided by v^(k-1) for order k) when J
 * from the three shortest offsets has not shrunk to half of J from the
 * three before and stands above its rounding; else 0. */
double linear_coefficient(const double v[3], const double S[3])
{
    const double d01 = (S[1] - S[0]) / (v[1] - v[0]);
    const double d12 = (S[2] - S[1]) / (v[2] - v[1]);
    const double d012 = (d12 - d01) / (v[2] - v[0]);
    return d01 - d012 * (v[0] + v[1]);
}

double kink_term(const double v[4], const double S[4], int k)
{
    /* v[0] longest ... v[3] shortest. */
    const double j_long = linear_coefficient(v, S);
    const double j_short = linear_coefficient(v + 1, S + 1);
    const double m_short = magnitude(j_short);
    const double tiny = (((magnitude(S[1]) + magnitude(S[3])) * 0x1p+6) * eps) / (v[2] - v[3]);
    if (!(m_short > magnitude(j_long) * half) || !(m_short > tiny))
        return 0;
    double t = m_short * half;
    for (int i = 1; i < k; ++i)
        t = t / v[3];
    return t;
}

using kvt_internal::richardson;
using kvt_internal::richardson_max;

/* The extrapolation tableau, in Neville's form: row r holds the quotient at
 * step h_r and its extrapolations in h^p; only the last row is kept,
 * with each row's best entry.  Rows can be dropped from the front, which
 * rebuilds the rest from the stored quotients. */
struct Tableau {
    int p;  /* 2: expansion in u^2 (central), 1: in u (one-sided) */
    int rows = 0;
    int first = 0;  /* rows live at first .. first + rows - 1 of the storage */
    double h_[max_rows];
    int expo_[max_rows];  /* the exponent of each step, a normal power of two */
    double D_[max_rows], N_[max_rows], R_[max_rows], outer_[max_rows];
    double row_best_[max_rows], row_err_[max_rows];
    int row_col_[max_rows];  /* the column of each row's best entry */
    double entry_[max_rows][max_cols], entry_noise_[max_rows][max_cols];  /* every row's entries, their rounding */

    double &h(int r) { return h_[first + r]; }
    double &D(int r) { return D_[first + r]; }
    double &N(int r) { return N_[first + r]; }
    double &R(int r) { return R_[first + r]; }
    double &outer(int r) { return outer_[first + r]; }
    double &row_best(int r) { return row_best_[first + r]; }
    double &row_err(int r) { return row_err_[first + r]; }
    double entry(int r, int j) const { return entry_[first + r][j]; }
    double entry_noise(int r, int j) const { return entry_noise_[first + r][j]; }
    int &row_col(int r) { return row_col_[first + r]; }
    /* The longest step the best entry of row r draws on. */
    double best_step(int r) const { return h_[first + r - row_col_[first + r]]; }
    double h(int r) const { return h_[first + r]; }
    bool full() const { return first + rows == max_rows; }
    void clear()
    {
        first = 0;
        rows = 0;
    }
    /* The row being formed and the last one, in two buffers whose roles
     * swap (no copying). */
    double buf_a[max_cols], buf_b[max_cols], nbuf_a[max_cols], nbuf_b[max_cols], rbuf_a[max_cols], rbuf_b[max_cols];
    double *cur = buf_a, *prev = buf_b, *ncur = nbuf_a, *nprev = nbuf_b, *rcur = rbuf_a, *rprev = rbuf_b;
    double top_change = 0;  /* |last row's top entry - the row before's| */
    double top_noise = 0;   /* the rounding carried into the last row's top entry */
    double top_own = 0;     /* the same without the noise the probe measured (Solver::level's R) */

    static int top_of(int r) { return r < max_cols - 1 ? r : max_cols - 1; }

    /* (h_a / h_b)^p for a <= b: a power of two, formed from the steps'
     * exponents (the steps of one tableau span far less than 2^500). */
    double ratio(int a, int b) const
    {
        return pow2(p * (expo_[first + a] - expo_[first + b]));
    }

    void compute_last()
    {
        const int r = rows - 1, top = top_of(r);
        double *const c_ = cur, *const nc = ncur, *const rc = rcur;
        const double *const p_ = prev, *const np = nprev, *const rp = rprev;
        c_[0] = D(r);
        nc[0] = N(r);
        rc[0] = R(r);
        entry_[first + r][0] = c_[0];
        entry_noise_[first + r][0] = nc[0];
        /* The row's best entry in registers, stored once at the end. */
        double best_err = std::numeric_limits<double>::infinity(), best_val = c_[0];
        int best_col = 0;
        const int *const ex = expo_ + first + r;
        for (int j = 1; j <= top; ++j) {
            /* T[r][j] = T[r][j-1] + (T[r][j-1] - T[r-1][j-1]) / ((h_{r-j}/h_r)^p - 1):
             * the steps are powers of two, (h_{r-j}/h_r)^p = 2^e, and the
             * weight 1/(2^e - 1) is a constant of the table above (a
             * quotient by the exact divisor where the steps lie further
             * apart than it reaches). */
            const int e = p * (ex[-j] - ex[0]);
            const double v = c_[j - 1], n = nc[j - 1], o = rc[j - 1];
            double t, tn, to;
            if (e >= 1 && e <= richardson_max) {
                const double c = richardson[e - 1];
                t = v + (v - p_[j - 1]) * c;
                tn = n + (n + np[j - 1]) * c;
                to = o + (o + rp[j - 1]) * c;
            } else {
                const double den = ratio(r - j, r) - 1.0;
                t = v + (v - p_[j - 1]) / den;
                tn = n + (n + np[j - 1]) / den;
                to = o + (o + rp[j - 1]) / den;
            }
            c_[j] = t;
            nc[j] = tn;
            rc[j] = to;
            entry_[first + r][j] = t;
            entry_noise_[first + r][j] = tn;
            const double err = max2(magnitude(t - v), magnitude(t - p_[j - 1])) + tn;
            if (is_finite(t) && err < best_err) {  /* NaN or +inf never wins */
                best_val = t;
                best_err = err;
                best_col = j;
            }
        }
        row_err(r) = best_err;
        row_best(r) = best_val;
        row_col(r) = best_col;
        top_change = r >= 1 ? magnitude(c_[top] - p_[top_of(r - 1)]) : 0;
        top_noise = nc[top];
        top_own = rc[top];
        double *t = prev;
        prev = cur;
        cur = t;
        t = nprev;
        nprev = ncur;
        ncur = t;
        t = rprev;
        rprev = rcur;
        rcur = t;
    }

    void push(double d, double n, double own, double step, double sum)
    {
        D(rows) = d;
        N(rows) = n;
        R(rows) = own;
        h(rows) = step;
        expo_[first + rows] = static_cast<int>((bits_of(step) >> 52) & 0x7ff) - 1023;
        outer(rows) = sum;
        ++rows;
        compute_last();
    }

    /* Rebuilds the tableau from the stored quotients of rows 1 .. rows-1. */
    void drop_first()
    {
        const int kept = rows - 1;
        ++first;
        rows = 0;
        for (int i = 0; i < kept; ++i) {
            ++rows;
            compute_last();
        }
    }

    /* The ratio of successive quotient differences that the leading term of
     * the expansion predicts for the last three rows. */
    double predicted_ratio() const
    {
        const int r = rows - 1;
        const double r1 = ratio(r - 1, r), r2 = ratio(r - 2, r);
        return (r1 - 1.0) / (r2 - r1);
    }
};

/* The q-th step from u0 (a power of two): u0 * 2^-q, exact; 0 once it
 * would underflow. */
double unit_step(double u0, int q)
{
    double u = u0;
    for (int i = 0; i < q && u > 0; i += 64)
        u = u * pow2(-(q - i < 64 ? q - i : 64));
    return u;
}

/* The levels' grain, where no probe saw it: the smallest over the levels
 * when it is coarser than 2^-52 of their values and the later (shorter)
 * half of the levels keeps at least half the earlier half's (an exact
 * polynomial's values at a power-of-two x have a grain that shrinks with
 * the step; a cancelling difference's stays its terms' last place); else 0.
 * Only where x has more than 40 significant bits: the values of an exact
 * function at an x of few bits (|t| or a polynomial at an integer x) can
 * keep a constant grain, x's own, over the few steps a small budget spans,
 * which only a probe tells from a rounding; at such an x the grain is not
 * taken. */
double Solver::unseen_grain() const
{
    /* A line's samples move its origin coordinate by the offsets, as a
     * search along that coordinate moves x: the bits are the origin's. */
    const double x0 = line && is_finite(line->origin) ? line->origin : x;
    if (probed || levels_seen < 4 || equal(x0, 0.0) || last_bit(x0) > short_x * magnitude(x0))
        return 0;
    const int mid = levels_seen / 2;
    double early = 0, late = 0, big = 0;
    for (int i = 0; i < levels_seen; ++i) {
        big = max2(big, level_big[i]);
        double &g = i < mid ? early : late;
        if (level_grain[i] > 0)
            g = g > 0 && g < level_grain[i] ? g : level_grain[i];
    }
    if (!(late > eps * big) || !(early <= late + late))
        return 0;
    return early < late ? early : late;
}

bool Solver::next_fit(double u0, int *q, double *u) const
{
    /* 64 halvings reach any box around x a double can hold; a line of the
     * multivariate layer, whose coordinates' moves round away far sooner
     * than the line's own parameter does, keeps to 32. */
    const int most = line && line->fits ? 32 : 64;
    for (int tries = 0; tries < most; ++tries) {
        *u = unit_step(u0, *q);
        if (!(*u > 0))
            return false;
        if (actual(*u) > 0)
            return true;
        ++*q;
    }
    return false;
}

int Solver::run(double u0, double *result, double *abserr)
{
    cover = 0;
    Tableau T;
    T.p = dir == 0 ? 2 : 1;
    const double widen = dir == 0 ? converge_central : converge_one_sided;

    double delta_prev = 0;
    bool have_delta = false;
    int streak = 0;  /* consecutive rows whose quotient difference shrank as predicted */
    double best = 0, best_err = 0, fallback = 0, best_step = 0, fallback_step = 0;
    bool have_best = false, established = false, any_row = false;
    int best_row = 0, best_col = 0, failures = 0, neg_good = 0, pos_good = 0;
    int quiet = 0;  /* consecutive rows whose top entry moved by no more than its rounding */
    /* Over the last two of those rows: their top entries' moves, and the
     * last row's top entry, its rounding with and without the measured
     * noise, its longest step. */
    double quiet_last = 0, quiet_before = 0, quiet_value = 0, quiet_own = 0, quiet_noise = 0, quiet_step = 0;
    int q = 0;
    bool restarted = false;  /* the quotients diverged and the tableau began again */
    bool repeated = false;   /* two successive quotients of this tableau were equal */

    for (;;) {
        /* The next step of the sequence at which the stencil fits. */
        double u = 0;
        const bool fit = next_fit(u0, &q, &u);
        if (!fit || T.full() || evals + level_cost() > budget)
            break;
        double D, N, R, S;
        bool neg_ok, pos_ok;
        if (!level(u, actual(u), &D, &N, &R, &S, &neg_ok, &pos_ok)) {
            if (any_row)
                break;
            if (uses_x() && have_fx && !is_finite(fx))
                break;  /* f(x) itself is not finite: no level can be formed */
            ++failures;
            neg_good += neg_ok;
            pos_good += pos_ok;
            if (dir == 0 && failures >= 3 && (neg_good == 0) != (pos_good == 0) &&
                (neg_good == failures || pos_good == failures)) {
                /* One side finite every time, the other never: go one-sided. */
                set_direction(pos_good == failures ? 1 : -1);
                return run(u0, result, abserr);
            }
            if (failures >= max_failures)
                break;
            q += nan_skip;
            continue;
        }
        any_row = true;
        const double D_before = T.rows ? T.D(T.rows - 1) : 0;
        const double N_before = T.rows ? T.N(T.rows - 1) : 0;
        T.push(D, N, R, u, S);
        const double top_entry = T.prev[Tableau::top_of(T.rows - 1)];  /* the row just formed */
        fallback = is_finite(top_entry) ? top_entry : D;
        fallback_step = u;

        /* Convergence is established when the quotients' differences shrink
         * with one sign, as the expansion's leading term predicts, for two
         * rows running, or sink into rounding noise.  A difference that
         * grows restarts at a much shorter step; one that shrinks too
         * slowly drops the oldest row. */
        if (T.rows >= 2) {
            const double delta = D - D_before;
            repeated = repeated || equal(delta, 0.0);
            /* Where f takes its values on a grid, a quotient that exactly
             * repeats the last one after a restart is no sign of
             * convergence: the steps have shrunk into a tread (the samples
             * equal, or a fixed number of the grid's steps apart), where
             * every quotient is the same.  Elsewhere it is one: f linear
             * between x and a kink that the longer steps crossed. */
            const bool repeat = repeats_suspect && (restarted || after_restart) && equal(delta, 0.0);
            const bool noise = !repeat && magnitude(delta) <= noise_margin * (N + N_before);
            const bool converging =
                !repeat && have_delta && T.rows >= 3 && ((delta > 0) == (delta_prev > 0)) &&
                magnitude(delta) <= (widen * T.predicted_ratio()) * magnitude(delta_prev);
            if (!established) {
                if (noise || (converging && streak >= 1)) {
                    established = true;
                    for (int i = 1; i < T.rows - 1; ++i)
                        if (!have_best || T.row_err(i) < best_err) {
                            best = T.row_best(i);
                            best_err = T.row_err(i);
                            best_row = i;
                            best_step = T.best_step(i);
                            best_col = T.row_col(i);
                            have_best = true;
                        }
                } else if (have_delta && !converging) {
                    if (magnitude(delta) >= magnitude(delta_prev)) {
                        T.clear();
                        repeated = false;
                        have_delta = false;
                        streak = 0;
                        restarted = true;
                        q += restart_skip;
                        continue;
                    }
                    T.drop_first();
                }
                streak = converging ? streak + 1 : 0;
            }
            delta_prev = delta;
            have_delta = true;
        }

        const int r = T.rows - 1;
        if (established && r >= 1 && (!have_best || T.row_err(r) < best_err)) {
            best = T.row_best(r);
            best_err = T.row_err(r);
            best_row = r;
            best_step = T.best_step(r);
            best_col = T.row_col(r);
            have_best = true;
        }
        if (established && have_best) {
            if (best_err <= max2(tol_abs, tol_rel * magnitude(best)))
                break;
            /* The extrapolated value has stopped moving: two rows running
             * changed the top entry by no more than its rounding (a
             * polynomial extrapolated exactly, or samples whose size
             * shrinks with the step, as at a minimum of f).  Shorter steps
             * cannot do better. */
            quiet = T.top_change <= T.top_noise ? quiet + 1 : 0;
            if (quiet >= 1) {
                quiet_before = quiet_last;
                quiet_last = T.top_change;
                const int top = Tableau::top_of(r);
                quiet_value = T.prev[top];
                quiet_own = T.top_own;
                quiet_noise = T.top_noise;
                quiet_step = T.h(r - top);
            }
            if (quiet >= 2 && !(dir == 0 && (k & 1) && T.rows < 4))
                break;
            /* An odd central stencil goes on to the four rows its kink test needs. */
            const bool kink_rows_pending = dir == 0 && (k & 1) && T.rows < 4;
            if (!kink_rows_pending && r > best_row && T.top_change >= grow * best_err)
                break;
            if (!kink_rows_pending && r - best_row >= (dir == 0 ? stall_rows : stall_rows_one_sided))
                break;
        }
        ++q;
    }

    if (!any_row && overflowed) {
        /* Finite samples, a derivative beyond DBL_MAX: not a domain fault. */
        *result = overflow_value;
        *abserr = std::numeric_limits<double>::infinity();
        return KVT_DERIV_ETOL;
    }
    if (!any_row) {
        *result = std::numeric_limits<double>::quiet_NaN();
        *abserr = std::numeric_limits<double>::quiet_NaN();
        return KVT_DERIV_EDOMAIN;
    }
    if (!have_best) {
        *result = fallback;
        *abserr = std::numeric_limits<double>::infinity();
        step_used = fallback_step * static_cast<double>(k);
        return KVT_DERIV_ETOL;
    }

    /* The measured noise said otherwise: the search stopped on two rows
     * running whose top entries moved, each time, by less than 1/256 of
     * the noise carried into them.  The probe measured the noise of f's
     * values close to x; the tableau's samples, farther out, need not carry
     * it (a cancelling formula such as (1 - cos x)/x^2, whose rounding is
     * large only near 0), and noise of that size would show in every move.
     * The last top entry is then taken with the error its moves give:
     * twice the last move where the moves shrink by a factor of 4 or more
     * (the entry converging: what is left is below the last move), else
     * four times the larger (moves of a smaller rounding, of which two
     * moves are a sample), on top of the rounding of its own values (with
     * the caller's noise, when given, which thus stays in the error).  Not
     * where a quotient repeated the one before exactly (samples on a grid,
     * or a few units of x's last place apart, are no evidence), where the
     * probe saw a grid, where f's values did not resolve it, or after a
     * disagreement with the probe. */
    /* The probe measured f's noise next to x; the quiet rows' samples can
     * lie far from there, where f's noise differs (a formula that cancels
     * near x only: (1 - cos t)/t^2 rounds like 2^-53/t^2 at t), and moves
     * that happened to be small do not show a smaller noise that is there.
     * Where the top entry's outermost samples at its shortest step are
     * 256 probe spacings from x or more, and the noise is the probe's, the
     * probe is repeated there (far_noise), and the noise it sees adds its
     * rounding (twice the standard deviation a sample) through the entry's
     * weights (each column at most 1 + 2/(2^(p j) - 1) times the one
     * before), from the shortest step on.  Where the budget has no room for
     * it (or its points do not fit), the rule is not taken. */
    const auto noise_at_samples = [&](double *added) {
        *added = 0;
        const int col = Tableau::top_of(T.rows - 1);
        double shortest = quiet_step;
        double amp = 1;
        for (int j = 1; j <= col; ++j) {
            shortest = shortest * half;
            const int e = T.p * j;
            amp = amp * (1.0 + 2.0 * (e <= richardson_max ? richardson[e - 1] : 0x1p-24));
        }
        int outer = 0;
        double wsum = 0;
        for (int i = 0; i <= k; ++i) {
            const int a = m[i] < 0 ? -m[i] : m[i];
            outer = a > outer ? a : outer;
            wsum = wsum + magnitude(w[i]);
        }
        const double s_far = static_cast<double>(outer) * shortest;
        if (told || !probed || s_far < far_distance * probe_spacing)
            return true;
        double nf = 0;
        if (!far_noise(dir < 0 ? -s_far : s_far, &nf))
            return false;
        *added = ((wsum * (noise_bound * nf)) * magnitude(reciprocal_pow2(denominator(shortest)))) * amp;
        return true;
    };
    const bool shrinking = quiet_last <= quiet_before * quiet_shrink;
    const double quiet_change = max2(quiet_last, quiet_before);
    if (quiet >= 2 && !unresolved && nu_abs > 0 && !repeats_suspect && !after_restart && !repeated &&
        quiet_change * quiet_margin <= quiet_noise) {
        const double observed =
            (shrinking ? quiet_last + quiet_last : (quiet_change + quiet_change) + (quiet_change + quiet_change)) +
            quiet_own;
        double added = 0;
        if (observed < best_err && noise_at_samples(&added) && observed + added < best_err) {
            best = quiet_value;
            best_err = observed + added;
            best_step = quiet_step;
        }
    }
    /* The rows after the best entry's: where neither of the two values
     * lies within the other's error (the best entry's and a later row's
     * best), one of the two errors falls short: the quotients were not yet
     * in the range where their expansion's leading term rules, and the
     * convergence seen was early.  The later entry draws on shorter steps;
     * the error returned then covers the distance to it and its error, so
     * that it holds whichever of the two is right (solve() adds it once the
     * search is settled: a disagreement with the probe is judged on the
     * entry's own error). */
    double widened = best_err;
    /* The same column one row on: its entry, from steps twice as short,
     * has the smaller truncation, so the move to it is the best entry's
     * own truncation, seen.  A move beyond the entry's error (its rounding
     * and the next one's aside) says the error falls short: what covers
     * it is twice the move, plus that entry's rounding. */
    if (best_row + 1 < T.rows && best_col > 0) {
        const double moved = magnitude(T.entry(best_row + 1, best_col) - best);
        const double next_noise = T.entry_noise(best_row + 1, best_col);
        if (is_finite(moved) && moved > best_err + next_noise && (moved + moved) + next_noise > widened)
            widened = (moved + moved) + next_noise;
    }
    for (int r = best_row + 1; r < T.rows; ++r) {
        const double apart = magnitude(T.row_best(r) - best);
        if (is_finite(T.row_err(r)) && apart > max2(best_err, T.row_err(r)) && apart + T.row_err(r) > widened)
            widened = apart + T.row_err(r);
    }
    double err = best_err;
    /* Without a probe the rounding carried through the tableau did not
     * know the values' grain: where the levels show one that does not
     * shrink with the step, the error grows by its rounding (up to two
     * grains a sample: unmeasured, as a noise level's bound) through the
     * best entry's weights (each column at most 1 + 2/(2^(p j) - 1) times
     * the one before, from the rounding at the entry's shortest step). */
    const double unseen = unseen_grain();
    if (unseen > 0) {
        const int col = best_col;
        double wsum = 0;
        for (int i = 0; i <= k; ++i)
            wsum = wsum + magnitude(w[i]);
        double shortest = best_step;
        double amp = 1;
        for (int j = 1; j <= col; ++j) {
            shortest = shortest * half;
            const int e = T.p * j;
            amp = amp * (1.0 + 2.0 * (e <= richardson_max ? richardson[e - 1] : 0x1p-24));
        }
        err = err + ((wsum * (unseen_grains * unseen)) * magnitude(reciprocal_pow2(denominator(shortest)))) * amp;
    }
    const int rows = T.rows;
    if (dir == 0 && (k & 1) && rows >= 4) {
        double v[4], S[4];
        for (int i = 0; i < 4; ++i) {
            v[i] = static_cast<double>(k) * T.h(rows - 4 + i);
            S[i] = T.outer(rows - 4 + i);
        }
        err = err + kink_term(v, S, k);
    }
    cover = err + (widened - best_err);
    *result = best;
    *abserr = err;
    step_used = best_step * static_cast<double>(k);
    return err <= max2(tol_abs, tol_rel * magnitude(best)) || (!(tol_abs > 0) && !(tol_rel > 0))
               ? KVT_DERIV_OK
               : KVT_DERIV_ETOL;
}


/* ---- f's noise, measured ------------------------------------------------
 *
 * Before the tableau, f is sampled at probe_points equally spaced points
 * t_i = x + (i - 3) delta (a central stencil) or x + dir i delta (one-sided),
 * with delta = 2^-20 of the scale, and the difference table of the values
 * is formed (Moré and Wild, 2011).  The smooth part of the k-th differences
 * dies like delta^k; independent noise of standard deviation e gives them
 * the mean square e^2 C(2k, k).  So s_k^2 = mean (D^k f_i)^2 / C(2k, k)
 * estimates e^2 once k is large enough: the first k for which s_k, s_k+1
 * and s_k+2 agree within a factor of 4 and the k-th differences change sign
 * gives e = s_k.  When none does, the smooth part still dominates and the
 * probe finds no noise above the values' rounding: the error keeps its
 * rounding term alone.  A rounding that is far from independent (a sum
 * whose terms cancel, sampled at close points, rounds in the same
 * direction for a while, then jumps by one unit of its largest term) shows
 * as differences that are exactly 0 beside others that are not: a quarter
 * of the smallest nonzero one is then a floor for e.
 *
 * That rounding can also hide completely.  A difference y - g(t) with g
 * near y is exact, so its values are multiples of g's last place, far
 * coarser than their own; at close points their roundings may drift in
 * step (g's increments a near multiple of its last place), leaving the
 * values exactly on a quadratic: every difference above the second is 0,
 * the noise found is 0, and yet the probe's derivative is off by up to a
 * grain over the spacing.  So the grain of the values (the largest power
 * of two dividing all of them), where it is coarser than 2^-52 of their
 * size, bounds each value's rounding in the probe's estimate, and the
 * tableau carries it as an absolute rounding of every sample once its
 * first level shows the same grain (values that only have few bits at the
 * probe's close spacing, as exp(i delta) or an exact polynomial at a
 * power-of-two x, do not keep it at the tableau's longer steps).
 *
 * The noise enters every quotient's rounding term as noise_bound e per unit
 * of weight, so that the extrapolation stops where the differences between
 * rows fall into it, and the error carries it.  A noise above 2^-10 of the
 * values may instead be f's variation over a spacing that is long against
 * the scale f really varies on (x large, no scale given; a pole within the
 * probe): a probe at 1/256 of the spacing tells the two apart (twice at
 * most), and when it is much smoother the scale is taken as the longer
 * spacing, and the tableau's first step and a last probe follow it.
 *
 * Values on a grid (printed with few decimals and read back, counts,
 * quantised readings) are constant on treads.  Exact repeats beside rises
 * measure the grid's step q, a noise of q/sqrt(12).  A probe inside one
 * tread sees its values all equal, and one whose spacing is in step with
 * the grid sees an exact straight line: the probe is repeated 256 times
 * wider (solve() says when), and a tread seen first bounds the step by the
 * smallest rise seen after it; two straight lines of the same slope are f
 * linear there, and a kink that the wider probe reads as noise above the
 * straight line's rise leaves the narrower measurement standing.
 *
 * The probe also gives a second, independent estimate of the derivative
 * (a central difference at x, or the k-th difference from x), with a bound
 * on its error from the higher differences and the noise.  When the tableau's answer and this
 * one differ by more than both errors, the tableau met an aliasing step or
 * a kink inside its first stencils; it starts again 256 times shorter, at
 * most twice, and what still disagrees is returned with an error that
 * covers both (the distance to the probe's estimate plus its error). */

constexpr int probe_points = 7;      /* m + 1 points, m = 6 */
const double probe_share = 0x1p-20;  /* 9.5367431640625e-07: the spacing, times the scale's power of two */
const double noisy_share = 0x1p-10;  /* 9.765625e-04: a noise above this share of |f| makes the spacing suspect */
const double probe_shrink = 0x1p-8;  /* 0.00390625: the second probe's spacing, over the first's */
const double found_share = 0x1p+0;   /* 1: the scale found, over the spacing that looked noisy */
const double agree_sq = 0x1p+4;      /* 16: squared noise estimates within a factor 16 agree (4 unsquared) */
const double grid_noise = 0x1.279a74590331cp-2;  /* 0.28867513459481287 = 1/sqrt(12): a grid's rounding, per step */
const double probe_widen = 0x1p+8;   /* 256: a probe that sees a straight line is repeated this much wider */
constexpr int probe_widenings = 2;
const double check_shrink = 0x1p-8;  /* 0.00390625: the first step of a restart after a disagreement */
constexpr int check_restarts = 2;
const double unit_trigger = 0x1p-10;   /* 9.765625e-04: a probe spacing from which a finer one checks it */
const double unit_steps = 0x1p+8;      /* 256: the last restart's first step, in the finer spacings */
const double unresolved_share = 0x1p-4; /* 0.0625: a noise this share of the values resolves nothing */
constexpr int probe_halvings = 16;
constexpr int lengthen_per = 6;             /* the first step doubles per 2^6 of relative noise */
constexpr int lengthen_max = 4;             /* up to 16 times */
const double longest_central = 0x1p-1;      /* 0.5:   and no further than this share of the scale */
const double longest_one_sided = 0x1p-3;    /* 0.125: the same, one-sided (slower to converge)  */   /* a spacing may halve this often to fit the bounds */

/* sqrt(v) for finite v >= 0, by Newton's iteration from a power of two
 * (no libm call); correct to a few ulps, which is all a noise level needs.
 * From the first step on the iterates fall towards the root (they lie above
 * it): the iteration stops once one no longer falls. */
double root(double v)
{
    if (!(v > 0))
        return 0;
    const int e = static_cast<int>((bits_of(v) >> 52) & 0x7ff) - 1023;
    double y = (pow2(e / 2) + v / pow2(e / 2)) * half;
    for (int i = 0; i < 40; ++i) {
        const double next = (y + v / y) * half;
        if (!(next < y))
            break;
        y = next;
    }
    return y;
}

/* C(2k, k) for k = 0 .. 6, exact. */
const double central_binomials[probe_points] = {1, 2, 6, 20, 70, 252, 924};

/* The offset of probe point i, in spacings. */
int probe_offset(int dir, int i)
{
    return dir == 0 ? i - 3 : dir * i;
}

bool Solver::probe_fits(double delta) const
{
    if (!(delta >= 0x1p-1022) || !is_finite(delta))
        return false;
    for (int i = 0; i < probe_points; ++i) {
        const int m_i = probe_offset(dir, i);
        if (m_i == 0)
            continue;
        const double mu = static_cast<double>(m_i) * delta;
        if (magnitude(mu) > step_cap || !offset_fits(mu))
            return false;
    }
    return true;
}

/* Samples the probe at spacing delta: false when a value is not finite.
 * noise: the estimated standard deviation e; vmax: the largest |value|;
 * D, E: the derivative estimate and its error bound (E = +inf when the
 * probe cannot give one). */
bool Solver::probe(double delta, double *noise, double *vmax, double *D, double *E, double *grain_out, Sight *sight)
{
    double v[probe_points];
    if (line && line->prefetch) {
        double ts[probe_points];
        int count = 0;
        for (int i = 0; i < probe_points; ++i) {
            const int m_i = probe_offset(dir, i);
            if (m_i != 0)
                ts[count++] = x + static_cast<double>(m_i) * delta;
            else if (!have_fx)
                ts[count++] = x;
        }
        line->prefetch(line->ctx, ts, count);
    }
    double big = 0, coarsest = 0;
    for (int i = 0; i < probe_points; ++i) {
        const int m_i = probe_offset(dir, i);
        if (m_i == 0) {
            if (!have_fx) {
                fx = sample(x);
                have_fx = true;
            }
            v[i] = fx;
        } else {
            v[i] = sample(x + static_cast<double>(m_i) * delta);
        }
        if (!is_finite(v[i]))
            return false;
        big = max2(big, magnitude(v[i]));
        if (!equal(v[i], 0.0)) {
            const double g = last_bit(v[i]);
            coarsest = coarsest > 0 && coarsest < g ? coarsest : g;
        }
    }
    *vmax = big;
    *grain_out = coarsest > eps * big ? coarsest : 0.0;
    /* In units of the largest value's power of two (exact), so that no
     * square overflows. */
    const double unit = big > 0 ? pow2_floor(big) : 1.0;
    double d[probe_points], s2[probe_points], head[probe_points], largest[probe_points];
    bool change[probe_points];
    for (int i = 0; i < probe_points; ++i)
        d[i] = v[i] / unit;
    head[0] = d[0];
    s2[0] = 0;
    largest[0] = big / unit;
    change[0] = false;
    double quantum = std::numeric_limits<double>::infinity();
    double repeats = quantum;  /* the quantum where values repeat exactly */
    bool visible = false;
    for (int k_ = 1; k_ < probe_points; ++k_) {
        double sum = 0, least = std::numeric_limits<double>::infinity(), most = 0;
        bool pos = false, neg = false, zero = false;
        /* The quantum: the smallest difference above the values' own
         * rounding at an order that also has exact zeros (values on a
         * decimal grid, read back, differ from the grid by an ulp, which
         * is no step of it). */
        const double rounding_k = (pow2(k_ + 1) * eps) * largest[0];
        for (int i = 0; i + k_ < probe_points; ++i) {
            const double di = d[i + 1] - d[i];
            const double ai = magnitude(di);
            d[i] = di;
            sum = sum + di * di;
            pos |= di > 0;
            neg |= di < 0;
            zero |= equal(di, 0.0);
            least = ai > rounding_k && ai < least ? ai : least;
            most = max2(most, ai);
        }
        if (zero && least < quantum)
            quantum = least;
        if (k_ == 1 && zero)
            repeats = least;
        if (k_ == 1) {
            sight->flat = !(most > 0);
            sight->rise = least * unit;
            sight->slope = (d[0] * unit) / delta;
            sight->slope_rounding = ((eps * big) * 0x1p+2) / delta;
        }
        /* Anything beyond a straight line at the values' rounding. */
        if (k_ >= 2 && most > rounding_k)
            visible = true;
        s2[k_] = (sum / static_cast<double>(probe_points - k_)) / central_binomials[k_];
        change[k_] = pos && neg;
        head[k_] = d[0];
        largest[k_] = most;
    }
    double e2 = 0;
    for (int k_ = 1; k_ + 2 < probe_points; ++k_) {
        const double a = s2[k_], b = s2[k_ + 1], c = s2[k_ + 2];
        const double hi = max2(max2(a, b), c);
        const double lo = a < b ? (a < c ? a : c) : (b < c ? b : c);
        if (change[k_] && hi <= agree_sq * lo) {
            e2 = a;
            break;
        }
    }
    *noise = root(e2) * unit;
    /* Differences that are exactly 0 beside others that are not show the
     * values' quantum.  Values that repeat exactly beside others that do
     * not lie on a grid (a value printed and read back, a count, a
     * quantised reading): a rounding to a grid of step q (the smallest
     * rise) is a noise of standard deviation q/sqrt(12), a floor for the
     * noise.  Zeros among higher differences only (a sum whose terms
     * cancel rounds in units of its largest term, not of its value; an
     * odd f's values about 0 cancel exactly) give a floor of a quarter of
     * the smallest nonzero one, so that a sample's bound is half of it. */
    if (is_finite(quantum)) {
        const double share = is_finite(repeats) ? grid_noise : 0x1p-2;
        const double floor = ((is_finite(repeats) ? repeats : quantum) * share) * unit;
        *noise = floor > *noise ? floor : *noise;
        visible = true;
        sight->grid = is_finite(repeats);
    }
    sight->seen = visible;

    /* The derivative.  Central (orders 1 to 4): the central difference at
     * x over the probe's points (spacing 2 delta for an odd order, delta
     * for an even one), whose truncation is about k/24 of the (k+2)-th
     * difference; one-sided (orders 1 to 5): the k-th difference from x,
     * whose truncation is about k/2 of the next.  Both bounds are taken
     * from the largest of those differences, with a margin, plus the
     * noise of the difference itself: 2^k weight, two noise bounds. */
    *D = 0;
    *E = std::numeric_limits<double>::infinity();
    const int next = dir == 0 ? k + 2 : k + 1;
    if (next < probe_points) {
        const bool odd = (k & 1) != 0;
        const double spacing = dir == 0 ? (odd ? delta + delta : delta) : (dir < 0 ? -delta : delta);
        double den = 1;
        for (int i = 0; i < k; ++i)
            den = den * spacing;
        double value = 0;
        if (dir == 0) {
            for (int i = 0; i <= k; ++i) {
                const int off = odd ? 2 * i - k : i - k / 2;
                value = value + weight(k, i) * v[3 + off];
            }
        } else {
            value = head[k] * unit;
        }
        const double reach = dir == 0 ? pow2(k) * static_cast<double>(k) : static_cast<double>(k);
        /* A value's rounding: 2^-52 of the largest, or, where every
         * value is a multiple of a coarser grain (a difference y - g(t)
         * with g near y is exact, so its values keep g's rounding, in
         * units of g's last place, not of their own), that grain.  Such
         * roundings at close points need not be independent: they can
         * drift in step along the probe, invisible in every difference
         * above the first, yet move the derivative by a grain over the
         * spacing. */
        const double nu = noise_bound * *noise + max2(eps * big, coarsest);
        const double noise_k = pow2(k + 1) * nu;
        double trunc = reach * (largest[next] * unit), noise_sum = noise_k;
        if (dir != 0 && k <= 2) {
            /* One-sided orders 1 and 2: Newton's series of the derivative
             * at x in the differences from x, to the sixth, whose
             * truncation is below the last term's size:
             *   u f'(x)     = D - D^2/2 + D^3/3 - D^4/4 + D^5/5 - D^6/6
             *   u^2 f''(x)  = D^2 - D^3 + 11/12 D^4 - 5/6 D^5 + 137/180 D^6 */
            static const double num1[7] = {0, 1, -1, 1, -1, 1, -1}, den1[7] = {1, 1, 2, 3, 4, 5, 6};
            static const double num2[7] = {0, 0, 1, -1, 11, -5, 137}, den2[7] = {1, 1, 1, 1, 12, 6, 180};
            value = 0;
            noise_sum = 0;
            for (int j = k; j < probe_points; ++j) {
                const double c = (k == 1 ? num1[j] : num2[j]) / (k == 1 ? den1[j] : den2[j]);
                value = value + c * (head[j] * unit);
                noise_sum = noise_sum + magnitude(c) * pow2(j);
            }
            noise_sum = (noise_sum + noise_sum) * nu;
            trunc = magnitude(head[probe_points - 1]) * unit;
        }
        if (magnitude(den) >= 0x1p-1022 && is_finite(den)) {
            const double inv = reciprocal_pow2(den);
            *D = value * inv;
            *E = (trunc + noise_sum) * magnitude(inv);
            if (!is_finite(*D) || !is_finite(*E)) {
                *D = 0;
                *E = std::numeric_limits<double>::infinity();
            }
        }
    }
    return true;
}

/* f's noise at offset s from x: Moré and Wild's estimate from probe_points
 * values at x + s - i delta (i = 0 .. 6, towards x, so that no sample lies
 * farther from x than s), delta = 2^-20 of s's power of two: the first
 * order k = 1 .. 4 whose s_k, s_k+1, s_k+2 agree within a factor of 4 and
 * whose differences change sign gives the standard deviation s_k; none
 * gives 0 (the smooth part dominates).  Differences of neighbouring values
 * exactly 0 beside others that are not (a rounding that steps) put a floor
 * of the smallest nonzero one over sqrt(12) under it.  False (no
 * measurement, nothing evaluated) where a point does not fit or the budget
 * has no room; false after a non-finite value.  A measurement at the same
 * s is reused. */
bool Solver::far_noise(double s, double *noise)
{
    if (far_done && bits_of(far_at) == bits_of(s)) {
        *noise = far_seen;
        return true;
    }
    const double sign = s < 0 ? -1.0 : 1.0;
    const double delta = pow2_floor(magnitude(s)) * probe_share;
    if (!(delta >= 0x1p-1022) || evals + probe_points > budget)
        return false;
    double t[probe_points];
    for (int i = 0; i < probe_points; ++i) {
        const double mu = s - sign * (static_cast<double>(i) * delta);
        t[i] = x + mu;
        if (!is_finite(t[i]) || t[i] < lower || t[i] > upper || equal(t[i], x) || magnitude(mu) > step_cap)
            return false;
        if (i > 0 && equal(t[i], t[i - 1]))
            return false;
        if (line && line->fits && !line->fits(line->ctx, t[i] - x))
            return false;
    }
    if (line && line->prefetch)
        line->prefetch(line->ctx, t, probe_points);
    double d[probe_points], s2[probe_points];
    bool change[probe_points];
    for (int i = 0; i < probe_points; ++i) {
        d[i] = sample(t[i]);
        if (!is_finite(d[i]))
            return false;
    }
    double floor = 0;
    {
        bool zero = false;
        double smallest = HUGE_VAL;
        for (int i = 0; i + 1 < probe_points; ++i) {
            const double g = magnitude(d[i + 1] - d[i]);
            if (equal(g, 0.0))
                zero = true;
            else if (g < smallest)
                smallest = g;
        }
        if (zero && is_finite(smallest))
            floor = smallest * grid_noise;
    }
    for (int k_ = 1; k_ < probe_points; ++k_) {
        double sum = 0;
        bool pos = false, neg = false;
        for (int i = 0; i + k_ < probe_points; ++i) {
            d[i] = d[i + 1] - d[i];
            sum = sum + d[i] * d[i];
            pos = pos || d[i] > 0;
            neg = neg || d[i] < 0;
        }
        s2[k_] = (sum / static_cast<double>(probe_points - k_)) / central_binomials[k_];
        change[k_] = pos && neg;
    }
    double e2 = 0;
    for (int k_ = 1; k_ + 2 < probe_points; ++k_) {
        const double a = s2[k_] < s2[k_ + 1] ? s2[k_] : s2[k_ + 1];
        const double lo = a < s2[k_ + 2] ? a : s2[k_ + 2];
        const double hi = max2(s2[k_], max2(s2[k_ + 1], s2[k_ + 2]));
        if (change[k_] && lo > 0 && hi <= agree_sq * lo) {
            e2 = s2[k_];
            break;
        }
    }
    const double e = root(e2);
    far_done = true;
    far_at = s;
    far_seen = e > floor ? e : floor;
    *noise = far_seen;
    return true;
}

/* The first spacing of the probe that fits, from the scale; 0 if none. */
double first_probe_spacing(const Solver &s, double scale)
{
    double delta = pow2_floor(scale) * probe_share;
    if (!(delta >= 0x1p-1022))
        delta = 0x1p-1022;
    for (int i = 0; i < probe_halvings; ++i, delta = delta * half)
        if (s.probe_fits(delta))
            return delta;
    return 0;
}

int Solver::solve(double u0, double scale, bool probing, double *result, double *abserr)
{
    const auto room = [this](int points) { return evals + points + 3 * level_cost() <= budget; };
    const double delta = probing && room(probe_points) ? first_probe_spacing(*this, scale) : 0;
    double spacing_wide = delta;
    double noise = 0, vmax = 0, D = 0, E = 0, gr = 0;
    Sight sight;
    bool measured = delta > 0 && probe(delta, &noise, &vmax, &D, &E, &gr, &sight);
    double spacing = delta;
    /* Values exactly on a straight line (or all equal) at the probe's
     * spacing show nothing of f's noise: a grid's treads are wider than
     * the probe (a value printed with few digits), or f is linear there.
     * The probe is repeated wider while it still fits, once, or twice
     * after values all equal; what a wider one sees replaces it.  Where
     * a probe found all its values equal and a wider one sees them rise,
     * f is constant on
     * treads no narrower than the first and rises by steps no higher than
     * the smallest rise seen: that step's rounding, q/sqrt(12), is a floor
     * for the noise (the wider probe, crossing a few steps at a time, can
     * miss the grid). */
    /* No wider than the tableau's first stencil can reach once a noise
     * found lengthens it (k times a share of the scale from x). */
    const double longest = pow2_floor(scale) * (dir == 0 ? longest_central : longest_one_sided);
    const double widest = pow2_floor((static_cast<double>(k) * longest) / (dir == 0 ? 3.0 : 6.0));
    bool flat_seen = measured && sight.flat;
    Sight last = sight;
    bool stepped = false;  /* two straight lines of different slopes */
    double rise = HUGE_VAL;
    for (int wi = 0; measured && !sight.seen && wi < probe_widenings && room(probe_points); ++wi) {
        /* The widest spacing up to probe_widen times the last at which
         * the probe fits (its points exact, inside the bounds and the
         * caller's step, no farther than the longest first stencil),
         * longer than the last. */
        double dw = spacing_wide * probe_widen;
        while (dw > spacing_wide && (dw > widest || !probe_fits(dw)))
            dw = dw * half;
        double nw = 0, vw = 0, Dw = 0, Ew = 0, gw = 0;
        Sight sw;
        if (!(dw > spacing_wide) || !probe(dw, &nw, &vw, &Dw, &Ew, &gw, &sw))
            break;
        spacing_wide = dw;
        if (flat_seen && sw.rise < rise)
            rise = sw.rise;
        flat_seen = flat_seen || sw.flat;
        /* The same straight line twice, 256 times apart: f is linear there
         * (a grid's values, in step at one spacing, are at another slope
         * at the next). */
        if (!sw.seen && !flat_seen) {
            if (magnitude(sw.slope - last.slope) <= sw.slope_rounding + last.slope_rounding)
                break;
            /* Two lines of different slopes: a grid, its values in step
             * at each spacing, rising by whole steps: no step of it is
             * higher than the smallest rise of either. */
            stepped = true;
            const double r = sw.rise < last.rise ? sw.rise : last.rise;
            rise = r < rise ? r : rise;
        }
        const double straight_rise = last.rise;
        last = sw;
        if (!sw.seen)
            continue;
        /* A straight line at the narrower spacing, and at the wider one a
         * noise above its rise: no grid (whose steps are no higher than
         * any rise), but f linear about x and something beyond (a kink
         * farther away) that the wider probe reads as noise.  The
         * narrower one stands. */
        if (!sw.grid && !flat_seen && !stepped && nw > straight_rise)
            break;
        noise = nw;
        vmax = vw;
        D = Dw;
        E = Ew;
        gr = gw;
        sight = sw;
    }
    if ((stepped || sight.seen) && is_finite(rise)) {
        const double floor = rise * grid_noise;
        noise = floor > noise ? floor : noise;
    }
    /* Exactly repeated quotients are suspect where the probe saw f's
     * values on a grid: values that repeat, or all equal (not where it
     * saw a kink or a straight line). */
    repeats_suspect = measured && (sight.grid || flat_seen);
    double work_scale = scale;  /* the scale f varies on: given, max(|x|, 1), or found */
    /* A wider probe's noise is no sign of a spacing too long: the
     * narrower one saw the treads of the same values. */
    const bool widened = spacing_wide > delta;
    for (int shrinks = 0; measured && !widened && shrinks < 2 && noise > noisy_share * vmax && room(probe_points);
         ++shrinks) {
        const double d2 = spacing * probe_shrink;
        double n2 = 0, v2 = 0, D2 = 0, E2 = 0, g2 = 0;
        Sight seen2;
        if (!probe_fits(d2) || !probe(d2, &n2, &v2, &D2, &E2, &g2, &seen2))
            break;
        /* Values all equal at the shorter spacing: the tread of a grid
         * whose steps the longer spacing crossed, no sign of a smoother
         * f.  The longer spacing's measurement stands. */
        if (seen2.flat)
            break;
        const bool smoother = n2 * (agree_sq * agree_sq) < noise;
        noise = n2;
        vmax = v2;
        D = D2;
        E = E2;
        gr = g2;
        if (!smoother) {
            spacing = d2;  /* as noisy: f's own noise, or still too long a spacing */
            continue;
        }
        /* Smooth at the shorter spacing: the longer one was long against
         * f's variation, which gives the scale to work at. */
        const double found = spacing * found_share;
        work_scale = found;
        const double share = k == 1 ? first_step : first_step_higher;
        const double u_found = pow2_floor(found * share);
        u0 = u_found < u0 ? u_found : u0;
        const double d3 = pow2_floor(found) * probe_share;
        double n3 = 0, v3 = 0, D3 = 0, E3 = 0, g3 = 0;
        if (room(probe_points) && probe_fits(d3) && probe(d3, &n3, &v3, &D3, &E3, &g3, &seen2)) {
            noise = n3;
            vmax = v3;
            D = D3;
            E = E3;
            gr = g3;
        }
        break;
    }
    if (measured) {
        const bool above_rounding = noise > eps * vmax;
        if (!told)
            nu_abs = above_rounding ? noise_bound * noise : 0.0;
        if (!told)
            noise_found = above_rounding ? noise : 0.0;
        probe_grain = gr;
        probed = true;
        probe_spacing = spacing_wide > spacing ? spacing_wide : spacing;
        has_check = is_finite(E);
        check_D = D;
        check_E = E;
    }
    /* Without a scale, a large |x| spaces the probe widely too, and a
     * spacing that is a near multiple of f's period aliases: the probe
     * then looks smooth and agrees with an aliased tableau.  A second probe
     * at the spacing a scale of 1 gives (no closer than 8 ulps of x) checks
     * the answer at f's finest resolution, and its scale is the last
     * restart's. */
    double unit_u0 = 0;
    if (measured && !scale_given && spacing >= unit_trigger && room(probe_points)) {
        const double fine = pow2_floor(magnitude(x)) * 0x1p-49;
        const double du = fine > probe_share ? fine : probe_share;
        double nU = 0, vU = 0, DU = 0, EU = 0, gU = 0;
        Sight seen_unit;
        if (du < spacing && probe_fits(du) && probe(du, &nU, &vU, &DU, &EU, &gU, &seen_unit)) {
            unit_u0 = du * unit_steps;
            /* The finer estimate replaces the other where it is tighter, or
             * where the two disagree (the wider spacing aliased). */
            const bool disagree = has_check && magnitude(DU - check_D) > EU + check_E;
            if (is_finite(EU) && (!has_check || EU < check_E || disagree)) {
                has_check = true;
                check_D = DU;
                check_E = EU;
            }
        }
    }
    /* Values whose noise is a sixteenth of their size or more, at every
     * spacing tried: the samples do not resolve f. */
    unresolved = measured && !told && noise > unresolved_share * vmax;
    /* A noisy f is best differenced at longer steps: the first step grows
     * by 2^((e + 52) / lengthen_per), at most 2^lengthen_max and to no more
     * than a share of the scale, for a noise of 2^e relative to the values
     * (measured, or the caller's). */
    if (measured && vmax > 0) {
        const double level = told ? (nu_abs + nu_rel * vmax) * half : noise;
        const double rel = level / vmax;
        if (rel > eps && is_finite(rel)) {
            const int e = static_cast<int>((bits_of(rel) >> 52) & 0x7ff) - 1023;
            int shift = (e + 52) / lengthen_per;
            shift = shift > lengthen_max ? lengthen_max : shift;
            const double cap = pow2_floor(work_scale) * (dir == 0 ? longest_central : longest_one_sided);
            double longer = u0;
            for (int i = 0; i < shift && longer * 2.0 <= cap; ++i) {
                /* The caller's step bounds every sample: the noise is
                 * then carried at the shorter steps, and said. */
                if (static_cast<double>(k) * (longer * 2.0) > step_cap) {
                    step_held = true;
                    break;
                }
                longer = longer * 2.0;
            }
            if (fitted(longer) >= longer)
                u0 = longer;
        }
    }

    int status = run(u0, result, abserr);
    double chosen_cover = cover;
    const auto agrees = [this](double r, double e) {
        return !(magnitude(r - check_D) > e + check_E);
    };
    for (int restart = 0; has_check && restart < check_restarts; ++restart) {
        if (status == KVT_DERIV_EDOMAIN || !is_finite(*result) || (agrees(*result, *abserr) && is_finite(*abserr)))
            break;
        u0 = u0 * check_shrink;
        if (restart + 1 == check_restarts && unit_u0 > 0 && unit_u0 < u0)
            u0 = unit_u0;
        if (!room(0) || !(u0 >= 0x1p-1022))
            break;
        double r2 = 0, e2 = 0;
        const double step_before = step_used;
        after_restart = true;
        const int s2 = run(u0, &r2, &e2);
        const bool better =
            s2 != KVT_DERIV_EDOMAIN && is_finite(r2) && ((agrees(r2, e2) && is_finite(e2)) || e2 <= *abserr);
        if (!better) {
            step_used = step_before;
            continue;
        }
        status = s2;
        *result = r2;
        *abserr = e2;
        chosen_cover = cover;
    }
    if (has_check && status != KVT_DERIV_EDOMAIN && is_finite(*result) && !agrees(*result, *abserr)) {
        /* Either estimate may be the wrong one: an error that covers both. */
        const double err = magnitude(*result - check_D) + check_E;
        *abserr = err > *abserr ? err : *abserr;
        const bool tol = tol_abs > 0 || tol_rel > 0;
        status = tol && !(*abserr <= max2(tol_abs, tol_rel * magnitude(*result))) ? KVT_DERIV_ETOL : status;
    }
    if (status != KVT_DERIV_EDOMAIN && is_finite(*result) && chosen_cover > *abserr) {
        /* The search's own rows disagreed with its entry (see run). */
        *abserr = chosen_cover;
        const bool tol = tol_abs > 0 || tol_rel > 0;
        status = tol && !(*abserr <= max2(tol_abs, tol_rel * magnitude(*result))) ? KVT_DERIV_ETOL : status;
    }
    if (unresolved && status != KVT_DERIV_EDOMAIN) {
        *abserr = std::numeric_limits<double>::infinity();
        status = KVT_DERIV_ETOL;
    }
    return status;
}

/* ---- The first stage ----------------------------------------------------
 *
 * Order 1 (central, forward, backward) starts with levels of the search's
 * own sequence u0 2^-j: central from u0/4 (its order-8 extrapolation is
 * then within the rounding at the first or second estimate on smooth f, so
 * that 10 samples usually suffice; a caller's step starts it at u0),
 * one-sided from u0/2 (its quotients converge more slowly, so the longer
 * start pays less), evaluated in
 * the order the search takes them.  embedded.cpp extrapolates the last four
 * central quotients (8 samples) or six one-sided ones (f(x) and 6 samples)
 * with fixed weights and judges the estimate: the quotients' differences
 * must show the asymptotic range, and the last extrapolation must have
 * changed the estimate by no more than the samples' rounding (or the
 * caller's tolerance must hold).  That change is one draw of the samples'
 * noise and may be small by chance, so the estimate is also checked against the one a level before, whose samples
 * are half as noisy and which shares only some of them: the two must agree
 * within half their rounding (within their errors, with a tolerance), and
 * the one from the longer steps is returned.  Up to three more halvings are
 * taken while that fails.  With a tolerance, the first estimate alone is
 * returned when its error, the change counted twice, still meets it.  The error is the change, the rounding carried
 * through the weights, and the larger of the two estimates' distance and
 * 16 roundings (a noise above the rounding can still hide in both by
 * chance).  Values that repeat exactly among the samples (a function on a
 * grid, whose quotients converge to nothing) are never accepted, nor is a
 * sample that is not finite.  Otherwise the search runs as it would alone,
 * reading these samples again without evaluating them: the same levels,
 * the same bits, the budget counting each sample once (the search's own
 * test charges a level it reads again as new, harmlessly: the stage runs
 * only where three levels' room is left after the probe).  Not for a caller's
 * noise level (the search lengthens its steps for it) nor where a budget
 * cannot pay for both the stage's first estimate and the search after it
 * (a probe and three levels: 21 evaluations central, 17 one-sided). */
constexpr int first_stage_extra = 3;       /* halvings after the first estimate, at most */
const double first_stage_agree = 0x1p-1;   /* 0.5: two estimates agree within half their rounding */
const double first_stage_hidden = 0x1p+4;  /* 16: roundings a hidden noise may add to the error */
const double first_stage_central = 0x1p-2;  /* 0.25: central starts two halvings below the search's first step */

double Solver::first_stage_step(double u0) const
{
    /* (The caller's step is the longest distance to a sample: from u0.) */
    if (step_cap < HUGE_VAL)
        return u0;
    if (dir != 0)
        return u0 * half;
    /* Central from u0/4 where the budget also pays for the two longer
     * levels the search after it would add (else the search, starting at
     * u0, could run short of its own levels): from u0 otherwise. */
    const int L = kvt_internal::embedded_levels(0);
    return 2 * L + 4 + probe_points + 3 * level_cost() <= budget ? u0 * first_stage_central : u0;
}

bool Solver::first_stage_fits(double u0) const
{
    if (k != 1 || told)
        return false;
    /* The budget pays for the first estimate and for the search after it
     * (its noise probe and three levels): a smaller one is the search's
     * alone, which may need all of it. */
    const int L = kvt_internal::embedded_levels(dir);
    if ((dir == 0 ? 2 * L : L + 1) + probe_points + 3 * level_cost() > budget)
        return false;
    double u = first_stage_step(u0);
    for (int j = 0; j < L; ++j, u = u * half)
        if (!fits(u))
            return false;
    return true;
}

/* The abscissae of the first stage's first L levels, in evaluation order;
 * returns how many. */
int Solver::first_stage_points(double u0, double *t) const
{
    const int L = kvt_internal::embedded_levels(dir);
    int n = 0;
    double u = first_stage_step(u0);
    for (int j = 0; j < L; ++j, u = u * half) {
        if (dir == 0) {
            t[n++] = x - u;
            t[n++] = x + u;
        } else {
            t[n++] = dir > 0 ? x + u : x - u;
            if (j == 0)
                t[n++] = x;
        }
    }
    return n;
}

/* How many of the first n stage points are read before the stage can hand
 * over to the search: all of them where they are the search's own first
 * levels; from the shorter central start only the first two levels (4
 * points), so that a layer fetching points ahead fetches no level that
 * neither the stage nor the search would read. */
int Solver::first_stage_sure(double u0, int n) const
{
    return dir == 0 && first_stage_step(u0) < u0 && n > 4 ? 4 : n;
}

bool Solver::first_stage(double u0, double *result, double *abserr)
{
    double t[memo_size];
    const int n = first_stage_points(u0, t);
    const int sure = first_stage_sure(u0, n);
    if (line && line->prefetch)
        line->prefetch(line->ctx, t, sure);
    const int L = kvt_internal::embedded_levels(dir);
    const int most = L + first_stage_extra;
    const int per_level = dir == 0 ? 2 : 1;
    const bool tol = tol_abs > 0 || tol_rel > 0;
    double D[memo_size], N[memo_size];
    double u = first_stage_step(u0);
    double before = 0, before_error = 0, before_floor = 0;  /* the estimate a level before */
    for (int j = 0; j < most; ++j, u = u * half) {
        if (j < L && 2 * j >= sure && sure < n && line && line->prefetch)
            line->prefetch(line->ctx, t + 2 * j, 2);  /* (central) a level at a time past the sure ones */
        if (j >= L) {
            /* A further level, when it fits and the budget still pays for
             * the search after it (its probe and three levels). */
            if (!fits(u) || evals + per_level + probe_points + 3 * level_cost() > budget)
                return false;
            t[memo_n] = dir == 0 ? x - u : (dir > 0 ? x + u : x - u);
            t[memo_n + 1] = x + u;
            if (line && line->prefetch)
                line->prefetch(line->ctx, t + memo_n, per_level);
        }
        for (int i = memo_n, end = memo_n + (j == 0 ? 2 : per_level); i < end; ++i) {
            const double v = sample(t[i]);
            memo_t[memo_n] = t[i];
            memo_v[memo_n] = v;
            if (equal(t[i], x)) {
                fx = v;
                have_fx = true;
            }
            if (!is_finite(v))
                return false;
            /* A value that repeats exactly one of the two taken before it
             * (the other sample of its level, the one a level before on its
             * side) or f(x): a grid's tread. */
            if ((i >= 1 && bits_of(memo_v[i - 1]) == bits_of(v)) || (i >= 2 && bits_of(memo_v[i - 2]) == bits_of(v)) ||
                (have_fx && !equal(t[i], x) && bits_of(fx) == bits_of(v)))
                return false;
            ++memo_n;
        }
        /* central: (f(x + u) - f(x - u)) / (2u); one-sided: (f(x + dir u) - f(x)) / (dir u). */
        const double hi = dir == 0 ? memo_v[2 * j + 1] : memo_v[j == 0 ? 0 : j + 1];
        const double lo = dir == 0 ? memo_v[2 * j] : fx;
        const double inv = reciprocal_pow2(denominator(u));
        D[j] = (hi - lo) * inv;
        N[j] = (eps * (magnitude(hi) + magnitude(lo))) * magnitude(inv);
        /* Quotients that already fail the asymptotic test (diverging, or a
         * difference exactly 0) leave the rest to the search: further
         * levels would not help, and it may take other steps. */
        if (j + 1 < L) {
            if (j >= 1 && kvt_internal::embedded_range(dir, D, N, j + 1) == 0)
                return false;
            continue;
        }
        const int from = j + 1 - L;
        double value = 0, error = 0, floor = 0;
        const int verdict =
            kvt_internal::embedded_estimate(dir, D + from, N + from, tol_abs, tol_rel, &value, &error, &floor);
        if (verdict < 0)
            return false;
        const bool pass = verdict > 0;
        if (pass && tol && j + 1 == L) {
            /* A tolerance, at the first estimate: its change counted twice
             * and the hidden noise's roundings, within the tolerance. */
            const double err = (error + (error - floor)) + first_stage_hidden * floor;
            if (err <= max2(tol_abs, tol_rel * magnitude(value))) {
                *result = value;
                *abserr = err;
                step_used = u * pow2(L - 1);
                noise_found = 0;
                return true;
            }
        }
        const double moved = magnitude(value - before);
        const bool agree = j >= L && (tol ? moved <= error + before_error
                                          : moved <= first_stage_agree * (floor + before_floor));
        if (pass && agree) {
            /* The returned estimate's own error and rounding. */
            const double hidden = first_stage_hidden * before_floor;
            const double err = before_error + (moved > hidden ? moved : hidden);
            if (!tol || err <= max2(tol_abs, tol_rel * magnitude(before))) {
                *result = before;
                *abserr = err;
                step_used = u * pow2(L);  /* the estimate a level before: its longest step */
                noise_found = 0;
                return true;
            }
        }
        before = value;
        before_error = error;
        before_floor = floor;
    }
    return false;
}

int default_budget(int order, int direction)
{
    /* Twenty levels of new samples, plus f(x), plus three noise probes. */
    const int per_level = (direction == 0 && (order & 1)) ? order + 1 : order;
    return 20 * per_level + 1 + 3 * probe_points;
}

void fill_nan(double *result, double *abserr)
{
    if (result)
        *result = std::numeric_limits<double>::quiet_NaN();
    if (abserr)
        *abserr = std::numeric_limits<double>::quiet_NaN();
}

/* The search's starting state, shared by the search itself and by
 * planned_abscissae: the stencil, the budget, the first unit step u0, and
 * the central stencil turned one-sided where the bounds leave no room.
 * False when the budget cannot pay for one stencil. */
bool setup(Solver &s, double x, const kvt_deriv_options &o, const kvt_internal::Line *line, double *u0_out,
           double *scale_out)
{
    s.line = line;
    s.x = x;
    s.k = o.order;
    s.lower = o.lower;
    s.step_cap = o.step > 0 ? o.step : HUGE_VAL;
    s.upper = o.upper;
    s.tol_abs = o.abs_tol;
    s.tol_rel = o.rel_tol;
    s.budget = o.max_evaluations ? o.max_evaluations : default_budget(o.order, o.direction);
    s.set_direction(o.direction);
    s.told = o.noise_abs > 0 || o.noise_rel > 0;
    s.scale_given = o.scale > 0;
    s.nu_abs = noise_bound * o.noise_abs;
    s.nu_rel = noise_bound * o.noise_rel;
    s.noise_found = o.noise_abs;
    const int smallest = s.level_cost();
    if (s.budget < smallest)
        return false;

    /* The first unit step: the caller's outermost offset over the order,
     * or a share of the scale, rounded down to a power of two. */
    const double mx = magnitude(x);
    const double scale = o.scale > 0 ? o.scale : (mx > 1.0 ? mx : 1.0);
    double u0 = o.step > 0 ? pow2_floor(o.step / static_cast<double>(o.order))
                           : pow2_floor(scale * (o.order == 1 ? first_step : first_step_higher));
    if (!(u0 >= 0x1p-1022))
        u0 = 0x1p-1022;  /* a scale so small that its share is subnormal (a step's is refused) */

    if (o.direction == 0) {
        /* A central stencil needs room on both sides; where the bounds
         * leave it almost none, sample on the roomier side instead. */
        const double uc = s.fitted(u0);
        /* A line's search reaches 32 halvings (next_fit): a central room
         * beyond them turns the stencil one-sided too. */
        const double share = line && line->fits ? min_line_room : min_central_room;
        if (!(uc >= u0 * share)) {
            s.set_direction(1);
            const double uu = s.fitted(u0);
            s.set_direction(-1);
            const double ud = s.fitted(u0);
            s.set_direction(uu >= ud ? 1 : -1);
        }
    }
    *u0_out = u0;
    *scale_out = scale;
    return true;
}

} // namespace

namespace kvt_internal {

/* Every comparison is written so that a NaN fails it. */
int invalid_argument(double x, const kvt_deriv_options &o)
{
    if (const int record = invalid_record(o))
        return record;
    if (!(o.order >= 1 && o.order <= max_order))
        return KVT_DERIV_ARG_ORDER;
    if (!(o.lower < o.upper))
        return KVT_DERIV_ARG_BOUNDS;
    if (!(is_finite(x) && x >= o.lower && x <= o.upper))
        return KVT_DERIV_ARG_X;
    /* A step whose share of an offset, step / order, is not a normal
     * double: no stencil within it has a quotient that can be formed. */
    if (o.step > 0 && !(o.step / static_cast<double>(o.order) >= 0x1p-1022))
        return KVT_DERIV_ARG_STEP;
    return invalid_common_option(o);
}

int adaptive(const kvt_function *f, double x, const kvt_deriv_options *options, const Line *line,
             double *result, double *abserr)
{
    double noise, step;
    return adaptive_found(f, x, options, line, result, abserr, &noise, &step);
}

int adaptive_found(const kvt_function *f, double x, const kvt_deriv_options *options, const Line *line,
                   double *result, double *abserr, double *noise_out, double *step_out)
{
    *noise_out = 0;
    *step_out = 0;
    const kvt_deriv_options &o = *options;

    int bad = !f || !f->function ? KVT_DERIV_ARG_FUNCTION
              : !result || !abserr ? KVT_DERIV_ARG_OUTPUT
                                   : invalid_argument(x, o);
    Solver s;
    s.f = f;
    double u0 = 0, scale = 0;
    if (bad == KVT_DERIV_ARG_NONE && !setup(s, x, o, line, &u0, &scale))
        bad = KVT_DERIV_ARG_BUDGET;
    if (bad != KVT_DERIV_ARG_NONE) {
        fill_nan(result, abserr);
        if (!line) /* a layer that drives lines reports for itself */
            report_invalid(o, bad, 0);
        return KVT_DERIV_EINVAL;
    }

    /* A call of its own reports progress after each evaluation (a layer
     * that drives lines meters its own evaluations); a search that had an
     * evaluation refused returns NaN. */
    Meter meter;
    if (!line) {
        meter.start(o, s.budget, 1, s.budget);
        s.meter = &meter;
    }
    double r, e;
    const bool staged = !(line && line->search_only) && s.first_stage_fits(u0);
    int status = staged && s.first_stage(u0, &r, &e) ? KVT_DERIV_OK
                                                                      : s.solve(u0, scale, true, &r, &e);
    if (meter.refused())
        r = e = std::numeric_limits<double>::quiet_NaN();
    meter.entry();
    meter.last();
    status = meter.status(status);
    *result = r;
    *abserr = e;
    double noise = s.noise_found;
    if (s.told && o.noise_rel > 0 && s.have_fx)
        noise = noise + o.noise_rel * magnitude(s.fx);
    *noise_out = noise;
    *step_out = s.step_used;
    if (!line)
        report_done(o, status, meter.p.done, noise, s.step_used, s.step_held ? KVT_DERIV_REPORT_STEP_HELD : 0);
    return status;
}

int planned_abscissae(double x, const kvt_deriv_options *options, const Line *line, int levels, double *t,
                      int capacity)
{
    Solver s;
    s.f = nullptr;
    double u0, scale;
    if (!setup(s, x, *options, line, &u0, &scale))
        return 0;
    /* The first noise probe, then the levels run() forms while no sample
     * is non-finite and the quotients converge: the next fitting step of
     * u0 2^-q each time, in the order a level evaluates, x itself once,
     * within the budget. */
    int count = 0, evals = 0, q = 0;
    bool have_x = false;
    if (!(line && line->search_only) && s.first_stage_fits(u0)) {
        /* The first stage's samples it reads in any case (the search's
         * first levels, or the first two of the shorter central start),
         * without the probe. */
        double ts[2 * KVT_DERIV_MAX_ORDER + 16];
        const int n = s.first_stage_sure(u0, s.first_stage_points(u0, ts));
        for (int i = 0; i < n && count < capacity; ++i)
            t[count++] = ts[i];
        return count;
    }
    if (probe_points + 3 * s.level_cost() <= s.budget) {
        const double delta = first_probe_spacing(s, scale);
        if (delta > 0 && probe_points <= capacity) {
            for (int i = 0; i < probe_points; ++i) {
                const int m_i = probe_offset(s.dir, i);
                t[count++] = m_i == 0 ? x : x + static_cast<double>(m_i) * delta;
                have_x = have_x || m_i == 0;
            }
            evals += probe_points;
        }
    }
    for (int level = 0; level < levels; ++level) {
        double u = 0;
        const bool fit = s.next_fit(u0, &q, &u);
        const int cost = s.uses_x() && !have_x ? s.k + 1 : (s.uses_x() ? s.k : s.k + 1);
        if (!fit || evals + cost > s.budget || count + cost > capacity)
            break;
        u = s.actual(u);
        for (int n = 0; n <= s.k; ++n) {
            const int i = s.order_of_eval[n];
            if (s.m[i] == 0) {
                if (!have_x)
                    t[count++] = x;
                have_x = true;
            } else {
                t[count++] = x + static_cast<double>(s.m[i]) * u;
            }
        }
        evals += cost;
        ++q;
    }
    return count;
}

} // namespace kvt_internal

extern "C" {

int kvt_deriv_default_evaluations(int order, int direction)
{
    if (order == 0) /* as in the options: 0 means the default order, 1 */
        order = 1;
    if (order < 1 || order > max_order || direction < -1 || direction > 1)
        return 0;
    return default_budget(order, direction);
}

int kvt_deriv_adaptive(const kvt_function *f, double x, const kvt_deriv_options *options,
                       double *result, double *abserr)
{
    const kvt_deriv_options o = kvt_internal::resolve_options(options);
    return kvt_internal::adaptive(f, x, &o, nullptr, result, abserr);
}

const char *kvt_deriv_strerror(int status)
{
    switch (status) {
    case KVT_DERIV_OK: return "success";
    case KVT_DERIV_EINVAL: return "invalid argument: nothing was evaluated";
    case KVT_DERIV_ETOL: return "tolerance not reached within the evaluation budget";
    case KVT_DERIV_EDOMAIN: return "no finite samples of the function around x";
    case KVT_DERIV_ESTOPPED: return "stopped by the progress callback: finished entries kept";
    default: return "unknown status";
    }
}

} /* extern "C" */

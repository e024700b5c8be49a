// SPDX-License-Identifier: MIT
/*
 * stencil.cpp - KVT_DERIV_METHOD_AUTO for Jacobians and gradients: per
 * variable the cheapest embedded stencil whose measured error meets the
 * tolerance, the adaptive search for the values of f where it does not,
 * and the caller's state (kvt_deriv_state) carried from call to call.
 *
 * Embedded stencils.  From f(x +- h e_j) and f(x +- 2h e_j), a = f(x+h) -
 * f(x-h) and b = f(x+2h) - f(x-2h) give two estimates of different orders:
 *   D2 = a / 2h                      (order 2)
 *   D4 = (8a - b) / 12h              (order 4)
 * |D4 - D2| is the truncation of D2, and bounds that of D4 while h is in
 * the asymptotic range; the rounding of the samples (2^-52 per unit of
 * their magnitudes, with D4's weights 8/12 and 1/12) and the caller's
 * noise, if given, over h are added.  An entry is accepted when that sum
 * meets max(abs_tol, rel_tol |D4|), or when its samples are exactly equal
 * (a = b = 0: f does not move with x_j); the entries not accepted are
 * searched for by the adaptive method along x_j, as METHOD_ADAPTIVE does,
 * with the caller's tolerances.
 *
 * Linear variables.  When every value of f has b - 2a (the odd part
 * beyond the first power, 2 h^3 f''') and (f(x+2h) + f(x-2h)) - (f(x+h) +
 * f(x-h)) (the even part, 3 h^2 f'') below 2^-30 of |b| + 2|a|, the
 * variable is found linear at that step.  A state that says so lets the
 * next call take f(x +- h) alone: D2 is accepted when the second
 * difference f(x+h) + f(x-h) - 2 f(x) stays below 2^-30 |a| (f'' is still
 * negligible) and the rounding plus the state's measured truncation
 * (values[4j + 1] h^2) and the second difference over h (the noise, as
 * measured now) meets the tolerance; otherwise the samples at
 * +- 2h are added and the variable is treated as above.  f(x) is then
 * evaluated once a call (options->fx stands for it when given).
 *
 * Steps kept.  A variable whose stencil was accepted in the last call is
 * verified at half its step with three samples and f(x): x - h/2, x + h/2
 * and x + h give, with f(x), the order-3 slope D3 and D2, and |D3 - D2|
 * as its estimate; when an entry misses, the samples at x - h and x +- 2h
 * are added (x + h is reused) and the variable is treated as above.  A
 * variable whose entries were searched for starts the next call with its
 * step shortened by the power of two that would have brought their
 * truncation (~ h^2) within a quarter of the tolerance.
 *
 * Costs per variable: 2 samples (linear, kept), 3 (kept), 4 (fresh, or a
 * kept step that misses: 4 or 5 in all), plus the adaptive search for the
 * values of f whose stencil misses; f(x) once a call for the kept paths.
 *
 * Every line is one IEEE double operation in the order written; the
 * multivariate layer's helpers (lines.hpp) place the samples exactly at
 * their offsets (fits), and the work array is the caller's.
 */

#include "lines.hpp"

namespace kvt_lines {

namespace {

/* The first step of a variable without a state: this times the largest
 * power of two <= its scale (the fixed rules' scale: |x_j| with a floor
 * of 2^-10, 1 at x_j = 0, or the caller's); near eps^(1/5), where D4's
 * truncation and rounding balance. */
const double auto_step = 0x1p-12;      /* 2.44140625e-04 */
/* The tolerance when both rel_tol and abs_tol are 0: the relative error
 * D2's truncation bounds.  D4 itself is usually far more accurate (the
 * estimate is conservative by about a factor (h / scale)^-2). */
const double auto_rel_tol = 0x1p-20;   /* 9.5367431640625e-07 */
/* The share of |b| + 2|a| below which the odd and even parts beyond the
 * first power count as none: the variable is linear at this step. */
const double linear_share = 0x1p-30;   /* 9.313225746154785e-10 */

/* values[4j + 3]: what the last call did for variable j. */
const double kind_fresh = 0.0, kind_stencil = 1.0, kind_linear = 2.0, kind_searched = 3.0;
constexpr std::size_t per_variable = 4;

/* f at x with x_j = t[k], k < count, into out (m values a point). */
void sample(Problem &P, std::size_t j, const double *t, std::size_t count, double *out)
{
    const std::size_t n = P.n, m = P.m;
    if (P.batch()) {
        double *sx = P.at(P.L.stage_x);
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t c = 0; c < n; ++c)
                sx[k * n + c] = P.x[c];
            sx[k * n + j] = t[k];
        }
        P.many(count, sx, out);
        return;
    }
    double *xw = P.at(P.L.xw);
    for (std::size_t k = 0; k < count; ++k) {
        xw[j] = t[k];
        P.one(xw, out + k * m);
    }
    xw[j] = P.x[j];
    P.meter.flush();
}

struct Auto {
    Problem &P;
    double *J, *E;
    double *f0;     /* f(x), once have_f0 */
    bool have_f0;
    double *v;      /* the stencil's samples: f(x+h), f(x-h), f(x+2h), f(x-2h), m each;
                       then three()'s, 3m */
    double abs_tol, rel_tol;  /* the stencils' tolerance */

    double tolerance(double value) const { return max2(abs_tol, rel_tol * magnitude(value)); }
    double noise(double big) const { return max2(P.o->noise_abs, P.o->noise_rel * big); }
    void put(std::size_t i, std::size_t j, double value, double err)
    {
        J[i * P.n + j] = value;
        if (E)
            E[i * P.n + j] = err;
    }

    /* x_j +- h and +- 2h are exact and inside the bounds. */
    bool fits4(std::size_t j, double h) const
    {
        const double xj = P.x[j], lo = P.lower(j), hi = P.upper(j);
        return fits(xj, h, lo, hi) && fits(xj, -h, lo, hi) && fits(xj, 2.0 * h, lo, hi) &&
               fits(xj, -(2.0 * h), lo, hi);
    }

    /* The step of variable j: the state's, when its stencil fits (no longer
     * than half the caller's step), else the first step halved until it
     * fits, at most central_shrinks times; 0 when nothing fits or samples
     * must stay on one side (direction != 0). */
    double step(std::size_t j, double prior) const
    {
        if (P.o->direction != 0)
            return 0;
        const bool given = P.o->step > 0;
        const double cap = given ? pow2_floor(P.o->step) * 0.5 : inf;
        if (prior > 0) {
            double c = pow2_floor(prior);
            c = c <= cap ? c : cap;
            if (c >= smallest_normal && fits4(j, c))
                return c;
        }
        double c = given ? cap : pow2_floor(P.fixed_scale(j, 1)) * auto_step;
        if (!(c >= smallest_normal))
            c = smallest_normal;
        for (int i = 0; i <= central_shrinks; ++i, c = c * 0.5)
            if (fits4(j, c))
                return c;
        return 0;
    }

    /* f(x), once a call: options->fx when given. */
    void center()
    {
        if (have_f0)
            return;
        if (P.o->fx)
            for (std::size_t i = 0; i < P.m; ++i)
                f0[i] = P.o->fx[i];
        else
            P.one(P.x, f0);
        have_f0 = true;
    }

    /* The quick path of a variable found linear: f(x +- h) and f(x).  True
     * when every entry is accepted (then written). */
    bool linear(std::size_t j, double h, double curvature, double *noise_out)
    {
        const std::size_t m = P.m;
        center();
        const double t[2] = {P.x[j] + h, P.x[j] - h};
        sample(P, j, t, 2, v);
        if (P.meter.refused())
            return false;
        const double h2 = h + h, trunc = curvature * (h * h);
        double most = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const double f1 = v[i], fm1 = v[m + i], c = f0[i];
            const double a = f1 - fm1;
            const double d = a / h2;
            const double even = (f1 - c) + (fm1 - c);
            const double nz = noise(max2(magnitude(f1), magnitude(fm1)));
            const double rounding = ((magnitude(f1) + magnitude(fm1)) * eps + 2.0 * nz) / h2;
            const double err = (rounding + trunc) + magnitude(even) / h;
            const bool ok = is_finite(d) && is_finite(err) && magnitude(even) <= linear_share * magnitude(a) &&
                            (err <= tolerance(d) || equal(a, 0.0));
            if (!ok)
                return false;
            most = max2(most, nz);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const double f1 = v[i], fm1 = v[m + i], c = f0[i];
            const double d = (f1 - fm1) / h2;
            const double even = (f1 - c) + (fm1 - c);
            const double nz = noise(max2(magnitude(f1), magnitude(fm1)));
            const double rounding = ((magnitude(f1) + magnitude(fm1)) * eps + 2.0 * nz) / h2;
            put(i, j, d, (rounding + trunc) + magnitude(even) / h);
        }
        *noise_out = most;
        return true;
    }

    /* A step verified with three samples and f(x), into u (3m): at -h, 0,
     * h, 2h the cubic's slope D3 = (6 f(x+h) - 3 f(x) - 2 f(x-h) - f(x+2h))
     * / 6h (order 3) and D2 = (f(x+h) - f(x-h)) / 2h; |D3 - D2| is D2's
     * truncation and bounds D3's.  True when every entry is accepted (then
     * written); *linear_out: the odd and even parts beyond the first power
     * (the third and second differences) were below linear_share. */
    bool three(std::size_t j, double h, double *u, double *noise_out, double *curvature_out, bool *linear_out)
    {
        const std::size_t m = P.m;
        center();
        const double t[3] = {P.x[j] + h, P.x[j] - h, P.x[j] + 2.0 * h};
        sample(P, j, t, 3, u);
        if (P.meter.refused())
            return false;
        const double h2 = h + h, h6 = 6.0 * h;
        double most = 0, curvature = 0;
        bool lin = true;
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < m; ++i) {
                const double f1 = u[i], fm1 = u[m + i], f2 = u[2 * m + i], c = f0[i];
                const double a = f1 - fm1;
                const double d2 = a / h2;
                const double d3 = (((6.0 * f1 - 3.0 * c) - 2.0 * fm1) - f2) / h6;
                const double trunc = magnitude(d3 - d2);
                const double weighted =
                    ((6.0 * magnitude(f1) + 3.0 * magnitude(c)) + 2.0 * magnitude(fm1)) + magnitude(f2);
                const double nz = noise(max2(max2(magnitude(f1), magnitude(fm1)), max2(magnitude(f2), magnitude(c))));
                const double rounding = (weighted * eps + 12.0 * nz) / h6;
                const double err = trunc + rounding;
                if (pass == 0) {
                    const bool flat = equal(f1, c) && equal(fm1, c) && equal(f2, c);
                    if (!(is_finite(d3) && is_finite(err) && (err <= tolerance(d3) || flat)))
                        return false;
                    const double up = f1 - c, down = c - fm1;
                    const double even = up - down;
                    const double odd = ((f2 - f1) - up) - even;
                    const double both = 2.0 * (magnitude(f2 - c) + magnitude(a));
                    lin = lin && magnitude(even) <= linear_share * both && magnitude(odd) <= linear_share * both;
                    most = max2(most, nz);
                    const double q = (trunc / h) / h;
                    curvature = is_finite(q) ? max2(curvature, q) : curvature;
                } else {
                    put(i, j, d3, err);
                }
            }
        *noise_out = most;
        *curvature_out = curvature;
        *linear_out = lin;
        return true;
    }

    /* Variable j; prior: its state (4 values) or NULL; after: what the
     * state becomes (written by the caller unless the call was stopped). */
    void variable(std::size_t j, const double *prior, double after[per_variable])
    {
        const std::size_t m = P.m;
        const double prior_step = prior ? prior[0] : 0.0, prior_curvature = prior ? prior[1] : 0.0;
        const double prior_kind = prior ? prior[3] : kind_fresh;
        const double h = step(j, prior_step);
        after[0] = after[1] = after[2] = 0.0;
        after[3] = kind_fresh;
        std::size_t accepted = 0;
        /* The factor (a power of two) that would bring the truncation of the
         * entries missing the tolerance within a quarter of it. */
        double shrink = 1.0;
        if (h > 0) {
            std::size_t have = 0;  /* samples in hand: +h, -h, +2h, -2h in that order */
            if (equal(prior_kind, kind_linear)) {
                double nz = 0;
                if (linear(j, h, prior_curvature, &nz)) {
                    P.step = max2(P.step, h);
                    P.noise = max2(P.noise, nz);
                    after[0] = h;
                    after[1] = prior_curvature;
                    after[2] = nz;
                    after[3] = kind_linear;
                    P.meter.entry(kvt_internal::saturated_long(m));
                    return;
                }
                have = 2;
            } else if (equal(prior_kind, kind_stencil) && fits4(j, h * 0.5)) {
                /* At half the step (order 3 wants a shorter one than order
                 * 4): x +- h/2 and x + h, the last the full stencil's first
                 * sample should these miss. */
                double nz = 0, curvature = 0;
                bool lin = false;
                if (three(j, h * 0.5, v + 4 * m, &nz, &curvature, &lin)) {
                    P.step = max2(P.step, h);
                    P.noise = max2(P.noise, nz);
                    after[0] = h;
                    after[1] = curvature;
                    after[2] = nz;
                    after[3] = lin ? kind_linear : kind_stencil;
                    P.meter.entry(kvt_internal::saturated_long(m));
                    return;
                }
                for (std::size_t i = 0; i < m; ++i)
                    v[i] = v[6 * m + i];  /* f(x + h) */
                have = 1;
            }
            /* The full stencil, reusing the samples in hand. */
            const double xj = P.x[j];
            const double t[4] = {xj + h, xj - h, xj + 2.0 * h, xj - 2.0 * h};
            sample(P, j, t + have, 4 - have, v + have * m);
            const double h2 = h + h, h12 = 12.0 * h;
            double curvature = 0, most_noise = 0;
            bool all_linear = true;
            for (std::size_t i = 0; i < m; ++i) {
                const double f1 = v[i], fm1 = v[m + i], f2 = v[2 * m + i], fm2 = v[3 * m + i];
                const double a = f1 - fm1, b = f2 - fm2;
                const double d2 = a / h2;
                const double d4 = (8.0 * a - b) / h12;
                const double trunc = magnitude(d4 - d2);
                const double inner = magnitude(f1) + magnitude(fm1), outer = magnitude(f2) + magnitude(fm2);
                const double nz = noise(max2(max2(magnitude(f1), magnitude(fm1)), max2(magnitude(f2), magnitude(fm2))));
                const double rounding = ((8.0 * inner + outer) * eps + 18.0 * nz) / h12;
                const double err = trunc + rounding;
                const double both = magnitude(b) + 2.0 * magnitude(a);
                const bool odd_none = magnitude(b - 2.0 * a) <= linear_share * both;
                const bool even_none = magnitude((f2 + fm2) - (f1 + fm1)) <= linear_share * both;
                const bool finite = is_finite(d4) && is_finite(err);
                all_linear = all_linear && finite && odd_none && even_none;
                const double tol = tolerance(d4);
                if (finite && !P.meter.refused() && (err <= tol || (equal(a, 0.0) && equal(b, 0.0)))) {
                    put(i, j, d4, err);
                    ++accepted;
                    most_noise = max2(most_noise, nz);
                    const double q = (trunc / h) / h;
                    curvature = is_finite(q) ? max2(curvature, q) : curvature;
                } else {
                    J[i * P.n + j] = qnan;  /* searched for below */
                    /* Truncation-bound: a shorter step meets the tolerance
                     * (trunc ~ h^2), down to 2^-20 of this one. */
                    if (finite && trunc > rounding)
                        while (shrink > 0x1p-20 && (trunc * (shrink * shrink)) * 4.0 > tol)
                            shrink = shrink * 0.5;
                }
            }
            P.meter.entry(kvt_internal::saturated_long(accepted));
            P.step = max2(P.step, 2.0 * h);
            P.noise = max2(P.noise, most_noise);
            after[0] = h;
            after[1] = curvature;
            after[2] = most_noise;
            after[3] = all_linear && accepted == m ? kind_linear : kind_stencil;
            if (accepted == m)
                return;
        } else {
            for (std::size_t i = 0; i < m; ++i)
                J[i * P.n + j] = qnan;
        }
        /* The entries not accepted: the adaptive search along x_j, as
         * METHOD_ADAPTIVE does, its samples shared by the values of f. */
        double searched_noise = 0;
        for_lines(
            P, 1, 1, &have_f0, [j](std::size_t, LineSearch &s) { s.j = j; },
            [&](std::size_t, LineSearch &s) {
                for (std::size_t i = 0; i < m; ++i) {
                    if (is_finite(J[i * P.n + j]))  /* accepted above */
                        continue;
                    s.out = i;
                    const double keep_noise = P.noise;
                    P.noise = 0;
                    double value, err;
                    const int st = s.search(1, &value, &err);
                    searched_noise = max2(searched_noise, P.noise);
                    P.noise = max2(keep_noise, P.noise);
                    put(i, j, value, err);
                    P.worst(st);
                }
            });
        /* The search placed its points in xw: x again for the stencils. */
        for (std::size_t c = 0; c < P.n; ++c)
            P.at(P.L.xw)[c] = P.x[c];
        /* The next call tries the stencil again, at the step that would
         * have met the tolerance. */
        const double next = after[0] * shrink;
        after[0] = next >= smallest_normal ? next : 0.0;
        after[2] = max2(after[2], searched_noise);
        after[3] = kind_searched;
    }
};

} // namespace

int invalid_state(const kvt_deriv_options &o, std::size_t n, std::size_t *index)
{
    const kvt_deriv_state *s = o.state;
    *index = 0;
    if (!s)
        return KVT_DERIV_ARG_NONE;
    if (!s->values || s->n != n)
        return KVT_DERIV_ARG_STATE;
    for (std::size_t j = 0; j < n; ++j) {
        const double *v = s->values + per_variable * j;
        *index = j;
        for (std::size_t k = 0; k < 3; ++k)
            if (!(v[k] >= 0 && is_finite(v[k])))
                return KVT_DERIV_ARG_STATE;
        if (!(equal(v[3], kind_fresh) || equal(v[3], kind_stencil) || equal(v[3], kind_linear) ||
              equal(v[3], kind_searched)))
            return KVT_DERIV_ARG_STATE;
    }
    *index = 0;
    return KVT_DERIV_ARG_NONE;
}

void jacobian_auto(Problem &P, double *J, double *E)
{
    const std::size_t n = P.n, m = P.m;
    /* The stencils' tolerance: the caller's, or auto_rel_tol when both are
     * 0.  The searches run with the caller's own (both 0: as accurate as
     * the budget allows, ADAPTIVE's meaning), so that an entry the stencil
     * could not settle is not refused for a tolerance the caller never
     * asked for (an exact 0 never meets a relative one). */
    Auto A{P, J, E, P.at(P.L.f0), false, P.at(P.L.coef), P.o->abs_tol, P.o->rel_tol};
    if (!(A.abs_tol > 0) && !(A.rel_tol > 0))
        A.rel_tol = auto_rel_tol;
    const kvt_deriv_options &in_force = *P.o;

    /* Progress: at most f(x), four samples a variable and a search for
     * every entry; an entry's share of what is left is at most a search
     * and its variable's stencil and f(x). */
    const long budget = search_budget(in_force, 1);
    const long per_entry = budget > LONG_MAX - 5 ? LONG_MAX : budget + 5;
    const long entries = kvt_internal::saturated_long(mul(n, m));
    P.meter.start(in_force, kvt_internal::saturated_product(per_entry, entries), entries, per_entry);

    kvt_deriv_state *state = in_force.state;
    for (std::size_t j = 0; j < n; ++j) {
        double *prior = state ? state->values + per_variable * j : nullptr;
        double after[per_variable];
        A.variable(j, prior, after);
        if (prior && !P.meter.refused())
            for (std::size_t k = 0; k < per_variable; ++k)
                prior[k] = after[k];
    }
}

} // namespace kvt_lines

extern "C" size_t kvt_deriv_state_size(size_t n)
{
    return kvt_lines::mul(kvt_lines::per_variable, n);
}

// SPDX-License-Identifier: MIT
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

#include "lines.hpp"
#include "measured_errors.hpp"


namespace {

using namespace kvt_lines;

/* f at count points, each x with up to two coordinates set: point k's
 * are list[4k] (as a double; n: none) at list[4k + 1] and list[4k + 2] at
 * list[4k + 3], their values x_c + offset (point()'s arithmetic), into out
 * (m values a point).  With a batch function the points are written into
 * the stage for one call; without one, two copies of x take turns: point
 * k + 1 is written into the other copy before f reads point k, so that f
 * never reads a coordinate stored just before the call (a wide load of a
 * value still in the store buffer waits for it).  The copies are xw and
 * the stage's first row; they hold x before the call (start_copies) and
 * after it, so that the blocks of one call share them. */
/* A coordinate kept in the list (an integer below 2^53): through a signed
 * conversion, one instruction where an unsigned one takes a branch. */
inline std::size_t index_of(double c) { return static_cast<std::size_t>(static_cast<long long>(c)); }

void start_copies(Problem &P)
{
    if (P.batch())
        return;
    double *xw = P.at(P.L.xw), *other = P.at(P.L.stage_x);
    for (std::size_t c = 0; c < P.n; ++c)
        xw[c] = other[c] = P.x[c];
}

void evaluate_list(Problem &P, std::size_t count, const double *list, double *out)
{
    const std::size_t n = P.n;
    auto set = [n](double *p, const double *at) {
        const std::size_t c1 = index_of(at[0]), c2 = index_of(at[2]);
        if (c1 < n)
            p[c1] = at[1];
        if (c2 < n)
            p[c2] = at[3];
    };
    auto reset = [n, &P](double *p, const double *at) {
        const std::size_t c1 = index_of(at[0]), c2 = index_of(at[2]);
        if (c1 < n)
            p[c1] = P.x[c1];
        if (c2 < n)
            p[c2] = P.x[c2];
    };
    if (P.batch()) {
        double *sx = P.at(P.L.stage_x);
        for (std::size_t k = 0; k < count; ++k) {
            double *p = sx + k * n;
            for (std::size_t c = 0; c < n; ++c)
                p[c] = P.x[c];
            set(p, list + 4 * k);
        }
        P.many(count, sx, out);
        return;
    }
    double *copy[2] = {P.at(P.L.xw), P.at(P.L.stage_x)};
    if (count > 0)
        set(copy[0], list);
    for (std::size_t k = 0; k < count; ++k) {
        if (k + 1 < count) {
            double *next = copy[(k + 1) & 1];
            if (k >= 1)
                reset(next, list + 4 * (k - 1));
            set(next, list + 4 * (k + 1));
        }
        P.one(copy[k & 1], out + k * P.m);
    }
    /* x again in both copies. */
    if (count >= 2)
        reset(copy[count & 1], list + 4 * (count - 2));
    if (count >= 1)
        reset(copy[(count - 1) & 1], list + 4 * (count - 1));
}

/* A row pass is compiled on its own, so that its loop is vectorized alone. */
#if defined(__GNUC__)
#define KVT_ROW_PASS __attribute__((noinline)) static
#else
#define KVT_ROW_PASS static
#endif

/* rows rows of a uniform block of cols columns of a Jacobian (row i:
 * values d[i ld ..], errors e[i ld ..]), entry (i, j) from column j's
 * samples (v[j stride + i], and for CENTRAL v[j stride + m + i]; FORWARD:
 * f0[i]) and coefficients: first_column's formulas (central: form 0,
 * forward: form 2), the same operations in the same order.  True when
 * every value and error is finite: with finite positive coefficients a
 * non-finite value always makes its error non-finite too (an infinite
 * value an infinite error; a NaN value comes from a NaN or infinite
 * sample, whose magnitude is in the rounding term), so the errors alone
 * tell.  The OR of their (e - e), +0 or NaN, has no order: the loop may
 * run in SIMD lanes.  d and e are the caller's J and E (or scratch of
 * their own), which must not overlap each other or the work array: they
 * overlap nothing the loop reads. */
KVT_ROW_PASS bool central_rows(const double *v, std::size_t m, std::size_t stride, const double *inv,
                               const double *tr, const double *inv_scale, std::size_t cols, std::size_t ld,
                               std::size_t rows, double *__restrict d, double *__restrict e)
{
    std::uint64_t check = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double *f1 = v + i, *f2 = v + m + i;
        double *di = d + i * ld, *ei = e + i * ld;
        for (std::size_t j = 0; j < cols; ++j) {
            const double a = f1[j * stride], b = f2[j * stride];
            const double dj = (a - b) * inv[j];
            const double rounding = ((std::fabs(a) + std::fabs(b)) * eps) * inv[j];
            const double big = max2(std::fabs(a), std::fabs(b));
            const double ej = rounding + tr[j] * max2(std::fabs(dj), big * inv_scale[j]);
            di[j] = dj;
            ei[j] = ej;
            check |= kvt_internal::bits_of(ej - ej);
        }
    }
    return check == 0;
}

KVT_ROW_PASS bool forward_rows(const double *f0, const double *v, std::size_t stride, const double *inv,
                               const double *inv_h, const double *tr, const double *inv_scale, std::size_t cols,
                               std::size_t ld, std::size_t rows, double *__restrict d, double *__restrict e)
{
    std::uint64_t check = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double a = f0[i], abs_a = std::fabs(a);
        const double *f1 = v + i;
        double *di = d + i * ld, *ei = e + i * ld;
        for (std::size_t j = 0; j < cols; ++j) {
            const double b = f1[j * stride];
            const double dj = (b - a) * inv[j];
            const double rounding = ((std::fabs(b) + abs_a) * eps) * inv_h[j];
            const double big = max2(abs_a, std::fabs(b));
            const double ej = rounding + tr[j] * max2(std::fabs(dj), big * inv_scale[j]);
            di[j] = dj;
            ei[j] = ej;
            check |= kvt_internal::bits_of(ej - ej);
        }
    }
    return check == 0;
}

/* The Jacobian (or gradient) by CENTRAL or FORWARD, in blocks of
 * L.block variables (layout).  f(x) first when needed, then block by
 * block: the block's points in order (per variable its one or two) into
 * the stage, with a batch function in one call, else one by one; then its
 * entries, straight into their places in J and E: row by row in one pass
 * when every column of the block has its samples and one form (each row's
 * segment of the block is contiguous), else column by column. */
void jacobian_fixed(Problem &P, double *J, double *E)
{
    const bool central = P.o->method == KVT_DERIV_METHOD_CENTRAL;
    double *plan = P.at(P.L.plan);
    plan_all(P, plan, central ? step_central : step_forward, central, central, 1);
    const std::size_t n = P.n, m = P.m, width = P.L.block;
    const std::size_t per = central ? 2 : 1;
    /* With errors asked for, they are measured: f(x) and one more sample
     * per variable, listed after the block's own (see measured_row). */
    const bool measure = E != nullptr;
    auto extra = [&](std::size_t j) {
        return measure ? extra_offset(plan + 3 * j, P.x[j], P.lower(j), P.upper(j))
                       : 0.0;
    };
    P.modelled = !measure;
    double *grid_q = P.at(P.L.fa), *grid_stair = P.at(P.L.fb);
    if (measure)
        for (std::size_t i = 0; i < m; ++i) {
            grid_q[i] = inf;
            grid_stair[i] = 0;
        }

    /* Whether f(x) is needed (always for FORWARD, unless options->fx stands
     * for it; for CENTRAL only when some variable is one-sided), and the
     * count of the points: here for the variables after the first block,
     * the first block's as it is listed. */
    bool need_f0 = !central || measure, one_sided_later = false;
    std::size_t count = 0;
    for (std::size_t j = width; j < n; ++j)
        if (plan[3 * j] > 0) {
            count += per + (equal(extra(j), 0.0) ? 0 : 1);
            need_f0 = need_f0 || !(plan[3 * j + 2] > 0.5);
            one_sided_later = one_sided_later || !(plan[3 * j + 2] > 0.5);
        }
    const double *f0 = nullptr;
    bool eval_f0 = false;

    /* A block's coefficients of each column's formula (first_column's,
     * used when the block is uniform), a row of errors, its points (f(x)'s
     * before them); f(x)'s values lead the stage, the block's follow. */
    double *inv = P.at(P.L.coef), *inv_h = inv + width, *tr = inv_h + width, *inv_scale = tr + width;
    double *row_e = inv_scale + width;
    double *list = row_e + width + 4;
    double *sf = P.at(P.L.stage_f);
    const double *v0 = sf + m;
    const double none = static_cast<double>(n);
    const bool tol = P.o->abs_tol > 0 || P.o->rel_tol > 0;
    double *ce = P.at(P.L.tmp2);
    start_copies(P);

    for (std::size_t j0 = 0; j0 < n; j0 += width) {
        const std::size_t cols = n - j0 < width ? n - j0 : width;
        bool uniform = true, one_sided = false;
        std::size_t points = 0;
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t j = j0 + c;
            const double h = plan[3 * j], side = plan[3 * j + 1];
            if (!(h > 0)) {
                uniform = false;
                continue;
            }
            const bool pair = plan[3 * j + 2] > 0.5;
            one_sided = one_sided || !pair;
            uniform = uniform && (!central || pair);
            const double cj = static_cast<double>(j);
            double *at = list + 4 * points;
            at[0] = cj;
            at[1] = P.x[j] + (pair ? h : side * h);
            at[2] = none;
            at[3] = 0;
            ++points;
            if (central) {
                at[4] = cj;
                at[5] = P.x[j] + (pair ? -h : 2.0 * (side * h));
                at[6] = none;
                at[7] = 0;
                ++points;
            }
            const double scale = P.fixed_scale(j, 1);
            const double q = h / scale;
            inv_scale[c] = 1.0 / scale;
            /* h is a power of two: its inverses without a division when
             * they are normal (the same bits). */
            if (central) {
                const double h2 = h + h;
                if (!inverse_pow2(h2, inv + c))
                    inv[c] = 1.0 / h2;
                tr[c] = (q * q) * sixth;
            } else {
                const double sh = side * h;
                if (!inverse_pow2(sh, inv + c))
                    inv[c] = 1.0 / sh;
                if (!inverse_pow2(h, inv_h + c))
                    inv_h[c] = 1.0 / h;
                tr[c] = q * 0.5;
            }
        }
        /* The extra samples that measure the errors, after the block's own. */
        const std::size_t own = points;
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t j = j0 + c;
            const double off = extra(j);
            if (equal(off, 0.0))
                continue;
            double *at = list + 4 * points;
            at[0] = static_cast<double>(j);
            at[1] = P.x[j] + off;
            at[2] = none;
            at[3] = 0;
            ++points;
        }
        if (j0 == 0) {
            need_f0 = need_f0 || one_sided;
            /* options->fx stands for f(x); CENTRAL's one-sided values use
             * their own (its measured errors take fx where none is). */
            const bool fx_serves = !central || (measure && !one_sided && !one_sided_later);
            f0 = need_f0 && fx_serves ? P.o->fx : nullptr;
            eval_f0 = need_f0 && !f0;
            count += points + (eval_f0 ? 1 : 0);
            P.meter.p.planned = kvt_internal::saturated_long(count); /* progress: the exact count */
            if (eval_f0) {
                f0 = sf;
                if (!P.batch())
                    P.one(P.x, sf);
            }
        }
        /* With a batch function, f(x) is the first block's first point. */
        if (j0 == 0 && eval_f0 && P.batch()) {
            double *at = list - 4;
            at[0] = at[2] = none;
            at[1] = at[3] = 0;
            evaluate_list(P, points + 1, at, sf);
        } else {
            evaluate_list(P, points, list, sf + m);
        }

        double *Jb = J + j0, *Eb = E ? E + j0 : nullptr;
        if (uniform) {
            const std::size_t stride = per * m;
            auto pass = [&](std::size_t i, std::size_t some, double *d, double *e) {
                return central
                           ? central_rows(v0 + i, m, stride, inv, tr, inv_scale, cols, n, some, d, e)
                           : forward_rows(f0 + i, v0 + i, stride, inv, inv_h, tr, inv_scale, cols, n, some, d, e);
            };
            if (Eb) {
                /* All rows in one pass; a non-finite entry (then EDOMAIN)
                 * or a tolerance sends every row through settle (measured
                 * errors: once they are final). */
                const bool finite = pass(0, m, Jb, Eb);
                if (!finite || (tol && !measure))
                    for (std::size_t i = 0; i < m; ++i)
                        settle_into(P, finite, cols, Jb + i * n, 1, Eb + i * n, 1, !measure);
            } else {
                for (std::size_t i = 0; i < m; ++i) {
                    const bool finite = pass(i, 1, Jb + i * n, row_e);
                    if (!finite || tol)
                        settle_into(P, finite, cols, Jb + i * n, 1, row_e, 1);
                }
            }
        } else {
            /* Some column lacks samples or is one-sided: column by column,
             * each with its own form. */
            const std::size_t es = E ? n : 1;
            const double *v = v0;
            for (std::size_t c = 0; c < cols; ++c) {
                const std::size_t j = j0 + c;
                const double h = plan[3 * j], side = plan[3 * j + 1];
                double *dj = J + j, *ej = E ? E + j : ce;
                if (h > 0) {
                    const int form = !central ? 2 : (plan[3 * j + 2] > 0.5 ? 0 : 1);
                    const bool finite = first_column_into(form, h, side, P.fixed_scale(j, 1), f0, v,
                                                          central ? v + m : nullptr, m, dj, n, ej, es);
                    v += per * m;
                    if (!finite || (tol && !measure))
                        settle_into(P, finite, m, dj, n, ej, es, !measure);
                } else {
                    for (std::size_t i = 0; i < m; ++i)
                        dj[i * n] = ej[i * es] = qnan;
                    P.worst(KVT_DERIV_EDOMAIN);
                }
            }
        }
        if (measure) {
            /* Each measured entry's marker, from its column's samples. */
            const double *v = v0, *w = v0 + own * m;
            for (std::size_t c = 0; c < cols; ++c) {
                const std::size_t j = j0 + c;
                if (!(plan[3 * j] > 0))
                    continue;
                const double off = extra(j);
                const int form = rule_form(central, plan + 3 * j);
                P.modelled = P.modelled || equal(off, 0.0);
                if (!equal(off, 0.0)) {
                    const double *f1 = v, *f2 = central ? v + m : v;
                    for (std::size_t i = 0; i < m; ++i) {
                        double *e = E + i * n + j;
                        if (!(*e >= 0))
                            continue; /* a NaN entry */
                        mark_entry(P, form, off < 0, f0[i], f1[i], f2[i], w[i], grid_q + i, grid_stair + i, e);
                    }
                    w += m;
                }
                v += per * m;
            }
        }
        if (!measure)
            P.meter.entry(kvt_internal::saturated_long(mul(cols, m)));
        else
            P.meter.flush(); /* a stage ends; its entries are final at the end */
    }
    double *colc = P.at(P.L.colc);
    for (std::size_t j = 0; measure && j < n; ++j)
        if (plan[3 * j] > 0)
            column_constants(central, plan + 3 * j, P.fixed_scale(j, 1), colc + 4 * j);
    if (measure)
        P.noise = measured_errors(
            P, central, m, f0, grid_q, grid_stair, P.at(P.L.tmp),
            [&](std::size_t i, std::size_t *cnt, const double **d, std::size_t *ds, double **e, std::size_t *stride) {
                *cnt = n;
                *d = J + i * n;
                *e = E + i * n;
                *ds = *stride = 1;
            },
            [colc](std::size_t, std::size_t k) { return colc + 4 * k; });
    if (measure)
        measured_done(P, mul(m, n), J, E);

}

/* The Hessian or its diagonal by CENTRAL or FORWARD (m = 1).  The points
 * in order: f(x), the diagonal pairs, the mixed points of j < k; they are
 * evaluated in blocks of L.block points (layout), each block's entries
 * formed once its values are in, so that the work array holds one block. */
void hessian_fixed(Problem &P, bool full, double *H, double *E)
{
    const bool central = P.o->method == KVT_DERIV_METHOD_CENTRAL;
    plan_all(P, P.at(P.L.plan), central ? step_central2 : step_forward2, central, true, 2);
    const double *plan = P.at(P.L.plan);
    const std::size_t n = P.n;
    double *fa = P.at(P.L.fa), *fb = P.at(P.L.fb);  /* per variable: its two diagonal samples */
    double *sf = P.at(P.L.stage_f);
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

    std::size_t planned = 1; /* progress: the exact count */
    for (std::size_t j = 0; j < n; ++j)
        planned += ok(j) ? 2 : 0;
    for (std::size_t j = 0; full && j < n; ++j)
        for (std::size_t k = j + 1; k < n; ++k)
            planned += mixed_points(j, k);
    P.meter.p.planned = kvt_internal::saturated_long(planned);

    /* The points in order, listed block by block (f(x)'s first, with a
     * batch function; without one it is evaluated from x itself first):
     * the diagonal pairs, then the mixed points of j < k, a pair's never
     * split.  Each block is evaluated, then its entries formed from its
     * list; an entry without points is NaN at once (counted with its
     * block's entries).  (j, k) is where the listing goes on: phase 1 the
     * diagonal, 2 the mixed entries, 3 done. */
    double *list = P.at(P.L.coef);
    const std::size_t block = P.L.block, stride = full ? n : 1;
    double f0 = 0;
    int phase = 1;
    std::size_t j = 0, k = 1;
    start_copies(P);
    if (!P.batch()) {
        P.one(P.x, sf);
        f0 = sf[0];
    }
    const double *x = P.x;
    for (bool first = true; phase != 3; first = false) {
        std::size_t count = 0;
        long formed = 0;
        auto add = [&](std::size_t c1, double a1, std::size_t c2, double a2) {
            double *at = list + 4 * (count++);
            at[0] = static_cast<double>(c1);
            at[1] = c1 < n ? x[c1] + a1 : 0.0;
            at[2] = static_cast<double>(c2);
            at[3] = c2 < n ? x[c2] + a2 : 0.0;
        };
        auto none = [&](std::size_t at, std::size_t mirror) {
            H[at] = H[mirror] = qnan;
            if (E)
                E[at] = E[mirror] = qnan;
            P.worst(KVT_DERIV_EDOMAIN);
            ++formed;
        };
        if (first && P.batch())
            add(n, 0, n, 0);
        for (; phase == 1 && j < n; ++j) {
            if (!ok(j)) {
                none(j * stride + (full ? j : 0), j * stride + (full ? j : 0));
                continue;
            }
            if (count + 2 > block)
                break;
            for (int w = 0; w < 2; ++w)
                add(j, diag_offset(j, w), n, 0);
        }
        if (phase == 1 && j == n) {
            phase = full && n >= 2 ? 2 : 3;
            j = 0;
            k = 1;
        }
        for (; phase == 2 && j + 1 < n;) {
            const std::size_t c = mixed_points(j, k);
            if (c == 0) {
                none(j * n + k, k * n + j);
            } else {
                if (count + c > block)
                    break;
                if (c == 4)
                    for (int w = 0; w < 4; ++w)
                        add(j, w < 2 ? plan[3 * j] : -plan[3 * j], k, (w & 1) ? -plan[3 * k] : plan[3 * k]);
                else
                    add(j, near(j), k, near(k));
            }
            if (++k == n) {
                ++j;
                k = j + 1;
            }
        }
        if (phase == 2 && j + 1 >= n)
            phase = 3;

        evaluate_list(P, count, list, sf);
        for (std::size_t p = 0; p < count;) {
            const double *at = list + 4 * p;
            const std::size_t a = index_of(at[0]), b = index_of(at[2]);
            double value, err;
            if (a >= n) { /* f(x) */
                f0 = sf[p++];
                continue;
            }
            if (b >= n) { /* the diagonal pair of a */
                fa[a] = sf[p];
                fb[a] = sf[p + 1];
                p += 2;
                diagonal_entry(pair(a), plan[3 * a], P.fixed_scale(a, 2), f0, fa[a], fb[a], &value, &err);
                H[a * stride + (full ? a : 0)] = value;
                if (E)
                    E[a * stride + (full ? a : 0)] = err;
            } else {
                double v[4];
                const bool four = pair(a) && pair(b);
                if (four) {
                    for (std::size_t w = 0; w < 4; ++w)
                        v[w] = sf[p + w];
                    p += 4;
                } else {
                    v[0] = sf[p++];
                    v[1] = fa[a];  /* f(x + near_a e_a): the first diagonal sample */
                    v[2] = fa[b];
                    v[3] = f0;
                }
                mixed_entry(four, plan + 3 * a, plan + 3 * b, P.fixed_scale(a, 2), P.fixed_scale(b, 2), v, &value, &err);
                H[a * n + b] = value;
                H[b * n + a] = value;
                if (E) {
                    E[a * n + b] = err;
                    E[b * n + a] = err;
                }
            }
            P.worst(P.entry_status(value, err));
            ++formed;
        }
        P.meter.entry(formed);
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
                const double sc = P.fixed_scale(c, 1) / magnitude(v[c]);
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
    /* FORWARD keeps a side that is given; CENTRAL's one-sided fallback, at
     * a bound, takes the side with room. */
    const int sides = central || P.o->direction == 0 ? 2 : 1;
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
            for (int q = 0; q < sides; ++q) {
                const double sd = static_cast<double>(q == 0 ? prefer : -prefer);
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
    P.meter.p.planned = static_cast<long>(count); /* progress: the exact count */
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
    P.meter.entry(static_cast<long>(m));
}

/* Progress: the entries of a call, and the evaluations it plans (the
 * fixed rules set their exact count once their steps are planned; the
 * adaptive method's bound is a search's budget times the searches). */
void plan_progress(Problem &P, Kind kind)
{
    const std::size_t n = P.n, m = P.m;
    const std::size_t pairs = n % 2 ? mul(n, (n - 1) / 2) : mul(n / 2, n - 1);
    const std::size_t entries = kind == HESSIAN ? add(n, pairs) : output_size(kind, n, m);
    std::size_t searches = entries;
    long planned, budget = 0;
    if (P.o->method == KVT_DERIV_METHOD_ADAPTIVE) {
        budget = search_budget(*P.o, second_order(kind) ? 2 : 1);
        planned = kvt_internal::saturated_product(budget, kvt_internal::saturated_long(searches));
    } else {
        planned = kvt_internal::saturated_long(fixed_points(kind, P.o->method, n));
    }
    P.meter.start(*P.o, planned, kvt_internal::saturated_long(entries), budget);
}

/* ---- Entry points ----------------------------------------------------------- */

std::size_t query(Kind kind, const kvt_multifunction *f, const kvt_deriv_options *options)
{
    if (!f || f->n == 0 || f->m == 0)
        return 0;
    kvt_deriv_options defaults;
    const kvt_deriv_options &o = options_or_defaults(options, defaults);
    const bool auto_ok = o.method == KVT_DERIV_METHOD_AUTO && (kind == JACOBIAN || kind == GRADIENT);
    if (!auto_ok && (o.method < KVT_DERIV_METHOD_ADAPTIVE || o.method > KVT_DERIV_METHOD_FORWARD))
        return 0;
    return layout(kind, f->n, f->m, o, f->batch != nullptr).total;
}

int run(Kind kind, const kvt_multifunction *f, const double *x, const double *v, const kvt_deriv_options *options,
        double *result, double *abserr, double *work, std::size_t work_size, bool search_only = false)
{
    kvt_deriv_options defaults;
    const kvt_deriv_options &o = options_or_defaults(options, defaults);
    const bool shape = f && f->n > 0 && f->m > 0 && mul(f->n, f->m) != size_max &&
                       mul(f->n, f->n) != size_max;
    const std::size_t outputs = shape ? output_size(kind, f->n, f->m) : 0;
    const bool m_one = kind == GRADIENT || kind == HESSIAN || kind == DIAGONAL;
    std::size_t index = 0;
    int bad = !f || !(f->function || f->batch)       ? KVT_DERIV_ARG_FUNCTION
              : !shape || (m_one && f->m != 1)       ? KVT_DERIV_ARG_SHAPE
              : !x                                   ? KVT_DERIV_ARG_X
              : !result                              ? KVT_DERIV_ARG_OUTPUT
                                                     : invalid_dense_options(o, kind);
    Layout L{};
    if (bad == KVT_DERIV_ARG_NONE) {
        L = layout(kind, f->n, f->m, o, f->batch != nullptr);
        if (!(L.total != size_max && work_size >= L.total && (L.total == 0 || work)))
            bad = KVT_DERIV_ARG_WORK;
        else
            bad = invalid_point(f, x, o, &index);
    }
    if (bad == KVT_DERIV_ARG_NONE && o.method == KVT_DERIV_METHOD_AUTO)
        bad = invalid_state(o, f->n, &index);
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
    P.search_only = search_only;
    if (o.method != KVT_DERIV_METHOD_AUTO)  /* AUTO plans its own (stencil.cpp) */
        plan_progress(P, kind);
    for (std::size_t c = 0; c < P.n; ++c)
        P.at(L.xw)[c] = x[c];
    switch (kind) {
    case JACOBIAN:
    case GRADIENT:
        if (o.method == KVT_DERIV_METHOD_AUTO)
            jacobian_auto(P, result, abserr);
        else if (o.method == KVT_DERIV_METHOD_ADAPTIVE)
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

namespace kvt_internal {

int jacobian_searched(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                      double *jacobian, double *abserr, double *work, std::size_t work_size)
{
    return run(JACOBIAN, f, x, nullptr, options, jacobian, abserr, work, work_size, true);
}

} // namespace kvt_internal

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

} /* extern "C" */

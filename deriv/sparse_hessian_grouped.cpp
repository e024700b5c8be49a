// SPDX-License-Identifier: MIT
/*
 * sparse_hessian_grouped.cpp - the sparse Hessian from a gradient with a
 * colouring computed once (kvt_deriv_sparse_hessian_group) and reused by
 * every later call (kvt_deriv_sparse_hessian_from_gradient_grouped), as a
 * solver does at every iteration on one pattern.
 *
 * The method is kvt_deriv_sparse_hessian_from_gradient's (see
 * sparse_symmetric.cpp): the pattern symmetrised, one difference of the
 * gradient per colour, direct or substitution recovery, each unordered
 * pair computed once.  With the colouring that call would compute, the
 * values, errors, statuses and evaluations are its own, to the bit; the
 * code below follows it step for step, the colouring aside.  A colouring
 * given to the grouped call is checked on the symmetrised pattern before
 * any evaluation (DIRECT: no row with two columns of one colour;
 * SUBSTITUTION: no row of the lower triangle with two).
 *
 * All scratch memory is the caller's work array; indices are kept there as
 * doubles (exact below 2^53).
 */

#include "lines.hpp"
#include "sparse_group.hpp"

namespace {

using namespace kvt_lines;

/* Through int64 (exact below 2^53): one instruction each way, where the
 * unsigned conversions take a branch and several. */
std::size_t ix(double v) { return static_cast<std::size_t>(static_cast<std::int64_t>(v)); }
double dbl(std::size_t v) { return static_cast<double>(static_cast<std::int64_t>(v)); }

/* The work array, in doubles (n, nnz: the caller's pattern). */
struct SymLayout {
    std::size_t tstart, trows, sstart, scols, upref, lstart, lcols, color, gw, plan, xw, f0, fa, fb, r1, r2, val,
        err, stage_x, stage_f, total;
    std::size_t coef; /* per column: its formula's four coefficients */
    std::size_t chunk;  /* colours per batch call */
    std::size_t group_total; /* what the grouping alone needs: up to gw */
};

SymLayout sym_layout(std::size_t n, bool batch, const std::size_t *row_start)
{
    SymLayout S{};
    const std::size_t nnz = row_start[n];
    const std::size_t sb = add(mul(2, nnz), n), lb = add(nnz, n);
    std::size_t at = 0;
    auto take = [&at](std::size_t count) {
        const std::size_t here = at;
        at = add(at, count);
        return here;
    };
    S.tstart = take(add(n, 1));
    S.trows = take(nnz);
    S.sstart = take(add(n, 1));
    S.scols = take(sb);
    S.upref = take(sb);
    S.lstart = take(add(n, 1));
    S.lcols = take(lb);
    S.color = take(n);
    S.gw = take(add(add(mul(13, n), sb), 3));
    S.group_total = at;
    S.plan = take(mul(3, n));
    S.coef = take(mul(4, n));
    S.xw = take(n);
    S.f0 = take(n);
    S.fa = take(n);
    S.fb = take(n);
    S.r1 = take(lb);
    S.r2 = take(lb);
    S.val = take(lb);
    S.err = take(lb);
    S.chunk = 64;
    while (S.chunk > 1 && mul(2 * S.chunk + 1, n) > (std::size_t(1) << 21))
        S.chunk /= 2;
    const std::size_t rows = batch ? 2 * S.chunk + 1 : 0;
    S.stage_x = take(mul(rows, n));
    S.stage_f = take(mul(rows, n));
    S.total = at;
    return S;
}


/* The symmetrised pattern's structures, built in the work array (the
 * first part of the layout, up to gw). */
struct Built {
    double *tstart, *trows, *sstart, *scols, *upref, *lstart, *lcols, *color, *gw, *xw;
};

Built carve(const SymLayout &S, double *work)
{
    return Built{work + S.tstart, work + S.trows, work + S.sstart, work + S.scols, work + S.upref,
                 work + S.lstart, work + S.lcols, work + S.color, work + S.gw, work + S.xw};
}

/* Builds the transpose, the symmetric pattern, the lower pattern and the
 * references from the upper entries to the lower ones (color is scratch
 * until the colouring is written there: the grouping call's work ends
 * before xw). */
void build(std::size_t n, const std::size_t *row_start, const std::size_t *columns, const Built &B)
{
    const std::size_t nnz = row_start[n];
    double *tstart = B.tstart, *trows = B.trows, *sstart = B.sstart, *scols = B.scols, *upref = B.upref,
           *lstart = B.lstart, *lcols = B.lcols, *xw = B.color;

    /* The transpose of the pattern: the rows listing each column, ascending. */
    for (std::size_t j = 0; j <= n; ++j)
        tstart[j] = 0;
    for (std::size_t k = 0; k < nnz; ++k)
        tstart[columns[k] + 1] += 1;
    for (std::size_t j = 0; j < n; ++j)
        tstart[j + 1] += tstart[j];
    for (std::size_t j = 0; j < n; ++j)
        xw[j] = tstart[j];  /* next slot */
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
            const std::size_t j = columns[k];
            trows[ix(xw[j])] = dbl(i);
            xw[j] += 1;
        }
    /* The symmetric pattern: row i is the union of row i, column i and i
     * itself, sorted; the lower pattern its columns <= i. */
    std::size_t s = 0, l = 0;
    sstart[0] = 0;
    lstart[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t a = row_start[i], b = ix(tstart[i]);
        const std::size_t a1 = row_start[i + 1], b1 = ix(tstart[i + 1]);
        bool diagonal = false;
        double last = -1;
        for (;;) {
            std::size_t next = size_max;
            if (a < a1)
                next = columns[a];
            if (b < b1 && ix(trows[b]) < next)
                next = ix(trows[b]);
            if (!diagonal && i < next)
                next = i;
            if (next == size_max)
                break;
            if (next == i)
                diagonal = true;
            if (a < a1 && columns[a] == next)
                ++a;
            if (b < b1 && ix(trows[b]) == next)
                ++b;
            if (equal(dbl(next), last))
                continue;
            last = dbl(next);
            scols[s++] = dbl(next);
            if (next <= i)
                lcols[l++] = dbl(next);
        }
        sstart[i + 1] = dbl(s);
        lstart[i + 1] = dbl(l);
    }
    /* upref: for each entry (i, k), k > i, of the symmetric pattern, the
     * place of (k, i) in the lower one (tstart is scratch now). */
    double *up_next = tstart;
    for (std::size_t i = 0; i < n; ++i)
        up_next[i] = sstart[i] + (lstart[i + 1] - lstart[i]);  /* just past the diagonal */
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t e = ix(lstart[k]); e + 1 < ix(lstart[k + 1]); ++e) {  /* off-diagonal */
            const std::size_t i = ix(lcols[e]);
            upref[ix(up_next[i])] = dbl(e);
            up_next[i] += 1;
        }

}

/* A given colouring on the built structures: the first column whose colour
 * repeats in a row (of the symmetric pattern for DIRECT, of the lower one
 * for SUBSTITUTION), or a colour out of range; n when it is valid.  stamp
 * holds colours doubles. */
std::size_t grouping_fault(std::size_t n, const Built &B, bool direct, const std::size_t *given, std::size_t colours,
                           double *stamp)
{
    for (std::size_t j = 0; j < n; ++j)
        if (!(given[j] < colours))
            return j;
    for (std::size_t c = 0; c < colours; ++c)
        stamp[c] = -1;
    const double *start = direct ? B.sstart : B.lstart, *cols = direct ? B.scols : B.lcols;
    for (std::size_t i = 0; i < n; ++i) {
        const double row = dbl(i);
        for (std::size_t p = ix(start[i]); p < ix(start[i + 1]); ++p) {
            const std::size_t j = ix(cols[p]);
            const std::size_t c = given[j];
            if (equal(stamp[c], row))
                return j;
            stamp[c] = row;
        }
    }
    return n;
}

/* The Hessian from the built structures and the colouring in B.color
 * (colours of them), as sparse_symmetric.cpp's hessian_run from its
 * colouring on. */
int evaluate(const kvt_multifunction *g, const double *x, kvt_deriv_options &o, bool direct,
             const std::size_t *row_start, const std::size_t *columns, std::size_t colours, double *values,
             double *abserr, double *work, const SymLayout &S)
{
    const std::size_t n = g->n;
    double *sstart = work + S.sstart, *scols = work + S.scols, *upref = work + S.upref, *lstart = work + S.lstart,
           *lcols = work + S.lcols, *color = work + S.color, *gw = work + S.gw, *plan = work + S.plan,
           *xw = work + S.xw, *f0 = work + S.f0, *fa = work + S.fa, *fb = work + S.fb, *r1 = work + S.r1,
           *r2 = work + S.r2, *val = work + S.val, *err = work + S.err;
    (void)lcols;
    /* The columns of each colour (a counting sort into the grouping's work). */
    double *cstart = gw, *ccols = gw + colours + 1;
    for (std::size_t c = 0; c <= colours; ++c)
        cstart[c] = 0;
    for (std::size_t j = 0; j < n; ++j)
        cstart[ix(color[j]) + 1] += 1;
    for (std::size_t c = 0; c < colours; ++c)
        cstart[c + 1] += cstart[c];
    for (std::size_t c = 0; c < colours; ++c)
        fa[c] = cstart[c];
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t c = ix(color[j]);
        ccols[ix(fa[c])] = dbl(j);
        fa[c] += 1;
    }

    Problem P{g, n, n, x, &o, Layout{}, work};
    const bool central = o.method == KVT_DERIV_METHOD_CENTRAL;
    plan_all(P, plan, central ? step_central : step_forward, central, false, 1);
    if (central)
        for (std::size_t j = 0; j < n; ++j)
            if (plan[3 * j + 2] < 0.5)
                plan[3 * j] = 0;  /* no central pair fits: its entries are NaN */
    /* The lower entry of column j in the symmetric pattern's slot p (rows >= j). */
    auto lower_entry = [&](std::size_t j, std::size_t p, std::size_t i) {
        return i == j ? ix(lstart[j + 1]) - 1 : ix(upref[p]);
    };
    /* The colour's columns moved in p, which holds x elsewhere (and gets
     * x back at them with sign 0). */
    auto move = [&](std::size_t c, double *p, double sign) {
        for (std::size_t q = ix(cstart[c]); q < ix(cstart[c + 1]); ++q) {
            const std::size_t j = ix(ccols[q]);
            if (plan[3 * j] > 0)
                p[j] = equal(sign, 0.0) ? x[j] : x[j] + sign * (plan[3 * j + 1] * plan[3 * j]);
        }
    };
    /* The colour's point(s), into p (and q). */
    auto place = [&](std::size_t c, double *p, double sign) {
        for (std::size_t t = 0; t < n; ++t)
            p[t] = x[t];
        for (std::size_t q = ix(cstart[c]); q < ix(cstart[c + 1]); ++q) {
            const std::size_t j = ix(ccols[q]);
            if (plan[3 * j] > 0)
                p[j] = x[j] + sign * (plan[3 * j + 1] * plan[3 * j]);
        }
    };
    /* The colour's differences, kept at its columns' lower entries. */
    auto keep = [&](std::size_t c, const double *v1, const double *v2) {
        for (std::size_t q = ix(cstart[c]); q < ix(cstart[c + 1]); ++q) {
            const std::size_t j = ix(ccols[q]);
            const std::size_t p0 = ix(sstart[j]) + (ix(lstart[j + 1]) - ix(lstart[j])) - 1;  /* the diagonal */
            for (std::size_t p = p0; p < ix(sstart[j + 1]); ++p) {
                const std::size_t i = ix(scols[p]);
                const std::size_t e = lower_entry(j, p, i);
                r1[e] = v1[i];
                r2[e] = v2 ? v2[i] : 0.0;
            }
        }
    };
    const bool need_f0 = !central;
    const double *g0 = nullptr;
    if (need_f0 && o.fx)
        g0 = o.fx;
    if (P.batch()) {
        double *sx = work + S.stage_x, *sf = work + S.stage_f;
        const std::size_t per = central ? 2 : 1;
        for (std::size_t c0 = 0; c0 < colours || (need_f0 && !g0); c0 += S.chunk) {
            const std::size_t count = c0 < colours ? (colours - c0 < S.chunk ? colours - c0 : S.chunk) : 0;
            std::size_t rows = 0;
            const bool with_f0 = need_f0 && !g0;
            if (with_f0) {
                for (std::size_t t = 0; t < n; ++t)
                    sx[t] = x[t];
                rows = 1;
            }
            for (std::size_t c = c0; c < c0 + count; ++c) {
                place(c, sx + rows * n, 1.0);
                ++rows;
                if (central) {
                    place(c, sx + rows * n, -1.0);
                    ++rows;
                }
            }
            P.many(rows, sx, sf);
            if (with_f0) {
                for (std::size_t t = 0; t < n; ++t)
                    f0[t] = sf[t];
                g0 = f0;
            }
            for (std::size_t c = c0; c < c0 + count; ++c) {
                const std::size_t r = (c - c0) * per + (with_f0 ? 1 : 0);
                keep(c, sf + r * n, central ? sf + (r + 1) * n : nullptr);
            }
        }
    } else {
        if (need_f0 && !g0) {
            P.one(x, f0);
            g0 = f0;
        }
        for (std::size_t t = 0; t < n; ++t)
            xw[t] = x[t];
        for (std::size_t c = 0; c < colours; ++c) {
            move(c, xw, 1.0);
            P.one(xw, fa);
            if (central) {
                move(c, xw, -1.0);
                P.one(xw, fb);
            }
            move(c, xw, 0.0);
            keep(c, fa, central ? fb : nullptr);
        }
    }

    /* Each column's coefficients of first_column's formula (central: form
     * 0, forward: form 2), computed once: the entries below are that
     * formula's operations in its order, so the same bits. */
    double *coef = work + S.coef;
    for (std::size_t j = 0; j < n; ++j) {
        const double h = plan[3 * j], scale = P.scale(j);
        const double inv_scale = 1.0 / scale, q = h / scale;
        double *k = coef + 4 * j;
        if (central) {
            k[0] = 1.0 / (h + h);
            k[1] = k[0];
            k[2] = (q * q) * sixth;
        } else {
            k[0] = 1.0 / (plan[3 * j + 1] * h);
            k[1] = 1.0 / h;
            k[2] = q * 0.5;
        }
        k[3] = inv_scale;
    }

    /* Recovery: columns from the last, each column's rows from the bottom,
     * the diagonal last. */
    for (std::size_t j = n; j-- > 0;) {
        const double cj = color[j];
        const double *cf = coef + 4 * j;
        const double inv = cf[0], inv_h = cf[1], t = cf[2], inv_scale = cf[3];
        const std::size_t p0 = ix(sstart[j]) + (ix(lstart[j + 1]) - ix(lstart[j])) - 1;
        for (std::size_t p = ix(sstart[j + 1]); p-- > p0;) {
            const std::size_t i = ix(scols[p]);
            const std::size_t e = lower_entry(j, p, i);
            double d = qnan, ee = qnan;
            if (plan[3 * j] > 0) {
                if (central) {
                    const double a = r1[e], b = r2[e];
                    d = (a - b) * inv;
                    const double rounding = ((magnitude(a) + magnitude(b)) * eps) * inv;
                    const double big = max2(magnitude(a), magnitude(b));
                    ee = rounding + t * max2(magnitude(d), big * inv_scale);
                } else {
                    const double a = g0[i], b = r1[e];
                    d = (b - a) * inv;
                    const double rounding = ((magnitude(b) + magnitude(a)) * eps) * inv_h;
                    const double big = max2(magnitude(a), magnitude(b));
                    ee = rounding + t * max2(magnitude(d), big * inv_scale);
                }
                if (!is_finite(d) || !is_finite(ee))
                    d = ee = qnan;
                if (!direct) {
                    /* H_ki for k > i of colour c(j), already known. */
                    const double step_j = plan[3 * j + 1] * plan[3 * j];
                    const std::size_t q0 = ix(sstart[i]) + (ix(lstart[i + 1]) - ix(lstart[i]));
                    for (std::size_t q = q0; q < ix(sstart[i + 1]); ++q) {
                        const std::size_t k = ix(scols[q]);
                        if (!equal(color[k], cj) || !(plan[3 * k] > 0))
                            continue;
                        const double ratio = (plan[3 * k + 1] * plan[3 * k]) / step_j;
                        const std::size_t ek = ix(upref[q]);
                        d = d - val[ek] * ratio;
                        ee = ee + err[ek] * magnitude(ratio);
                    }
                    if (!is_finite(d) || !is_finite(ee))
                        d = ee = qnan;
                }
            }
            val[e] = d;
            err[e] = ee;
        }
    }

    /* Out, in the caller's layout: (i, j) and (j, i) from one entry. */
    const bool tol = o.abs_tol > 0 || o.rel_tol > 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t p = ix(sstart[i]);
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
            const std::size_t j = columns[k];
            while (ix(scols[p]) < j)
                ++p;
            const std::size_t e = j <= i ? ix(lstart[i]) + (p - ix(sstart[i])) : ix(upref[p]);
            values[k] = val[e];
            if (abserr)
                abserr[k] = err[e];
            if (!is_finite(val[e]) || tol)
                P.worst(P.entry_status(val[e], err[e]));
        }
    }
    return finish(P);
}


/* Validation shared by the two entry points: the first bad argument. */
int invalid_common(std::size_t n, const std::size_t *row_start, const std::size_t *columns, const kvt_deriv_options &o,
                   int recovery, std::size_t *index)
{
    if (!row_start)
        return KVT_DERIV_ARG_PATTERN;
    if (!kvt_internal::coloring_valid(o) ||
        !(recovery == KVT_DERIV_HESSIAN_DIRECT || recovery == KVT_DERIV_HESSIAN_SUBSTITUTION))
        return KVT_DERIV_ARG_COLORING;
    if (!kvt_internal::pattern_valid(n, n, row_start, columns, index))
        return KVT_DERIV_ARG_PATTERN;
    return KVT_DERIV_ARG_NONE;
}

} // namespace

extern "C" {

std::size_t kvt_deriv_sparse_hessian_group_work_size(std::size_t n, const std::size_t *row_start)
{
    if (n == 0 || !row_start)
        return 0;
    return sym_layout(n, false, row_start).group_total;
}

int kvt_deriv_sparse_hessian_group(std::size_t n, const std::size_t *row_start, const std::size_t *columns,
                                   const kvt_deriv_options *options, int recovery, std::size_t *color,
                                   std::size_t *colors, double *work, std::size_t work_size)
{
    kvt_deriv_options defaults;
    const kvt_deriv_options &o = options_or_defaults(options, defaults);
    std::size_t index = 0;
    int bad = n == 0 ? KVT_DERIV_ARG_SHAPE
              : !color || !colors ? KVT_DERIV_ARG_OUTPUT
                                  : invalid_common(n, row_start, columns, o, recovery, &index);
    SymLayout S{};
    if (bad == KVT_DERIV_ARG_NONE) {
        S = sym_layout(n, false, row_start);
        if (!(S.group_total != size_max && work && work_size >= S.group_total))
            bad = KVT_DERIV_ARG_WORK;
    }
    if (bad != KVT_DERIV_ARG_NONE) {
        if (colors)
            *colors = 0;
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    const Built B = carve(S, work);
    build(n, row_start, columns, B);
    const bool direct = recovery == KVT_DERIV_HESSIAN_DIRECT;
    const std::size_t colours =
        direct ? kvt_internal::group_columns_built(n, n, B.sstart, B.scols, o.coloring, o.coloring_effort, B.color, B.gw)
               : kvt_internal::group_columns_built(n, n, B.lstart, B.lcols, o.coloring, o.coloring_effort, B.color, B.gw);
    for (std::size_t j = 0; j < n; ++j)
        color[j] = ix(B.color[j]);
    *colors = colours;
    kvt_internal::report_done(o, KVT_DERIV_OK, 0, 0, 0);
    return KVT_DERIV_OK;
}

std::size_t kvt_deriv_sparse_hessian_from_gradient_grouped_work_size(const kvt_multifunction *g,
                                                                     const std::size_t *row_start,
                                                                     const std::size_t *columns,
                                                                     const kvt_deriv_options *options)
{
    (void)columns;
    (void)options;
    if (!g || g->n == 0 || g->m != g->n || !row_start)
        return 0;
    return sym_layout(g->n, g->batch != nullptr, row_start).total;
}

int kvt_deriv_sparse_hessian_from_gradient_grouped(const kvt_multifunction *g, const double *x,
                                                   const kvt_deriv_options *options, int recovery,
                                                   const std::size_t *row_start, const std::size_t *columns,
                                                   const std::size_t *color, std::size_t colors, double *values,
                                                   double *abserr, double *work, std::size_t work_size)
{
    kvt_deriv_options defaults;
    kvt_deriv_options o = options_or_defaults(options, defaults);
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE)
        o.method = KVT_DERIV_METHOD_CENTRAL;
    const bool have_n = g && g->n > 0 && row_start;
    const std::size_t nnz = have_n ? row_start[g->n] : 0;
    std::size_t index = 0;
    int bad = !g || !(g->function || g->batch) ? KVT_DERIV_ARG_FUNCTION
              : !(g->n > 0 && g->m == g->n)    ? KVT_DERIV_ARG_SHAPE
              : !x                             ? KVT_DERIV_ARG_X
              : !values                        ? KVT_DERIV_ARG_OUTPUT
              : !row_start                     ? KVT_DERIV_ARG_PATTERN
                                               : invalid_options(o, JACOBIAN);
    if (bad == KVT_DERIV_ARG_NONE)
        bad = invalid_common(g->n, row_start, columns, o, recovery, &index);
    if (bad == KVT_DERIV_ARG_NONE && (!color || colors == 0 || colors > g->n)) {
        bad = KVT_DERIV_ARG_GROUPING;
        index = 0;
    }
    SymLayout S{};
    if (bad == KVT_DERIV_ARG_NONE) {
        S = sym_layout(g->n, g->batch != nullptr, row_start);
        if (!(S.total != size_max && work && work_size >= S.total))
            bad = KVT_DERIV_ARG_WORK;
    }
    if (bad == KVT_DERIV_ARG_NONE)
        bad = invalid_point(g, x, o, &index);
    const bool direct = recovery == KVT_DERIV_HESSIAN_DIRECT;
    if (bad == KVT_DERIV_ARG_NONE) {
        const Built B = carve(S, work);
        build(g->n, row_start, columns, B);
        const std::size_t fault = grouping_fault(g->n, B, direct, color, colors, B.gw);
        if (fault < g->n) {
            bad = KVT_DERIV_ARG_GROUPING;
            index = fault;
        } else {
            for (std::size_t j = 0; j < g->n; ++j)
                B.color[j] = dbl(color[j]);
        }
    }
    if (bad != KVT_DERIV_ARG_NONE) {
        if (have_n) {
            fill(values, nnz, qnan);
            fill(abserr, nnz, qnan);
        }
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    return evaluate(g, x, o, direct, row_start, columns, colors, values, abserr, work, S);
}

} /* extern "C" */

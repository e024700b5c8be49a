// SPDX-License-Identifier: MIT
/*
 * sparse_hessian.cpp - the Hessian of f: R^n -> R at the entries of a
 * caller's pattern, from function values: the sparse Jacobian of a
 * difference gradient, the pattern's columns grouped as for a Jacobian
 * (see kvt_deriv.h), each entry from four values through the dense
 * Hessian's mixed formula.
 */

#include "lines.hpp"
#include "sparse_group.hpp"

namespace {

using namespace kvt_lines;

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
    if (bad == KVT_DERIV_ARG_NONE && !kvt_internal::coloring_valid(o))
        bad = KVT_DERIV_ARG_COLORING;
    if (bad == KVT_DERIV_ARG_NONE && !kvt_internal::pattern_valid(f->n, f->n, row_start, columns, &index))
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
    const std::size_t groups = kvt_internal::group_columns_by(n, n, row_start, columns, o.coloring, o.coloring_effort, gd, gw);
    /* The groups' columns and entries (each with its row); fh serves as
     * scratch first. */
    const GroupLists G = group_lists(n, n, row_start, columns, gd, groups, gw, grows, fh);
    const double *gcol_start = G.col_start, *gcols = G.cols, *gent_start = G.ent_start, *gents = G.ents;

    Problem P{f, n, 1, x, &o, Layout{}, work};
    const bool central = o.method == KVT_DERIV_METHOD_CENTRAL;
    /* Every variable one-sided (forward) or central, each its own step;
     * the forward rule also needs x + 2 s h e_i (a diagonal entry moves
     * its variable twice). */
    plan_all(P, plan, central ? step_central2 : step_forward2, central, !central, 2);
    if (central)
        for (std::size_t j = 0; j < n; ++j) {
            /* A diagonal entry moves its variable by h + d = 2h: the pair
             * must fit at 2h too (halved until it does).  A variable without
             * such a pair (at a bound) is one-sided, at x + s h and x + 2 s
             * h, and its entries take the forward formula. */
            double *pj = plan + 3 * j;
            bool ok = false;
            if (pj[2] > 0.5) {
                double h = pj[0];
                for (int t = 0; t <= central_shrinks; ++t, h = h * 0.5) {
                    ok = fits(x[j], h, P.lower(j), P.upper(j)) && fits(x[j], -h, P.lower(j), P.upper(j)) &&
                         fits(x[j], h + h, P.lower(j), P.upper(j)) && fits(x[j], -(h + h), P.lower(j), P.upper(j));
                    if (ok) {
                        pj[0] = h;
                        break;
                    }
                }
            }
            if (!ok) {
                const double given = o.step > 0 ? pow2_floor(o.step) : 0;
                double h0 = given > 0 ? given : pow2_floor(P.fixed_scale(j, 2)) * step_central2;
                if (!(h0 >= smallest_normal))
                    h0 = smallest_normal;
                if (!plan_variable(x[j], P.lower(j), P.upper(j), h0, false, true, 0, o.step > 0 ? o.step : inf, pj))
                    pj[0] = 0;  /* no room on either side: the entries are NaN */
            }
        }
    auto pair = [&](std::size_t j) { return central && plan[3 * j + 2] > 0.5; };
    /* Progress: the exact count.  Under CENTRAL an entry of two central
     * variables takes 4 points; one of a one-sided variable the forward
     * formula's point, with f(x), f(x + d e_i) and the group's point once. */
    std::size_t planned = central ? 0 : add(1, groups);
    bool any_forward = false;
    for (std::size_t c = 0; c < n; ++c)
        fh[c] = 0;  /* central: whether f(x + d e_i) is counted (then: evaluated) */
    for (std::size_t g = 0; g < groups; ++g) {
        bool group_point = false;
        for (std::size_t q = static_cast<std::size_t>(gent_start[g]); q < static_cast<std::size_t>(gent_start[g + 1]); ++q) {
            const std::size_t i = static_cast<std::size_t>(grows[q]), j = columns[static_cast<std::size_t>(gents[q])];
            if (!(plan[3 * i] > 0 && plan[3 * j] > 0))
                continue;
            if (!central || (pair(i) && pair(j))) {
                planned += central ? 4 : 1;
                continue;
            }
            planned += 1;
            group_point = true;
            any_forward = true;
            if (!(fh[i] > 0)) {
                fh[i] = 1;
                planned += 1;
            }
        }
        planned += group_point ? 1 : 0;
    }
    if (!central)
        for (std::size_t i = 0; i < n; ++i)
            planned += plan[3 * i] > 0 ? 1 : 0;
    planned += central && any_forward ? 1 : 0;
    for (std::size_t c = 0; c < n; ++c)
        fh[c] = 0;
    P.meter.start(o, kvt_internal::saturated_long(planned), kvt_internal::saturated_long(nnz));
    for (std::size_t c = 0; c < n; ++c)
        xw[c] = x[c];
    double f0 = 0;
    bool have_f0 = !central;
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
        /* The group's move, +1 or -1 times each column's signed step (a
         * one-sided column only +1: the rows it reaches are its own). */
        auto move = [&](double sign) {
            for (std::size_t q = q0; q < q1; ++q) {
                const std::size_t j = static_cast<std::size_t>(gcols[q]);
                if (plan[3 * j] > 0 && (sign > 0 || !central || pair(j)))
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
        bool have_fg = false;
        auto group_value = [&]() {
            if (!have_fg) {
                move(1);
                P.one(xw, &fg);
                restore();
                have_fg = true;
            }
            return fg;
        };
        if (!central)
            group_value();
        for (std::size_t q = static_cast<std::size_t>(gent_start[g]); q < static_cast<std::size_t>(gent_start[g + 1]); ++q) {
            const std::size_t k = static_cast<std::size_t>(gents[q]);
            const std::size_t i = static_cast<std::size_t>(grows[q]), j = columns[k];
            double value = qnan, err = qnan;
            if (plan[3 * i] > 0 && plan[3 * j] > 0) {
                const double d = plan[3 * i + 1] * plan[3 * i];
                double v[4];
                const bool four = central && pair(i) && pair(j);
                if (four) {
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
                    v[1] = group_value();
                    if (central && !have_f0) {
                        P.one(x, &f0);
                        have_f0 = true;
                    }
                    if (central && !(fh[i] > 0)) {
                        xw[i] = x[i] + d;
                        P.one(xw, fd + i);
                        xw[i] = x[i];
                        fh[i] = 1;
                    }
                    v[2] = fd[i];
                    v[3] = f0;
                }
                mixed_entry(four, plan + 3 * j, plan + 3 * i, P.fixed_scale(j, 2), P.fixed_scale(i, 2), v, &value, &err);
            }
            values[k] = value;
            if (abserr)
                abserr[k] = err;
            P.worst(P.entry_status(value, err));
            P.meter.entry();
        }
    }
    return finish(P);
}

} // namespace

extern "C" {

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

} /* extern "C" */

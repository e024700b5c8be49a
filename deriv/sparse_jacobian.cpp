// SPDX-License-Identifier: MIT
/*
 * sparse_jacobian.cpp - sparse Jacobians: the columns of a caller's pattern
 * grouped so that no two in a group share a row (sparse_group.cpp), one
 * difference or one search per group, each entry read from its group's
 * difference at its row, with its error, in the pattern's layout.
 *
 * The batch and the point-by-point paths feed the same values to the same
 * arithmetic, so they give the same bits.  All scratch memory is the
 * caller's work array.
 */

#include "lines.hpp"
#include "sparse_group.hpp"

namespace {

using namespace kvt_lines;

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
    if (bad == KVT_DERIV_ARG_NONE && !kvt_internal::coloring_valid(o))
        bad = KVT_DERIV_ARG_COLORING;
    if (bad == KVT_DERIV_ARG_NONE && !kvt_internal::pattern_valid(f->n, f->m, row_start, columns, &index))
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
            ok = kvt_internal::grouping_valid(f->n, f->m, row_start, columns, gd, groups, work + S.gw, &index);
            if (!ok)
                bad = KVT_DERIV_ARG_GROUPING;
        } else {
            groups = kvt_internal::group_columns_by(f->n, f->m, row_start, columns, o.coloring, o.coloring_effort,
                                                    gd, work + S.gw);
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
    /* Progress: one search per entry (the fixed rules' exact count below). */
    P.meter.start(o, kvt_internal::saturated_product(search_budget(o, 1), kvt_internal::saturated_long(nnz)),
                  kvt_internal::saturated_long(nnz));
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
    P.meter.p.planned = kvt_internal::saturated_long(add(eval_f0 ? 1 : 0, mul(groups, central ? 2 : 1)));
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
            P.meter.entry();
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

} // namespace

extern "C" {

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

int kvt_deriv_sparse_jacobian_grouped(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                                      const std::size_t *row_start, const std::size_t *columns,
                                      const std::size_t *group, std::size_t groups, double *values, double *abserr,
                                      double *work, std::size_t work_size)
{
    if (!group) {
        const std::size_t nnz = (f && row_start && f->m) ? row_start[f->m] : 0;
        fill(values, nnz, qnan);
        fill(abserr, nnz, qnan);
        kvt_internal::report_invalid(kvt_internal::resolve_options(options), KVT_DERIV_ARG_GROUPING, 0);
        return KVT_DERIV_EINVAL;
    }
    return sparse_run(f, x, options, row_start, columns, group, groups, values, abserr, work, work_size);
}

} /* extern "C" */

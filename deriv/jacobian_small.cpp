// SPDX-License-Identifier: MIT
/*
 * jacobian_small.cpp - the Jacobian of a function of a few variables by
 * the fixed rules, point by point, with as little work per call as the
 * values allow: a cost function's residuals by its parameters, called
 * thousands of times inside a solver.
 *
 * The values are kvt_deriv_jacobian's: the same step plan (plan_all), the
 * same per-column formulas (first_column_into) and the same settling of
 * non-finite entries and tolerances, in the same order of operations.
 * What this path leaves out is the general one's staging: no blocks, no
 * batch stage (a batch function gets one point a call), no layout beyond
 * the few arrays below.  ADAPTIVE and AUTO go to kvt_deriv_jacobian itself.
 *
 * Work (doubles): the plan (3n), a copy of x (n), f(x) and the two samples
 * of a column (3m), the errors of a column when the caller wants none (m),
 * the extra sample of a column that measures the errors, the grid and the
 * noise of each row (4m) and each column's constants (4n; see
 * measured_errors).
 */

#include "lines.hpp"
#include "measured_errors.hpp"

namespace {

using namespace kvt_lines;

struct SmallLayout {
    std::size_t plan, xw, f0, f1, f2, ce, f3, gq, gs, rel, colc, total;
};

SmallLayout small_layout(std::size_t n, std::size_t m)
{
    SmallLayout S{};
    S.plan = 0;
    S.xw = mul(3, n);
    S.f0 = add(S.xw, n);
    S.f1 = add(S.f0, m);
    S.f2 = add(S.f1, m);
    S.ce = add(S.f2, m);
    S.f3 = add(S.ce, m);
    S.gq = add(S.f3, m);
    S.gs = add(S.gq, m);
    S.rel = add(S.gs, m);
    S.colc = add(S.rel, m);
    S.total = add(S.colc, mul(4, n));
    return S;
}

bool shape_ok(const kvt_multifunction *f)
{
    return f && f->n > 0 && f->m > 0 && mul(f->n, f->m) != size_max && mul(f->n, f->n) != size_max &&
           small_layout(f->n, f->m).total != size_max;
}

int small_run(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options, double *J, double *E,
              double *work, std::size_t work_size)
{
    kvt_deriv_options defaults;
    const kvt_deriv_options &o = options_or_defaults(options, defaults);
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE || o.method == KVT_DERIV_METHOD_AUTO)
        return kvt_deriv_jacobian(f, x, options, J, E, work, work_size);
    const bool shape = shape_ok(f);
    std::size_t index = 0;
    int bad = !f || !(f->function || f->batch) ? KVT_DERIV_ARG_FUNCTION
              : !shape                         ? KVT_DERIV_ARG_SHAPE
              : !x                             ? KVT_DERIV_ARG_X
              : !J                             ? KVT_DERIV_ARG_OUTPUT
                                               : invalid_options(o, JACOBIAN);
    SmallLayout S{};
    if (bad == KVT_DERIV_ARG_NONE) {
        S = small_layout(f->n, f->m);
        if (!(work && work_size >= S.total))
            bad = KVT_DERIV_ARG_WORK;
        else
            bad = invalid_point(f, x, o, &index);
    }
    if (bad != KVT_DERIV_ARG_NONE) {
        const std::size_t outputs = shape ? mul(f->n, f->m) : 0;
        fill(J, outputs, qnan);
        fill(E, outputs, qnan);
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }

    const std::size_t n = f->n, m = f->m;
    Problem P{f, n, m, x, &o, Layout{}, work};
    const bool central = o.method == KVT_DERIV_METHOD_CENTRAL;
    double *plan = work + S.plan, *xw = work + S.xw, *sf0 = work + S.f0, *f1 = work + S.f1, *f2 = work + S.f2;
    plan_all(P, plan, central ? step_central : step_forward, central, central, 1);

    /* f(x): always for FORWARD (unless options->fx stands for it), for
     * CENTRAL where some variable is one-sided or the errors are measured
     * (then with one more sample per variable). */
    const bool measure = E != nullptr;
    auto extra = [&](std::size_t j) {
        return measure ? extra_offset(plan + 3 * j, x[j], P.lower(j), P.upper(j))
                       : 0.0;
    };
    P.modelled = !measure;
    double *grid_q = work + S.gq, *grid_stair = work + S.gs;
    if (measure)
        for (std::size_t i = 0; i < m; ++i) {
            grid_q[i] = inf;
            grid_stair[i] = 0;
        }
    bool need_f0 = !central || measure, one_sided = false;
    long count = 0;
    for (std::size_t j = 0; j < n; ++j)
        if (plan[3 * j] > 0) {
            const bool pair = plan[3 * j + 2] > 0.5;
            count += (central ? 2 : 1) + (equal(extra(j), 0.0) ? 0 : 1);
            need_f0 = need_f0 || !pair;
            one_sided = one_sided || !pair;
        }
    /* options->fx stands for f(x); CENTRAL's one-sided values use their
     * own (its measured errors take fx where none is). */
    const double *f0 = need_f0 && (!central || (measure && !one_sided)) ? o.fx : nullptr;
    const bool eval_f0 = need_f0 && !f0;
    P.meter.start(o, count + (eval_f0 ? 1 : 0), kvt_internal::saturated_long(mul(n, m)));
    for (std::size_t c = 0; c < n; ++c)
        xw[c] = x[c];
    if (eval_f0) {
        P.one(xw, sf0);
        f0 = sf0;
    }

    const std::size_t es = E ? n : 1;
    double *ce = work + S.ce;
    const bool tol = o.abs_tol > 0 || o.rel_tol > 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double h = plan[3 * j], side = plan[3 * j + 1];
        double *dj = J + j, *ej = E ? E + j : ce;
        if (!(h > 0)) {
            for (std::size_t i = 0; i < m; ++i)
                dj[i * n] = ej[i * es] = qnan;
            P.worst(KVT_DERIV_EDOMAIN);
            if (!measure)
                P.meter.entry(kvt_internal::saturated_long(m));
            else
                P.meter.flush(); /* a stage ends; its entries are final at the end */
            continue;
        }
        const bool pair = plan[3 * j + 2] > 0.5;
        xw[j] = x[j] + (pair ? h : side * h);
        P.one(xw, f1);
        if (central) {
            xw[j] = x[j] + (pair ? -h : 2.0 * (side * h));
            P.one(xw, f2);
        }
        const double off = extra(j);
        double *f3 = work + S.f3;
        if (!equal(off, 0.0)) {
            xw[j] = x[j] + off;
            P.one(xw, f3);
        }
        xw[j] = x[j];
        const int form = !central ? 2 : (pair ? 0 : 1);
        const bool finite = first_column_into(form, h, side, P.fixed_scale(j, 1), f0, f1, central ? f2 : nullptr, m, dj, n,
                                              ej, es);
        if (!finite || (tol && !measure))
            settle_into(P, finite, m, dj, n, ej, es, !measure);
        if (measure) {
            /* each entry's marker (see measured_row) */
            P.modelled = P.modelled || equal(off, 0.0);
            for (std::size_t i = 0; i < m && !equal(off, 0.0); ++i) {
                if (!(ej[i * es] >= 0))
                    continue;
                mark_entry(P, form, off < 0, f0[i], f1[i], central ? f2[i] : f1[i], f3[i], grid_q + i, grid_stair + i,
                           ej + i * es);
            }
        }
        if (!measure)
            P.meter.entry(kvt_internal::saturated_long(m));
        else
            P.meter.flush(); /* a stage ends; its entries are final at the end */
    }
    double *colc = work + S.colc;
    for (std::size_t j = 0; measure && j < n; ++j)
        if (plan[3 * j] > 0)
            column_constants(central, plan + 3 * j, P.fixed_scale(j, 1), colc + 4 * j);
    if (measure)
        P.noise = measured_errors(
            P, central, m, f0, grid_q, grid_stair, work + S.rel,
            [&](std::size_t i, std::size_t *cnt, const double **d, std::size_t *ds, double **e, std::size_t *stride) {
                *cnt = n;
                *d = J + i * n;
                *e = E + i * n;
                *ds = *stride = 1;
            },
            [colc](std::size_t, std::size_t k) { return colc + 4 * k; });
    if (measure)
        measured_done(P, mul(m, n), J, E);
    return finish(P);
}

} // namespace

extern "C" {

std::size_t kvt_deriv_jacobian_small_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    if (!f || f->n == 0 || f->m == 0)
        return 0;
    kvt_deriv_options defaults;
    const kvt_deriv_options &o = options_or_defaults(options, defaults);
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE || o.method == KVT_DERIV_METHOD_AUTO)
        return kvt_deriv_jacobian_work_size(f, options);
    if (o.method != KVT_DERIV_METHOD_CENTRAL && o.method != KVT_DERIV_METHOD_FORWARD)
        return 0;
    return shape_ok(f) ? small_layout(f->n, f->m).total : size_max;
}

int kvt_deriv_jacobian_small(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options,
                             double *jacobian, double *abserr, double *work, std::size_t work_size)
{
    return small_run(f, x, options, jacobian, abserr, work, work_size);
}

} /* extern "C" */

// SPDX-License-Identifier: MIT
/*
 * sparse_jacobian.cpp - sparse Jacobians: the columns of a caller's pattern
 * grouped so that no two in a group share a row (sparse_group.cpp), one
 * difference or one search per group, each entry read from its group's
 * difference at its row, with its error, in the pattern's layout.
 *
 * The fixed rules evaluate the groups first, then form every entry in one
 * walk of the pattern in its own order (contiguous stores, each column's
 * constants computed once); the pattern and a given grouping are checked in
 * one walk before anything is evaluated.  The batch and the point-by-point
 * paths feed the same values to the same arithmetic, so they give the same
 * bits.  All scratch memory is the caller's work array.
 */

#include "lines.hpp"
#include "measured_errors.hpp"
#include "sparse_group.hpp"

namespace {

using namespace kvt_lines;

/* ---- The fixed rules ------------------------------------------------------
 *
 * Every group's values of f first (kept side by side in the work array,
 * `slots` groups at a time), then one walk of the pattern in its own order:
 * each entry from its row's values in its column's group, with its error,
 * stored where the walk is.  The stores are contiguous and the values are
 * read row by row; each column's constants (the reciprocals of its step and
 * scale) are computed once.  A pattern whose groups outnumber the slots is
 * walked once per `slots` groups, each walk forming the entries of its
 * groups (the slots are at least twice the mean row length plus two, so a
 * walk costs less than half the values its evaluations wrote).
 */
struct FixedLayout {
    std::size_t gd, gw, gw_size, xw, f0, F, sx, total;
    /* With errors asked for (measured, see measured_errors in measured_errors.hpp):
     * each column's plan (3n), extra coordinate (n) and constants (4n),
     * each slot's extra values (slots m), per row its grid, tag and
     * relative noise (3m). */
    std::size_t plan, xe, FE, gq, gt, rel, colc;
    std::size_t slots;  /* groups whose values F holds at once */
    std::size_t chunk;  /* groups per batch call */
};

FixedLayout fixed_layout(const kvt_multifunction *f, const std::size_t *row_start, const kvt_deriv_options &o)
{
    FixedLayout S{};
    const std::size_t n = f->n, m = f->m;
    S.gw_size = kvt_internal::group_work_size(n, m, row_start);
    if (S.gw_size == 0 || S.gw_size == size_max) {
        S.total = S.gw_size ? size_max : 0;
        return S;
    }
    const std::size_t per_group = o.method == KVT_DERIV_METHOD_CENTRAL ? 2 : 1;
    const std::size_t nnz = row_start[m];
    const std::size_t mean = nnz / m + (nnz % m != 0 ? 1 : 0);
    S.slots = add(mul(2, mean), 2);
    if (S.slots > n)
        S.slots = n;
    /* As many groups per batch call as before the values were kept apart:
     * the points and values of a call about 2^22 doubles at most. */
    const std::size_t width = add(n, m);
    S.chunk = 64;
    while (S.chunk > 1 && mul(2 * S.chunk + 1, width) > (std::size_t(1) << 22))
        S.chunk /= 2;
    S.gd = 0;
    S.gw = n;
    S.xw = add(n, S.gw_size);
    S.f0 = add(S.xw, n);
    S.F = add(S.f0, m);  /* right after f(x): a batch call's first row may be f(x) */
    /* F is followed by room for one batch call's extra values (measured
     * errors: they come after the call's own and are moved to FE). */
    S.sx = add(add(S.F, mul(mul(S.slots, per_group), m)), f->batch ? mul(S.chunk, m) : 0);
    S.total = add(S.sx, f->batch ? mul(add(mul(S.chunk, per_group + 1), 1), n) : 0);
    S.plan = S.total;
    S.xe = add(S.plan, mul(3, n));
    S.FE = add(S.xe, n);
    S.gq = add(S.FE, mul(S.slots, m));
    S.gt = add(S.gq, m);
    S.rel = add(S.gt, m);
    S.colc = add(S.rel, m);
    S.total = add(S.colc, mul(4, n));
    return S;
}

inline std::size_t group_of(const std::size_t *group, std::size_t j) { return group[j]; }
/* (groups are below 2^53: through int64 in one instruction) */
inline std::size_t group_of(const double *group, std::size_t j)
{
    return static_cast<std::size_t>(static_cast<std::int64_t>(group[j]));
}

/* Per column, stride doubles: c[0] the reciprocal a rule's difference is
 * multiplied by (its magnitude is the one the rounding term is: 1/h
 * forward, 1/2h central), c[1] the truncation factor, c[2] 1/scale, c[3]
 * the column's group, and with the central rule c[4] the form (0 the pair
 * x +- h, 1 the one-sided three points).  These are first_column's
 * quantities by the same operations.  A column where no step fits has
 * c[0] NaN: its entries come out NaN. */
constexpr std::size_t coef_stride(bool central) { return central ? 5 : 4; }

/* An index (a column's group in its constants, a place in the move lists)
 * kept in a double's place as the bits of a size_t, read and written
 * through memcpy, never as a double. */
inline void put_group(double *c, std::size_t g) { std::memcpy(c, &g, sizeof g); }
inline std::size_t get_group(const double *c)
{
    std::size_t g;
    std::memcpy(&g, c, sizeof g);
    return g;
}

/* |v|: the sign bit cleared (magnitude's bits, in a floating-point register). */
inline double abs_of(double v) { return std::fabs(v); }

/* One entry of a fixed rule: v its group's values at its row (v[m] the
 * second point's), a0 = f(x) there, c its column's constants. */
template <bool Central>
inline void fixed_entry(const double *c, const double *v, std::size_t m, double a0, double m0, double *d,
                        double *e)
{
    const double inv = c[0], inv_r = abs_of(inv);
    double di, ei;
    if (!Central) {
        const double b = v[0], mb = abs_of(b);
        di = (b - a0) * inv;
        const double rounding = ((mb + m0) * eps) * inv_r;
        const double big = max2(m0, mb);
        ei = rounding + c[1] * max2(abs_of(di), big * c[2]);
    } else if (c[4] < 0.5) {
        const double a = v[0], b = v[m], ma = abs_of(a), mb = abs_of(b);
        di = (a - b) * inv;
        const double rounding = ((ma + mb) * eps) * inv_r;
        const double big = max2(ma, mb);
        ei = rounding + c[1] * max2(abs_of(di), big * c[2]);
    } else {
        const double b = v[0], cc = v[m], mb = abs_of(b), mc = abs_of(cc);
        di = ((4.0 * b - 3.0 * a0) - cc) * inv;
        const double rounding = (((3.0 * m0 + 4.0 * mb) + mc) * eps) * inv_r;
        const double big = max2(max2(m0, mb), mc);
        ei = rounding + c[1] * max2(abs_of(di), big * c[2]);
    }
    *d = di;
    *e = ei;
}

/* The walk of the pattern forming the entries of groups g0 .. g0+slots-1
 * (all of them when !Filter); returns how many it formed, *nonfinite set
 * when one came out NaN.  Without a filter or a tolerance, a row's entries
 * are stored as they come and their finiteness summed ((v - v) is 0 for
 * finite v, NaN otherwise); a row whose sum is not 0 is formed again,
 * entry by entry, its non-finite ones NaN. */
template <bool Central, bool Filter, bool Tol, bool Errs>
std::size_t entries_walk(Problem &P, const std::size_t *row_start, const std::size_t *columns, std::size_t g0,
                         std::size_t slots, const double *coef, const double *f0, const double *F, double *values,
                         double *abserr, bool *nonfinite)
{
    const std::size_t m = P.m;
    constexpr std::size_t stride = coef_stride(Central);
    const std::size_t per = Central ? 2 * m : m;
    std::size_t formed = 0;
    bool bad = false;
    std::size_t k = row_start[0];
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t k0 = k, k1 = row_start[i + 1];
        const double a0 = (!Central || f0) ? f0[i] : 0.0;
        const double m0 = abs_of(a0);
        const double *Fi = F + i;
        if (!Filter && !Tol) {
            double sum = 0;
            for (; k < k1; ++k) {
                const double *c = coef + stride * columns[k];
                double di, ei;
                fixed_entry<Central>(c, Fi + get_group(c + 3) * per, m, a0, m0, &di, &ei);
                values[k] = di;
                if (Errs)
                    abserr[k] = ei;
                sum = sum + ((di - di) + (ei - ei));
            }
            if (equal(sum, 0.0))
                continue;
            k = k0;
        }
        for (; k < k1; ++k) {
            const double *c = coef + stride * columns[k];
            const std::size_t slot = get_group(c + 3) - g0;
            if (Filter && slot >= slots)
                continue;
            double di, ei;
            fixed_entry<Central>(c, Fi + slot * per, m, a0, m0, &di, &ei);
            const bool ok = equal((di - di) + (ei - ei), 0.0);
            const double d = ok ? di : qnan, e = ok ? ei : qnan;
            values[k] = d;
            if (Errs)
                abserr[k] = e;
            bad = bad || !ok;
            if (Tol)
                P.worst(P.entry_status(d, e));
            if (Filter)
                ++formed;
        }
    }
    if (bad)
        *nonfinite = true;
    return Filter ? formed : row_start[m];
}

template <bool Central>
std::size_t entries_walk_by(bool filter, bool tol, bool errs, Problem &P, const std::size_t *row_start,
                            const std::size_t *columns, std::size_t g0, std::size_t slots, const double *coef,
                            const double *f0, const double *F, double *values, double *abserr, bool *nonfinite)
{
#define KVT_WALK(FI, TO, ER)                                                                                    \
    entries_walk<Central, FI, TO, ER>(P, row_start, columns, g0, slots, coef, f0, F, values, abserr, nonfinite)
    if (filter)
        return tol ? (errs ? KVT_WALK(true, true, true) : KVT_WALK(true, true, false))
                   : (errs ? KVT_WALK(true, false, true) : KVT_WALK(true, false, false));
    return tol ? (errs ? KVT_WALK(false, true, true) : KVT_WALK(false, true, false))
               : (errs ? KVT_WALK(false, false, true) : KVT_WALK(false, false, false));
#undef KVT_WALK
}

template <class Group>
int fixed_run(Problem &P, const FixedLayout &S, const std::size_t *row_start, const std::size_t *columns,
              const Group *group, std::size_t groups, double *values, double *abserr, double *work)
{
    const kvt_deriv_options &o = *P.o;
    const std::size_t n = P.n, m = P.m;
    const double *x = P.x;
    const bool central = o.method == KVT_DERIV_METHOD_CENTRAL;
    const std::size_t per_group = central ? 2 : 1, stride = coef_stride(central);
    /* In the grouping's work, now free: each group's moves (where its
     * columns start, as indices; per column its index, then its coordinate
     * at each of the group's points, x itself where no step fits), each
     * column's constants. */
    const std::size_t move_width = 1 + per_group;
    double *move_start = work + S.gw, *moves = move_start + groups + 1, *coef = moves + move_width * n;

    const std::size_t nnz = row_start[m];
    P.meter.start(o, kvt_internal::saturated_product(search_budget(o, 1), kvt_internal::saturated_long(nnz)),
                  kvt_internal::saturated_long(nnz), o.method == KVT_DERIV_METHOD_ADAPTIVE ? search_budget(o, 1) : 0);
    /* The moves' places: a counting sort by group (move_start[g] runs
     * ahead while they are filled, then steps back). */
    for (std::size_t g = 0; g <= groups; ++g)
        put_group(move_start + g, 0);
    for (std::size_t j = 0; j < n; ++j) {
        double *c = move_start + group_of(group, j) + 1;
        put_group(c, get_group(c) + 1);
    }
    for (std::size_t g = 0; g < groups; ++g)
        put_group(move_start + g + 1, get_group(move_start + g + 1) + get_group(move_start + g));
    /* Per column in one pass: its step as plan_all plans it, its constants,
     * its moves. */
    const double factor = central ? step_central : step_forward;
    const int keep = central ? 0 : o.direction;
    const double given_step = o.step > 0 ? pow2_floor(o.step) : 0;
    /* With errors asked for they are measured: f(x), and one more point
     * per group, each column moved to its extra coordinate (x_j where it
     * has none: its entries keep the modelled error). */
    const bool measure = abserr != nullptr;
    double *plans = work + S.plan, *xe = work + S.xe, *FE = work + S.FE;
    P.modelled = !measure;
    bool need_f0 = !central || measure, one_sided = false;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t g = group_of(group, j);
        const double scale = P.fixed_scale(j, 1);
        double h0 = o.step > 0 ? given_step : pow2_floor(scale) * factor;
        if (!(h0 >= smallest_normal))
            h0 = smallest_normal;
        double plan[3];
        if (!plan_variable(x[j], P.lower(j), P.upper(j), h0, central, central, keep, o.step > 0 ? o.step : inf, plan)) {
            plan[0] = 0;
            plan[1] = 1;
            plan[2] = 0;
        }
        const double h = plan[0], side = plan[1];
        const bool pair = plan[2] > 0.5;
        if (measure) {
            for (int w = 0; w < 3; ++w)
                plans[3 * j + static_cast<std::size_t>(w)] = plan[w];
            const double off = extra_offset(plan, x[j], P.lower(j), P.upper(j));
            xe[j] = x[j] + off;
            P.modelled = P.modelled || (h > 0 && equal(off, 0.0));
        }
        double *c = coef + stride * j;
        put_group(c + 3, g);
        const std::size_t place = get_group(move_start + g);
        double *e = moves + move_width * place;
        put_group(move_start + g, place + 1);
        put_group(e, j);
        if (!(h > 0)) {
            c[0] = qnan;
            c[1] = c[2] = 0;
            if (central)
                c[4] = 0;
            for (std::size_t w = 0; w < per_group; ++w)
                e[1 + w] = x[j];
            continue;
        }
        need_f0 = need_f0 || !pair;
        one_sided = one_sided || !pair;
        const double inv_scale = 1.0 / scale, q = h / scale;
        if (!central) {
            c[0] = 1.0 / (side * h);
            c[1] = q * 0.5;
            e[1] = x[j] + side * h;
        } else if (pair) {
            c[0] = 1.0 / (h + h);
            c[1] = (q * q) * sixth;
            e[1] = x[j] + h;
            e[2] = x[j] + -h;
        } else {
            c[0] = 1.0 / (2.0 * (side * h));
            c[1] = (q * q) * third;
            e[1] = x[j] + side * h;
            e[2] = x[j] + 2.0 * (side * h);
        }
        c[2] = inv_scale;
        if (central)
            c[4] = pair ? 0 : 1;
    }
    for (std::size_t g = groups; g > 0; --g)
        put_group(move_start + g, get_group(move_start + g - 1));
    put_group(move_start, 0);

    /* options->fx stands for f(x); CENTRAL's one-sided values use their
     * own (its measured errors take fx where none is). */
    const double *f0 = ((!central || (measure && !one_sided)) && o.fx) ? o.fx : nullptr;
    double *own_f0 = work + S.f0, *F = work + S.F, *xw = work + S.xw;
    const bool eval_f0 = need_f0 && !f0;
    P.meter.p.planned = kvt_internal::saturated_long(add(eval_f0 ? 1 : 0, mul(groups, per_group + (measure ? 1 : 0))));
    if (eval_f0 && !P.batch()) {
        P.one(x, own_f0);
        f0 = own_f0;
    }
    for (std::size_t c = 0; c < n; ++c)
        xw[c] = x[c];
    /* x moved along group g's columns, the w-th point, into p (which holds x
     * elsewhere); back to x. */
    auto move = [&](double *p, std::size_t g, std::size_t w) {
        const double *e = moves + move_width * get_group(move_start + g);
        const double *end = moves + move_width * get_group(move_start + g + 1);
        for (; e < end; e += move_width)
            p[get_group(e)] = e[1 + w];
    };
    auto move_extra = [&](double *p, std::size_t g) {
        const double *e = moves + move_width * get_group(move_start + g);
        const double *end = moves + move_width * get_group(move_start + g + 1);
        for (; e < end; e += move_width) {
            const std::size_t j = get_group(e);
            p[j] = xe[j];
        }
    };
    auto back = [&](double *p, std::size_t g) {
        const double *e = moves + move_width * get_group(move_start + g);
        const double *end = moves + move_width * get_group(move_start + g + 1);
        for (; e < end; e += move_width) {
            const std::size_t j = get_group(e);
            p[j] = x[j];
        }
    };
    const bool tol = (o.abs_tol > 0 || o.rel_tol > 0) && !measure, errs = abserr != nullptr;
    bool nonfinite = false;
    double *grid_q = work + S.gq, *grid_tag = work + S.gt;
    if (measure)
        for (std::size_t i = 0; i < m; ++i) {
            grid_q[i] = inf;
            grid_tag[i] = 0;
        }
    for (std::size_t g0 = 0; g0 < groups; g0 += S.slots) {
        const std::size_t g1 = groups - g0 < S.slots ? groups : g0 + S.slots;
        if (P.batch()) {
            double *sx = work + S.sx;
            for (std::size_t g = g0; g < g1; g += S.chunk) {
                const std::size_t c = g1 - g < S.chunk ? g1 - g : S.chunk;
                const bool with_f0 = eval_f0 && g == 0;  /* f(x) joins the first call */
                std::size_t rows = 0;
                if (with_f0) {
                    for (std::size_t t = 0; t < n; ++t)
                        sx[t] = x[t];
                    rows = 1;
                }
                for (std::size_t gg = g; gg < g + c; ++gg)
                    for (std::size_t w = 0; w < per_group; ++w, ++rows) {
                        double *p = sx + rows * n;
                        for (std::size_t t = 0; t < n; ++t)
                            p[t] = x[t];
                        move(p, gg, w);
                    }
                /* the groups' extra points (measured errors) last */
                const std::size_t own_rows = rows;
                for (std::size_t gg = g; measure && gg < g + c; ++gg, ++rows) {
                    double *p = sx + rows * n;
                    for (std::size_t t = 0; t < n; ++t)
                        p[t] = x[t];
                    move_extra(p, gg);
                }
                /* f(x) lands just before the first slot, the extra values
                 * after the call's own, in the room after F */
                double *out = with_f0 ? own_f0 : F + (g - g0) * per_group * m;
                P.many(rows, sx, out);
                if (with_f0)
                    f0 = own_f0;
                const double *extra_v = out + own_rows * m;
                for (std::size_t t = 0; t < (rows - own_rows) * m; ++t)
                    FE[(g - g0) * m + t] = extra_v[t];
            }
        } else {
            for (std::size_t g = g0; g < g1; ++g) {
                for (std::size_t w = 0; w < per_group; ++w) {
                    move(xw, g, w);
                    P.one(xw, F + ((g - g0) * per_group + w) * m);
                }
                if (measure) {
                    move_extra(xw, g);
                    P.one(xw, FE + (g - g0) * m);
                }
                back(xw, g);
            }
        }
        const bool filter = g0 != 0 || g1 != groups;
        const std::size_t formed =
            central ? entries_walk_by<true>(filter, tol, errs, P, row_start, columns, g0, S.slots, coef, f0, F,
                                            values, abserr, &nonfinite)
                    : entries_walk_by<false>(filter, tol, errs, P, row_start, columns, g0, S.slots, coef, f0, F,
                                             values, abserr, &nonfinite);
        if (measure) {
            /* Each measured entry of these groups: its marker. */
            const std::size_t per = per_group * m;
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
                    const std::size_t j = columns[k], slot = group_of(group, j) - g0;
                    if (slot >= S.slots || slot >= g1 - g0 || !(abserr[k] >= 0))
                        continue;
                    const double *plan = plans + 3 * j;
                    if (equal(xe[j], x[j]))
                        continue; /* no extra sample: modelled */
                    const int form = rule_form(central, plan);
                    const double *v = F + slot * per + i;
                    const double a0 = f0[i], f1 = v[0], f2 = central ? v[m] : v[0], f3 = FE[slot * m + i];
                    mark_entry(P, form, xe[j] < x[j], a0, f1, f2, f3, grid_q + i, grid_tag + i, abserr + k);
                }
        }
        if (!measure)
            P.meter.entry(kvt_internal::saturated_long(formed));
        else
            P.meter.flush(); /* a stage ends; its entries are final at the end */
    }
    if (nonfinite)
        P.worst(KVT_DERIV_EDOMAIN);
    double *colc = work + S.colc;
    for (std::size_t j = 0; measure && j < n; ++j)
        if (plans[3 * j] > 0)
            column_constants(central, plans + 3 * j, P.fixed_scale(j, 1), colc + 4 * j);
    if (measure)
        P.noise = measured_errors(
            P, central, m, f0, grid_q, grid_tag, work + S.rel,
            [&](std::size_t i, std::size_t *cnt, const double **d, std::size_t *ds, double **e, std::size_t *es) {
                *cnt = row_start[i + 1] - row_start[i];
                *d = values + row_start[i];
                *e = abserr + row_start[i];
                *ds = *es = 1;
            },
            [&](std::size_t i, std::size_t k) { return colc + 4 * columns[row_start[i] + k]; });
    if (measure)
        measured_done(P, nnz, values, abserr);
    return finish(P);
}

/* The adaptive method: one search per entry along its group's direction. */
int adaptive_run(Problem &P, const SparseLayout &S, const std::size_t *row_start, const std::size_t *columns,
                 const double *gd, std::size_t groups, double *values, double *abserr, double *work)
{
    const kvt_deriv_options &o = *P.o;
    const kvt_multifunction *f = P.f;
    const std::size_t n = P.n, m = P.m, nnz = row_start[m];
    /* The groups' columns and entries, in the grouping's work; the plan's
     * place at the end serves as scratch first. */
    const GroupLists G = group_lists(n, m, row_start, columns, gd, groups, work + S.gw, work + S.gw + S.gw_size,
                                     work + S.total - 3 * n);
    const double *gcol_start = G.col_start, *gcols = G.cols, *gent_start = G.ent_start, *gents = G.ents,
                 *grows = G.rows;
    (void)f;
    /* Progress: one search per entry. */
    P.meter.start(o, kvt_internal::saturated_product(search_budget(o, 1), kvt_internal::saturated_long(nnz)),
                  kvt_internal::saturated_long(nnz), o.method == KVT_DERIV_METHOD_ADAPTIVE ? search_budget(o, 1) : 0);
    const std::size_t dense_total = P.L.total;
    double *xw = P.at(P.L.xw);
    for (std::size_t c = 0; c < n; ++c)
        xw[c] = P.x[c];
    /* Along v_g = sum of e_j over the group: in each row the group
     * touches, the derivative along v_g is that row's entry. */
    double *v = work + S.total - 3 * n;  /* n */
    double *rounded = v + n;             /* n: the columns whose moves rounded */
    bool have_f0 = false;
    for (std::size_t c = 0; c < n; ++c)
        v[c] = rounded[c] = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t q = static_cast<std::size_t>(gcol_start[g]); q < static_cast<std::size_t>(gcol_start[g + 1]); ++q)
            v[static_cast<std::size_t>(gcols[q])] = 1;
        LineSearch s{&P, 0, n, 1.0, v, 0, &have_f0};
        s.exact_moves = true;
        if (P.batch()) {
            /* the stage sits after the dense layout; the planned levels
             * are fetched without marking columns whose moves round (only
             * the levels the search takes mark them, as without a batch
             * function: the same entries searched alone, the same bits) */
            P.L.stage_x = dense_total;
            P.L.stage_f = dense_total + 6 * (KVT_DERIV_MAX_ORDER + 1) * n;
            plan_and_fetch(P, &s, 1, 1);
        }
        s.rounded = rounded;
        for (std::size_t q = static_cast<std::size_t>(gent_start[g]); q < static_cast<std::size_t>(gent_start[g + 1]); ++q) {
            const std::size_t k = static_cast<std::size_t>(gents[q]);
            s.out = static_cast<std::size_t>(grows[q]);
            s.origin_column = columns[k];
            double value, err;
            int st = s.search(1, &value, &err);
            if (s.unfitted(st) || rounded[columns[k]] > 0) {
                /* The group's common offsets are not exact against this
                 * column's x (just below a power of two, say): the entry
                 * by a search along its column alone, as the dense
                 * Jacobian's; the group's other entries are unaffected. */
                LineSearch alone{&P, columns[k], n, 1.0, nullptr, s.out, &have_f0};
                st = alone.search(1, &value, &err);
                s.forget();  /* the two share one cache */
            }
            P.worst(st);
            values[k] = value;
            if (abserr)
                abserr[k] = err;
        }
        for (std::size_t q = static_cast<std::size_t>(gcol_start[g]); q < static_cast<std::size_t>(gcol_start[g + 1]); ++q)
            v[static_cast<std::size_t>(gcols[q])] = rounded[static_cast<std::size_t>(gcols[q])] = 0;
    }
    return finish(P);
}

/* The work a call needs, in doubles: the adaptive method's layout, or the
 * fixed rules'. */
std::size_t sparse_need(const kvt_multifunction *f, const std::size_t *row_start, const kvt_deriv_options &o)
{
    return o.method == KVT_DERIV_METHOD_ADAPTIVE ? sparse_layout(f, row_start, o).total
                                                 : fixed_layout(f, row_start, o).total;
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
    if (bad == KVT_DERIV_ARG_NONE && !kvt_internal::coloring_valid(o))
        bad = KVT_DERIV_ARG_COLORING;
    std::size_t grouping_fault = 0;
    bool grouping_ok = true;
    if (bad == KVT_DERIV_ARG_NONE) {
        /* One walk of the pattern, and of a given grouping with it when the
         * work has room for the check's stamps (the pattern's fault comes
         * first, then the work's, the point's, the grouping's). */
        const std::size_t need = sparse_need(f, row_start, o);
        const bool work_ok = need != size_max && need != 0 && work && work_size >= need;
        bool pattern_ok;
        const std::size_t *check = work_ok ? given_group : nullptr;
        kvt_internal::pattern_and_grouping_valid(f->n, f->m, row_start, columns, check, given_groups,
                                                 work_ok ? work + f->n : nullptr, &pattern_ok, &index,
                                                 &grouping_ok, &grouping_fault);
        if (!check)
            grouping_ok = true;
        if (!pattern_ok)
            bad = KVT_DERIV_ARG_PATTERN;
        else if (!work_ok)
            bad = KVT_DERIV_ARG_WORK;
        else
            bad = invalid_point(f, x, o, &index);
        if (bad == KVT_DERIV_ARG_NONE && !grouping_ok) {
            bad = KVT_DERIV_ARG_GROUPING;
            index = grouping_fault;
        }
    }
    if (bad != KVT_DERIV_ARG_NONE) {
        if (shape) {
            fill(values, nnz, qnan);
            fill(abserr, nnz, qnan);
        }
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    const std::size_t n = f->n, m = f->m;
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE) {
        const SparseLayout S = sparse_layout(f, row_start, o);
        double *gd = work + S.gd;
        std::size_t groups = given_groups;
        if (given_group)
            for (std::size_t j = 0; j < n; ++j)
                gd[j] = static_cast<double>(given_group[j]);
        else
            groups = kvt_internal::group_columns_by(n, m, row_start, columns, o.coloring, o.coloring_effort, gd,
                                                    work + S.gw);
        Problem P{f, n, m, x, &o, group_layout(f, o), work + S.dense};
        return adaptive_run(P, S, row_start, columns, gd, groups, values, abserr, work);
    }
    const FixedLayout S = fixed_layout(f, row_start, o);
    Problem P{f, n, m, x, &o, group_layout(f, o), work};
    if (given_group)
        return fixed_run(P, S, row_start, columns, given_group, given_groups, values, abserr, work);
    double *gd = work + S.gd;
    const std::size_t groups =
        kvt_internal::group_columns_by(n, m, row_start, columns, o.coloring, o.coloring_effort, gd, work + S.gw);
    return fixed_run(P, S, row_start, columns, static_cast<const double *>(gd), groups, values, abserr, work);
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
    return sparse_need(f, row_start, o);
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

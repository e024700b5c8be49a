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
 * the stage's first row. */
void evaluate_list(Problem &P, std::size_t count, const double *list, double *out)
{
    const std::size_t n = P.n;
    auto set = [n](double *p, const double *at) {
        const std::size_t c1 = static_cast<std::size_t>(at[0]), c2 = static_cast<std::size_t>(at[2]);
        if (c1 < n)
            p[c1] = at[1];
        if (c2 < n)
            p[c2] = at[3];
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
    for (std::size_t c = 0; c < n; ++c)
        copy[0][c] = copy[1][c] = P.x[c];
    if (count > 0)
        set(copy[0], list);
    for (std::size_t k = 0; k < count; ++k) {
        if (k + 1 < count) {
            double *next = copy[(k + 1) & 1];
            if (k >= 1) {
                const double *was = list + 4 * (k - 1);
                const std::size_t c1 = static_cast<std::size_t>(was[0]), c2 = static_cast<std::size_t>(was[2]);
                if (c1 < n)
                    next[c1] = P.x[c1];
                if (c2 < n)
                    next[c2] = P.x[c2];
            }
            set(next, list + 4 * (k + 1));
        }
        P.one(copy[k & 1], out + k * P.m);
    }
}

/* A row pass is compiled on its own, so that its loop is vectorized alone. */
#if defined(__GNUC__)
#define KVT_ROW_PASS __attribute__((noinline)) static
#else
#define KVT_ROW_PASS static
#endif

/* rows rows of a uniform Jacobian (row i: values d[i n ..], errors
 * e[i n ..]), entry (i, j) from column j's samples (v[j stride + i], and
 * for CENTRAL v[j stride + m + i]; FORWARD: f0[i]) and coefficients:
 * first_column's formulas (central: form 0, forward: form 2), the same
 * operations in the same order.  True when every value and error is
 * finite: with finite positive coefficients a non-finite value always
 * makes its error non-finite too (an infinite value an infinite error; a
 * NaN value comes from a NaN or infinite sample, whose magnitude is in the
 * rounding term), so the errors alone tell.  The OR of their (e - e), +0
 * or NaN, has no order: the loop may run in SIMD lanes.  d and e are the
 * caller's J and E (or scratch of their own): they overlap nothing the
 * loop reads. */
KVT_ROW_PASS bool central_rows(const double *v, std::size_t m, std::size_t stride, const double *inv,
                               const double *tr, const double *inv_scale, std::size_t n, std::size_t rows,
                               double *__restrict d, double *__restrict e)
{
    std::uint64_t check = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double *f1 = v + i, *f2 = v + m + i;
        double *di = d + i * n, *ei = e + i * n;
        for (std::size_t j = 0; j < n; ++j) {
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
                               const double *inv_h, const double *tr, const double *inv_scale, std::size_t n,
                               std::size_t rows, double *__restrict d, double *__restrict e)
{
    std::uint64_t check = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double a = f0[i], abs_a = std::fabs(a);
        const double *f1 = v + i;
        double *di = d + i * n, *ei = e + i * n;
        for (std::size_t j = 0; j < n; ++j) {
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

/* The Jacobian (or gradient) by CENTRAL or FORWARD.  Every point is
 * evaluated first, in order (f(x) when needed, then per variable its one or
 * two), into the stage: with a batch function in one call, else one by one.
 * Then one pass per column forms its values and errors together, straight
 * into their places in J and E. */
void jacobian_fixed(Problem &P, double *J, double *E)
{
    const bool central = P.o->method == KVT_DERIV_METHOD_CENTRAL;
    double *plan = P.at(P.L.plan);
    plan_all(P, plan, central ? step_central : step_forward, central, central);
    const std::size_t n = P.n, m = P.m;
    const std::size_t per = central ? 2 : 1;

    /* One pass over the variables: whether f(x) is needed (always for
     * FORWARD, unless options->fx stands for it; for CENTRAL only when some
     * variable is one-sided), whether every column has its samples and one
     * form, the points in order (x with coordinate pc[k], kept as a double,
     * at py[k]), and the coefficients of each column's formula
     * (first_column's, used when uniform). */
    double *inv = P.at(P.L.coef), *inv_h = inv + n, *tr = inv_h + n, *inv_scale = tr + n;
    double *list = P.at(P.L.coef) + 5 * n + 4; /* the points, for evaluate_list (f(x)'s before them) */
    const double none = static_cast<double>(n);
    bool need_f0 = !central, uniform = true;
    std::size_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double h = plan[3 * j], side = plan[3 * j + 1];
        if (!(h > 0)) {
            uniform = false;
            continue;
        }
        const bool pair = plan[3 * j + 2] > 0.5;
        need_f0 = need_f0 || !pair;
        uniform = uniform && (!central || pair);
        const double c = static_cast<double>(j);
        double *at = list + 4 * count;
        at[0] = c;
        at[1] = P.x[j] + (pair ? h : side * h);
        at[2] = none;
        at[3] = 0;
        ++count;
        if (central) {
            at[4] = c;
            at[5] = P.x[j] + (pair ? -h : 2.0 * (side * h));
            at[6] = none;
            at[7] = 0;
            ++count;
        }
        const double scale = P.scale(j);
        const double q = h / scale;
        inv_scale[j] = 1.0 / scale;
        /* h is a power of two: its inverses without a division when they
         * are normal (the same bits). */
        if (central) {
            const double h2 = h + h;
            if (!inverse_pow2(h2, inv + j))
                inv[j] = 1.0 / h2;
            tr[j] = (q * q) * sixth;
        } else {
            const double sh = side * h;
            if (!inverse_pow2(sh, inv + j))
                inv[j] = 1.0 / sh;
            if (!inverse_pow2(h, inv_h + j))
                inv_h[j] = 1.0 / h;
            tr[j] = q * 0.5;
        }
    }
    const double *f0 = need_f0 && !central ? P.o->fx : nullptr;
    const bool eval_f0 = need_f0 && !f0;
    const std::size_t rows = count + (eval_f0 ? 1 : 0);
    P.meter.p.planned = kvt_internal::saturated_long(rows); /* progress: the exact count */

    double *sf = P.at(P.L.stage_f);
    /* f(x) first (from x itself without a batch function), then the list. */
    if (P.batch() || !eval_f0) {
        if (eval_f0) {
            list -= 4;
            list[0] = list[2] = none;
            list[1] = list[3] = 0;
        }
        evaluate_list(P, rows, list, sf);
    } else {
        P.one(P.x, sf);
        evaluate_list(P, count, list, sf + m);
    }
    if (eval_f0)
        f0 = sf;
    const double *v = eval_f0 ? sf + m : sf;
    const bool tol = P.o->abs_tol > 0 || P.o->rel_tol > 0;

    if (uniform) {
        /* Every column has its samples, and one form: row by row, each
         * row's values and errors in one pass, straight into contiguous J
         * and E (the errors into scratch when the caller wants none). */
        double *row_e = P.at(P.L.coef) + 4 * n;
        const std::size_t stride = per * m;
        auto pass = [&](std::size_t i, std::size_t some, double *d, double *e) {
            return central ? central_rows(v + i, m, stride, inv, tr, inv_scale, n, some, d, e)
                           : forward_rows(f0 + i, v + i, stride, inv, inv_h, tr, inv_scale, n, some, d, e);
        };
        if (E) {
            /* All rows in one pass; a non-finite entry (then EDOMAIN) or a
             * tolerance sends every row through settle. */
            const bool finite = pass(0, m, J, E);
            if (!finite || tol)
                for (std::size_t i = 0; i < m; ++i)
                    settle_into(P, finite, n, J + i * n, 1, E + i * n, 1);
        } else {
            for (std::size_t i = 0; i < m; ++i) {
                const bool finite = pass(i, 1, J + i * n, row_e);
                if (!finite || tol)
                    settle_into(P, finite, n, J + i * n, 1, row_e, 1);
            }
        }
        P.meter.entry(kvt_internal::saturated_long(mul(n, m)));
        return;
    }

    /* Some column lacks samples or is one-sided: column by column, each
     * with its own form. */
    double *ce = P.at(P.L.tmp2);
    const std::size_t es = E ? n : 1;
    for (std::size_t j = 0; j < n; ++j) {
        const double h = plan[3 * j], side = plan[3 * j + 1];
        double *dj = J + j, *ej = E ? E + j : ce;
        if (h > 0) {
            const int form = !central ? 2 : (plan[3 * j + 2] > 0.5 ? 0 : 1);
            const bool finite =
                first_column_into(form, h, side, P.scale(j), f0, v, central ? v + m : nullptr, m, dj, n, ej, es);
            v += per * m;
            if (!finite || tol)
                settle_into(P, finite, m, dj, n, ej, es);
        } else {
            for (std::size_t i = 0; i < m; ++i)
                dj[i * n] = ej[i * es] = qnan;
            P.worst(KVT_DERIV_EDOMAIN);
        }
    }
    P.meter.entry(kvt_internal::saturated_long(mul(n, m)));
}

/* The Hessian or its diagonal by CENTRAL or FORWARD (m = 1).  Every point
 * first, in order (f(x), the diagonal pairs, the mixed points), into the
 * stage; then the entries. */
void hessian_fixed(Problem &P, bool full, double *H, double *E)
{
    const bool central = P.o->method == KVT_DERIV_METHOD_CENTRAL;
    plan_all(P, P.at(P.L.plan), central ? step_central2 : step_forward2, central, true);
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

    /* The points in order (f(x) evaluated from x itself without a batch
     * function): the diagonal pairs, then the mixed points of j < k. */
    double *list = P.at(P.L.coef);
    std::size_t count = 0;
    auto add = [&](std::size_t c1, double a1, std::size_t c2, double a2) {
        double *at = list + 4 * (count++);
        at[0] = static_cast<double>(c1);
        at[1] = c1 < n ? P.x[c1] + a1 : 0.0;
        at[2] = static_cast<double>(c2);
        at[3] = c2 < n ? P.x[c2] + a2 : 0.0;
    };
    std::size_t first = 0;
    if (P.batch()) {
        add(n, 0, n, 0);
    } else {
        P.one(P.x, sf);
        first = 1;
    }
    for (std::size_t j = 0; j < n; ++j)
        if (ok(j))
            for (int w = 0; w < 2; ++w)
                add(j, diag_offset(j, w), n, 0);
    for (std::size_t j = 0; full && j < n; ++j)
        for (std::size_t k = j + 1; k < n; ++k) {
            const std::size_t c = mixed_points(j, k);
            if (c == 4)
                for (int w = 0; w < 4; ++w)
                    add(j, w < 2 ? plan[3 * j] : -plan[3 * j], k, (w & 1) ? -plan[3 * k] : plan[3 * k]);
            else if (c == 1)
                add(j, near(j), k, near(k));
        }
    evaluate_list(P, count, list, sf + first);

    std::size_t at = 0;
    const double f0 = sf[at++];
    for (std::size_t j = 0; j < n; ++j)
        if (ok(j)) {
            fa[j] = sf[at++];
            fb[j] = sf[at++];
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
    P.meter.entry(static_cast<long>(n));
    if (!full)
        return;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j + 1; k < n; ++k) {
            double v[4];
            const std::size_t c = mixed_points(j, k);
            if (c == 4) {
                for (int w = 0; w < 4; ++w)
                    v[w] = sf[at++];
            } else if (c == 1) {
                v[0] = sf[at++];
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
    P.meter.entry(kvt_internal::saturated_long(n % 2 ? mul(n, (n - 1) / 2) : mul(n / 2, n - 1)));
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
    long planned;
    if (P.o->method == KVT_DERIV_METHOD_ADAPTIVE)
        planned = kvt_internal::saturated_product(search_budget(*P.o, second_order(kind) ? 2 : 1),
                                                  kvt_internal::saturated_long(searches));
    else
        planned = kvt_internal::saturated_long(fixed_points(kind, P.o->method, n));
    P.meter.start(*P.o, planned, kvt_internal::saturated_long(entries));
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
    plan_progress(P, kind);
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

} /* extern "C" */

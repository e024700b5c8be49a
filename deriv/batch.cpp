/*
 * batch.cpp - the fixed rules and the adaptive method at many points, on a
 * vectorised function, with the bits of one scalar call per point.
 *
 * Fixed rules: every point's four first-pass abscissae go to the function
 * in one call; the rule's arithmetic (internal.hpp, shared with deriv.cpp)
 * runs over the values point by point, in loops a compiler may run in SIMD
 * lanes (IEEE operations, no contraction: the same bits); the points whose
 * rounding part is below their truncation part get their refined step from
 * the same pow call as the scalar rule, and their four new abscissae go to
 * the function in a second call.
 *
 * Adaptive method: the first levels of a chunk of searches are planned
 * (their abscissae depend on x and the options only) and evaluated in one
 * call; each search then runs as the scalar one does, reading its values
 * from its own cache, and fetches any further level in a call of its own.
 */

#include "internal.hpp"

#include <limits>

namespace {

using kvt_internal::is_finite;
using kvt_internal::magnitude;

const double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t size_max = static_cast<std::size_t>(-1);
constexpr std::size_t fixed_per_point = 13;
constexpr int planned_levels = 6;
constexpr std::size_t chunk_points = 256;

void fill(double *p, std::size_t count)
{
    if (p)
        for (std::size_t i = 0; i < count; ++i)
            p[i] = qnan;
}

/* -h by flipping the sign bit, as kvt_deriv_backward does. */
double negated(double h)
{
    return kvt_internal::from_bits(kvt_internal::bits_of(h) ^ 0x8000000000000000ULL);
}

enum Rule { CENTRAL, FORWARD, BACKWARD };

/* The rule is a template parameter, so that the loops over the points have
 * no branch on it and a compiler can run them in SIMD lanes. */
template <Rule rule>
int fixed_batch(const kvt_batch_function *f, std::size_t count, const double *x, const double *h, double *result,
                double *abserr, double *work, std::size_t work_size)
{
    const std::size_t need = kvt_deriv_batch_work_size(count);
    const bool ok = f && f->function && (count == 0 || (x && h && result && abserr && work)) &&
                    need != size_max && work_size >= need;
    if (!ok) {
        fill(result, count);
        fill(abserr, count);
        return KVT_DERIV_EINVAL;
    }
    if (count == 0)
        return KVT_DERIV_OK;
    /* Layout: abscissae (4 per point), values (4), first estimate, rounding,
     * truncation, refined step, and the refining points' indices. */
    double *t = work, *v = t + 4 * count, *r0 = v + 4 * count, *rnd = r0 + count, *trn = rnd + count;
    double *hopt = trn + count, *idx = hopt + count;
    constexpr bool central = rule == CENTRAL;
    auto step_of = [h](std::size_t i) {
        if constexpr (rule == BACKWARD)
            return negated(h[i]);
        else
            return h[i];
    };

    /* Planar: the j-th abscissa of point i at t[j*count + i], so that the
     * loops read and write contiguous arrays. */
    for (std::size_t i = 0; i < count; ++i) {
        double p[4];
        if constexpr (central)
            kvt_internal::central_points(x[i], step_of(i), p);
        else
            kvt_internal::forward_points(x[i], step_of(i), p);
        t[i] = p[0];
        t[count + i] = p[1];
        t[2 * count + i] = p[2];
        t[3 * count + i] = p[3];
    }
    f->function(4 * count, t, v, f->params);
    const double *v0 = v, *v1 = v + count, *v2 = v + 2 * count, *v3 = v + 3 * count;
    for (std::size_t i = 0; i < count; ++i) {
        if constexpr (central)
            kvt_internal::central_combine(x[i], step_of(i), v0[i], v1[i], v2[i], v3[i], r0 + i, rnd + i, trn + i);
        else
            kvt_internal::forward_combine(x[i], step_of(i), v0[i], v1[i], v2[i], v3[i], r0 + i, rnd + i, trn + i);
    }

    /* The points that refine, as the scalar rule decides: 0 < round < trunc. */
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double round = rnd[i], trunc = trn[i];
        if (round < trunc && round > 0 && trunc > 0) {
            const double hi = step_of(i);
            hopt[i] = central ? kvt_internal::central_step(hi, round, trunc)
                              : kvt_internal::forward_step(hi, round, trunc);
            idx[k++] = static_cast<double>(i);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        result[i] = r0[i];
        abserr[i] = rnd[i] + trn[i];
    }
    if (k == 0)
        return KVT_DERIV_OK;
    for (std::size_t q = 0; q < k; ++q) {
        const std::size_t i = static_cast<std::size_t>(idx[q]);
        double p[4];
        if constexpr (central)
            kvt_internal::central_points(x[i], hopt[i], p);
        else
            kvt_internal::forward_points(x[i], hopt[i], p);
        t[q] = p[0];
        t[k + q] = p[1];
        t[2 * k + q] = p[2];
        t[3 * k + q] = p[3];
    }
    f->function(4 * k, t, v, f->params);
    for (std::size_t q = 0; q < k; ++q) {
        const std::size_t i = static_cast<std::size_t>(idx[q]);
        double r_opt, round_opt, trunc_opt;
        const double a0 = v[q], a1 = v[k + q], a2 = v[2 * k + q], a3 = v[3 * k + q];
        if constexpr (central)
            kvt_internal::central_combine(x[i], hopt[i], a0, a1, a2, a3, &r_opt, &round_opt, &trunc_opt);
        else
            kvt_internal::forward_combine(x[i], hopt[i], a0, a1, a2, a3, &r_opt, &round_opt, &trunc_opt);
        const double error = rnd[i] + trn[i];
        const double error_opt = round_opt + trunc_opt;
        if (error_opt < error && magnitude(r_opt - r0[i]) < error * kvt_internal::agreement) {
            result[i] = r_opt;
            abserr[i] = error_opt;
        }
    }
    return KVT_DERIV_OK;
}

/* ---- The adaptive method ------------------------------------------------- */

struct AdaptiveLayout {
    std::size_t cap;     /* cache entries per search */
    std::size_t chunk;   /* searches prepared at once */
    std::size_t stage;   /* points of one prepared stage */
    std::size_t total;
};

bool options_valid(const kvt_deriv_options &o)
{
    return o.order >= 1 && o.order <= KVT_DERIV_MAX_ORDER && o.direction >= -1 && o.direction <= 1 &&
           o.max_evaluations >= 0;
}

AdaptiveLayout adaptive_layout(std::size_t count, const kvt_deriv_options &o)
{
    AdaptiveLayout L{};
    const int budget = o.max_evaluations ? o.max_evaluations : kvt_deriv_default_evaluations(o.order, o.direction);
    L.cap = static_cast<std::size_t>(budget > 0 ? budget : 1) + 1;
    L.chunk = count < chunk_points ? count : chunk_points;
    const std::size_t per_search = static_cast<std::size_t>(planned_levels) * (KVT_DERIV_MAX_ORDER + 1);
    L.stage = L.chunk * per_search;
    /* caches (t and f per entry) + the stage's abscissae and values */
    if (L.cap > size_max / 2 / (L.chunk ? L.chunk : 1)) {
        L.total = size_max;
        return L;
    }
    L.total = 2 * L.cap * L.chunk + 2 * L.stage;
    return L;
}

/* One search's samples: a ring of (t, f(t)) in the work array. */
struct Search {
    const kvt_batch_function *f;
    double *ct, *cv;
    std::size_t cap, size, next;
    double *stage_t, *stage_v;  /* for a level's points */

    long find(double t) const
    {
        for (std::size_t i = 0; i < size; ++i)
            if (kvt_internal::bits_of(ct[i]) == kvt_internal::bits_of(t))
                return static_cast<long>(i);
        return -1;
    }
    void insert(double t, double v)
    {
        const std::size_t slot = size < cap ? size++ : next;
        next = (slot + 1) % cap;
        ct[slot] = t;
        cv[slot] = v;
    }
    static double call(double t, void *ctx)
    {
        Search *s = static_cast<Search *>(ctx);
        const long i = s->find(t);
        if (i >= 0)
            return s->cv[i];
        double v;
        s->f->function(1, &t, &v, s->f->params);
        s->insert(t, v);
        return v;
    }
    /* The level's points not yet known, in one call. */
    static void prefetch(void *ctx, const double *ts, int count)
    {
        Search *s = static_cast<Search *>(ctx);
        std::size_t c = 0;
        for (int i = 0; i < count; ++i)
            if (s->find(ts[i]) < 0)
                s->stage_t[c++] = ts[i];
        if (c == 0)
            return;
        s->f->function(c, s->stage_t, s->stage_v, s->f->params);
        for (std::size_t i = 0; i < c; ++i)
            s->insert(s->stage_t[i], s->stage_v[i]);
    }
};

} // namespace

extern "C" {

std::size_t kvt_deriv_batch_work_size(std::size_t count)
{
    return count > size_max / fixed_per_point ? size_max : count * fixed_per_point;
}

int kvt_deriv_central_batch(const kvt_batch_function *f, std::size_t count, const double *x, const double *h,
                            double *result, double *abserr, double *work, std::size_t work_size)
{
    return fixed_batch<CENTRAL>(f, count, x, h, result, abserr, work, work_size);
}

int kvt_deriv_forward_batch(const kvt_batch_function *f, std::size_t count, const double *x, const double *h,
                            double *result, double *abserr, double *work, std::size_t work_size)
{
    return fixed_batch<FORWARD>(f, count, x, h, result, abserr, work, work_size);
}

int kvt_deriv_backward_batch(const kvt_batch_function *f, std::size_t count, const double *x, const double *h,
                             double *result, double *abserr, double *work, std::size_t work_size)
{
    return fixed_batch<BACKWARD>(f, count, x, h, result, abserr, work, work_size);
}

std::size_t kvt_deriv_adaptive_batch_work_size(std::size_t count, const kvt_deriv_options *options)
{
    const kvt_deriv_options o = kvt_internal::resolve_options(options);
    if (!options_valid(o))
        return 0;
    return adaptive_layout(count, o).total;
}

int kvt_deriv_adaptive_batch(const kvt_batch_function *f, std::size_t count, const double *x,
                             const kvt_deriv_options *options, double *result, double *abserr, int *status,
                             double *work, std::size_t work_size)
{
    const kvt_deriv_options o = kvt_internal::resolve_options(options);
    AdaptiveLayout L{};
    int bad = !f || !f->function                          ? KVT_DERIV_ARG_FUNCTION
              : count != 0 && !x                          ? KVT_DERIV_ARG_POINTS
              : count != 0 && !(result && abserr && status) ? KVT_DERIV_ARG_OUTPUT
                                                          : KVT_DERIV_ARG_NONE;
    if (bad == KVT_DERIV_ARG_NONE && options_valid(o)) {
        L = adaptive_layout(count, o);
        if (!(L.total != size_max && work_size >= L.total && (L.total == 0 || work)))
            bad = KVT_DERIV_ARG_WORK;
    }
    if (bad != KVT_DERIV_ARG_NONE) {
        kvt_internal::report_invalid(o, bad, 0);
        fill(result, count);
        fill(abserr, count);
        if (status)
            for (std::size_t i = 0; i < count; ++i)
                status[i] = KVT_DERIV_EINVAL;
        return KVT_DERIV_EINVAL;
    }
    if (!options_valid(o)) {
        /* Every scalar call would refuse these options before evaluating. */
        fill(result, count);
        fill(abserr, count);
        for (std::size_t i = 0; i < count; ++i)
            status[i] = KVT_DERIV_EINVAL;
        return KVT_DERIV_OK;
    }
    double *caches_t = work, *caches_v = caches_t + L.cap * L.chunk;
    double *stage_t = caches_v + L.cap * L.chunk, *stage_v = stage_t + L.stage;
    const int per_search = planned_levels * (KVT_DERIV_MAX_ORDER + 1);
    const kvt_function fn_template = {&Search::call, nullptr};
    Search searches[chunk_points];
    for (std::size_t start = 0; start < count; start += L.chunk) {
        const std::size_t c = count - start < L.chunk ? count - start : L.chunk;
        /* Plan: every search's first levels, in one call. */
        std::size_t rows = 0;
        for (std::size_t s = 0; s < c; ++s) {
            Search &S = searches[s];
            S = Search{f, caches_t + s * L.cap, caches_v + s * L.cap, L.cap, 0, 0, stage_t, stage_v};
            const double xi = x[start + s];
            if (!kvt_internal::arguments_valid(xi, o))
                continue;  /* the scalar call refuses it; nothing to plan */
            const kvt_internal::Line hooks = {nullptr, &Search::prefetch, &S};
            rows += static_cast<std::size_t>(
                kvt_internal::planned_abscissae(xi, &o, &hooks, planned_levels, stage_t + rows, per_search));
        }
        if (rows)
            f->function(rows, stage_t, stage_v, f->params);
        std::size_t at = 0;
        for (std::size_t s = 0; s < c; ++s) {
            Search &S = searches[s];
            const double xi = x[start + s];
            if (!kvt_internal::arguments_valid(xi, o))
                continue;
            const kvt_internal::Line hooks = {nullptr, &Search::prefetch, &S};
            double t[planned_levels * (KVT_DERIV_MAX_ORDER + 1)];
            const int n = kvt_internal::planned_abscissae(xi, &o, &hooks, planned_levels, t, per_search);
            for (int i = 0; i < n; ++i, ++at)
                S.insert(t[i], stage_v[at]);
        }
        /* The searches, on their cached values. */
        for (std::size_t s = 0; s < c; ++s) {
            Search &S = searches[s];
            kvt_function fn = fn_template;
            fn.params = &S;
            const kvt_internal::Line hooks = {nullptr, &Search::prefetch, &S};
            double r, e;
            status[start + s] = kvt_internal::adaptive(&fn, x[start + s], &o, &hooks, &r, &e);
            result[start + s] = r;
            abserr[start + s] = e;
        }
    }
    return KVT_DERIV_OK;
}

} /* extern "C" */

// SPDX-License-Identifier: MIT
// libFuzzer target: any bit patterns for x, h and two function parameters,
// any entry point, a function from a small family with kinks, poles, NaN and
// infinite regions.  Checked on every input:
//   - the status is 0 and the function is evaluated 4 or 8 times (a zero or
//     NaN step: EINVAL, no evaluation, NaN outputs);
//   - neither output is written before the last evaluation (each evaluation
//     reads the sentinels), both are written by the end, result then abserr
//     (one variable for both ends up holding abserr);
//   - kvt_deriv_backward(h) makes the evaluations of kvt_deriv_forward(-h) and
//     returns its bits;
//   - kvt_deriv_central(-h) evaluates the mirror order of kvt_deriv_central(h)
//     and returns its bits, except that a zero estimate may change sign.
// and for kvt_deriv_adaptive (entry 3):
//   - the status is one of the four codes; EINVAL evaluates nothing and both
//     outputs are NaN, EDOMAIN gives NaN outputs, OK and ETOL an error >= 0
//     (+inf allowed) and a finite estimate;
//   - no sample outside [lower, upper] nor on the wrong side of x for a
//     one-sided direction, never more evaluations than the budget;
//   - neither output is written before the last evaluation;
//   - a second call gives the same bits and the same evaluations.
// and for kvt_deriv_complex_step (entry 4), on a family of complex functions:
//   - the status is one of the four codes; EINVAL evaluates nothing and both
//     outputs are NaN, EDOMAIN gives NaN outputs, OK and ETOL an error >= 0
//     and a finite estimate;
//   - at most one evaluation, at a point whose real part is x exactly and
//     whose imaginary part is positive and finite;
//   - a second call gives the same bits.
// and for the multivariate layer (entry 5), f: R^2 -> R^2 (R for the
// gradient and the Hessians) from the same family applied to a combination
// of the two variables:
//   - the status is one of the four codes; EINVAL evaluates nothing and
//     every output is NaN; no error is negative;
//   - no sample outside the per-variable bounds; the fixed rules stay
//     within their documented number of evaluations;
//   - the work array is exactly the queried size (AddressSanitizer sees any
//     write beyond it) and the batch path gives the same bits;
//   - the checker's verdicts follow its rule, entry by entry, and its counts
//     and summary agree with the entries;
//   - a progress callback sees monotone counts, and one that stops at a
//     stage of the input's choosing gets ESTOPPED, no evaluation after the
//     stop, and every output either NaN or the uninterrupted bits;
// and for the batch entry points (entry 6): the bits and status of one
// scalar call per point, for the three rules and the adaptive method;
// and for sparse Jacobians (entry 7): any pattern of a 2 x 3 Jacobian
// (some invalid), any method, EINVAL with nothing evaluated, the batch
// path's bits; and the sparse Hessian over any 3 x 3 pattern; then a
// grouping by any coloring, the Hessian from a gradient (symmetric bits)
// and the detected pattern of the same function (see fuzz_sparse_more).
//
// Input: byte 0 chooses the entry point, byte 1 the function, then x, h, a, b
// as 8 little-endian bytes each (missing bytes are zero).  For the adaptive
// entry point h is the step, and four more bytes follow: order (0..9, so
// that out-of-range orders occur), direction (-1..2), budget (0..255) and a
// flag byte whose bits say whether a lower and an upper bound follow, as
// two more doubles (bits 1, 2), a tolerance (4), an unknown bounds bit (8),
// a zeroed record instead of the initializer's (16) whose bounds flags are
// bits 32 and 64, and a record size not the library's (128).  The complex step reads the same four bytes (order
// 0..2), and its flag bit 8 makes h the scale instead of the step.  The
// multivariate entry reads x as x0, h as x1, then four bytes: the entry
// point (0..4; 5 is the Jacobian checker, which reads the method and the
// budget next), the method (0..3), the budget and flags (bit 1: four
// bounds follow, lower0, upper0, lower1, upper1; bit 2: a tolerance).  A failure aborts with the input values printed in %a.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kvt_deriv.h>

namespace {

struct Params {
    double a, b;
};

double family(int which, double t, const Params &p)
{
    switch (which) {
    case 0: return (p.a * t * t + p.b) * t;             // odd cubic
    case 1: return std::sin(p.a * t);
    case 2: return std::exp(p.a * t);
    case 3: return std::log(t);
    case 4: return t < p.a ? p.b * t : t * t;           // kink, jump at a
    case 5: return t > p.a ? std::nan("") : p.b * t * t; // NaN region
    case 6: return t > p.a ? HUGE_VAL : std::sin(t);    // infinite region
    case 7: return t > p.a ? p.b : 0.0;                 // step
    case 8: return 1 / (t - p.a);                       // pole at a
    case 9: return std::sqrt(t - p.a);                  // domain edge
    case 10: return std::pow(std::fabs(t), p.a);        // |t|^a
    default: return std::fabs(t - p.a) * p.b;           // kink at a
    }
}
constexpr int family_size = 12;

constexpr std::uint64_t sentinel = 0x7ff4deadbeef0001;
constexpr int max_log = 8;

struct Probe {
    int which;
    Params p;
    const double *watch[2];
    double xs[max_log + 1];
    int n;
    bool early_write;
    double lower, upper;  /* adaptive: the domain, and the side of x */
    double x;
    int direction;
    bool outside;
};

std::uint64_t bits(double v)
{
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

double from_bits(std::uint64_t u)
{
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

double probe_fn(double t, void *params)
{
    Probe *pr = static_cast<Probe *>(params);
    if (pr->n < max_log + 1)
        pr->xs[pr->n] = t;
    ++pr->n;
    for (const double *w : pr->watch)
        if (w && bits(*w) != sentinel)
            pr->early_write = true;
    if (!(t >= pr->lower && t <= pr->upper) || (pr->direction > 0 && t < pr->x) ||
        (pr->direction < 0 && t > pr->x))
        pr->outside = true;
    return family(pr->which, t, pr->p);
}

using entry_fn = int (*)(const kvt_function *, double, double, double *, double *);

struct Run {
    int status;
    double result, abserr;
    Probe probe;
};

Run run(entry_fn e, int which, const Params &p, double x, double h)
{
    Run r{};
    r.probe.lower = -HUGE_VAL;
    r.probe.upper = HUGE_VAL;
    r.probe.which = which;
    r.probe.p = p;
    r.result = from_bits(sentinel);
    r.abserr = from_bits(sentinel);
    r.probe.watch[0] = &r.result;
    r.probe.watch[1] = &r.abserr;
    const kvt_function f = {probe_fn, &r.probe};
    r.status = e(&f, x, h, &r.result, &r.abserr);
    r.probe.watch[0] = r.probe.watch[1] = nullptr;
    return r;
}

double read(const std::uint8_t *&data, std::size_t &size)
{
    std::uint8_t b[8] = {};
    const std::size_t n = size < 8 ? size : 8;
    std::memcpy(b, data, n);
    data += n;
    size -= n;
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i)
        u = u << 8 | b[i];
    return from_bits(u);
}

[[noreturn]] void fail(const char *what, const char *entry, int which, const Params &p, double x,
                       double h)
{
    std::fprintf(stderr, "property violated: %s\n  entry %s, function %d, x = %a, h = %a, a = %a, b = %a\n",
                 what, entry, which, x, h, p.a, p.b);
    std::abort();
}

#define CHECK(cond, what) \
    do { if (!(cond)) fail(what, name, which, p, x, h); } while (0)

std::uint8_t read_byte(const std::uint8_t *&data, std::size_t &size)
{
    if (size == 0)
        return 0;
    --size;
    return *data++;
}

Run run_adaptive(int which, const Params &p, double x, const kvt_deriv_options &o)
{
    Run r{};
    r.probe.which = which;
    r.probe.p = p;
    /* A bound is in force when nonzero or flagged (a refused record has none). */
    const bool lower = o.size <= sizeof o && ((o.bounds & KVT_DERIV_BOUND_LOWER) || o.lower != 0);
    const bool upper = o.size <= sizeof o && ((o.bounds & KVT_DERIV_BOUND_UPPER) || o.upper != 0);
    r.probe.lower = lower ? o.lower : -HUGE_VAL;
    r.probe.upper = upper ? o.upper : HUGE_VAL;
    r.probe.x = x;
    r.probe.direction = o.direction;
    r.result = from_bits(sentinel);
    r.abserr = from_bits(sentinel);
    r.probe.watch[0] = &r.result;
    r.probe.watch[1] = &r.abserr;
    const kvt_function f = {probe_fn, &r.probe};
    r.status = kvt_deriv_adaptive(&f, x, &o, &r.result, &r.abserr);
    r.probe.watch[0] = r.probe.watch[1] = nullptr;
    return r;
}

void fuzz_adaptive(int which, const Params &p, double x, double h, const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t order_byte = read_byte(data, size), direction_byte = read_byte(data, size),
                       budget_byte = read_byte(data, size), flags = read_byte(data, size);
    /* The record: from the initializer, or (flag 16) zeroed with the bounds
     * flags of bits 32 and 64; bit 8 an unknown bounds bit, bit 128 a size
     * not the library's, both refused. */
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    if (flags & 16) {
        std::memset(&o, 0, sizeof o);
        o.bounds = (flags >> 5) & 3;
    }
    if (flags & 8)
        o.bounds |= 4;
    if (flags & 128)
        o.size = sizeof o + 8;
    o.step = h;
    o.order = order_byte % 10;
    o.direction = direction_byte % 4 - 1;
    o.max_evaluations = budget_byte;
    if (flags & 1)
        o.lower = read(data, size);
    if (flags & 2)
        o.upper = read(data, size);
    if (flags & 4)
        o.rel_tol = 1e-8;
    const char *name = "adaptive";
    const Run r = run_adaptive(which, p, x, o);
    CHECK(r.status == KVT_DERIV_OK || r.status == KVT_DERIV_EINVAL || r.status == KVT_DERIV_ETOL ||
              r.status == KVT_DERIV_EDOMAIN,
          "unknown status");
    CHECK(!r.probe.early_write, "an output was written before the last evaluation");
    CHECK(!r.probe.outside, "a sample outside [lower, upper] or on the wrong side of x");
    const int order = o.order ? o.order : 1;  /* order 0 reads as the default, 1 */
    const int budget = o.max_evaluations ? o.max_evaluations : kvt_deriv_default_evaluations(order, o.direction);
    CHECK(r.probe.n <= budget, "more evaluations than the budget");
    CHECK(!(flags & (8 | 128)) || r.status == KVT_DERIV_EINVAL, "a refused record or bounds bit was used");
    if (r.status == KVT_DERIV_EINVAL || r.status == KVT_DERIV_EDOMAIN) {
        CHECK(std::isnan(r.result) && std::isnan(r.abserr), "EINVAL or EDOMAIN without NaN outputs");
        if (r.status == KVT_DERIV_EINVAL)
            CHECK(r.probe.n == 0, "EINVAL after an evaluation");
    } else {
        CHECK(r.abserr >= 0, "a negative or NaN error");
        /* A derivative beyond DBL_MAX from finite samples is +-inf with an
         * infinite error and ETOL; any other estimate of OK or ETOL is finite. */
        CHECK(std::isfinite(r.result) ||
                  (r.status == KVT_DERIV_ETOL && std::isinf(r.result) && std::isinf(r.abserr) && r.abserr > 0),
              "a NaN estimate, or an infinite one without ETOL and an infinite error");
    }
    const Run again = run_adaptive(which, p, x, o);
    CHECK(again.status == r.status && again.probe.n == r.probe.n && same(again.result, r.result) &&
              same(again.abserr, r.abserr),
          "a second call differs");
}

std::complex<double> complex_family(int which, std::complex<double> z, const Params &p)
{
    switch (which % 8) {
    case 0: return (p.a * z * z + p.b) * z;
    case 1: return std::exp(p.a * z);
    case 2: return std::sin(p.a * z);
    case 3: return std::log(z);
    case 4: return std::sqrt(z - p.a);
    case 5: return 1.0 / (z - p.a);
    case 6: return z.real() > p.a ? std::complex<double>(std::nan(""), 0.0) : p.b * z;  // NaN region
    default: return z.real() < p.a ? p.b * z : z * z;  // a branch on the real part: not analytic
    }
}

struct ComplexProbe {
    int which;
    Params p;
    int n;
    double x;
    bool bad_point;
};

void complex_probe(const kvt_complex *z, kvt_complex *fz, void *params)
{
    ComplexProbe *pr = static_cast<ComplexProbe *>(params);
    ++pr->n;
    if (!same(z->real(), pr->x) || !(z->imag() > 0) || !std::isfinite(z->imag()))
        pr->bad_point = true;
    *fz = complex_family(pr->which, *z, pr->p);
}

void fuzz_complex_step(int which, const Params &p, double x, double h, const std::uint8_t *data, std::size_t size)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.order = read_byte(data, size) % 3;
    o.direction = read_byte(data, size) % 4 - 1;
    o.max_evaluations = read_byte(data, size);
    const int flags = read_byte(data, size);
    if (flags & 1)
        o.lower = read(data, size);
    if (flags & 2)
        o.upper = read(data, size);
    if (flags & 4)
        o.rel_tol = 1e-15;
    if (flags & 8)
        o.scale = h;
    else
        o.step = h;
    const char *name = "complex step";
    auto once = [&](ComplexProbe &pr, double &r, double &e) {
        pr = ComplexProbe{which, p, 0, x, false};
        const kvt_complex_function f = {complex_probe, &pr};
        return kvt_deriv_complex_step(&f, x, &o, &r, &e);
    };
    ComplexProbe pr;
    double r, e;
    const int status = once(pr, r, e);
    CHECK(status == KVT_DERIV_OK || status == KVT_DERIV_EINVAL || status == KVT_DERIV_ETOL ||
              status == KVT_DERIV_EDOMAIN,
          "unknown status");
    /* A caller's step may take a second evaluation, at h/2, for the truncation. */
    CHECK(pr.n <= (o.step > 0 ? 2 : 1), "more evaluations than the step allows");
    CHECK(!pr.bad_point, "a sample off x + ih, h > 0");
    if (status == KVT_DERIV_EINVAL || status == KVT_DERIV_EDOMAIN) {
        CHECK(std::isnan(r) && std::isnan(e), "EINVAL or EDOMAIN without NaN outputs");
        CHECK(status != KVT_DERIV_EINVAL || pr.n == 0, "EINVAL after an evaluation");
    } else {
        CHECK(e >= 0, "a negative or NaN error");
        CHECK(std::isfinite(r), "a non-finite estimate with a status of OK or ETOL");
    }
    ComplexProbe pr2;
    double r2, e2;
    const int status2 = once(pr2, r2, e2);
    CHECK(status2 == status && pr2.n == pr.n && same(r2, r) && same(e2, e), "a second call differs");
}

struct MultiProbe {
    int which;
    Params p;
    std::size_t m;
    int n;
    bool outside;
    const double *lo, *hi;
};

void multi_probe_one(const double *x, double *fx, void *params)
{
    MultiProbe *pr = static_cast<MultiProbe *>(params);
    ++pr->n;
    for (int c = 0; c < 2; ++c)
        if (!(x[c] >= pr->lo[c] && x[c] <= pr->hi[c]))
            pr->outside = true;
    fx[0] = family(pr->which, x[0] + 0.5 * x[1], pr->p);
    if (pr->m > 1)
        fx[1] = family((pr->which + 1) % family_size, x[1] - x[0], pr->p);
}

void multi_probe_batch(std::size_t count, const double *x, double *fx, void *params)
{
    MultiProbe *pr = static_cast<MultiProbe *>(params);
    for (std::size_t i = 0; i < count; ++i)
        multi_probe_one(x + 2 * i, fx + pr->m * i, params);
}

// The checker (multivariate kind 5): a 2 x 2 Jacobian against analytic
// values made of a and b.
void fuzz_check(int which, const Params &p, double x0, double x1, const std::uint8_t *data, std::size_t size)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = read_byte(data, size) % 4;
    o.max_evaluations = read_byte(data, size) % 64;
    const double xs[2] = {x0, x1};
    const double analytic[4] = {p.a, p.b, p.a - p.b, p.a * 0.5};
    double lo[2] = {-HUGE_VAL, -HUGE_VAL}, hi[2] = {HUGE_VAL, HUGE_VAL};
    MultiProbe probe{which, p, 2, 0, false, lo, hi};
    const kvt_multifunction f = {multi_probe_one, nullptr, 2, 2, &probe};
    const std::size_t need = kvt_deriv_check_jacobian_work_size(&f, &o);
    double *work = need ? static_cast<double *>(std::malloc(need * sizeof(double))) : nullptr;
    kvt_deriv_check report;
    kvt_deriv_check_entry entries[4];
    const int status = kvt_deriv_check_jacobian(&f, xs, analytic, &o, &report, entries, work, need);
    std::free(work);
    const char *name = "check";
    const double x = x0, h = x1;
    CHECK(status == KVT_DERIV_OK || status == KVT_DERIV_EINVAL || status == KVT_DERIV_ETOL ||
              status == KVT_DERIV_EDOMAIN,
          "unknown status");
    CHECK(report.verdict == KVT_DERIV_CHECK_OK || report.verdict == KVT_DERIV_CHECK_WRONG ||
              report.verdict == KVT_DERIV_CHECK_UNDECIDED,
          "unknown verdict");
    if (status == KVT_DERIV_EINVAL) {
        CHECK(probe.n == 0, "EINVAL after an evaluation");
        CHECK(report.verdict == KVT_DERIV_CHECK_UNDECIDED, "EINVAL with a verdict");
        return;
    }
    std::size_t wrong = 0, undecided = 0;
    for (const kvt_deriv_check_entry &e : entries) {
        wrong += e.verdict == KVT_DERIV_CHECK_WRONG;
        undecided += e.verdict == KVT_DERIV_CHECK_UNDECIDED;
        if (e.verdict == KVT_DERIV_CHECK_UNDECIDED)
            continue;
        CHECK(e.ratio >= 0 && e.allowed >= 0 && e.error >= 0, "a decided entry with a negative or NaN number");
        CHECK((e.verdict == KVT_DERIV_CHECK_WRONG) == !(e.mismatch <= e.allowed), "a verdict against its rule");
    }
    CHECK(wrong == report.wrong && undecided == report.undecided, "the counts disagree with the entries");
    CHECK((report.verdict == KVT_DERIV_CHECK_WRONG) == (wrong > 0), "the summary verdict disagrees");
}

void fuzz_multivariate(int which, const Params &p, double x0, double x1, const std::uint8_t *data,
                       std::size_t size)
{
    const int kind = read_byte(data, size) % 6;
    if (kind == 5) {
        fuzz_check(which, p, x0, x1, data, size);
        return;
    }
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = read_byte(data, size) % 4;
    o.max_evaluations = read_byte(data, size) % 64;
    const int flags = read_byte(data, size);
    double lo[2] = {-HUGE_VAL, -HUGE_VAL}, hi[2] = {HUGE_VAL, HUGE_VAL};
    if (flags & 1) {
        lo[0] = read(data, size);
        hi[0] = read(data, size);
        lo[1] = read(data, size);
        hi[1] = read(data, size);
        o.lower_bounds = lo;
        o.upper_bounds = hi;
    }
    if (flags & 2)
        o.rel_tol = 1e-10;
    const double xs[2] = {x0, x1};
    const double v[2] = {p.a, p.b};
    const std::size_t m = (kind == 1 || kind == 2 || kind == 3) ? 1 : 2;
    const std::size_t outputs[] = {4, 2, 4, 2, 2};
    const char *name = "multivariate";
    const double x = x0, h = x1;  /* for the failure report */

    struct Out {
        int status;
        double value[4], err[4];
        MultiProbe probe;
    };
    struct Stop {  // progress: monotone counts, a last call; asks to stop at stage `at` (0: never)
        long at, stages, done;
        bool monotone;
        long real;  /* the last stage that was not the last call */
        static int call(const kvt_deriv_progress *q, void *data)
        {
            Stop *s = static_cast<Stop *>(data);
            /* Each stage one more with more done; the last call may repeat
             * the stage and its count, with every entry done and planned
             * down to done. */
            const bool next = q->stage == s->stages + 1 && q->done > s->done;
            const bool last = q->stage == (s->stages ? s->stages : 1) && q->done == s->done &&
                              q->planned == q->done && q->entries_done == q->entries;
            s->monotone = s->monotone && (next || last) && q->planned >= q->done && q->entries_done <= q->entries;
            s->stages = q->stage;
            s->done = q->done;
            if (!next)
                return 0;  /* the last call: nothing is left to stop */
            s->real = q->stage;
            return s->at != 0 && q->stage >= s->at;
        }
    };
    Stop stop{0, 0, 0, true, 0};
    auto once = [&](bool batch) {
        Out r{};
        r.probe = MultiProbe{which, p, m, 0, false, lo, hi};
        kvt_multifunction f = {batch ? nullptr : multi_probe_one, batch ? multi_probe_batch : nullptr, 2, m,
                               &r.probe};
        std::size_t need = 0;
        switch (kind) {
        case 0: need = kvt_deriv_jacobian_work_size(&f, &o); break;
        case 1: need = kvt_deriv_gradient_work_size(&f, &o); break;
        case 2: need = kvt_deriv_hessian_work_size(&f, &o); break;
        case 3: need = kvt_deriv_hessian_diagonal_work_size(&f, &o); break;
        default: need = kvt_deriv_directional_work_size(&f, &o); break;
        }
        double *work = need ? static_cast<double *>(std::malloc(need * sizeof(double))) : nullptr;
        switch (kind) {
        case 0: r.status = kvt_deriv_jacobian(&f, xs, &o, r.value, r.err, work, need); break;
        case 1: r.status = kvt_deriv_gradient(&f, xs, &o, r.value, r.err, work, need); break;
        case 2: r.status = kvt_deriv_hessian(&f, xs, &o, r.value, r.err, work, need); break;
        case 3: r.status = kvt_deriv_hessian_diagonal(&f, xs, &o, r.value, r.err, work, need); break;
        default: r.status = kvt_deriv_directional(&f, xs, v, &o, r.value, r.err, work, need); break;
        }
        std::free(work);
        return r;
    };
    const Out r = once(false);
    CHECK(r.status == KVT_DERIV_OK || r.status == KVT_DERIV_EINVAL || r.status == KVT_DERIV_ETOL ||
              r.status == KVT_DERIV_EDOMAIN,
          "unknown status");
    CHECK(!r.probe.outside, "a sample outside the per-variable bounds");
    for (std::size_t i = 0; i < outputs[kind]; ++i) {
        if (r.status == KVT_DERIV_EINVAL)
            CHECK(std::isnan(r.value[i]) && std::isnan(r.err[i]), "EINVAL without NaN outputs");
        else
            CHECK(!(r.err[i] < 0), "a negative error");
    }
    if (r.status == KVT_DERIV_EINVAL)
        CHECK(r.probe.n == 0, "EINVAL after an evaluation");
    if (o.method == KVT_DERIV_METHOD_CENTRAL || o.method == KVT_DERIV_METHOD_FORWARD) {
        const int central = o.method == KVT_DERIV_METHOD_CENTRAL;
        /* the Jacobian and gradient with their errors measured: 3n + 1, 2n + 1 */
        const int most[] = {central ? 7 : 5, central ? 7 : 5, central ? 9 : 6, 5, 3};
        CHECK(r.probe.n <= most[kind], "more evaluations than the fixed rule makes");
    }
    const Out b = once(true);
    CHECK(b.status == r.status, "the batch path has another status");
    for (std::size_t i = 0; i < outputs[kind]; ++i)
        CHECK(same(b.value[i], r.value[i]) && same(b.err[i], r.err[i]), "the batch path has other bits");

    // Stopped by progress at a stage of the input's choosing: nothing
    // evaluated after it, every output the uninterrupted bits or NaN.
    stop.at = 1 + (flags >> 2) % 32;
    o.progress = &Stop::call;
    o.progress_data = &stop;
    const bool batch = flags & 128;
    const Out s = once(batch);
    const Out &whole = batch ? b : r;
    CHECK(stop.monotone, "progress counts not monotone");
    if (r.status == KVT_DERIV_EINVAL) {
        CHECK(s.status == KVT_DERIV_EINVAL && stop.stages == 0, "progress on an invalid call");
        return;
    }
    CHECK(s.status == (stop.real >= stop.at ? KVT_DERIV_ESTOPPED : r.status), "a stop without ESTOPPED");
    CHECK(s.probe.n == stop.done, "an evaluation after the stop, or one not counted");
    for (std::size_t i = 0; i < outputs[kind]; ++i)
        CHECK((std::isnan(s.value[i]) && std::isnan(s.err[i])) ||
                  (same(s.value[i], whole.value[i]) && same(s.err[i], whole.err[i])),
              "a stopped call kept an entry with other bits");
    o.progress = nullptr;
    o.progress_data = nullptr;

    // AUTO with a state kept across calls (Jacobian and gradient): a fresh
    // state gives the stateless bits; a second call from the state the
    // first left gives the same bits through a point and a batch function;
    // a state of the input's own values is either refused before any
    // evaluation or served within the bounds, never with a NaN error.
    if (o.method != KVT_DERIV_METHOD_AUTO || kind > 1 || r.status == KVT_DERIV_EINVAL)
        return;
    double kept[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    kvt_deriv_state st = {2, kept};
    o.state = &st;
    const Out fresh = once(false);
    CHECK(fresh.status == r.status, "a fresh state changed the status");
    for (std::size_t i = 0; i < outputs[kind]; ++i)
        CHECK(same(fresh.value[i], r.value[i]) && same(fresh.err[i], r.err[i]), "a fresh state changed the bits");
    double copy[8];
    std::memcpy(copy, kept, sizeof copy);
    const Out later = once(false);
    std::memcpy(kept, copy, sizeof copy);
    const Out later_batch = once(true);
    CHECK(!later.probe.outside && !later_batch.probe.outside, "a kept step sampled outside the bounds");
    CHECK(later_batch.status == later.status, "a kept state: the batch path has another status");
    for (std::size_t i = 0; i < outputs[kind]; ++i) {
        CHECK(same(later_batch.value[i], later.value[i]) && same(later_batch.err[i], later.err[i]),
              "a kept state: the batch path has other bits");
        CHECK(!(later.err[i] < 0), "a kept state: a negative error");
    }
    for (double &k : kept)
        k = read(data, size);
    const Out any = once(false);
    CHECK(!any.probe.outside, "a caller's state sampled outside the bounds");
    if (any.status == KVT_DERIV_EINVAL)
        CHECK(any.probe.n == 0, "a refused state after an evaluation");
    else
        for (std::size_t i = 0; i < outputs[kind]; ++i)
            CHECK(!(any.err[i] < 0), "a caller's state: a negative error");
}

// The batch entry points (entry 6): a few (x, h) pairs made from the input
// (x, x + a, x * b; h, h * b, -h) through each batch rule and the adaptive
// batch, against one scalar call per point: the same bits, the same status.
void batch_family(std::size_t count, const double *t, double *ft, void *params)
{
    const Probe *pr = static_cast<const Probe *>(params);
    for (std::size_t i = 0; i < count; ++i)
        ft[i] = family(pr->which, t[i], pr->p);
}

double scalar_family(double t, void *params)
{
    const Probe *pr = static_cast<const Probe *>(params);
    return family(pr->which, t, pr->p);
}

void fuzz_batch(int which, const Params &p, double x, double h, const std::uint8_t *data, std::size_t size)
{
    const char *name = "batch";
    Probe pr{};
    pr.which = which;
    pr.p = p;
    const double xs[3] = {x, x + p.a, x * p.b};
    const double hs[3] = {h, h * p.b, -h};
    double xv[9], hv[9];
    for (int i = 0; i < 9; ++i) {
        xv[i] = xs[i / 3];
        hv[i] = hs[i % 3];
    }
    const kvt_batch_function bf = {batch_family, &pr};
    const kvt_function sf = {scalar_family, &pr};
    double work[9 * 13], r[9], a[9];
    using batch_entry = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                                double *, double *, std::size_t);
    using scalar_entry = int (*)(const kvt_function *, double, double, double *, double *);
    const batch_entry be[] = {kvt_deriv_central_batch, kvt_deriv_forward_batch, kvt_deriv_backward_batch};
    const scalar_entry se[] = {kvt_deriv_central, kvt_deriv_forward, kvt_deriv_backward};
    for (int e = 0; e < 3; ++e) {
        CHECK(be[e](&bf, 9, xv, hv, r, a, work, sizeof work / sizeof *work) == KVT_DERIV_OK, "batch status");
        for (int i = 0; i < 9; ++i) {
            double rs, as;
            se[e](&sf, xv[i], hv[i], &rs, &as);
            CHECK(same(r[i], rs) && same(a[i], as), "a batch rule differs from the scalar one");
        }
    }
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.order = read_byte(data, size) % 10;
    o.direction = read_byte(data, size) % 4 - 1;
    o.max_evaluations = read_byte(data, size);
    const std::size_t need = kvt_deriv_adaptive_batch_work_size(3, &o);
    double *aw = need ? static_cast<double *>(std::malloc(need * sizeof(double))) : nullptr;
    int st[3];
    const int status = kvt_deriv_adaptive_batch(&bf, 3, xs, &o, r, a, st, aw, need);
    std::free(aw);
    CHECK(status == KVT_DERIV_OK || (status == KVT_DERIV_EINVAL && need == 0), "adaptive batch status");
    if (status == KVT_DERIV_OK)
        for (int i = 0; i < 3; ++i) {
            double rs, as;
            const int ss = kvt_deriv_adaptive(&sf, xs[i], &o, &rs, &as);
            CHECK(ss == st[i] && same(r[i], rs) && same(a[i], as), "the adaptive batch differs from the scalar");
        }
}

// More of entry 7, from the bytes after the sparse Jacobian's: a grouping
// by any coloring and effort (some invalid) of a 3 x 3 pattern, valid when
// OK; the Hessian from a "gradient" g: R^3 -> R^3 (the family, so not a
// true gradient: the output must still be symmetric) under either recovery,
// symmetric bits, the batch path's bits, EINVAL with nothing evaluated; and
// the detected pattern of the 3 x 2 function by any method, a valid pattern,
// the same from a second call and the batch path.
void fuzz_sparse_more(int which, const Params &p, const double *xs, int hb, kvt_deriv_options o,
                      const std::uint8_t *&data, std::size_t &size)
{
    const char *name = "sparse (more)";
    const double x = xs[0], h = xs[1];
    o.coloring = read_byte(data, size) % 7 - 1;
    o.coloring_effort = static_cast<int>(read_byte(data, size) % 40) - 2;
    const int recovery = read_byte(data, size) % 3;
    const int how = read_byte(data, size) % 4;
    std::size_t hrs[4] = {0, 0, 0, 0}, hcs[9];
    std::size_t hn = 0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            if (hb & (1 << (r * 3 + c)))
                hcs[hn++] = static_cast<std::size_t>(c);
        hrs[r + 1] = hn;
    }
    if ((hb & 0x200) && hn >= 2)  /* a bad pattern: a repeated column */
        hcs[1] = hcs[0];
    {
        std::size_t group[3] = {9, 9, 9}, groups = 7;
        double work[128];
        const std::size_t need = kvt_deriv_sparse_group_work_size(3, 3, hrs);
        CHECK(need <= 128, "grouping: work size");
        const int st = kvt_deriv_sparse_group_options(3, 3, hrs, hcs, &o, group, &groups, work, need);
        CHECK(st == KVT_DERIV_OK || st == KVT_DERIV_EINVAL, "grouping: unknown status");
        CHECK(st == KVT_DERIV_OK || groups == 0, "grouping: EINVAL with groups");
        if (st == KVT_DERIV_OK)
            for (int r = 0; r < 3; ++r)
                for (std::size_t k = hrs[r]; k < hrs[r + 1]; ++k) {
                    CHECK(group[hcs[k]] < groups, "grouping: a group out of range");
                    for (std::size_t k2 = hrs[r]; k2 < k; ++k2)
                        CHECK(group[hcs[k]] != group[hcs[k2]], "grouping: two columns of a group in a row");
                }
    }
    double lo[2] = {-HUGE_VAL, -HUGE_VAL}, hi[2] = {HUGE_VAL, HUGE_VAL};
    struct Out { int status; double v[9], e[9]; int n; };
    auto gradient = [&](bool batch) {
        Out r{};
        MultiProbe probe{which, p, 2, 0, false, lo, hi};
        auto one = [](const double *q, double *fx, void *c) {
            const double two[2] = {q[0] + q[2], q[1]};
            multi_probe_one(two, fx, c);
            fx[2] = fx[0] * q[2];
        };
        auto many = [](std::size_t count, const double *q, double *fx, void *c) {
            for (std::size_t i = 0; i < count; ++i) {
                const double two[2] = {q[3 * i] + q[3 * i + 2], q[3 * i + 1]};
                multi_probe_one(two, fx + 3 * i, c);
                fx[3 * i + 2] = fx[3 * i] * q[3 * i + 2];
            }
        };
        const kvt_multifunction g = {batch ? nullptr : +one, batch ? +many : nullptr, 3, 3, &probe};
        const std::size_t need = kvt_deriv_sparse_hessian_from_gradient_work_size(&g, hrs, hcs, &o);
        double *work = need ? static_cast<double *>(std::malloc(need * sizeof(double))) : nullptr;
        r.status = kvt_deriv_sparse_hessian_from_gradient(&g, xs, &o, recovery, hrs, hcs, r.v, r.e, work, need);
        std::free(work);
        r.n = probe.n;
        return r;
    };
    const Out a = gradient(false), b = gradient(true);
    CHECK(a.status == KVT_DERIV_OK || a.status == KVT_DERIV_EINVAL || a.status == KVT_DERIV_ETOL ||
              a.status == KVT_DERIV_EDOMAIN,
          "Hessian from a gradient: unknown status");
    CHECK(a.status != KVT_DERIV_EINVAL || a.n == 0, "Hessian from a gradient: EINVAL after an evaluation");
    CHECK(a.status == b.status, "Hessian from a gradient: the batch path has another status");
    for (std::size_t k = 0; k < hn; ++k) {
        CHECK(!(a.e[k] < 0), "Hessian from a gradient: a negative error");
        CHECK(same(a.v[k], b.v[k]) && same(a.e[k], b.e[k]), "Hessian from a gradient: the batch path's bits");
    }
    if (a.status != KVT_DERIV_EINVAL)
        for (int r = 0; r < 3; ++r)
            for (std::size_t k = hrs[r]; k < hrs[r + 1]; ++k) {
                const std::size_t c = hcs[k];
                for (std::size_t k2 = hrs[c]; k2 < hrs[c + 1]; ++k2)
                    if (hcs[k2] == static_cast<std::size_t>(r))
                        CHECK(same(a.v[k], a.v[k2]) && same(a.e[k], a.e[k2]), "Hessian from a gradient: not symmetric");
            }
    struct Found { int status; std::size_t rs[3], cs[6]; int n; };
    auto detect = [&](bool batch) {
        Found r{};
        MultiProbe probe{which, p, 2, 0, false, lo, hi};
        auto one = [](const double *q, double *fx, void *c) {
            const double two[2] = {q[0] + q[2], q[1]};
            multi_probe_one(two, fx, c);
        };
        auto many = [](std::size_t count, const double *q, double *fx, void *c) {
            for (std::size_t i = 0; i < count; ++i) {
                const double two[2] = {q[3 * i] + q[3 * i + 2], q[3 * i + 1]};
                multi_probe_one(two, fx + 2 * i, c);
            }
        };
        const kvt_multifunction f = {batch ? nullptr : +one, batch ? +many : nullptr, 3, 2, &probe};
        const std::size_t need = kvt_deriv_sparse_pattern_work_size(&f, &o);
        double *work = need ? static_cast<double *>(std::malloc(need * sizeof(double))) : nullptr;
        r.status = kvt_deriv_sparse_pattern(&f, xs, &o, how, r.rs, r.cs, 6, work, need);
        std::free(work);
        r.n = probe.n;
        return r;
    };
    const Found d = detect(false), d2 = detect(false), db = detect(true);
    CHECK(d.status == KVT_DERIV_OK || d.status == KVT_DERIV_EINVAL, "pattern: unknown status");
    CHECK(d.status != KVT_DERIV_EINVAL || d.n == 0, "pattern: EINVAL after an evaluation");
    CHECK(d.status == d2.status && d.status == db.status, "pattern: another status");
    if (d.status == KVT_DERIV_OK) {
        CHECK(d.rs[0] == 0 && d.rs[1] <= 3 && d.rs[1] <= d.rs[2] && d.rs[2] <= d.rs[1] + 3, "pattern: row_start");
        for (int r = 0; r < 2; ++r)
            for (std::size_t k = d.rs[r]; k < d.rs[r + 1]; ++k)
                CHECK(d.cs[k] < 3 && (k == d.rs[r] || d.cs[k] > d.cs[k - 1]), "pattern: columns");
        for (int r = 0; r < 3; ++r)
            CHECK(d.rs[r] == d2.rs[r] && d.rs[r] == db.rs[r], "pattern: another pattern");
        for (std::size_t k = 0; k < d.rs[2]; ++k)
            CHECK(d.cs[k] == d2.cs[k] && d.cs[k] == db.cs[k], "pattern: other columns");
    }
}

// Sparse Jacobians (entry 7): a pattern over 3 variables and 2 values from
// a byte (bit r*3 + c: entry (r, c)), the multivariate family as f, any
// method; the point path against the batch path (the same bits), EINVAL
// with nothing evaluated, errors never negative.
void fuzz_sparse(int which, const Params &p, double x0, double x1, const std::uint8_t *data, std::size_t size)
{
    const char *name = "sparse";
    const double x = x0, h = x1;
    const int bits = read_byte(data, size);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = read_byte(data, size) % 4;
    o.max_evaluations = read_byte(data, size) % 64;
    std::size_t row_start[3] = {0, 0, 0}, columns[6];
    std::size_t nnz = 0;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c)
            if (bits & (1 << (r * 3 + c)))
                columns[nnz++] = static_cast<std::size_t>(c);
        row_start[r + 1] = nnz;
    }
    if (bits & 0x80 && nnz >= 2)  /* a bad pattern: a repeated column */
        columns[1] = columns[0];
    const double xs[3] = {x0, x1, p.a};
    double lo[2] = {-HUGE_VAL, -HUGE_VAL}, hi[2] = {HUGE_VAL, HUGE_VAL};
    struct Out { int status; double v[6], e[6]; int n; };
    auto once = [&](bool batch) {
        Out r{};
        MultiProbe probe{which, p, 2, 0, false, lo, hi};
        auto three = [](const double *q, double *fx, void *c) {
            const double two[2] = {q[0] + q[2], q[1]};
            multi_probe_one(two, fx, c);
        };
        auto three_batch = [](std::size_t count, const double *q, double *fx, void *c) {
            for (std::size_t i = 0; i < count; ++i) {
                const double two[2] = {q[3 * i] + q[3 * i + 2], q[3 * i + 1]};
                multi_probe_one(two, fx + 2 * i, c);
            }
        };
        const kvt_multifunction f = {batch ? nullptr : +three, batch ? +three_batch : nullptr, 3, 2, &probe};
        const std::size_t need = kvt_deriv_sparse_jacobian_work_size(&f, row_start, columns, &o);
        double *work = need ? static_cast<double *>(std::malloc(need * sizeof(double))) : nullptr;
        r.status = kvt_deriv_sparse_jacobian(&f, xs, &o, row_start, columns, r.v, r.e, work, need);
        std::free(work);
        r.n = probe.n;
        return r;
    };
    const Out a = once(false), b = once(true);
    {
        /* The sparse Hessian of the first value, over the 3 x 3 pattern of
         * the bits (and the next byte's). */
        const int hb = bits | (read_byte(data, size) << 6);
        std::size_t hrs[4] = {0, 0, 0, 0}, hcs[9];
        std::size_t hn = 0;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                if (hb & (1 << (r * 3 + c)))
                    hcs[hn++] = static_cast<std::size_t>(c);
            hrs[r + 1] = hn;
        }
        MultiProbe probe{which, p, 1, 0, false, lo, hi};
        const kvt_multifunction f = {[](const double *q, double *fx, void *c) {
                                         const double two[2] = {q[0] + q[2], q[1]};
                                         multi_probe_one(two, fx, c);
                                     },
                                     nullptr, 3, 1, &probe};
        const std::size_t need = kvt_deriv_sparse_hessian_work_size(&f, hrs, hcs, &o);
        double *work = need ? static_cast<double *>(std::malloc(need * sizeof(double))) : nullptr;
        double v[9], e[9];
        const int st = kvt_deriv_sparse_hessian(&f, xs, &o, hrs, hcs, v, e, work, need);
        std::free(work);
        CHECK(st == KVT_DERIV_OK || st == KVT_DERIV_EINVAL || st == KVT_DERIV_ETOL || st == KVT_DERIV_EDOMAIN,
              "sparse Hessian: unknown status");
        CHECK(st != KVT_DERIV_EINVAL || probe.n == 0, "sparse Hessian: EINVAL after an evaluation");
        for (std::size_t k = 0; k < hn; ++k)
            CHECK(!(e[k] < 0), "sparse Hessian: a negative error");
    }
    CHECK(a.status == KVT_DERIV_OK || a.status == KVT_DERIV_EINVAL || a.status == KVT_DERIV_ETOL ||
              a.status == KVT_DERIV_EDOMAIN,
          "unknown status");
    CHECK(a.status != KVT_DERIV_EINVAL || a.n == 0, "EINVAL after an evaluation");
    CHECK(a.status == b.status, "the batch path has another status");
    for (std::size_t k = 0; k < nnz; ++k) {
        CHECK(!(a.e[k] < 0), "a negative error");
        CHECK(same(a.v[k], b.v[k]) && same(a.e[k], b.e[k]), "the batch path has other bits");
    }
    fuzz_sparse_more(which, p, xs, bits | (read_byte(data, size) << 6), o, data, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int entry = data[0] % 8;
    const int which = data[1] % family_size;
    data += 2;
    size -= 2;
    const double x = read(data, size), h = read(data, size);
    Params p;
    p.a = read(data, size);
    p.b = read(data, size);

    if (entry == 3) {
        fuzz_adaptive(which, p, x, h, data, size);
        return 0;
    }
    if (entry == 4) {
        fuzz_complex_step(which, p, x, h, data, size);
        return 0;
    }
    if (entry == 5) {
        fuzz_multivariate(which, p, x, h, data, size);
        return 0;
    }
    if (entry == 6) {
        fuzz_batch(which, p, x, h, data, size);
        return 0;
    }
    if (entry == 7) {
        fuzz_sparse(which, p, x, h, data, size);
        return 0;
    }
    static const entry_fn entries[] = {kvt_deriv_central, kvt_deriv_forward, kvt_deriv_backward};
    static const char *const names[] = {"central", "forward", "backward"};
    const char *name = names[entry];

    const Run r = run(entries[entry], which, p, x, h);
    if (!(std::fabs(h) > 0)) {  // a zero or NaN step: refused before any evaluation
        CHECK(r.status == KVT_DERIV_EINVAL, "a zero or NaN step is not EINVAL");
        CHECK(r.probe.n == 0, "a zero or NaN step was evaluated");
        CHECK(std::isnan(r.result) && std::isnan(r.abserr), "a zero or NaN step without NaN outputs");
        return 0;
    }
    CHECK(r.status == 0, "status is not 0");
    CHECK(r.probe.n == 4 || r.probe.n == 8, "not 4 or 8 evaluations");
    CHECK(!r.probe.early_write, "an output was written before the last evaluation");
    CHECK(bits(r.result) != sentinel && bits(r.abserr) != sentinel, "an output was not written");

    // One variable for both outputs: result is written first, abserr last.
    {
        Probe q{};
        q.which = which;
        q.p = p;
        const kvt_function f = {probe_fn, &q};
        double both = 0;
        entries[entry](&f, x, h, &both, &both);
        CHECK(same(both, r.abserr), "aliased outputs do not hold the error");
    }

    if (entry == 2) {  // backward(h) is forward(-h)
        const Run fw = run(kvt_deriv_forward, which, p, x, -h);
        CHECK(fw.probe.n == r.probe.n, "backward and forward(-h) evaluate differently often");
        for (int i = 0; i < r.probe.n; ++i)
            CHECK(same(fw.probe.xs[i], r.probe.xs[i]), "backward and forward(-h) evaluate elsewhere");
        CHECK(same(fw.result, r.result) && same(fw.abserr, r.abserr), "backward(h) != forward(-h)");
    }

    if (entry == 0) {  // central(-h) mirrors central(h)
        const Run m = run(kvt_deriv_central, which, p, x, -h);
        CHECK(m.probe.n == r.probe.n, "central(-h) evaluates differently often");
        for (int i = 0; i < r.probe.n; ++i)
            CHECK(same(m.probe.xs[i], r.probe.xs[i ^ 1]), "central(-h) does not mirror the abscissae");
        CHECK(same(m.abserr, r.abserr), "central(-h) has another error");
        // A zero estimate may come out with either sign: an exactly zero
        // difference gives +0/h and +0/(-h), opposite signs, but a nonzero
        // difference whose quotient by h underflows keeps the same sign for
        // both steps (found by this target: 1/(t - a) at x = 0, h = -2^769).
        if (r.result == 0)
            CHECK(m.result == 0, "central(-h): a zero estimate is not zero");
        else
            CHECK(same(m.result, r.result), "central(-h) has another estimate");
    }
    return 0;
}

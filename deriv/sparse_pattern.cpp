// SPDX-License-Identifier: MIT
/*
 * sparse_pattern.cpp - the sparsity pattern of a black-box f: R^n -> R^m at
 * x, found by group testing: a test moves a set T of inputs and looks at
 * which outputs change; an output that does not change in a test is taken
 * not to depend on any input of T, and an input stays in an output's row
 * unless some such test rules it out (Dorfman's "combinatorial orthogonal
 * matching").  A dependency is lost only where a test's outcome lies, so
 * the pattern errs towards extra entries:
 *   NaN propagation   the inputs of T are set to NaN, an output "changes"
 *                     when it is NaN (and was not at x); IEEE arithmetic
 *                     carries a NaN to every result that uses it, unless
 *                     the code drops it: fmax/fmin, comparisons and
 *                     branches on them, isnan tests, integer conversions;
 *   probing           the inputs of T move by random amounts (2^-8 to 2^-7
 *                     of their scale, inside the bounds), an output changes
 *                     when its bits do; lost where the changes cancel or
 *                     round away, or f is flat there (a max, a clamp);
 *   union (default)   an input stays unless both rule it out.
 * The design: two tests at each density 2^-l (l = 1 .. log2 n) estimate the
 * rows' length L (a mean over the outputs, in log scale: rows much longer
 * than the others are the likelier to keep an extra entry); then random tests, each input in one with probability
 * about 1/L chosen by a fixed-seed generator, as many as make an extra
 * entry unlikely (about e L (ln(nm) + 8)), at most a fixed cap; when that
 * many reach n, every input is tested alone instead (exact).  Outputs that
 * are NaN at x keep their whole row.  Each test's members and each output's
 * negative tests are bit sets in the work array.
 */

#include "lines.hpp"

namespace {

using namespace kvt_lines;

using kvt_internal::bits_of;
using kvt_internal::from_bits;

constexpr std::size_t test_cap = 4096;  /* tests per method, a multiple of 64 */

using Rng = kvt_internal::SplitMix64;

struct PatLayout {
    std::size_t words, memb_nan, neg_nan, memb_probe, neg_probe, xw, f0, stage_x, stage_f, total;
    std::size_t chunk;
};

PatLayout pat_layout(const kvt_multifunction *f)
{
    PatLayout S{};
    const std::size_t n = f->n, m = f->m;
    const std::size_t cap = n < test_cap ? n : test_cap;
    S.words = (cap + 63) / 64;
    std::size_t at = 0;
    auto take = [&at](std::size_t count) {
        const std::size_t here = at;
        at = add(at, count);
        return here;
    };
    S.memb_nan = take(mul(n, S.words));
    S.neg_nan = take(mul(m, S.words));
    S.memb_probe = take(mul(n, S.words));
    S.neg_probe = take(mul(m, S.words));
    S.xw = take(n);
    S.f0 = take(m);
    S.chunk = 64;
    while (S.chunk > 1 && mul(S.chunk, add(n, m)) > (std::size_t(1) << 21))
        S.chunk /= 2;
    S.stage_x = take(mul(S.chunk, n));
    S.stage_f = take(mul(S.chunk, m));
    S.total = at;
    return S;
}

void set_bit(double *words, std::size_t t)
{
    double &w = words[t / 64];
    w = from_bits(bits_of(w) | (std::uint64_t(1) << (t % 64)));
}

/* floor(log2 v) + 1 for v >= 1: the bits of v. */
std::size_t bit_length(std::size_t v)
{
    std::size_t b = 0;
    while (v) {
        ++b;
        v >>= 1;
    }
    return b;
}

struct Detector {
    Problem *P;
    const PatLayout *S;
    double *work;
    bool probe;  /* which method's tests */
    std::size_t tests = 0;
    Rng rng;

    double *memb() const { return work + (probe ? S->memb_probe : S->memb_nan); }
    double *neg() const { return work + (probe ? S->neg_probe : S->neg_nan); }

    /* Runs `count` tests; member(t, j) says whether input j is in test t. */
    template <class Member> void run(std::size_t count, Member member)
    {
        const std::size_t n = P->n, m = P->m, W = S->words;
        const double *x = P->x, *f0 = work + S->f0;
        double *sx = work + S->stage_x, *sf = work + S->stage_f;
        for (std::size_t t0 = 0; t0 < count; t0 += S->chunk) {
            const std::size_t c = count - t0 < S->chunk ? count - t0 : S->chunk;
            for (std::size_t r = 0; r < c; ++r) {
                double *p = sx + r * n;
                const std::size_t t = tests + t0 + r;
                for (std::size_t j = 0; j < n; ++j) {
                    p[j] = x[j];
                    if (member(t0 + r, j)) {
                        if (probe) {
                            /* 2^-8 to 2^-7 of the scale, the side that fits */
                            const double u = static_cast<double>(rng.next() >> 11) * 0x1p-53;
                            const double d = pow2_floor(P->scale(j)) * 0x1p-8 * (1.0 + u);
                            const double up = x[j] + d, down = x[j] - d;
                            p[j] = is_finite(up) && up <= P->upper(j) ? up : down >= P->lower(j) ? down : x[j];
                        } else {
                            p[j] = qnan;
                        }
                        if (!equal(p[j], x[j]))  /* moved (NaN never equals) */
                            set_bit(memb() + j * W, t);
                    }
                }
            }
            P->many(c, sx, sf);
            for (std::size_t r = 0; r < c; ++r) {
                const double *v = sf + r * m;
                const std::size_t t = tests + t0 + r;
                for (std::size_t i = 0; i < m; ++i) {
                    const bool base_nan = !equal(f0[i], f0[i]);
                    bool changed;
                    if (probe)
                        changed = base_nan || bits_of(v[i]) != bits_of(f0[i]);
                    else
                        changed = base_nan || !equal(v[i], v[i]);
                    if (!changed)
                        set_bit(neg() + i * W, t);
                }
            }
        }
        tests += count;
    }

    /* The density ladder: two tests at each density 2^-l, l = 1, 2, ...;
     * for each output the first level where neither test hit it; returns 2
     * to the mean of those levels (+1) over the outputs hit at all, which
     * runs about 3.2 times the row length (from 5 up; more below). */
    std::size_t ladder()
    {
        const std::size_t n = P->n, m = P->m, W = S->words;
        const std::size_t levels = bit_length(n);
        const std::size_t first = tests;
        std::size_t run_levels = 0;
        for (std::size_t l = 1; l <= levels && tests + 2 <= W * 64 && tests + 2 <= n; ++l, ++run_levels) {
            const std::uint64_t mask = (std::uint64_t(1) << (l < 63 ? l : 63)) - 1;
            run(2, [&](std::size_t, std::size_t) { return (rng.next() & mask) == 0; });
        }
        std::size_t sum = 0, rows = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const double *ng = neg() + i * W;
            std::size_t l = 0;
            for (; l < run_levels; ++l) {
                const std::size_t t = first + 2 * l;
                const bool miss0 = (bits_of(ng[t / 64]) >> (t % 64)) & 1, miss1 = (bits_of(ng[(t + 1) / 64]) >> ((t + 1) % 64)) & 1;
                if (miss0 && miss1)
                    break;
            }
            if (l > 0) {
                sum += l + 1;
                ++rows;
            }
        }
        if (rows == 0)
            return 1;
        /* 2^mean, the mean in sixteenths and 2^f taken as 1 + f */
        const std::size_t e16 = (16 * sum + rows / 2) / rows;
        const std::size_t k = e16 / 16 < 40 ? e16 / 16 : 40;
        return ((std::size_t(1) << k) * (16 + e16 % 16)) / 16;
    }

    /* The tests of one method: the ladder, then the random ones, or every
     * input alone. */
    void detect(std::size_t longest)
    {
        const std::size_t n = P->n, m = P->m, cap = S->words * 64 < n ? S->words * 64 : n;
        /* each input in a test with probability 1/q, q about L (the
         * ladder's estimate runs about 3.2 L), rounded */
        const std::size_t q = (longest * 5 + 8) / 16 + 1 < 2 ? 2 : (longest * 5 + 8) / 16 + 1;
        /* e q (ln(nm) + 8), ln by bits x 0.7: integers only */
        const std::size_t lnnm = (7 * (bit_length(n) + bit_length(m))) / 10 + 8;
        const std::size_t want = (272 * q * lnnm) / 100 + 1;
        if (tests + want >= n && n <= S->words * 64) {
            /* every input alone: a fresh start */
            const std::size_t W = S->words;
            for (std::size_t k = 0; k < n * W; ++k)
                memb()[k] = 0;
            for (std::size_t k = 0; k < m * W; ++k)
                neg()[k] = 0;
            tests = 0;
            run(n, [&](std::size_t t, std::size_t j) { return t == j; });
            return;
        }
        const std::size_t count = tests + want <= cap ? want : cap - tests;
        run(count, [&](std::size_t, std::size_t) { return rng.next() % q == 0; });
    }
};

int pattern_run(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options, int how,
                std::size_t *row_start, std::size_t *columns, std::size_t capacity, double *work,
                std::size_t work_size)
{
    kvt_deriv_options defaults;
    const kvt_deriv_options o = options_or_defaults(options, defaults);
    std::size_t index = 0;
    int bad = !f || !(f->function || f->batch) ? KVT_DERIV_ARG_FUNCTION
              : !(f->n > 0 && f->m > 0)        ? KVT_DERIV_ARG_SHAPE
              : !x                             ? KVT_DERIV_ARG_X
              : !row_start                     ? KVT_DERIV_ARG_OUTPUT
              : !(how >= KVT_DERIV_PATTERN_UNION && how <= KVT_DERIV_PATTERN_PROBE) ? KVT_DERIV_ARG_HOW
                                               : kvt_internal::invalid_record(o);
    if (bad == KVT_DERIV_ARG_NONE && !(o.scale >= 0 && is_finite(o.scale)))
        bad = KVT_DERIV_ARG_SCALE;
    PatLayout S{};
    if (bad == KVT_DERIV_ARG_NONE) {
        S = pat_layout(f);
        if (!(S.total != size_max && work && work_size >= S.total))
            bad = KVT_DERIV_ARG_WORK;
    }
    if (bad == KVT_DERIV_ARG_NONE)
        bad = invalid_point(f, x, o, &index);
    if (bad != KVT_DERIV_ARG_NONE) {
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    const std::size_t n = f->n, m = f->m, W = S.words;
    for (std::size_t k = S.memb_nan; k < S.xw; ++k)
        work[k] = 0;
    Problem P{f, n, m, x, &o, Layout{}, work};
    P.many(1, x, work + S.f0);  /* f(x), through the batch function when there is one */
    const bool use_nan = how != KVT_DERIV_PATTERN_PROBE, use_probe = how != KVT_DERIV_PATTERN_NAN;
    Detector nan_tests{&P, &S, work, false, 0, Rng{0x6e616e5f74657374ULL}};
    Detector probe_tests{&P, &S, work, true, 0, Rng{0x70726f62655f7465ULL}};
    std::size_t longest = 1;
    if (use_nan) {
        longest = nan_tests.ladder();
        nan_tests.detect(longest);
    }
    if (use_probe) {
        if (!use_nan)
            longest = probe_tests.ladder();
        probe_tests.detect(longest);
    }
    /* Decoding: input j stays in row i unless a method that ran has a
     * negative test of row i holding j, and (union) so has the other. */
    auto ruled_out = [&](const Detector &d, std::size_t i, std::size_t j) {
        const double *mb = d.memb() + j * W, *ng = d.neg() + i * W;
        for (std::size_t w = 0; w < W; ++w)
            if (bits_of(mb[w]) & bits_of(ng[w]))
                return true;
        return false;
    };
    std::size_t nnz = 0;
    for (int pass = 0; pass < 2; ++pass) {
        nnz = 0;
        row_start[0] = 0;
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const bool out = (!use_nan || ruled_out(nan_tests, i, j)) && (!use_probe || ruled_out(probe_tests, i, j));
                if (out)
                    continue;
                if (pass == 1)
                    columns[nnz] = j;
                ++nnz;
            }
            row_start[i + 1] = nnz;
        }
        if (!columns || capacity < nnz)
            break;
    }
    kvt_internal::report_done(o, KVT_DERIV_OK, P.evals, 0.0, 0.0);
    return KVT_DERIV_OK;
}

} // namespace

extern "C" {

std::size_t kvt_deriv_sparse_pattern_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    (void)options;
    if (!f || f->n == 0 || f->m == 0)
        return 0;
    return pat_layout(f).total;
}

int kvt_deriv_sparse_pattern(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options, int how,
                             std::size_t *row_start, std::size_t *columns, std::size_t capacity, double *work,
                             std::size_t work_size)
{
    return pattern_run(f, x, options, how, row_start, columns, capacity, work, work_size);
}

} /* extern "C" */

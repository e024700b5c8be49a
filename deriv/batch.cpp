// SPDX-License-Identifier: MIT
/*
 * batch.cpp - the fixed rules and the adaptive method at many points, on a
 * vectorised function, with the bits of one scalar call per point.
 *
 * Fixed rules: every point's four first-pass abscissae go to the function
 * in one call; the rule's arithmetic (internal.hpp, written once for one
 * double and for SIMD lanes, shared with deriv.cpp) runs over the values in
 * blocks, lane by lane with no branch in the loops: each lane does the
 * scalar rule's IEEE operations in its order (no contraction, a division
 * rounded once), so the bits are the scalar call's.  In a block whose steps
 * are all powers of two (the default steps are), the divisions by h are
 * multiplications by its exact reciprocal, which round the same quotient.
 * The points whose rounding part is below their truncation part get their
 * refined step from the same pow call as the scalar rule and are gathered
 * contiguous (x, step, first estimate and error, index: structure of
 * arrays in the work array); their four new abscissae go to the function
 * in a second call, and the rule at those steps and the scalar rule's
 * choice between the two estimates run in lanes too (dividing: a refined
 * step is no power of two in general).
 *
 * Adaptive method: the first levels of a chunk of searches are planned
 * once (their abscissae depend on x and the options only) and evaluated in
 * one call; each search then runs as the scalar one does, reading its values
 * from its own cache, and fetches any further level in a call of its own.
 */

#include "internal.hpp"
#include "meter.hpp"

#include <limits>

/* The lane compares through SSE2 or AVX instructions on x86, the portable
 * vector code elsewhere; a build that defines KVT_DERIV_PORTABLE_LANES takes
 * the portable code on x86 too, so that it can be tested there. */
#if defined(__AVX__) && !defined(KVT_DERIV_PORTABLE_LANES)
#define KVT_DERIV_AVX_LANES 1
#include <immintrin.h>
#elif defined(__SSE2__) && !defined(KVT_DERIV_PORTABLE_LANES)
#define KVT_DERIV_SSE2_LANES 1
#include <emmintrin.h>
#endif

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

enum Rule { CENTRAL, FORWARD, BACKWARD };

/* Points per block of the combine pass: a block whose steps are all powers
 * of two with normal reciprocals divides by multiplying with the exact
 * reciprocal (the bits of the division, see internal.hpp); any other block
 * divides.  The choice is made once per block, outside the loops. */
constexpr std::size_t block_points = 256;

constexpr std::uint64_t sign_bit = 0x8000000000000000ULL;
constexpr std::uint64_t magnitude_bits = 0x7fffffffffffffffULL;
constexpr std::uint64_t fraction_bits = 0x000fffffffffffffULL;
constexpr std::uint64_t reciprocal_exponents = 0x7fe0000000000000ULL; /* 2046 << 52 */
const double smallest_normal = 0x1p-1022;   /* 2.2250738585072014e-308  0x0010000000000000 */
const double largest_inverted = 0x1p+1022;  /* 4.49423283715579e+307    0x7FD0000000000000: 1/h is normal */

/* 1/h, exactly, for h = +-2^k with -1022 <= k <= 1022: the exponent field
 * of 2^-k is 2046 minus that of 2^k, and with no fraction bits that is one
 * subtraction of the whole bit pattern, the sign bit included (subtracting
 * 2^63 modulo 2^64 adds it). */
inline double exact_reciprocal(double h)
{
    return kvt_internal::from_bits(reciprocal_exponents - kvt_internal::bits_of(h));
}

/* 0 < round < trunc, the scalar rule's test for a refinement. */
inline bool refines(double round, double trunc)
{
    return round < trunc && round > 0 && trunc > 0;
}

#if defined(__GNUC__)
/* SIMD lanes, as GCC's and Clang's vector extension gives them: as many
 * doubles as the target's vector registers hold (two with SSE2, four with
 * AVX; a target without them gets scalar code).  Each operation is the IEEE
 * operation lane by lane; casts between lane types reinterpret the bits. */
#pragma GCC diagnostic ignored "-Wpsabi" /* the lanes never cross the library's interface */
#if defined(__AVX__)
constexpr std::size_t lane_count = 4;
#else
constexpr std::size_t lane_count = 2;
#endif
typedef double lanes __attribute__((vector_size(8 * lane_count)));
typedef std::uint64_t lane_bits __attribute__((vector_size(8 * lane_count)));

/* Whether a lane of m is set. */
inline bool any_lane(lane_bits m)
{
    std::uint64_t a = 0;
    for (std::size_t j = 0; j < lane_count; ++j)
        a |= m[j];
    return a != 0;
}

/* a < b lane by lane, as all-ones or zero; a > b ? a : b and a < b ? a :
 * b (b where they tie or either is NaN).  On x86 through the instructions
 * that are these operations (MAXPD is a > b ? a : b by definition, MINPD
 * a < b ? a : b), since GCC lowers the generic forms of 64-bit lane masks
 * poorly without AVX. */
#if defined(KVT_DERIV_AVX_LANES)
inline lane_bits less(lanes a, lanes b) { return reinterpret_cast<lane_bits>(_mm256_cmp_pd(a, b, _CMP_LT_OQ)); }
inline lanes larger_of(lanes a, lanes b) { return _mm256_max_pd(a, b); }
inline lanes smaller_of(lanes a, lanes b) { return _mm256_min_pd(a, b); }
#elif defined(KVT_DERIV_SSE2_LANES)
inline lane_bits less(lanes a, lanes b) { return reinterpret_cast<lane_bits>(_mm_cmplt_pd(a, b)); }
inline lanes larger_of(lanes a, lanes b) { return _mm_max_pd(a, b); }
inline lanes smaller_of(lanes a, lanes b) { return _mm_min_pd(a, b); }
#else
inline lane_bits less(lanes a, lanes b) { return reinterpret_cast<lane_bits>(a < b); }
inline lanes larger_of(lanes a, lanes b)
{
    const lane_bits m = less(b, a);
    return reinterpret_cast<lanes>((m & reinterpret_cast<lane_bits>(a)) | (~m & reinterpret_cast<lane_bits>(b)));
}
inline lanes smaller_of(lanes a, lanes b)
{
    const lane_bits m = less(a, b);
    return reinterpret_cast<lanes>((m & reinterpret_cast<lane_bits>(a)) | (~m & reinterpret_cast<lane_bits>(b)));
}
#endif

/* m ? a : b lane by lane, for a mask m of all-ones or zero lanes. */
inline lanes select(lane_bits m, lanes a, lanes b)
{
    return reinterpret_cast<lanes>((m & reinterpret_cast<lane_bits>(a)) | (~m & reinterpret_cast<lane_bits>(b)));
}

struct LaneOps {
    using T = lanes;
    static lanes abs(lanes v) { return reinterpret_cast<lanes>(reinterpret_cast<lane_bits>(v) & magnitude_bits); }
    static lanes larger(lanes a, lanes b) { return larger_of(a, b); }
};

inline lanes load(const double *p)
{
    lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double *p, lanes v)
{
    std::memcpy(p, &v, sizeof v);
}
inline lanes exact_reciprocal(lanes h)
{
    return reinterpret_cast<lanes>(reciprocal_exponents - reinterpret_cast<lane_bits>(h));
}
#else
constexpr std::size_t lane_count = 1;
#endif

/* The signed step of a point: h, or -h by flipping the sign bit for the
 * backward rule, as kvt_deriv_backward does. */
template <Rule rule>
inline double signed_step(double h)
{
    if constexpr (rule == BACKWARD)
        return kvt_internal::from_bits(kvt_internal::bits_of(h) ^ sign_bit);
    else
        return h;
}

/* Whether every step of a block has an exact normal reciprocal, from what
 * its loop gathered: the OR of the steps' bits (a fraction bit set in any
 * of them shows in it) and the least and largest magnitude. */
inline bool block_exact(std::uint64_t bits, double least, double largest)
{
    return (bits & fraction_bits) == 0 && least >= smallest_normal && largest <= largest_inverted;
}

/* The first pass's abscissae of the points [0, n) of one block, planar
 * (the j-th abscissa of point i at t[j*stride + i]); returns whether every
 * step of the block has an exact normal reciprocal.  A NaN step has a
 * fraction bit, so the least and largest magnitude need not see it.
 * *refused is set when a step of the block is zero or NaN (the points the
 * scalar call refuses); it is left alone otherwise. */
template <Rule rule>
bool first_points(std::size_t n, const double *x, const double *h, double *t, std::size_t stride, bool *refused)
{
    double *t0 = t, *t1 = t + stride, *t2 = t + 2 * stride, *t3 = t + 3 * stride;
    std::size_t i = 0;
    std::uint64_t bits = 0;
    double least = largest_inverted, largest = smallest_normal;
    bool positive = true;  /* every |step| > 0 (false for a NaN) */
#if defined(__GNUC__)
    if (n >= lane_count) {
        lane_bits all = {}, above = ~lane_bits{};
        lanes lo = lanes{} + largest_inverted, hi = lanes{} + smallest_normal;
        for (; i + lane_count <= n; i += lane_count) {
            lanes step = load(h + i), p[4];
            if constexpr (rule == BACKWARD)
                step = reinterpret_cast<lanes>(reinterpret_cast<lane_bits>(step) ^ sign_bit);
            if constexpr (rule == CENTRAL)
                kvt_internal::central_points(load(x + i), step, p);
            else
                kvt_internal::forward_points(load(x + i), step, p);
            store(t0 + i, p[0]);
            store(t1 + i, p[1]);
            store(t2 + i, p[2]);
            store(t3 + i, p[3]);
            const lanes m = LaneOps::abs(step);
            all |= reinterpret_cast<lane_bits>(m);
            lo = smaller_of(m, lo);
            hi = larger_of(m, hi);
            above &= less(lanes{}, m);
        }
        for (std::size_t j = 0; j < lane_count; ++j) {
            positive = positive && above[j] != 0;
            bits |= all[j];
            least = lo[j] < least ? lo[j] : least;
            largest = hi[j] > largest ? hi[j] : largest;
        }
    }
#endif
    for (; i < n; ++i) {
        const double step = signed_step<rule>(h[i]);
        double p[4];
        if constexpr (rule == CENTRAL)
            kvt_internal::central_points(x[i], step, p);
        else
            kvt_internal::forward_points(x[i], step, p);
        t0[i] = p[0];
        t1[i] = p[1];
        t2[i] = p[2];
        t3[i] = p[3];
        const double m = magnitude(step);
        bits |= kvt_internal::bits_of(m);
        least = m < least ? m : least;
        largest = m > largest ? m : largest;
        positive = positive && m > 0;
    }
    if (!positive)
        *refused = true;
    return block_exact(bits, least, largest);
}

/* The rule's arithmetic over the points [0, n) of one block, in SIMD lanes
 * (no branch in the loop body), the rest one by one: every point gets the
 * scalar rule's IEEE operations in its order.  With parts, the rounding and
 * truncation parts go to rnd and trn too.  Returns whether a point of the
 * block may refine: round < trunc somewhere (a rounding part is never
 * below zero, so this passes all that refine, and besides them only a
 * point with a rounding part of 0, which gather_refining then leaves). */
template <Rule rule, kvt_internal::Quotient q, bool parts>
bool combine_block(std::size_t n, const double *x, const double *h, const double *v, std::size_t stride,
                   double *result, double *abserr, double *rnd, double *trn)
{
    const double *v0 = v, *v1 = v + stride, *v2 = v + 2 * stride, *v3 = v + 3 * stride;
    std::size_t i = 0;
    bool any = false;
#if defined(__GNUC__)
    lane_bits refining = {};
    for (; i + lane_count <= n; i += lane_count) {
        lanes step = load(h + i);
        if constexpr (rule == BACKWARD)
            step = reinterpret_cast<lanes>(reinterpret_cast<lane_bits>(step) ^ sign_bit);
        const lanes d = q == kvt_internal::DIVIDE ? step : exact_reciprocal(step);
        lanes r, round, trunc;
        if constexpr (rule == CENTRAL)
            kvt_internal::central_terms<LaneOps, q>(load(x + i), d, load(v0 + i), load(v1 + i), load(v2 + i),
                                                    load(v3 + i), &r, &round, &trunc);
        else
            kvt_internal::forward_terms<LaneOps, q>(load(x + i), d, load(v0 + i), load(v1 + i), load(v2 + i),
                                                    load(v3 + i), &r, &round, &trunc);
        store(result + i, r);
        store(abserr + i, round + trunc);
        if constexpr (parts) {
            store(rnd + i, round);
            store(trn + i, trunc);
        }
        refining |= less(round, trunc);
    }
    any = any_lane(refining);
#endif
    for (; i < n; ++i) {
        const double step = signed_step<rule>(h[i]);
        const double d = q == kvt_internal::DIVIDE ? step : exact_reciprocal(step);
        double r, round, trunc;
        if constexpr (rule == CENTRAL)
            kvt_internal::central_terms<kvt_internal::ScalarOps, q>(x[i], d, v0[i], v1[i], v2[i], v3[i], &r,
                                                                    &round, &trunc);
        else
            kvt_internal::forward_terms<kvt_internal::ScalarOps, q>(x[i], d, v0[i], v1[i], v2[i], v3[i], &r,
                                                                    &round, &trunc);
        result[i] = r;
        abserr[i] = round + trunc;
        if constexpr (parts) {
            rnd[i] = round;
            trn[i] = trunc;
        }
        any = any || round < trunc;
    }
    return any;
}

template <Rule rule, bool parts>
bool combine(bool exact, std::size_t n, const double *x, const double *h, const double *v, std::size_t stride,
             double *result, double *abserr, double *rnd, double *trn)
{
    return exact ? combine_block<rule, kvt_internal::SCALE_BY_RECIPROCAL, parts>(n, x, h, v, stride, result,
                                                                                 abserr, rnd, trn)
                 : combine_block<rule, kvt_internal::DIVIDE, parts>(n, x, h, v, stride, result, abserr, rnd, trn);
}

/* The refining points, gathered contiguous (structure of arrays, k of
 * them): their x, refined step, first estimate and error, and index. */
struct Refining {
    double *x, *h, *r, *e, *idx;
    std::size_t k;
};

/* A point's index in a double slot of the work array, by its bits. */
inline double index_slot(std::size_t i)
{
    return kvt_internal::from_bits(static_cast<std::uint64_t>(i));
}
inline std::size_t slot_index(double d)
{
    return static_cast<std::size_t>(kvt_internal::bits_of(d));
}

/* The refining points of a block (those with 0 < rnd < trn) join R, each
 * with its refined step from the scalar rule's pow call; returns whether
 * there were any.  The points are gathered without a branch (every point
 * is written, the count moves on for the refining ones; their parts move
 * down in rnd and trn), then the steps are refined in a loop of their own. */
template <Rule rule>
bool gather_refining(std::size_t b, std::size_t n, const double *x, const double *h, const double *result,
                     const double *abserr, double *rnd, double *trn, Refining &R)
{
    const std::size_t k0 = R.k;
    double *gx = R.x + k0, *gh = R.h + k0, *gr = R.r + k0, *ge = R.e + k0, *gi = R.idx + k0;
    std::size_t q = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = b + j;
        const double round = rnd[j], trunc = trn[j];
        rnd[q] = round;
        trn[q] = trunc;
        gx[q] = x[i];
        gh[q] = signed_step<rule>(h[i]);
        gr[q] = result[i];
        ge[q] = abserr[i];
        gi[q] = index_slot(i);
        q += refines(round, trunc) ? 1 : 0;
    }
    for (std::size_t p = 0; p < q; ++p)
        gh[p] = rule == CENTRAL ? kvt_internal::central_step(gh[p], rnd[p], trn[p])
                                : kvt_internal::forward_step(gh[p], rnd[p], trn[p]);
    R.k = k0 + q;
    return q > 0;
}

/* The second pass's abscissae of the k refining points, planar. */
template <Rule rule>
void refined_points(const Refining &R, double *t)
{
    const std::size_t k = R.k;
    double *t0 = t, *t1 = t + k, *t2 = t + 2 * k, *t3 = t + 3 * k;
    std::size_t q = 0;
#if defined(__GNUC__)
    for (; q + lane_count <= k; q += lane_count) {
        lanes p[4];
        if constexpr (rule == CENTRAL)
            kvt_internal::central_points(load(R.x + q), load(R.h + q), p);
        else
            kvt_internal::forward_points(load(R.x + q), load(R.h + q), p);
        store(t0 + q, p[0]);
        store(t1 + q, p[1]);
        store(t2 + q, p[2]);
        store(t3 + q, p[3]);
    }
#endif
    for (; q < k; ++q) {
        double p[4];
        if constexpr (rule == CENTRAL)
            kvt_internal::central_points(R.x[q], R.h[q], p);
        else
            kvt_internal::forward_points(R.x[q], R.h[q], p);
        t0[q] = p[0];
        t1[q] = p[1];
        t2[q] = p[2];
        t3[q] = p[3];
    }
}

/* The second pass over the refining points' values, in lanes: the rule at
 * the refined step (a division, the step being no power of two in
 * general), then the scalar rule's choice, kept in R.r and R.e: the
 * refined estimate when its error is smaller and it lies within the
 * agreement bound of the first (a NaN keeps the first). */
template <Rule rule>
void refined_combine(Refining &R, const double *v)
{
    const std::size_t k = R.k;
    const double *v0 = v, *v1 = v + k, *v2 = v + 2 * k, *v3 = v + 3 * k;
    std::size_t q = 0;
#if defined(__GNUC__)
    for (; q + lane_count <= k; q += lane_count) {
        lanes r, round, trunc;
        if constexpr (rule == CENTRAL)
            kvt_internal::central_terms<LaneOps, kvt_internal::DIVIDE>(load(R.x + q), load(R.h + q), load(v0 + q),
                                                                       load(v1 + q), load(v2 + q), load(v3 + q), &r,
                                                                       &round, &trunc);
        else
            kvt_internal::forward_terms<LaneOps, kvt_internal::DIVIDE>(load(R.x + q), load(R.h + q), load(v0 + q),
                                                                       load(v1 + q), load(v2 + q), load(v3 + q), &r,
                                                                       &round, &trunc);
        const lanes error = load(R.e + q), first = load(R.r + q);
        const lanes error_opt = round + trunc;
        const lane_bits keep = less(error_opt, error) & less(LaneOps::abs(r - first), error * kvt_internal::agreement);
        store(R.r + q, select(keep, r, first));
        store(R.e + q, select(keep, error_opt, error));
    }
#endif
    for (; q < k; ++q) {
        double r, round, trunc;
        if constexpr (rule == CENTRAL)
            kvt_internal::central_combine(R.x[q], R.h[q], v0[q], v1[q], v2[q], v3[q], &r, &round, &trunc);
        else
            kvt_internal::forward_combine(R.x[q], R.h[q], v0[q], v1[q], v2[q], v3[q], &r, &round, &trunc);
        const double error = R.e[q];
        const double error_opt = round + trunc;
        if (error_opt < error && magnitude(r - R.r[q]) < error * kvt_internal::agreement) {
            R.r[q] = r;
            R.e[q] = error_opt;
        }
    }
}

/* The rule is a template parameter, so that the loops over the points have
 * no branch on it. */
template <Rule rule>
int fixed_batch_run(const kvt_batch_function *f, std::size_t count, const double *x, const double *h,
                    double *result, double *abserr, double *work, std::size_t work_size, bool *refused)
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
    /* Layout: abscissae (4 per point; once evaluated, a block's rounding
     * and truncation parts), values (4), and the refining points' x,
     * refined step, first estimate and error, and index.  Each block's
     * choice of division waits at the end of the indices, the choice of
     * block j at count - blocks + j: the refining points of blocks 0 to j
     * fill fewer than 256 (j + 1) indices, which stay below the choices of
     * the blocks after j (the last block is not empty). */
    double *t = work, *v = t + 4 * count;
    Refining R = {v + 4 * count, v + 5 * count, v + 6 * count, v + 7 * count, v + 8 * count, 0};
    double *exact = R.idx + count - (count + block_points - 1) / block_points;

    for (std::size_t b = 0, j = 0; b < count; b += block_points, ++j) {
        const std::size_t n = count - b < block_points ? count - b : block_points;
        exact[j] = first_points<rule>(n, x + b, h + b, t + b, count, refused) ? 1.0 : 0.0;
    }
    f->function(4 * count, t, v, f->params);

    /* The rule over the values, block by block; in a block where some point
     * refines (as the scalar rule decides: 0 < round < trunc), its parts are
     * kept, and those points get their step from the same pow call.  After
     * a block with refining points the next keeps its parts at once. */
    double *rnd = t, *trn = t + (count < block_points ? count : block_points);
    bool parts = false;
    for (std::size_t b = 0, j = 0; b < count; b += block_points, ++j) {
        const std::size_t n = count - b < block_points ? count - b : block_points;
        const bool e = exact[j] > 0;
        const double *xb = x + b, *hb = h + b, *vb = v + b;
        if (!parts && !combine<rule, false>(e, n, xb, hb, vb, count, result + b, abserr + b, nullptr, nullptr))
            continue;
        parts = combine<rule, true>(e, n, xb, hb, vb, count, result + b, abserr + b, rnd, trn) &&
                gather_refining<rule>(b, n, x, h, result, abserr, rnd, trn, R);
    }
    if (R.k == 0)
        return KVT_DERIV_OK;
    refined_points<rule>(R, t);
    f->function(4 * R.k, t, v, f->params);
    refined_combine<rule>(R, v);
    for (std::size_t q = 0; q < R.k; ++q) {
        const std::size_t i = slot_index(R.idx[q]);
        result[i] = R.r[q];
        abserr[i] = R.e[q];
    }
    return KVT_DERIV_OK;
}

/* The batch call, then NaN (the scalar call's outputs) at each point whose
 * step is zero or NaN, which the scalar call refuses: its lanes ran the
 * arithmetic, whose 0/0 may differ from that NaN in its sign bit.  The
 * first pass tells whether there is such a step; without one the steps
 * are not read again. */
template <Rule rule>
int fixed_batch(const kvt_batch_function *f, std::size_t count, const double *x, const double *h, double *result,
                double *abserr, double *work, std::size_t work_size)
{
    bool refused = false;
    const int status = fixed_batch_run<rule>(f, count, x, h, result, abserr, work, work_size, &refused);
    if (status == KVT_DERIV_OK && refused)
        for (std::size_t i = 0; i < count; ++i)
            if (!(kvt_internal::magnitude(h[i]) > 0)) {
                result[i] = qnan;
                abserr[i] = qnan;
            }
    return status;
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
    kvt_internal::Meter *meter;  /* the call's progress: once stopped, NaN instead of f */

    std::size_t hint;           /* where a lookup starts: after the last entry found */

    /* The entry of t (its bits), or -1.  A search asks for its samples in
     * about the order they were planned and cached, so the lookup starts
     * after the last one found. */
    long find(double t)
    {
        const std::uint64_t b = kvt_internal::bits_of(t);
        for (std::size_t j = 0, i = hint; j < size; ++j, i = i + 1 == size ? 0 : i + 1)
            if (kvt_internal::bits_of(ct[i]) == b) {
                hint = i + 1 == size ? 0 : i + 1;
                return static_cast<long>(i);
            }
        return -1;
    }
    void insert(double t, double v)
    {
        const std::size_t slot = size < cap ? size++ : next;
        next = slot + 1 == cap ? 0 : slot + 1;
        ct[slot] = t;
        cv[slot] = v;
    }
    /* count entries inserted in order: where they fit in the ring before
     * it is full (a fresh search's planned levels), one copy. */
    void insert_all(const double *t, const double *v, std::size_t count)
    {
        if (size == cap || count > cap - size) {
            for (std::size_t i = 0; i < count; ++i)
                insert(t[i], v[i]);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            ct[size + i] = t[i];
            cv[size + i] = v[i];
        }
        size += count;
        next = size == cap ? 0 : size;
    }
    static double call(double t, void *ctx)
    {
        Search *s = static_cast<Search *>(ctx);
        const long i = s->find(t);
        if (i >= 0)
            return s->cv[i];
        double v = qnan;
        if (!s->meter->may(1))
            return v;
        s->f->function(1, &t, &v, s->f->params);
        s->meter->stage(1);
        s->insert(t, v);
        return v;
    }
    /* The level's points not yet known, in one call.  The lookups that
     * follow ask for the level's points in order, so they start at its
     * first point (where it is cached, or where it goes in). */
    static void prefetch(void *ctx, const double *ts, int count)
    {
        Search *s = static_cast<Search *>(ctx);
        std::size_t c = 0;
        long first = -1;
        for (int i = 0; i < count; ++i) {
            const long at = s->find(ts[i]);
            if (i == 0)
                first = at;
            if (at < 0)
                s->stage_t[c++] = ts[i];
        }
        if (first >= 0)
            s->hint = static_cast<std::size_t>(first);
        if (c == 0 || !s->meter->may(static_cast<long>(c)))
            return;
        s->f->function(c, s->stage_t, s->stage_v, s->f->params);
        s->meter->stage(static_cast<long>(c));
        for (std::size_t i = 0; i < c; ++i) {
            if (i == 0 && first < 0)
                s->hint = s->size < s->cap ? s->size : s->next;
            s->insert(s->stage_t[i], s->stage_v[i]);
        }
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
                                                          : kvt_internal::invalid_record(o);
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
    /* Progress: after each call of f; a search's budget times the points. */
    kvt_internal::Meter meter;
    meter.start(o, kvt_internal::saturated_product(o.max_evaluations ? o.max_evaluations
                                                                     : kvt_deriv_default_evaluations(o.order, o.direction),
                                                   kvt_internal::saturated_long(count)),
                kvt_internal::saturated_long(count),
                o.max_evaluations ? o.max_evaluations : kvt_deriv_default_evaluations(o.order, o.direction));
    for (std::size_t start = 0; start < count; start += L.chunk) {
        const std::size_t c = count - start < L.chunk ? count - start : L.chunk;
        /* Plan: every search's first levels, in one call; the abscissae
         * stay in stage_t, so each search's cache takes its share of them
         * and of the values in order. */
        std::size_t rows = 0;
        int planned[chunk_points];
        for (std::size_t s = 0; s < c; ++s) {
            Search &S = searches[s];
            S = Search{f, caches_t + s * L.cap, caches_v + s * L.cap, L.cap, 0, 0, stage_t, stage_v, &meter, 0};
            planned[s] = 0;
            const double xi = x[start + s];
            if (!kvt_internal::arguments_valid(xi, o))
                continue;  /* the scalar call refuses it; nothing to plan */
            const kvt_internal::Line hooks = {nullptr, &Search::prefetch, &S};
            planned[s] = kvt_internal::planned_abscissae(xi, &o, &hooks, planned_levels, stage_t + rows, per_search);
            rows += static_cast<std::size_t>(planned[s]);
        }
        if (rows && meter.may(static_cast<long>(rows))) {
            f->function(rows, stage_t, stage_v, f->params);
            meter.stage(static_cast<long>(rows));
        } else {
            for (std::size_t i = 0; i < rows; ++i)
                stage_v[i] = qnan;
        }
        for (std::size_t s = 0, at = 0; s < c; at += static_cast<std::size_t>(planned[s]), ++s)
            searches[s].insert_all(stage_t + at, stage_v + at, static_cast<std::size_t>(planned[s]));
        /* The searches, on their cached values. */
        for (std::size_t s = 0; s < c; ++s) {
            Search &S = searches[s];
            kvt_function fn = fn_template;
            fn.params = &S;
            const kvt_internal::Line hooks = {nullptr, &Search::prefetch, &S};
            double r = qnan, e = qnan;
            /* A search that may have read a refused value is not kept. */
            status[start + s] = meter.refused() ? KVT_DERIV_ESTOPPED
                                                : kvt_internal::adaptive(&fn, x[start + s], &o, &hooks, &r, &e);
            if (meter.refused()) {
                r = e = qnan;
                status[start + s] = KVT_DERIV_ESTOPPED;
            }
            meter.entry();
            result[start + s] = r;
            abserr[start + s] = e;
        }
    }
    meter.last();
    kvt_internal::report_done(o, meter.status(KVT_DERIV_OK), meter.p.done, 0.0, 0.0);
    return meter.status(KVT_DERIV_OK);
}

} /* extern "C" */

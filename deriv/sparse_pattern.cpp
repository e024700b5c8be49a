// SPDX-License-Identifier: MIT
/*
 * sparse_pattern.cpp - the sparsity pattern of a black-box f: R^n -> R^m at
 * x, found by adaptive group testing: a test moves a set T of inputs and
 * looks at which outputs change; an output that changes depends on some
 * input of T, one that does not is taken to depend on none of them.
 *   NaN propagation   the inputs of T are set to NaN, an output "changes"
 *                     when it comes back NaN; IEEE arithmetic carries a NaN
 *                     to every result that uses it, unless the code drops
 *                     it: fmax/fmin, comparisons and branches on them,
 *                     isnan tests, integer conversions;
 *   probing           the inputs of T move by random amounts (2^-8 to 2^-7
 *                     of their scale, inside the bounds), an output changes
 *                     when its bits do; lost where the changes cancel or
 *                     round away, or f is flat there (a max, a clamp);
 *   union (default)   both, and an entry found by either is kept.
 *
 * The design: the inputs 0 .. n-1 are the leaves of a binary tree of
 * height h (2^h >= n); a node of level l is a run of 2^(h-l) consecutive
 * inputs.  Every output starts with the root as its one "active" node (a
 * node known to hold at least one of its inputs).  A step goes d levels
 * down (d = 2, or 3 where the last step found nearly every child active):
 * each active node's 2^d descendants are tested, and the ones whose test
 * changes the output are that output's active nodes of the next level.
 * One evaluation tests many nodes at once: the active nodes of the level
 * are coloured so that no output has two of the same colour (greedy, in
 * node order), and evaluation (c, k) moves the k-th descendant of every
 * node of colour c.  An output's changes in it then come from its own one
 * node of colour c, or from nothing it depends on.  So a step costs
 * (colours) 2^d evaluations, about the longest row's active count times
 * 2^d where few rows share a node (bands, stencils, a few long rows).
 * Where many rows share every node (random patterns at the middle levels)
 * the colours run far above the longest row; the rows of up to tau nodes
 * (tau chosen per step to make the fewest evaluations, the others still
 * coloured among themselves) are then narrowed by pooled tests instead:
 * for each class k (2^k <= tau) 8 2^k tests, each holding every child
 * with probability 2^-(k+1), and a row unchanged by a test rules out the
 * children it held.  What survives holds every child with an input of the
 * row and a few without, which the next step rules out; the last step,
 * to single inputs, is always by colours, so the pattern stays exact.
 * The bookkeeping is linear in the active entries and the evaluations'
 * n + m, plus a sum over the rows of their active count squared (the
 * colouring), which the evaluations themselves outweigh.
 *
 * Memory: the active lists of a level (node, row, the outcome bits, the
 * node-to-row transpose: four words an entry) and the next level's lists
 * (up to 2^d an entry) live in the caller's work array, sized for a number
 * of entries.  Where a step does not fit even at d = 1, the descent stops:
 * the rows keep their active nodes whole (entries too many, none lost) and
 * the call returns KVT_DERIV_ETOL.  Outputs that are NaN at x keep their
 * whole row and are left out of the tests; inputs the probe cannot move
 * (pinned by the bounds, or a step that rounds away) are kept in every row
 * by the probe.
 */

#include "lines.hpp"

namespace {

using namespace kvt_lines;

using kvt_internal::bits_of;
using kvt_internal::from_bits;
using u64 = std::uint64_t;

constexpr u64 none = ~u64(0);
constexpr std::size_t per_entry = 7;   /* work words an entry of the lists may need: 4 + 2 (d = 1) + 1 saved */
constexpr std::size_t max_jump = 3;
constexpr std::size_t pooled_per_class = 8; /* pooled tests for rows of about 2^k nodes: 8 2^k */    /* levels a step descends at most (2^3 = 8 outcome bits an entry) */

/* The words of the work array that hold integers (their bits, not their values). */
inline u64 get(const double *w, std::size_t k) { return bits_of(w[k]); }
inline void put(double *w, std::size_t k, u64 v) { w[k] = from_bits(v); }

struct PatLayout {
    std::size_t f0, stage_x, stage_f, chunk;
    std::size_t pinned;                     /* n: the inputs the probe cannot move       */
    std::size_t node_ptr, colour, stamp;    /* n + 1 each: a level's nodes, and colours  */
    std::size_t colour_ptr, by_colour;      /* n + 2, n: the nodes bucketed by colour    */
    std::size_t saved_ptr, act_ptr, next_ptr; /* m + 1 each: the rows' lists             */
    std::size_t lists;                      /* the entries' region, to the end           */
};

PatLayout pat_layout(std::size_t n, std::size_t m)
{
    PatLayout S{};
    std::size_t at = 0;
    auto take = [&at](std::size_t count) {
        const std::size_t here = at;
        at = add(at, count);
        return here;
    };
    S.f0 = take(m);
    S.chunk = 64;
    while (S.chunk > 1 && mul(S.chunk, add(n, m)) > (std::size_t(1) << 21))
        S.chunk /= 2;
    S.stage_x = take(mul(S.chunk, n));
    S.stage_f = take(mul(S.chunk, m));
    S.pinned = take(n);
    S.node_ptr = take(add(n, 1));
    S.colour = take(add(n, 1));
    S.stamp = take(add(n, 1));
    S.colour_ptr = take(add(n, 2));
    S.by_colour = take(n);
    S.saved_ptr = take(add(m, 1));
    S.act_ptr = take(add(m, 1));
    S.next_ptr = take(add(m, 1));
    S.lists = at;
    return S;
}

/* The entries the plain query makes room for: four a row and column. */
std::size_t default_entries(std::size_t n, std::size_t m) { return add(mul(4, add(n, m)), 64); }

std::size_t work_for(std::size_t n, std::size_t m, std::size_t entries)
{
    return add(pat_layout(n, m).lists, mul(per_entry, entries));
}

std::size_t popcount(u64 v)
{
    std::size_t c = 0;
    for (; v; v &= v - 1)
        ++c;
    return c;
}

/* One method's descent.  Its result: the level reached and, per row, the
 * active nodes of that level (act_ptr and the list at `act`). */
struct Descent {
    Problem *P;
    const PatLayout *S;
    double *work;
    bool probe;
    u64 seed;
    std::size_t h;          /* the tree's height: 2^h >= n, h >= 1 */
    double *act;            /* the lists' region of this method      */
    std::size_t room;       /* its words                             */
    std::size_t spent;      /* entries held before it (the NaN method's result) */
    std::size_t level = 0;
    std::size_t pinned = 0; /* inputs the probe cannot move          */
    u64 tests = 0;          /* evaluations made, numbering the draws */
    std::size_t short_of = 0; /* where the work ran short: the entries a call should make room for */

    double *w(std::size_t off) const { return work + off; }
    std::size_t entries() const { return static_cast<std::size_t>(get(w(S->act_ptr), P->m)); }

    /* The probe's side for input j: +1 up, -1 down, 0 pinned. */
    int side(std::size_t j) const
    {
        const double x = P->x[j], p2 = pow2_floor(P->scale(j));
        const double least = p2 * 0x1p-8, most = p2 * 0x1p-7;
        const double hi = x + most, lo = x - most;
        if (is_finite(hi) && hi <= P->upper(j) && !equal(x + least, x))
            return 1;
        if (is_finite(lo) && lo >= P->lower(j) && !equal(x - least, x))
            return -1;
        return 0;
    }

    /* Input j of test t moved: NaN, or the probe's random amount. */
    double moved(std::size_t j, u64 t) const
    {
        if (!probe)
            return qnan;
        const int s = side(j);
        if (s == 0)
            return P->x[j];
        kvt_internal::SplitMix64 g{seed ^ (t * 0xd1b54a32d192ed03ULL) ^ (static_cast<u64>(j) * 0x9e3779b97f4a7c15ULL)};
        const double u = static_cast<double>(g.next() >> 11) * 0x1p-53;
        const double d = pow2_floor(P->scale(j)) * 0x1p-8 * (1.0 + u);
        return s > 0 ? P->x[j] + d : P->x[j] - d;
    }

    bool changed(std::size_t i, double v) const
    {
        const double f0 = w(S->f0)[i];
        return probe ? bits_of(v) != bits_of(f0) : !equal(v, v);
    }

    /* The inputs the probe cannot move, listed; the rows: every output not
     * NaN at x starts with the root. */
    void start()
    {
        const std::size_t n = P->n, m = P->m;
        if (probe)
            for (std::size_t j = 0; j < n; ++j)
                if (side(j) == 0)
                    put(w(S->pinned), pinned++, j);
        double *ap = w(S->act_ptr);
        std::size_t k = 0;
        put(ap, 0, 0);
        for (std::size_t i = 0; i < m; ++i) {
            const double f0 = w(S->f0)[i];
            /* room >= m: the least work holds 7 m words of lists, of which
             * the NaN method's result takes at most 8/12 (its last step fit
             * (4 + 2^d) entries a node) */
            if (equal(f0, f0))
                put(act, k++, 0);
            put(ap, i + 1, k);
        }
    }

    /* Greedy colouring of the level's nodes, in node order, so that no row
     * of length >= from holds two nodes of a colour (from 0: every row);
     * the nodes bucketed by colour.  Returns the colours. */
    std::size_t colour_nodes(std::size_t nodes, std::size_t from, const double *row_of, const double *trans)
    {
        const double *ap = w(S->act_ptr), *node_ptr = w(S->node_ptr);
        double *colour = w(S->colour), *stamp = w(S->stamp), *cptr = w(S->colour_ptr), *byc = w(S->by_colour);
        std::size_t colours = 0;
        for (std::size_t v = 0; v <= nodes; ++v) {
            put(colour, v, none);
            put(stamp, v, none);
        }
        for (std::size_t v = 0; v < nodes; ++v) {
            const u64 b = get(node_ptr, v), e_end = get(node_ptr, v + 1);
            bool has = false;
            for (u64 q = b; q < e_end; ++q) {
                const u64 r = get(row_of, get(trans, q));
                if (get(ap, r + 1) - get(ap, r) < from)
                    continue;
                has = true;
                for (u64 e = get(ap, r), ee = get(ap, r + 1); e < ee; ++e) {
                    const u64 cu = get(colour, get(act, e));
                    if (cu != none)
                        put(stamp, cu, v);
                }
            }
            if (!has)
                continue;
            std::size_t c = 0;
            while (get(stamp, c) == v)
                ++c;
            put(colour, v, c);
            if (c == colours)
                ++colours;
        }
        for (std::size_t c = 0; c <= colours; ++c)
            put(cptr, c, 0);
        for (std::size_t v = 0; v < nodes; ++v) {
            const u64 c = get(colour, v);
            if (c != none)
                put(cptr, c + 1, get(cptr, c + 1) + 1);
        }
        for (std::size_t c = 0; c < colours; ++c)
            put(cptr, c + 1, get(cptr, c + 1) + get(cptr, c));
        for (std::size_t v = 0; v < nodes; ++v) {
            const u64 c = get(colour, v);
            if (c != none) {
                const u64 at = get(cptr, c);
                put(byc, at, v);
                put(cptr, c, at + 1);
            }
        }
        for (std::size_t c = colours; c > 0; --c)
            put(cptr, c, get(cptr, c - 1));
        put(cptr, 0, 0);
        return colours;
    }

    /* The children of node v of the current level, d levels down, that
     * hold inputs (the last node may have fewer than 2^d). */
    std::size_t children(u64 v, std::size_t d) const
    {
        const u64 first = v << d, last = (static_cast<u64>(P->n) - 1) >> (h - level - d);
        const u64 end = first + (u64(1) << d) - 1;
        return static_cast<std::size_t>((last < end ? last : end) - first + 1);
    }

    /* The pooled tests of a step for rows of up to tau nodes. */
    static std::size_t pooled_cost(std::size_t tau)
    {
        std::size_t c = 0;
        for (std::size_t k = 0; (std::size_t(1) << k) <= tau; ++k)
            c += pooled_per_class << k;
        return c;
    }

    /* Test t of a pooled step holds each child with probability 2^-(k+1). */
    bool pooled_holds(u64 t, u64 child, std::size_t k) const
    {
        kvt_internal::SplitMix64 g{(seed + 0x706f6f6cULL) ^ (t * 0xd1b54a32d192ed03ULL) ^ (child * 0x9e3779b97f4a7c15ULL)};
        return (g.next() >> (63 - k)) == 0;
    }

    /* The pooled tests of a step for the rows of up to tau nodes: for each
     * class k (2^k <= tau, rows of about 2^k nodes), pooled_per_class 2^k
     * tests, each holding every child of the level with probability
     * 2^-(k+1); a row unchanged by a test rules out each of its children
     * the test held.  What survives holds every child that has an input of
     * the row, and a few that do not (the next step rules those out). */
    void pooled(std::size_t nodes, std::size_t d, std::size_t tau, double *mask)
    {
        const std::size_t n = P->n, m = P->m, span = std::size_t(1) << (h - level - d);
        const std::size_t kids_all = ((n - 1) >> (h - level - d)) + 1;
        const double *ap = w(S->act_ptr), *node_ptr = w(S->node_ptr);
        /* in blocks of up to 64 tests: held[child] has bit r when test r of
         * the block holds the child, missed[i] when row i did not change */
        double *held = w(S->colour), *missed = w(S->next_ptr);
        double *sx = w(S->stage_x), *sf = w(S->stage_f);
        const std::size_t count = pooled_cost(tau);
        std::size_t k = 0, in_class = 0;  /* the class of the next test, and its place in it */
        for (std::size_t first = 0; first < count; first += 64) {
            const std::size_t block = count - first < 64 ? count - first : 64;
            for (std::size_t c = 0; c < kids_all; ++c)
                put(held, c, 0);
            for (std::size_t i = 0; i < m; ++i)
                put(missed, i, 0);
            for (std::size_t r0 = 0; r0 < block; r0 += S->chunk) {
                const std::size_t c_end = block - r0 < S->chunk ? block - r0 : S->chunk;
                std::size_t which[64];
                std::size_t c = 0;
                for (std::size_t r = r0; r < r0 + c_end; ++r) {
                    double *p = sx + c * n;
                    for (std::size_t j = 0; j < n; ++j)
                        p[j] = P->x[j];
                    std::size_t members = 0;
                    for (std::size_t v = 0; v < nodes; ++v) {
                        if (get(node_ptr, v) == get(node_ptr, v + 1))
                            continue;
                        const std::size_t kids = children(v, d);
                        for (std::size_t q = 0; q < kids; ++q) {
                            const u64 child = (static_cast<u64>(v) << d) | q;
                            if (!pooled_holds(tests, child, k))
                                continue;
                            put(held, child, get(held, child) | (u64(1) << r));
                            const u64 a = child * span, b = a + span < n ? a + span : n;
                            for (u64 j = a; j < b; ++j) {
                                p[j] = moved(static_cast<std::size_t>(j), tests);
                                members += !equal(p[j], P->x[j]);
                            }
                        }
                    }
                    if (members)
                        which[c++] = r;
                    else
                        for (std::size_t i = 0; i < m; ++i)  /* nothing moved: no row changed */
                            put(missed, i, get(missed, i) | (u64(1) << r));
                    ++tests;
                    if (++in_class == pooled_per_class << k) {
                        ++k;
                        in_class = 0;
                    }
                }
                P->many(c, sx, sf);
                for (std::size_t q = 0; q < c; ++q) {
                    const double *v = sf + q * m;
                    for (std::size_t i = 0; i < m; ++i)
                        if (!changed(i, v[i]))
                            put(missed, i, get(missed, i) | (u64(1) << which[q]));
                }
            }
            for (std::size_t i = 0; i < m; ++i) {
                const u64 b = get(ap, i), e_end = get(ap, i + 1), miss = get(missed, i);
                if (e_end - b > tau || miss == 0)
                    continue;
                for (u64 e = b; e < e_end; ++e) {
                    const u64 node = get(act, e);
                    u64 bits = get(mask, e);
                    for (std::size_t q = 0; q < (std::size_t(1) << d); ++q)
                        if (((bits >> q) & 1) && (get(held, (node << d) | q) & miss))
                            bits &= ~(u64(1) << q);
                    put(mask, e, bits);
                }
            }
        }
    }

    /* Runs the descent; false when the work ran short before the leaves. */
    bool run()
    {
        const std::size_t n = P->n, m = P->m;
        double *ap = w(S->act_ptr), *np = w(S->next_ptr), *node_ptr = w(S->node_ptr);
        bool dense = false;
        while (level < h) {
            const std::size_t total = entries();
            std::size_t d = dense ? max_jump : 2;
            if (d > h - level)
                d = h - level;
            while (d > 0 && mul(add(4, std::size_t(1) << d), total) > room)
                --d;
            if (d == 0) {
                short_of = add(spent, mul(2, total));
                return false;
            }
            double *mask = act + total, *row_of = act + 2 * total, *trans = act + 3 * total, *next = act + 4 * total;
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t e = get(ap, i); e < get(ap, i + 1); ++e) {
                    put(row_of, e, i);
                    put(mask, e, 0);
                }
            /* the level's nodes and, for each, its rows (entries) */
            const std::size_t shift = h - level, nodes = ((n - 1) >> shift) + 1;
            for (std::size_t v = 0; v <= nodes; ++v)
                put(node_ptr, v, 0);
            for (std::size_t e = 0; e < total; ++e) {
                const u64 v = get(act, e);
                put(node_ptr, v + 1, get(node_ptr, v + 1) + 1);
            }
            for (std::size_t v = 0; v < nodes; ++v)
                put(node_ptr, v + 1, get(node_ptr, v + 1) + get(node_ptr, v));
            for (std::size_t e = 0; e < total; ++e) {
                const u64 v = get(act, e), at = get(node_ptr, v);
                put(trans, at, e);
                put(node_ptr, v, at + 1);
            }
            for (std::size_t v = nodes; v > 0; --v)
                put(node_ptr, v, get(node_ptr, v - 1));
            put(node_ptr, 0, 0);
            std::size_t longest = 0;
            for (std::size_t i = 0; i < m; ++i)
                if (get(ap, i + 1) - get(ap, i) > longest)
                    longest = static_cast<std::size_t>(get(ap, i + 1) - get(ap, i));
            std::size_t colours = colour_nodes(nodes, 0, row_of, trans);
            /* Where the colours run far above the longest row (many rows
             * sharing each node), the rows up to some length tau are better
             * served by pooled tests, and only the longer ones by colours
             * (a step that ends at single inputs: always by colours). */
            std::size_t tau = 0;
            if (level + d < h && colours > 2 * longest) {
                /* candidates: every row pooled (tau the power of two at or
                 * above the longest), and tau / 4, / 16, / 64 with the
                 * longer rows coloured alone */
                std::size_t top = 1;
                while (top < longest)
                    top *= 2;
                std::size_t best = colours << d;
                for (std::size_t t = top, tries = 0; t >= 1 && tries < 4; t /= 4, ++tries) {
                    const std::size_t own = t == top ? 0 : colour_nodes(nodes, t + 1, row_of, trans);
                    const std::size_t cost = pooled_cost(t) + (own << d);
                    if (cost < best) {
                        best = cost;
                        tau = t;
                    }
                    if (t < 4)
                        break;
                }
                colours = tau == 0 ? colour_nodes(nodes, 0, row_of, trans)
                          : tau == top ? 0
                                       : colour_nodes(nodes, tau + 1, row_of, trans);
            }
            for (std::size_t i = 0; i < m; ++i) {
                const u64 b = get(ap, i), e_end = get(ap, i + 1);
                if (e_end - b > tau)
                    continue;
                for (u64 e = b; e < e_end; ++e)
                    put(mask, e, (u64(1) << children(get(act, e), d)) - 1);
            }
            evaluate(colours, d, mask, row_of, trans, tau + 1);
            if (tau)
                pooled(nodes, d, tau, mask);
            /* the next level: each entry's active descendants, in order; and
             * how full the longest rows' descendants were */
            std::size_t k = 0, tested = 0, hit = 0;
            put(np, 0, 0);
            for (std::size_t i = 0; i < m; ++i) {
                const u64 b = get(ap, i), e_end = get(ap, i + 1);
                const bool long_row = 2 * (e_end - b) >= longest;
                for (u64 e = b; e < e_end; ++e) {
                    const u64 v = get(act, e), bits = get(mask, e);
                    for (std::size_t c = 0; c < (std::size_t(1) << d); ++c)
                        if ((bits >> c) & 1)
                            put(next, k++, (v << d) | c);
                    if (long_row) {
                        tested += children(v, d);
                        hit += popcount(bits);
                    }
                }
                put(np, i + 1, k);
            }
            for (std::size_t e = 0; e < k; ++e)
                act[e] = next[e];
            for (std::size_t i = 0; i <= m; ++i)
                ap[i] = np[i];
            level += d;
            dense = tested > 0 && 16 * hit >= 15 * tested;
        }
        return true;
    }

    /* The evaluations of one step: (colour c, descendant k) for every c and
     * k, in calls of up to chunk points; a point that moves nothing is not
     * evaluated (its outcome: no change). */
    void evaluate(std::size_t colours, std::size_t d, double *mask, const double *row_of, const double *trans,
                  std::size_t from)
    {
        const double *ap = w(S->act_ptr);
        const std::size_t n = P->n, m = P->m, span = std::size_t(1) << (h - level - d);
        const double *node_ptr = w(S->node_ptr), *cptr = w(S->colour_ptr), *byc = w(S->by_colour);
        double *sx = w(S->stage_x), *sf = w(S->stage_f);
        const std::size_t count = colours << d;
        std::size_t t = 0;
        std::size_t which[64];
        while (t < count) {
            std::size_t c = 0;
            for (; c < S->chunk && t < count; ++t) {
                double *p = sx + c * n;
                for (std::size_t j = 0; j < n; ++j)
                    p[j] = P->x[j];
                std::size_t members = 0;
                const std::size_t col = t >> d, k = t & ((std::size_t(1) << d) - 1);
                for (u64 q = get(cptr, col), qe = get(cptr, col + 1); q < qe; ++q) {
                    const u64 a = ((get(byc, q) << d) | k) * span;
                    if (a >= n)
                        continue;
                    const u64 b = a + span < n ? a + span : n;
                    for (u64 j = a; j < b; ++j) {
                        p[j] = moved(static_cast<std::size_t>(j), tests);
                        members += !equal(p[j], P->x[j]);
                    }
                }
                ++tests;
                if (members)
                    which[c++] = t;
            }
            P->many(c, sx, sf);
            for (std::size_t r = 0; r < c; ++r) {
                const double *v = sf + r * m;
                const std::size_t col = which[r] >> d, k = which[r] & ((std::size_t(1) << d) - 1);
                for (u64 q = get(cptr, col), qe = get(cptr, col + 1); q < qe; ++q) {
                    const u64 node = get(byc, q);
                    if (((node << d) | k) * span >= n)
                        continue;
                    for (u64 z = get(node_ptr, node), ze = get(node_ptr, node + 1); z < ze; ++z) {
                        const u64 e = get(trans, z), i = get(row_of, e);
                        if (get(ap, i + 1) - get(ap, i) < from)
                            continue;
                        if (changed(static_cast<std::size_t>(i), v[i]))
                            put(mask, e, get(mask, e) | (u64(1) << k));
                    }
                }
            }
        }
    }
};

/* A sorted run of columns [a, b) from one source of a row. */
struct Runs {
    const double *list = nullptr; /* node ids, increasing (or input ids) */
    u64 at = 0, end = 0, shift = 0, n = 0;
    bool done() const { return at >= end; }
    u64 first() const { return get(list, at) << shift; }
    u64 last() const
    {
        const u64 b = (get(list, at) + 1) << shift;
        return b < n ? b : n;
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
        S = pat_layout(f->n, f->m);
        const std::size_t least = work_for(f->n, f->m, f->m);  /* the root of every row */
        if (!(least != size_max && work && work_size >= least))
            bad = KVT_DERIV_ARG_WORK;
    }
    if (bad == KVT_DERIV_ARG_NONE)
        bad = invalid_point(f, x, o, &index);
    if (bad != KVT_DERIV_ARG_NONE) {
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    const std::size_t n = f->n, m = f->m;
    Problem P{f, n, m, x, &o, Layout{}, work};
    P.many(1, x, work + S.f0);  /* f(x), through the batch function when there is one */
    const bool use_nan = how != KVT_DERIV_PATTERN_PROBE, use_probe = how != KVT_DERIV_PATTERN_NAN;
    std::size_t h = 1;
    while (h < 64 && (std::size_t(1) << h) < n)
        ++h;
    double *lists = work + S.lists;
    const std::size_t room = work_size - S.lists;
    bool exact = true;
    std::size_t short_of = 0;
    /* NaN first; its lists stay where they are, their row pointers move to
     * saved_ptr, and the probe takes the room after them. */
    std::size_t nan_level = 0, nan_entries = 0;
    if (use_nan) {
        Descent d{&P, &S, work, false, 0x6e616e5f74657374ULL, h, lists, room, 0};
        d.start();
        exact = d.run() && exact;
        short_of = d.short_of;
        nan_level = d.level;
        nan_entries = d.entries();
        for (std::size_t i = 0; i <= m; ++i)
            work[S.saved_ptr + i] = work[S.act_ptr + i];
    }
    Descent pd{&P, &S, work, true, 0x70726f62655f7465ULL, h, lists + nan_entries, room - nan_entries, nan_entries};
    if (use_probe) {
        pd.start();
        exact = pd.run() && exact;
        if (pd.short_of > short_of)
            short_of = pd.short_of;
    }
    /* The union, row by row: the NaN method's nodes, the probe's, the
     * pinned inputs; a row NaN at x is whole. */
    std::size_t nnz = 0;
    for (int pass = 0; pass < 2; ++pass) {
        nnz = 0;
        row_start[0] = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const double f0 = work[S.f0 + i];
            if (!equal(f0, f0)) {
                if (pass == 1)
                    for (std::size_t j = 0; j < n; ++j)
                        columns[nnz + j] = j;
                nnz += n;
                row_start[i + 1] = nnz;
                continue;
            }
            Runs src[3];
            for (Runs &r : src)
                r.n = n;
            if (use_nan) {
                src[0].list = lists;
                src[0].at = get(work + S.saved_ptr, i);
                src[0].end = get(work + S.saved_ptr, i + 1);
                src[0].shift = h - nan_level;
            }
            if (use_probe) {
                src[1].list = lists + nan_entries;
                src[1].at = get(work + S.act_ptr, i);
                src[1].end = get(work + S.act_ptr, i + 1);
                src[1].shift = h - pd.level;
                src[2].list = work + S.pinned;
                src[2].end = pd.pinned;
            }
            u64 next = 0;
            for (;;) {
                int pick = -1;
                for (int s = 0; s < 3; ++s) {
                    if (!src[s].done() && (pick < 0 || src[s].first() < src[pick].first()))
                        pick = s;
                }
                if (pick < 0)
                    break;
                const u64 a = src[pick].first() > next ? src[pick].first() : next, b = src[pick].last();
                for (u64 j = a; j < b; ++j) {
                    if (pass == 1)
                        columns[nnz] = static_cast<std::size_t>(j);
                    ++nnz;
                }
                if (b > next)
                    next = b;
                ++src[pick].at;
            }
            row_start[i + 1] = nnz;
        }
        if (!columns || capacity < nnz)
            break;
    }
    const int status = exact ? KVT_DERIV_OK : KVT_DERIV_ETOL;
    kvt_internal::report_done(o, status, P.evals, 0.0, 0.0);
    if (o.report && !exact)
        o.report->index = short_of;
    return status;
}

} // namespace

extern "C" {

std::size_t kvt_deriv_sparse_pattern_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    (void)options;
    if (!f || f->n == 0 || f->m == 0)
        return 0;
    return work_for(f->n, f->m, default_entries(f->n, f->m));
}

std::size_t kvt_deriv_sparse_pattern_work_size_for(const kvt_multifunction *f, const kvt_deriv_options *options,
                                                   std::size_t entries)
{
    (void)options;
    if (!f || f->n == 0 || f->m == 0)
        return 0;
    return work_for(f->n, f->m, entries > f->m ? entries : f->m);
}

int kvt_deriv_sparse_pattern(const kvt_multifunction *f, const double *x, const kvt_deriv_options *options, int how,
                             std::size_t *row_start, std::size_t *columns, std::size_t capacity, double *work,
                             std::size_t work_size)
{
    return pattern_run(f, x, options, how, row_start, columns, capacity, work, work_size);
}

} /* extern "C" */

// SPDX-License-Identifier: MIT
/*
 * sparse_symmetric.cpp - the sparse Hessian of f from the caller's gradient
 * g = grad f: R^n -> R^n, using symmetry.  With d_c = sum of h_j e_j over
 * the columns j of colour c (each column its own signed step), one
 * difference of g per colour gives, at row i,
 *     D_c[i] = sum over j of colour c of H_ij h_j   (+ truncation).
 * The pattern is symmetrised (i ~ j when (i, j) or (j, i) is listed; the
 * diagonal always taken as nonzero), each unordered pair {i, j}, i >= j,
 * is computed once and written to every listed place of the pair, so the
 * output is symmetric bit for bit.
 *
 * Direct recovery: every pair {i, j} is read at a row where its column's
 * colour is unique among that row's columns, D_c(j)[i] / h_j = H_ij (or at
 * row j from column i's colour).  The colouring is the fewest of a star
 * colouring (every path on four vertices takes three colours), a
 * restricted star colouring and a distance-2 colouring (no row with two
 * columns of one colour), greedy over several vertex orders.
 *
 * Substitution: the fewest of an acyclic colouring (every cycle takes three
 * colours, so each pair of colour classes spans a forest; its entries are
 * solved leaf by leaf along those trees, each subtracting entries already
 * known) and Powell and Toint's triangular grouping (no row i has two
 * columns j, k <= i of one colour; entries column by column from the last,
 * each column's rows from the bottom: a band of half-width b takes b + 1
 * colours against 2b + 1).  Each subtraction adds that entry's error
 * (scaled by the ratio of the two columns' spans), so errors add up along
 * the chains of substitutions.
 *
 * Under CENTRAL a variable without a central pair (at a bound) moves in the
 * colour's + point only, and its entries divide by that one-sided span.
 *
 * kvt_deriv_sparse_hessian_group returns the colouring this call takes
 * (and whether its entries are read at rows or solved along trees);
 * kvt_deriv_sparse_hessian_from_gradient_grouped takes it back, checks that
 * its recovery reads every entry from it, and evaluates as this call does
 * from its colouring on: one code, the same bits.
 *
 * All scratch memory is the caller's work array; indices are kept there as
 * doubles (exact below 2^53).
 */

#include "lines.hpp"
#include "sparse_group.hpp"

namespace {

using namespace kvt_lines;

/* Through int64 (exact below 2^53): one instruction each way, where the
 * unsigned conversions take a branch and several. */
std::size_t ix(double v) { return static_cast<std::size_t>(static_cast<std::int64_t>(v)); }
double dbl(std::size_t v) { return static_cast<double>(static_cast<std::int64_t>(v)); }

/* The work array, in doubles (n, nnz: the caller's pattern). */
struct SymLayout {
    std::size_t tstart, trows, sstart, scols, upref, lstart, lcols, color, gw, plan, xw, f0, fa, fb, r1, r2, val,
        err, rcol, sorder, sslot, sread, sorted, stage_x, stage_f, total;
    std::size_t chunk;  /* colours per batch call */
};

SymLayout sym_layout(std::size_t n, bool batch, const std::size_t *row_start)
{
    SymLayout S{};
    const std::size_t nnz = row_start[n];
    const std::size_t sb = add(mul(2, nnz), n), lb = add(nnz, n);
    std::size_t at = 0;
    auto take = [&at](std::size_t count) {
        const std::size_t here = at;
        at = add(at, count);
        return here;
    };
    S.tstart = take(add(n, 1));
    S.trows = take(nnz);
    S.sstart = take(add(n, 1));
    S.scols = take(sb);
    S.upref = take(sb);
    S.lstart = take(add(n, 1));
    S.lcols = take(lb);
    S.color = take(n);
    /* The colourings' work (the Jacobian-style grouping 17n + sb + 3, the
     * star and acyclic ones 4 sb + 15 n + 6) or the substitution plan's
     * scratch (5 sb + 4 n), whichever is larger. */
    S.gw = take(add(add(mul(17, n), mul(5, sb)), 6));
    S.plan = take(mul(3, n));
    S.xw = take(n);
    S.f0 = take(n);
    S.fa = take(n);
    S.fb = take(n);
    S.r1 = take(lb);
    S.r2 = take(lb);
    S.val = take(lb);
    S.err = take(lb);
    S.rcol = take(lb);
    S.sorder = take(lb);
    S.sslot = take(lb);
    S.sread = take(lb);
    S.sorted = take(sb);
    S.chunk = 64;
    while (S.chunk > 1 && mul(2 * S.chunk + 1, n) > (std::size_t(1) << 21))
        S.chunk /= 2;
    const std::size_t rows = batch ? 2 * S.chunk + 1 : 0;
    S.stage_x = take(mul(rows, n));
    S.stage_f = take(mul(rows, n));
    S.total = at;
    return S;
}

/* The work array's pointers. */
struct Ptr {
    double *tstart, *trows, *sstart, *scols, *upref, *lstart, *lcols, *color, *gw, *plan, *xw, *f0, *fa, *fb, *r1,
        *r2, *val, *err, *rcol, *sorder, *sslot, *sread, *sorted;
};

Ptr carve(const SymLayout &S, double *work)
{
    return Ptr{work + S.tstart, work + S.trows, work + S.sstart, work + S.scols, work + S.upref, work + S.lstart,
               work + S.lcols,  work + S.color, work + S.gw,     work + S.plan,  work + S.xw,    work + S.f0,
               work + S.fa,     work + S.fb,    work + S.r1,     work + S.r2,    work + S.val,   work + S.err,
               work + S.rcol,   work + S.sorder, work + S.sslot, work + S.sread, work + S.sorted};
}

/* A count or place kept in a double's place as the bits of a word (read
 * and written through memcpy, never as a double): build's own scratch. */
inline std::size_t word(const double *p)
{
    std::size_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void put_word(double *p, std::size_t v) { std::memcpy(p, &v, sizeof v); }

/* The transpose, the symmetric pattern, its lower triangle and the
 * references from the upper entries to the lower ones (xw is scratch).
 * The transpose (tstart, trows) is read by nothing after this, so it and
 * the counts are words (integer arithmetic, no conversions); the rest is
 * written as doubles. */
void build(std::size_t n, const std::size_t *row_start, const std::size_t *columns, const Ptr &W)
{
    const std::size_t nnz = row_start[n];
    double *tstart = W.tstart, *trows = W.trows, *sstart = W.sstart, *scols = W.scols, *upref = W.upref,
           *lstart = W.lstart, *lcols = W.lcols, *xw = W.xw;
    /* The transpose of the pattern: the rows listing each column, ascending. */
    for (std::size_t j = 0; j <= n; ++j)
        put_word(tstart + j, 0);
    for (std::size_t k = 0; k < nnz; ++k) {
        double *c = tstart + columns[k] + 1;
        put_word(c, word(c) + 1);
    }
    for (std::size_t j = 0; j < n; ++j)
        put_word(tstart + j + 1, word(tstart + j + 1) + word(tstart + j));
    for (std::size_t j = 0; j < n; ++j)
        put_word(xw + j, word(tstart + j));  /* next slot (xw is free until the evaluations) */
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
            double *next = xw + columns[k];
            const std::size_t slot = word(next);
            put_word(trows + slot, i);
            put_word(next, slot + 1);
        }
    /* The symmetric pattern: row i is the union of row i, column i and i
     * itself, sorted; the lower pattern its columns <= i. */
    std::size_t s = 0, l = 0;
    sstart[0] = 0;
    lstart[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t a = row_start[i], b = word(tstart + i);
        const std::size_t a1 = row_start[i + 1], b1 = word(tstart + i + 1);
        bool diagonal = false;
        std::size_t last = size_max;
        for (;;) {
            std::size_t next = size_max;
            if (a < a1)
                next = columns[a];
            if (b < b1 && word(trows + b) < next)
                next = word(trows + b);
            if (!diagonal && i < next)
                next = i;
            if (next == size_max)
                break;
            if (next == i)
                diagonal = true;
            if (a < a1 && columns[a] == next)
                ++a;
            if (b < b1 && word(trows + b) == next)
                ++b;
            if (next == last)
                continue;
            last = next;
            scols[s++] = dbl(next);
            if (next <= i)
                lcols[l++] = dbl(next);
        }
        sstart[i + 1] = dbl(s);
        lstart[i + 1] = dbl(l);
    }
    /* upref: for each entry (i, k), k > i, of the symmetric pattern, the
     * place of (k, i) in the lower one (tstart is scratch now). */
    double *up_next = tstart;
    for (std::size_t i = 0; i < n; ++i)
        put_word(up_next + i, ix(sstart[i]) + (ix(lstart[i + 1]) - ix(lstart[i])));  /* just past the diagonal */
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t e = ix(lstart[k]); e + 1 < ix(lstart[k + 1]); ++e) {  /* off-diagonal */
            double *next = up_next + ix(lcols[e]);
            const std::size_t place = word(next);
            upref[place] = dbl(e);
            put_word(next, place + 1);
        }
}

/* The lower entry of the pair at row j's place p of the symmetric pattern. */
std::size_t entry_at(const Ptr &W, std::size_t j, std::size_t p)
{
    const std::size_t i = ix(W.scols[p]);
    return i < j ? ix(W.lstart[j]) + (p - ix(W.sstart[j])) : i == j ? ix(W.lstart[j + 1]) - 1 : ix(W.upref[p]);
}

/* The readings of the colouring in W.color (colours of them): for each
 * lower entry the column whose colour's difference is read (rcol, at the
 * pair's other index) and, along trees, the order of substitution.  Checks
 * that the recovery gets every entry from them: returns n, or the first
 * column at fault.
 *   Direct (star, restricted star and distance-2 colourings alike): (i, j)
 *   at row i when no other neighbour of i has colour c(j), else at row j
 *   when none of j's has colour c(i); the diagonal (i, i) at row i (a
 *   star colouring is proper).  A distance-2 colouring reads every entry at
 *   its row.
 *   Triangular substitution: every entry in its column; no row of the lower
 *   triangle with two columns of one colour.
 *   Trees (acyclic colourings): a slot is a row i's neighbours of one
 *   colour a; its difference D_a[i] is the sum of their entries, each times
 *   its step, so a slot with one unknown entry gives it.  Each row's
 *   neighbours are grouped by colour (in sorted), slots with one unknown
 *   queued; solving an entry takes one from the count of its mirror's slot.
 *   An acyclic colouring's two-coloured trees make every entry come out (a
 *   leaf at a time); the diagonals are read direct (a proper colouring). */
std::size_t readings(std::size_t n, std::size_t colours, bool direct, bool trees, const Ptr &W)
{
    double *sstart = W.sstart, *scols = W.scols, *upref = W.upref, *lstart = W.lstart, *lcols = W.lcols,
           *color = W.color, *gw = W.gw, *rcol = W.rcol, *sorder = W.sorder, *sslot = W.sslot, *sread = W.sread,
           *sorted = W.sorted;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t e = ix(lstart[i]); e < ix(lstart[i + 1]); ++e)
            rcol[e] = lcols[e];
    if (direct) {
        /* uniq (in sorted): at each place p of row i, whether its column's
         * colour is alone in row i; then, in sslot, the same at the upper
         * place of each lower entry. */
        double *seen = gw, *count = gw + n, *uniq = sorted, *upper = sslot;  /* seen, count: words */
        for (std::size_t c = 0; c < colours; ++c)
            put_word(seen + c, size_max);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t p0 = ix(sstart[i]), p1 = ix(sstart[i + 1]);
            for (std::size_t p = p0; p < p1; ++p) {
                const std::size_t c = ix(color[ix(scols[p])]);
                if (word(seen + c) != i) {
                    put_word(seen + c, i);
                    put_word(count + c, 0);
                }
                put_word(count + c, word(count + c) + 1);
            }
            for (std::size_t p = p0; p < p1; ++p)
                uniq[p] = word(count + ix(color[ix(scols[p])])) == 1 ? 1.0 : 0.0;
        }
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t p = ix(sstart[j]) + (ix(lstart[j + 1]) - ix(lstart[j])); p < ix(sstart[j + 1]); ++p)
                upper[ix(upref[p])] = uniq[p];
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t p0 = ix(sstart[i]), e0 = ix(lstart[i]), e1 = ix(lstart[i + 1]);
            /* The diagonal needs no check of its own: a neighbour k of i
             * of colour c(i) leaves the pair {i, k} unread at both ends. */
            for (std::size_t e = e0; e + 1 < e1; ++e)
                if (!(uniq[p0 + (e - e0)] > 0.5)) {
                    if (!(upper[e] > 0.5))
                        return ix(lcols[e]);
                    rcol[e] = dbl(i);
                }
        }
        return n;
    }
    if (!trees) {
        double *stamp = gw;
        for (std::size_t c = 0; c < colours; ++c)
            stamp[c] = -1;
        for (std::size_t i = 0; i < n; ++i) {
            const double row = dbl(i);
            for (std::size_t e = ix(lstart[i]); e < ix(lstart[i + 1]); ++e) {
                const std::size_t c = ix(color[ix(lcols[e])]);
                if (equal(stamp[c], row))
                    return ix(lcols[e]);
                stamp[c] = row;
            }
        }
        return n;
    }
    /* A proper colouring: the diagonals read direct. */
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = ix(sstart[i]); p < ix(sstart[i + 1]); ++p)
            if (ix(scols[p]) != i && equal(color[ix(scols[p])], color[i]))
                return i;
    const std::size_t sb = ix(sstart[n]);
    double *mark = gw, *cnt = gw + n, *off = gw + 2 * n, *first = gw + 3 * n, *slot_of = gw + 4 * n,
           *scnt = slot_of + sb, *slen = scnt + sb, *srow = slen + sb, *queue = srow + sb;
    double *up_pos = W.r1;  /* free until the evaluations: the upper place of each lower entry */
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = ix(sstart[i]) + (ix(lstart[i + 1]) - ix(lstart[i])); p < ix(sstart[i + 1]); ++p)
            up_pos[ix(upref[p])] = dbl(p);
    for (std::size_t c = 0; c < colours; ++c)
        mark[c] = -1;
    std::size_t queued = 0, unknown = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double row = dbl(i);
        const std::size_t p0 = ix(sstart[i]), p1 = ix(sstart[i + 1]);
        for (std::size_t p = p0; p < p1; ++p) {
            const std::size_t k = ix(scols[p]);
            if (k == i)
                continue;
            const std::size_t c = ix(color[k]);
            if (!equal(mark[c], row)) {
                mark[c] = row;
                cnt[c] = 0;
            }
            cnt[c] += 1;
        }
        std::size_t next = p0;  /* the slots in order of their colour's first place */
        for (std::size_t p = p0; p < p1; ++p) {
            const std::size_t k = ix(scols[p]);
            if (k == i)
                continue;
            const std::size_t c = ix(color[k]);
            if (cnt[c] > 0) {
                off[c] = dbl(next);
                first[c] = dbl(next);
                slen[next] = cnt[c];
                scnt[next] = cnt[c];
                srow[next] = row;
                if (equal(cnt[c], 1.0))
                    queue[queued++] = dbl(next);
                next += ix(cnt[c]);
                cnt[c] = 0;
            }
            const std::size_t q = ix(off[c]);
            sorted[q] = dbl(p);
            slot_of[p] = first[c];
            off[c] += 1;
            ++unknown;
        }
    }
    unknown /= 2;
    for (std::size_t e = 0; e < ix(lstart[n]); ++e)
        rcol[e] = -1;
    for (std::size_t j = 0; j < n; ++j)
        rcol[ix(lstart[j + 1]) - 1] = dbl(j);  /* the diagonals: direct */
    std::size_t solved = 0;
    for (std::size_t h = 0; h < queued; ++h) {
        const std::size_t s0 = ix(queue[h]);
        if (!equal(scnt[s0], 1.0))
            continue;
        const std::size_t i = ix(srow[s0]);
        std::size_t p = 0, e = 0;
        for (std::size_t q = s0; q < s0 + ix(slen[s0]); ++q) {
            p = ix(sorted[q]);
            e = entry_at(W, i, p);
            if (rcol[e] < 0)
                break;
        }
        const std::size_t k = ix(scols[p]);
        rcol[e] = dbl(k);
        sslot[e] = dbl(s0);
        sread[e] = dbl(i);
        sorder[solved++] = dbl(e);
        scnt[s0] = 0;
        const std::size_t mirror = k > i ? ix(sstart[k]) + (e - ix(lstart[k])) : ix(up_pos[e]);
        const std::size_t s1 = ix(slot_of[mirror]);
        scnt[s1] -= 1;
        if (equal(scnt[s1], 1.0))
            queue[queued++] = dbl(s1);
    }
    if (solved == unknown)
        return n;
    for (std::size_t e = 0; e < ix(lstart[n]); ++e)
        if (rcol[e] < 0)
            return ix(lcols[e]);
    return n;  /* not reached */
}

/* The colouring kvt_deriv_sparse_hessian_from_gradient takes, into
 * W.color, with its readings; returns the colours, *trees the recovery.
 * Two candidates: the star (direct) or acyclic (substitution) colouring
 * of the graph, and the Jacobian-style grouping of the symmetric pattern
 * (direct: a distance-2 colouring, itself a star colouring) or of its
 * lower triangle (substitution: Powell and Toint's triangular one), which
 * often wins on stencils and bands.  The second is tried only when it can
 * have fewer colours: its longest row is a lower bound on them (a dense
 * row makes it as long as the row, and costly).  The fewer colours are
 * kept; on a tie the second. */
std::size_t choose(std::size_t n, const kvt_deriv_options &o, bool direct, const Ptr &W, bool *trees)
{
    double *sstart = W.sstart, *scols = W.scols, *lstart = W.lstart, *lcols = W.lcols, *color = W.color,
           *gw = W.gw;
    double *alt = W.f0;  /* f0 is free until the evaluations */
    const std::size_t alt_colours = kvt_internal::colour_symmetric(n, sstart, scols, !direct, o.coloring, alt, gw);
    const double *bstart = direct ? sstart : lstart;
    std::size_t bound = 1;
    for (std::size_t i = 0; i < n; ++i)
        bound = std::max(bound, ix(bstart[i + 1]) - ix(bstart[i]));
    std::size_t colours = size_max;
    auto grouping = [&]() {
        return direct
                   ? kvt_internal::group_columns_built(n, n, sstart, scols, o.coloring, o.coloring_effort, color, gw)
                   : kvt_internal::group_columns_built(n, n, lstart, lcols, o.coloring, o.coloring_effort, color, gw);
    };
    if (alt_colours > bound)
        colours = grouping();
    *trees = false;
    if (alt_colours < colours) {
        for (std::size_t j = 0; j < n; ++j)
            color[j] = alt[j];
        if (readings(n, alt_colours, direct, !direct, W) == n) {
            *trees = !direct;
            return alt_colours;
        }
        /* Not reached (a star colouring reads every entry, an acyclic
         * colouring's trees always come out): the grouping stays. */
        colours = grouping();
    }
    readings(n, colours, direct, false, W);
    return colours;
}

/* The Hessian at x from the built structures, the colouring in W.color
 * (colours of them) and its readings. */
int evaluate(const kvt_multifunction *g, const double *x, kvt_deriv_options &o, bool direct, bool trees,
             std::size_t colours, const std::size_t *row_start, const std::size_t *columns, double *values,
             double *abserr, double *work, const SymLayout &S)
{
    const std::size_t n = g->n;
    const Ptr W = carve(S, work);
    double *sstart = W.sstart, *scols = W.scols, *upref = W.upref, *lstart = W.lstart, *lcols = W.lcols,
           *color = W.color, *gw = W.gw, *plan = W.plan, *xw = W.xw, *f0 = W.f0, *fa = W.fa, *fb = W.fb,
           *r1 = W.r1, *r2 = W.r2, *val = W.val, *err = W.err, *rcol = W.rcol, *sorder = W.sorder,
           *sslot = W.sslot, *sread = W.sread, *sorted = W.sorted;
    auto entry_at = [&](std::size_t j, std::size_t p) { return ::entry_at(W, j, p); };
    /* The columns of each colour (a counting sort into the grouping's work;
     * words, as is fa while it counts). */
    double *cstart = gw, *ccols = gw + colours + 1;
    for (std::size_t c = 0; c <= colours; ++c)
        put_word(cstart + c, 0);
    for (std::size_t j = 0; j < n; ++j) {
        double *count = cstart + ix(color[j]) + 1;
        put_word(count, word(count) + 1);
    }
    for (std::size_t c = 0; c < colours; ++c)
        put_word(cstart + c + 1, word(cstart + c + 1) + word(cstart + c));
    for (std::size_t c = 0; c < colours; ++c)
        put_word(fa + c, word(cstart + c));
    for (std::size_t j = 0; j < n; ++j) {
        double *next = fa + ix(color[j]);
        const std::size_t q = word(next);
        put_word(ccols + q, j);
        put_word(next, q + 1);
    }

    Problem P{g, n, n, x, &o, Layout{}, work};
    const bool central = o.method == KVT_DERIV_METHOD_CENTRAL;
    plan_all(P, plan, central ? step_central : step_forward, central, false, 1);
    /* Under CENTRAL a variable whose central pair does not fit (at a bound)
     * is one-sided: the colour's + point moves it by s h, its - point
     * leaves it at x_j, and its entries divide the difference by s h (the
     * span, as a central variable's by 2 h). */
    auto span = [&](std::size_t j) {
        return plan[3 * j + 2] > 0.5 ? plan[3 * j] + plan[3 * j] : plan[3 * j + 1] * plan[3 * j];
    };
    /* The lower entry of column j in the symmetric pattern's slot p (rows >= j). */
    auto lower_entry = [&](std::size_t j, std::size_t p, std::size_t i) {
        return i == j ? ix(lstart[j + 1]) - 1 : ix(upref[p]);
    };
    /* The colour's point(s), into p (and q). */
    auto place = [&](std::size_t c, double *p, double sign) {
        for (std::size_t t = 0; t < n; ++t)
            p[t] = x[t];
        for (std::size_t q = word(cstart + c); q < word(cstart + c + 1); ++q) {
            const std::size_t j = word(ccols + q);
            if (plan[3 * j] > 0 && (sign > 0 || plan[3 * j + 2] > 0.5))
                p[j] = x[j] + sign * (plan[3 * j + 1] * plan[3 * j]);
        }
    };
    /* The colour's differences, kept at the entries read from them: those
     * whose reading column is one of the colour's. */
    auto keep = [&](std::size_t c, const double *v1, const double *v2) {
        for (std::size_t q = word(cstart + c); q < word(cstart + c + 1); ++q) {
            const std::size_t j = word(ccols + q);
            const double cj = dbl(j);
            for (std::size_t p = ix(sstart[j]); p < ix(sstart[j + 1]); ++p) {
                const std::size_t e = entry_at(j, p);
                if (!equal(rcol[e], cj))
                    continue;
                const std::size_t i = ix(scols[p]);
                r1[e] = v1[i];
                r2[e] = v2 ? v2[i] : 0.0;
            }
        }
    };
    const bool need_f0 = !central;
    const double *g0 = nullptr;
    if (need_f0 && o.fx)
        g0 = o.fx;
    if (P.batch()) {
        double *sx = work + S.stage_x, *sf = work + S.stage_f;
        const std::size_t per = central ? 2 : 1;
        for (std::size_t c0 = 0; c0 < colours || (need_f0 && !g0); c0 += S.chunk) {
            const std::size_t count = c0 < colours ? (colours - c0 < S.chunk ? colours - c0 : S.chunk) : 0;
            std::size_t rows = 0;
            const bool with_f0 = need_f0 && !g0;
            if (with_f0) {
                for (std::size_t t = 0; t < n; ++t)
                    sx[t] = x[t];
                rows = 1;
            }
            for (std::size_t c = c0; c < c0 + count; ++c) {
                place(c, sx + rows * n, 1.0);
                ++rows;
                if (central) {
                    place(c, sx + rows * n, -1.0);
                    ++rows;
                }
            }
            P.many(rows, sx, sf);
            if (with_f0) {
                for (std::size_t t = 0; t < n; ++t)
                    f0[t] = sf[t];
                g0 = f0;
            }
            for (std::size_t c = c0; c < c0 + count; ++c) {
                const std::size_t r = (c - c0) * per + (with_f0 ? 1 : 0);
                keep(c, sf + r * n, central ? sf + (r + 1) * n : nullptr);
            }
        }
    } else {
        if (need_f0 && !g0) {
            P.one(x, f0);
            g0 = f0;
        }
        for (std::size_t c = 0; c < colours; ++c) {
            place(c, xw, 1.0);
            P.one(xw, fa);
            if (central) {
                place(c, xw, -1.0);
                P.one(xw, fb);
            }
            keep(c, fa, central ? fb : nullptr);
        }
    }

    /* Entry e's difference over its reading column k's step, at row i. */
    auto reading = [&](std::size_t e, std::size_t i, std::size_t k, double *d, double *ee) {
        *d = *ee = qnan;
        if (!(plan[3 * k] > 0))
            return;
        const double zero = 0.0;
        /* CENTRAL's one-sided variable: the - point's value stands for g(x)
         * (the colour's other columns at row i are taken off by the
         * recovery, over their spans). */
        const bool pair = central && plan[3 * k + 2] > 0.5;
        const double *base = central ? (pair ? &zero : r2 + e) : g0 + i;
        if (!first_column(pair ? 0 : 2, plan[3 * k], plan[3 * k + 1], P.fixed_scale(k, 1), base, r1 + e, r2 + e, 1,
                          d, ee))
            *d = *ee = qnan;
    };
    if (direct) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t e = ix(lstart[i]); e < ix(lstart[i + 1]); ++e) {
                const std::size_t k = ix(rcol[e]), j = ix(lcols[e]);
                reading(e, k == j ? i : j, k, val + e, err + e);
            }
    } else if (trees) {
        /* The diagonals direct; then each entry in the order found, its
         * slot's other entries (rows of its colour at row i, known) taken
         * off, their errors added, scaled by the ratio of steps. */
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t e = ix(lstart[j + 1]) - 1;
            reading(e, j, j, val + e, err + e);
        }
        const std::size_t solved = ix(lstart[n]) - n;
        for (std::size_t t = 0; t < solved; ++t) {
            const std::size_t e = ix(sorder[t]), k = ix(rcol[e]), i = ix(sread[e]);
            double d, ee;
            reading(e, i, k, &d, &ee);
            if (plan[3 * k] > 0) {
                const double a = color[k], step_k = span(k);
                const std::size_t q1 = ix(sstart[i + 1]) - 1;  /* row i's off-diagonal places */
                for (std::size_t q = ix(sslot[e]); q < q1; ++q) {
                    const std::size_t p = ix(sorted[q]), u = ix(scols[p]);
                    if (!equal(color[u], a))
                        break;
                    if (u == k || !(plan[3 * u] > 0))
                        continue;
                    const double ratio = span(u) / step_k;
                    const std::size_t el = entry_at(i, p);
                    d = d - val[el] * ratio;
                    ee = ee + err[el] * magnitude(ratio);
                }
                if (!is_finite(d) || !is_finite(ee))
                    d = ee = qnan;
            }
            val[e] = d;
            err[e] = ee;
        }
    } else {
        /* Triangular substitution: columns from the last, each column's
         * rows from the bottom, the diagonal last. */
        for (std::size_t j = n; j-- > 0;) {
            const double cj = color[j];
            const std::size_t p0 = ix(sstart[j]) + (ix(lstart[j + 1]) - ix(lstart[j])) - 1;
            for (std::size_t p = ix(sstart[j + 1]); p-- > p0;) {
                const std::size_t i = ix(scols[p]);
                const std::size_t e = lower_entry(j, p, i);
                double d = qnan, ee = qnan;
                if (plan[3 * j] > 0) {
                    const double zero = 0.0;
                    const bool pair = central && plan[3 * j + 2] > 0.5;
                    const double *base = central ? (pair ? &zero : r2 + e) : g0 + i;
                    const bool finite = first_column(pair ? 0 : 2, plan[3 * j], plan[3 * j + 1], P.fixed_scale(j, 1),
                                                     base, r1 + e, r2 + e, 1, &d, &ee);
                    if (!finite)
                        d = ee = qnan;
                    {
                        /* H_ki for k > i of colour c(j), already known. */
                        const double step_j = span(j);
                        const std::size_t q0 = ix(sstart[i]) + (ix(lstart[i + 1]) - ix(lstart[i]));
                        for (std::size_t q = q0; q < ix(sstart[i + 1]); ++q) {
                            const std::size_t k = ix(scols[q]);
                            if (!equal(color[k], cj) || !(plan[3 * k] > 0))
                                continue;
                            const double ratio = span(k) / step_j;
                            const std::size_t ek = ix(upref[q]);
                            d = d - val[ek] * ratio;
                            ee = ee + err[ek] * magnitude(ratio);
                        }
                        if (!is_finite(d) || !is_finite(ee))
                            d = ee = qnan;
                    }
                }
                val[e] = d;
                err[e] = ee;
            }
        }
    }

    /* Out, in the caller's layout: (i, j) and (j, i) from one entry. */
    const bool tol = o.abs_tol > 0 || o.rel_tol > 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t p = ix(sstart[i]);
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
            const std::size_t j = columns[k];
            while (ix(scols[p]) < j)
                ++p;
            const std::size_t e = j <= i ? ix(lstart[i]) + (p - ix(sstart[i])) : ix(upref[p]);
            values[k] = val[e];
            if (abserr)
                abserr[k] = err[e];
            if (!is_finite(val[e]) || tol)
                P.worst(P.entry_status(val[e], err[e]));
        }
    }
    return finish(P);
}

} // namespace

namespace {

/* The checks every entry point makes before its own: the first bad
 * argument (index: the row of a malformed pattern). */
int invalid_pattern(std::size_t n, const std::size_t *row_start, const std::size_t *columns,
                    const kvt_deriv_options &o, int recovery, int recovery_argument, std::size_t *index)
{
    if (!row_start)
        return KVT_DERIV_ARG_PATTERN;
    if (!kvt_internal::coloring_valid(o))
        return KVT_DERIV_ARG_COLORING;
    if (!(recovery == KVT_DERIV_HESSIAN_DIRECT || recovery == KVT_DERIV_HESSIAN_SUBSTITUTION))
        return recovery_argument;
    if (!kvt_internal::pattern_valid(n, n, row_start, columns, index))
        return KVT_DERIV_ARG_PATTERN;
    return KVT_DERIV_ARG_NONE;
}

/* kvt_deriv_sparse_hessian_from_gradient (color NULL: the colouring its
 * own) and ..._grouped (the colouring given, checked first). */
int hessian_run(const kvt_multifunction *g, const double *x, const kvt_deriv_options *options, int recovery,
                const std::size_t *row_start, const std::size_t *columns, bool grouped, const std::size_t *color,
                std::size_t colors, int kind, double *values, double *abserr, double *work, std::size_t work_size)
{
    kvt_deriv_options defaults;
    kvt_deriv_options o = options_or_defaults(options, defaults);
    if (o.method == KVT_DERIV_METHOD_ADAPTIVE)
        o.method = KVT_DERIV_METHOD_CENTRAL;
    const bool have_n = g && g->n > 0 && row_start;
    const std::size_t nnz = have_n ? row_start[g->n] : 0;
    std::size_t index = 0;
    int bad = !g || !(g->function || g->batch) ? KVT_DERIV_ARG_FUNCTION
              : !(g->n > 0 && g->m == g->n)    ? KVT_DERIV_ARG_SHAPE
              : !x                             ? KVT_DERIV_ARG_X
              : !row_start                     ? KVT_DERIV_ARG_PATTERN
              : !values                        ? KVT_DERIV_ARG_OUTPUT
                                               : invalid_options(o, JACOBIAN);
    if (bad == KVT_DERIV_ARG_NONE)
        bad = invalid_pattern(g->n, row_start, columns, o, recovery,
                              grouped ? KVT_DERIV_ARG_COLORING : KVT_DERIV_ARG_RECOVERY, &index);
    const bool direct = recovery == KVT_DERIV_HESSIAN_DIRECT;
    if (bad == KVT_DERIV_ARG_NONE && grouped &&
        (!color || colors == 0 || colors > g->n ||
         !(kind == KVT_DERIV_HESSIAN_ROWS || (kind == KVT_DERIV_HESSIAN_TREES && !direct)))) {
        bad = KVT_DERIV_ARG_GROUPING;
        index = 0;
    }
    SymLayout S{};
    if (bad == KVT_DERIV_ARG_NONE) {
        S = sym_layout(g->n, g->batch != nullptr, row_start);
        if (!(S.total != size_max && work && work_size >= S.total))
            bad = KVT_DERIV_ARG_WORK;
    }
    if (bad == KVT_DERIV_ARG_NONE)
        bad = invalid_point(g, x, o, &index);
    const std::size_t n = have_n ? g->n : 0;
    std::size_t colours = colors;
    bool trees = kind == KVT_DERIV_HESSIAN_TREES;
    if (bad == KVT_DERIV_ARG_NONE) {
        const Ptr W = carve(S, work);
        build(n, row_start, columns, W);
        if (grouped) {
            std::size_t fault = n;
            for (std::size_t j = 0; j < n && fault == n; ++j)
                if (!(color[j] < colors))
                    fault = j;
                else
                    W.color[j] = dbl(color[j]);
            if (fault == n)
                fault = readings(n, colors, direct, trees, W);
            if (fault < n) {
                bad = KVT_DERIV_ARG_GROUPING;
                index = fault;
            }
        } else {
            colours = choose(n, o, direct, W, &trees);
        }
    }
    if (bad != KVT_DERIV_ARG_NONE) {
        if (have_n) {
            fill(values, nnz, qnan);
            fill(abserr, nnz, qnan);
        }
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    return evaluate(g, x, o, direct, trees, colours, row_start, columns, values, abserr, work, S);
}

} // namespace

extern "C" {

std::size_t kvt_deriv_sparse_hessian_from_gradient_work_size(const kvt_multifunction *g, const std::size_t *row_start,
                                                             const std::size_t *columns,
                                                             const kvt_deriv_options *options)
{
    (void)columns;
    (void)options;
    if (!g || g->n == 0 || g->m != g->n || !row_start)
        return 0;
    return sym_layout(g->n, g->batch != nullptr, row_start).total;
}

int kvt_deriv_sparse_hessian_from_gradient(const kvt_multifunction *g, const double *x,
                                           const kvt_deriv_options *options, int recovery,
                                           const std::size_t *row_start, const std::size_t *columns, double *values,
                                           double *abserr, double *work, std::size_t work_size)
{
    return hessian_run(g, x, options, recovery, row_start, columns, false, nullptr, 0, KVT_DERIV_HESSIAN_ROWS,
                       values, abserr, work, work_size);
}

std::size_t kvt_deriv_sparse_hessian_group_work_size(std::size_t n, const std::size_t *row_start)
{
    if (n == 0 || !row_start)
        return 0;
    return sym_layout(n, false, row_start).total;
}

int kvt_deriv_sparse_hessian_group(std::size_t n, const std::size_t *row_start, const std::size_t *columns,
                                   const kvt_deriv_options *options, int recovery, std::size_t *color,
                                   std::size_t *colors, int *kind, double *work, std::size_t work_size)
{
    kvt_deriv_options defaults;
    const kvt_deriv_options &o = options_or_defaults(options, defaults);
    std::size_t index = 0;
    int bad = n == 0                      ? KVT_DERIV_ARG_SHAPE
              : !color || !colors || !kind ? KVT_DERIV_ARG_OUTPUT
                                           : invalid_pattern(n, row_start, columns, o, recovery,
                                                             KVT_DERIV_ARG_COLORING, &index);
    SymLayout S{};
    if (bad == KVT_DERIV_ARG_NONE) {
        S = sym_layout(n, false, row_start);
        if (!(S.total != size_max && work && work_size >= S.total))
            bad = KVT_DERIV_ARG_WORK;
    }
    if (bad != KVT_DERIV_ARG_NONE) {
        if (colors)
            *colors = 0;
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    const Ptr W = carve(S, work);
    build(n, row_start, columns, W);
    bool trees = false;
    const std::size_t colours = choose(n, o, recovery == KVT_DERIV_HESSIAN_DIRECT, W, &trees);
    for (std::size_t j = 0; j < n; ++j)
        color[j] = ix(W.color[j]);
    *colors = colours;
    *kind = trees ? KVT_DERIV_HESSIAN_TREES : KVT_DERIV_HESSIAN_ROWS;
    kvt_internal::report_done(o, KVT_DERIV_OK, 0, 0, 0);
    return KVT_DERIV_OK;
}

std::size_t kvt_deriv_sparse_hessian_from_gradient_grouped_work_size(const kvt_multifunction *g,
                                                                     const std::size_t *row_start,
                                                                     const std::size_t *columns,
                                                                     const kvt_deriv_options *options)
{
    return kvt_deriv_sparse_hessian_from_gradient_work_size(g, row_start, columns, options);
}

int kvt_deriv_sparse_hessian_from_gradient_grouped(const kvt_multifunction *g, const double *x,
                                                   const kvt_deriv_options *options, int recovery,
                                                   const std::size_t *row_start, const std::size_t *columns,
                                                   const std::size_t *color, std::size_t colors, int kind,
                                                   double *values, double *abserr, double *work,
                                                   std::size_t work_size)
{
    return hessian_run(g, x, options, recovery, row_start, columns, true, color, colors, kind, values, abserr, work,
                       work_size);
}

} /* extern "C" */

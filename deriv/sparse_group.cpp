// SPDX-License-Identifier: MIT
/*
 * sparse_group.cpp - the column grouping of a sparse Jacobian (Curtis,
 * Powell and Reid): columns that share no row go into one group, so that
 * one difference of f per group gives every column's entries.  A grouping
 * is a colouring of the column intersection graph (two columns adjacent
 * when they share a row); this file colours it.
 *
 * The graph is never stored: a column's neighbours are the columns of its
 * rows, read through the pattern and its transpose (compressed columns,
 * built in the work array), each once thanks to a stamp array.  Visiting
 * every column's neighbours costs O(sum over rows of their length squared)
 * = O(nnz * row length), which bounds each ordering below.
 *
 * Orderings (each followed by the greedy colouring: the smallest group
 * none of the column's neighbours has):
 *   largest first   by degree (distinct neighbours), largest first, ties
 *                   by index (a counting sort);
 *   smallest last   Matula and Beck: repeatedly remove a column of
 *                   smallest remaining degree (bucket lists), colour in
 *                   the reverse order of removal;
 *   incidence       Coleman and More: next the column with the most
 *                   neighbours already ordered (bucket lists);
 *   saturation      Brelaz (DSATUR): next the uncoloured column whose
 *                   neighbours have the most distinct groups, ties by
 *                   degree, then index (a binary heap); a column's groups
 *                   below 64 are a bit mask, higher ones are looked up
 *                   through its rows.
 * BEST runs largest first, saturation, incidence, smallest last (the
 * first two share the degree order) and keeps the first with the fewest
 * groups, stopping early at the largest row length (a lower bound: that
 * grouping is optimal).
 *
 * Improvement (Hertz and de Werra's tabu search), when the caller gives
 * iterations: with k = groups - 1 colours, the last group's columns are
 * moved to their least conflicting group, then each iteration makes the
 * best single move of a conflicting column to another group (fewest
 * resulting conflicts, ties by a fixed-seed generator in the call's frame),
 * and forbids moving that column back to its old group for as many
 * iterations as there are conflicting columns, + 0..9 (the last three such
 * moves kept per column), unless the move leaves fewer conflicts than any
 * grouping seen at k.  (Tenure by conflicting columns rather than
 * conflicts, as Galinier and Hao do, at their full count rather than
 * their 0.6: on a 12^3 seven-point stencil it reaches the optimum, 7
 * groups, in about 4 x 10^5 iterations, where 0.6 stalls at 8 and tenure
 * by conflicts at 10.)  No conflicts left: the grouping is kept and k - 1
 * tried, until the iterations or the work run out or k reaches the lower
 * bound.  The same call gives the same groups.
 *
 * Shortcuts that give the same groups: a greedy pass keeps each row's
 * groups below 64 as a bit mask (a column's first fit is the lowest bit
 * clear in its rows' masks); a column whose rows are runs of consecutive
 * columns, in order, has its degree from their union's length; with every
 * degree below 64, saturation keeps its columns in bit sets by saturation
 * (see saturation_sets) instead of a heap.
 *
 * The search keeps, while k <= 32 and every degree is below 256, each
 * column's neighbours per group in a byte table (32 per column), updated
 * by each move, so a move is weighed from the table; otherwise by a visit
 * of the column's neighbours: the same moves either way.  Besides the
 * iterations, a call's search is bounded by its work: at most 2^32
 * neighbour visits and moves weighed (a few seconds on a current core; a
 * count, so the groups never depend on the machine's speed).
 *
 * Work: 17n + nnz + 3 doubles.
 */

#include "sparse_group.hpp"

namespace {

using kvt_internal::equal;

constexpr std::size_t size_max = static_cast<std::size_t>(-1);

/* Indices kept in doubles are below 2^53: through a signed integer they
 * convert exactly, in one instruction (a double to size_t takes a branch
 * and several on x86-64). */
std::size_t index_of(double v) { return static_cast<std::size_t>(static_cast<std::int64_t>(v)); }
std::size_t at(const double *a, std::size_t i) { return index_of(a[i]); }
double dbl(std::size_t v) { return static_cast<double>(static_cast<std::int64_t>(v)); }
std::size_t ix(std::size_t v) { return v; }
std::size_t ix(double v) { return index_of(v); }

/* A word of bits kept in a double's place (through memcpy, never read as
 * a double). */
std::uint64_t get_bits(const double *p)
{
    std::uint64_t b;
    std::memcpy(&b, p, sizeof b);
    return b;
}
void put_bits(double *p, std::uint64_t b) { std::memcpy(p, &b, sizeof b); }
/* The index of the lowest set bit of b != 0. */
std::size_t lowest_bit(std::uint64_t b)
{
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<std::size_t>(__builtin_ctzll(b));
#else
    std::size_t i = 0;
    while (!(b & 1)) {
        b >>= 1;
        ++i;
    }
    return i;
#endif
}

/* The column intersection graph, read through the pattern (its indices
 * size_t, the caller's, or double, one built in the work array). */
template <class T> struct Graph {
    std::size_t n, m;
    const T *row_start, *columns;
    /* The transpose and the stamps hold integers, as the bits of a word in
     * each double's place (read with integer loads: no conversion on the
     * path from a column to its neighbours). */
    double *col_start, *col_rows; /* n + 1, nnz */
    double *stamp;                /* n, all below tick */
    std::uint64_t tick;

    /* Where column v's rows start in col_rows; the row at place p. */
    std::size_t start(std::size_t v) const { return static_cast<std::size_t>(get_bits(col_start + v)); }
    std::size_t row(std::size_t p) const { return static_cast<std::size_t>(get_bits(col_rows + p)); }

    /* visit(u) once for each column u != v sharing a row with v. */
    template <class Visit> void neighbours(std::size_t v, Visit visit)
    {
        tick = tick + 1;
        put_bits(stamp + v, tick);
        const std::size_t p1 = start(v + 1);
        for (std::size_t p = start(v); p < p1; ++p) {
            const std::size_t i = row(p);
            const std::size_t k1 = ix(row_start[i + 1]);
            for (std::size_t k = ix(row_start[i]); k < k1; ++k) {
                const std::size_t u = ix(columns[k]);
                if (get_bits(stamp + u) != tick) {
                    put_bits(stamp + u, tick);
                    visit(u);
                }
            }
        }
    }
};

/* Doubly linked bucket lists of columns keyed by a small integer (-1: none). */
struct Buckets {
    double *head, *next, *prev, *key; /* keys + 1, n, n, n */
    void link(std::size_t v, std::size_t k)
    {
        key[v] = dbl(k);
        prev[v] = -1;
        next[v] = head[k];
        if (head[k] >= 0)
            prev[at(head, k)] = dbl(v);
        head[k] = dbl(v);
    }
    void unlink(std::size_t v)
    {
        const std::size_t k = at(key, v);
        if (next[v] >= 0)
            prev[at(next, v)] = prev[v];
        if (prev[v] >= 0)
            next[at(prev, v)] = next[v];
        else
            head[k] = next[v];
    }
};

/* The tabu search's ties: a fixed seed, the same sequence in every call. */
struct Rng : kvt_internal::SplitMix64 {
    Rng() : SplitMix64{0x6b76745f64657276ULL} {}
    std::size_t below(std::size_t k) { return static_cast<std::size_t>(next() % k); }
};

template <class T> struct Colouring {
    Graph<T> G;
    std::size_t n;
    double *deg, *order, *a, *forbid, *t1, *t2, *t3; /* n each; forbid n + 1 */
    unsigned char *table;                            /* 32 n bytes (4 n doubles): the tabu search's counts */
    Buckets B;
    std::size_t lower;                               /* the largest row length (at least 1) */
    std::size_t rows_free;                           /* doubles from t1 on, free while greedy runs */

    /* The smallest group no neighbour of v has in out (forbid holds marks
     * older than `mark`, a stamp new for this v). */
    std::size_t first_fit(std::size_t v, double mark, const double *out)
    {
        const std::size_t p1 = G.start(v + 1);
        for (std::size_t p = G.start(v); p < p1; ++p) {
            const std::size_t i = G.row(p);
            const std::size_t k1 = ix(G.row_start[i + 1]);
            for (std::size_t k = ix(G.row_start[i]); k < k1; ++k) {
                const double c = out[ix(G.columns[k])];
                if (c >= 0)
                    forbid[index_of(c)] = mark;
            }
        }
        std::size_t g = 0;
        while (equal(forbid[g], mark))
            ++g;
        return g;
    }

    /* The greedy colouring in `order` into out; returns the groups.
     *
     * With room for a word per row (rows_free doubles from t1 on: the
     * orderings are done with them), each row keeps the set of groups
     * below 64 its coloured columns have, as a bit mask: the groups of v's
     * neighbours below 64 are the union of its rows' masks, so the first
     * fit below 64 is the lowest clear bit, read in a visit per row of v
     * instead of per neighbour.  When all 64 are taken, the neighbours are
     * visited (first_fit): the same groups either way. */
    std::size_t greedy(double *out)
    {
        for (std::size_t j = 0; j < n; ++j)
            out[j] = -1;
        const bool masks = G.m <= rows_free;
        bool forbid_clear = false;  /* forbid's marks are cleared before its first use */
        auto fit = [&](std::size_t v, double mark) {
            if (!forbid_clear) {
                for (std::size_t g = 0; g <= n; ++g)
                    forbid[g] = -1;
                forbid_clear = true;
            }
            return first_fit(v, mark, out);
        };
        std::size_t groups = 0;
        double *row_mask = t1;
        if (masks)
            for (std::size_t i = 0; i < G.m; ++i)
                put_bits(row_mask + i, 0);
        for (std::size_t q = 0; q < n; ++q) {
            const std::size_t v = at(order, q);
            const double mark = dbl(q);
            std::size_t g;
            const std::size_t p0 = G.start(v), p1 = G.start(v + 1);
            if (masks) {
                std::uint64_t used = 0;
                for (std::size_t p = p0; p < p1; ++p)
                    used |= get_bits(row_mask + G.row(p));
                g = ~used != 0 ? lowest_bit(~used) : fit(v, mark);
                if (g < 64) {
                    const std::uint64_t bit = std::uint64_t(1) << g;
                    for (std::size_t p = p0; p < p1; ++p) {
                        double *w = row_mask + G.row(p);
                        put_bits(w, get_bits(w) | bit);
                    }
                }
            } else {
                g = fit(v, mark);
            }
            out[v] = dbl(g);
            if (g + 1 > groups)
                groups = g + 1;
        }
        return groups;
    }

    /* Largest degree first, ties by index, into order (a counting sort;
     * B.head is its scratch). */
    void largest_first()
    {
        double *count = B.head;
        for (std::size_t d = 0; d <= n; ++d)
            count[d] = 0;
        /* A run of equal degrees (a stencil's columns, mostly) is counted
         * in a register, not through memory one column at a time. */
        for (std::size_t j = 0; j < n;) {
            const double d = deg[j];
            std::size_t r = j + 1;
            while (r < n && equal(deg[r], d))
                ++r;
            const std::size_t key = n - 1 - index_of(d);
            count[key + 1] = count[key + 1] + dbl(r - j);
            j = r;
        }
        for (std::size_t d = 0; d < n; ++d)
            count[d + 1] = count[d + 1] + count[d];
        for (std::size_t j = 0; j < n;) {
            const double d = deg[j];
            const std::size_t key = n - 1 - index_of(d);
            std::size_t slot = at(count, key), r = j;
            for (; r < n && equal(deg[r], d); ++r)
                order[slot++] = dbl(r);
            count[key] = dbl(slot);
            j = r;
        }
    }

    void smallest_last()
    {
        for (std::size_t d = 0; d <= n; ++d)
            B.head[d] = -1;
        for (std::size_t j = n; j-- > 0;)
            B.link(j, at(deg, j));
        std::size_t low = 0;
        for (std::size_t r = n; r-- > 0;) {
            while (B.head[low] < 0)
                ++low;
            const std::size_t v = at(B.head, low);
            B.unlink(v);
            B.key[v] = -1;
            order[r] = dbl(v);
            G.neighbours(v, [&](std::size_t u) {
                if (B.key[u] >= 0) {
                    const std::size_t k = at(B.key, u);
                    B.unlink(u);
                    B.link(u, k - 1);
                }
            });
            if (low > 0)
                --low;
        }
    }

    /* Needs the largest-first order in order (it is overwritten). */
    void incidence()
    {
        for (std::size_t d = 0; d <= n; ++d)
            B.head[d] = -1;
        for (std::size_t q = n; q-- > 0;)  /* the head of bucket 0: the largest degree */
            B.link(at(order, q), 0);
        std::size_t high = 0;
        for (std::size_t q = 0; q < n; ++q) {
            while (B.head[high] < 0)
                --high;
            const std::size_t v = at(B.head, high);
            B.unlink(v);
            B.key[v] = -1;
            order[q] = dbl(v);
            G.neighbours(v, [&](std::size_t u) {
                if (B.key[u] >= 0) {
                    const std::size_t k = at(B.key, u) + 1;
                    B.unlink(u);
                    B.link(u, k);
                    if (k > high)
                        high = k;
                }
            });
        }
    }

    /* DSATUR as saturation() below, for a graph whose degrees are all below
     * 64 (so is every saturation): the uncoloured columns in a bit set per
     * saturation, by their place in the largest-first order (that order is
     * the heap's ties: degree, then index), a second word level over each
     * set's words.  The next column is the first of the highest non-empty
     * set: the heap's top, so the same groups.  A column's groups of
     * coloured neighbours are its mask: its first fit is read there. */
    std::size_t saturation_sets(double *out, std::size_t levels)
    {
        /* place: per uncoloured column, its rank in the order (above 6
         * bits) and its saturation (the low 6), as the bits of a word */
        double *place = B.key, *mask = t1, *sets = t2;
        const std::size_t words = (n + 63) / 64, tops = (words + 63) / 64, per = words + tops;
        std::size_t first[64], size[64];  /* per saturation: no word of it before first[s] (of tops), its columns */
        for (std::size_t l = 0; l < levels; ++l) {
            first[l] = tops;
            size[l] = 0;
            for (std::size_t w = 0; w < per; ++w)
                put_bits(sets + l * per + w, 0);
        }
        auto insert = [&](std::size_t l, std::size_t r) {
            double *word = sets + l * per, *top = word + words;
            const std::size_t w = r / 64, t = w / 64;
            put_bits(word + w, get_bits(word + w) | (std::uint64_t(1) << (r % 64)));
            put_bits(top + t, get_bits(top + t) | (std::uint64_t(1) << (w % 64)));
            if (t < first[l])
                first[l] = t;
            ++size[l];
        };
        auto erase = [&](std::size_t l, std::size_t r) {
            double *word = sets + l * per, *top = word + words;
            const std::size_t w = r / 64, t = w / 64;
            const std::uint64_t left = get_bits(word + w) & ~(std::uint64_t(1) << (r % 64));
            put_bits(word + w, left);
            if (left == 0)
                put_bits(top + t, get_bits(top + t) & ~(std::uint64_t(1) << (w % 64)));
            --size[l];
        };
        /* erase(l, r), then insert(l + 1, r) */
        auto promote = [&](std::size_t l, std::size_t r) {
            double *word = sets + l * per, *top = word + words, *up = word + per, *up_top = up + words;
            const std::size_t w = r / 64, t = w / 64;
            const std::uint64_t r_bit = std::uint64_t(1) << (r % 64), w_bit = std::uint64_t(1) << (w % 64);
            const std::uint64_t left = get_bits(word + w) & ~r_bit;
            put_bits(word + w, left);
            if (left == 0)
                put_bits(top + t, get_bits(top + t) & ~w_bit);
            --size[l];
            put_bits(up + w, get_bits(up + w) | r_bit);
            put_bits(up_top + t, get_bits(up_top + t) | w_bit);
            if (t < first[l + 1])
                first[l + 1] = t;
            ++size[l + 1];
        };
        auto lowest = [&](std::size_t l) {
            const double *word = sets + l * per, *top = word + words;
            std::size_t t = first[l];
            while (get_bits(top + t) == 0)
                ++t;
            first[l] = t;
            const std::size_t w = t * 64 + lowest_bit(get_bits(top + t));
            return w * 64 + lowest_bit(get_bits(word + w));
        };
        for (std::size_t j = 0; j < n; ++j) {
            out[j] = -1;
            put_bits(mask + j, 0);
        }
        for (std::size_t q = 0; q < n; ++q) {
            put_bits(place + at(order, q), std::uint64_t(q) << 6);
            insert(0, q);
        }
        std::size_t groups = 0, high = 0;
        for (std::size_t step = 0; step < n; ++step) {
            while (size[high] == 0)
                --high;
            const std::size_t q = lowest(high), v = at(order, q);
            erase(high, q);
            /* mask[v] holds the groups of v's coloured neighbours (each set
             * its bit when coloured): the first fit is its lowest clear bit */
            const std::size_t g = lowest_bit(~get_bits(mask + v));
            out[v] = dbl(g);
            if (g + 1 > groups)
                groups = g + 1;
            /* g < 64: v has fewer than 64 neighbours, so an uncoloured
             * column's mask never has all 64 bits: a coloured one's is
             * made all ones, and one test of the bit passes over both a
             * coloured neighbour and one with g already. */
            put_bits(mask + v, ~std::uint64_t(0));
            /* v's neighbours through its rows, a neighbour met twice the
             * second time with its bit set already (so no stamps); v itself
             * is coloured. */
            const std::uint64_t bit = std::uint64_t(1) << g;
            const std::size_t p1 = G.start(v + 1);
            for (std::size_t p = G.start(v); p < p1; ++p) {
                const std::size_t i = G.row(p);
                const std::size_t k1 = ix(G.row_start[i + 1]);
                for (std::size_t k = ix(G.row_start[i]); k < k1; ++k) {
                    const std::size_t u = ix(G.columns[k]);
                    const std::uint64_t bits = get_bits(mask + u);
                    if ((bits & bit) != 0)
                        continue;
                    put_bits(mask + u, bits | bit);
                    const std::uint64_t at_u = get_bits(place + u);
                    const std::size_t s = static_cast<std::size_t>(at_u & 63), r = static_cast<std::size_t>(at_u >> 6);
                    promote(s, r);
                    put_bits(place + u, at_u + 1);  /* s + 1 < 64 */
                    if (s + 1 > high)
                        high = s + 1;
                }
            }
        }
        return groups;
    }

    /* DSATUR into out; needs the largest-first order in order. */
    std::size_t saturation(double *out)
    {
        std::size_t most = 0;
        for (std::size_t j = 0; j < n; ++j)
            most = at(deg, j) > most ? at(deg, j) : most;
        if (most < 64)
            return saturation_sets(out, most + 1);
        double *heap = B.next, *pos = B.prev, *sat = B.key, *mask = t1;
        for (std::size_t j = 0; j < n; ++j) {
            out[j] = -1;
            sat[j] = 0;
            mask[j] = 0;
        }
        /* Sorted by degree with every saturation 0: already a heap. */
        for (std::size_t q = 0; q < n; ++q) {
            heap[q] = order[q];
            pos[at(order, q)] = dbl(q);
        }
        auto better = [&](std::size_t u, std::size_t v) {
            if (!equal(sat[u], sat[v]))
                return sat[u] > sat[v];
            if (!equal(deg[u], deg[v]))
                return deg[u] > deg[v];
            return u < v;
        };
        auto place = [&](std::size_t q, std::size_t v) {
            heap[q] = dbl(v);
            pos[v] = dbl(q);
        };
        std::size_t size = n;
        auto up = [&](std::size_t v) {
            std::size_t q = at(pos, v);
            while (q > 0) {
                const std::size_t parent = (q - 1) / 2;
                const std::size_t pv = at(heap, parent);
                if (!better(v, pv))
                    break;
                place(q, pv);
                q = parent;
            }
            place(q, v);
        };
        auto down = [&](std::size_t v) {
            std::size_t q = 0;
            for (;;) {
                std::size_t c = 2 * q + 1;
                if (c >= size)
                    break;
                if (c + 1 < size && better(at(heap, c + 1), at(heap, c)))
                    ++c;
                const std::size_t cv = at(heap, c);
                if (!better(cv, v))
                    break;
                place(q, cv);
                q = c;
            }
            place(q, v);
        };
        for (std::size_t g = 0; g <= n; ++g)
            forbid[g] = -1;
        std::size_t groups = 0;
        for (std::size_t step = 0; step < n; ++step) {
            const std::size_t v = at(heap, 0);
            --size;
            if (size > 0)
                down(at(heap, size));
            const double mark = dbl(step);
            const std::size_t g = first_fit(v, mark, out);
            out[v] = dbl(g);
            if (g + 1 > groups)
                groups = g + 1;
            G.neighbours(v, [&](std::size_t u) {
                if (out[u] >= 0)
                    return;
                bool fresh;
                if (g < 64) {
                    const std::uint64_t bit = std::uint64_t(1) << g;
                    const std::uint64_t bits = kvt_internal::bits_of(mask[u]);
                    fresh = (bits & bit) == 0;
                    if (fresh)
                        mask[u] = kvt_internal::from_bits(bits | bit);
                } else {
                    fresh = true;  /* no other neighbour of u in group g */
                    for (std::size_t p = G.start(u); p < G.start(u + 1) && fresh; ++p) {
                        const std::size_t i = G.row(p);
                        for (std::size_t k = ix(G.row_start[i]); k < ix(G.row_start[i + 1]); ++k)
                            if (ix(G.columns[k]) != v && equal(out[ix(G.columns[k])], dbl(g))) {
                                fresh = false;
                                break;
                            }
                    }
                }
                if (fresh) {
                    sat[u] = sat[u] + 1;
                    up(u);
                }
            });
        }
        return groups;
    }

    /* Renumbers the groups in use 0, 1, ... in their order; returns how many. */
    std::size_t compact(double *g, double *map /* n */)
    {
        for (std::size_t c = 0; c < n; ++c)
            map[c] = -1;
        std::size_t used = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t c = at(g, j);
            if (map[c] < 0)
                map[c] = dbl(used++);
            g[j] = map[c];
        }
        return used;
    }

    /* Tabu search from the valid grouping best (groups of them) for up to
     * effort iterations; best is replaced by each valid grouping with fewer
     * groups.  Returns the groups of best. */
    std::size_t improve(double *best, std::size_t groups, long effort)
    {
        double *cur = a, *cnt = t1, *list = t2, *lpos = t3, *nc = forbid;
        /* The forbidden moves back: up to three per column (group, last
         * iteration it is forbidden), the oldest replaced first. */
        double *tabu_c[3] = {B.next, B.key, order}, *tabu_until[3] = {B.prev, deg, B.head};
        auto is_tabu = [&](std::size_t v, double c, double now) {
            for (int s = 0; s < 3; ++s)
                if (equal(tabu_c[s][v], c) && tabu_until[s][v] >= now)
                    return true;
            return false;
        };
        auto forbid_back = [&](std::size_t v, double c, double until) {
            int s = 0;
            for (int t = 1; t < 3; ++t)
                if (tabu_until[t][v] < tabu_until[s][v])
                    s = t;
            tabu_c[s][v] = c;
            tabu_until[s][v] = until;
        };
        Rng rng;
        long iter = 0;
        /* Work: neighbour visits and moves weighed, at most 2^32 in a call
         * (a few seconds; counted, so the result never depends on the
         * machine's speed). */
        std::uint64_t spent = 0;
        const std::uint64_t cap = std::uint64_t(1) << 32;
        std::size_t most = 0;  /* read before deg holds the tabu marks */
        for (std::size_t j = 0; j < n; ++j)
            most = at(deg, j) > most ? at(deg, j) : most;
        while (iter < effort && groups > lower && spent < cap) {
            const std::size_t k = groups - 1;
            /* With k <= 32 and every degree below 256, each column's
             * neighbours per group are counted in a byte table, kept up to
             * date by the moves: a column's moves are weighed from its row
             * of the table instead of a visit of its neighbours (the same
             * counts, the same moves). */
            const bool counted = k <= 32 && most < 256;
            for (std::size_t j = 0; j < n; ++j)
                cur[j] = equal(best[j], dbl(k)) ? -1 : best[j];
            /* The last group's columns to their least conflicting group. */
            for (std::size_t v = 0; v < n; ++v) {
                if (cur[v] >= 0)
                    continue;
                for (std::size_t c = 0; c < k; ++c)
                    nc[c] = 0;
                G.neighbours(v, [&](std::size_t u) {
                    if (cur[u] >= 0)
                        nc[at(cur, u)] = nc[at(cur, u)] + 1;
                });
                std::size_t c_best = 0;
                for (std::size_t c = 1; c < k; ++c)
                    if (nc[c] < nc[c_best])
                        c_best = c;
                cur[v] = dbl(c_best);
            }
            std::size_t listed = 0;
            double total = 0;
            if (counted)
                for (std::size_t t = 0; t < 32 * n; ++t)
                    table[t] = 0;
            for (std::size_t v = 0; v < n; ++v) {
                double same = 0;
                unsigned char *row = table + 32 * v;
                G.neighbours(v, [&](std::size_t u) {
                    if (equal(cur[u], cur[v]))
                        same = same + 1;
                    if (counted)
                        ++row[at(cur, u)];
                    ++spent;
                });
                cnt[v] = same;
                total = total + same;
                lpos[v] = -1;
                for (int t = 0; t < 3; ++t) {
                    tabu_until[t][v] = -1;
                    tabu_c[t][v] = -1;
                }
                if (same > 0) {
                    list[listed] = dbl(v);
                    lpos[v] = dbl(listed++);
                }
            }
            total = total * 0.5;  /* each conflict counted from both ends */
            double fewest = total;  /* the fewest conflicts so far at k: a tabu move below it is allowed */
            auto enlist = [&](std::size_t u) {
                list[listed] = dbl(u);
                lpos[u] = dbl(listed++);
            };
            auto delist = [&](std::size_t u) {
                const std::size_t q = at(lpos, u);
                const std::size_t last = at(list, --listed);
                list[q] = dbl(last);
                lpos[last] = dbl(q);
                lpos[u] = -1;
            };
            while (total > 0 && iter < effort && spent < cap) {
                ++iter;
                const double now = static_cast<double>(iter);
                bool found = false;
                double best_delta = 0;
                std::size_t bv = 0, bc = 0, ties = 0;
                for (std::size_t q = 0; q < listed; ++q) {
                    const std::size_t v = at(list, q);
                    if (counted) {
                        const unsigned char *row = table + 32 * v;
                        for (std::size_t c = 0; c < k; ++c)
                            nc[c] = row[c];
                    } else {
                        for (std::size_t c = 0; c < k; ++c)
                            nc[c] = 0;
                        G.neighbours(v, [&](std::size_t u) {
                            nc[at(cur, u)] = nc[at(cur, u)] + 1;
                            ++spent;
                        });
                    }
                    spent += k;
                    const std::size_t from = at(cur, v);
                    for (std::size_t c = 0; c < k; ++c) {
                        if (c == from)
                            continue;
                        const double delta = nc[c] - nc[from];
                        if (is_tabu(v, dbl(c), now) && !(total + delta < fewest))
                            continue;
                        if (!found || delta < best_delta) {
                            found = true;
                            best_delta = delta;
                            bv = v;
                            bc = c;
                            ties = 1;
                        } else if (equal(delta, best_delta) && rng.below(++ties) == 0) {
                            bv = v;
                            bc = c;
                        }
                    }
                }
                if (!found)
                    continue;
                const double from = cur[bv], to = dbl(bc);
                const std::size_t from_g = index_of(from);
                G.neighbours(bv, [&](std::size_t u) {
                    ++spent;
                    if (counted) {
                        unsigned char *row = table + 32 * u;
                        --row[from_g];
                        ++row[bc];
                    }
                    if (equal(cur[u], from)) {
                        cnt[u] = cnt[u] - 1;
                        cnt[bv] = cnt[bv] - 1;
                        if (equal(cnt[u], 0.0))
                            delist(u);
                    } else if (equal(cur[u], to)) {
                        cnt[u] = cnt[u] + 1;
                        cnt[bv] = cnt[bv] + 1;
                        if (equal(cnt[u], 1.0))
                            enlist(u);
                    }
                });
                cur[bv] = to;
                if (equal(cnt[bv], 0.0) && lpos[bv] >= 0)
                    delist(bv);
                else if (cnt[bv] > 0 && lpos[bv] < 0)
                    enlist(bv);
                total = total + best_delta;
                if (total < fewest)
                    fewest = total;
                /* the conflicting columns + 0 .. 9 */
                const double tenure = static_cast<double>(listed + rng.below(10));
                forbid_back(bv, from, now + tenure);
            }
            if (!equal(total, 0.0))
                break;
            for (std::size_t j = 0; j < n; ++j)
                best[j] = cur[j];
            groups = compact(best, nc);
        }
        return groups;
    }
};

} // namespace

namespace kvt_internal {

bool pattern_valid(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                   std::size_t *fault)
{
    std::size_t at_fault = 0;
    bool ok = row_start && row_start[0] == 0;
    for (std::size_t i = 0; ok && i < m; ++i) {
        ok = row_start[i + 1] >= row_start[i] && (row_start[i + 1] == row_start[i] || columns);
        for (std::size_t k = row_start[i]; ok && k < row_start[i + 1]; ++k)
            ok = columns[k] < n && (k == row_start[i] || columns[k] > columns[k - 1]);
        if (!ok)
            at_fault = i;
    }
    if (!ok && fault)
        *fault = at_fault;
    return ok;
}

std::size_t group_work_size(std::size_t n, std::size_t m, const std::size_t *row_start)
{
    if (!row_start || n == 0 || m == 0 || n > size_max / 16)
        return 0;
    const std::size_t nnz = row_start[m];
    if (nnz > size_max - 17 * n - 3)
        return size_max;
    return 17 * n + nnz + 3;
}

bool grouping_valid(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                    const double *group, std::size_t groups, double *stamp /* groups doubles */, std::size_t *fault)
{
    std::size_t at_fault = 0;
    bool ok = group && groups != 0 && groups <= n;
    for (std::size_t j = 0; ok && j < n; ++j) {
        ok = group[j] >= 0 && group[j] < static_cast<double>(groups);
        at_fault = j;
    }
    if (ok)
        for (std::size_t g = 0; g < groups; ++g)
            stamp[g] = -1;
    for (std::size_t i = 0; ok && i < m; ++i)
        for (std::size_t k = row_start[i]; ok && k < row_start[i + 1]; ++k) {
            const std::size_t g = at(group, columns[k]);
            ok = !equal(stamp[g], static_cast<double>(i)); /* two columns of one group in row i */
            stamp[g] = static_cast<double>(i);
            at_fault = columns[k];
        }
    if (!ok && fault)
        *fault = groups != 0 && groups <= n && group ? at_fault : 0;
    return ok;
}

void pattern_and_grouping_valid(std::size_t n, std::size_t m, const std::size_t *row_start,
                                const std::size_t *columns, const std::size_t *group, std::size_t groups,
                                double *stamp, bool *pattern_ok, std::size_t *pattern_fault, bool *grouping_ok,
                                std::size_t *grouping_fault)
{
    /* The grouping's range first: its fault is the first column out of range. */
    bool gok = group && groups != 0 && groups <= n;
    std::size_t gfault = 0;
    if (gok) {
        for (std::size_t j = 0; j < n; ++j)
            if (!(group[j] < groups)) {
                gok = false;
                gfault = j;
                break;
            }
    }
    const bool check = gok;  /* conflicts are looked for only in a grouping in range */
    if (check)
        for (std::size_t g = 0; g < groups; ++g)
            stamp[g] = -1;
    bool ok = row_start && row_start[0] == 0;
    std::size_t fault = 0;
    for (std::size_t i = 0; ok && i < m; ++i) {
        const std::size_t k0 = row_start[i], k1 = row_start[i + 1];
        if (k1 < k0 || (k1 != k0 && !columns)) {
            ok = false;
            fault = i;
            break;
        }
        /* Columns increasing and below n; the row's groups distinct (a
         * stamp per group: the row it was last seen in).  No branch per
         * entry: an index out of range reads group[0] instead, and a bad
         * row is reported as the pattern's fault, whatever its groups. */
        bool row_ok = true, clash = false;
        std::size_t low = 0;
        const double row = static_cast<double>(i);
        if (!check) {
            for (std::size_t k = k0; k < k1; ++k) {
                const std::size_t c = columns[k];
                row_ok = row_ok & (c >= low) & (c < n);
                low = c + 1;
            }
        } else if (groups <= 64) {  /* the row's groups as bits of a word */
            std::uint64_t seen = 0;
            for (std::size_t k = k0; k < k1; ++k) {
                const std::size_t c = columns[k];
                row_ok = row_ok & (c >= low) & (c < n);
                low = c + 1;
                const std::uint64_t bit = std::uint64_t(1) << group[c < n ? c : 0];
                clash = clash | ((seen & bit) != 0);
                seen = seen | bit;
            }
        } else {
            for (std::size_t k = k0; k < k1; ++k) {
                const std::size_t c = columns[k];
                row_ok = row_ok & (c >= low) & (c < n);
                low = c + 1;
                const std::size_t g = group[c < n ? c : 0];
                clash = clash | equal(stamp[g], row);
                stamp[g] = row;
            }
        }
        if (!row_ok) {
            ok = false;
            fault = i;
            break;
        }
        if (clash && gok) {
            /* The row's first column whose group came earlier in the row:
             * again, with a mark no row uses. */
            const double mark = -2.0 - row;
            for (std::size_t k = k0; k < k1; ++k) {
                const std::size_t g = group[columns[k]];
                if (equal(stamp[g], mark)) {
                    gok = false;
                    gfault = columns[k];
                    break;
                }
                stamp[g] = mark;
            }
        }
    }
    *pattern_ok = ok;
    *pattern_fault = ok ? 0 : fault;
    *grouping_ok = gok;
    *grouping_fault = gok ? 0 : gfault;
}

template <class T>
std::size_t group_any(std::size_t n, std::size_t m, const T *row_start, const T *columns, int coloring, int effort,
                      double *group, double *work)
{
    const std::size_t nnz = ix(row_start[m]);
    Colouring<T> C{};
    C.n = n;
    C.G.n = n;
    C.G.m = m;
    C.G.row_start = row_start;
    C.G.columns = columns;
    double *w = work;
    auto take = [&w](std::size_t count) {
        double *here = w;
        w += count;
        return here;
    };
    C.G.col_start = take(n + 1);
    C.G.col_rows = take(nnz);
    C.G.stamp = take(n);
    C.G.tick = 0;
    C.deg = take(n);
    C.order = take(n);
    C.a = take(n);
    C.forbid = take(n + 1);
    C.t1 = take(n);
    C.t2 = take(n);
    C.t3 = take(n);
    C.table = reinterpret_cast<unsigned char *>(take(4 * n));
    C.B.head = take(n + 1);
    C.B.next = take(n);
    C.B.prev = take(n);
    C.B.key = take(n);
    C.rows_free = static_cast<std::size_t>(w - C.t1);

    /* Compressed columns (integers, the bits of a word in each double's
     * place); the largest row length. */
    double *col_start = C.G.col_start, *col_rows = C.G.col_rows, *slot = C.G.stamp;
    for (std::size_t j = 0; j <= n; ++j)
        put_bits(col_start + j, 0);
    for (std::size_t k = 0; k < nnz; ++k) {
        double *c = col_start + ix(columns[k]) + 1;
        put_bits(c, get_bits(c) + 1);
    }
    for (std::size_t j = 0; j < n; ++j)
        put_bits(col_start + j + 1, get_bits(col_start + j + 1) + get_bits(col_start + j));
    for (std::size_t j = 0; j < n; ++j)
        put_bits(slot + j, get_bits(col_start + j));
    C.lower = 1;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t k0 = ix(row_start[i]), k1 = ix(row_start[i + 1]);
        if (k1 - k0 > C.lower)
            C.lower = k1 - k0;
        for (std::size_t k = k0; k < k1; ++k) {
            double *s = slot + ix(columns[k]);
            const std::uint64_t at_slot = get_bits(s);
            put_bits(col_rows + at_slot, i);
            put_bits(s, at_slot + 1);
        }
    }
    for (std::size_t j = 0; j < n; ++j)
        put_bits(C.G.stamp + j, 0);

    /* Degrees: distinct neighbours. */
    /* Degrees: distinct neighbours.  When v's rows are each a run of
     * consecutive columns, their first columns not decreasing (in row
     * order), their union is swept in a visit per row (a band's rows are
     * such); otherwise the neighbours are visited. */
    for (std::size_t v = 0; v < n; ++v) {
        const std::size_t p0 = C.G.start(v), p1 = C.G.start(v + 1);
        bool runs = true;
        std::size_t count = 0, low = 0, high = 0;  /* the union so far: count columns, the last high */
        for (std::size_t p = p0; p < p1 && runs; ++p) {
            const std::size_t i = C.G.row(p);
            const std::size_t k0 = ix(row_start[i]), k1 = ix(row_start[i + 1]);
            const std::size_t lo = ix(columns[k0]), hi = ix(columns[k1 - 1]);
            runs = hi - lo == k1 - k0 - 1 && (p == p0 || lo >= low);
            if (p == p0 || lo > high)
                count += hi - lo + 1;
            else if (hi > high)
                count += hi - high;
            if (p == p0 || hi > high)
                high = hi;
            low = lo;
        }
        if (runs) {
            C.deg[v] = dbl(count == 0 ? 0 : count - 1);  /* v is in each of its rows */
            continue;
        }
        std::size_t d = 0;
        C.G.neighbours(v, [&d](std::size_t) { ++d; });
        C.deg[v] = dbl(d);
    }

    const bool best = coloring == KVT_DERIV_COLORING_BEST;
    std::size_t groups = size_max;
    auto keep = [&](std::size_t got, const double *from) {
        if (got < groups) {
            groups = got;
            for (std::size_t j = 0; j < n; ++j)
                group[j] = from[j];
        }
    };
    /* Largest first: also the start of incidence and saturation. */
    C.largest_first();
    if (best || coloring == KVT_DERIV_COLORING_LARGEST_FIRST)
        groups = C.greedy(group);  /* the first kept: straight into group */
    /* BEST takes saturation only where every degree is below 64 (its bit
     * sets: O(nnz x row length)); above, its fresh-group checks walk the
     * neighbours' rows and cost up to a further factor of the degree. */
    std::size_t most = 0;
    for (std::size_t j = 0; j < n; ++j)
        most = at(C.deg, j) > most ? at(C.deg, j) : most;
    if (best ? groups > C.lower && most < 64 : coloring == KVT_DERIV_COLORING_SATURATION)
        keep(C.saturation(C.a), C.a);
    if (best ? groups > C.lower : coloring == KVT_DERIV_COLORING_INCIDENCE) {
        C.incidence();
        keep(C.greedy(C.a), C.a);
    }
    if (best ? groups > C.lower : coloring == KVT_DERIV_COLORING_SMALLEST_LAST) {
        C.smallest_last();
        keep(C.greedy(C.a), C.a);
    }
    if (effort > 0 && groups > C.lower)
        groups = C.improve(group, groups, effort);
    return groups;
}

std::size_t group_columns_by(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                             int coloring, int effort, double *group, double *work)
{
    return group_any(n, m, row_start, columns, coloring, effort, group, work);
}

std::size_t group_columns_built(std::size_t n, std::size_t m, const double *row_start, const double *columns,
                                int coloring, int effort, double *group, double *work)
{
    return group_any(n, m, row_start, columns, coloring, effort, group, work);
}

std::size_t group_columns(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                          double *group, double *work)
{
    return group_columns_by(n, m, row_start, columns, KVT_DERIV_COLORING_BEST, 0, group, work);
}

} // namespace kvt_internal

extern "C" {

std::size_t kvt_deriv_sparse_group_work_size(std::size_t n, std::size_t m, const std::size_t *row_start)
{
    const std::size_t w = kvt_internal::group_work_size(n, m, row_start);
    return w == 0 || w == size_max || w > size_max - n ? (w == 0 ? 0 : size_max) : w + n;
}

int kvt_deriv_sparse_group_options(std::size_t n, std::size_t m, const std::size_t *row_start,
                                   const std::size_t *columns, const kvt_deriv_options *options, std::size_t *group,
                                   std::size_t *groups, double *work, std::size_t work_size)
{
    const kvt_deriv_options o = kvt_internal::resolve_options(options);
    const std::size_t need = kvt_deriv_sparse_group_work_size(n, m, row_start);
    std::size_t index = 0;
    int bad = KVT_DERIV_ARG_NONE;
    if (n == 0 || m == 0 || need == size_max)
        bad = KVT_DERIV_ARG_SHAPE;
    else if (!row_start)
        bad = KVT_DERIV_ARG_PATTERN;
    else if (!group || !groups)
        bad = KVT_DERIV_ARG_OUTPUT;
    else if (const int record = kvt_internal::invalid_record(o))
        bad = record;
    else if (!kvt_internal::coloring_valid(o))
        bad = KVT_DERIV_ARG_COLORING;
    else {
        bool pattern_ok, unused_ok;
        std::size_t unused_fault;
        kvt_internal::pattern_and_grouping_valid(n, m, row_start, columns, nullptr, 0, nullptr, &pattern_ok, &index,
                                                 &unused_ok, &unused_fault);
        if (!pattern_ok)
            bad = KVT_DERIV_ARG_PATTERN;
    }
    if (bad == KVT_DERIV_ARG_NONE && (!work || work_size < need))
        bad = KVT_DERIV_ARG_WORK;
    if (bad != KVT_DERIV_ARG_NONE) {
        if (groups)
            *groups = 0;
        kvt_internal::report_invalid(o, bad, index);
        return KVT_DERIV_EINVAL;
    }
    double *gd = work + (need - n);
    *groups = kvt_internal::group_columns_by(n, m, row_start, columns, o.coloring, o.coloring_effort, gd, work);
    for (std::size_t j = 0; j < n; ++j)
        group[j] = index_of(gd[j]);
    kvt_internal::report_done(o, KVT_DERIV_OK, 0, 0.0, 0.0);
    return KVT_DERIV_OK;
}

int kvt_deriv_sparse_group(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                           std::size_t *group, std::size_t *groups, double *work, std::size_t work_size)
{
    return kvt_deriv_sparse_group_options(n, m, row_start, columns, nullptr, group, groups, work, work_size);
}

} /* extern "C" */

/*
 * Symmetric colourings, for a Hessian from gradient differences: the
 * adjacency graph of a symmetric pattern (i ~ j when H_ij may be nonzero,
 * i != j), read straight from its rows.
 *
 * Star colouring (Coleman and More): a proper colouring in which every
 * path on four vertices has three colours, so that each H_ij is one
 * difference, read at row i (of colour c(j)'s difference) or at row j.
 * Acyclic colouring (Coleman and Cai): a proper colouring in which every
 * cycle has three colours, so the edges of any two colours form a forest,
 * whose entries come out by substitution from its leaves.
 *
 * Both are greedy in a vertex order (Gebremedhin, Tarafdar, Manne and
 * Pothen's scheme), a vertex taking the smallest colour that keeps the
 * property.  What the property needs is kept per coloured vertex w as one
 * record per colour e among its coloured neighbours (at most its degree,
 * in a slab at w's row), so that a vertex's check visits its neighbours'
 * records, not their neighbours: the cost is O(sum over edges of the
 * colours at the far end), never a dense row's length per neighbour (an
 * arrowhead's hub is one record).  Let v be the vertex being coloured.
 *   star: a record (w, e) holds how many neighbours of colour e w has, the
 *     first of them x, and whether x has two or more neighbours of w's
 *     colour.  A colour e is ruled out for v when e is a neighbour's colour;
 *     when some coloured neighbour w has a record (w, e) with one neighbour
 *     x that has two of w's colour (the path v - w - x - y); and when v has
 *     two neighbours of one colour d and a neighbour w of colour d has a
 *     neighbour of colour e (the path w' - v - w - y).  Those are all the
 *     two-coloured paths on four vertices through v.
 *   acyclic: the records of one pair of colours that are joined by edges
 *     are one set of a disjoint-set forest (union by size, path halving):
 *     each set is a two-coloured tree.  A colour e is ruled out for v when
 *     two of v's neighbours reach one tree through their records for e (v
 *     would close a cycle).  After v takes colour c, each coloured
 *     neighbour w's record for c joins v's record for w's colour.
 * Orderings on the adjacency graph (degree: the row's off-diagonal
 * entries): largest first (a counting sort, ties by index: a dense row
 * first, the property an arrowhead needs for 2 colours), smallest last and
 * incidence (bucket lists), each O(nnz).  BEST runs the three, then
 * dynamic largest first (the largest degree among the vertices left) and
 * the natural order, and keeps the first with the fewest colours, stopping
 * at 2; SATURATION uses the largest-first order here.
 *
 * Direct tries both the star colouring and the restricted star one (below)
 * in each order.
 *
 * Work: 4 nnz + 15 n + 6 doubles (nnz of the symmetric pattern, diagonal
 * included).
 */
namespace {

struct SymColour {
    std::size_t n;
    const double *sstart, *scols;
    double *deg, *order;                             /* n each */
    Buckets B;                                       /* n + 1, n, n, n */
    double *forbid, *cmark, *ccount, *cidx, *cflag;  /* per colour, n + 1 each */
    double *rlen;                                    /* records per vertex, n */
    double *rc, *rk, *rf, *rh;                       /* the records, nnz each */

    std::size_t find_record(std::size_t w, double c) const
    {
        const std::size_t b = at(sstart, w), e = b + at(rlen, w);
        for (std::size_t r = b; r < e; ++r)
            if (equal(rc[r], c))
                return r;
        return size_max;
    }
    std::size_t add_record(std::size_t w, double c)
    {
        const std::size_t r = at(sstart, w) + at(rlen, w);
        rlen[w] = rlen[w] + 1;
        rc[r] = c;
        return r;
    }

    void degrees()
    {
        for (std::size_t v = 0; v < n; ++v)
            deg[v] = dbl(at(sstart, v + 1) - at(sstart, v) - 1);  /* the diagonal is listed */
    }

    /* Largest degree first, ties by index (a counting sort; B.head its scratch). */
    void largest_first()
    {
        double *count = B.head;
        for (std::size_t d = 0; d <= n; ++d)
            count[d] = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t key = n - 1 - at(deg, j);
            count[key + 1] = count[key + 1] + 1;
        }
        for (std::size_t d = 0; d < n; ++d)
            count[d + 1] = count[d + 1] + count[d];
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t key = n - 1 - at(deg, j);
            order[at(count, key)] = dbl(j);
            count[key] = count[key] + 1;
        }
    }

    template <class Visit> void neighbours(std::size_t v, Visit visit) const
    {
        const std::size_t p1 = at(sstart, v + 1);
        for (std::size_t p = at(sstart, v); p < p1; ++p) {
            const std::size_t u = at(scols, p);
            if (u != v)
                visit(u);
        }
    }

    void smallest_last()
    {
        for (std::size_t d = 0; d <= n; ++d)
            B.head[d] = -1;
        for (std::size_t j = n; j-- > 0;)
            B.link(j, at(deg, j));
        std::size_t low = 0;
        for (std::size_t r = n; r-- > 0;) {
            while (B.head[low] < 0)
                ++low;
            const std::size_t v = at(B.head, low);
            B.unlink(v);
            B.key[v] = -1;
            order[r] = dbl(v);
            neighbours(v, [&](std::size_t u) {
                if (B.key[u] >= 0) {
                    const std::size_t k = at(B.key, u);
                    B.unlink(u);
                    B.link(u, k - 1);
                }
            });
            if (low > 0)
                --low;
        }
    }

    /* Dynamic largest first: repeatedly the vertex of the largest degree
     * among those left (ties: the last linked), removed with its edges. */
    void dynamic_largest_first()
    {
        for (std::size_t d = 0; d <= n; ++d)
            B.head[d] = -1;
        for (std::size_t j = n; j-- > 0;)
            B.link(j, at(deg, j));
        std::size_t high = n - 1;
        for (std::size_t q = 0; q < n; ++q) {
            while (B.head[high] < 0)
                --high;
            const std::size_t v = at(B.head, high);
            B.unlink(v);
            B.key[v] = -1;
            order[q] = dbl(v);
            neighbours(v, [&](std::size_t u) {
                if (B.key[u] >= 0) {
                    const std::size_t k = at(B.key, u);
                    B.unlink(u);
                    B.link(u, k - 1);
                }
            });
        }
    }

    /* Needs the largest-first order in order (it is overwritten). */
    void incidence()
    {
        for (std::size_t d = 0; d <= n; ++d)
            B.head[d] = -1;
        for (std::size_t q = n; q-- > 0;)
            B.link(at(order, q), 0);
        std::size_t high = 0;
        for (std::size_t q = 0; q < n; ++q) {
            while (B.head[high] < 0)
                --high;
            const std::size_t v = at(B.head, high);
            B.unlink(v);
            B.key[v] = -1;
            order[q] = dbl(v);
            neighbours(v, [&](std::size_t u) {
                if (B.key[u] >= 0) {
                    const std::size_t k = at(B.key, u) + 1;
                    B.unlink(u);
                    B.link(u, k);
                    if (k > high)
                        high = k;
                }
            });
        }
    }

    /* Marks v's coloured neighbours' colours forbidden (forbid = mark) and
     * counts them per colour (ccount, valid where cmark = mark). */
    void count_colours(std::size_t v, double mark, const double *color)
    {
        neighbours(v, [&](std::size_t u) {
            if (color[u] < 0)
                return;
            const std::size_t d = at(color, u);
            forbid[d] = mark;
            if (!equal(cmark[d], mark)) {
                cmark[d] = mark;
                ccount[d] = 0;
            }
            ccount[d] = ccount[d] + 1;
        });
    }

    std::size_t first_allowed(double mark) const
    {
        std::size_t c = 0;
        while (equal(forbid[c], mark))
            ++c;
        return c;
    }

    std::size_t star(double *color)
    {
        for (std::size_t j = 0; j < n; ++j) {
            color[j] = -1;
            rlen[j] = 0;
        }
        for (std::size_t c = 0; c <= n; ++c) {
            forbid[c] = -1;
            cmark[c] = -1;
        }
        std::size_t colours = 0;
        for (std::size_t q = 0; q < n; ++q) {
            const std::size_t v = at(order, q);
            const double mark = dbl(q);
            count_colours(v, mark, color);
            neighbours(v, [&](std::size_t w) {
                if (color[w] < 0)
                    return;
                const bool two = ccount[at(color, w)] >= 2;
                const std::size_t b = at(sstart, w), e = b + at(rlen, w);
                for (std::size_t r = b; r < e; ++r)
                    if (two || (equal(rk[r], 1.0) && rh[r] > 0))
                        forbid[at(rc, r)] = mark;
            });
            const std::size_t c = first_allowed(mark);
            const double cm = dbl(c);
            color[v] = cm;
            if (c + 1 > colours)
                colours = c + 1;
            /* v joins its coloured neighbours' records for c. */
            neighbours(v, [&](std::size_t w) {
                if (color[w] < 0 || w == v)
                    return;
                const std::size_t d = at(color, w);
                std::size_t r = find_record(w, cm);
                bool hub = true;  /* w has two or more neighbours of colour c */
                if (r == size_max) {
                    r = add_record(w, cm);
                    rk[r] = 1;
                    rf[r] = dbl(v);
                    rh[r] = ccount[d] >= 2 ? 1 : 0;
                    hub = false;
                } else {
                    rk[r] = rk[r] + 1;
                    if (equal(rk[r], 2.0)) {
                        const std::size_t rx = find_record(at(rf, r), color[w]);
                        if (rx != size_max)
                            rh[rx] = 1;
                    }
                }
                cflag[d] = hub ? 1 : 0;
            });
            /* v's own records, one per colour among its neighbours. */
            const double made = -2.0 - mark;
            neighbours(v, [&](std::size_t w) {
                if (color[w] < 0 || w == v)
                    return;
                const std::size_t d = at(color, w);
                if (!equal(cmark[d], mark))
                    return;
                cmark[d] = made;
                const std::size_t r = add_record(v, color[w]);
                rk[r] = ccount[d];
                rf[r] = dbl(w);
                rh[r] = equal(ccount[d], 1.0) && cflag[d] > 0 ? 1 : 0;
            });
        }
        return colours;
    }

    /* The restricted star colouring: a proper colouring in which the middle
     * vertex of every path on three vertices whose ends share a colour has
     * a smaller colour than they (so every edge reads at the end of the
     * larger colour; every such colouring is a star colouring).  Greedy:
     * v may not take a colour e that some neighbour w's other neighbours
     * have, unless w is coloured below e.  Records (here kept for every
     * vertex, coloured or not) hold each vertex's neighbours' colours. */
    std::size_t restricted_star(double *color)
    {
        for (std::size_t j = 0; j < n; ++j) {
            color[j] = -1;
            rlen[j] = 0;
        }
        for (std::size_t c = 0; c <= n; ++c)
            forbid[c] = -1;
        std::size_t colours = 0;
        for (std::size_t q = 0; q < n; ++q) {
            const std::size_t v = at(order, q);
            const double mark = dbl(q);
            neighbours(v, [&](std::size_t w) {
                const double cw = color[w];
                if (cw >= 0)
                    forbid[index_of(cw)] = mark;
                const std::size_t b = at(sstart, w), e = b + at(rlen, w);
                for (std::size_t r = b; r < e; ++r)
                    if (cw < 0 || rc[r] < cw)
                        forbid[at(rc, r)] = mark;
            });
            const std::size_t c = first_allowed(mark);
            const double cm = dbl(c);
            color[v] = cm;
            if (c + 1 > colours)
                colours = c + 1;
            neighbours(v, [&](std::size_t w) {
                if (find_record(w, cm) == size_max)
                    add_record(w, cm);
            });
        }
        return colours;
    }

    std::size_t root(std::size_t r)
    {
        double *parent = rk;
        while (at(parent, r) != r) {
            parent[r] = parent[at(parent, r)];
            r = at(parent, r);
        }
        return r;
    }
    void unite(std::size_t a, std::size_t b)
    {
        double *parent = rk, *size = rf;
        a = root(a);
        b = root(b);
        if (a == b)
            return;
        if (size[a] < size[b] || (equal(size[a], size[b]) && b < a)) {
            const std::size_t t = a;
            a = b;
            b = t;
        }
        parent[b] = dbl(a);
        size[a] = size[a] + size[b];
    }
    std::size_t new_record(std::size_t w, double c)
    {
        const std::size_t r = add_record(w, c);
        rk[r] = dbl(r);  /* its own set */
        rf[r] = 1;
        rh[r] = -1;      /* the last vertex whose check reached this set, when a root */
        return r;
    }

    std::size_t acyclic(double *color)
    {
        for (std::size_t j = 0; j < n; ++j) {
            color[j] = -1;
            rlen[j] = 0;
        }
        for (std::size_t c = 0; c <= n; ++c) {
            forbid[c] = -1;
            cmark[c] = -1;
        }
        double *visited = rh;
        std::size_t colours = 0;
        for (std::size_t q = 0; q < n; ++q) {
            const std::size_t v = at(order, q);
            const double mark = dbl(q);
            count_colours(v, mark, color);
            neighbours(v, [&](std::size_t w) {
                if (color[w] < 0)
                    return;
                const std::size_t b = at(sstart, w), e = b + at(rlen, w);
                for (std::size_t r = b; r < e; ++r) {
                    const std::size_t c = at(rc, r);
                    if (equal(forbid[c], mark))
                        continue;
                    const std::size_t t = root(r);
                    if (equal(visited[t], mark))
                        forbid[c] = mark;  /* a second neighbour in this tree */
                    else
                        visited[t] = mark;
                }
            });
            const std::size_t c = first_allowed(mark);
            const double cm = dbl(c);
            color[v] = cm;
            if (c + 1 > colours)
                colours = c + 1;
            neighbours(v, [&](std::size_t w) {
                if (color[w] < 0 || w == v)
                    return;
                const std::size_t d = at(color, w);
                std::size_t r = find_record(w, cm);
                if (r == size_max)
                    r = new_record(w, cm);
                std::size_t rv;
                if (equal(cmark[d], mark)) {
                    cmark[d] = -2.0 - mark;
                    rv = new_record(v, color[w]);
                    cidx[d] = dbl(rv);
                } else {
                    rv = at(cidx, d);
                }
                unite(r, rv);
            });
        }
        return colours;
    }
};

} // namespace

namespace kvt_internal {

std::size_t symmetric_colour_work_size(std::size_t n, std::size_t nnz)
{
    return 4 * nnz + 15 * n + 6;
}

std::size_t colour_symmetric(std::size_t n, const double *sstart, const double *scols, bool acyclic, int coloring,
                             double *color, double *work)
{
    const std::size_t nnz = at(sstart, n);
    SymColour S{};
    S.n = n;
    S.sstart = sstart;
    S.scols = scols;
    double *w = work;
    auto take = [&w](std::size_t count) {
        double *here = w;
        w += count;
        return here;
    };
    S.deg = take(n);
    S.order = take(n);
    S.B.head = take(n + 1);
    S.B.next = take(n);
    S.B.prev = take(n);
    S.B.key = take(n);
    S.forbid = take(n + 1);
    S.cmark = take(n + 1);
    S.ccount = take(n + 1);
    S.cidx = take(n + 1);
    S.cflag = take(n + 1);
    S.rlen = take(n);
    double *trial = take(2 * n);
    S.rc = take(nnz);
    S.rk = take(nnz);
    S.rf = take(nnz);
    S.rh = take(nnz);
    S.degrees();
    /* Direct: the star colouring and the restricted star one, the fewer kept. */
    auto run = [&](double *out) {
        if (acyclic)
            return S.acyclic(out);
        const std::size_t got = S.star(out);
        const std::size_t restricted = S.restricted_star(out + n);
        if (restricted < got) {
            for (std::size_t j = 0; j < n; ++j)
                out[j] = out[n + j];
            return restricted;
        }
        return got;
    };
    const bool best = coloring == KVT_DERIV_COLORING_BEST;
    S.largest_first();
    std::size_t colours = size_max;
    auto keep = [&](std::size_t got) {
        if (got < colours) {
            colours = got;
            for (std::size_t j = 0; j < n; ++j)
                color[j] = trial[j];
        }
    };
    if (best || coloring == KVT_DERIV_COLORING_LARGEST_FIRST || coloring == KVT_DERIV_COLORING_SATURATION)
        keep(run(trial));
    if ((best && colours > 2) || coloring == KVT_DERIV_COLORING_INCIDENCE) {
        S.incidence();
        keep(run(trial));
    }
    if ((best && colours > 2) || coloring == KVT_DERIV_COLORING_SMALLEST_LAST) {
        S.smallest_last();
        keep(run(trial));
    }
    if (best && colours > 2) {
        S.dynamic_largest_first();
        keep(run(trial));
    }

    if (best && colours > 2) {
        for (std::size_t j = 0; j < n; ++j)
            S.order[j] = dbl(j);
        keep(run(trial));
    }
    return colours;
}

} // namespace kvt_internal

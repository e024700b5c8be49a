// SPDX-License-Identifier: MIT
/*
 * meter.hpp - the progress of one call (options->progress): the counts the
 * caller's callback sees, and the stop it may ask for.
 *
 * Every layer evaluates f through its own few sites (lines.hpp's
 * Problem::one/many, the adaptive method's sample, the batch forms' calls);
 * each site asks may() before it evaluates and reports stage() after (a
 * point function's site counts each point() and reports the stage at the
 * end of a batch of points or of an entry: flush(), entry()).  last()
 * makes the final call, with every entry done.  Once
 * the callback has returned nonzero, may() refuses: the site evaluates
 * nothing and hands NaN to the arithmetic instead, and refused() tells the
 * layer that an entry formed from then on may rest on a value that was
 * never computed.  Entries finished before the first refusal keep their
 * bits (they are formed from real values only, as an uninterrupted call
 * forms them).
 *
 * Internal: compiled only into the library.  No allocation, no I/O.
 */
#ifndef KVT_DERIV_METER_HPP
#define KVT_DERIV_METER_HPP

#include "kvt_deriv.h"

#include <climits>
#include <cstddef>

namespace kvt_internal {

/* a * b, saturated at LONG_MAX (both >= 0). */
inline long saturated_product(long a, long b)
{
    if (a <= 0 || b <= 0)
        return 0;
    return a > LONG_MAX / b ? LONG_MAX : a * b;
}

inline long saturated_long(std::size_t v)
{
    return v > static_cast<std::size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v);
}

struct Meter {
    kvt_deriv_progress_fn fn = nullptr;
    void *data = nullptr;
    kvt_deriv_progress p{};
    bool stopped = false; /* the callback asked to stop */
    long refusals = 0;    /* evaluations refused since */
    long held = 0;        /* evaluations counted, not yet reported (a point function's stage) */
    long per_entry = 0;   /* the most one unfinished entry may still evaluate (0: planned is exact) */
    long seen_entries = -1; /* entries_done at the last call */

    /* The call's plan: evaluations (an upper bound) and entries; per_entry,
     * for the adaptive method, a search's budget, by which the bound
     * tightens as searches finish. */
    void start(const kvt_deriv_options &o, long planned, long entries, long budget = 0)
    {
        fn = o.progress;
        data = o.progress_data;
        p.planned = planned;
        p.entries = entries;
        per_entry = budget;
    }
    /* Before evaluating count points: false once stopped (they are refused). */
    bool may(long count)
    {
        if (!stopped)
            return true;
        refusals += count;
        return false;
    }
    bool refused() const { return refusals != 0; }
    /* After a stage of count evaluations: the caller's callback. */
    void stage(long count)
    {
        p.done += count + held;
        held = 0;
        ++p.stage;
        tighten();
        if (p.planned < p.done) /* never below done, whatever the plan said */
            p.planned = p.done;
        seen_entries = p.entries_done;
        if (fn && !stopped && fn(&p, data) != 0)
            stopped = true;
    }
    /* After one point of a stage still going on (a point function's):
     * counted, reported with the stage. */
    void point() { ++held; }
    /* The stage of points counted so far, if any. */
    void flush()
    {
        if (held != 0)
            stage(0);
    }
    /* count entries finished (a point function's stage ends with them). */
    void entry(long count = 1)
    {
        p.entries_done += count;
        if (p.entries_done > p.entries)
            p.entries_done = p.entries;
        flush();
    }
    /* The end of a call that was not stopped: a last call with every entry
     * done and planned == done, unless the last call already said so (its
     * return no longer matters: nothing is left to stop). */
    void last()
    {
        flush();
        if (stopped || !fn)
            return;
        p.entries_done = p.entries;
        if (seen_entries == p.entries_done && p.planned == p.done)
            return;
        p.planned = p.done;
        seen_entries = p.entries_done;
        if (p.stage == 0)
            p.stage = 1;
        fn(&p, data);
    }
    /* The status of a call that would return `status`. */
    int status(int status) const { return stopped ? KVT_DERIV_ESTOPPED : status; }

private:
    /* An adaptive call's bound: what is done, and at most a budget for
     * each entry not yet finished; it never grows. */
    void tighten()
    {
        if (per_entry <= 0)
            return;
        const long left = saturated_product(p.entries - p.entries_done, per_entry);
        const long bound = left > LONG_MAX - p.done ? LONG_MAX : p.done + left;
        if (bound < p.planned)
            p.planned = bound;
    }
};

} // namespace kvt_internal

#endif /* KVT_DERIV_METER_HPP */

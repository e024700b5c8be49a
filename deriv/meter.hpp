// SPDX-License-Identifier: MIT
/*
 * meter.hpp - the progress of one call (options->progress): the counts the
 * caller's callback sees, and the stop it may ask for.
 *
 * Every layer evaluates f through its own few sites (lines.hpp's
 * Problem::one/many, the adaptive method's sample, the batch forms' calls);
 * each site asks may() before it evaluates and reports stage() after.  Once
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

    /* The call's plan: evaluations (an upper bound) and entries. */
    void start(const kvt_deriv_options &o, long planned, long entries)
    {
        fn = o.progress;
        data = o.progress_data;
        p.planned = planned;
        p.entries = entries;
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
        p.done += count;
        ++p.stage;
        if (p.planned < p.done) /* never below done, whatever the plan said */
            p.planned = p.done;
        if (fn && !stopped && fn(&p, data) != 0)
            stopped = true;
    }
    /* count entries finished. */
    void entry(long count = 1)
    {
        p.entries_done += count;
        if (p.entries_done > p.entries)
            p.entries_done = p.entries;
    }
    /* The status of a call that would return `status`. */
    int status(int status) const { return stopped ? KVT_DERIV_ESTOPPED : status; }
};

} // namespace kvt_internal

#endif /* KVT_DERIV_METER_HPP */

// SPDX-License-Identifier: MIT
// What the benchmarks share: keep(v), the optimisation barrier for a value
// they read back; seconds(fn), the wall time of one call; median(v).
//
// keep(v):
// Google Benchmark 1.7's DoNotOptimize(T &) uses the constraint "+m,r"; for
// a double, gcc 12 at -O3 may take the "r" alternative, a general-purpose
// register, and the value read back after the barrier is garbage (seen here:
// a loop variable x = 0.1 came back as 6.9e-310, so the method was timed at
// other points than its floor).  "+m" alone keeps the value in memory and
// its bits intact.
#ifndef KVT_BENCH_SUPPORT_HPP
#define KVT_BENCH_SUPPORT_HPP

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace kvt_bench {

template <class T>
inline __attribute__((always_inline)) void keep(T &value)
{
    asm volatile("" : "+m"(value) : : "memory");
}

/* The wall time of one call of fn, in seconds. */
template <class Fn>
double seconds(Fn &&fn)
{
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* The median (of an odd count the middle value, of an even one the mean
 * of the two middle ones); NaN for no values. */
inline double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace kvt_bench

#endif

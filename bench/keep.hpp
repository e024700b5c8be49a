// keep(v): the benchmarks' optimisation barrier for a value they read back.
//
// Google Benchmark 1.7's DoNotOptimize(T &) uses the constraint "+m,r"; for
// a double, gcc 12 at -O3 may take the "r" alternative, a general-purpose
// register, and the value read back after the barrier is garbage (seen here:
// a loop variable x = 0.1 came back as 6.9e-310, so the method was timed at
// other points than its floor).  "+m" alone keeps the value in memory and
// its bits intact.
#ifndef KVT_BENCH_KEEP_HPP
#define KVT_BENCH_KEEP_HPP

namespace kvt_bench {

template <class T>
inline __attribute__((always_inline)) void keep(T &value)
{
    asm volatile("" : "+m"(value) : : "memory");
}

} // namespace kvt_bench

#endif

// SPDX-License-Identifier: MIT
// Counts every allocation by operator new in the test program that includes
// this header (from one source file only: it replaces the global operator
// new and delete), so that a call can be shown to make none: compare
// `allocations` before and after.  ThreadSanitizer brings its own operator
// new, which cannot be replaced: there KVT_TEST_NO_NEW_REPLACEMENT is
// defined, nothing is replaced, and the counts must not be checked.
#ifndef KVT_TEST_COUNTING_NEW_HPP
#define KVT_TEST_COUNTING_NEW_HPP

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVT_TEST_NO_NEW_REPLACEMENT 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KVT_TEST_NO_NEW_REPLACEMENT 1
#endif
// gcc sees the replaced pair as mismatched where it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> allocations{0};
}
#ifndef KVT_TEST_NO_NEW_REPLACEMENT
void *operator new(std::size_t size)
{
    ++allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#endif

#endif

// SPDX-License-Identifier: MIT
// The function record: how the library calls back into the caller.
#include <cstdint>
#include <vector>

#include "support.hpp"

namespace {

using namespace kvt_test;

// Calls that refine (8 evaluations) and calls that do not (4), per entry point.
struct Call {
    const Entry *entry;
    double x, h;
    std::size_t evaluations;  // for t^3
};
const Call calls[] = {
    {&central, 1, 0.5, 8}, {&central, 1, 1e-20, 4},
    {&forward, 0, 1, 8},   {&forward, 1, 0x1p-80, 4},
    {&backward, 0, 1, 8},  {&backward, 1, inf, 4},
};

struct Seen {
    std::vector<void *> params;
};
thread_local Seen *seen = nullptr;

double cube_noting_params(double t, void *params)
{
    seen->params.push_back(params);
    return t * t * t;
}

// params travels unchanged and is never looked behind: null and a pointer to
// nothing are both fine.
TEST(Record, ParamsArePassedThroughUntouched)
{
    void *const values[] = {nullptr, reinterpret_cast<void *>(std::uintptr_t{0xdead0}),
                            &seen};
    for (void *p : values) {
        for (const Call &c : calls) {
            Seen s;
            seen = &s;
            const kvt_function f = {cube_noting_params, p};
            double result, abserr;
            EXPECT_EQ(c.entry->fn(&f, c.x, c.h, &result, &abserr), 0);
            ASSERT_EQ(s.params.size(), c.evaluations) << c.entry->name << " " << show(c.h);
            for (void *q : s.params)
                EXPECT_EQ(q, p);
        }
    }
    seen = nullptr;
}

// A function that rewrites the record it is called through, between two
// evaluations: each evaluation must go through the fields as they are then.
struct Swapping {
    kvt_function *record;
    char tag;
    Swapping *other;
    std::vector<char> *log;
};

double swap_and_square(double t, void *params)
{
    Swapping *self = static_cast<Swapping *>(params);
    self->log->push_back(self->tag);
    self->record->params = self->other;
    return t * t;
}

double swap_and_cube(double t, void *params)
{
    Swapping *self = static_cast<Swapping *>(params);
    self->log->push_back(self->tag);
    self->record->function = swap_and_square;
    self->record->params = self->other;
    return t * t * t;
}

TEST(Record, FieldsAreReadAfreshAtEachEvaluation)
{
    for (const Call &c : calls) {
        std::vector<char> log;
        kvt_function f;
        Swapping a{&f, 'a', nullptr, &log}, b{&f, 'b', &a, &log};
        a.other = &b;
        f = {swap_and_cube, &a};
        double result, abserr;
        c.entry->fn(&f, c.x, c.h, &result, &abserr);
        // a, then b, a, b, ...: params is re-read every time; after the first
        // call the function pointer is re-read too (cube is never called again).
        ASSERT_GE(log.size(), 4u);
        for (std::size_t i = 0; i < log.size(); ++i)
            EXPECT_EQ(log[i], i % 2 ? 'b' : 'a') << c.entry->name << " evaluation " << i;
        EXPECT_EQ(f.function, swap_and_square);
    }
}

double cube(double t) { return t * t * t; }

// Nothing is written through the outputs while the caller's function is
// still being called, and the outputs are written on every path.
TEST(Record, OutputsWrittenOnlyAfterTheLastEvaluation)
{
    for (const Call &c : calls) {
        const Outcome o = run(*c.entry, cube, c.x, c.h);  // run() checks the sentinels
        EXPECT_EQ(o.xs.size(), c.evaluations);
        EXPECT_NE(bits(o.result), Recorder::sentinel);
        EXPECT_NE(bits(o.abserr), Recorder::sentinel);
    }
}

} // namespace

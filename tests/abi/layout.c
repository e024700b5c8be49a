/* SPDX-License-Identifier: MIT */
/* Prints the layout of every public struct of kvt_deriv.h, one line each,
 * for tests/abi/check.sh.  A struct or a field added to kvt_deriv.h belongs
 * here too (docs/abi.md); check.sh fails on a struct missing here. */
#include <stddef.h>
#include <stdio.h>

#include <kvt_deriv.h>

/* Turns the compiler's own view of the kvt_deriv.h structs into text: a size and alignment line
   per struct, then offset and size lines for its fields, in a fixed order so that two builds can
   be compared line by line. Version and feature macros from the header select the lines, so one
   source compiles against headers with fewer fields. */
#define STRUCT(T) printf("layout %s size %zu align %zu\n", #T, sizeof(T), _Alignof(T))
/* The null pointer is never followed, since sizeof only needs the member's type. With 8-byte
   pointers, kvt_function's params, which comes after one pointer, prints offset 8 size 8. offsetof
   rejects a bit-field, so such a member can't be listed this way. */
#define FIELD(T, m) printf("layout %s.%s offset %zu size %zu\n", #T, #m, offsetof(T, m), sizeof(((T *)0)->m))

int main(void)
{
    STRUCT(kvt_function);
    FIELD(kvt_function, function);
    FIELD(kvt_function, params);

    STRUCT(kvt_batch_function);
    FIELD(kvt_batch_function, function);
    FIELD(kvt_batch_function, params);

    /* Only size and alignment are printed for this type, so a change inside it that keeps both
       would not show. */
    STRUCT(kvt_complex);
    STRUCT(kvt_complex_function);
    FIELD(kvt_complex_function, function);
    FIELD(kvt_complex_function, params);

    STRUCT(kvt_multifunction);
    FIELD(kvt_multifunction, function);
    FIELD(kvt_multifunction, batch);
    FIELD(kvt_multifunction, n);
    FIELD(kvt_multifunction, m);
    FIELD(kvt_multifunction, params);

    STRUCT(kvt_deriv_options);
#if KVT_DERIV_VERSION_NUMBER >= 300
    /* A header without this field would fail to compile here, hence the guard; the same holds for
       each guarded line below. */
    FIELD(kvt_deriv_options, size);
#endif
    FIELD(kvt_deriv_options, order);
    FIELD(kvt_deriv_options, direction);
    FIELD(kvt_deriv_options, step);
    FIELD(kvt_deriv_options, scale);
    FIELD(kvt_deriv_options, lower);
    FIELD(kvt_deriv_options, upper);
    FIELD(kvt_deriv_options, rel_tol);
    FIELD(kvt_deriv_options, abs_tol);
    FIELD(kvt_deriv_options, max_evaluations);
    FIELD(kvt_deriv_options, method);
    FIELD(kvt_deriv_options, lower_bounds);
    FIELD(kvt_deriv_options, upper_bounds);
    FIELD(kvt_deriv_options, scales);
    FIELD(kvt_deriv_options, fx);
#if KVT_DERIV_VERSION_NUMBER >= 200
    /* This guard stays open past the options, down to the progress struct, so the state, report
       and progress structs are also left out below 200. */
    FIELD(kvt_deriv_options, noise_abs);
    FIELD(kvt_deriv_options, noise_rel);
    FIELD(kvt_deriv_options, coloring);
    FIELD(kvt_deriv_options, coloring_effort);
    FIELD(kvt_deriv_options, progress);
    FIELD(kvt_deriv_options, progress_data);
    FIELD(kvt_deriv_options, report);
#if KVT_DERIV_VERSION_NUMBER >= 300
    FIELD(kvt_deriv_options, bounds);
#endif
#ifdef KVT_DERIV_ARG_STATE
    /* Tested by the feature macro rather than by number, but still nested in the 200 guard: both
       must hold. */
    FIELD(kvt_deriv_options, state);
#endif

#ifdef KVT_DERIV_ARG_STATE
    STRUCT(kvt_deriv_state);
    FIELD(kvt_deriv_state, n);
    FIELD(kvt_deriv_state, values);
#endif
    STRUCT(kvt_deriv_report);
    FIELD(kvt_deriv_report, status);
    FIELD(kvt_deriv_report, argument);
    FIELD(kvt_deriv_report, index);
    FIELD(kvt_deriv_report, evaluations);
    FIELD(kvt_deriv_report, noise);
    FIELD(kvt_deriv_report, step);
#if KVT_DERIV_VERSION_NUMBER >= 300
    FIELD(kvt_deriv_report, flags);
#endif

    STRUCT(kvt_deriv_progress);
    FIELD(kvt_deriv_progress, done);
    FIELD(kvt_deriv_progress, planned);
    FIELD(kvt_deriv_progress, stage);
    FIELD(kvt_deriv_progress, entries_done);
    FIELD(kvt_deriv_progress, entries);
#endif

    /* Outside the guards again: these two structs are printed for every version, and removing or
       renaming a listed field stops the build. */
    STRUCT(kvt_deriv_check_entry);
    FIELD(kvt_deriv_check_entry, analytic);
    FIELD(kvt_deriv_check_entry, numerical);
    FIELD(kvt_deriv_check_entry, error);
    FIELD(kvt_deriv_check_entry, mismatch);
    FIELD(kvt_deriv_check_entry, allowed);
    FIELD(kvt_deriv_check_entry, ratio);
    FIELD(kvt_deriv_check_entry, verdict);

    STRUCT(kvt_deriv_check);
    FIELD(kvt_deriv_check, verdict);
    FIELD(kvt_deriv_check, status);
    FIELD(kvt_deriv_check, wrong);
    FIELD(kvt_deriv_check, undecided);
    FIELD(kvt_deriv_check, worst_row);
    FIELD(kvt_deriv_check, worst_column);
    FIELD(kvt_deriv_check, worst_ratio);

    /* No layout is judged here, so the status is 0 whatever the numbers are. */
    return 0;
}

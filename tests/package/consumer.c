/* SPDX-License-Identifier: MIT */
/* A consumer built against an installed kvt_deriv. */
#include <stdio.h>
#include <kvt_deriv.h>

static double twice(double x, void *params)
{
    (void)params;
    return 2.0 * x;
}

int main(void)
{
    kvt_function f = {twice, 0};
    double r, e;
    kvt_deriv_central(&f, 1.0, 0.5, &r, &e);
    printf("kvt_deriv %d.%d.%d: %a %a\n", KVT_DERIV_VERSION_MAJOR, KVT_DERIV_VERSION_MINOR,
           KVT_DERIV_VERSION_PATCH, r, e);
    /* The exit status is the verdict: 0 only if both outputs match exactly, since == allows no
       tolerance; %a prints them without rounding. */
    return !(r == 2.0 && e == 25 * 0x1p-52);
}

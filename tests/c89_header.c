/* SPDX-License-Identifier: MIT */
/* The C header compiles as C89: the complex step's declarations need C99
 * complex and are left out without it. */
#include <kvt_deriv.h>

#ifdef KVT_DERIV_HAVE_COMPLEX
#error "no C99 complex in C89"
#endif

int main(void)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    kvt_deriv_report r;
    o.report = &r;
    return o.order == 1 ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/* The public header and its entry points, from C99. */
#include <complex.h>
#include <stdio.h>
#include <string.h>

#include <kvt_deriv.h>

#if KVT_DERIV_VERSION_NUMBER != KVT_DERIV_VERSION_MAJOR * 10000 + KVT_DERIV_VERSION_MINOR * 100 + KVT_DERIV_VERSION_PATCH
#error "version number does not match its parts"
#endif

static double affine(double t, void *params)
{
    const double *slope = (const double *)params;
    return *slope * t + 2.0;
}

/* z^3 - 2z in C99 complex arithmetic: f' = 3x^2 - 2. */
static void cubic(const kvt_complex *z, kvt_complex *fz, void *params)
{
    (void)params;
    *fz = (*z * *z - 2.0) * *z;
}

/* A linear map of two variables: J = [[2, -1], [0, 3]]. */
static void linear2(const double *x, double *fx, void *params)
{
    (void)params;
    fx[0] = 2.0 * x[0] - x[1];
    fx[1] = 3.0 * x[1];
}

/* 3t + 2 at many points at once. */
static void affine_batch(size_t count, const double *x, double *fx, void *params)
{
    size_t i;
    (void)params;
    for (i = 0; i < count; ++i)
        fx[i] = 3.0 * x[i] + 2.0;
}

static int same(double a, double b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

int main(void)
{
    double slope = 3.0;
    kvt_function f;
    double r, e;
    int failures = 0;
    f.function = affine;
    f.params = &slope;

    /* 3t + 2: the central rule is exact; the one-sided rule is exact here too. */
    if (kvt_deriv_central(&f, 1.0, 0.5, &r, &e) != 0 || !same(r, 3.0) || !same(e, 61.5 * 0x1p-52)) {
        printf("central: %a %a\n", r, e);
        ++failures;
    }
    if (kvt_deriv_forward(&f, 1.0, 0.5, &r, &e) != 0 || !same(r, 3.0) ||
        !same(e, 4.363509553684253e-13)) {
        printf("forward: %a %a\n", r, e);
        ++failures;
    }
    if (kvt_deriv_backward(&f, 1.0, -0.5, &r, &e) != 0 || !same(r, 3.0) ||
        !same(e, 4.363509553684253e-13)) {
        printf("backward: %a %a\n", r, e);
        ++failures;
    }
    {
        /* The adaptive entry point from C: the documented initializer, a
         * line (exact), the status codes and their strings. */
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        int status;
        o.order = 1;
        o.lower = 0.0;
        status = kvt_deriv_adaptive(&f, 0.5, &o, &r, &e);
        if (status != KVT_DERIV_OK || !same(r, 3.0) || !(e >= 0.0 && e < 1e-12)) {
            printf("adaptive: %d %a %a\n", status, r, e);
            ++failures;
        }
        status = kvt_deriv_adaptive(&f, 0.5, NULL, &r, &e);
        if (status != KVT_DERIV_OK || !same(r, 3.0)) {
            printf("adaptive, NULL options: %d %a %a\n", status, r, e);
            ++failures;
        }
        o.order = KVT_DERIV_MAX_ORDER + 1;
        status = kvt_deriv_adaptive(&f, 0.5, &o, &r, &e);
        if (status != KVT_DERIV_EINVAL || r == r || e == e || kvt_deriv_strerror(status) == NULL) {
            printf("adaptive, bad order: %d %a %a\n", status, r, e);
            ++failures;
        }
    }
    {
        /* The complex step from C: double _Complex through the record; the
         * cubic's result is exact at x = 3. */
        kvt_complex_function g;
        int status;
        g.function = cubic;
        g.params = NULL;
        status = kvt_deriv_complex_step(&g, 3.0, NULL, &r, &e);
        if (status != KVT_DERIV_OK || !same(r, 25.0) || !(e > 0.0 && e < 1e-12)) {
            printf("complex step: %d %a %a\n", status, r, e);
            ++failures;
        }
    }
    {
        /* The multivariate layer from C: the work-size query, a Jacobian
         * with per-variable bounds, the central method. */
        kvt_multifunction g;
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        double x[2] = {1.0, 0.0}, J[4], E[4], work[256];
        const double lower[2] = {0.0, 0.0}, upper[2] = {2.0, 1.0};
        size_t need;
        int status;
        g.function = linear2;
        g.batch = NULL;
        g.n = 2;
        g.m = 2;
        g.params = NULL;
        o.lower_bounds = lower;
        o.upper_bounds = upper;
        o.method = KVT_DERIV_METHOD_CENTRAL;
        need = kvt_deriv_jacobian_work_size(&g, &o);
        status = need <= 256 ? kvt_deriv_jacobian(&g, x, &o, J, E, work, need) : -1;
        if (status != KVT_DERIV_OK || !same(J[0], 2.0) || !same(J[1], -1.0) || !same(J[2], 0.0) ||
            !same(J[3], 3.0)) {
            printf("jacobian: %d %a %a %a %a\n", status, J[0], J[1], J[2], J[3]);
            ++failures;
        }
    }
    {
        /* The checker from C: the same linear map with one entry wrong. */
        kvt_multifunction g;
        kvt_deriv_check report;
        kvt_deriv_check_entry entries[4];
        const double x[2] = {1.0, 0.5}, J[4] = {2.0, -1.0, 0.0, 3.001};
        double work[512];
        size_t need;
        g.function = linear2;
        g.batch = NULL;
        g.n = 2;
        g.m = 2;
        g.params = NULL;
        need = kvt_deriv_check_jacobian_work_size(&g, NULL);
        if (need > 512 || kvt_deriv_check_jacobian(&g, x, J, NULL, &report, entries, work, need) != KVT_DERIV_OK ||
            report.verdict != KVT_DERIV_CHECK_WRONG || report.wrong != 1 || report.worst_row != 1 ||
            report.worst_column != 1 || entries[3].verdict != KVT_DERIV_CHECK_WRONG) {
            printf("check: verdict %d, %d wrong\n", report.verdict, (int)report.wrong);
            ++failures;
        }
    }
    {
        /* The batch form from C: the same bits as the scalar call. */
        kvt_batch_function g;
        const double xs[2] = {1.0, -3.0}, hs[2] = {0.5, 0.5};
        double rb[2], eb[2], work[26];
        g.function = affine_batch;
        g.params = NULL;
        if (kvt_deriv_batch_work_size(2) > 26 ||
            kvt_deriv_central_batch(&g, 2, xs, hs, rb, eb, work, 26) != KVT_DERIV_OK || !same(rb[0], 3.0) ||
            !same(eb[0], 61.5 * 0x1p-52)) {
            printf("central batch: %a %a\n", rb[0], eb[0]);
            ++failures;
        }
    }
    printf("%s\n", failures ? "FAIL" : "ok");
    return failures != 0;
}

// SPDX-License-Identifier: MIT
/*
 * embedded.cpp - the adaptive method's first stage: a short sequence of
 * difference quotients at halving steps, extrapolated with fixed weights,
 * that carries its own error estimate (the idea of embedded Runge-Kutta
 * pairs, applied to Richardson's extrapolation), and the test that decides
 * whether that estimate can be trusted without the full search.
 *
 * Every line is one IEEE double operation, rounded to nearest, in the order
 * written (internal.hpp refuses builds that would change this).
 */

#include "internal.hpp"

namespace {

using kvt_internal::magnitude;

/* Richardson's extrapolation of L quotients D_0 .. D_{L-1} at steps
 * h, h/2, .., h/2^(L-1), written out as one weighted sum per entry: the
 * weights of the top entry of the Neville tableau on the quotients (exact
 * rationals, correctly rounded).  They carry the samples' rounding to the
 * estimate (sum |c_j| N_j); the estimate itself is formed in Neville's
 * form below.  Central quotients expand in h^2, one-sided ones in h. */

/* Central (in h^2), three quotients: order 6. */
const double central3[3] = {
    0x1.6c16c16c16c17p-6,  /* 1/45     */
    -0x1.c71c71c71c71cp-2, /* -4/9     */
    0x1.6c16c16c16c17p+0,  /* 64/45    */
};
/* Central, four quotients: order 8. */
const double central4[4] = {
    -0x1.71de3a556c734p-12, /* -1/2835   */
    0x1.e573ac901e574p-6,   /* 4/135     */
    -0x1.e573ac901e574p-2,  /* -64/135   */
    0x1.71de3a556c734p+0,   /* 4096/2835 */
};
/* One-sided (in h), five quotients: order 5. */
const double one_sided5[5] = {
    0x1.a01a01a01a01ap-9,  /* 1/315     */
    -0x1.8618618618618p-4, /* -2/21     */
    0x1.c71c71c71c71cp-1,  /* 8/9       */
    -0x1.8618618618618p+1, /* -64/21    */
    0x1.a01a01a01a01ap+1,  /* 1024/315  */
};
/* One-sided, six quotients: order 6. */
const double one_sided6[6] = {
    -0x1.ad863339e94c0p-14, /* -1/9765    */
    0x1.a01a01a01a01ap-8,   /* 2/315      */
    -0x1.0410410410410p-3,  /* -8/63      */
    0x1.0410410410410p+0,   /* 64/63      */
    -0x1.a01a01a01a01ap+1,  /* -1024/315  */
    0x1.ad863339e94c0p+1,   /* 32768/9765 */
};

constexpr int central_levels = 4;
constexpr int one_sided_levels = 6;

const double at_rounding = 0x1p+2;     /* 4: a difference within 4 roundings is rounding */
const double accept_margin = 0x1p+1;   /* 2: the default accepts a change within twice the rounding */
const double central_low = 0x1p+1;     /* 2:   successive differences of central quotients shrink */
const double central_high = 0x1p+3;    /* 8:   by a factor in [2, 8] (4 expected)                 */
const double one_sided_low = 0x1.5555555555555p+0; /* 1.3333333333333333 = 4/3: one-sided, in  */
const double one_sided_high = 0x1.8p+1;             /* 3:                             [4/3, 3] */

/* The extrapolation of D[0 .. n-1] in Neville's form (t[i] = t[i+1] +
 * (t[i+1] - t[i]) / (2^(p j) - 1), column j): its top entry, and the two
 * entries of the column below it (from the longer and the shorter steps).
 * Exact where the quotients are exactly a polynomial of low degree in the
 * step, as a weighted sum with rounded weights is not. */
void neville_top(const double *D, int n, int p, double *top, double *longer, double *shorter)
{
    double t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i)
        t[i] = D[i];
    for (int j = 1; j < n; ++j) {
        const double c = kvt_internal::richardson[p * j - 1];
        if (j == n - 1) {
            *longer = t[0];
            *shorter = t[1];
        }
        for (int i = 0; i + j < n; ++i)
            t[i] = t[i + 1] + (t[i + 1] - t[i]) * c;
    }
    *top = t[0];
}

/* sum |c[i]| v[i], i = 0 .. n-1, in that order. */
double dot_abs(const double *c, const double *v, int n)
{
    double s = 0;
    for (int i = 0; i < n; ++i)
        s = s + magnitude(c[i]) * v[i];
    return s;
}

double max2(double a, double b)
{
    return a > b ? a : b;
}

} // namespace

namespace kvt_internal {

int embedded_levels(int direction)
{
    return direction == 0 ? central_levels : one_sided_levels;
}

int embedded_range(int direction, const double *D, const double *N, int n)
{
    const double low = direction == 0 ? central_low : one_sided_low;
    const double high = direction == 0 ? central_high : one_sided_high;
    /* The asymptotic range: successive differences of the quotients shrink
     * with one sign by about 2^p (p = 2 central, 1 one-sided), as the
     * leading term of the expansion predicts, for the first pair at least;
     * once a difference falls to the quotients' rounding, every later one
     * stays there.  A difference exactly 0 is no evidence of convergence
     * (values on a grid, f linear between kinks): refused.  Each pair is
     * judged once both of its differences are there, so that what fails
     * on the first quotients fails on them all. */
    bool ratio_seen = false, settled = false;
    for (int j = 0; j + 1 < n; ++j) {
        if (!is_finite(D[j + 1]) || !is_finite(N[j + 1]) || !is_finite(D[j]) || !is_finite(N[j]))
            return 0;
        const double d = D[j] - D[j + 1];
        if (equal(d, 0.0))
            return 0;
        const bool small = magnitude(d) <= at_rounding * (N[j] + N[j + 1]);
        if (settled && !small)
            return 0;
        if (small) {
            if (j == 0)
                return 0;  /* no difference above rounding: nothing shows the range */
            settled = true;
            continue;
        }
        if (j + 2 < n) {
            const double e = D[j + 1] - D[j + 2];
            const bool next_small = magnitude(e) <= at_rounding * (N[j + 1] + N[j + 2]);
            if (next_small)
                continue;  /* judged as the next difference */
            if ((d > 0) != (e > 0))
                return 0;
            const double md = magnitude(d), me = magnitude(e);
            if (!(md >= low * me && md <= high * me))
                return 0;
            ratio_seen = true;
        }
    }
    return ratio_seen ? 2 : 1;
}

int embedded_estimate(int direction, const double *D, const double *N, double tol_abs, double tol_rel,
                      double *value, double *error, double *floor)
{
    const int L = embedded_levels(direction);
    const double *top = direction == 0 ? central4 : one_sided6;
    const double *sub = direction == 0 ? central3 : one_sided5;

    /* (Finite quotients, checked there.) */
    if (embedded_range(direction, D, N, L) != 2)
        return -1;

    /* The top entry, and the same order less one from the shorter and
     * from the longer steps; the weights below carry the rounding. */
    double T = 0, Ta = 0, Tb = 0;
    neville_top(D, L, direction == 0 ? 2 : 1, &T, &Tb, &Ta);
    const double rounding = dot_abs(top, N, L);
    /* The rounding of the two lower entries, the larger. */
    const double rounding_sub = max2(dot_abs(sub, N + 1, L - 1), dot_abs(sub, N, L - 1));
    const double change = max2(magnitude(T - Ta), magnitude(T - Tb));
    *value = T;
    *error = change + rounding;
    *floor = rounding;
    if (!is_finite(*value) || !is_finite(*error))
        return -1;

    const bool tol = tol_abs > 0 || tol_rel > 0;
    if (tol)
        return *error <= max2(tol_abs, tol_rel * magnitude(T)) ? 1 : 0;
    /* As accurate as double allows: the last extrapolation changed the
     * estimate by no more than the rounding of the entries it compares. */
    return change <= accept_margin * (rounding + rounding_sub) ? 1 : 0;
}

} // namespace kvt_internal

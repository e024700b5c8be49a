// SPDX-License-Identifier: MIT
/*
 * check.cpp - checking a caller's Jacobian or gradient against the
 * numerical one, entry by entry, on the evidence of the numerical error.
 *
 * The numerical Jacobian comes from kvt_deriv_jacobian, its adaptive
 * searches without their first stage (jacobian_searched); an entry is wrong
 * when |analytic - numerical| > 16 error + 2^-40 max(|analytic|, |numerical|)
 * (see kvt_deriv.h).  An entry that rule accepts only because its error is
 * loose gets a second look along its column: six samples at x +- k h,
 * k = 1, 2, 3, at a power-of-two h near an eighth of the variable's scale;
 * where they are linear, the slope's error is that of the samples' rounding
 * only.  The work array holds the Jacobian's own work, then the
 * numerical values and their errors, the scales, and the second look's
 * points and values.
 */

#include "internal.hpp"

#include <limits>

namespace {

using kvt_internal::equal;
using kvt_internal::is_finite;
using kvt_internal::magnitude;

const double qnan = std::numeric_limits<double>::quiet_NaN();
const double error_multiple = 0x1p+4;      /* 16: how far the numerical error estimate is trusted */
const double analytic_rounding = 0x1p-40;  /* 9.094947017729282e-13: 4096 ulps of the larger value */
/* An accepted entry whose allowed distance exceeds this share of its size
 * (1.1641532182693481e-10) gets a second look. */
const double loose = 0x1p-33;
/* The rounding a second look allows each sample: 16 ulps of the largest
 * sample of its row (3.552713678800501e-15). */
const double sample_rounding = 0x1p-48;
/* The second look's samples, at x +- k h for k = 1, 2, 3. */
constexpr std::size_t look_samples = 6;
/* The bound a second look takes on a sample's rounding, as a multiple of
 * the bends of its odd differences and of the noise the caller gives. */
const double noise_multiple = 0x1p+2;  /* 4 */
/* Tries of the second look's step, each a quarter of the last, until every
 * sample is exact and inside the bounds. */
constexpr int look_tries = 8;
constexpr std::size_t size_max = static_cast<std::size_t>(-1);

std::size_t values(const kvt_multifunction *f)
{
    if (!f || f->n == 0 || f->m == 0 || f->n > size_max / f->m)
        return 0;
    return f->n * f->m;
}

std::size_t query(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    const std::size_t nm = values(f);
    if (nm == 0)
        return 0;
    const std::size_t own = kvt_deriv_jacobian_work_size(f, options);
    if (own == size_max || f->n > size_max / 8 - f->m || nm > (size_max - own - 7 * f->n - 6 * f->m) / 2)
        return size_max;
    return own + 2 * nm + f->n + look_samples * (f->n + f->m);
}

/* The larger of |a| and |d|: the size an entry's allowance is measured by. */
double larger(double a, double d)
{
    return magnitude(a) > magnitude(d) ? magnitude(a) : magnitude(d);
}

/* The rule: the largest distance accepted between the caller's value a and
 * the numerical d of error e. */
double allowance(double a, double d, double e)
{
    return error_multiple * e + analytic_rounding * larger(a, d);
}

/* The entry the first look accepts only because its error is loose: a
 * broken value could hide there, and a second look can tell. */
bool second_look_wanted(double a, double d, double e)
{
    if (!is_finite(a) || !is_finite(d) || !is_finite(e))
        return false;
    const double big = larger(a, d), allowed = allowance(a, d, e), mismatch = magnitude(a - d);
    return mismatch <= allowed && mismatch > analytic_rounding * big && allowed > loose * big;
}

/* The second look at column j: samples of f at x +- k h e_j (k = 1, 2, 3)
 * for a power-of-two h, the largest of an eighth of the variable's scale
 * (rounded down to a power of two; the samples stay within 3/8 of the scale
 * of x) and its quarters whose samples are all exact and inside the
 * bounds.  For each wanted entry of the column, from the odd differences
 * A_k = f(x + k h) - f(x - k h): the slope A_1 / 2h, and the bends
 * B_2 = A_2 - 2 A_1, B_3 = A_3 - A_2 - A_1, both 0 where the odd part of f
 * along the line is linear.  With every sample rounded by at most U, the
 * slope is off by at most U / h from the rounding and (B_2 + 6 U) / 12h
 * from a cubic part (a quintic part as well: (8 B_2 - B_3) / 60h from the
 * two bends), so U / h + (B_2 + 6 U) / 12h <= 2 U / h once U >= 4 max(|B_2|,
 * |B_3|); U is the largest of that, 16 ulps of the row's largest sample and
 * 4 times the noise the caller gives.  The error taken is 2 U / h plus an
 * ulp of the slope: where f is linear along the line, the error of its
 * rounding only; elsewhere far above the first look's, which is kept.  The
 * slope replaces the first look's value when its error is smaller and the
 * two agree within what the first look allows.  Returns the evaluations
 * made (0 when no step fits). */
long second_look(const kvt_multifunction *f, const double *x, const kvt_deriv_options &o, std::size_t j,
                 const double *jacobian, double *numerical, double *error, double *points, double *values)
{
    const std::size_t n = f->n, m = f->m;
    const double xj = x[j];
    const double s = o.scales && o.scales[j] > 0 ? o.scales[j]
                     : !o.scales && o.scale > 0  ? o.scale
                     : magnitude(xj) > 1         ? magnitude(xj)
                                                 : 1.0;
    const double lo = o.lower_bounds ? o.lower_bounds[j] : o.lower;
    const double hi = o.upper_bounds ? o.upper_bounds[j] : o.upper;
    double h = kvt_internal::pow2_floor(s) * 0.125;
    bool found = false;
    for (int t = 0; t < look_tries && h >= DBL_MIN; ++t, h *= 0.25) {
        found = true;
        for (int k = 1; k <= 3 && found; ++k) {
            const double kh = k * h;
            const double up = xj + kh, down = xj - kh;
            found = equal(up - xj, kh) && equal(xj - down, kh) && down >= lo && up <= hi;
        }
        if (found)
            break;
    }
    if (!found)
        return 0;
    /* Sample k (1, 2, 3 up, then down) at points + i n, its values at values + i m. */
    for (std::size_t i = 0; i < look_samples; ++i) {
        const double kh = static_cast<double>(i % 3 + 1) * h;
        for (std::size_t q = 0; q < n; ++q)
            points[i * n + q] = x[q];
        points[i * n + j] = i < 3 ? xj + kh : xj - kh;
    }
    if (f->batch) {
        f->batch(look_samples, points, values, f->params);
    } else {
        for (std::size_t i = 0; i < look_samples; ++i)
            f->function(points + i * n, values + i * m, f->params);
    }
    for (std::size_t r = 0; r < m; ++r) {
        const std::size_t at = r * n + j;
        if (!second_look_wanted(jacobian[at], numerical[at], error[at]))
            continue;
        double largest = 0;
        for (std::size_t i = 0; i < look_samples; ++i)
            largest = magnitude(values[i * m + r]) > largest ? magnitude(values[i * m + r]) : largest;
        const double a1 = values[r] - values[3 * m + r], a2 = values[m + r] - values[4 * m + r],
                     a3 = values[2 * m + r] - values[5 * m + r];
        /* The bends: 0 where the odd part is linear. */
        const double b2 = magnitude(a2 - a1 - a1), b3 = magnitude(a3 - a2 - a1);
        double u = sample_rounding * largest;
        const double told = noise_multiple * (o.noise_abs + o.noise_rel * largest);
        const double bent = noise_multiple * (b2 > b3 ? b2 : b3);
        u = told > u ? told : u;
        u = bent > u ? bent : u;
        const double slope = a1 / (h + h);
        const double e2 = (u + u) / h + kvt_internal::eps * magnitude(slope);
        const double d = numerical[at];
        if (!is_finite(e2) || !(magnitude(slope - d) <= allowance(slope, d, error[at])) || !(e2 < error[at]))
            continue;
        numerical[at] = slope;
        error[at] = e2;
    }
    return static_cast<long>(look_samples);
}

void undecided_report(kvt_deriv_check *report, int status)
{
    report->verdict = KVT_DERIV_CHECK_UNDECIDED;
    report->status = status;
    report->wrong = 0;
    report->undecided = 0;
    report->worst_row = 0;
    report->worst_column = 0;
    report->worst_ratio = qnan;
}

int check(const kvt_multifunction *f, const double *x, const double *jacobian, const kvt_deriv_options *options,
          kvt_deriv_check *report, kvt_deriv_check_entry *entries, double *work, std::size_t work_size,
          bool gradient)
{
    const std::size_t nm = values(f);
    const std::size_t need = query(f, options);
    const bool ok = report && nm && jacobian && (!gradient || f->m == 1) && need != size_max &&
                    work_size >= need && work;
    if (!ok) {
        /* The argument at fault, for options->report as every entry point
         * writes it (kvt_deriv_jacobian names the rest below). */
        const int bad = !f || !(f->function || f->batch)         ? KVT_DERIV_ARG_FUNCTION
                        : nm == 0 || (gradient && f->m != 1)     ? KVT_DERIV_ARG_SHAPE
                        : !jacobian                              ? KVT_DERIV_ARG_VECTOR
                        : !report                                ? KVT_DERIV_ARG_OUTPUT
                        : need == size_max                       ? KVT_DERIV_ARG_SHAPE
                                                                 : KVT_DERIV_ARG_WORK;
        kvt_internal::report_invalid(kvt_internal::resolve_options(options), bad, 0);
        if (report)
            undecided_report(report, KVT_DERIV_EINVAL);
        if (entries)
            for (std::size_t i = 0; i < nm; ++i)
                entries[i] = kvt_deriv_check_entry{qnan, qnan, qnan, qnan, qnan, qnan, KVT_DERIV_CHECK_UNDECIDED};
        return KVT_DERIV_EINVAL;
    }
    const std::size_t own = need - 2 * nm - f->n - look_samples * (f->n + f->m);
    double *numerical = work + own, *error = numerical + nm, *scales = error + nm;
    double *points = scales + f->n, *values = points + look_samples * f->n;
    /* Without scales, each variable's own size is its scale: a check runs at
     * a typical point, and a small variable must not be sampled at steps far
     * beyond its size (where a fast component of f is invisible). */
    kvt_deriv_options o = kvt_internal::resolve_options(options);
    if (!o.scales && !(o.scale > 0) && x) {
        for (std::size_t j = 0; j < f->n; ++j) {
            const double a = magnitude(x[j]);
            scales[j] = a > 0 && is_finite(a) ? a : 1.0;
        }
        o.scales = scales;
    }
    const int status = kvt_internal::jacobian_searched(f, x, &o, numerical, error, work, own);
    if (status == KVT_DERIV_EINVAL) {
        undecided_report(report, status);
        if (entries)
            for (std::size_t i = 0; i < nm; ++i)
                entries[i] =
                    kvt_deriv_check_entry{jacobian[i], qnan, qnan, qnan, qnan, qnan, KVT_DERIV_CHECK_UNDECIDED};
        return status;
    }
    long looked = 0;
    /* A look is a search of six evaluations along one variable: a budget
     * per search below that leaves it out. */
    const bool may_look = o.max_evaluations == 0 || o.max_evaluations >= static_cast<int>(look_samples);
    for (std::size_t j = 0; j < f->n && may_look; ++j) {
        bool wanted = false;
        for (std::size_t r = 0; r < f->m && !wanted; ++r)
            wanted = second_look_wanted(jacobian[r * f->n + j], numerical[r * f->n + j], error[r * f->n + j]);
        if (wanted)
            looked += second_look(f, x, o, j, jacobian, numerical, error, points, values);
    }
    if (o.report && looked)
        o.report->evaluations += looked;
    std::size_t wrong = 0, undecided = 0, worst = 0;
    double worst_ratio = -1;
    for (std::size_t i = 0; i < nm; ++i) {
        const double a = jacobian[i], d = numerical[i], e = error[i];
        const double allowed = allowance(a, d, e);
        const double mismatch = magnitude(a - d);
        int verdict;
        if (!is_finite(d) || !is_finite(e) || !is_finite(allowed)) {
            verdict = KVT_DERIV_CHECK_UNDECIDED;
            ++undecided;
        } else if (!(mismatch <= allowed)) {  /* a NaN analytic value is wrong */
            verdict = KVT_DERIV_CHECK_WRONG;
            ++wrong;
        } else {
            verdict = KVT_DERIV_CHECK_OK;
        }
        double ratio = qnan;
        if (verdict != KVT_DERIV_CHECK_UNDECIDED) {
            if (allowed > 0)
                ratio = mismatch / allowed;
            else
                ratio = mismatch > 0 ? std::numeric_limits<double>::infinity() : 0.0;
            if (!(ratio >= 0))  /* a NaN analytic value */
                ratio = std::numeric_limits<double>::infinity();
            if (ratio > worst_ratio) {
                worst_ratio = ratio;
                worst = i;
            }
        }
        if (entries)
            entries[i] = kvt_deriv_check_entry{a, d, e, mismatch, allowed, ratio, verdict};
    }
    report->status = status;
    report->wrong = wrong;
    report->undecided = undecided;
    report->verdict = wrong ? KVT_DERIV_CHECK_WRONG : (undecided ? KVT_DERIV_CHECK_UNDECIDED : KVT_DERIV_CHECK_OK);
    report->worst_row = worst_ratio >= 0 ? worst / f->n : 0;
    report->worst_column = worst_ratio >= 0 ? worst % f->n : 0;
    report->worst_ratio = worst_ratio >= 0 ? worst_ratio : qnan;
    return status;
}

} // namespace

extern "C" {

std::size_t kvt_deriv_check_jacobian_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    return query(f, options);
}

int kvt_deriv_check_jacobian(const kvt_multifunction *f, const double *x, const double *jacobian,
                             const kvt_deriv_options *options, kvt_deriv_check *report,
                             kvt_deriv_check_entry *entries, double *work, std::size_t work_size)
{
    return check(f, x, jacobian, options, report, entries, work, work_size, false);
}

std::size_t kvt_deriv_check_gradient_work_size(const kvt_multifunction *f, const kvt_deriv_options *options)
{
    return query(f, options);
}

int kvt_deriv_check_gradient(const kvt_multifunction *f, const double *x, const double *gradient,
                             const kvt_deriv_options *options, kvt_deriv_check *report,
                             kvt_deriv_check_entry *entries, double *work, std::size_t work_size)
{
    return check(f, x, gradient, options, report, entries, work, work_size, true);
}

} /* extern "C" */

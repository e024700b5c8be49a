// SPDX-License-Identifier: MIT
/*
 * check.cpp - checking a caller's Jacobian or gradient against the
 * numerical one, entry by entry, on the evidence of the numerical error.
 *
 * The numerical Jacobian comes from kvt_deriv_jacobian; an entry is wrong
 * when |analytic - numerical| > 16 error + 2^-40 max(|analytic|, |numerical|)
 * (see kvt_deriv.h).  The work array holds the Jacobian's own work, then
 * the numerical values and their errors.
 */

#include "internal.hpp"

#include <limits>

namespace {

using kvt_internal::is_finite;
using kvt_internal::magnitude;

const double qnan = std::numeric_limits<double>::quiet_NaN();
const double error_multiple = 0x1p+4;      /* 16: how far the numerical error estimate is trusted */
const double analytic_rounding = 0x1p-40;  /* 9.094947017729282e-13: 4096 ulps of the larger value */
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
    if (own == size_max || nm > (size_max - own - f->n) / 2)
        return size_max;
    return own + 2 * nm + f->n;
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
    const std::size_t own = need - 2 * nm - f->n;
    double *numerical = work + own, *error = numerical + nm, *scales = error + nm;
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
    const int status = kvt_deriv_jacobian(f, x, &o, numerical, error, work, own);
    if (status == KVT_DERIV_EINVAL) {
        undecided_report(report, status);
        if (entries)
            for (std::size_t i = 0; i < nm; ++i)
                entries[i] =
                    kvt_deriv_check_entry{jacobian[i], qnan, qnan, qnan, qnan, qnan, KVT_DERIV_CHECK_UNDECIDED};
        return status;
    }
    std::size_t wrong = 0, undecided = 0, worst = 0;
    double worst_ratio = -1;
    for (std::size_t i = 0; i < nm; ++i) {
        const double a = jacobian[i], d = numerical[i], e = error[i];
        const double big = magnitude(a) > magnitude(d) ? magnitude(a) : magnitude(d);
        const double allowed = error_multiple * e + analytic_rounding * big;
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

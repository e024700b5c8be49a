// kvt_deriv.hpp - the C++17 face of kvt_deriv: any callable, no record, no void *.
//
//     auto [value, abserr] = kvt::deriv_central([&](double t) { return std::sin(a * t); }, x, h);
//
// Each function adapts the callable to a kvt_function record that lives on
// the stack and calls the matching C entry point, so the results are the
// same bits as kvt_deriv_central / _forward / _backward on the same function,
// and all arithmetic stays in the compiled library: a caller's flags cannot
// change it.  The callable is referred to, never copied or moved; nothing is
// allocated.
//
// Error model (see kvt_deriv.h for the details): abserr is the sum of a
// truncation part (the distance between the rule's high- and low-order
// estimates) and a rounding part (2^-52 per unit of magnitude of the samples,
// over |h|, plus a term eps*|x|*r_max that is not divided by h).  It is an
// estimate, not a bound: it can understate the error when |x| is large
// against h, or when the function is not smooth on the sampled interval.
//
// Exceptions thrown by the callable propagate to the caller unchanged, and no
// further evaluation is made; the library is built with unwind tables so
// that this works through its C frames.  Non-finite values behave as in the C
// interface: NaN and infinities flow through IEEE arithmetic to the result.
#ifndef KVT_DERIV_HPP
#define KVT_DERIV_HPP

#include <cfloat>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <type_traits>

#include "kvt_deriv.h"

namespace kvt {

/// An estimate of f'(x) and of its absolute error; `auto [value, abserr] = ...`.
struct deriv_result {
    double value;   ///< the derivative estimate
    double abserr;  ///< the estimated absolute error (>= 0, or NaN)
};

namespace detail {

template <class F>
inline constexpr bool is_real_function_v = std::is_invocable_r_v<double, F &, double>;

// Calls the callable behind params; Fn may be const-qualified.
template <class Fn>
double trampoline(double t, void *params)
{
    return static_cast<double>(std::invoke(*static_cast<Fn *>(params), t));
}

using c_entry = int (*)(const kvt_function *, double, double, double *, double *);

template <class F>
deriv_result call(c_entry entry, F &f, double x, double h)
{
    if constexpr (!is_real_function_v<F>) {
        static_assert(is_real_function_v<F>,
                      "kvt::deriv_*: the function must be callable as double(double)");
        return deriv_result{};
    } else if constexpr (std::is_function_v<F>) {
        // A function named directly: go through a pointer to it, since a
        // function cannot travel as a void *.
        F *pointer = &f;
        return call(entry, pointer, x, h);
    } else {
        const kvt_function record = {
            &trampoline<F>,
            const_cast<void *>(static_cast<const volatile void *>(std::addressof(f)))};
        deriv_result r;
        entry(&record, x, h, &r.value, &r.abserr);
        return r;
    }
}

} // namespace detail

/// Default steps, chosen from the accuracy battery (docs/accuracy.md): the
/// power of two h = 2^(e + k), where 2^e <= max(|x|, 1) < 2^(e+1), with
/// k = default_step_exponent_central or _one_sided.  ilogb and ldexp are
/// exact, so the step has the same bits under any compiler and flags, and
/// h/2, h/4 and 3h/4 are exact too.  For a non-finite x the step is 2^k (the
/// estimate is NaN whatever the step).
inline constexpr int default_step_exponent_central = -20;
inline constexpr int default_step_exponent_one_sided = -18;

namespace detail {
inline double default_step(double x, int k) noexcept
{
    const double m = std::fabs(x);
    const int e = (m > 1.0 && m <= DBL_MAX) ? std::ilogb(m) : 0;
    return std::ldexp(1.0, e + k);
}
} // namespace detail

/// The step deriv_central(f, x) uses.
inline double default_step_central(double x) noexcept
{
    return detail::default_step(x, default_step_exponent_central);
}

/// The step deriv_forward(f, x) and deriv_backward(f, x) use.
inline double default_step_one_sided(double x) noexcept
{
    return detail::default_step(x, default_step_exponent_one_sided);
}

/// Central difference with one step refinement; samples x +- h and x +- h/2.
/// 4 or 8 evaluations of f.  See kvt_deriv_central.
template <class F>
deriv_result deriv_central(F &&f, double x, double h)
{
    return detail::call(&kvt_deriv_central, f, x, h);
}

/// One-sided difference on the side h points to; samples x + h/4 ... x + h.
/// 4 or 8 evaluations of f.  See kvt_deriv_forward.
template <class F>
deriv_result deriv_forward(F &&f, double x, double h)
{
    return detail::call(&kvt_deriv_forward, f, x, h);
}

/// One-sided difference on the side opposite h: deriv_forward(f, x, -h).
/// 4 or 8 evaluations of f.  See kvt_deriv_backward.
template <class F>
deriv_result deriv_backward(F &&f, double x, double h)
{
    return detail::call(&kvt_deriv_backward, f, x, h);
}

/// The same with the default step: deriv_central(f, x, default_step_central(x)).
template <class F>
deriv_result deriv_central(F &&f, double x)
{
    return detail::call(&kvt_deriv_central, f, x, default_step_central(x));
}

/// The same with the default step: deriv_forward(f, x, default_step_one_sided(x)).
template <class F>
deriv_result deriv_forward(F &&f, double x)
{
    return detail::call(&kvt_deriv_forward, f, x, default_step_one_sided(x));
}

/// The same with the default step: deriv_backward(f, x, default_step_one_sided(x)).
template <class F>
deriv_result deriv_backward(F &&f, double x)
{
    return detail::call(&kvt_deriv_backward, f, x, default_step_one_sided(x));
}

/// What kvt::derivative returns: the estimate, its estimated absolute error,
/// how many times f was evaluated, and the status (KVT_DERIV_OK, _EINVAL,
/// _ETOL or _EDOMAIN; kvt_deriv_strerror names it).
struct derivative_result {
    double value;     ///< the estimate (NaN with _EINVAL or _EDOMAIN)
    double abserr;    ///< estimated absolute error: >= 0, +inf when no convergence was seen
    int evaluations;  ///< evaluations of f made by this call
    int status;       ///< KVT_DERIV_OK, KVT_DERIV_EINVAL, KVT_DERIV_ETOL or KVT_DERIV_EDOMAIN

    /// status == KVT_DERIV_OK.
    explicit operator bool() const noexcept { return status == KVT_DERIV_OK; }
};

/// The defaults of kvt_deriv_adaptive, as a value to modify:
/// `auto o = kvt::default_options(); o.order = 2;`.
inline kvt_deriv_options default_options() noexcept
{
    const kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    return o;
}

namespace detail {

template <class Fn>
struct counted {
    Fn *fn;
    int n;
};

// Calls the callable and counts the evaluation.
template <class Fn>
double counting_trampoline(double t, void *params)
{
    auto *c = static_cast<counted<Fn> *>(params);
    ++c->n;
    return static_cast<double>(std::invoke(*c->fn, t));
}

template <class F>
derivative_result adaptive(F &f, double x, const kvt_deriv_options *options)
{
    if constexpr (!is_real_function_v<F>) {
        static_assert(is_real_function_v<F>,
                      "kvt::derivative: the function must be callable as double(double)");
        return derivative_result{};
    } else if constexpr (std::is_function_v<F>) {
        F *pointer = &f;
        return adaptive(pointer, x, options);
    } else {
        counted<F> c{std::addressof(f), 0};
        const kvt_function record = {&counting_trampoline<F>, &c};
        derivative_result r;
        r.status = kvt_deriv_adaptive(&record, x, options, &r.value, &r.abserr);
        r.evaluations = c.n;
        return r;
    }
}

} // namespace detail

/// The first derivative of f at x by the adaptive method, with the defaults
/// (central, automatic step, as accurate as the default budget allows).
/// Same bits as kvt_deriv_adaptive(&record, x, NULL, ...).  An exception
/// thrown by f propagates unchanged; no evaluation follows it.
template <class F>
derivative_result derivative(F &&f, double x)
{
    return detail::adaptive(f, x, nullptr);
}

/// The same with options (order, direction, step, scale, bounds,
/// tolerances, budget); see kvt_deriv_options.
template <class F>
derivative_result derivative(F &&f, double x, const kvt_deriv_options &options)
{
    return detail::adaptive(f, x, &options);
}

namespace detail {

template <class F>
inline constexpr bool is_complex_function_v =
    std::is_invocable_r_v<std::complex<double>, F &, std::complex<double>>;

template <class Fn>
void complex_trampoline(const kvt_complex *z, kvt_complex *fz, void *params)
{
    auto *c = static_cast<counted<Fn> *>(params);
    ++c->n;
    *fz = static_cast<std::complex<double>>(std::invoke(*c->fn, *z));
}

template <class F>
derivative_result complex_step(F &f, double x, const kvt_deriv_options *options)
{
    if constexpr (!is_complex_function_v<F>) {
        static_assert(is_complex_function_v<F>,
                      "kvt::derivative_complex: the function must be callable as "
                      "std::complex<double>(std::complex<double>)");
        return derivative_result{};
    } else if constexpr (std::is_function_v<F>) {
        F *pointer = &f;
        return complex_step(pointer, x, options);
    } else {
        counted<F> c{std::addressof(f), 0};
        const kvt_complex_function record = {&complex_trampoline<F>, &c};
        derivative_result r;
        r.status = kvt_deriv_complex_step(&record, x, options, &r.value, &r.abserr);
        r.evaluations = c.n;
        return r;
    }
}

} // namespace detail

/// f'(x) by the complex step, Im f(x + ih) / h, from one evaluation of f at
/// a complex argument; f must be analytic (see kvt_deriv_complex_step for
/// how non-analytic code fails).  Same bits as the C entry point; an
/// exception thrown by f propagates unchanged.
template <class F>
derivative_result derivative_complex(F &&f, double x)
{
    return detail::complex_step(f, x, nullptr);
}

/// The same with options (step, scale, bounds, tolerances).
template <class F>
derivative_result derivative_complex(F &&f, double x, const kvt_deriv_options &options)
{
    return detail::complex_step(f, x, &options);
}

} // namespace kvt

#endif // KVT_DERIV_HPP

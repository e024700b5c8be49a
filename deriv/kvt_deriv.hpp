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
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "kvt_deriv.h"

namespace kvt {

/// An estimate of f'(x) and of its absolute error; `auto [value, abserr] = ...`.
struct deriv_result {
    double value;   ///< the derivative estimate
    double abserr;  ///< the estimated absolute error (>= 0, or NaN)
};

namespace detail {

// What a callable of one real variable must be: invocable with a double,
// without narrowing it (a parameter of an arithmetic type other than double
// or long double would round it, or truncate it to an integer), returning a
// floating type of at least double's precision (a float, int or bool result
// would lose the digits the difference needs).  A class-type parameter or
// result (a dual number, an expression template) is the caller's choice.
template <class T>
inline constexpr bool is_double_like_v =
    std::is_same_v<std::remove_cv_t<std::remove_reference_t<T>>, double> ||
    std::is_same_v<std::remove_cv_t<std::remove_reference_t<T>>, long double>;

// The parameter type of a callable that has exactly one (void when it
// cannot be told: a generic lambda or an overload set, which then takes
// the double itself).
template <class S>
struct param_of {
    using type = void;
};
template <class R, class A>
struct param_of<R(A)> {
    using type = A;
};
template <class R, class A>
struct param_of<R(A) noexcept> {
    using type = A;
};
template <class R, class C, class A>
struct param_of<R (C::*)(A)> {
    using type = A;
};
template <class R, class C, class A>
struct param_of<R (C::*)(A) const> {
    using type = A;
};
template <class R, class C, class A>
struct param_of<R (C::*)(A) noexcept> {
    using type = A;
};
template <class R, class C, class A>
struct param_of<R (C::*)(A) const noexcept> {
    using type = A;
};
template <class F, class = void>
struct callable_param {
    using type = void;
};
template <class F>
struct callable_param<F, std::enable_if_t<std::is_function_v<F>>> : param_of<F> {};
template <class F>
struct callable_param<F, std::enable_if_t<std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>>>
    : param_of<std::remove_pointer_t<F>> {};
template <class F>
struct callable_param<F, std::void_t<decltype(&F::operator())>> : param_of<decltype(&F::operator())> {};

template <class F>
constexpr bool narrows_argument()
{
    using A = std::remove_cv_t<std::remove_reference_t<typename callable_param<std::remove_cv_t<F>>::type>>;
    return std::is_arithmetic_v<A> && !is_double_like_v<A>;
}

template <class F>
constexpr bool weak_result()
{
    if constexpr (!std::is_invocable_v<F &, double>) {
        return false;
    } else {
        using R = std::remove_cv_t<std::remove_reference_t<std::invoke_result_t<F &, double>>>;
        return (std::is_arithmetic_v<R> && !is_double_like_v<R>) || !std::is_convertible_v<R, double>;
    }
}

template <class F>
inline constexpr bool is_real_function_v =
    std::is_invocable_r_v<double, F &, double> && !narrows_argument<F>() && !weak_result<F>();

// The compile-time message for a callable that is not one (always false).
template <class F>
constexpr bool refuse_real_function(const char *)
{
    static_assert(std::is_invocable_v<F &, double>,
                  "kvt: the function must be callable with one double (as double(double))");
    static_assert(!narrows_argument<F>(),
                  "kvt: the function's argument would be narrowed from double (an int or float parameter rounds "
                  "the abscissa); take a double, and convert inside if you mean to");
    static_assert(!weak_result<F>(),
                  "kvt: the function must return double or long double (a float, integer or bool result loses "
                  "the digits a difference needs); convert inside if you mean to");
    return false;
}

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
        static_assert(refuse_real_function<F>("kvt::deriv_*"),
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
inline constexpr int default_step_exponent_one_sided = -18; ///< k of the one-sided rules' default step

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
        static_assert(refuse_real_function<F>("kvt::derivative"),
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

// ---- Functions of many variables ------------------------------------------
//
// x is any contiguous container of doubles (std::vector, std::array, an
// Eigen vector: anything with data() and size()).  A scalar function (for
// gradient and Hessian) is callable as double(const double *) or as
// double(const X &) with X the type of x; a vector function (for Jacobian and
// directional derivative) as void(const double *x, double *fx) or
// void(const X &x, double *fx), writing m values.  These wrappers allocate
// the work array (a std::vector) and call the C entry points, so the
// results are the same bits; exceptions from f propagate.

/// Values and errors of one vector, with the status and the evaluations.
template <class V>
struct vector_result {
    V value;          ///< the estimates
    V abserr;         ///< their estimated absolute errors
    int status;       ///< KVT_DERIV_OK, _EINVAL, _ETOL or _EDOMAIN
    long evaluations; ///< evaluations of f by this call
    /// True when the status is KVT_DERIV_OK.
    explicit operator bool() const noexcept { return status == KVT_DERIV_OK; }
};

/// A row-major matrix of estimates and one of errors (Jacobian: rows = m,
/// cols = n; Hessian: n x n).
struct matrix_result {
    std::size_t rows, cols;            ///< the matrix's shape
    std::vector<double> value, abserr; ///< estimates and their errors, rows x cols, row-major
    int status;                        ///< KVT_DERIV_OK, _EINVAL, _ETOL or _EDOMAIN
    long evaluations;                  ///< evaluations of f by this call
    /// The estimate of entry (i, j).
    double operator()(std::size_t i, std::size_t j) const { return value[i * cols + j]; }
    /// The estimated absolute error of entry (i, j).
    double error(std::size_t i, std::size_t j) const { return abserr[i * cols + j]; }
    /// True when the status is KVT_DERIV_OK.
    explicit operator bool() const noexcept { return status == KVT_DERIV_OK; }
};

namespace detail {

template <class X>
struct multi_context {
    void *fn;
    X *point;  // a copy of x, for callables that take the container
    std::size_t n;
    long count;
};

template <class Fn, class X>
inline constexpr bool takes_pointer_scalar_v = std::is_invocable_r_v<double, Fn &, const double *>;
template <class Fn, class X>
inline constexpr bool takes_container_scalar_v = std::is_invocable_r_v<double, Fn &, const X &>;
template <class Fn, class X>
inline constexpr bool takes_pointer_vector_v = std::is_invocable_v<Fn &, const double *, double *>;
template <class Fn, class X>
inline constexpr bool takes_container_vector_v = std::is_invocable_v<Fn &, const X &, double *>;

template <class Fn, class X>
void scalar_point(const double *x, double *fx, void *params)
{
    auto *c = static_cast<multi_context<X> *>(params);
    ++c->count;
    Fn &fn = *static_cast<Fn *>(c->fn);
    if constexpr (takes_pointer_scalar_v<Fn, X>) {
        fx[0] = static_cast<double>(std::invoke(fn, x));
    } else {
        std::copy(x, x + c->n, std::data(*c->point));
        fx[0] = static_cast<double>(std::invoke(fn, std::as_const(*c->point)));
    }
}

template <class Fn, class X>
void vector_point(const double *x, double *fx, void *params)
{
    auto *c = static_cast<multi_context<X> *>(params);
    ++c->count;
    Fn &fn = *static_cast<Fn *>(c->fn);
    if constexpr (takes_pointer_vector_v<Fn, X>) {
        std::invoke(fn, x, fx);
    } else {
        std::copy(x, x + c->n, std::data(*c->point));
        std::invoke(fn, std::as_const(*c->point), fx);
    }
}

using multi_entry = int (*)(const kvt_multifunction *, const double *, const kvt_deriv_options *, double *,
                            double *, double *, std::size_t);
using multi_query = std::size_t (*)(const kvt_multifunction *, const kvt_deriv_options *);

template <bool Scalar, class F, class X>
kvt_multifunction record(F &f, X &point, std::size_t m, multi_context<X> &ctx)
{
    using Fn = std::remove_reference_t<F>;
    ctx = multi_context<X>{const_cast<void *>(static_cast<const volatile void *>(std::addressof(f))),
                           std::addressof(point), static_cast<std::size_t>(std::size(point)), 0};
    kvt_multifunction r{};
    if constexpr (Scalar)
        r.function = &scalar_point<Fn, X>;
    else
        r.function = &vector_point<Fn, X>;
    r.batch = nullptr;
    r.n = ctx.n;
    r.m = m;
    r.params = &ctx;
    return r;
}

template <class F, class X>
void check_scalar()
{
    static_assert(takes_pointer_scalar_v<F, X> || takes_container_scalar_v<F, X>,
                  "kvt::gradient/hessian: the function must be callable as double(const double *) or "
                  "double(const X &) with X the type of x");
}

template <class F, class X>
void check_vector()
{
    static_assert(takes_pointer_vector_v<F, X> || takes_container_vector_v<F, X>,
                  "kvt::jacobian/directional: the function must be callable as void(const double *x, double *fx) "
                  "or void(const X &x, double *fx) with X the type of x");
}

template <bool Scalar, class F, class X>
matrix_result matrix_call(multi_entry entry, multi_query query, F &f, const X &x, std::size_t m,
                          std::size_t rows, std::size_t cols, const kvt_deriv_options *options)
{
    X point = x;
    multi_context<X> ctx;
    const kvt_multifunction rec = record<Scalar>(f, point, m, ctx);
    std::vector<double> work(query(&rec, options));
    matrix_result r{rows, cols, std::vector<double>(rows * cols), std::vector<double>(rows * cols), 0, 0};
    r.status = entry(&rec, std::data(x), options, r.value.data(), r.abserr.data(), work.data(), work.size());
    r.evaluations = ctx.count;
    return r;
}

template <bool Scalar, class V, class F, class X>
vector_result<V> vector_call(multi_entry entry, multi_query query, F &f, const X &x, std::size_t m, V value,
                             const kvt_deriv_options *options)
{
    X point = x;
    multi_context<X> ctx;
    const kvt_multifunction rec = record<Scalar>(f, point, m, ctx);
    std::vector<double> work(query(&rec, options));
    vector_result<V> r{value, value, 0, 0};
    r.status = entry(&rec, std::data(x), options, std::data(r.value), std::data(r.abserr), work.data(), work.size());
    r.evaluations = ctx.count;
    return r;
}

} // namespace detail

namespace detail {
// A function named directly (an lvalue of function type) travels as a
// pointer to it; any other callable as itself.
template <class F>
decltype(auto) callable(F &f)
{
    if constexpr (std::is_function_v<F>)
        return &f;
    else
        return (f);
}
} // namespace detail

/// The gradient of a scalar f at x: a container like x of n values and errors.
template <class F, class X>
vector_result<X> gradient(F &&f, const X &x, const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_scalar<Fn, X>();
    return detail::vector_call<true, X>(&kvt_deriv_gradient, &kvt_deriv_gradient_work_size, g, x, 1, x, &options);
}

/// The Jacobian (m x n) of f: R^n -> R^m at x.
template <class F, class X>
matrix_result jacobian(F &&f, const X &x, std::size_t m, const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_vector<Fn, X>();
    const std::size_t n = static_cast<std::size_t>(std::size(x));
    return detail::matrix_call<false>(&kvt_deriv_jacobian, &kvt_deriv_jacobian_work_size, g, x, m, m, n, &options);
}

/// The Hessian (n x n, symmetric) of a scalar f at x.
template <class F, class X>
matrix_result hessian(F &&f, const X &x, const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_scalar<Fn, X>();
    const std::size_t n = static_cast<std::size_t>(std::size(x));
    return detail::matrix_call<true>(&kvt_deriv_hessian, &kvt_deriv_hessian_work_size, g, x, 1, n, n, &options);
}

/// The n second derivatives d^2 f / d x_j^2 of a scalar f at x.
template <class F, class X>
vector_result<X> hessian_diagonal(F &&f, const X &x, const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_scalar<Fn, X>();
    return detail::vector_call<true, X>(&kvt_deriv_hessian_diagonal, &kvt_deriv_hessian_diagonal_work_size, g, x,
                                        1, x, &options);
}

/// J v: the derivative of f(x + t v) at t = 0, m values.
template <class F, class X, class V>
vector_result<std::vector<double>> directional(F &&f, const X &x, const V &v, std::size_t m,
                                               const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_vector<Fn, X>();
    X point = x;
    detail::multi_context<X> ctx;
    const kvt_multifunction rec = detail::record<false>(g, point, m, ctx);
    std::vector<double> work(kvt_deriv_directional_work_size(&rec, &options));
    vector_result<std::vector<double>> r{std::vector<double>(m), std::vector<double>(m), 0, 0};
    r.status = kvt_deriv_directional(&rec, std::data(x), std::data(v), &options, r.value.data(), r.abserr.data(),
                                     work.data(), work.size());
    r.evaluations = ctx.count;
    return r;
}

// ---- Sparse Jacobians and Hessians --------------------------------------------

/// Values and errors in a sparsity pattern's layout (compressed sparse rows).
struct sparse_result {
    std::vector<double> values, abserr;  ///< one per listed entry
    int status;                          ///< KVT_DERIV_OK, _EINVAL, _ETOL or _EDOMAIN
    long evaluations;                    ///< evaluations of f by this call
    /// True when the status is KVT_DERIV_OK.
    explicit operator bool() const noexcept { return status == KVT_DERIV_OK; }
};

/// The Jacobian of f: R^n -> R^m (f as for kvt::jacobian) at the entries of
/// a pattern: row_start (m + 1) and columns (row_start[m]), any contiguous
/// containers of std::size_t.  The columns are grouped by the library.
template <class F, class X, class R, class C>
sparse_result sparse_jacobian(F &&f, const X &x, std::size_t m, const R &row_start, const C &columns,
                              const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_vector<Fn, X>();
    X point = x;
    detail::multi_context<X> ctx;
    const kvt_multifunction rec = detail::record<false>(g, point, m, ctx);
    const std::size_t nnz = static_cast<std::size_t>(std::size(columns));
    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&rec, std::data(row_start), std::data(columns),
                                                                 &options));
    sparse_result r{std::vector<double>(nnz), std::vector<double>(nnz), 0, 0};
    r.status = std::size(row_start) == m + 1
                   ? kvt_deriv_sparse_jacobian(&rec, std::data(x), &options, std::data(row_start),
                                               std::data(columns), r.values.data(), r.abserr.data(), work.data(),
                                               work.size())
                   : KVT_DERIV_EINVAL;
    r.evaluations = ctx.count;
    return r;
}

/// The Hessian of a scalar f (as for kvt::hessian) at the entries of a
/// pattern over n x n: the sparse Jacobian of a difference gradient (see
/// kvt_deriv_sparse_hessian).
template <class F, class X, class R, class C>
sparse_result sparse_hessian(F &&f, const X &x, const R &row_start, const C &columns,
                             const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_scalar<Fn, X>();
    X point = x;
    detail::multi_context<X> ctx;
    const kvt_multifunction rec = detail::record<true>(g, point, 1, ctx);
    const std::size_t nnz = static_cast<std::size_t>(std::size(columns));
    std::vector<double> work(kvt_deriv_sparse_hessian_work_size(&rec, std::data(row_start), std::data(columns),
                                                                &options));
    sparse_result r{std::vector<double>(nnz), std::vector<double>(nnz), 0, 0};
    r.status = std::size(row_start) == std::size(x) + 1
                   ? kvt_deriv_sparse_hessian(&rec, std::data(x), &options, std::data(row_start),
                                              std::data(columns), r.values.data(), r.abserr.data(), work.data(),
                                              work.size())
                   : KVT_DERIV_EINVAL;
    r.evaluations = ctx.count;
    return r;
}

// ---- Many points at once ------------------------------------------------------
//
// A vectorised callable is invocable as void(std::size_t count, const double
// *x, double *fx).  The work array is a std::vector managed here; the
// results are the bits of the scalar calls.

/// Values and errors at many points (and, from the adaptive method, each
/// point's status).
struct batch_result {
    std::vector<double> value, abserr; ///< estimates and their errors, one per point
    std::vector<int> status;  ///< kvt_derivative_batch only
    int call_status;          ///< KVT_DERIV_OK or KVT_DERIV_EINVAL
};

namespace detail {

template <class Fn>
void batch_trampoline(std::size_t count, const double *x, double *fx, void *params)
{
    std::invoke(*static_cast<Fn *>(params), count, x, fx);
}

template <class F>
inline constexpr bool is_batch_function_v = std::is_invocable_v<F &, std::size_t, const double *, double *>;

using batch_entry = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                            double *, double *, std::size_t);

template <class F, class X, class H>
batch_result fixed_batch(batch_entry entry, F &f, const X &x, const H &h)
{
    static_assert(is_batch_function_v<F>,
                  "kvt::*_batch: the function must be callable as void(std::size_t count, const double *x, "
                  "double *fx)");
    const std::size_t n = static_cast<std::size_t>(std::size(x));
    const kvt_batch_function rec = {&batch_trampoline<F>,
                                    const_cast<void *>(static_cast<const volatile void *>(std::addressof(f)))};
    std::vector<double> work(kvt_deriv_batch_work_size(n));
    batch_result r{std::vector<double>(n), std::vector<double>(n), {}, 0};
    r.call_status = std::size(h) == std::size(x)
                        ? entry(&rec, n, std::data(x), std::data(h), r.value.data(), r.abserr.data(), work.data(),
                                work.size())
                        : KVT_DERIV_EINVAL;
    return r;
}

} // namespace detail

/// kvt_deriv_central at every x[i] with step h[i] (x and h: containers of
/// the same size), through one vectorised function.
template <class F, class X, class H>
batch_result deriv_central_batch(F &&f, const X &x, const H &h)
{
    return detail::fixed_batch(&kvt_deriv_central_batch, f, x, h);
}

/// The same for kvt_deriv_forward.
template <class F, class X, class H>
batch_result deriv_forward_batch(F &&f, const X &x, const H &h)
{
    return detail::fixed_batch(&kvt_deriv_forward_batch, f, x, h);
}

/// The same for kvt_deriv_backward.
template <class F, class X, class H>
batch_result deriv_backward_batch(F &&f, const X &x, const H &h)
{
    return detail::fixed_batch(&kvt_deriv_backward_batch, f, x, h);
}

/// kvt_deriv_adaptive at every x[i], with one set of options.
template <class F, class X>
batch_result derivative_batch(F &&f, const X &x, const kvt_deriv_options &options = default_options())
{
    using Fn = std::remove_reference_t<F>;
    static_assert(detail::is_batch_function_v<Fn>,
                  "kvt::derivative_batch: the function must be callable as void(std::size_t count, const double "
                  "*x, double *fx)");
    const std::size_t n = static_cast<std::size_t>(std::size(x));
    const kvt_batch_function rec = {&detail::batch_trampoline<Fn>,
                                    const_cast<void *>(static_cast<const volatile void *>(std::addressof(f)))};
    std::vector<double> work(kvt_deriv_adaptive_batch_work_size(n, &options));
    batch_result r{std::vector<double>(n), std::vector<double>(n), std::vector<int>(n), 0};
    r.call_status = kvt_deriv_adaptive_batch(&rec, n, std::data(x), &options, r.value.data(), r.abserr.data(),
                                             r.status.data(), work.data(), work.size());
    return r;
}

// ---- Checking a hand-written gradient or Jacobian ----------------------------

/// What kvt::check_gradient and kvt::check_jacobian return: the summary
/// (verdict, status, counts, the worst entry) and every entry; prints as a
/// table of the wrong entries.
struct check_report {
    kvt_deriv_check summary; ///< verdict, status, counts and the worst entry
    std::size_t rows, cols;  ///< m and n
    std::vector<kvt_deriv_check_entry> entries;  ///< rows x cols, row-major

    /// Every entry agrees with the numerical derivative.
    bool ok() const noexcept { return summary.verdict == KVT_DERIV_CHECK_OK; }
    /// ok().
    explicit operator bool() const noexcept { return ok(); }
    /// Entry (i, j): d f_i / d x_j.
    const kvt_deriv_check_entry &operator()(std::size_t i, std::size_t j) const { return entries[i * cols + j]; }

    /// The wrong entries (and the undecided ones), one line each:
    /// row, column, analytic, numerical, error, mismatch / allowed.
    std::string table() const
    {
        std::string out;
        char line[200];
        std::snprintf(line, sizeof line, "%zu wrong, %zu undecided of %zu entries\n", summary.wrong,
                      summary.undecided, entries.size());
        out += line;
        if (summary.wrong == 0 && summary.undecided == 0)
            return out;
        std::snprintf(line, sizeof line, "%5s %6s %24s %24s %10s %10s\n", "row", "column", "analytic", "numerical",
                      "error", "ratio");
        out += line;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const kvt_deriv_check_entry &e = entries[i];
            if (e.verdict == KVT_DERIV_CHECK_OK)
                continue;
            std::snprintf(line, sizeof line, "%5zu %6zu %24.17g %24.17g %10.3g %10.3g%s\n", i / cols, i % cols,
                          e.analytic, e.numerical, e.error, e.ratio,
                          e.verdict == KVT_DERIV_CHECK_WRONG ? "" : "  (undecided)");
            out += line;
        }
        return out;
    }
};

/// Prints r.table().
inline std::ostream &operator<<(std::ostream &os, const check_report &r) { return os << r.table(); }

namespace detail {

// The analytic side: values (a container of doubles) or a callable,
// void(const double *x, double *out) or Container(const X &x).
template <class A, class X>
std::vector<double> analytic_values(A &a, const X &x, std::size_t count)
{
    std::vector<double> out(count);
    if constexpr (std::is_invocable_v<A &, const double *, double *>) {
        std::invoke(a, std::data(x), out.data());
    } else if constexpr (std::is_invocable_v<A &, const X &>) {
        const auto v = std::invoke(a, x);
        std::copy(std::data(v), std::data(v) + count, out.data());
    } else {
        std::copy(std::data(a), std::data(a) + count, out.data());
    }
    return out;
}

template <bool Scalar, class F, class A, class X>
check_report check_call(F &f, A &analytic, const X &x, std::size_t m, const kvt_deriv_options &options)
{
    X point = x;
    multi_context<X> ctx;
    const kvt_multifunction rec = record<Scalar>(f, point, m, ctx);
    const std::size_t n = static_cast<std::size_t>(std::size(x));
    const std::vector<double> a = analytic_values(analytic, x, m * n);
    std::vector<double> work(kvt_deriv_check_jacobian_work_size(&rec, &options));
    check_report r{kvt_deriv_check{}, m, n, std::vector<kvt_deriv_check_entry>(m * n)};
    kvt_deriv_check_jacobian(&rec, std::data(x), a.data(), &options, &r.summary, r.entries.data(), work.data(),
                             work.size());
    return r;
}

} // namespace detail

/// Checks a gradient of the scalar f at x: grad is the n values, or a
/// callable giving them (void(const double *x, double *g) or a container
/// from the container of x).  See kvt_deriv_check_jacobian for the rule.
template <class F, class G, class X>
check_report check_gradient(F &&f, G &&grad, const X &x, const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_scalar<Fn, X>();
    auto &&a = detail::callable(grad);
    return detail::check_call<true>(g, a, x, 1, options);
}

/// Checks the Jacobian (m x n, row-major) of f: R^n -> R^m at x: jac is the
/// m*n values, or a callable void(const double *x, double *J).
template <class F, class Jac, class X>
check_report check_jacobian(F &&f, Jac &&jac, const X &x, std::size_t m,
                            const kvt_deriv_options &options = default_options())
{
    auto &&g = detail::callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    detail::check_vector<Fn, X>();
    auto &&a = detail::callable(jac);
    return detail::check_call<false>(g, a, x, m, options);
}

} // namespace kvt

#endif // KVT_DERIV_HPP

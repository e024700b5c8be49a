// SPDX-License-Identifier: MIT
// kvt_deriv.hpp - the C++17 face of kvt_deriv: any callable, any contiguous
// range of doubles, results in owning containers, no record, no void *.
//
//     auto d = kvt::derivative([&](double t) { return std::sin(a * t); }, x);      // d.value, d.abserr
//     auto g = kvt::gradient(f, x);                                                // g.value[j]
//     auto d2 = kvt::derivative(f, x, {.order = 2});                               // C++20
//
// ---- The shape of every call -------------------------------------------------
//
// Names.  An entry point is named for what it computes, then how, then
// whether it takes many points:  WHAT[_HOW][_batch]
//     derivative                 the adaptive method (any order; options)
//     derivative_central         the fixed rules, kvt_deriv_central / _forward / _backward (a step h)
//     derivative_forward, derivative_backward
//     derivative_complex         the complex step
//     derivative_batch           the adaptive method at many points, one vectorised callable
//     derivative_central_batch   the fixed rules at many points (and _forward_batch, _backward_batch)
//     gradient, jacobian, hessian, hessian_diagonal, directional
//     sparse_jacobian, sparse_hessian   (a kvt::sparsity pattern, whose grouping can be reused)
//     sparse_hessian_from_gradient      (the Hessian from the caller's gradient, symmetric)
//     sparse_pattern             the pattern of a black box's Jacobian (a kvt::pattern_result)
//     check_gradient, check_jacobian
// Every one calls the C entry point of the same meaning, so the bits are the
// C library's; all arithmetic on results stays in the compiled library.
//
// Results.  One family, each with the same members:
//     value        the estimate(s)          (double, or std::vector<double>)
//     abserr       the estimated absolute error(s), the same shape
//     status       KVT_DERIV_OK, _EINVAL, _ETOL, _EDOMAIN or _ESTOPPED
//     evaluations  evaluations of f made by this call (long; points, for a batch callable)
//     noise, step  the noise of f the errors allow for, and the step of the estimate (the
//                  largest over entries; see kvt_deriv_report; 0 where the call does not
//                  report them: the fixed rules)
//     argument, index   with KVT_DERIV_EINVAL: the KVT_DERIV_ARG_ code at fault and its element
//     explain()    a sentence saying what the status means (and which argument was invalid)
//     explicit operator bool   status == KVT_DERIV_OK
// kvt::result (one derivative), kvt::vector_result, kvt::matrix_result
// (row-major, (i, j) and error(i, j)), kvt::sparse_matrix_result (the
// pattern's layout) and kvt::points_result (many points, and each point's
// status in point_status) share them through kvt::outcome.
// kvt::pattern_result (sparse_pattern) has the outcome's members and a
// kvt::sparsity as its value, and no abserr: a pattern has no error.
//
// Invalid arguments.  ONE rule: the face never throws on its own account.
// Every relation between container sizes (x and v, x and the per-variable
// options, a pattern's row_start and columns, an analytic gradient or
// Jacobian, caller's output spans and work) is checked before anything is
// evaluated, f or an analytic callable; a mismatch returns status
// KVT_DERIV_EINVAL with `argument` and `index` naming it, NaN in every
// output and evaluations 0, as the C library does for its own checks.  The
// face's own codes: KVT_DERIV_ARG_OUTPUT_SIZE (an output span's size, index:
// it), KVT_DERIV_ARG_X_SIZE (x against a pattern's columns, index: x's
// size), KVT_DERIV_ARG_STRIDE (a strided x, v, h or analytic container),
// KVT_DERIV_ARG_VALUES (f wrote more than its m values, below), and
// KVT_DERIV_ARG_STEP for a zero or NaN step of the fixed rules.  Exceptions
// thrown by the callable propagate unchanged, and no evaluation follows
// them.
//
// x.  Any contiguous range of doubles: std::vector, std::array, a C array,
// std::span<double> / <const double> (C++20), Eigen::VectorXd, Eigen::Map
// (anything with data() and size() whose elements are double, with unit
// inner stride).  x is only ever read: the library is handed data(x) as
// const double *.  A callable that takes the container itself (const X &)
// gets a private copy (an owning X), or, when X is a view (std::span,
// Eigen::Map), a view of X's type over a private buffer: never x.
//
// Callables.  One variable: double(double) (a long double parameter or
// result is accepted; a parameter that would narrow the double, or a float,
// integer or bool result, is refused at compile time).  Many variables: a
// scalar f as double(const double *x) or double(const X &x); a vector f as
// void(const double *x, double *fx) or void(const X &x, double *fx); or, for
// either, a batch callable void(std::size_t count, const double *x, double
// *fx) that evaluates count points at once (x row-major, count * n; fx
// count * m), which the library hands whole stages.  A callable with both a
// point and a batch operator() is given both.  Functions named directly,
// function pointers, lambdas, std::function and pinned (non-copyable)
// objects all work everywhere; the callable is referred to, never copied.
//
// Values written through a pointer.  A vector f (and a batch callable, one
// variable's included, and an analytic Jacobian callable of check_jacobian)
// writes into a buffer of the face's, not into the library's work: room for
// its size s (m, count * m, count, or m * n) and s + 64 more, the spare part
// marked before each call.
// What f writes within 2 s + 64 values stays in that buffer; a write past s
// is seen on the evaluation that makes it, f is not called again, and the
// call returns KVT_DERIV_EINVAL with argument KVT_DERIV_ARG_VALUES (index:
// m), NaN in every output and evaluations counting f's calls.  So an m too
// small for f is an error, never a corruption, unless f writes more than
// twice its size and 64 besides, which no callback through a raw pointer can
// be guarded against.  It costs about 3 s + 64 doubles moved per evaluation
// (marking, checking, copying out).
//
// Options.  kvt::options, with defaults: `kvt::derivative(f, x, {.order = 2})`
// (C++20) or `kvt::options o; o.order = 2;` (C++17).  A kvt_deriv_options
// (zero-initialised means the defaults, as in C) is accepted too; its
// per-variable arrays are raw pointers whose sizes cannot be checked.
//
// Allocation.  The one-variable entry points (derivative, derivative_central
// ..., derivative_complex) allocate nothing.  Every call returning a
// vector_result, matrix_result, sparse_matrix_result, points_result or
// check_report allocates its results and its work array (std::vector).
// The overloads of gradient, jacobian, hessian, hessian_diagonal and
// directional that take (value, abserr, work) spans write into the caller's
// memory and allocate nothing, unless f takes the container (then one
// private point) or is a batch callable (then the room for its values,
// below); a vector f's room is part of the work they ask for; call one with
// an empty work span to learn the size it
// needs (EINVAL, argument KVT_DERIV_ARG_WORK, index = the doubles needed,
// nothing evaluated).  kvt::options allocates when its vectors or progress
// hold something.
//
// Old names.  deriv_central / deriv_forward / deriv_backward (returning
// deriv_result), deriv_central_batch / _forward_batch / _backward_batch
// (batch_result), sparse_jacobian(f, x, m, row_start, columns) and
// sparse_hessian(f, x, row_start, columns) (sparse_result), and the types
// deriv_result, derivative_result, batch_result and sparse_result stay for
// one release as aliases of the calls above: new results convert to the
// old types.  Define KVT_DERIV_WARN_DEPRECATED before including this header
// to have the compiler flag every use of them.
//
// Wrapping a new C entry point: detail::multi_call builds the record from
// any callable, checks x and the options against n and m, plumbs the
// options' report into the outcome and counts evaluations; an entry point
// of the usual shape (f, x, options, outputs, work) is a few lines on it.
#ifndef KVT_DERIV_HPP
#define KVT_DERIV_HPP

#if !defined(__cplusplus) || ((defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L)
#error "kvt_deriv.hpp needs C++17 or later (compile with -std=c++17); from C or older C++ use kvt_deriv.h"
#else

#include <cfloat>
#include <cmath>
#include <complex>
#include <functional>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>
#if __cplusplus >= 202002L && defined(__has_include)
#if __has_include(<span>)
#include <span>
#endif
#endif

#include "kvt_deriv.h"

#ifdef KVT_DERIV_WARN_DEPRECATED
#define KVT_DERIV_DEPRECATED(message) [[deprecated(message)]]
#else
#define KVT_DERIV_DEPRECATED(message)
#endif

namespace kvt {

// ---- Results ---------------------------------------------------------------------

/// What every result carries besides its values (see the top of this header).
struct outcome {
    int status = KVT_DERIV_EINVAL;     ///< KVT_DERIV_OK, _EINVAL, _ETOL, _EDOMAIN or _ESTOPPED
    long evaluations = 0;              ///< evaluations of f by this call (points, for a batch callable)
    double noise = 0;                  ///< the noise of f the errors allow for (largest over entries)
    double step = 0;                   ///< the step of the estimate (largest over entries)
    int argument = KVT_DERIV_ARG_NONE; ///< with KVT_DERIV_EINVAL: the KVT_DERIV_ARG_ code at fault
    std::size_t index = 0;             ///< with KVT_DERIV_EINVAL: its element at fault (or, for
                                       ///< KVT_DERIV_ARG_WORK, the doubles of work needed)

    /// status == KVT_DERIV_OK.
    explicit operator bool() const noexcept { return status == KVT_DERIV_OK; }

    /// The status in words; with KVT_DERIV_EINVAL, which argument and element.
    std::string explain() const
    {
        std::string s = kvt_deriv_strerror(status);
        if (status == KVT_DERIV_EINVAL) {
            s += ": ";
            s += kvt_deriv_argument_name(argument);
            if (argument == KVT_DERIV_ARG_WORK)
                s += " (" + std::to_string(index) + " doubles needed)";
            else if (index != 0)
                s += " (element " + std::to_string(index) + ")";
        }
        return s;
    }
};

/// An estimate of f'(x) and of its absolute error, from the fixed rules
/// (old name; kvt::derivative_central and the others return kvt::result).
struct deriv_result {
    double value;   ///< the derivative estimate
    double abserr;  ///< the estimated absolute error (>= 0, or NaN)
};

/// What kvt::derivative returned before kvt::result (old name; int
/// evaluations).  kvt::result converts to it.
struct derivative_result {
    double value;
    double abserr;
    int evaluations;
    int status;
    explicit operator bool() const noexcept { return status == KVT_DERIV_OK; }
};

/// One derivative: kvt::derivative, derivative_central, derivative_complex...
struct result : outcome {
    double value = std::numeric_limits<double>::quiet_NaN();   ///< the estimate
    double abserr = std::numeric_limits<double>::quiet_NaN();  ///< its estimated absolute error

    KVT_DERIV_DEPRECATED("kvt::deriv_result is an old name: use kvt::result")
    operator deriv_result() const noexcept { return {value, abserr}; }
    KVT_DERIV_DEPRECATED("kvt::derivative_result is an old name: use kvt::result")
    operator derivative_result() const noexcept
    {
        return {value, abserr, static_cast<int>(evaluations), status};
    }
};

/// n values and errors (gradient, Hessian diagonal) or m (directional).
struct vector_result : outcome {
    std::vector<double> value;   ///< the estimates
    std::vector<double> abserr;  ///< their estimated absolute errors
};

/// A row-major matrix of estimates and one of errors (Jacobian: rows = m,
/// cols = n; Hessian: n x n).
struct matrix_result : outcome {
    std::size_t rows = 0, cols = 0;
    std::vector<double> value, abserr;  ///< rows * cols, row-major
    double operator()(std::size_t i, std::size_t j) const { return value[i * cols + j]; }
    double error(std::size_t i, std::size_t j) const { return abserr[i * cols + j]; }
};

/// Values and errors in a sparsity pattern's layout (old name, with
/// `values`); kvt::sparse_matrix_result converts to it.
struct sparse_result {
    std::vector<double> values, abserr;  ///< one per listed entry
    int status;
    long evaluations;
    explicit operator bool() const noexcept { return status == KVT_DERIV_OK; }
};

/// Values and errors in a pattern's layout: value[k] is the derivative of
/// f_i by x_columns[k], row i's entries at row_start[i] .. row_start[i+1]-1.
struct sparse_matrix_result : outcome {
    std::size_t rows = 0, cols = 0;
    std::vector<double> value, abserr;  ///< one per listed entry
    KVT_DERIV_DEPRECATED("kvt::sparse_result is an old name: use kvt::sparse_matrix_result")
    operator sparse_result() const { return {value, abserr, status, evaluations}; }
};

/// Values and errors at many points (old name); kvt::points_result converts.
struct batch_result {
    std::vector<double> value, abserr;
    std::vector<int> status;  ///< derivative_batch only
    int call_status;          ///< KVT_DERIV_OK or KVT_DERIV_EINVAL
};

/// Values and errors at many points; point_status[i] is point i's own
/// status (the adaptive method; for the fixed rules KVT_DERIV_OK, or
/// KVT_DERIV_EINVAL at a zero or NaN step), status the call's (KVT_DERIV_OK
/// or _EINVAL).
struct points_result : outcome {
    std::vector<double> value, abserr;
    std::vector<int> point_status;
    KVT_DERIV_DEPRECATED("kvt::batch_result is an old name: use kvt::points_result")
    operator batch_result() const { return {value, abserr, point_status, status}; }
};

// ---- Options ---------------------------------------------------------------------

/// A progress callback: any callable taking const kvt_deriv_progress &,
/// returning void (never stops), or something testable (true: stop).
class progress_fn {
public:
    progress_fn() = default;
    progress_fn(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, progress_fn> &&
                                                std::is_invocable_v<F &, const kvt_deriv_progress &>>>
    progress_fn(F &&f)
        : fn_([g = std::forward<F>(f)](const kvt_deriv_progress &p) mutable -> bool {
              if constexpr (std::is_void_v<std::invoke_result_t<decltype(g) &, const kvt_deriv_progress &>>) {
                  std::invoke(g, p);
                  return false;
              } else {
                  return static_cast<bool>(std::invoke(g, p));
              }
          })
    {
    }
    explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
    bool operator()(const kvt_deriv_progress &p) const { return fn_(p); }

private:
    std::function<bool(const kvt_deriv_progress &)> fn_;
};

namespace detail {
inline int progress_trampoline(const kvt_deriv_progress *p, void *data)
{
    return (*static_cast<const progress_fn *>(data))(*p) ? 1 : 0;
}
} // namespace detail

/// What KVT_DERIV_METHOD_AUTO keeps across calls for one function of n
/// variables (kvt_deriv_state: per variable the last accepted step, the
/// truncation measured, the noise allowed for and what was done), owned
/// here and allocated once, by the constructor.  Point options::state at
/// it; every call under AUTO reads and updates it, so that the next call
/// verifies each variable's last step with one stencil instead of
/// searching.  The bits of a call are a function of x, the options and
/// the state: a fresh state (constructed, or after reset()) gives the bits
/// of the call without one.  Not for concurrent calls: one state per
/// function and thread.  A copy is a copy of the values.
class state {
public:
    /// A state for no variables (a call with it is refused, KVT_DERIV_ARG_STATE).
    state() noexcept { record_.n = 0; record_.values = nullptr; }
    /// A fresh state for n variables.
    explicit state(std::size_t n) : values_(kvt_deriv_state_size(n), 0.0) { point(n); }
    state(const state &other) : values_(other.values_) { point(other.record_.n); }
    state &operator=(const state &other)
    {
        if (this != &other) {
            values_ = other.values_;
            point(other.record_.n);
        }
        return *this;
    }
    state(state &&other) noexcept : values_(std::move(other.values_)) { point(other.record_.n); other.point(0); }
    state &operator=(state &&other) noexcept
    {
        values_ = std::move(other.values_);
        point(other.record_.n);
        other.point(0);
        return *this;
    }
    ~state() = default;

    /// The variables it is kept for.
    std::size_t size() const noexcept { return record_.n; }
    /// Back to fresh (all 0): the next call gives the stateless bits.
    void reset() noexcept
    {
        for (double &v : values_)
            v = 0.0;
    }
    /// The values, 4 per variable (see kvt_deriv_state in kvt_deriv.h).
    const std::vector<double> &values() const noexcept { return values_; }
    /// Variable j's last accepted step (0: none yet).
    double step(std::size_t j) const { return values_.at(4 * j); }
    /// The C record the library reads and writes.
    kvt_deriv_state *record() noexcept { return &record_; }

private:
    void point(std::size_t n) noexcept
    {
        record_.n = n;
        record_.values = values_.empty() ? nullptr : values_.data();
    }
    std::vector<double> values_;
    kvt_deriv_state record_{};
};

/// The options of every entry point that takes some, with their defaults
/// (the fields of kvt_deriv_options; see it for their meaning).  The
/// per-variable arrays are vectors of n values (or empty: the scalar field
/// for every variable), fx of m values; their sizes are checked.
struct options {
    int order = 1;
    int direction = 0;
    double step = 0;
    double scale = 0;
    double lower = -HUGE_VAL, upper = HUGE_VAL;
    double rel_tol = 0, abs_tol = 0;
    int max_evaluations = 0;
    int method = KVT_DERIV_METHOD_ADAPTIVE;
    // (Every member has an initializer, so that a designated initializer
    // naming a few draws no -Wmissing-field-initializers.)
    std::vector<double> lower_bounds = {}, upper_bounds = {}, scales = {}, fx = {};
    double noise_abs = 0, noise_rel = 0;
    int coloring = KVT_DERIV_COLORING_BEST;
    int coloring_effort = 0;
    progress_fn progress = {};  ///< called after each stage; true asks the call to stop
    kvt::state *state = nullptr; ///< METHOD_AUTO's state kept across calls (not owned), or none

    /// The C options of the same meaning (the arrays and the progress
    /// callable are referred to: keep this object alive while they are
    /// used).  Only from an object that outlives the expression: the
    /// conversion of a temporary is deleted, since the record would point
    /// into its vectors after they are gone.  Bounds: lower and upper are
    /// in force as they stand (the record's bounds flags are both set), so
    /// `o.lower = 0` is a bound of 0.
    operator kvt_deriv_options() const &noexcept
    {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.order = order;
        o.direction = direction;
        o.step = step;
        o.scale = scale;
        o.lower = lower;
        o.upper = upper;
        o.rel_tol = rel_tol;
        o.abs_tol = abs_tol;
        o.max_evaluations = max_evaluations;
        o.method = method;
        o.lower_bounds = lower_bounds.empty() ? nullptr : lower_bounds.data();
        o.upper_bounds = upper_bounds.empty() ? nullptr : upper_bounds.data();
        o.scales = scales.empty() ? nullptr : scales.data();
        o.fx = fx.empty() ? nullptr : fx.data();
        o.noise_abs = noise_abs;
        o.noise_rel = noise_rel;
        o.coloring = coloring;
        o.coloring_effort = coloring_effort;
        if (progress) {
            o.progress = &detail::progress_trampoline;
            o.progress_data = const_cast<void *>(static_cast<const void *>(&progress));
        }
        o.state = state ? state->record() : nullptr;
        return o;
    }
    /// A temporary's record would dangle: name the kvt::options object.
    operator kvt_deriv_options() const && = delete;
};

/// The version of the library the program runs with, "MAJOR.MINOR.PATCH"
/// (kvt_deriv_version); compare with KVT_DERIV_VERSION_NUMBER, the version
/// the program was compiled against, through version_number().
inline const char *version() noexcept { return kvt_deriv_version(); }
/// The running library's KVT_DERIV_VERSION_NUMBER (kvt_deriv_version_number).
inline int version_number() noexcept { return kvt_deriv_version_number(); }

/// The defaults of kvt_deriv_adaptive as a C struct (kvt::options{} is the
/// C++ spelling).
inline kvt_deriv_options default_options() noexcept
{
    const kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    return o;
}

namespace detail {

template <class O>
inline constexpr bool is_c_options_v = std::is_same_v<std::remove_cv_t<O>, kvt_deriv_options>;

// Room for a callable that writes values through a raw pointer.  It
// writes into a buffer of `size` values and `spare` more (the spare part
// filled with a marker before each call); the call's values are copied
// out, and a marker found changed means the callable wrote more than its
// size: every later call of it is skipped (NaN values) and the face
// refuses the call (KVT_DERIV_ARG_VALUES).  Writes within size + spare land
// in this buffer whatever their count; spare is size + 64.
struct value_room {
    std::vector<double> buffer;
    double *external = nullptr;  // the caller's work past the library's, when it has room
    std::size_t capacity = 0;
    bool overflowed = false;

    // The values' room in the caller's memory (the into overloads).
    void use(double *p, std::size_t size) noexcept
    {
        external = p;
        capacity = size;
    }

    static double marker() noexcept
    {
        // A quiet NaN with a payload no arithmetic produces.
        std::uint64_t u = 0x7ffec0ffee5eed01ULL;
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
    static bool is_marker(double d) noexcept
    {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u == 0x7ffec0ffee5eed01ULL;
    }
    static std::size_t spare(std::size_t size) noexcept
    {
        return size <= (SIZE_MAX - 64) / 2 ? size + 64 : 0;
    }
    // Calls write(p) with p holding size + spare(size) values, then copies
    // size of them to out (NaN after an over-write).
    template <class Write>
    void call(std::size_t size, double *out, Write &&write)
    {
        if (overflowed) {
            std::fill(out, out + size, std::numeric_limits<double>::quiet_NaN());
            return;
        }
        const std::size_t extra = spare(size);
        double *p = external;
        if (size + extra > capacity) {
            if (buffer.size() < size + extra)
                buffer.resize(size + extra);
            p = buffer.data();
        }
        std::fill(p, p + size + extra, marker());
        write(p);
        for (std::size_t k = size; k < size + extra; ++k)
            if (!is_marker(p[k]))
                overflowed = true;
        if (overflowed)
            std::fill(out, out + size, std::numeric_limits<double>::quiet_NaN());
        else
            std::copy(p, p + size, out);
    }
};

// The C options of a call, with a report of our own (copied to the
// caller's when a kvt_deriv_options brought one).
struct call_options {
    kvt_deriv_options c;
    kvt_deriv_report report{};
    kvt_deriv_report *caller = nullptr;
    const options *cpp = nullptr;  // for the size checks of its vectors
    value_room *room = nullptr;    // f's values, while multi_call runs

    explicit call_options(const options &o) : c(o), cpp(&o) { c.report = &report; }
    explicit call_options(const kvt_deriv_options &o) : c(o), caller(o.report) { c.report = &report; }
    call_options(const call_options &) = delete;
    call_options &operator=(const call_options &) = delete;

    // The report into the outcome (and the caller's record).
    void finish(outcome &out, int status)
    {
        out.status = status;
        out.noise = report.noise;
        out.step = report.step;
        out.argument = report.argument;
        out.index = report.index;
        if (status == KVT_DERIV_EINVAL && report.argument == KVT_DERIV_ARG_NONE && c.size != 0 &&
            c.size != sizeof c) {
            out.argument = KVT_DERIV_ARG_OPTIONS;  // refused unread: its report is not ours to write
            return;
        }
        if (caller)
            *caller = report;
    }
};

// ---- Callables of one variable ----

template <class T>
inline constexpr bool is_double_like_v =
    std::is_same_v<std::remove_cv_t<std::remove_reference_t<T>>, double> ||
    std::is_same_v<std::remove_cv_t<std::remove_reference_t<T>>, long double>;

// The parameter type of a callable that has exactly one (void when it
// cannot be told: a generic lambda or an overload set).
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

// A result type that keeps a difference's digits: double, long double, or
// a class convertible to double (a dual number, an expression template).
template <class R>
constexpr bool weak_value()
{
    using T = std::remove_cv_t<std::remove_reference_t<R>>;
    return (std::is_arithmetic_v<T> && !is_double_like_v<T>) || !std::is_convertible_v<T, double>;
}

template <class F>
constexpr bool weak_result()
{
    if constexpr (!std::is_invocable_v<F &, double>)
        return false;
    else
        return weak_value<std::invoke_result_t<F &, double>>();
}

template <class F>
inline constexpr bool is_real_function_v =
    std::is_invocable_r_v<double, F &, double> && !narrows_argument<F>() && !weak_result<F>();

// The compile-time message for a callable that is not one (always false).
template <class F>
constexpr bool refuse_real_function()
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

template <class F>
void *address(F &f) noexcept
{
    return const_cast<void *>(static_cast<const volatile void *>(std::addressof(f)));
}

template <class Fn>
struct counted {
    Fn *fn;
    long n;
};

template <class Fn>
double counting_trampoline(double t, void *params)
{
    auto *c = static_cast<counted<Fn> *>(params);
    ++c->n;
    return static_cast<double>(std::invoke(*c->fn, t));
}

using fixed_entry = int (*)(const kvt_function *, double, double, double *, double *);

template <class F>
result fixed(fixed_entry entry, F &f, double x, double h)
{
    auto &&g = callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    result r;
    if constexpr (!is_real_function_v<Fn>) {
        static_assert(refuse_real_function<Fn>(), "kvt::derivative_*: the function must be callable as double(double)");
    } else {
        counted<Fn> c{std::addressof(g), 0};
        const kvt_function record = {&counting_trampoline<Fn>, &c};
        r.status = entry(&record, x, h, &r.value, &r.abserr);
        if (r.status == KVT_DERIV_EINVAL)  // a zero or NaN step, refused unevaluated
            r.argument = KVT_DERIV_ARG_STEP;
        r.evaluations = c.n;  // step and noise: 0, the fixed rules do not report them
    }
    return r;
}

template <class F>
result adaptive(F &f, double x, call_options &co)
{
    auto &&g = callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    result r;
    if constexpr (!is_real_function_v<Fn>) {
        static_assert(refuse_real_function<Fn>(), "kvt::derivative: the function must be callable as double(double)");
    } else {
        counted<Fn> c{std::addressof(g), 0};
        const kvt_function record = {&counting_trampoline<Fn>, &c};
        const int status = kvt_deriv_adaptive(&record, x, &co.c, &r.value, &r.abserr);
        co.finish(r, status);
        r.evaluations = c.n;
    }
    return r;
}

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
result complex_step(F &f, double x, call_options &co)
{
    auto &&g = callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    result r;
    if constexpr (!is_complex_function_v<Fn>) {
        static_assert(is_complex_function_v<Fn>, "kvt::derivative_complex: the function must be callable as "
                                                 "std::complex<double>(std::complex<double>)");
    } else {
        counted<Fn> c{std::addressof(g), 0};
        const kvt_complex_function record = {&complex_trampoline<Fn>, &c};
        const int status = kvt_deriv_complex_step(&record, x, &co.c, &r.value, &r.abserr);
        co.finish(r, status);
        r.evaluations = c.n;
    }
    return r;
}

} // namespace detail

/// Default steps of the fixed rules, chosen from the accuracy battery
/// (docs/accuracy.md): the power of two h = 2^(e + k), where 2^e <=
/// max(|x|, 1) < 2^(e+1), with k = default_step_exponent_central or
/// _one_sided.  ilogb and ldexp are exact, so the step has the same bits
/// under any compiler and flags.  For a non-finite x the step is 2^k.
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

/// The step derivative_central(f, x) uses.
inline double default_step_central(double x) noexcept
{
    return detail::default_step(x, default_step_exponent_central);
}

/// The step derivative_forward(f, x) and derivative_backward(f, x) use.
inline double default_step_one_sided(double x) noexcept
{
    return detail::default_step(x, default_step_exponent_one_sided);
}

// ---- One variable ------------------------------------------------------------------

/// The order-th derivative of f at x by the adaptive method (kvt_deriv_adaptive).
template <class F>
result derivative(F &&f, double x, const options &o = {})
{
    detail::call_options co(o);
    return detail::adaptive(f, x, co);
}

/// The same with C options (a zero-initialised kvt_deriv_options means the defaults).
template <class F, class O, std::enable_if_t<detail::is_c_options_v<O>, int> = 0>
result derivative(F &&f, double x, const O &o)
{
    detail::call_options co(o);
    return detail::adaptive(f, x, co);
}

/// Central difference with one step refinement (kvt_deriv_central): 4 or 8
/// evaluations; h defaults to default_step_central(x).
template <class F>
result derivative_central(F &&f, double x, double h)
{
    return detail::fixed(&kvt_deriv_central, f, x, h);
}
template <class F>
result derivative_central(F &&f, double x)
{
    return detail::fixed(&kvt_deriv_central, f, x, default_step_central(x));
}

/// One-sided difference on the side h points to (kvt_deriv_forward).
template <class F>
result derivative_forward(F &&f, double x, double h)
{
    return detail::fixed(&kvt_deriv_forward, f, x, h);
}
template <class F>
result derivative_forward(F &&f, double x)
{
    return detail::fixed(&kvt_deriv_forward, f, x, default_step_one_sided(x));
}

/// One-sided difference on the side opposite h (kvt_deriv_backward).
template <class F>
result derivative_backward(F &&f, double x, double h)
{
    return detail::fixed(&kvt_deriv_backward, f, x, h);
}
template <class F>
result derivative_backward(F &&f, double x)
{
    return detail::fixed(&kvt_deriv_backward, f, x, default_step_one_sided(x));
}

/// f'(x) by the complex step (kvt_deriv_complex_step), f callable as
/// std::complex<double>(std::complex<double>) and analytic.
template <class F>
result derivative_complex(F &&f, double x, const options &o = {})
{
    detail::call_options co(o);
    return detail::complex_step(f, x, co);
}
template <class F, class O, std::enable_if_t<detail::is_c_options_v<O>, int> = 0>
result derivative_complex(F &&f, double x, const O &o)
{
    detail::call_options co(o);
    return detail::complex_step(f, x, co);
}

// Old names of the fixed rules.
template <class F>
KVT_DERIV_DEPRECATED("kvt::deriv_central is an old name: use kvt::derivative_central")
deriv_result deriv_central(F &&f, double x, double h)
{
    const result r = detail::fixed(&kvt_deriv_central, f, x, h);
    return {r.value, r.abserr};
}
template <class F>
KVT_DERIV_DEPRECATED("kvt::deriv_central is an old name: use kvt::derivative_central")
deriv_result deriv_central(F &&f, double x)
{
    const result r = detail::fixed(&kvt_deriv_central, f, x, default_step_central(x));
    return {r.value, r.abserr};
}
template <class F>
KVT_DERIV_DEPRECATED("kvt::deriv_forward is an old name: use kvt::derivative_forward")
deriv_result deriv_forward(F &&f, double x, double h)
{
    const result r = detail::fixed(&kvt_deriv_forward, f, x, h);
    return {r.value, r.abserr};
}
template <class F>
KVT_DERIV_DEPRECATED("kvt::deriv_forward is an old name: use kvt::derivative_forward")
deriv_result deriv_forward(F &&f, double x)
{
    const result r = detail::fixed(&kvt_deriv_forward, f, x, default_step_one_sided(x));
    return {r.value, r.abserr};
}
template <class F>
KVT_DERIV_DEPRECATED("kvt::deriv_backward is an old name: use kvt::derivative_backward")
deriv_result deriv_backward(F &&f, double x, double h)
{
    const result r = detail::fixed(&kvt_deriv_backward, f, x, h);
    return {r.value, r.abserr};
}
template <class F>
KVT_DERIV_DEPRECATED("kvt::deriv_backward is an old name: use kvt::derivative_backward")
deriv_result deriv_backward(F &&f, double x)
{
    const result r = detail::fixed(&kvt_deriv_backward, f, x, default_step_one_sided(x));
    return {r.value, r.abserr};
}

// ---- Ranges of doubles ---------------------------------------------------------------

namespace detail {

inline constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

template <class X>
using data_t = decltype(std::data(std::declval<X &>()));

// Any contiguous range of doubles: std::data and std::size work on it
// (data() and size(), or a C array) and its elements are double.
template <class X, class = void>
struct is_doubles : std::false_type {};
template <class X>
struct is_doubles<X, std::void_t<data_t<const X>, decltype(std::size(std::declval<const X &>()))>>
    : std::bool_constant<std::is_pointer_v<data_t<const X>> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<data_t<const X>>>, double>> {};
template <class X>
inline constexpr bool is_doubles_v = is_doubles<std::remove_cv_t<std::remove_reference_t<X>>>::value;

// The same, writable (a caller's output span).
template <class X, class = void>
struct is_mutable_doubles : std::false_type {};
template <class X>
struct is_mutable_doubles<X, std::void_t<data_t<X>, decltype(std::size(std::declval<X &>()))>>
    : std::bool_constant<std::is_same_v<data_t<X>, double *>> {};

template <class X>
const double *ptr(const X &x) noexcept
{
    return std::data(x);
}
template <class X>
std::size_t len(const X &x) noexcept
{
    return static_cast<std::size_t>(std::size(x));
}

// A strided view (an Eigen::Map with an inner stride) is not contiguous.
template <class X, class = void>
struct has_inner_stride : std::false_type {};
template <class X>
struct has_inner_stride<X, std::void_t<decltype(std::declval<const X &>().innerStride())>> : std::true_type {};
template <class X>
bool contiguous(const X &x)
{
    if constexpr (has_inner_stride<X>::value)
        return len(x) <= 1 || x.innerStride() == 1;
    else
        return true;
}

template <class X>
void check_doubles()
{
    static_assert(is_doubles_v<X>, "kvt: x (and v, h, analytic values) must be a contiguous range of doubles: "
                                   "std::vector<double>, std::array<double, N>, double[N], std::span<double>, "
                                   "an Eigen vector, or anything with data() and size() giving doubles");
}

// A view: copying it does not copy the elements.  std::span, and Eigen's
// Map, Ref and blocks (whose PlainObject is another type).
template <class X, class = void>
struct is_view : std::false_type {};
template <class X>
struct is_view<X, std::void_t<typename X::PlainObject>>
    : std::bool_constant<!std::is_same_v<X, typename X::PlainObject>> {};
#ifdef __cpp_lib_span
template <class T, std::size_t E>
struct is_view<std::span<T, E>, void> : std::true_type {};
#endif

// The private point handed to a callable that takes the container: an
// owning copy of x, or a view of x's type over a private buffer.
template <class X, bool View = is_view<X>::value>
struct point_holder {
    X point;
    explicit point_holder(const X &x) : point(x) {}
    double *data() { return std::data(point); }
    bool aliases(const X &x) const { return std::data(point) == std::data(x); }
};
template <class X>
struct point_holder<X, true> {
    std::vector<double> buffer;
    X point;
    explicit point_holder(const X &x) : buffer(ptr(x), ptr(x) + len(x)), point(buffer.data(), buffer.size()) {}
    double *data() { return buffer.data(); }
    bool aliases(const X &) const { return false; }
};

// ---- Callables of many variables ----

template <class Fn>
inline constexpr bool is_batch_v = std::is_invocable_v<Fn &, std::size_t, const double *, double *>;

template <class Fn, class X>
constexpr bool scalar_pointer()
{
    if constexpr (std::is_invocable_v<Fn &, const double *>)
        return !weak_value<std::invoke_result_t<Fn &, const double *>>();
    else
        return false;
}
template <class Fn, class X>
constexpr bool scalar_container()
{
    if constexpr (std::is_array_v<X> || !std::is_invocable_v<Fn &, const X &>)
        return false;
    else
        return !weak_value<std::invoke_result_t<Fn &, const X &>>();
}
template <class Fn, class X>
constexpr bool scalar_weak()
{
    if constexpr (std::is_invocable_v<Fn &, const double *>)
        return weak_value<std::invoke_result_t<Fn &, const double *>>();
    else if constexpr (!std::is_array_v<X> && std::is_invocable_v<Fn &, const X &>)
        return weak_value<std::invoke_result_t<Fn &, const X &>>();
    else
        return false;
}
template <class Fn, class X>
inline constexpr bool vector_pointer_v = std::is_invocable_v<Fn &, const double *, double *>;
template <class Fn, class X>
inline constexpr bool vector_container_v = !std::is_array_v<X> && std::is_invocable_v<Fn &, const X &, double *>;

template <bool Scalar, class Fn, class X>
constexpr bool has_point_form()
{
    if constexpr (Scalar)
        return scalar_pointer<Fn, X>() || scalar_container<Fn, X>();
    else
        return vector_pointer_v<Fn, X> || vector_container_v<Fn, X>;
}

template <bool Scalar, class Fn, class X>
constexpr bool check_multi_callable()
{
    check_doubles<X>();
    if constexpr (Scalar) {
        static_assert(!scalar_weak<Fn, X>(),
                      "kvt: the function must return double or long double (a float, integer or bool result "
                      "loses the digits a difference needs); convert inside if you mean to");
        static_assert(has_point_form<true, Fn, X>() || is_batch_v<Fn> || scalar_weak<Fn, X>(),
                      "kvt::gradient/hessian: the function must be callable as double(const double *x), "
                      "double(const X &x) with X the type of x, or void(std::size_t count, const double *x, "
                      "double *fx) for count points at once");
    } else {
        static_assert(has_point_form<false, Fn, X>() || is_batch_v<Fn>,
                      "kvt::jacobian/directional: the function must be callable as void(const double *x, double "
                      "*fx), void(const X &x, double *fx) with X the type of x, or void(std::size_t count, const "
                      "double *x, double *fx) for count points at once");
    }
    return true;
}

// What the C record's params point to.
template <bool Scalar, class Fn, class X>
struct multi_adapter {
    Fn *fn;
    point_holder<X> *hold;  // the container form only
    std::size_t n, m;
    long count;
    value_room room;  // the vector forms' and the batch form's values

    static void point(const double *x, double *fx, void *params)
    {
        auto *a = static_cast<multi_adapter *>(params);
        Fn &fn = *a->fn;
        if constexpr (Scalar) {
            ++a->count;
            if constexpr (scalar_pointer<Fn, X>()) {
                fx[0] = static_cast<double>(std::invoke(fn, x));
            } else {
                std::copy(x, x + a->n, a->hold->data());
                fx[0] = static_cast<double>(std::invoke(fn, std::as_const(a->hold->point)));
            }
        } else {
            if (!a->room.overflowed)
                ++a->count;
            a->room.call(a->m, fx, [&](double *values) {
                if constexpr (vector_pointer_v<Fn, X>) {
                    std::invoke(fn, x, values);
                } else {
                    std::copy(x, x + a->n, a->hold->data());
                    std::invoke(fn, std::as_const(a->hold->point), values);
                }
            });
        }
    }
    static void batch(std::size_t count, const double *x, double *fx, void *params)
    {
        auto *a = static_cast<multi_adapter *>(params);
        if (!a->room.overflowed)
            a->count += static_cast<long>(count);
        const std::size_t values = count <= SIZE_MAX / a->m ? count * a->m : SIZE_MAX;
        a->room.call(values, fx, [&](double *p) { std::invoke(*a->fn, count, x, p); });
    }
};

template <bool Scalar, class Fn, class X>
constexpr bool needs_point()
{
    if constexpr (Scalar)
        return !scalar_pointer<Fn, X>() && scalar_container<Fn, X>();
    else
        return !vector_pointer_v<Fn, X> && vector_container_v<Fn, X>;
}

inline void invalid(outcome &out, int argument, std::size_t index)
{
    out.status = KVT_DERIV_EINVAL;
    out.argument = argument;
    out.index = index;
    out.evaluations = 0;
}

inline void fill_nan(double *p, std::size_t count)
{
    if (p)
        std::fill(p, p + count, qnan);
}

// The checks every multivariate call shares: x contiguous, n and m not
// 0, the options' vectors of the right sizes.  Returns false (out filled)
// on a mismatch.
template <class X>
bool check_shared(const X &x, std::size_t n, std::size_t m, const call_options &co, outcome &out)
{
    if (!contiguous(x)) {
        invalid(out, KVT_DERIV_ARG_STRIDE, 0);
        return false;
    }
    if (n == 0 || m == 0)
        return invalid(out, KVT_DERIV_ARG_SHAPE, 0), false;
    if (const options *o = co.cpp) {
        if (!o->lower_bounds.empty() && o->lower_bounds.size() != n)
            return invalid(out, KVT_DERIV_ARG_BOUNDS, o->lower_bounds.size()), false;
        if (!o->upper_bounds.empty() && o->upper_bounds.size() != n)
            return invalid(out, KVT_DERIV_ARG_BOUNDS, o->upper_bounds.size()), false;
        if (!o->scales.empty() && o->scales.size() != n)
            return invalid(out, KVT_DERIV_ARG_SCALE, o->scales.size()), false;
        if (!o->fx.empty() && o->fx.size() != m)
            return invalid(out, KVT_DERIV_ARG_VECTOR, o->fx.size()), false;
    }
    return true;
}

// Builds the record for f at x with m values and calls run(record,
// options) -> status; fills out's status, report and evaluations.  Any
// entry point of the multivariate shape is a call of this.
template <bool Scalar, class F, class X, class Run>
void multi_call(F &f, const X &x, std::size_t m, call_options &co, outcome &out, Run &&run)
{
    auto &&g = callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    check_multi_callable<Scalar, Fn, X>();
    const std::size_t n = len(x);
    if (!check_shared(x, n, m, co, out))
        return;
    multi_adapter<Scalar, Fn, X> a{std::addressof(g), nullptr, n, m, 0, value_room{}};
    kvt_multifunction rec{};
    if constexpr (has_point_form<Scalar, Fn, X>())
        rec.function = &multi_adapter<Scalar, Fn, X>::point;
    if constexpr (is_batch_v<Fn>)
        rec.batch = &multi_adapter<Scalar, Fn, X>::batch;
    rec.n = n;
    rec.m = m;
    rec.params = &a;
    co.room = &a.room;
    if constexpr (needs_point<Scalar, Fn, X>()) {
        point_holder<X> hold(x);
        if (hold.aliases(x)) {  // a view this header does not know: refuse rather than write through it
            invalid(out, KVT_DERIV_ARG_STRIDE, 0);
            return;
        }
        a.hold = &hold;
        co.finish(out, run(rec, &co.c));
    } else {
        co.finish(out, run(rec, &co.c));
    }
    out.evaluations = a.count;
    if (a.room.overflowed) {  // f wrote past its m values: nothing it gave is used
        out.status = KVT_DERIV_EINVAL;
        out.argument = KVT_DERIV_ARG_VALUES;
        out.index = m;
        out.noise = out.step = 0;
        if (co.caller) {
            co.caller->status = KVT_DERIV_EINVAL;
            co.caller->argument = KVT_DERIV_ARG_VALUES;
            co.caller->index = m;
        }
    }
}

// NaN in outputs of a call refused after its evaluations began (f wrote
// past its values).
inline void refuse_values(const outcome &out, double *p, std::size_t count)
{
    if (out.status == KVT_DERIV_EINVAL && out.argument == KVT_DERIV_ARG_VALUES)
        fill_nan(p, count);
}
inline void refuse_values(const outcome &out, std::vector<double> &v)
{
    refuse_values(out, v.data(), v.size());
}

using multi_entry = int (*)(const kvt_multifunction *, const double *, const kvt_deriv_options *, double *,
                            double *, double *, std::size_t);
using multi_query = std::size_t (*)(const kvt_multifunction *, const kvt_deriv_options *);

// The room a vector f's point form takes from the caller's work (m and
// spare(m) doubles; a batch callable's stages have no bound known before
// the call: its room is allocated), and the work an into call needs.
template <bool Scalar>
std::size_t room_size(const kvt_multifunction &rec) noexcept
{
    if (Scalar || rec.batch || rec.m > (SIZE_MAX - 64) / 2)
        return 0;
    return rec.m + value_room::spare(rec.m);
}
template <bool Scalar>
std::size_t with_room(std::size_t need, const kvt_multifunction &rec) noexcept
{
    const std::size_t r = room_size<Scalar>(rec);
    return need == SIZE_MAX || need > SIZE_MAX - r ? SIZE_MAX : need + r;
}

// A dense entry point into the caller's memory (value and abserr of
// `count` doubles each, or abserr empty).
template <bool Scalar, class F, class X>
void dense_into(multi_entry entry, multi_query query, F &f, const X &x, std::size_t m, std::size_t count,
                double *value, std::size_t value_size, double *abserr, std::size_t abserr_size, double *work,
                std::size_t work_size, call_options &co, outcome &out)
{
    if (value_size != count || (abserr && abserr_size != count)) {
        fill_nan(value, value_size);
        fill_nan(abserr, abserr_size);
        invalid(out, KVT_DERIV_ARG_OUTPUT_SIZE, value_size != count ? value_size : abserr_size);
        return;
    }
    fill_nan(value, count);
    fill_nan(abserr, count);
    multi_call<Scalar>(f, x, m, co, out, [&](const kvt_multifunction &rec, const kvt_deriv_options *o) {
        const std::size_t need = with_room<Scalar>(query(&rec, o), rec);
        if (need == SIZE_MAX || work_size < need || (need && !work)) {
            co.report.argument = KVT_DERIV_ARG_WORK;
            co.report.index = need;
            return KVT_DERIV_EINVAL;
        }
        const std::size_t own = need - room_size<Scalar>(rec);
        co.room->use(work + own, need - own);
        return entry(&rec, ptr(x), o, value, abserr, work, own);
    });
    refuse_values(out, value, count);
    refuse_values(out, abserr, abserr ? count : 0);
}

// The same into owning vectors with its own work.
template <bool Scalar, class F, class X>
void dense_owning(multi_entry entry, multi_query query, F &f, const X &x, std::size_t m, std::size_t count,
                  std::vector<double> &value, std::vector<double> &abserr, call_options &co, outcome &out)
{
    value.assign(count, qnan);
    abserr.assign(count, qnan);
    multi_call<Scalar>(f, x, m, co, out, [&](const kvt_multifunction &rec, const kvt_deriv_options *o) {
        std::vector<double> work(query(&rec, o) == SIZE_MAX ? 0 : query(&rec, o));
        return entry(&rec, ptr(x), o, value.data(), abserr.data(), work.data(), work.size());
    });
    refuse_values(out, value);
    refuse_values(out, abserr);
}

template <class O>
using if_options = std::enable_if_t<std::is_same_v<O, options> || is_c_options_v<O>, int>;

} // namespace detail

// ---- Functions of many variables -------------------------------------------------------

/// The gradient of a scalar f at x: n values and errors (kvt_deriv_gradient).
template <class F, class X, class O = options, detail::if_options<O> = 0>
vector_result gradient(F &&f, const X &x, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    vector_result r;
    detail::dense_owning<true>(&kvt_deriv_gradient, &kvt_deriv_gradient_work_size, f, x, 1, detail::len(x), r.value,
                               r.abserr, co, r);
    return r;
}

/// The n second derivatives d^2 f / d x_j^2 of a scalar f at x.
template <class F, class X, class O = options, detail::if_options<O> = 0>
vector_result hessian_diagonal(F &&f, const X &x, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    vector_result r;
    detail::dense_owning<true>(&kvt_deriv_hessian_diagonal, &kvt_deriv_hessian_diagonal_work_size, f, x, 1,
                               detail::len(x), r.value, r.abserr, co, r);
    return r;
}

/// The Jacobian (m x n, row-major) of f: R^n -> R^m at x.
template <class F, class X, class O = options, detail::if_options<O> = 0>
matrix_result jacobian(F &&f, const X &x, std::size_t m, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    matrix_result r;
    r.rows = m;
    r.cols = detail::len(x);
    detail::dense_owning<false>(&kvt_deriv_jacobian, &kvt_deriv_jacobian_work_size, f, x, m, m * r.cols, r.value,
                                r.abserr, co, r);
    return r;
}

/// The Hessian (n x n, symmetric) of a scalar f at x.
template <class F, class X, class O = options, detail::if_options<O> = 0>
matrix_result hessian(F &&f, const X &x, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    matrix_result r;
    r.rows = r.cols = detail::len(x);
    detail::dense_owning<true>(&kvt_deriv_hessian, &kvt_deriv_hessian_work_size, f, x, 1, r.rows * r.cols, r.value,
                               r.abserr, co, r);
    return r;
}

namespace detail {
// v of x's size and contiguous: ARG_NONE, else the code (index: v's size).
template <class X, class V>
int directional_mismatch(const X &x, const V &v)
{
    check_doubles<V>();
    return len(v) != len(x) ? KVT_DERIV_ARG_VECTOR : !contiguous(v) ? KVT_DERIV_ARG_STRIDE : KVT_DERIV_ARG_NONE;
}
} // namespace detail

/// J v: the derivative of f(x + t v) at t = 0, m values; v has n values.
template <class F, class X, class V, class O = options, detail::if_options<O> = 0>
vector_result directional(F &&f, const X &x, const V &v, std::size_t m, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    vector_result r;
    r.value.assign(m, detail::qnan);
    r.abserr.assign(m, detail::qnan);
    if (const int bad = detail::directional_mismatch(x, v)) {
        detail::invalid(r, bad, detail::len(v));
        return r;
    }
    detail::multi_call<false>(f, x, m, co, r, [&](const kvt_multifunction &rec, const kvt_deriv_options *c) {
        std::vector<double> work(kvt_deriv_directional_work_size(&rec, c));
        return kvt_deriv_directional(&rec, detail::ptr(x), detail::ptr(v), c, r.value.data(), r.abserr.data(),
                                     work.data(), work.size());
    });
    detail::refuse_values(r, r.value);
    detail::refuse_values(r, r.abserr);
    return r;
}

// ---- The same into the caller's memory (no allocation) --------------------------------
//
// value and abserr: writable contiguous ranges of doubles of the result's
// size (abserr may be empty: no errors); work: at least the doubles the
// call needs, the C entry point's work and, for a vector f called point by
// point, 2 m + 64 more, the room for its values (an empty work returns
// EINVAL with index = that size, having evaluated nothing).  Returns the
// outcome.

namespace detail {
template <class Out>
std::pair<double *, std::size_t> out_span(Out &out)
{
    static_assert(is_mutable_doubles<Out>::value,
                  "kvt: an output must be a writable contiguous range of doubles (std::vector<double>, "
                  "std::span<double>, double[N], ...)");
    return {std::data(out), static_cast<std::size_t>(std::size(out))};
}
template <class Out>
double *nonempty(std::pair<double *, std::size_t> s)
{
    return s.second ? s.first : nullptr;
}
} // namespace detail

#define KVT_DERIV_INTO_(NAME, SCALAR, ENTRY, QUERY, M, COUNT)                                                       \
    template <class F, class X, class Value, class Abserr, class Work, class O = options,                          \
              detail::if_options<O> = 0>                                                                           \
    outcome NAME(F &&f, const X &x, Value &&value, Abserr &&abserr, Work &&work, const O &o = {})                  \
    {                                                                                                              \
        detail::check_doubles<X>();                                                                                \
        detail::call_options co(o);                                                                                \
        outcome r;                                                                                                 \
        const auto v = detail::out_span(value), e = detail::out_span(abserr), w = detail::out_span(work);          \
        const std::size_t n = detail::len(x);                                                                      \
        (void)n;                                                                                                   \
        detail::dense_into<SCALAR>(ENTRY, QUERY, f, x, M, COUNT, v.first, v.second,                               \
                                   detail::nonempty<Abserr>(e), e.second, w.first, w.second, co, r);               \
        return r;                                                                                                  \
    }

KVT_DERIV_INTO_(gradient, true, &kvt_deriv_gradient, &kvt_deriv_gradient_work_size, 1, n)
KVT_DERIV_INTO_(hessian_diagonal, true, &kvt_deriv_hessian_diagonal, &kvt_deriv_hessian_diagonal_work_size, 1, n)
KVT_DERIV_INTO_(hessian, true, &kvt_deriv_hessian, &kvt_deriv_hessian_work_size, 1, n * n)
#undef KVT_DERIV_INTO_

/// The Jacobian into the caller's memory (m * n values, row-major).
template <class F, class X, class Value, class Abserr, class Work, class O = options, detail::if_options<O> = 0>
outcome jacobian(F &&f, const X &x, std::size_t m, Value &&value, Abserr &&abserr, Work &&work, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    outcome r;
    const auto v = detail::out_span(value), e = detail::out_span(abserr), w = detail::out_span(work);
    detail::dense_into<false>(&kvt_deriv_jacobian, &kvt_deriv_jacobian_work_size, f, x, m, m * detail::len(x),
                              v.first, v.second, detail::nonempty<Abserr>(e), e.second, w.first, w.second, co, r);
    return r;
}

/// J v into the caller's memory (m values).
template <class F, class X, class V, class Value, class Abserr, class Work, class O = options,
          detail::if_options<O> = 0>
outcome directional(F &&f, const X &x, const V &v, std::size_t m, Value &&value, Abserr &&abserr, Work &&work,
                    const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    outcome r;
    const auto val = detail::out_span(value), e = detail::out_span(abserr), w = detail::out_span(work);
    double *err = detail::nonempty<Abserr>(e);
    if (const int bad = detail::directional_mismatch(x, v)) {
        detail::fill_nan(val.first, val.second);
        detail::fill_nan(err, e.second);
        detail::invalid(r, bad, detail::len(v));
        return r;
    }
    if (val.second != m || (err && e.second != m)) {
        detail::fill_nan(val.first, val.second);
        detail::fill_nan(err, e.second);
        detail::invalid(r, KVT_DERIV_ARG_OUTPUT_SIZE, val.second != m ? val.second : e.second);
        return r;
    }
    detail::fill_nan(val.first, m);
    detail::fill_nan(err, m);
    detail::multi_call<false>(f, x, m, co, r, [&](const kvt_multifunction &rec, const kvt_deriv_options *c) {
        const std::size_t need = detail::with_room<false>(kvt_deriv_directional_work_size(&rec, c), rec);
        if (need == SIZE_MAX || w.second < need || (need && !w.first)) {
            co.report.argument = KVT_DERIV_ARG_WORK;
            co.report.index = need;
            return KVT_DERIV_EINVAL;
        }
        const std::size_t own = need - detail::room_size<false>(rec);
        co.room->use(w.first + own, need - own);
        return kvt_deriv_directional(&rec, detail::ptr(x), detail::ptr(v), c, val.first, err, w.first, own);
    });
    detail::refuse_values(r, val.first, m);
    detail::refuse_values(r, err, err ? m : 0);
    return r;
}

// ---- Sparse Jacobians and Hessians -------------------------------------------------------

/// A sparsity pattern in compressed sparse rows over rows x cols (row i's
/// nonzeros in columns[row_start[i] .. row_start[i+1] - 1], strictly
/// increasing), owned, and optionally a grouping of its columns computed
/// once (group()) and reused by every sparse_jacobian at this pattern.
/// Sizes are checked on construction: row_start must have rows + 1 entries,
/// none past columns.size(); a pattern that fails keeps status EINVAL,
/// argument KVT_DERIV_ARG_PATTERN and index (the row at fault), and every
/// call with it returns them, having evaluated nothing.
class sparsity {
public:
    sparsity() = default;

    /// cols: n, the number of variables; rows: row_start.size() - 1.
    template <class R, class C>
    sparsity(std::size_t cols, const R &row_start, const C &columns)
        : cols_(cols), row_start_(std::begin(row_start), std::end(row_start)),
          columns_(std::begin(columns), std::end(columns))
    {
        rows_ = row_start_.empty() ? 0 : row_start_.size() - 1;
        validate();
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::size_t nonzeros() const noexcept { return ok() ? row_start_[rows_] : 0; }
    const std::vector<std::size_t> &row_start() const noexcept { return row_start_; }
    const std::vector<std::size_t> &columns() const noexcept { return columns_; }

    /// KVT_DERIV_OK, or KVT_DERIV_EINVAL with argument() and index().
    int status() const noexcept { return status_; }
    int argument() const noexcept { return argument_; }
    std::size_t index() const noexcept { return index_; }
    bool ok() const noexcept { return status_ == KVT_DERIV_OK; }

    /// Groups the columns (kvt_deriv_sparse_group: greedy, largest degree
    /// first) once; later sparse_jacobian calls reuse the grouping.  Without
    /// it each call groups by options.coloring.  Returns the status.
    int group()
    {
        if (!ok())
            return status_;
        std::vector<double> work(kvt_deriv_sparse_group_work_size(cols_, rows_, row_start_.data()));
        group_.assign(cols_, 0);
        if (kvt_deriv_sparse_group(cols_, rows_, row_start_.data(), columns_.data(), group_.data(), &groups_,
                                   work.data(), work.size()) != KVT_DERIV_OK) {
            group_.clear();
            groups_ = 0;
            return KVT_DERIV_EINVAL;
        }
        return KVT_DERIV_OK;
    }
    /// Groups the columns by o.coloring and o.coloring_effort
    /// (kvt_deriv_sparse_group_options: an ordering, or the best of them,
    /// then that many iterations of the improvement pass) once; later
    /// sparse_jacobian calls reuse the grouping, groups() is its count.
    /// The other options are not read (a C report, when given, is
    /// filled).  Returns the status: KVT_DERIV_EINVAL for a pattern that
    /// failed its checks or a coloring / coloring_effort out of range
    /// (the grouping is then cleared, groups() 0).
    template <class O, detail::if_options<O> = 0>
    int group(const O &o)
    {
        if (!ok())
            return status_;
        const kvt_deriv_options c = o;
        std::vector<double> work(kvt_deriv_sparse_group_work_size(cols_, rows_, row_start_.data()));
        std::vector<std::size_t> g(cols_, 0);
        std::size_t count = 0;
        const int s = kvt_deriv_sparse_group_options(cols_, rows_, row_start_.data(), columns_.data(), &c,
                                                     g.data(), &count, work.data(), work.size());
        if (s != KVT_DERIV_OK) {
            group_.clear();
            groups_ = 0;
            return s;
        }
        group_ = std::move(g);
        groups_ = count;
        return KVT_DERIV_OK;
    }
    /// A grouping of the caller's (checked by each call, in O(nnz)).
    void set_grouping(std::vector<std::size_t> group, std::size_t groups)
    {
        group_ = std::move(group);
        groups_ = groups;
    }
    bool grouped() const noexcept { return groups_ != 0; }
    const std::vector<std::size_t> &grouping() const noexcept { return group_; }
    /// The number of groups of the grouping (0 when not grouped): the
    /// evaluations a forward sparse_jacobian makes beyond f(x).
    std::size_t groups() const noexcept { return groups_; }

private:
    void validate()
    {
        status_ = KVT_DERIV_EINVAL;
        argument_ = KVT_DERIV_ARG_PATTERN;
        if (row_start_.empty() || cols_ == 0) {
            argument_ = KVT_DERIV_ARG_SHAPE;
            return;
        }
        // No index the library would read may lie past columns: every row
        // start within it (the library checks the rest: order, ranges).
        for (std::size_t i = 0; i <= rows_; ++i)
            if (row_start_[i] > columns_.size()) {
                index_ = i;
                return;
            }
        status_ = KVT_DERIV_OK;
        argument_ = KVT_DERIV_ARG_NONE;
    }

    std::size_t rows_ = 0, cols_ = 0;
    std::vector<std::size_t> row_start_, columns_;
    std::vector<std::size_t> group_;
    std::size_t groups_ = 0;
    int status_ = KVT_DERIV_EINVAL, argument_ = KVT_DERIV_ARG_SHAPE;
    std::size_t index_ = 0;
};

namespace detail {
inline bool check_pattern(const sparsity &p, std::size_t n, std::size_t m, outcome &out)
{
    if (!p.ok())
        return invalid(out, p.argument(), p.index()), false;
    if (p.cols() != n)
        return invalid(out, KVT_DERIV_ARG_X_SIZE, n), false;
    if (p.rows() != m)
        return invalid(out, KVT_DERIV_ARG_SHAPE, p.rows()), false;
    if (p.grouped() && p.grouping().size() != n)
        return invalid(out, KVT_DERIV_ARG_GROUPING, p.grouping().size()), false;
    return true;
}
} // namespace detail

/// The Jacobian of f: R^n -> R^m (f as for kvt::jacobian, m = p.rows(),
/// n = p.cols() = x's size) at the entries of the pattern, in its layout.
/// The pattern must list every nonzero of the Jacobian: one left out makes
/// a listed entry of its row wrong with status OK (see kvt_deriv.h);
/// kvt::sparse_pattern at a typical x checks a pattern not known for sure.
template <class F, class X, class O = options, detail::if_options<O> = 0>
sparse_matrix_result sparse_jacobian(F &&f, const X &x, const sparsity &p, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    sparse_matrix_result r;
    r.rows = p.rows();
    r.cols = p.cols();
    r.value.assign(p.nonzeros(), detail::qnan);
    r.abserr.assign(p.nonzeros(), detail::qnan);
    if (!detail::check_pattern(p, detail::len(x), p.rows(), r))
        return r;
    detail::multi_call<false>(f, x, p.rows(), co, r, [&](const kvt_multifunction &rec, const kvt_deriv_options *c) {
        const std::size_t need = kvt_deriv_sparse_jacobian_work_size(&rec, p.row_start().data(), p.columns().data(), c);
        std::vector<double> work(need == SIZE_MAX ? 0 : need);
        if (p.grouped())
            return kvt_deriv_sparse_jacobian_grouped(&rec, detail::ptr(x), c, p.row_start().data(),
                                                     p.columns().data(), p.grouping().data(), p.groups(),
                                                     r.value.data(), r.abserr.data(), work.data(), work.size());
        return kvt_deriv_sparse_jacobian(&rec, detail::ptr(x), c, p.row_start().data(), p.columns().data(),
                                         r.value.data(), r.abserr.data(), work.data(), work.size());
    });
    detail::refuse_values(r, r.value);
    detail::refuse_values(r, r.abserr);
    return r;
}

/// The Hessian of a scalar f (as for kvt::hessian) at the entries of a
/// pattern over n x n (kvt_deriv_sparse_hessian; the pattern's grouping is
/// not used by it).
template <class F, class X, class O = options, detail::if_options<O> = 0>
sparse_matrix_result sparse_hessian(F &&f, const X &x, const sparsity &p, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    sparse_matrix_result r;
    r.rows = p.rows();
    r.cols = p.cols();
    r.value.assign(p.nonzeros(), detail::qnan);
    r.abserr.assign(p.nonzeros(), detail::qnan);
    const std::size_t n = detail::len(x);
    if (!detail::check_pattern(p, n, n, r))
        return r;
    detail::multi_call<true>(f, x, 1, co, r, [&](const kvt_multifunction &rec, const kvt_deriv_options *c) {
        const std::size_t need = kvt_deriv_sparse_hessian_work_size(&rec, p.row_start().data(), p.columns().data(), c);
        std::vector<double> work(need == SIZE_MAX ? 0 : need);
        return kvt_deriv_sparse_hessian(&rec, detail::ptr(x), c, p.row_start().data(), p.columns().data(),
                                        r.value.data(), r.abserr.data(), work.data(), work.size());
    });
    detail::refuse_values(r, r.value);
    detail::refuse_values(r, r.abserr);
    return r;
}

/// The Hessian of f at x at the entries of a pattern over n x n, from the
/// caller's gradient g = grad f: g as a vector f of kvt::jacobian with
/// m = n (void(const double *x, double *g), void(const X &x, double *g),
/// or a batch callable), x of n values, p.rows() = p.cols() = n
/// (kvt_deriv_sparse_hessian_from_gradient).  recovery is
/// KVT_DERIV_HESSIAN_DIRECT (every entry one difference) or
/// KVT_DERIV_HESSIAN_SUBSTITUTION (fewer gradients, errors that add up
/// along chains); the call colours the pattern itself by o.coloring and
/// o.coloring_effort (the pattern's own grouping, a Jacobian's, is not
/// used).  value and abserr are in the pattern's layout, with the same
/// bits at (i, j) and (j, i) wherever both are listed; evaluations counts
/// gradients (points, for a batch callable).  o.fx, when given, is g(x)
/// (n values).
template <class G, class X, class O = options, detail::if_options<O> = 0>
sparse_matrix_result sparse_hessian_from_gradient(G &&g, const X &x, const sparsity &p,
                                                  int recovery = KVT_DERIV_HESSIAN_DIRECT, const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    sparse_matrix_result r;
    r.rows = p.rows();
    r.cols = p.cols();
    r.value.assign(p.nonzeros(), detail::qnan);
    r.abserr.assign(p.nonzeros(), detail::qnan);
    const std::size_t n = detail::len(x);
    if (!detail::check_pattern(p, n, n, r))
        return r;
    detail::multi_call<false>(g, x, n, co, r, [&](const kvt_multifunction &rec, const kvt_deriv_options *c) {
        const std::size_t need =
            kvt_deriv_sparse_hessian_from_gradient_work_size(&rec, p.row_start().data(), p.columns().data(), c);
        std::vector<double> work(need == SIZE_MAX ? 0 : need);
        return kvt_deriv_sparse_hessian_from_gradient(&rec, detail::ptr(x), c, recovery, p.row_start().data(),
                                                      p.columns().data(), r.value.data(), r.abserr.data(),
                                                      work.data(), work.size());
    });
    detail::refuse_values(r, r.value);
    detail::refuse_values(r, r.abserr);
    return r;
}

/// The same with the default recovery, KVT_DERIV_HESSIAN_DIRECT.
template <class G, class X, class O, detail::if_options<O> = 0>
sparse_matrix_result sparse_hessian_from_gradient(G &&g, const X &x, const sparsity &p, const O &o)
{
    return sparse_hessian_from_gradient(g, x, p, KVT_DERIV_HESSIAN_DIRECT, o);
}

/// A colouring of an n x n Hessian pattern for sparse_hessian_from_gradient
/// (kvt_deriv_sparse_hessian_group), computed once for a pattern and a
/// recovery and reused by every later call on them: a solver's Hessian at
/// each iteration without colouring again.  The options read are
/// coloring and coloring_effort.  status() is KVT_DERIV_OK, or
/// KVT_DERIV_EINVAL with argument() (a pattern that failed its checks, a
/// recovery or coloring out of range); colors() is then 0.
class hessian_grouping {
public:
    hessian_grouping() = default;
    template <class O = options, detail::if_options<O> = 0>
    explicit hessian_grouping(const sparsity &p, int recovery = KVT_DERIV_HESSIAN_DIRECT, const O &o = {})
        : recovery_(recovery)
    {
        if (!p.ok() || p.rows() != p.cols()) {
            argument_ = p.ok() ? KVT_DERIV_ARG_SHAPE : p.argument();
            return;
        }
        kvt_deriv_options c = o;
        kvt_deriv_report report{};
        c.report = &report;
        std::vector<double> work(kvt_deriv_sparse_hessian_group_work_size(p.cols(), p.row_start().data()));
        std::vector<std::size_t> color(p.cols(), 0);
        std::size_t colors = 0;
        int kind = KVT_DERIV_HESSIAN_ROWS;
        status_ = kvt_deriv_sparse_hessian_group(p.cols(), p.row_start().data(), p.columns().data(), &c, recovery,
                                                 color.data(), &colors, &kind, work.data(), work.size());
        argument_ = report.argument;
        if (status_ == KVT_DERIV_OK) {
            color_ = std::move(color);
            colors_ = colors;
            kind_ = kind;
        }
    }
    int status() const noexcept { return status_; }
    int argument() const noexcept { return argument_; }
    bool ok() const noexcept { return status_ == KVT_DERIV_OK; }
    int recovery() const noexcept { return recovery_; }
    /// The colours in use; color()[j] is column j's.
    std::size_t colors() const noexcept { return colors_; }
    const std::vector<std::size_t> &color() const noexcept { return color_; }
    /// How the entries come out: KVT_DERIV_HESSIAN_ROWS or KVT_DERIV_HESSIAN_TREES.
    int kind() const noexcept { return kind_; }

private:
    int status_ = KVT_DERIV_EINVAL, argument_ = KVT_DERIV_ARG_GROUPING;
    int recovery_ = KVT_DERIV_HESSIAN_DIRECT;
    std::vector<std::size_t> color_;
    std::size_t colors_ = 0;
    int kind_ = KVT_DERIV_HESSIAN_ROWS;
};

/// sparse_hessian_from_gradient with a colouring computed once
/// (kvt_deriv_sparse_hessian_from_gradient_grouped): the same values,
/// errors and status as the call that colours by itself with the
/// grouping's recovery and coloring.  The grouping is checked against p
/// before any evaluation (KVT_DERIV_EINVAL, ARG_GROUPING, index: the first
/// column at fault).  o.fx, when given, is g(x), reused under FORWARD.
/// The work is allocated per call; the C call takes the caller's.
template <class G, class X, class O = options, detail::if_options<O> = 0>
sparse_matrix_result sparse_hessian_from_gradient(G &&g, const X &x, const sparsity &p, const hessian_grouping &grouping,
                                                  const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    sparse_matrix_result r;
    r.rows = p.rows();
    r.cols = p.cols();
    r.value.assign(p.nonzeros(), detail::qnan);
    r.abserr.assign(p.nonzeros(), detail::qnan);
    const std::size_t n = detail::len(x);
    if (!detail::check_pattern(p, n, n, r))
        return r;
    detail::multi_call<false>(g, x, n, co, r, [&](const kvt_multifunction &rec, const kvt_deriv_options *c) {
        const std::size_t need = kvt_deriv_sparse_hessian_from_gradient_grouped_work_size(
            &rec, p.row_start().data(), p.columns().data(), c);
        std::vector<double> work(need == SIZE_MAX ? 0 : need);
        return kvt_deriv_sparse_hessian_from_gradient_grouped(
            &rec, detail::ptr(x), c, grouping.recovery(), p.row_start().data(), p.columns().data(),
            grouping.color().empty() ? nullptr : grouping.color().data(), grouping.colors(), grouping.kind(), r.value.data(),
            r.abserr.data(), work.data(), work.size());
    });
    return r;
}

/// The lower triangle of a square pattern's symmetrisation: row i lists
/// every j <= i with (i, j) or (j, i) in p, and i itself; the layout of
/// Ipopt's eval_h when its triplets are listed row by row.  A pattern that
/// failed its checks or is not square gives an empty pattern (status EINVAL).
inline sparsity lower_triangle(const sparsity &p)
{
    if (!p.ok() || p.rows() != p.cols())
        return sparsity(p.cols(), std::vector<std::size_t>{}, std::vector<std::size_t>{});
    const std::size_t n = p.cols();
    std::vector<std::vector<std::size_t>> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i].push_back(i);
        for (std::size_t k = p.row_start()[i]; k < p.row_start()[i + 1]; ++k) {
            const std::size_t j = p.columns()[k];
            rows[i > j ? i : j].push_back(i > j ? j : i);
        }
    }
    std::vector<std::size_t> start(1, 0), cols;
    for (std::vector<std::size_t> &r : rows) {
        std::sort(r.begin(), r.end());
        r.erase(std::unique(r.begin(), r.end()), r.end());
        cols.insert(cols.end(), r.begin(), r.end());
        start.push_back(cols.size());
    }
    return sparsity(n, start, cols);
}

/// What kvt::sparse_pattern returns: the outcome's members, and the
/// detected pattern as a kvt::sparsity over m x n in value (ready for
/// sparse_jacobian, or to group once).  With a status other than
/// KVT_DERIV_OK, value is an empty pattern (its own status EINVAL), so
/// that no call can use it by mistake.  No abserr: a pattern has no error.
struct pattern_result : outcome {
    sparsity value;
};

namespace detail {
// The room sparse_pattern gives columns on its first pass.
inline std::size_t pattern_room(std::size_t n, std::size_t m) noexcept
{
    const std::size_t guess = m <= (SIZE_MAX - 4096) / 32 ? 32 * m + 4096 : SIZE_MAX;
    return n != 0 && m > SIZE_MAX / n ? guess : std::min(n * m, guess);
}
} // namespace detail

/// The sparsity pattern of the Jacobian of f: R^n -> R^m at x (f as for
/// kvt::jacobian), found by NaN propagation, probing or (the default)
/// their union (how: KVT_DERIV_PATTERN_UNION, _NAN or _PROBE), by
/// kvt_deriv_sparse_pattern.  Only the options' scale(s), bounds and
/// report are read; their vectors' sizes are checked first.  The call
/// sizes the columns itself: a first pass with room for
/// min(n m, 32 m + 4096) entries, and only when the pattern has more, a
/// second pass with the exact room (which makes the same evaluations
/// again and finds the same pattern; evaluations counts both).  When the
/// work is short for the pattern (KVT_DERIV_ETOL), the call is repeated
/// with the work the report asks for.
template <class F, class X, class O = options, detail::if_options<O> = 0>
pattern_result sparse_pattern(F &&f, const X &x, std::size_t m, int how = KVT_DERIV_PATTERN_UNION,
                              const O &o = {})
{
    detail::check_doubles<X>();
    detail::call_options co(o);
    pattern_result r;
    const std::size_t n = detail::len(x);
    std::vector<std::size_t> row_start, columns;
    detail::multi_call<false>(f, x, m, co, r, [&](const kvt_multifunction &rec, const kvt_deriv_options *c) {
        std::size_t need = kvt_deriv_sparse_pattern_work_size(&rec, c);
        std::vector<double> work(need == SIZE_MAX ? 0 : need);
        row_start.assign(m + 1, 0);
        columns.assign(detail::pattern_room(n, m), 0);
        int s = kvt_deriv_sparse_pattern(&rec, detail::ptr(x), c, how, row_start.data(), columns.data(),
                                         columns.size(), work.data(), work.size());
        // A pattern denser than the work holds: again with the room the report asks.
        while (s == KVT_DERIV_ETOL && c->report && c->report->index != 0) {
            const std::size_t more = kvt_deriv_sparse_pattern_work_size_for(&rec, c, c->report->index);
            if (more <= need || more == SIZE_MAX)
                break;
            need = more;
            work.assign(need, 0.0);
            s = kvt_deriv_sparse_pattern(&rec, detail::ptr(x), c, how, row_start.data(), columns.data(),
                                         columns.size(), work.data(), work.size());
        }
        if (s == KVT_DERIV_OK && row_start[m] > columns.size()) {
            columns.assign(row_start[m], 0);
            s = kvt_deriv_sparse_pattern(&rec, detail::ptr(x), c, how, row_start.data(), columns.data(),
                                         columns.size(), work.data(), work.size());
        }
        return s;
    });
    if (r.status == KVT_DERIV_OK) {
        columns.resize(row_start[m]);
        r.value = sparsity(n, row_start, columns);
    }
    return r;
}

/// The same by the default method, KVT_DERIV_PATTERN_UNION.
template <class F, class X, class O, detail::if_options<O> = 0>
pattern_result sparse_pattern(F &&f, const X &x, std::size_t m, const O &o)
{
    return sparse_pattern(f, x, m, KVT_DERIV_PATTERN_UNION, o);
}

/// Old form: the pattern as row_start (m + 1) and columns containers.
template <class F, class X, class R, class C, class O = kvt_deriv_options, detail::if_options<O> = 0>
KVT_DERIV_DEPRECATED("sparse_jacobian(f, x, m, row_start, columns) is an old form: use a kvt::sparsity")
sparse_matrix_result sparse_jacobian(F &&f, const X &x, std::size_t m, const R &row_start, const C &columns,
                                     const O &o = default_options())
{
    sparsity p(detail::len(x), row_start, columns);
    if (p.ok() && p.rows() != m) {
        sparse_matrix_result r;
        detail::invalid(r, KVT_DERIV_ARG_PATTERN, p.rows() + 1);
        return r;
    }
    return sparse_jacobian(f, x, p, o);
}

/// Old form: the pattern as row_start (n + 1) and columns containers.
template <class F, class X, class R, class C, class O = kvt_deriv_options, detail::if_options<O> = 0>
KVT_DERIV_DEPRECATED("sparse_hessian(f, x, row_start, columns) is an old form: use a kvt::sparsity")
sparse_matrix_result sparse_hessian(F &&f, const X &x, const R &row_start, const C &columns,
                                    const O &o = default_options())
{
    return sparse_hessian(f, x, sparsity(detail::len(x), row_start, columns), o);
}

// ---- Many points at once ------------------------------------------------------------------
//
// A vectorised callable is invocable as void(std::size_t count, const double
// *x, double *fx); the results are the bits of the one-point calls.

namespace detail {

template <class Fn>
struct batch_adapter {
    Fn *fn;
    long count;
    value_room room;  // the count values of each call (see value_room)
    static void call(std::size_t count, const double *x, double *fx, void *params)
    {
        auto *a = static_cast<batch_adapter *>(params);
        if (!a->room.overflowed)
            a->count += static_cast<long>(count);
        a->room.call(count, fx, [&](double *p) { std::invoke(*a->fn, count, x, p); });
    }
    // f wrote past its values: the call is refused, every output NaN.
    bool refuse(points_result &r) const
    {
        if (!room.overflowed)
            return false;
        invalid(r, KVT_DERIV_ARG_VALUES, 1);
        r.evaluations = count;
        std::fill(r.value.begin(), r.value.end(), qnan);
        std::fill(r.abserr.begin(), r.abserr.end(), qnan);
        std::fill(r.point_status.begin(), r.point_status.end(), KVT_DERIV_EINVAL);
        return true;
    }
};

template <class Fn>
constexpr bool check_batch()
{
    static_assert(is_batch_v<Fn>, "kvt::*_batch: the function must be callable as void(std::size_t count, const "
                                  "double *x, double *fx)");
    return true;
}

using batch_entry = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                            double *, double *, std::size_t);

template <class F, class X, class H>
points_result fixed_batch(batch_entry entry, F &f, const X &x, const H &h)
{
    auto &&g = callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    check_batch<Fn>();
    check_doubles<X>();
    check_doubles<H>();
    const std::size_t n = len(x);
    points_result r;
    r.value.assign(n, qnan);
    r.abserr.assign(n, qnan);
    r.point_status.assign(n, KVT_DERIV_EINVAL);
    if (!contiguous(x) || !contiguous(h))
        return invalid(r, KVT_DERIV_ARG_STRIDE, 0), r;
    if (len(h) != n)
        return invalid(r, KVT_DERIV_ARG_POINTS, len(h)), r;
    if constexpr (is_batch_v<Fn>) {
        batch_adapter<Fn> a{std::addressof(g), 0, value_room{}};
        const kvt_batch_function rec = {&batch_adapter<Fn>::call, &a};
        std::vector<double> work(kvt_deriv_batch_work_size(n) == SIZE_MAX ? 0 : kvt_deriv_batch_work_size(n));
        r.status = entry(&rec, n, ptr(x), ptr(h), r.value.data(), r.abserr.data(), work.data(), work.size());
        if (r.status == KVT_DERIV_OK)
            for (std::size_t i = 0; i < n; ++i)  // a zero or NaN step: the one-point call's EINVAL
                r.point_status[i] = std::fabs(ptr(h)[i]) > 0 ? KVT_DERIV_OK : KVT_DERIV_EINVAL;
        else
            r.argument = KVT_DERIV_ARG_POINTS;
        r.evaluations = a.count;
        a.refuse(r);
    }
    return r;
}

template <class F, class X>
points_result adaptive_batch(F &f, const X &x, call_options &co)
{
    auto &&g = callable(f);
    using Fn = std::remove_reference_t<decltype(g)>;
    check_batch<Fn>();
    check_doubles<X>();
    const std::size_t n = len(x);
    points_result r;
    r.value.assign(n, qnan);
    r.abserr.assign(n, qnan);
    r.point_status.assign(n, KVT_DERIV_EINVAL);
    if (!contiguous(x))
        return invalid(r, KVT_DERIV_ARG_STRIDE, 0), r;
    if constexpr (is_batch_v<Fn>) {
        batch_adapter<Fn> a{std::addressof(g), 0, value_room{}};
        const kvt_batch_function rec = {&batch_adapter<Fn>::call, &a};
        const std::size_t need = kvt_deriv_adaptive_batch_work_size(n, &co.c);
        std::vector<double> work(need == SIZE_MAX ? 0 : need);
        const int status = kvt_deriv_adaptive_batch(&rec, n, ptr(x), &co.c, r.value.data(), r.abserr.data(),
                                                    r.point_status.data(), work.data(), work.size());
        co.finish(r, status);
        r.evaluations = a.count;
        a.refuse(r);
    }
    return r;
}

} // namespace detail

/// kvt_deriv_adaptive at every x[i], with one set of options, through one
/// vectorised function (kvt_deriv_adaptive_batch).
template <class F, class X, class O = options, detail::if_options<O> = 0>
points_result derivative_batch(F &&f, const X &x, const O &o = {})
{
    detail::call_options co(o);
    return detail::adaptive_batch(f, x, co);
}

/// kvt_deriv_central at every x[i] with step h[i] (x and h of one size).
template <class F, class X, class H>
points_result derivative_central_batch(F &&f, const X &x, const H &h)
{
    return detail::fixed_batch(&kvt_deriv_central_batch, f, x, h);
}
/// The same for kvt_deriv_forward.
template <class F, class X, class H>
points_result derivative_forward_batch(F &&f, const X &x, const H &h)
{
    return detail::fixed_batch(&kvt_deriv_forward_batch, f, x, h);
}
/// The same for kvt_deriv_backward.
template <class F, class X, class H>
points_result derivative_backward_batch(F &&f, const X &x, const H &h)
{
    return detail::fixed_batch(&kvt_deriv_backward_batch, f, x, h);
}

// Old names of the fixed rules' batch forms.
template <class F, class X, class H>
KVT_DERIV_DEPRECATED("kvt::deriv_central_batch is an old name: use kvt::derivative_central_batch")
batch_result deriv_central_batch(F &&f, const X &x, const H &h)
{
    const points_result r = detail::fixed_batch(&kvt_deriv_central_batch, f, x, h);
    return {r.value, r.abserr, {}, r.status};
}
template <class F, class X, class H>
KVT_DERIV_DEPRECATED("kvt::deriv_forward_batch is an old name: use kvt::derivative_forward_batch")
batch_result deriv_forward_batch(F &&f, const X &x, const H &h)
{
    const points_result r = detail::fixed_batch(&kvt_deriv_forward_batch, f, x, h);
    return {r.value, r.abserr, {}, r.status};
}
template <class F, class X, class H>
KVT_DERIV_DEPRECATED("kvt::deriv_backward_batch is an old name: use kvt::derivative_backward_batch")
batch_result deriv_backward_batch(F &&f, const X &x, const H &h)
{
    const points_result r = detail::fixed_batch(&kvt_deriv_backward_batch, f, x, h);
    return {r.value, r.abserr, {}, r.status};
}

// ---- Checking a hand-written gradient or Jacobian ----------------------------

/// What kvt::check_gradient and kvt::check_jacobian return: the summary
/// (verdict, status, counts, the worst entry) and every entry; prints as a
/// table of the wrong entries.  With summary.status KVT_DERIV_EINVAL,
/// argument and index say which argument (as in kvt::outcome).
struct check_report {
    kvt_deriv_check summary;
    std::size_t rows, cols;
    std::vector<kvt_deriv_check_entry> entries;  ///< rows x cols, row-major
    long evaluations = 0;
    int argument = KVT_DERIV_ARG_NONE;
    std::size_t index = 0;

    /// Every entry agrees with the numerical derivative.
    bool ok() const noexcept { return summary.verdict == KVT_DERIV_CHECK_OK; }
    explicit operator bool() const noexcept { return ok(); }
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

inline std::ostream &operator<<(std::ostream &os, const check_report &r) { return os << r.table(); }

namespace detail {

// The analytic side: values (a contiguous range of doubles) or a callable,
// void(const double *x, double *out) or Container(const X &x).  Returns
// ARG_NONE, or the code of the fault: ARG_VECTOR when the values are not
// `count`, ARG_STRIDE when they are not contiguous, ARG_VALUES when a
// pointer callable wrote more than `count` (into room of its own: see
// value_room).
template <class A, class X>
int analytic_values(A &a, const X &x, std::vector<double> &out, std::size_t count)
{
    out.assign(count, qnan);
    if constexpr (std::is_invocable_v<A &, const double *, double *>) {
        value_room room;
        room.call(count, out.data(), [&](double *p) { std::invoke(a, ptr(x), p); });
        return room.overflowed ? KVT_DERIV_ARG_VALUES : KVT_DERIV_ARG_NONE;
    } else if constexpr (std::is_invocable_v<A &, const X &>) {
        const auto v = std::invoke(a, x);
        check_doubles<decltype(v)>();
        if (len(v) != count)
            return KVT_DERIV_ARG_VECTOR;
        if (!contiguous(v))
            return KVT_DERIV_ARG_STRIDE;
        std::copy(ptr(v), ptr(v) + count, out.data());
        return KVT_DERIV_ARG_NONE;
    } else {
        check_doubles<A>();
        if (len(a) != count)
            return KVT_DERIV_ARG_VECTOR;
        if (!contiguous(a))
            return KVT_DERIV_ARG_STRIDE;
        std::copy(ptr(a), ptr(a) + count, out.data());
        return KVT_DERIV_ARG_NONE;
    }
}

template <bool Scalar, class F, class A, class X>
check_report check_call(F &f, A &analytic, const X &x, std::size_t m, call_options &co)
{
    check_doubles<X>();
    const std::size_t n = len(x);
    const std::size_t count = n != 0 && m > SIZE_MAX / n ? 0 : m * n;
    check_report r{kvt_deriv_check{}, m, n, std::vector<kvt_deriv_check_entry>(count)};
    r.summary.verdict = KVT_DERIV_CHECK_UNDECIDED;
    r.summary.status = KVT_DERIV_EINVAL;
    r.summary.worst_ratio = qnan;
    for (kvt_deriv_check_entry &e : r.entries)
        e = kvt_deriv_check_entry{qnan, qnan, qnan, qnan, qnan, qnan, KVT_DERIV_CHECK_UNDECIDED};
    std::vector<double> a;
    outcome out;
    // Every size before anything is evaluated, the analytic side included.
    if (count == 0 && !(n == 0 || m == 0))
        invalid(out, KVT_DERIV_ARG_SHAPE, m);
    else
        check_shared(x, n, m, co, out);
    if (out.argument == KVT_DERIV_ARG_NONE) {
        if (const int bad = analytic_values(analytic, x, a, count))
            invalid(out, bad, count);
    }
    if (out.argument != KVT_DERIV_ARG_NONE) {
        r.argument = out.argument;
        r.index = out.index;
        if (co.caller) {  // the caller's report, as the C library writes it
            kvt_deriv_report rep{};
            rep.status = KVT_DERIV_EINVAL;
            rep.argument = out.argument;
            rep.index = out.index;
            *co.caller = rep;
        }
        return r;
    }
    multi_call<Scalar>(f, x, m, co, out, [&](const kvt_multifunction &rec, const kvt_deriv_options *c) {
        std::vector<double> work(kvt_deriv_check_jacobian_work_size(&rec, c));
        return kvt_deriv_check_jacobian(&rec, ptr(x), a.data(), c, &r.summary, r.entries.data(), work.data(),
                                        work.size());
    });
    if (out.status == KVT_DERIV_EINVAL) {
        r.summary.status = KVT_DERIV_EINVAL;
        if (out.argument == KVT_DERIV_ARG_VALUES) {  // f wrote past its m values: no verdict
            r.summary = kvt_deriv_check{};
            r.summary.verdict = KVT_DERIV_CHECK_UNDECIDED;
            r.summary.status = KVT_DERIV_EINVAL;
            r.summary.worst_ratio = qnan;
            for (std::size_t k = 0; k < count; ++k)
                r.entries[k] = kvt_deriv_check_entry{a[k], qnan, qnan, qnan, qnan, qnan, KVT_DERIV_CHECK_UNDECIDED};
        }
    }
    r.evaluations = out.evaluations;
    r.argument = out.argument;
    r.index = out.index;
    return r;
}

} // namespace detail

/// Checks a gradient of the scalar f at x: grad is the n values, or a
/// callable giving them (void(const double *x, double *g) or a container
/// from the container of x).  See kvt_deriv_check_jacobian for the rule.
/// x, the options' vectors and (for values) grad's size are checked before
/// grad or f is called: an empty x is ARG_SHAPE, grad of the wrong size
/// ARG_VECTOR, a grad callable that writes past n values ARG_VALUES.
template <class F, class G, class X, class O = options, detail::if_options<O> = 0>
check_report check_gradient(F &&f, G &&grad, const X &x, const O &o = {})
{
    detail::call_options co(o);
    auto &&a = detail::callable(grad);
    return detail::check_call<true>(f, a, x, 1, co);
}

/// Checks the Jacobian (m x n, row-major) of f: R^n -> R^m at x: jac is the
/// m*n values, or a callable void(const double *x, double *J).
template <class F, class Jac, class X, class O = options, detail::if_options<O> = 0>
check_report check_jacobian(F &&f, Jac &&jac, const X &x, std::size_t m, const O &o = {})
{
    detail::call_options co(o);
    auto &&a = detail::callable(jac);
    return detail::check_call<false>(f, a, x, m, co);
}

} // namespace kvt

#endif // C++17
#endif // KVT_DERIV_HPP

// SPDX-License-Identifier: MIT
// kvt_deriv_eigen.hpp - the Eigen face of kvt_deriv: functions of Eigen
// vectors, results as Eigen objects of their natural shape.
//
//     auto g = kvt::eigen::gradient([](const Eigen::VectorXd &p) { return p.squaredNorm(); }, x);
//     auto J = kvt::eigen::jacobian(F, x);          // J.value: Eigen::MatrixXd, m x n (m from F's result)
//     auto S = kvt::eigen::sparse_jacobian(F, x, pattern);   // S.value: Eigen::SparseMatrix<double>
//     auto P = kvt::eigen::sparse_pattern(F, x);             // P.value: the structure, values 1
//     auto H = kvt::eigen::sparse_hessian_from_gradient(G, x, P.pattern);  // H.value: symmetric
//
// Header-only over the compiled library, through kvt_deriv.hpp: the values
// are the C entry points' bits, moved into Eigen objects (copies and the
// row-major to column-major transposition only: no arithmetic on them).
//
// Functions.  f takes const Eigen::VectorXd & (or is generic over Eigen
// expressions) and returns a double (gradient, hessian, hessian_diagonal)
// or an Eigen vector of doubles (jacobian, directional, sparse_jacobian);
// a float or integer result, or a vector of floats, is refused at compile
// time.  For a vector f, m is the size of f(x), found by one evaluation at
// x before the call (counted in evaluations, and handed to the library as
// options.fx when the caller gave none); a later result of another size
// makes that evaluation's values NaN.
//
// x is any Eigen dense vector expression (VectorXd, a Map, a block, an
// expression); it is evaluated once into a VectorXd and only read.
//
// Results.  kvt::eigen::vector_result (value and abserr as VectorXd),
// matrix_result (MatrixXd: a Jacobian m x n, a Hessian n x n) and
// sparse_result (SparseMatrix<double> of the pattern's structure) and
// pattern_result (a detected pattern: SparseMatrix<double> of values 1, and
// the same as a kvt::sparsity to reuse), each with the members of
// kvt::outcome: status, evaluations, noise, step, argument, index,
// explain() and the bool conversion.  Invalid arguments
// give KVT_DERIV_EINVAL with the argument named, as in kvt_deriv.hpp; the
// face throws nothing of its own.  Every call allocates (its results, a
// point and the library's work).
#ifndef KVT_DERIV_EIGEN_HPP
#define KVT_DERIV_EIGEN_HPP

#include "kvt_deriv.hpp"

#include <cstring>
#include <limits>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace kvt {
namespace eigen {

/// A vector of estimates and one of errors.
struct vector_result : outcome {
    Eigen::VectorXd value, abserr; ///< the estimates, and their estimated absolute errors
};

/// A matrix of estimates and one of errors (Jacobian m x n, Hessian n x n).
struct matrix_result : outcome {
    Eigen::MatrixXd value, abserr; ///< the estimates, and their estimated absolute errors
};

/// A sparse matrix of estimates and one of errors, of the pattern's structure.
struct sparse_result : outcome {
    Eigen::SparseMatrix<double> value, abserr; ///< the estimates, and their estimated absolute errors
};

namespace detail {

using kvt::detail::if_options;

template <class R>
using plain_t = std::remove_cv_t<std::remove_reference_t<R>>;

template <class R, class = void>
struct is_eigen_vector_of_doubles : std::false_type {};
template <class R>
struct is_eigen_vector_of_doubles<R, std::void_t<typename plain_t<R>::Scalar, decltype(plain_t<R>::ColsAtCompileTime)>>
    : std::bool_constant<std::is_base_of_v<Eigen::EigenBase<plain_t<R>>, plain_t<R>> &&
                         std::is_same_v<typename plain_t<R>::Scalar, double>> {};

template <class F>
using result_of_t = std::invoke_result_t<F &, const Eigen::VectorXd &>;

template <class F>
constexpr bool scalar_function()
{
    if constexpr (!std::is_invocable_v<F &, const Eigen::VectorXd &>)
        return false;
    else
        return !kvt::detail::weak_value<result_of_t<F>>() &&
               !std::is_base_of_v<Eigen::EigenBase<plain_t<result_of_t<F>>>, plain_t<result_of_t<F>>>;
}

template <class F>
constexpr bool vector_function()
{
    if constexpr (!std::is_invocable_v<F &, const Eigen::VectorXd &>)
        return false;
    else
        return is_eigen_vector_of_doubles<result_of_t<F>>::value;
}

template <class F>
constexpr bool check_scalar()
{
    static_assert(scalar_function<F>(), "kvt::eigen::gradient/hessian/hessian_diagonal: the function must be "
                                        "callable with const Eigen::VectorXd & and return double (or long double)");
    return true;
}

template <class F>
constexpr bool check_vector()
{
    static_assert(vector_function<F>(), "kvt::eigen::jacobian/directional/sparse_jacobian/sparse_pattern/"
                                        "sparse_hessian_from_gradient: the function must be "
                                        "callable with const Eigen::VectorXd & and return an Eigen vector of doubles");
    return true;
}

// A scalar f of an Eigen vector as a function of const double *.
template <class F>
struct scalar_adapter {
    F *f;
    Eigen::VectorXd point;
    double operator()(const double *p)
    {
        point = Eigen::Map<const Eigen::VectorXd>(p, point.size());
        return static_cast<double>(std::invoke(*f, std::as_const(point)));
    }
};

// A vector f as void(const double *, double *fx) with m values.
template <class F>
struct vector_adapter {
    F *f;
    Eigen::VectorXd point, values;
    Eigen::Index m;
    void operator()(const double *p, double *fx)
    {
        point = Eigen::Map<const Eigen::VectorXd>(p, point.size());
        values = std::invoke(*f, std::as_const(point));
        if (values.size() == m)
            Eigen::Map<Eigen::VectorXd>(fx, m) = values;
        else
            Eigen::Map<Eigen::VectorXd>(fx, m).setConstant(kvt::detail::qnan);
    }
};

template <class X>
Eigen::VectorXd evaluated(const Eigen::MatrixBase<X> &x)
{
    static_assert(X::ColsAtCompileTime == 1 || X::RowsAtCompileTime == 1 || X::ColsAtCompileTime == Eigen::Dynamic,
                  "kvt::eigen: x must be a vector");
    Eigen::VectorXd v(x.size());
    for (Eigen::Index j = 0; j < x.size(); ++j)
        v[j] = x(j);
    return v;
}

inline Eigen::VectorXd to_vector(const std::vector<double> &v)
{
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline Eigen::MatrixXd to_matrix(const std::vector<double> &v, std::size_t rows, std::size_t cols)
{
    using row_major = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    if (v.size() != rows * cols)
        return Eigen::MatrixXd();
    return Eigen::Map<const row_major>(v.data(), static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
}

template <class To>
void take_outcome(To &to, const kvt::outcome &from)
{
    static_cast<kvt::outcome &>(to) = from;
}

// The options of a vector call: the caller's, with fx = f(x) when they gave none.
template <class O>
struct with_fx {
    O o;
    with_fx(const O &given, const Eigen::VectorXd &fx) : o(given)
    {
        if constexpr (std::is_same_v<O, kvt::options>) {
            if (o.fx.empty())
                o.fx.assign(fx.data(), fx.data() + fx.size());
        } else {
            if (!o.fx)
                o.fx = fx.data();
        }
    }
};

// f(x) for a vector f: its size is m.
template <class F>
Eigen::VectorXd probe(F &f, const Eigen::VectorXd &x)
{
    return std::invoke(f, x);
}

} // namespace detail

namespace detail {
// A vector result of a scalar f (gradient, hessian_diagonal): call is the
// kvt_deriv.hpp entry point, handed the adapted f and x as a VectorXd.
template <class Call, class F, class X, class O>
vector_result scalar_vector(Call call, F &f, const Eigen::MatrixBase<X> &x, const O &o)
{
    using Fn = std::remove_reference_t<F>;
    check_scalar<Fn>();
    const Eigen::VectorXd xv = evaluated(x);
    scalar_adapter<Fn> a{std::addressof(f), xv};
    const kvt::vector_result r = call(a, xv, o);
    vector_result out;
    take_outcome(out, r);
    out.value = to_vector(r.value);
    out.abserr = to_vector(r.abserr);
    return out;
}
} // namespace detail

/// The gradient of a scalar f at x (n values).
template <class F, class X, class O = kvt::options, detail::if_options<O> = 0>
vector_result gradient(F &&f, const Eigen::MatrixBase<X> &x, const O &o = {})
{
    return detail::scalar_vector([](auto &a, const Eigen::VectorXd &xv, const O &oo) { return kvt::gradient(a, xv, oo); },
                                 f, x, o);
}

/// The n second derivatives d^2 f / d x_j^2.
template <class F, class X, class O = kvt::options, detail::if_options<O> = 0>
vector_result hessian_diagonal(F &&f, const Eigen::MatrixBase<X> &x, const O &o = {})
{
    return detail::scalar_vector(
        [](auto &a, const Eigen::VectorXd &xv, const O &oo) { return kvt::hessian_diagonal(a, xv, oo); }, f, x, o);
}

/// The Hessian of a scalar f at x: n x n.
template <class F, class X, class O = kvt::options, detail::if_options<O> = 0>
matrix_result hessian(F &&f, const Eigen::MatrixBase<X> &x, const O &o = {})
{
    using Fn = std::remove_reference_t<F>;
    detail::check_scalar<Fn>();
    const Eigen::VectorXd xv = detail::evaluated(x);
    detail::scalar_adapter<Fn> a{std::addressof(f), xv};
    const kvt::matrix_result r = kvt::hessian(a, xv, o);
    matrix_result out;
    detail::take_outcome(out, r);
    out.value = detail::to_matrix(r.value, r.rows, r.cols);
    out.abserr = detail::to_matrix(r.abserr, r.rows, r.cols);
    return out;
}

/// The Jacobian of a vector f at x: m x n, m the size of f(x).
template <class F, class X, class O = kvt::options, detail::if_options<O> = 0>
matrix_result jacobian(F &&f, const Eigen::MatrixBase<X> &x, const O &o = {})
{
    using Fn = std::remove_reference_t<F>;
    detail::check_vector<Fn>();
    const Eigen::VectorXd xv = detail::evaluated(x);
    const Eigen::VectorXd fx = detail::probe(f, xv);
    const detail::with_fx<O> given(o, fx);
    detail::vector_adapter<Fn> a{std::addressof(f), xv, fx, fx.size()};
    const kvt::matrix_result r = kvt::jacobian(a, xv, static_cast<std::size_t>(fx.size()), given.o);
    matrix_result out;
    detail::take_outcome(out, r);
    out.evaluations += 1;
    out.value = detail::to_matrix(r.value, r.rows, r.cols);
    out.abserr = detail::to_matrix(r.abserr, r.rows, r.cols);
    return out;
}

/// J v: m values, m the size of f(x).
template <class F, class X, class V, class O = kvt::options, detail::if_options<O> = 0>
vector_result directional(F &&f, const Eigen::MatrixBase<X> &x, const Eigen::MatrixBase<V> &v, const O &o = {})
{
    using Fn = std::remove_reference_t<F>;
    detail::check_vector<Fn>();
    const Eigen::VectorXd xv = detail::evaluated(x), vv = detail::evaluated(v);
    const Eigen::VectorXd fx = detail::probe(f, xv);
    const detail::with_fx<O> given(o, fx);
    detail::vector_adapter<Fn> a{std::addressof(f), xv, fx, fx.size()};
    const kvt::vector_result r = kvt::directional(a, xv, vv, static_cast<std::size_t>(fx.size()), given.o);
    vector_result out;
    detail::take_outcome(out, r);
    out.evaluations += 1;
    out.value = detail::to_vector(r.value);
    out.abserr = detail::to_vector(r.abserr);
    return out;
}

/// The structure of an Eigen sparse matrix (any storage order; its stored
/// entries, explicit zeros included) as a kvt::sparsity, to group once and
/// reuse.
template <class P>
kvt::sparsity sparsity_of(const Eigen::SparseMatrixBase<P> &pattern)
{
    using value_t = typename P::Scalar;
    Eigen::SparseMatrix<value_t, Eigen::RowMajor, Eigen::Index> rows(pattern.derived());
    rows.makeCompressed();
    const Eigen::Index m = rows.rows(), nnz = rows.nonZeros();
    std::vector<std::size_t> row_start(static_cast<std::size_t>(m) + 1), columns(static_cast<std::size_t>(nnz));
    for (Eigen::Index i = 0; i <= m; ++i)
        row_start[static_cast<std::size_t>(i)] = static_cast<std::size_t>(rows.outerIndexPtr()[i]);
    for (Eigen::Index k = 0; k < nnz; ++k)
        columns[static_cast<std::size_t>(k)] = static_cast<std::size_t>(rows.innerIndexPtr()[k]);
    return kvt::sparsity(static_cast<std::size_t>(rows.cols()), row_start, columns);
}

namespace detail {
// Values in a pattern's layout as a sparse matrix of that structure.
inline Eigen::SparseMatrix<double> to_sparse(const kvt::sparsity &p, const std::vector<double> &values)
{
    if (!p.ok() || values.size() != p.nonzeros())
        return Eigen::SparseMatrix<double>(static_cast<Eigen::Index>(p.rows()), static_cast<Eigen::Index>(p.cols()));
    std::vector<Eigen::Triplet<double, Eigen::Index>> t;
    t.reserve(values.size());
    for (std::size_t i = 0; i < p.rows(); ++i)
        for (std::size_t k = p.row_start()[i]; k < p.row_start()[i + 1]; ++k)
            t.emplace_back(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(p.columns()[k]), values[k]);
    Eigen::SparseMatrix<double> s(static_cast<Eigen::Index>(p.rows()), static_cast<Eigen::Index>(p.cols()));
    // One triplet per (i, j): the pattern's rows have distinct columns, so
    // nothing is summed; a duplicate makes the pattern invalid above.
    s.setFromTriplets(t.begin(), t.end(), [](const double &, const double &b) { return b; });
    return s;
}
} // namespace detail

/// The Jacobian of a vector f at the entries of a pattern (a kvt::sparsity,
/// whose grouping is reused), as a SparseMatrix of the pattern's structure.
template <class F, class X, class O = kvt::options, detail::if_options<O> = 0>
sparse_result sparse_jacobian(F &&f, const Eigen::MatrixBase<X> &x, const kvt::sparsity &pattern, const O &o = {})
{
    using Fn = std::remove_reference_t<F>;
    detail::check_vector<Fn>();
    const Eigen::VectorXd xv = detail::evaluated(x);
    const Eigen::VectorXd fx = detail::probe(f, xv);
    sparse_result out;
    if (static_cast<std::size_t>(fx.size()) != pattern.rows()) {
        kvt::detail::invalid(out, KVT_DERIV_ARG_SHAPE, static_cast<std::size_t>(fx.size()));
        out.evaluations = 1;
        out.value = out.abserr = detail::to_sparse(pattern, {});
        return out;
    }
    const detail::with_fx<O> given(o, fx);
    detail::vector_adapter<Fn> a{std::addressof(f), xv, fx, fx.size()};
    const kvt::sparse_matrix_result r = kvt::sparse_jacobian(a, xv, pattern, given.o);
    detail::take_outcome(out, r);
    out.evaluations += 1;
    out.value = detail::to_sparse(pattern, r.value);
    out.abserr = detail::to_sparse(pattern, r.abserr);
    return out;
}

/// The same with the pattern as an Eigen sparse matrix (its structure is
/// converted at every call: keep a kvt::sparsity to reuse it).
template <class F, class X, class P, class O = kvt::options, detail::if_options<O> = 0>
sparse_result sparse_jacobian(F &&f, const Eigen::MatrixBase<X> &x, const Eigen::SparseMatrixBase<P> &pattern,
                              const O &o = {})
{
    return sparse_jacobian(std::forward<F>(f), x, sparsity_of(pattern), o);
}

/// The Hessian of f at x at the entries of a pattern over n x n, from the
/// gradient g: callable with const Eigen::VectorXd & and returning an Eigen
/// vector of n doubles (a result of another size makes that gradient NaN).
/// As kvt::sparse_hessian_from_gradient (recovery KVT_DERIV_HESSIAN_DIRECT
/// or _SUBSTITUTION): a SparseMatrix of the pattern's structure, with the
/// same bits at (i, j) and (j, i) wherever both are listed.  g is not
/// called at x beforehand: evaluations counts the library's gradients.
template <class G, class X, class O = kvt::options, detail::if_options<O> = 0>
sparse_result sparse_hessian_from_gradient(G &&g, const Eigen::MatrixBase<X> &x, const kvt::sparsity &pattern,
                                           int recovery = KVT_DERIV_HESSIAN_DIRECT, const O &o = {})
{
    using Gn = std::remove_reference_t<G>;
    detail::check_vector<Gn>();
    const Eigen::VectorXd xv = detail::evaluated(x);
    detail::vector_adapter<Gn> a{std::addressof(g), xv, Eigen::VectorXd(), xv.size()};
    const kvt::sparse_matrix_result r = kvt::sparse_hessian_from_gradient(a, xv, pattern, recovery, o);
    sparse_result out;
    detail::take_outcome(out, r);
    out.value = detail::to_sparse(pattern, r.value);
    out.abserr = detail::to_sparse(pattern, r.abserr);
    return out;
}

/// The same with the pattern as an Eigen sparse matrix (converted at every
/// call).
template <class G, class X, class P, class O = kvt::options, detail::if_options<O> = 0>
sparse_result sparse_hessian_from_gradient(G &&g, const Eigen::MatrixBase<X> &x,
                                           const Eigen::SparseMatrixBase<P> &pattern,
                                           int recovery = KVT_DERIV_HESSIAN_DIRECT, const O &o = {})
{
    return sparse_hessian_from_gradient(std::forward<G>(g), x, sparsity_of(pattern), recovery, o);
}

/// A detected sparsity pattern: value, the m x n structure with every
/// entry 1 (empty, 0 x 0, unless status is KVT_DERIV_OK), and pattern,
/// the same as a kvt::sparsity (to group once and pass to sparse_jacobian).
struct pattern_result : outcome {
    Eigen::SparseMatrix<double> value; ///< the m x n structure, every entry 1
    kvt::sparsity pattern;             ///< the same as a kvt::sparsity
};

/// The sparsity pattern of the Jacobian of a vector f at x, m the size of
/// f(x) (one evaluation before the call, counted), as
/// kvt::sparse_pattern(f, x, m, how, o): NaN propagation, probing or their
/// union.  f must accept NaN inputs under NaN propagation (the default
/// union uses it).
template <class F, class X, class O = kvt::options, detail::if_options<O> = 0>
pattern_result sparse_pattern(F &&f, const Eigen::MatrixBase<X> &x, int how = KVT_DERIV_PATTERN_UNION,
                              const O &o = {})
{
    using Fn = std::remove_reference_t<F>;
    detail::check_vector<Fn>();
    const Eigen::VectorXd xv = detail::evaluated(x);
    const Eigen::VectorXd fx = detail::probe(f, xv);
    detail::vector_adapter<Fn> a{std::addressof(f), xv, fx, fx.size()};
    const kvt::pattern_result r = kvt::sparse_pattern(a, xv, static_cast<std::size_t>(fx.size()), how, o);
    pattern_result out;
    detail::take_outcome(out, r);
    out.evaluations += 1;
    if (r.status == KVT_DERIV_OK) {
        out.pattern = r.value;
        out.value = detail::to_sparse(r.value, std::vector<double>(r.value.nonzeros(), 1.0));
    }
    return out;
}

/// kvt::eigen::numerical_diff<Functor>: a drop-in for
/// Eigen::NumericalDiff<Functor> (unsupported/Eigen/NumericalDiff), so that
/// Eigen::LevenbergMarquardt<kvt::eigen::numerical_diff<F>> (and
/// HybridNonLinearSolver) take their Jacobians from kvt.
///
/// The functor concept is NumericalDiff's: Functor has the types Scalar
/// (double), InputType, ValueType and JacobianType, the constants
/// InputsAtCompileTime and ValuesAtCompileTime, inputs(), values(), and
/// int operator()(const InputType &x, ValueType &fvec) (0 on success; a
/// negative value stops the solver).  numerical_diff<Functor> is a
/// Functor (it derives from it; constructors forward their arguments) and
/// adds int df(const InputType &x, JacobianType &fjac), which returns the
/// functor's calls it made, as the solver's budget counts them (maxfev),
/// or -1 when the Jacobian could not be had (then see last_status()).
///
/// Method: kvt_deriv_jacobian_small on the functor, options() the
/// kvt::options (default: KVT_DERIV_METHOD_FORWARD; AUTO, with a
/// kvt::state that this object keeps across its df calls, ADAPTIVE or
/// CENTRAL one assignment away, e.g. numerical_diff<F>::with(options)).  Under AUTO and
/// FORWARD f(x) is reused: every call of operator() through this object
/// keeps its point and values, and df at that same point (bit for bit)
/// passes them to the library as options.fx (Eigen's LevenbergMarquardt
/// evaluates f(x) before each df).  FORWARD then takes n calls, CENTRAL
/// 2n, AUTO 2 per variable found linear and 4 per other (the order-4
/// stencil at the variable's last accepted step, its measured error
/// checked), more for one whose stencil misses the tolerance (the adaptive
/// search); ADAPTIVE about 14n.  Under AUTO the Jacobian is a function of
/// x and of the df calls before (the state; a copy of this object copies
/// it, and a change of n starts a fresh one).  The default is FORWARD
/// because LevenbergMarquardt counts every call against maxfev: on the MGH
/// problems it reaches the exact-derivative minimum from more starts than
/// AUTO, CENTRAL or ADAPTIVE (docs/solvers.md); AUTO's errors are measured
/// and its Jacobians more accurate, for solvers that do not count them.
///
/// A functor failing (negative) at a sample makes that sample's values
/// NaN: under the fixed rules the entries it touches are NaN (status
/// KVT_DERIV_EDOMAIN), under ADAPTIVE the search goes on with the other
/// samples.  df returns -1 (the solver stops, UserAsked) for EDOMAIN,
/// EINVAL and ESTOPPED; ETOL keeps the estimate.  last_status(),
/// last_abserr() (the errors, in fjac's shape; NaN under CENTRAL and
/// FORWARD, whose measured errors would cost the solver samples of their
/// own) and last_evaluations() tell what the last df found.
///
/// Memory: the point, values, Jacobian and work are allocated at the first
/// df and kept (again only when the sizes change): no allocation per df
/// after the first, beyond what the functor's own operator() does.  Not for
/// concurrent use of one object.
template <class Functor>
class numerical_diff : public Functor {
public:
    using Scalar = typename Functor::Scalar;             ///< double
    using InputType = typename Functor::InputType;       ///< the functor's x
    using ValueType = typename Functor::ValueType;       ///< the functor's values
    using JacobianType = typename Functor::JacobianType; ///< values() x inputs()
    enum { InputsAtCompileTime = Functor::InputsAtCompileTime, ValuesAtCompileTime = Functor::ValuesAtCompileTime };
    static_assert(std::is_same_v<Scalar, double>, "kvt::eigen::numerical_diff: Functor::Scalar must be double");

    /// The functor built from the arguments, with FORWARD.
    template <class... A, class = std::enable_if_t<!(sizeof...(A) == 1 &&
                                                     (std::is_same_v<std::decay_t<A>, numerical_diff> && ...))>>
    explicit numerical_diff(A &&...args) : Functor(std::forward<A>(args)...)
    {
        options_.method = KVT_DERIV_METHOD_FORWARD;
    }
    /// A copy of f, with these options.
    static numerical_diff with(const Functor &f, const kvt::options &o)
    {
        numerical_diff d(f);
        d.options_ = o;
        return d;
    }

    /// The options every df uses (options.fx must stay empty: df sets it).
    kvt::options &options() noexcept { return options_; }
    /// The same, to read.
    const kvt::options &options() const noexcept { return options_; }
    /// The status of the last df's Jacobian (KVT_DERIV_OK, _ETOL, _EDOMAIN, _EINVAL, _ESTOPPED).
    int last_status() const noexcept { return last_status_; }
    /// With a last status KVT_DERIV_EINVAL: the KVT_DERIV_ARG_ code.
    int last_argument() const noexcept { return last_argument_; }
    /// The functor's calls made by the last df.
    long last_evaluations() const noexcept { return last_evaluations_; }
    /// The errors of the last df's Jacobian, in its shape.
    const JacobianType &last_abserr() const noexcept { return abserr_; }

    /// The functor's value at x, its point and values kept for df.
    int operator()(const InputType &x, ValueType &fvec)
    {
        const int r = Functor::operator()(x, fvec);
        keep(x, fvec, r);
        return r;
    }
    /// The same through a const object.
    int operator()(const InputType &x, ValueType &fvec) const
    {
        const int r = Functor::operator()(x, fvec);
        const_cast<numerical_diff *>(this)->keep(x, fvec, r);
        return r;
    }

    /// The Jacobian at x into fjac (values() x inputs()); returns the
    /// functor's calls made, or -1 (see above).
    int df(const InputType &x, JacobianType &fjac)
    {
        const Eigen::Index n = x.size(), m = static_cast<Eigen::Index>(this->values());
        const std::size_t un = static_cast<std::size_t>(n), um = static_cast<std::size_t>(m);
        if (!options_.fx.empty() || n <= 0 || m <= 0) {
            last_status_ = KVT_DERIV_EINVAL;
            last_argument_ = !options_.fx.empty() ? KVT_DERIV_ARG_VECTOR : KVT_DERIV_ARG_SHAPE;
            last_evaluations_ = 0;
            return -1;
        }
        if (J_.size() != un * um || in_.size() != n) {
            in_ = x;
            out_.resize(m);
            J_.assign(un * um, 0.0);
            E_.assign(un * um, 0.0);
            abserr_.resize(m, n);
        }
        kvt_deriv_options c = options_;
        const bool auto_method = c.method == KVT_DERIV_METHOD_AUTO;
        const bool reuse = (c.method == KVT_DERIV_METHOD_FORWARD || auto_method) && have_ && kept_x_.size() == n &&
                           kept_f_.size() == m && same(x, kept_x_);
        c.fx = reuse ? kept_f_.data() : nullptr;
        // AUTO's state: this object's, unless the options name one.
        if (auto_method && !options_.state) {
            if (state_.size() != un)
                state_ = kvt::state(un);
            c.state = state_.record();
        }
        kvt_deriv_report report{};
        c.report = &report;
        calls_ = 0;
        const kvt_multifunction f{&trampoline, nullptr, un, um, this};
        std::size_t need = kvt_deriv_jacobian_small_work_size(&f, &c);
        if (need == SIZE_MAX)
            need = 0;
        if (work_.size() < need)
            work_.resize(need);
        in_ = x;  // the point the trampoline starts from (same size: no allocation)
        /* The fixed rules' errors cost samples of their own (see
         * kvt_deriv_jacobian): a solver's df asks for none, and they read
         * NaN. */
        const bool errors = c.method == KVT_DERIV_METHOD_ADAPTIVE || c.method == KVT_DERIV_METHOD_AUTO;
        const int st = kvt_deriv_jacobian_small(&f, x.data(), &c, J_.data(), errors ? E_.data() : nullptr,
                                                work_.data(), work_.size());
        if (!errors)
            for (double &e : E_)
                e = std::numeric_limits<double>::quiet_NaN();
        last_status_ = st;
        last_argument_ = report.argument;
        last_evaluations_ = calls_;
        if (fjac.rows() != m || fjac.cols() != n)
            fjac.resize(m, n);
        for (Eigen::Index i = 0; i < m; ++i)
            for (Eigen::Index j = 0; j < n; ++j) {
                fjac(i, j) = J_[static_cast<std::size_t>(i * n + j)];
                abserr_(i, j) = E_[static_cast<std::size_t>(i * n + j)];
            }
        if (st == KVT_DERIV_EINVAL || st == KVT_DERIV_EDOMAIN || st == KVT_DERIV_ESTOPPED)
            return -1;
        return static_cast<int>(calls_);
    }

private:
    static bool same(const InputType &a, const InputType &b)
    {
        for (Eigen::Index j = 0; j < a.size(); ++j)
            if (std::memcmp(&a[j], &b[j], sizeof(double)) != 0)
                return false;
        return true;
    }
    void keep(const InputType &x, const ValueType &fvec, int r)
    {
        have_ = r >= 0;
        if (!have_)
            return;
        if (kept_x_.size() != x.size())
            kept_x_.resize(x.size());
        if (kept_f_.size() != fvec.size())
            kept_f_.resize(fvec.size());
        for (Eigen::Index j = 0; j < x.size(); ++j)
            kept_x_[j] = x[j];
        for (Eigen::Index i = 0; i < fvec.size(); ++i)
            kept_f_[i] = fvec[i];
    }
    static void trampoline(const double *x, double *fx, void *p)
    {
        numerical_diff &d = *static_cast<numerical_diff *>(p);
        for (Eigen::Index j = 0; j < d.in_.size(); ++j)
            d.in_[j] = x[j];
        ++d.calls_;
        const int r = static_cast<Functor &>(d)(d.in_, d.out_);
        for (Eigen::Index i = 0; i < d.out_.size(); ++i)
            fx[i] = r < 0 ? std::numeric_limits<double>::quiet_NaN() : d.out_[i];
    }

    kvt::options options_;
    kvt::state state_;
    InputType in_, kept_x_;
    ValueType out_, kept_f_;
    bool have_ = false;
    std::vector<double> J_, E_, work_;
    JacobianType abserr_;
    long calls_ = 0, last_evaluations_ = 0;
    int last_status_ = KVT_DERIV_OK, last_argument_ = KVT_DERIV_ARG_NONE;
};

} // namespace eigen
} // namespace kvt

#endif // KVT_DERIV_EIGEN_HPP

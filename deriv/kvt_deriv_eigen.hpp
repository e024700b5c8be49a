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

} // namespace eigen
} // namespace kvt

#endif // KVT_DERIV_EIGEN_HPP

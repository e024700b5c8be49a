// SPDX-License-Identifier: MIT
// The Eigen face: each entry point gives the generic face's bits in an
// Eigen object of its natural shape (a Jacobian m x n, column-major like
// every MatrixXd), m from f's result, x any dense vector expression.
#include <cmath>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <kvt_deriv_eigen.hpp>

#include "support.hpp"

namespace {

using namespace kvt_test;

// Both faces evaluate this one routine, so the arithmetic of f is identical and results can be
// compared bit for bit rather than within a tolerance.
double scalar_f(const double *p) { return std::exp(p[0]) * p[1] + p[2] * p[2] * p[2]; }
void vector_f(const double *p, double *fx)  // 4 values of 3 variables: not square
{
    fx[0] = p[0] * p[1];
    fx[1] = std::sin(p[2]);
    fx[2] = p[0] + p[2] * p[1];
    fx[3] = p[1] * p[1];
}

// The parameter is a VectorXd, not an expression, so data() is contiguous and can be handed to the
// pointer-based function.
auto eigen_scalar = [](const Eigen::VectorXd &p) { return scalar_f(p.data()); };
// The length of the returned vector is the only place the Eigen face can learn m = 4; the generic
// calls below are given the 4 explicitly or take it from the pattern.
auto eigen_vector = [](const Eigen::VectorXd &p) {
    Eigen::VectorXd fx(4);
    vector_f(p.data(), fx.data());
    return fx;
};

const std::vector<double> at{0.5, -1.25, 2.0};

Eigen::VectorXd x_eigen() { return Eigen::Map<const Eigen::VectorXd>(at.data(), 3); }

// The size check comes first because the loop indexes got by want's length. A failed ASSERT
// returns from this helper only, and the calling test goes on.
void expect_vector(const Eigen::VectorXd &got, const std::vector<double> &want, const char *what)
{
    ASSERT_EQ(static_cast<std::size_t>(got.size()), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_SAME(got[static_cast<Eigen::Index>(i)], want[i]) << what << " [" << i << "]";
}

// The caller passes either the value or the abserr matrix as got, and errors selects the matching
// half of want. Comparing by (i, j) keeps the check independent of how each side stores its
// elements.
void expect_matrix(const Eigen::MatrixXd &got, const kvt::matrix_result &want, bool errors, const char *what)
{
    ASSERT_EQ(static_cast<std::size_t>(got.rows()), want.rows) << what;
    ASSERT_EQ(static_cast<std::size_t>(got.cols()), want.cols) << what;
    for (std::size_t i = 0; i < want.rows; ++i)
        for (std::size_t j = 0; j < want.cols; ++j)
            EXPECT_SAME(got(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)),
                        errors ? want.error(i, j) : want(i, j))
                << what << " (" << i << ", " << j << ")";
}

TEST(Eigen, EveryEntryPointInItsNaturalShape)
{
    const Eigen::VectorXd x = x_eigen();
    kvt::options central;
    central.method = KVT_DERIV_METHOD_CENTRAL;

    const kvt::eigen::vector_result g = kvt::eigen::gradient(eigen_scalar, x);
    const kvt::vector_result g0 = kvt::gradient(scalar_f, at);
    EXPECT_EQ(g.status, KVT_DERIV_OK);
    expect_vector(g.value, g0.value, "gradient");
    expect_vector(g.abserr, g0.abserr, "gradient errors");
    // A scalar result has no size to discover, so the counts agree exactly, unlike the Jacobian's
    // below.
    EXPECT_EQ(g.evaluations, g0.evaluations);

    const kvt::eigen::vector_result d = kvt::eigen::hessian_diagonal(eigen_scalar, x, central);
    expect_vector(d.value, kvt::hessian_diagonal(scalar_f, at, central).value, "hessian_diagonal");

    const kvt::eigen::matrix_result H = kvt::eigen::hessian(eigen_scalar, x);
    const kvt::matrix_result H0 = kvt::hessian(scalar_f, at);
    expect_matrix(H.value, H0, false, "hessian");
    expect_matrix(H.abserr, H0, true, "hessian errors");

    // m = 4 from the result; 4 x 3, read by (row, column) whatever the storage.
    const kvt::eigen::matrix_result J = kvt::eigen::jacobian(eigen_vector, x);
    // vector_f writes through a pointer and cannot reveal how many values it has, hence the
    // explicit 4.
    const kvt::matrix_result J0 = kvt::jacobian(vector_f, at, 4);
    EXPECT_EQ(J.value.rows(), 4);
    EXPECT_EQ(J.value.cols(), 3);
    expect_matrix(J.value, J0, false, "jacobian");
    expect_matrix(J.abserr, J0, true, "jacobian errors");
    EXPECT_EQ(J.evaluations, J0.evaluations + 1);  // f(x), to learn m

    // A fixed-size direction is mixed with a dynamic x on purpose. Its components are exact in
    // binary, so they equal those of the std::vector on the generic side.
    const Eigen::Vector3d v(1.0, 0.5, -0.25);
    const kvt::eigen::vector_result jv = kvt::eigen::directional(eigen_vector, x, v);
    expect_vector(jv.value, kvt::directional(vector_f, at, std::vector<double>{1.0, 0.5, -0.25}, 4).value,
                  "directional");

    // The pattern as an Eigen sparse matrix (column-major, as Eigen's
    // default), the result of its structure.
    Eigen::SparseMatrix<double> pattern(4, 3);
    // These are the entries where a value of vector_f depends on a variable: 2 + 1 + 3 + 1 = 7
    // over the four rows. Each position appears once, as SparseMatrix::insert requires an element
    // that does not exist yet.
    const int nz[][2] = {{0, 0}, {0, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}, {3, 1}};
    for (const auto &e : nz)
        pattern.insert(e[0], e[1]) = 1.0;
    const kvt::eigen::sparse_result S = kvt::eigen::sparse_jacobian(eigen_vector, x, pattern);
    ASSERT_EQ(S.status, KVT_DERIV_OK) << S.explain();
    EXPECT_EQ(S.value.nonZeros(), 7);
    // The same structure by rows: the row starts are 0, 2, 3, 6, 7, so the single entry of row 1
    // is k = 2, at column 2.
    const kvt::sparsity p = kvt::eigen::sparsity_of(pattern);
    const kvt::sparse_matrix_result S0 = kvt::sparse_jacobian(vector_f, at, p);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t k = p.row_start()[i]; k < p.row_start()[i + 1]; ++k) {
            // S0 is a flat array in row order while the Eigen matrix is stored by columns, so
            // entries are matched by position, not by storage index. coeff returns 0 for an absent
            // entry, which is why the count of 7 is checked beforehand.
            const auto r = static_cast<Eigen::Index>(i), c = static_cast<Eigen::Index>(p.columns()[k]);
            EXPECT_SAME(S.value.coeff(r, c), S0.value[k]);
            EXPECT_SAME(S.abserr.coeff(r, c), S0.abserr[k]);
        }
}

// A detected pattern is the C call's (values 1), and a Hessian from a
// gradient the C call's bits, symmetric, at the pattern's structure.
TEST(Eigen, SparsePatternAndHessianFromGradientAreTheCCalls)
{
    // Being constexpr, n can be read inside the lambdas without a capture; the one stored in rec
    // must stay captureless to convert to a function pointer.
    constexpr std::size_t n = 7;
    // f = sum_i x_i^2 x_{i+1} + exp(x_i): its gradient.
    auto grad = [](const double *v, double *g) {
        // The guards drop the neighbour missing at each end: g_0 has no x_{i-1} term and g_6 no
        // x_{i+1} term. Since g_i involves only x_{i-1}, x_i and x_{i+1}, the Hessian is
        // tridiagonal.
        for (std::size_t i = 0; i < n; ++i)
            g[i] = (i + 1 < n ? 2 * v[i] * v[i + 1] : 0.0) + (i ? v[i - 1] * v[i - 1] : 0.0) + std::exp(v[i]);
    };
    auto eigen_grad = [&](const Eigen::VectorXd &v) {
        Eigen::VectorXd g(v.size());
        grad(v.data(), g.data());
        return g;
    };
    // grad travels through the params pointer and is cast back to its own closure type, so it must
    // outlive every use of rec.
    const kvt_multifunction rec = {[](const double *v, double *g, void *p) { (*static_cast<decltype(grad) *>(p))(v, g); },
                                   nullptr, n, n, &grad};
    // The points run from 0.375 down to -0.375 in steps of 0.125, all exact in binary. x_3 is 0,
    // so the exact entry H(3,4) = 2 x_3 vanishes at this point.
    Eigen::VectorXd x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[static_cast<Eigen::Index>(j)] = 0.375 - 0.125 * static_cast<double>(j);

    // The gradient's Jacobian pattern, detected: the C size query and fill.
    kvt_deriv_report report{};
    kvt_deriv_options c = KVT_DERIV_OPTIONS_INIT;
    c.report = &report;
    // Row i owns the half-open range rs[i] to rs[i + 1] of cols, which takes n + 1 offsets for n
    // rows.
    std::vector<std::size_t> rs(n + 1);
    std::vector<double> work(kvt_deriv_sparse_pattern_work_size(&rec, &c));
    ASSERT_EQ(kvt_deriv_sparse_pattern(&rec, x.data(), &c, KVT_DERIV_PATTERN_UNION, rs.data(), nullptr, 0,
                                       work.data(), work.size()),
              KVT_DERIV_OK);
    // rs[n] is the total number of entries and is known only after the first call, so the two
    // calls cannot be swapped or merged.
    std::vector<std::size_t> cols(rs[n]);
    ASSERT_EQ(kvt_deriv_sparse_pattern(&rec, x.data(), &c, KVT_DERIV_PATTERN_UNION, rs.data(), cols.data(),
                                       cols.size(), work.data(), work.size()),
              KVT_DERIV_OK);
    const kvt::eigen::pattern_result P = kvt::eigen::sparse_pattern(eigen_grad, x);
    ASSERT_EQ(P.status, KVT_DERIV_OK) << P.explain();
    EXPECT_EQ(P.evaluations, report.evaluations + 1);  // f(x), to learn m
    EXPECT_EQ(P.pattern.row_start(), rs);
    EXPECT_EQ(P.pattern.columns(), cols);
    ASSERT_EQ(P.value.rows(), static_cast<Eigen::Index>(n));
    ASSERT_EQ(P.value.cols(), static_cast<Eigen::Index>(n));
    // Together with the loop below this fixes the structure: every expected position holds a 1,
    // and the equal count leaves no room for extra entries.
    EXPECT_EQ(P.value.nonZeros(), static_cast<Eigen::Index>(cols.size()));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = rs[i]; k < rs[i + 1]; ++k)
            EXPECT_SAME(P.value.coeff(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(cols[k])), 1.0);

    // The C reference is recomputed for each recovery, since the expected bits belong to that
    // method.
    for (int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION}) {
        SCOPED_TRACE(recovery);
        kvt_deriv_options h = KVT_DERIV_OPTIONS_INIT;
        std::vector<double> v(cols.size()), e(cols.size());
        std::vector<double> hw(kvt_deriv_sparse_hessian_from_gradient_work_size(&rec, rs.data(), cols.data(), &h));
        ASSERT_EQ(kvt_deriv_sparse_hessian_from_gradient(&rec, x.data(), &h, recovery, rs.data(), cols.data(),
                                                         v.data(), e.data(), hw.data(), hw.size()),
                  KVT_DERIV_OK);
        // The pattern both as the kvt::sparsity and as the Eigen matrix.
        for (const kvt::eigen::sparse_result &H :
             {kvt::eigen::sparse_hessian_from_gradient(eigen_grad, x, P.pattern, recovery),
              kvt::eigen::sparse_hessian_from_gradient(eigen_grad, x, P.value, recovery)}) {
            // Both results are built before the loop starts and live in the initializer list until
            // it ends, so the reference H stays valid.
            ASSERT_EQ(H.status, KVT_DERIV_OK) << H.explain();
            EXPECT_EQ(H.value.nonZeros(), static_cast<Eigen::Index>(cols.size()));
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t k = rs[i]; k < rs[i + 1]; ++k) {
                    const auto r = static_cast<Eigen::Index>(i), col = static_cast<Eigen::Index>(cols[k]);
                    EXPECT_SAME(H.value.coeff(r, col), v[k]);
                    EXPECT_SAME(H.abserr.coeff(r, col), e[k]);
                    // The bits must match across the diagonal, not merely agree closely. If the
                    // mirrored position were absent, coeff would give 0 and a nonzero entry would
                    // fail here.
                    EXPECT_SAME(H.value.coeff(r, col), H.value.coeff(col, r));
                }
        }
    }
    // A pattern of the wrong size: refused, g never called.
    int calls = 0;
    // The comma operator counts the call, then returns the gradient, so calls shows whether g was
    // ever reached.
    auto counted = [&](const Eigen::VectorXd &v) { return ++calls, eigen_grad(v); };
    // A 6 x 6 pattern against an x of 7 elements; the mismatch is visible from the sizes alone,
    // without evaluating g.
    Eigen::SparseMatrix<double> small(n - 1, n - 1);
    small.insert(0, 0) = 1;
    const kvt::eigen::sparse_result bad = kvt::eigen::sparse_hessian_from_gradient(counted, x, small);
    EXPECT_EQ(bad.status, KVT_DERIV_EINVAL);
    EXPECT_EQ(bad.argument, KVT_DERIV_ARG_X_SIZE);
    EXPECT_EQ(calls, 0);
}

TEST(Eigen, XIsAnyDenseVectorExpression)
{
    const kvt::vector_result want = kvt::gradient(scalar_f, at);
    // A writable copy, because the Map below refers to it directly; the closing loop checks that
    // no gradient call left it changed.
    std::vector<double> storage = at;
    const Eigen::Map<Eigen::VectorXd> map(storage.data(), 3);
    // The 9s on either side lie outside segment(1, 3), so reading from a wrong offset would change
    // the result.
    Eigen::VectorXd longer(5);
    longer << 9, at[0], at[1], at[2], 9;
    const Eigen::RowVector3d row(at[0], at[1], at[2]);
    // It uses only indexing, so it accepts whatever vector type it is given, and it repeats
    // scalar_f's operations in the same order to keep the bits equal.
    auto generic = [](const auto &p) { return std::exp(p[0]) * p[1] + p[2] * p[2] * p[2]; };
    expect_vector(kvt::eigen::gradient(eigen_scalar, map).value, want.value, "Map");
    expect_vector(kvt::eigen::gradient(eigen_scalar, longer.segment(1, 3)).value, want.value, "segment");
    expect_vector(kvt::eigen::gradient(eigen_scalar, row).value, want.value, "row vector");
    // The argument is an unevaluated expression with no storage of its own. Doubling and halving
    // are exact for these values, so the point is still the same to the last bit.
    expect_vector(kvt::eigen::gradient(generic, 2.0 * map / 2.0).value, want.value, "expression, generic f");
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_SAME(storage[j], at[j]);
}

TEST(Eigen, ErrorsAreNamed)
{
    const Eigen::VectorXd x = x_eigen();
    // A pattern with a row fewer than f's values.
    Eigen::SparseMatrix<double> three(3, 3);
    three.insert(0, 0) = 1;
    const kvt::eigen::sparse_result s = kvt::eigen::sparse_jacobian(eigen_vector, x, three);
    EXPECT_EQ(s.status, KVT_DERIV_EINVAL);
    EXPECT_EQ(s.argument, KVT_DERIV_ARG_SHAPE);
    // The one call is f(x), which reveals 4 values against the pattern's 3 rows; the refusal comes
    // before any sampling for derivatives.
    EXPECT_EQ(s.evaluations, 1);
    // A v of the wrong size; a function whose result changes size (NaN there).
    const kvt::eigen::vector_result d = kvt::eigen::directional(eigen_vector, x, Eigen::Vector2d(1, 1));
    // The direction has 2 elements where x has 3.
    EXPECT_EQ(d.argument, KVT_DERIV_ARG_VECTOR);
    int calls = 0;
    auto shrinking = [&calls](const Eigen::VectorXd &p) {
        // The first call returns 2 values and so sets m; later calls return only 1. Both arms are
        // spelled out as VectorXd because the conditional operator needs a common type, and
        // Constant and head are different expression types.
        return ++calls == 1 ? Eigen::VectorXd(Eigen::VectorXd::Constant(2, p[0])) : Eigen::VectorXd(p.head(1));
    };
    kvt::options central;
    central.method = KVT_DERIV_METHOD_CENTRAL;
    const kvt::eigen::matrix_result J = kvt::eigen::jacobian(shrinking, x, central);
    // Row 0 is NaN although every call still supplies a first value, so a sample of the wrong size
    // is discarded whole, not just in its missing rows.
    EXPECT_TRUE(std::isnan(J.value(0, 0)));
}

} // namespace

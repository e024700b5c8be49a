// SPDX-License-Identifier: MIT
// The C++ face as a user meets it: x as any contiguous range, only read;
// every size relation refused before an evaluation; kvt::options and
// zero-initialised C options; the explanation of an invalid argument; batch
// callables and named functions; reusable sparse groupings; the
// non-allocating overloads.  Built twice, as C++17 and as C++20 (spans,
// designated initializers).
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <kvt_deriv.hpp>

#ifdef KVT_TEST_HAVE_EIGEN
#include <Eigen/Core>
#endif

#include "support.hpp"

#include "counting_new.hpp"  // allocations: every operator new of this program, counted

namespace {

using namespace kvt_test;

// The functions of the tables: a scalar f and a vector F of three variables.
double scalar_f(const double *p) { return std::exp(p[0]) * p[1] + p[2] * p[2] * p[2]; }
// Output i goes to fx[i] and the caller supplies room for three values. The Jacobian is (p1, p0,
// 0), (0, 0, cos p2), (1, p2, p1), so at the shared point `at` its first row is -1.25, 0.5, 0.
// Three entries are zero although full3 lists all nine.
void vector_f(const double *p, double *fx)
{
    fx[0] = p[0] * p[1];
    fx[1] = std::sin(p[2]);
    fx[2] = p[0] + p[2] * p[1];
}
// The batch form for functions of one variable: x holds count separate points, not the coordinates
// of one point, and fx[i] must depend on x[i] alone.
void sines(std::size_t count, const double *x, double *fx)
{
    for (std::size_t i = 0; i < count; ++i)
        fx[i] = std::sin(x[i]);
}

// The shared point is read as a global by check_view, both to build the reference rows and to
// detect writes, so calls under test get copies of it. The options test also relies on its last
// value being exactly 2.0, which it puts on an upper bound.
const std::vector<double> at{0.5, -1.25, 2.0};
// A dense 3 x 3 pattern in compressed rows: the columns of row i lie at positions row_start[i] up
// to row_start[i + 1], so row 1 is positions 3 to 5. It is symmetric, so the same object serves
// the sparse Jacobian and the sparse Hessian.
const kvt::sparsity full3(3, std::vector<std::size_t>{0, 3, 6, 9},
                          std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0, 1, 2});

// Compares value by value with EXPECT_SAME, so callers ask for equality of results and not for
// closeness. The text in `what` and the index identify the element that differs.
void expect_same(const std::vector<double> &a, const std::vector<double> &b, const std::string &what)
{
    // A failed ASSERT returns from this helper, which keeps the loop from indexing past the end of
    // b. It does not stop the calling test, which goes on with its next check.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_SAME(a[i], b[i]) << what << " [" << i << "]";
}

// Every multivariate entry point at one x, as (name, values) pairs.
struct Row {
    std::string name;
    int status;
    std::vector<double> value, abserr;
};

// Builds the rows in a fixed order, and check_view pairs two such lists by position, so a new
// entry point belongs here once and reaches both sides. The callables are passed on as lvalues, so
// one object serves all the calls in the list.
template <class S, class V, class X>
std::vector<Row> every_entry(S &&scalar, V &&vec, const X &x)
{
    std::vector<Row> rows;
    // Works for any result with status, value and abserr members. check_gradient returns a report
    // of another shape, which is why its row is put together by hand below.
    auto add = [&](const std::string &name, const auto &r) { rows.push_back({name, r.status, r.value, r.abserr}); };
    add("gradient", kvt::gradient(scalar, x));
    add("hessian_diagonal", kvt::hessian_diagonal(scalar, x));
    add("hessian", kvt::hessian(scalar, x));
    // The 3 is the number of outputs. A callable that writes through a pointer does not reveal it,
    // so the caller has to pass it.
    add("jacobian", kvt::jacobian(vec, x, 3));
    add("directional", kvt::directional(vec, x, std::array<double, 3>{1.0, 0.5, -0.25}, 3));
    add("sparse_jacobian", kvt::sparse_jacobian(vec, x, full3));
    add("sparse_hessian", kvt::sparse_hessian(scalar, x, full3));
    // The analytic values 1, 2, 3 are deliberately not the gradient, whose last component at this
    // point is 3 * 2 * 2 = 12. The row keeps the numerical values and their errors, and check_view
    // still expects KVT_DERIV_OK: disagreement with the analytic values is not a failed call.
    const kvt::check_report c = kvt::check_gradient(scalar, std::vector<double>{1, 2, 3}, x);
    rows.push_back({"check_gradient", c.summary.status, {c(0, 0).numerical, c(0, 1).numerical, c(0, 2).numerical},
                    {c(0, 0).error, c(0, 1).error, c(0, 2).error}});
    // Here the three elements of x are three points of a one-variable function, so the same
    // container is tested in a second role.
    add("derivative_batch", kvt::derivative_batch(sines, x));
    // One step per point is required, so the vector of steps has three entries, each 2^-10.
    add("derivative_central_batch", kvt::derivative_central_batch(sines, x, std::vector<double>(3, 0x1p-10)));
    return rows;
}

// x of type X over storage: the entry points, with f taking const double *
// and (where X is a class) f taking const X &, give the bits of the
// std::vector reference, and the storage is unchanged.
template <class X>
void check_view(const char *name, const X &x, const double *storage)
{
    // The trace adds the container's name to failures reported from here and from expect_same,
    // which could not tell the views apart otherwise.
    SCOPED_TRACE(name);
    // A static local in a template exists once for each X, so the reference is computed on the
    // first call with that type. It is built from `at` in a std::vector, not from x, so a fault in
    // handling X cannot reach both sides.
    static const std::vector<Row> want = every_entry(scalar_f, vector_f, at);
    std::vector<std::vector<Row>> got{every_entry(scalar_f, vector_f, x)};
    // A plain array such as double[3] is not a class type and gets the pointer form alone. For
    // class types the same entry points run again with callables that take the container itself.
    if constexpr (std::is_class_v<X>) {
        // These bodies repeat scalar_f and vector_f with the same operations in the same order.
        // Results are compared bit for bit, so an algebraically equal rewrite, such as another
        // grouping of the products, could round differently and fail.
        auto by_container = [](const X &p) { return std::exp(p[0]) * p[1] + p[2] * p[2] * p[2]; };
        auto vec_by_container = [](const X &p, double *fx) {
            fx[0] = p[0] * p[1];
            fx[1] = std::sin(p[2]);
            fx[2] = p[0] + p[2] * p[1];
        };
        got.push_back(every_entry(by_container, vec_by_container, x));
    }
    // Both lists come from every_entry and so have equal length, which makes indexing rows[k] by
    // want.size() valid.
    for (const auto &rows : got)
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(rows[k].status, want[k].status) << rows[k].name;
            // The reference must have succeeded too. Without this check, two calls that failed in
            // the same way would agree and the comparison would prove nothing.
            EXPECT_EQ(want[k].status, KVT_DERIV_OK) << want[k].name;
            expect_same(rows[k].value, want[k].value, rows[k].name);
            expect_same(rows[k].abserr, want[k].abserr, rows[k].name);
        }
    // Checked after all the calls, through the pointer to the underlying memory. A const
    // std::span<double> still allows writes to its elements, so the const on x alone would not
    // show that the data was left unchanged.
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_SAME(storage[j], at[j]) << "x was written through";
}

// The comparison is a chain: kvt::gradient on a std::vector is tied to the C call first, then each
// other container is tied to the std::vector results. The C anchor covers the gradient; the other
// entry points are compared among containers.
TEST(CppFace, AnyContiguousXIsOnlyRead)
{
    // The reference itself is the C library's: one anchor.
    const kvt_multifunction rec = {[](const double *p, double *fx, void *) { fx[0] = scalar_f(p); }, nullptr, 3, 1,
                                   nullptr};
    // The work size is queried with the same record and the same NULL options as the call below,
    // since the query takes both into account.
    std::vector<double> work(kvt_deriv_gradient_work_size(&rec, nullptr)), g(3), e(3);
    ASSERT_EQ(kvt_deriv_gradient(&rec, at.data(), nullptr, g.data(), e.data(), work.data(), work.size()), 0);
    const kvt::vector_result cpp = kvt::gradient(scalar_f, at);
    expect_same(cpp.value, g, "gradient against C");
    expect_same(cpp.abserr, e, "gradient errors against C");

    std::vector<double> v = at;
    check_view("std::vector", v, v.data());
    std::array<double, 3> a{at[0], at[1], at[2]};
    check_view("std::array", a, a.data());
    // check_view takes x by reference, so X is deduced as double[3] and the length stays in the
    // type. Passed by value, the array would decay to a pointer and lose it.
    double c[3] = {at[0], at[1], at[2]};
    check_view("double[3]", c, c);
#ifdef __cpp_lib_span
    std::vector<double> s = at;
    check_view("std::span<double>", std::span<double>(s), s.data());
    check_view("std::span<const double>", std::span<const double>(s), s.data());
    // A fixed-extent span is a different type from the dynamic one, with its length in the type,
    // so it needs its own instantiation.
    check_view("std::span<double, 3>", std::span<double, 3>(s.data(), 3), s.data());
#endif
#ifdef KVT_TEST_HAVE_EIGEN
    // Eigen's run-time sized vectors and maps provide data() and size(). The strided map further
    // down has both as well, which is why the stride needs a check of its own.
    Eigen::VectorXd ev(3);
    ev << at[0], at[1], at[2];
    check_view("Eigen::VectorXd", ev, ev.data());
    std::vector<double> m = at;
    check_view("Eigen::Map<VectorXd>", Eigen::Map<Eigen::VectorXd>(m.data(), 3), m.data());
    check_view("Eigen::Map<const VectorXd>", Eigen::Map<const Eigen::VectorXd>(m.data(), 3), m.data());
    // A strided map is not contiguous: refused, nothing evaluated.
    double strided[6] = {at[0], 9, at[1], 9, at[2], 9};
    // The map's elements are at offsets 0, 2 and 4. Code that took just the pointer and the length
    // 3 would read 0.5, 9, -1.25 instead of 0.5, -1.25, 2.0 and return a plausible wrong gradient;
    // the 9s stand where such a read would pick them up.
    const Eigen::Map<Eigen::VectorXd, 0, Eigen::InnerStride<2>> sm(strided, 3);
    const kvt::vector_result r = kvt::gradient(scalar_f, sm);
    EXPECT_EQ(r.status, KVT_DERIV_EINVAL);
    EXPECT_EQ(r.argument, KVT_DERIV_ARG_STRIDE);
    EXPECT_EQ(r.evaluations, 0);
#endif
}

// ---- Size relations: each refused before any evaluation ---------------------------

struct Refusal {
    const char *what;
    // The row receives the counter by reference and hands it to its callable. This gives a count
    // that does not depend on the evaluations the library reports, and the loop at the end
    // requires both to be 0.
    std::function<kvt::outcome(long &calls)> call;
    int argument;
};

// A recording function: counts every evaluation.
auto counting_scalar(long &calls)
{
    // The comma operator counts first and then yields the product. The lambda holds a reference,
    // so the counter must outlive it; here it is a local of the loop that runs the row.
    return [&calls](const double *p) { return ++calls, p[0] * p[1]; };
}
auto counting_vector(long &calls)
{
    // One count per call, whatever the number of outputs. The function has two outputs, so the
    // rows that pass 2 for m give a correct shape and leave a single mistake to find.
    return [&calls](const double *p, double *fx) { ++calls, fx[0] = p[0] * p[1], fx[1] = p[0] - p[1]; };
}

// A check_report keeps its status inside summary, so the fields are copied into the common type
// that the table expects.
kvt::outcome of_check(const kvt::check_report &r)
{
    kvt::outcome o;
    o.status = r.summary.status;
    o.evaluations = r.evaluations;
    o.argument = r.argument;
    o.index = r.index;
    return o;
}

// Checks the outputs on the way through and returns the result as a plain outcome. If a refused
// call returns empty vectors the loops have nothing to test, so this demands NaN in whatever
// values are present, not that there are any.
template <class R>
kvt::outcome nan_outputs(const R &r)
{
    for (double v : r.value)
        EXPECT_TRUE(std::isnan(v));
    for (double v : r.abserr)
        EXPECT_TRUE(std::isnan(v));
    return r;
}

// The counterpart of nan_outputs for calls that return a pattern: after a refusal the pattern must
// be unusable and empty, so that it cannot be passed on by accident.
kvt::outcome no_pattern(const kvt::pattern_result &r)
{
    EXPECT_FALSE(r.value.ok());
    EXPECT_EQ(r.value.nonzeros(), 0u);
    return r;
}

// Each row breaks one relation and keeps the rest of the call valid, so the argument code reported
// can be pinned to that relation. A row with two mistakes would make the result depend on the
// order of the library's checks.
TEST(CppFace, EverySizeRelationIsCheckedFirst)
{
    const std::vector<double> x{1.5, -0.5};
    // The valid 2 x 2 dense pattern from which the bad ones are derived. Its last row start, 4,
    // equals the number of columns listed; a last start of 9, 5 or 2 in the rows below breaks that
    // relation or the number of rows.
    const std::vector<std::size_t> rs{0, 2, 4}, cols{0, 1, 0, 1};
    // The old forms are among the rows on purpose (a KVT_DERIV_WARN_DEPRECATED
    // build flags every other use of them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const Refusal rows[] = {
        {"sparse_jacobian: row_start shorter than m + 1",
         [&](long &n) { return nan_outputs(kvt::sparse_jacobian(counting_vector(n), x, 2, std::vector<std::size_t>{0, 2}, cols)); },
         KVT_DERIV_ARG_PATTERN},
        {"sparse_jacobian: the last row start past columns",
         [&](long &n) { return nan_outputs(kvt::sparse_jacobian(counting_vector(n), x, kvt::sparsity(2, std::vector<std::size_t>{0, 2, 9}, cols))); },
         KVT_DERIV_ARG_PATTERN},
        {"sparse_jacobian: a middle row start past columns",
         [&](long &n) { return nan_outputs(kvt::sparse_jacobian(counting_vector(n), x, kvt::sparsity(2, std::vector<std::size_t>{0, 99, 4}, cols))); },
         KVT_DERIV_ARG_PATTERN},
        {"sparse_jacobian: pattern over 3 columns, x of 2",
         [&](long &n) { return nan_outputs(kvt::sparse_jacobian(counting_vector(n), x, kvt::sparsity(3, rs, cols))); },
         KVT_DERIV_ARG_X_SIZE},
        {"sparse_jacobian: a grouping shorter than n",
         [&](long &n) {
             // The pattern itself is valid. The grouping assigns a group to one column where n is
             // 2, so the refusal must come from the grouping's length.
             kvt::sparsity p(2, rs, cols);
             p.set_grouping({0}, 1);
             return nan_outputs(kvt::sparse_jacobian(counting_vector(n), x, p));
         },
         KVT_DERIV_ARG_GROUPING},
        {"sparse_hessian: row_start shorter than n + 1",
         [&](long &n) { return nan_outputs(kvt::sparse_hessian(counting_scalar(n), x, std::vector<std::size_t>{0, 2}, cols)); },
         KVT_DERIV_ARG_SHAPE},
        {"sparse_hessian: the last row start past columns",
         [&](long &n) { return nan_outputs(kvt::sparse_hessian(counting_scalar(n), x, std::vector<std::size_t>{0, 2, 5}, cols)); },
         KVT_DERIV_ARG_PATTERN},
        {"sparse_hessian_from_gradient: row_start shorter than n + 1",
         [&](long &n) { return nan_outputs(kvt::sparse_hessian_from_gradient(counting_vector(n), x, kvt::sparsity(2, std::vector<std::size_t>{0, 2}, cols))); },
         KVT_DERIV_ARG_SHAPE},
        {"sparse_hessian_from_gradient: pattern over 3 columns, x of 2",
         [&](long &n) { return nan_outputs(kvt::sparse_hessian_from_gradient(counting_vector(n), x, kvt::sparsity(3, rs, cols))); },
         KVT_DERIV_ARG_X_SIZE},
        {"sparse_hessian_from_gradient: a recovery out of range",
         [&](long &n) { return nan_outputs(kvt::sparse_hessian_from_gradient(counting_vector(n), x, kvt::sparsity(2, rs, cols), 7)); },
         KVT_DERIV_ARG_RECOVERY},
        {"sparse_hessian_from_gradient: fx of 1 value, n of 2",
         [&](long &n) {
             // Here fx stands for the known value of the callable at x. For this call the callable
             // is the gradient, so two values are needed and not the single value of f.
             kvt::options o;
             o.fx = {1.0};
             return nan_outputs(kvt::sparse_hessian_from_gradient(counting_vector(n), x, kvt::sparsity(2, rs, cols), KVT_DERIV_HESSIAN_DIRECT, o));
         },
         KVT_DERIV_ARG_VECTOR},
        {"sparse_pattern: scales shorter than n",
         [&](long &n) {
             kvt::options o;
             o.scales = {1.0};
             return no_pattern(kvt::sparse_pattern(counting_vector(n), x, 2, KVT_DERIV_PATTERN_UNION, o));
         },
         KVT_DERIV_ARG_SCALE},
        {"sparse_pattern: upper_bounds longer than n",
         [&](long &n) {
             // Both elements of x, 1.5 and -0.5, are below 9, so the bounds would be acceptable by
             // value and just their number is wrong.
             kvt::options o;
             o.upper_bounds = {9, 9, 9};
             return no_pattern(kvt::sparse_pattern(counting_vector(n), x, 2, KVT_DERIV_PATTERN_NAN, o));
         },
         KVT_DERIV_ARG_BOUNDS},
        {"sparse_pattern: m of 0",
         [&](long &n) { return no_pattern(kvt::sparse_pattern(counting_vector(n), x, 0)); },
         KVT_DERIV_ARG_SHAPE},
        {"sparse_pattern: how not a KVT_DERIV_PATTERN_ value",
         [&](long &n) { return no_pattern(kvt::sparse_pattern(counting_vector(n), x, 2, 3)); },
         KVT_DERIV_ARG_HOW},
        {"check_gradient: analytic values shorter than n",
         [&](long &n) { return of_check(kvt::check_gradient(counting_scalar(n), std::vector<double>{1.0}, x)); },
         KVT_DERIV_ARG_VECTOR},
        {"check_gradient: an analytic callable giving too few",
         [&](long &n) {
             // The analytic side may be a callable, whose length is known when it has returned. It
             // is not counted: the requirement is that the function being differentiated is not
             // evaluated.
             return of_check(kvt::check_gradient(counting_scalar(n), [](const std::vector<double> &) { return std::vector<double>{1.0}; }, x));
         },
         KVT_DERIV_ARG_VECTOR},
        {"check_jacobian: analytic values shorter than m n",
         [&](long &n) { return of_check(kvt::check_jacobian(counting_vector(n), std::vector<double>{1, 2, 3}, x, 2)); },
         KVT_DERIV_ARG_VECTOR},
        {"directional: v shorter than n",
         [&](long &n) { return nan_outputs(kvt::directional(counting_vector(n), x, std::vector<double>{1.0}, 2)); },
         KVT_DERIV_ARG_VECTOR},
        {"directional: v longer than n",
         [&](long &n) { return nan_outputs(kvt::directional(counting_vector(n), x, std::vector<double>{1, 1, 1}, 2)); },
         KVT_DERIV_ARG_VECTOR},
        {"derivative_central_batch: h shorter than x",
         [&](long &n) {
             // The batch callable adds one per call, not one per point. That is enough because the
             // expected count is 0.
             return nan_outputs(kvt::derivative_central_batch([&n](std::size_t c, const double *, double *fx) { n += 1; std::fill(fx, fx + c, 0.0); }, x, std::vector<double>{1e-3}));
         },
         KVT_DERIV_ARG_POINTS},
        {"options.scales shorter than n",
         [&](long &n) { kvt::options o; o.scales = {1.0}; return nan_outputs(kvt::gradient(counting_scalar(n), x, o)); },
         KVT_DERIV_ARG_SCALE},
        {"options.lower_bounds longer than n",
         [&](long &n) { kvt::options o; o.lower_bounds = {0, 0, 0}; return nan_outputs(kvt::hessian(counting_scalar(n), x, o)); },
         KVT_DERIV_ARG_BOUNDS},
        {"options.fx shorter than m",
         [&](long &n) { kvt::options o; o.fx = {1.0}; return nan_outputs(kvt::jacobian(counting_vector(n), x, 2, o)); },
         KVT_DERIV_ARG_VECTOR},
        {"gradient into: value span shorter than n",
         [&](long &n) { std::vector<double> v(1), e(2), w(1000); return kvt::gradient(counting_scalar(n), x, v, e, w); },
         KVT_DERIV_ARG_OUTPUT_SIZE},
        {"jacobian into: abserr span shorter than m n",
         [&](long &n) { std::vector<double> v(4), e(3), w(1000); return kvt::jacobian(counting_vector(n), x, 2, v, e, w); },
         KVT_DERIV_ARG_OUTPUT_SIZE},
        {"hessian into: work shorter than its query",
         [&](long &n) { std::vector<double> v(4), e(4), w(1); return kvt::hessian(counting_scalar(n), x, v, e, w); },
         KVT_DERIV_ARG_WORK},
        {"directional into: v shorter than n",
         [&](long &n) { std::vector<double> v(2), e(2), w(1000); return kvt::directional(counting_vector(n), x, std::vector<double>{1}, 2, v, e, w); },
         KVT_DERIV_ARG_VECTOR},
    };
#pragma GCC diagnostic pop
    for (const Refusal &r : rows) {
        SCOPED_TRACE(r.what);
        // Starts at zero for each row, so an evaluation made by one refused call cannot be charged
        // to the next.
        long calls = 0;
        const kvt::outcome o = r.call(calls);
        EXPECT_EQ(o.status, KVT_DERIV_EINVAL);
        // The printed name belongs to the code that was actually returned, which tells more than
        // two differing numbers when a row fails.
        EXPECT_EQ(o.argument, r.argument) << kvt_deriv_argument_name(o.argument);
        EXPECT_EQ(o.evaluations, 0);
        EXPECT_EQ(calls, 0);
        // An outcome converts to bool, and a refusal must convert to false, so that the short form
        // of the error check works for callers.
        EXPECT_FALSE(o);
    }
}

// ---- Options -------------------------------------------------------------------------

TEST(CppFace, OptionsZeroedDefaultedAssignedAndDesignated)
{
    // The same expression is written twice, here and in the C record, because both sides are
    // compared to the bit. A change to one must be made to the other.
    auto f = [](double t) { return std::exp(t) * std::sin(t); };
    const kvt_function rec = {[](double t, void *) { return std::exp(t) * std::sin(t); }, nullptr};
    // Runs the C adaptive call and returns status, value and error together. A NULL o is passed
    // straight through, which lets the C defaults serve as the reference for the three ways of
    // giving no options.
    auto c_call = [&](const kvt_deriv_options *o) {
        double v, e;
        const int s = kvt_deriv_adaptive(&rec, 0.75, o, &v, &e);
        return std::make_tuple(s, v, e);
    };
    auto same_as = [&](const kvt::result &r, const kvt_deriv_options *o, const char *what) {
        const auto [s, v, e] = c_call(o);
        EXPECT_EQ(r.status, s) << what;
        EXPECT_SAME(r.value, v) << what;
        EXPECT_SAME(r.abserr, e) << what;
        // The reference call asks for no report, so there is no count to compare with. This line
        // just requires that the C++ result reports some evaluations.
        EXPECT_GT(r.evaluations, 0) << what;
    };
    const kvt_deriv_options zero{};  // zero-initialised C options mean the defaults
    same_as(kvt::derivative(f, 0.75), nullptr, "no options");
    same_as(kvt::derivative(f, 0.75, zero), nullptr, "zeroed C options");
    same_as(kvt::derivative(f, 0.75, kvt::options{}), nullptr, "kvt::options{}");

    kvt_deriv_options c2 = KVT_DERIV_OPTIONS_INIT;
    c2.order = 2;
    c2.direction = 1;
    kvt::options o2;  // member assignment (C++17)
    o2.order = 2;
    o2.direction = 1;
    same_as(kvt::derivative(f, 0.75, o2), &c2, "assigned");
#if __cplusplus >= 202002L
    // Designated initializers must follow the order in which the members are declared, so order
    // has to stay before direction here.
    same_as(kvt::derivative(f, 0.75, {.order = 2, .direction = 1}), &c2, "designated");
    const kvt::vector_result g = kvt::gradient(scalar_f, at, {.method = KVT_DERIV_METHOD_CENTRAL});
    EXPECT_EQ(g.status, KVT_DERIV_OK);
#endif

    // Per-variable vectors reach the library as its arrays.
    kvt::options os;
    // Unequal scales, so that a vector that was dropped or applied in the wrong order is likely to
    // show in the results.
    os.scales = {1.0, 4.0, 0.25};
    os.upper_bounds = {1.0, 0.0, 2.0};  // x_2 on its upper bound
    // The C options hold pointers and not copies, so these arrays must live until the call below
    // returns. kvt::options owns its vectors instead.
    const double scales[3] = {1.0, 4.0, 0.25}, upper[3] = {1.0, 0.0, 2.0};
    kvt_deriv_options cs = KVT_DERIV_OPTIONS_INIT;
    cs.scales = scales;
    cs.upper_bounds = upper;
    const kvt::vector_result a = kvt::gradient(scalar_f, at, os), b = kvt::gradient(scalar_f, at, cs);
    expect_same(a.value, b.value, "scales and bounds");
    expect_same(a.abserr, b.abserr, "scales and bounds");

    // The progress member takes any callable; the C options call it.
    long seen = 0;
    kvt::options op;
    // A callable that returns nothing is accepted and must count as "go on", which is checked as a
    // return of 0 below. The callable in `stop` returns a bool instead, where true asks for a
    // stop.
    op.progress = [&seen](const kvt_deriv_progress &p) { seen += p.done; };
    kvt::options stop;
    stop.progress = [](const kvt_deriv_progress &p) { return p.done >= 10; };
    // The C records are made from named objects that live to the end of the test. They refer back
    // to the options they came from, so a temporary on the right would leave them pointing at
    // destroyed data.
    const kvt_deriv_options cp = op, cstop = stop;
    kvt_deriv_progress p{};
    // The callbacks are called by hand with an invented progress record and no derivative is
    // computed. That makes the values exact: done = 7 adds 7 to seen and is below the stop limit
    // of 10.
    p.done = 7;
    ASSERT_NE(cp.progress, nullptr);
    EXPECT_EQ(cp.progress(&p, cp.progress_data), 0);
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(cstop.progress(&p, cstop.progress_data), 0);
    p.done = 10;
    // Any nonzero value means stop, so the test does not fix which one. done = 10 is the first
    // value that satisfies done >= 10.
    EXPECT_NE(cstop.progress(&p, cstop.progress_data), 0);
    const kvt::options empty;
    // With no callable set the C pointer must be NULL, not a wrapper around an empty callable.
    const kvt_deriv_options none = empty;
    EXPECT_EQ(none.progress, nullptr);
}

// ---- Explaining an invalid argument ------------------------------------------------------

TEST(CppFace, AnInvalidArgumentIsNamed)
{
    kvt::options bad;
    bad.order = 99;
    const kvt::result r = kvt::derivative([](double t) { return t; }, 1.0, bad);
    EXPECT_EQ(r.status, KVT_DERIV_EINVAL);
    EXPECT_EQ(r.argument, KVT_DERIV_ARG_ORDER);
    // The explanation uses the C spelling of the member, also when the options came from
    // kvt::options.
    EXPECT_NE(r.explain().find("options->order"), std::string::npos) << r.explain();

    // A non-finite x_j: the element is named too.
    const kvt::vector_result g = kvt::gradient(scalar_f, std::vector<double>{0, 1, NaN});
    EXPECT_EQ(g.argument, KVT_DERIV_ARG_X);
    // The index counts from zero, so 2 is the third element, the one that is NaN. The two finite
    // elements before it must be passed over.
    EXPECT_EQ(g.index, 2u);
    EXPECT_NE(g.explain().find("element 2"), std::string::npos) << g.explain();

    // The work a caller's span must hold, from an empty one.
    std::vector<double> v(3), e(3), none;
    // The outputs have the right size of 3, so the empty work span is the one thing to refuse.
    const kvt::outcome w = kvt::gradient(scalar_f, at, v, e, none);
    EXPECT_EQ(w.argument, KVT_DERIV_ARG_WORK);
    const kvt_multifunction rec = {[](const double *p, double *fx, void *) { fx[0] = scalar_f(p); }, nullptr, 3, 1,
                                   nullptr};
    // For this refusal index is not the position of an element: it carries the number of doubles
    // needed. A caller can therefore pass an empty span, read the size and call again, as with the
    // C size query.
    EXPECT_EQ(w.index, kvt_deriv_gradient_work_size(&rec, nullptr));
    EXPECT_NE(w.explain().find("doubles needed"), std::string::npos) << w.explain();

    // C options with the caller's own report still fill it.
    kvt_deriv_report report{};
    kvt_deriv_options c = KVT_DERIV_OPTIONS_INIT;
    c.direction = 7;
    // The C++ call fills its own result and must still write the record the caller attached. Both
    // are read below and must name the same argument.
    c.report = &report;
    EXPECT_EQ(kvt::derivative([](double t) { return t; }, 1.0, c).argument, KVT_DERIV_ARG_DIRECTION);
    EXPECT_EQ(report.argument, KVT_DERIV_ARG_DIRECTION);
    // A result that no call has filled must describe itself as invalid, so that it is not mistaken
    // for a success.
    EXPECT_EQ(kvt::result{}.explain().find("invalid") != std::string::npos, true);
}

// ---- Callables --------------------------------------------------------------------------

double quadratic(const double *p) { return p[0] * p[0] + 3 * p[0] * p[1]; }
// The points are packed one after another, two doubles each, so point i starts at x + 2 * i: for i
// = 1 it reads x[2] and x[3]. It calls quadratic itself, so the batch and point forms agree to the
// bit.
void quadratic_batch(std::size_t count, const double *x, double *fx)
{
    for (std::size_t i = 0; i < count; ++i)
        fx[i] = quadratic(x + 2 * i);
}
struct Both {  // a point and a batch form: the library is given both
    // The counters are mutable because both call operators are const. The test reads them from its
    // own object afterwards, so calls made on a copy of it would leave them at 0 and fail the
    // test.
    mutable long points = 0, batched = 0;
    double operator()(const double *p) const { return ++points, quadratic(p); }
    void operator()(std::size_t count, const double *x, double *fx) const
    {
        // Adds the number of points and not 1 per call, in the same unit as the evaluations field
        // it is compared with.
        batched += static_cast<long>(count);
        quadratic_batch(count, x, fx);
    }
};

TEST(CppFace, BatchCallablesAndNamedFunctionsEverywhere)
{
    const std::vector<double> x{0.75, -2.0};
    kvt::options central;
    central.method = KVT_DERIV_METHOD_CENTRAL;
    const kvt::options adaptive;
    // Pointers to the two option objects, not copies, so that the loop can recognise the central
    // case by address and check its evaluation count.
    const kvt::options *both_methods[] = {&central, &adaptive};
    for (const kvt::options *o : both_methods) {
        const kvt::options &use = *o;
        const kvt::vector_result point = kvt::gradient(quadratic, x, use);
        const kvt::vector_result batch = kvt::gradient(quadratic_batch, x, use);
        expect_same(batch.value, point.value, "gradient, batch");
        expect_same(batch.abserr, point.abserr, "gradient, batch");
        if (o == &central) {
            EXPECT_EQ(batch.evaluations, 7);  // points, as for the point form: 3n + 1 with the errors measured
        }
        // The adaptive method has no fixed count to expect here, so it is only required to be
        // positive.
        EXPECT_GT(batch.evaluations, 0);
        const kvt::matrix_result hp = kvt::hessian(quadratic, x, use), hb = kvt::hessian(quadratic_batch, x, use);
        expect_same(hb.value, hp.value, "hessian, batch");
    }
    // The sparse calls too: a batch vector function over full3's pattern.
    auto vector_batch = [](std::size_t count, const double *p, double *fx) {
        // Both sides are packed by point: three inputs and three outputs each, so point 1 reads
        // p[3] to p[5] and writes fx[3] to fx[5].
        for (std::size_t i = 0; i < count; ++i)
            vector_f(p + 3 * i, fx + 3 * i);
    };
    for (const kvt::options *o : both_methods) {
        const kvt::sparse_matrix_result sp = kvt::sparse_jacobian(vector_f, at, full3, *o),
                                        sb = kvt::sparse_jacobian(vector_batch, at, full3, *o);
        ASSERT_EQ(sb.status, KVT_DERIV_OK);
        expect_same(sb.value, sp.value, "sparse_jacobian, batch");
        expect_same(sb.abserr, sp.abserr, "sparse_jacobian, batch");
    }

    Both both;
    const kvt::vector_result b = kvt::gradient(both, x, central);
    EXPECT_EQ(b.status, KVT_DERIV_OK);
    EXPECT_GT(both.batched, 0);
    // Whatever way the library divides its work between the two forms, no evaluation may be lost
    // or counted twice: single points plus batched points must equal the reported total.
    EXPECT_EQ(both.points + both.batched, b.evaluations);

    // A named batch function for the one-variable batch calls.
    const std::vector<double> pts{0.5, 1.0};
    const kvt::points_result d = kvt::derivative_batch(sines, pts);
    ASSERT_EQ(d.status, KVT_DERIV_OK);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // Each point of the batch must give the bits of a separate one-variable call, so a point's
        // result may not depend on the others in the batch.
        EXPECT_SAME(d.value[i], kvt::derivative([](double t) { return std::sin(t); }, pts[i]).value);
        EXPECT_EQ(d.point_status[i], KVT_DERIV_OK);
    }
    EXPECT_GT(d.evaluations, 0);
}

// ---- Sparse groupings --------------------------------------------------------------------

TEST(CppFace, ASparseGroupingIsReused)
{
    // Tridiagonal, linear: every difference exact.
    constexpr std::size_t n = 8;
    std::vector<std::size_t> rs{0}, cols;
    // Row i lists columns i - 1 to i + 1, clipped at both ends: row 0 has 0 and 1, row 1 has 0, 1
    // and 2, row 7 has 6 and 7. The row starts run 0, 2, 5 and so on up to 22.
    for (std::size_t i = 0; i < n; ++i) {
        // i is unsigned, so i - 1 at i = 0 would wrap to a huge value; the conditional starts that
        // row at column 0.
        for (std::size_t j = i ? i - 1 : 0; j <= std::min(n - 1, i + 1); ++j)
            cols.push_back(j);
        rs.push_back(cols.size());
    }
    // Row i of the Jacobian is -1, 2, 3 around the diagonal, and it reads exactly the columns the
    // pattern lists. A dependence outside the pattern would be mixed into the listed entries.
    auto lin = [](const double *v, double *fx) {
        for (std::size_t i = 0; i < n; ++i)
            fx[i] = 2 * v[i] - (i ? v[i - 1] : 0) + (i + 1 < n ? 3 * v[i + 1] : 0);
    };
    const std::vector<double> x(n, 0.5);
    kvt::options fwd;
    fwd.method = KVT_DERIV_METHOD_FORWARD;
    kvt::sparsity p(n, rs, cols);
    // Computed before p.group() is called, so this is the result without a stored grouping, and
    // the grouped calls must reproduce it.
    const kvt::sparse_matrix_result fresh = kvt::sparse_jacobian(lin, x, p, fwd);
    ASSERT_EQ(p.group(), KVT_DERIV_OK);
    // Columns that share no row can be stepped together. Here that allows 0, 3, 6 with 1, 4, 7 and
    // 2, 5. Fewer than three groups are impossible, because row 1 uses three columns that must all
    // be in different groups.
    EXPECT_EQ(p.groups(), 3u);
    // Run twice to show that a call leaves the stored grouping in place and that later calls can
    // go on using it.
    for (int again = 0; again < 2; ++again) {
        const kvt::sparse_matrix_result r = kvt::sparse_jacobian(lin, x, p, fwd);
        ASSERT_EQ(r.status, KVT_DERIV_OK);
        expect_same(r.value, fresh.value, "grouped");
        EXPECT_EQ(r.evaluations, 7);  // f(x) and two per group (the second measures the errors)
    }
    // A grouping that is not one: the library refuses it.
    p.set_grouping(std::vector<std::size_t>(n, 0), 1);
    // The grouping has the right length but puts all columns in group 0. Columns 0 and 1 both
    // occur in row 0, so one common step could not separate their derivatives. A length check does
    // not see this; the pattern has to be consulted.
    EXPECT_EQ(kvt::sparse_jacobian(lin, x, p, fwd).argument, KVT_DERIV_ARG_GROUPING);
}

// A grouping with options is kvt_deriv_sparse_group_options' grouping, and
// sparse_jacobian then gives kvt_deriv_sparse_jacobian_grouped's bits.
TEST(CppFace, AGroupingWithOptionsIsTheCGrouping)
{
    // A 2-D 5-point stencil on 6 x 5: orderings differ, the search helps.
    constexpr std::size_t w = 6, h = 5, n = w * h;
    std::vector<std::size_t> rs{0}, cols;
    for (std::size_t i = 0; i < n; ++i) {
        // n serves as the mark for "no neighbour", and the test j < n drops it. Point 0 yields n,
        // n, 0, 1, 6 and keeps 0, 1, 6. The list runs from i - w up to i + w, so the columns of
        // each row come out in increasing order.
        for (std::size_t j : {i >= w ? i - w : n, i % w ? i - 1 : n, i, i % w + 1 < w ? i + 1 : n, i + w < n ? i + w : n})
            if (j < n)
                cols.push_back(j);
        rs.push_back(cols.size());
    }
    // Each term reads a variable that the pattern lists for row i, and a missing neighbour is
    // replaced by a constant, so the function has no dependence outside the pattern.
    auto stencil = [](const double *v, double *fx) {
        for (std::size_t i = 0; i < n; ++i)
            fx[i] = std::sin(v[i]) * (i >= w ? v[i - w] : 1.0) + (i % w + 1 < w ? std::exp(v[i + 1]) : 0.0) +
                    (i % w ? v[i - 1] * v[i - 1] : 0.0) + (i + w < n ? std::cos(v[i + w]) : 0.0);
    };
    // A C record has room for a plain function pointer, so the lambda's address travels in the
    // data pointer and is cast back inside. stencil must therefore outlive rec.
    const kvt_multifunction rec = {[](const double *v, double *fx, void *p) { (*static_cast<decltype(stencil) *>(p))(v, fx); },
                                   nullptr, n, n, &stencil};
    std::vector<double> x(n);
    // The values repeat every 7 points while the grid is 6 wide, so neighbours in both directions
    // have different values. They run from 0.25 to 1.0.
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.25 + 0.125 * static_cast<double>(j % 7);
    for (int coloring : {KVT_DERIV_COLORING_BEST, KVT_DERIV_COLORING_LARGEST_FIRST, KVT_DERIV_COLORING_SMALLEST_LAST,
                         KVT_DERIV_COLORING_INCIDENCE, KVT_DERIV_COLORING_SATURATION})
        for (int effort : {0, 2000}) {
            // The effort stays below 10000, so each pair of coloring and effort gives a distinct
            // number in the failure message.
            SCOPED_TRACE(coloring * 10000 + effort);
            kvt_deriv_options c = KVT_DERIV_OPTIONS_INIT;
            c.coloring = coloring;
            c.coloring_effort = effort;
            c.method = KVT_DERIV_METHOD_FORWARD;
            // One group number per column, filled by the C call together with the number of
            // groups. These are the reference for both C++ patterns below.
            std::vector<std::size_t> want(n);
            std::size_t groups = 0;
            std::vector<double> work(kvt_deriv_sparse_group_work_size(n, n, rs.data()));
            ASSERT_EQ(kvt_deriv_sparse_group_options(n, n, rs.data(), cols.data(), &c, want.data(), &groups,
                                                     work.data(), work.size()),
                      KVT_DERIV_OK);
            kvt::options o;  // the C++ spelling of the same options
            o.coloring = coloring;
            o.coloring_effort = effort;
            o.method = KVT_DERIV_METHOD_FORWARD;
            // Two patterns with the same content: p is grouped from kvt::options and q from the C
            // record, to show that both spellings lead to the same grouping.
            kvt::sparsity p(n, rs, cols), q(n, rs, cols);
            ASSERT_EQ(p.group(o), KVT_DERIV_OK);
            ASSERT_EQ(q.group(c), KVT_DERIV_OK);
            // The group numbers themselves must match, not just the division into sets, since the
            // same vector is handed to the C call below.
            EXPECT_EQ(p.grouping(), want);
            EXPECT_EQ(p.groups(), groups);
            EXPECT_EQ(q.grouping(), want);
            EXPECT_EQ(q.groups(), groups);

            std::vector<double> v(cols.size()), e(cols.size());
            // The size query takes the pattern and the options but no grouping, and its answer is
            // used for the grouped call.
            std::vector<double> jw(kvt_deriv_sparse_jacobian_work_size(&rec, rs.data(), cols.data(), &c));
            const int s = kvt_deriv_sparse_jacobian_grouped(&rec, x.data(), &c, rs.data(), cols.data(), want.data(),
                                                            groups, v.data(), e.data(), jw.data(), jw.size());
            const kvt::sparse_matrix_result r = kvt::sparse_jacobian(stencil, x, p, o);
            EXPECT_EQ(r.status, s);
            expect_same(r.value, v, "grouped value");
            expect_same(r.abserr, e, "grouped abserr");
            // An inner row of the stencil has five columns, so at least five groups are needed;
            // with exactly five the count is 2 * 5 + 1 = 11.
            EXPECT_EQ(r.evaluations, 2 * static_cast<long>(groups) + 1);  // errors measured: two a group
        }
    // Out of range: refused, the grouping cleared; the pattern itself stays good.
    kvt::sparsity p(n, rs, cols);
    ASSERT_EQ(p.group(), KVT_DERIV_OK);
    kvt::options bad;
    bad.coloring = 99;
    // p holds a good grouping at this point. The failed call must remove it, so that a later
    // Jacobian does not silently use groups made with other options.
    EXPECT_EQ(p.group(bad), KVT_DERIV_EINVAL);
    EXPECT_FALSE(p.grouped());
    EXPECT_EQ(p.groups(), 0u);
    // The coloring is set back to a valid value first, so that the negative effort alone causes
    // the second refusal.
    bad.coloring = KVT_DERIV_COLORING_BEST;
    bad.coloring_effort = -1;
    EXPECT_EQ(p.group(bad), KVT_DERIV_EINVAL);
    EXPECT_TRUE(p.ok());
    // A default-constructed pattern has nothing to group, and valid options do not change that.
    EXPECT_EQ(kvt::sparsity().group(kvt::options{}), KVT_DERIV_EINVAL);
}

// ---- The Hessian from a gradient -----------------------------------------------------------

// f = sum_i exp(x_i) x_{i+1} + cos(x_i): its gradient, a tridiagonal Hessian.
constexpr std::size_t grad_n = 9;
// x_i occurs in term i and, as the factor x_{i+1}, in term i - 1, which gives the three parts; the
// ends drop the part that does not exist. The Hessian entries (i, i + 1) and (i + 1, i) are both
// exp(x_i), so the exact matrix is symmetric and tridiagonal.
void gradient_of_f(const double *x, double *g)
{
    for (std::size_t i = 0; i < grad_n; ++i)
        g[i] = (i + 1 < grad_n ? std::exp(x[i]) * x[i + 1] : 0.0) + (i ? std::exp(x[i - 1]) : 0.0) - std::sin(x[i]);
}

struct CHessian {
    int status;
    std::vector<double> value, abserr;
    long evaluations;
};

// The options are taken by value because a report is attached to them. The caller's record stays
// unchanged and keeps no pointer to the local report after the return.
CHessian c_hessian_from_gradient(const kvt_multifunction &g, const double *x, kvt_deriv_options c, int recovery,
                                 const std::vector<std::size_t> &rs, const std::vector<std::size_t> &cols)
{
    kvt_deriv_report report{};
    c.report = &report;
    // One value and one error per listed entry, in the order of the pattern, not a full n x n
    // matrix.
    CHessian h{0, std::vector<double>(cols.size()), std::vector<double>(cols.size()), 0};
    std::vector<double> work(kvt_deriv_sparse_hessian_from_gradient_work_size(&g, rs.data(), cols.data(), &c));
    h.status = kvt_deriv_sparse_hessian_from_gradient(&g, x, &c, recovery, rs.data(), cols.data(), h.value.data(),
                                                      h.abserr.data(), work.data(), work.size());
    h.evaluations = report.evaluations;
    return h;
}

// Two recoveries and three methods are run through the C call once each, then through three kinds
// of callable. Values, errors and evaluation counts must all agree, so the wrapper may add no
// evaluation of its own.
TEST(CppFace, SparseHessianFromGradientIsTheCCall)
{
    // The tridiagonal pattern, full rows: (i, j) and (j, i) both listed.
    std::vector<std::size_t> rs{0}, cols;
    for (std::size_t i = 0; i < grad_n; ++i) {
        for (std::size_t j = i ? i - 1 : 0; j <= std::min(grad_n - 1, i + 1); ++j)
            cols.push_back(j);
        // With sorted columns, the last entry of row i is (i, i + 1) and the first of row i + 1 is
        // (i + 1, i). The symmetry check at the end depends on this: for i = 0, rs[1] is 2, so it
        // compares entries 1 and 2, which are (0, 1) and (1, 0).
        rs.push_back(cols.size());
    }
    const kvt::sparsity p(grad_n, rs, cols);
    std::vector<double> x(grad_n);
    for (std::size_t j = 0; j < grad_n; ++j)
        x[j] = -0.75 + 0.3125 * static_cast<double>(j);
    const kvt_multifunction rec = {[](const double *v, double *g, void *) { gradient_of_f(v, g); }, nullptr, grad_n,
                                   grad_n, nullptr};
    long points = 0;
    // Inputs and outputs both have grad_n values per point here, since the function is a gradient,
    // so the same stride serves for v and g.
    auto batch = [&points](std::size_t count, const double *v, double *g) {
        points += static_cast<long>(count);
        for (std::size_t c = 0; c < count; ++c)
            gradient_of_f(v + c * grad_n, g + c * grad_n);
    };
    auto by_container = [](const std::vector<double> &v, double *g) { gradient_of_f(v.data(), g); };
    for (int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION})
        for (int method : {KVT_DERIV_METHOD_FORWARD, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_ADAPTIVE}) {
            SCOPED_TRACE(recovery * 10 + method);
            kvt_deriv_options c = KVT_DERIV_OPTIONS_INIT;
            c.method = method;
            kvt::options o;
            o.method = method;
            const CHessian want = c_hessian_from_gradient(rec, x.data(), c, recovery, rs, cols);
            ASSERT_EQ(want.status, KVT_DERIV_OK);
            // Of the callables used below, just the batch one adds to points, so after the three
            // calls the counter holds the points of that single run.
            points = 0;
            // The order is pointer, container, batch. The container form is given the C options
            // and the other two kvt::options, so both kinds of options are covered in the same
            // pass.
            const kvt::sparse_matrix_result got[] = {
                kvt::sparse_hessian_from_gradient(gradient_of_f, x, p, recovery, o),
                kvt::sparse_hessian_from_gradient(by_container, x, p, recovery, c),
                kvt::sparse_hessian_from_gradient(batch, x, p, recovery, o),
            };
            if (recovery == KVT_DERIV_HESSIAN_DIRECT)  // the default recovery
                expect_same(kvt::sparse_hessian_from_gradient(gradient_of_f, x, p, o).value, want.value, "default");
            for (const auto &r : got) {
                EXPECT_EQ(r.status, want.status);
                expect_same(r.value, want.value, "value");
                expect_same(r.abserr, want.abserr, "abserr");
                EXPECT_EQ(r.evaluations, want.evaluations);
                EXPECT_EQ(r.rows, grad_n);
                EXPECT_EQ(r.cols, grad_n);
            }
            // The points the batch callable really received must equal the count of the C run,
            // which checks the reported number against the work done.
            EXPECT_EQ(points, want.evaluations);
            // Symmetric bit for bit: (i, i+1) and (i+1, i).
            for (std::size_t i = 0; i + 1 < grad_n; ++i)
                EXPECT_SAME(got[0].value[rs[i + 1] - 1], got[0].value[rs[i + 1]]) << i;
        }
}

// ---- Detected patterns ---------------------------------------------------------------------

// m = 7 outputs of n = 11 inputs, each of two to three of them.
constexpr std::size_t box_n = 11, box_m = 7;
// The remainders scatter the inputs over the rows: output 0 reads x_0, x_1 and x_2, and output 1
// reads x_1, x_4 and x_7. With m and n different, a mix-up of rows and columns also shows.
void black_box(const double *x, double *y)
{
    for (std::size_t i = 0; i < box_m; ++i)
        y[i] = std::sin(x[i]) * x[(3 * i + 1) % box_n] + x[(5 * i + 2) % box_n] * x[(5 * i + 2) % box_n];
}

struct CPattern {
    int status;
    std::vector<std::size_t> row_start, columns;
    long evaluations;  // of the fill alone
};

// The C sequence: the size query, then the fill.
CPattern c_pattern(const kvt_multifunction &f, const double *x, const kvt_deriv_options *o, int how)
{
    // A local copy is needed in either case, because the report must be attached to it. A NULL o
    // becomes the default options.
    kvt_deriv_options c = o ? *o : kvt::default_options();
    kvt_deriv_report report{};
    c.report = &report;
    CPattern p{0, std::vector<std::size_t>(f.m + 1), {}, 0};
    std::vector<double> work(kvt_deriv_sparse_pattern_work_size(&f, &c));
    // A NULL columns pointer with capacity 0 makes this the size query: it fills row_start, whose
    // last element is the number of entries to make room for.
    p.status = kvt_deriv_sparse_pattern(&f, x, &c, how, p.row_start.data(), nullptr, 0, work.data(), work.size());
    // On failure the returned columns stay empty, and row_start must not be used as a size.
    if (p.status != KVT_DERIV_OK)
        return p;
    p.columns.resize(p.row_start[f.m]);
    p.status = kvt_deriv_sparse_pattern(&f, x, &c, how, p.row_start.data(), p.columns.data(), p.columns.size(),
                                        work.data(), work.size());
    p.evaluations = report.evaluations;
    return p;
}

// The wrapper is first held against the two-step C sequence for each detection method, and its
// pattern then goes to sparse_jacobian unchanged, to show that no conversion is needed between the
// two.
TEST(CppFace, SparsePatternIsTheCCallAndPlugsIntoSparseJacobian)
{
    const kvt_multifunction rec = {[](const double *v, double *y, void *) { black_box(v, y); }, nullptr, box_n, box_m,
                                   nullptr};
    std::vector<double> x(box_n);
    for (std::size_t j = 0; j < box_n; ++j)
        x[j] = 0.5 + 0.25 * static_cast<double>(j);
    // Inputs advance by 11 per point and outputs by 7. Using one stride for both would read and
    // write the wrong points from the second one on.
    auto batch = [](std::size_t count, const double *v, double *y) {
        for (std::size_t c = 0; c < count; ++c)
            black_box(v + c * box_n, y + c * box_m);
    };
    kvt::options scaled;  // with options, the default method is the union
    scaled.scale = 2;
    kvt_deriv_options cs = KVT_DERIV_OPTIONS_INIT;
    cs.scale = 2;
    EXPECT_EQ(kvt::sparse_pattern(black_box, x, box_m, scaled).value.columns(),
              c_pattern(rec, x.data(), &cs, KVT_DERIV_PATTERN_UNION).columns);
    for (int how : {KVT_DERIV_PATTERN_UNION, KVT_DERIV_PATTERN_NAN, KVT_DERIV_PATTERN_PROBE}) {
        SCOPED_TRACE(how);
        const CPattern want = c_pattern(rec, x.data(), nullptr, how);
        ASSERT_EQ(want.status, KVT_DERIV_OK);
        // Both forms are compared with the same C reference: the plain function without options,
        // and the batch callable with the defaults given explicitly.
        for (const kvt::pattern_result &r : {kvt::sparse_pattern(black_box, x, box_m, how),
                                             kvt::sparse_pattern(batch, x, box_m, how, kvt::default_options())}) {
            ASSERT_EQ(r.status, KVT_DERIV_OK) << r.explain();
            ASSERT_TRUE(r.value.ok());
            EXPECT_EQ(r.value.rows(), box_m);
            EXPECT_EQ(r.value.cols(), box_n);
            EXPECT_EQ(r.value.row_start(), want.row_start);
            EXPECT_EQ(r.value.columns(), want.columns);
            EXPECT_EQ(r.evaluations, want.evaluations);  // one pass: the pattern fits the first room
        }
    }
    // The detected pattern straight into sparse_jacobian: the C call's bits
    // at the C pattern, grouped or not.
    const CPattern c = c_pattern(rec, x.data(), nullptr, KVT_DERIV_PATTERN_UNION);
    std::vector<double> v(c.columns.size()), e(c.columns.size());
    // The options are NULL in this query, in the C call and, by omission, in the C++ calls below,
    // so all of them use the defaults.
    std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&rec, c.row_start.data(), c.columns.data(), nullptr));
    const int s = kvt_deriv_sparse_jacobian(&rec, x.data(), nullptr, c.row_start.data(), c.columns.data(), v.data(),
                                            e.data(), work.data(), work.size());
    ASSERT_EQ(s, KVT_DERIV_OK);
    // Not const, because group() further down stores a grouping in the pattern held by this
    // result.
    kvt::pattern_result detected = kvt::sparse_pattern(black_box, x, box_m);
    // Runs before group(), so it uses the detected pattern as returned. The call after group()
    // must then give the same values.
    const kvt::sparse_matrix_result j = kvt::sparse_jacobian(black_box, x, detected.value);
    EXPECT_EQ(j.status, s);
    expect_same(j.value, v, "jacobian at the detected pattern");
    expect_same(j.abserr, e, "its errors");
    ASSERT_EQ(detected.value.group(), KVT_DERIV_OK);
    expect_same(kvt::sparse_jacobian(black_box, x, detected.value).value, v, "grouped");
}

TEST(CppFace, SparsePatternLargerThanItsFirstRoomTakesASecondPass)
{
    // One dense row of 4200 inputs: more than the first pass's room
    // (32 m + 4096), so the fill is made again with the exact room.
    constexpr std::size_t n = 4200;
    auto sum = [](const double *v, double *y) {
        double s = 0;
        for (std::size_t j = 0; j < n; ++j)
            s += std::sin(v[j]);
        y[0] = s;
    };
    const kvt_multifunction rec = {[](const double *v, double *y, void *p) { (*static_cast<decltype(sum) *>(p))(v, y); },
                                   nullptr, n, 1, &sum};
    const std::vector<double> x(n, 0.5);
    const CPattern want = c_pattern(rec, x.data(), nullptr, KVT_DERIV_PATTERN_NAN);
    ASSERT_EQ(want.status, KVT_DERIV_OK);
    // The test depends on each input being detected. With fewer columns the pattern could fit the
    // first room and the second pass would not be exercised.
    ASSERT_EQ(want.columns.size(), n);
    const kvt::pattern_result r = kvt::sparse_pattern(sum, x, 1, KVT_DERIV_PATTERN_NAN);
    ASSERT_EQ(r.status, KVT_DERIV_OK);
    EXPECT_EQ(r.value.row_start(), want.row_start);
    EXPECT_EQ(r.value.columns(), want.columns);
    // The wrapper reports the work of both passes and not just of the last. want.evaluations
    // covers one fill, so the total must be twice that.
    EXPECT_EQ(r.evaluations, 2 * want.evaluations);
}

// ---- No allocation into the caller's memory ------------------------------------------------

TEST(CppFace, IntoCallerSpansAllocatesNothing)
{
#ifdef KVT_TEST_NO_NEW_REPLACEMENT
    GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
#endif
    // The reference results own vectors and therefore allocate, so they are computed before the
    // counter is read.
    const kvt::vector_result want = kvt::gradient(scalar_f, at);
    const kvt::matrix_result jwant = kvt::jacobian(vector_f, at, 3);
    std::array<double, 3> g{}, e{};
    std::array<double, 9> jv{}, je{};
    // The work vector and the options are also created ahead of the snapshot. Constructing either
    // between the two readings could add allocations that are not the call's.
    std::vector<double> work(4096);
    const kvt::options defaults;
    // The counter is global to the program and sees operator new, not direct calls of malloc.
    // Nothing but the two calls being measured may stand between this line and the check of the
    // difference.
    const long before = allocations;
    const kvt::outcome r = kvt::gradient(scalar_f, at, g, e, work, defaults);
    const kvt::outcome j = kvt::jacobian(vector_f, at, 3, jv, je, work, defaults);
    // Checked before the comparisons below, which build vectors and would raise the count.
    EXPECT_EQ(allocations - before, 0);
    ASSERT_EQ(r.status, KVT_DERIV_OK) << r.explain();
    ASSERT_EQ(j.status, KVT_DERIV_OK) << j.explain();
    expect_same(std::vector<double>(g.begin(), g.end()), want.value, "gradient into");
    expect_same(std::vector<double>(e.begin(), e.end()), want.abserr, "gradient into");
    expect_same(std::vector<double>(jv.begin(), jv.end()), jwant.value, "jacobian into");
    EXPECT_EQ(r.evaluations, want.evaluations);
}

// ---- Old names -----------------------------------------------------------------------------

// The old names on purpose: no deprecation warning for them here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(CppFace, OldNamesAreTheNewCalls)
{
    auto f = [](double t) { return std::cos(3 * t); };
    const kvt::deriv_result old = kvt::deriv_central(f, 0.5, 1e-3);
    const kvt::result now = kvt::derivative_central(f, 0.5, 1e-3);
    EXPECT_SAME(old.value, now.value);
    EXPECT_SAME(old.abserr, now.abserr);
    EXPECT_EQ(now.status, KVT_DERIV_OK);
    EXPECT_TRUE(now.evaluations == 4 || now.evaluations == 8);
    // The old type names must still accept what the new calls return, so existing code that spells
    // out the type keeps compiling.
    const kvt::derivative_result d = kvt::derivative(f, 0.5);  // an old type from a new call
    EXPECT_EQ(d.evaluations, kvt::derivative(f, 0.5).evaluations);
    const kvt::batch_result b = kvt::derivative_batch(sines, at);
    // The old batch type calls its overall status call_status and the old sparse type calls its
    // entries values. Reading them here shows that those member names are still available.
    EXPECT_EQ(b.call_status, KVT_DERIV_OK);
    const kvt::sparse_result s = kvt::sparse_jacobian(vector_f, at, full3);
    expect_same(s.values, kvt::sparse_jacobian(vector_f, at, full3).value, "sparse_result");
}
#pragma GCC diagnostic pop

} // namespace

// The version the program runs with is the one it was compiled against.
TEST(CppFace, VersionMatchesTheHeader)
{
    // The macro is fixed when this test is compiled, while the function gives the library's own
    // number at run time. A header and a library from different builds would differ here.
    EXPECT_EQ(kvt::version_number(), KVT_DERIV_VERSION_NUMBER);
    // Built from the three numeric macros, so the version text cannot drift away from the numbers
    // without failing this test.
    const std::string v = std::to_string(KVT_DERIV_VERSION_MAJOR) + "." + std::to_string(KVT_DERIV_VERSION_MINOR) +
                          "." + std::to_string(KVT_DERIV_VERSION_PATCH);
    EXPECT_EQ(std::string(kvt::version()), v);
}

// SPDX-License-Identifier: MIT
// The multivariate layer: exact results on polynomials of low degree under
// every method, a symmetric Hessian, per-variable bounds never crossed (a
// recording function), batch and point-by-point paths bit-identical, every
// EINVAL path with nothing evaluated, accuracy and coverage on a smooth
// function, the fixed rules' blocks of many variables entry for entry
// against one variable (or pair) at a time, and the C++ wrappers (same
// bits, containers, exceptions).
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.hpp"
#include "support.hpp"

namespace {

using kvt_test::NaN;
using kvt_test::inf;

using point_fn = void (*)(const double *x, double *fx);

// Records every point f is called at, whether through function or batch,
// and how the batch calls were sized.
struct Recording {
    // The function under test, which takes no params; one and many wrap it in the C callback
    // signatures.
    point_fn g;
    std::size_t n, m;
    // One entry for each evaluated point, in call order, so points.size() is the evaluation count
    // through either callback. It keeps growing over successive calls until a test clears it.
    std::vector<std::vector<double>> points;
    // Filled by many alone, one entry per batch call; a run that goes through function leaves it
    // empty.
    std::vector<std::size_t> batch_sizes;

    // Static so that it converts to a plain function pointer; the Recording comes back through
    // params, which record sets to this. The point is stored before g runs.
    static void one(const double *x, double *fx, void *p)
    {
        auto *r = static_cast<Recording *>(p);
        r->points.emplace_back(x, x + r->n);
        r->g(x, fx);
    }
    // Points lie one after another in x, n doubles each, and the results go to fx in the same
    // order, m doubles each. Point c starts at x + c * n and its values at fx + c * m. Calling g
    // point by point gives each point the same arithmetic as one does.
    static void many(std::size_t count, const double *x, double *fx, void *p)
    {
        auto *r = static_cast<Recording *>(p);
        r->batch_sizes.push_back(count);
        for (std::size_t c = 0; c < count; ++c) {
            r->points.emplace_back(x + c * r->n, x + (c + 1) * r->n);
            r->g(x + c * r->n, fx + c * r->m);
        }
    }
    // which: 0 function only, 1 batch only, 2 both
    kvt_multifunction record(int which)
    {
        // The returned struct holds a pointer to this Recording, so the Recording must stay alive
        // and in place for as long as the struct is used. Braces zero whatever is not assigned
        // below.
        kvt_multifunction f{};
        f.function = which == 1 ? nullptr : &Recording::one;
        f.batch = which == 0 ? nullptr : &Recording::many;
        f.n = n;
        f.m = m;
        f.params = this;
        return f;
    }
};

// The order matters: entry_names is indexed by these values, and tests loop from JACOBIAN to
// DIRECTIONAL over plain ints and cast back. A new entry point needs a name at the same position,
// a case in outputs and one in each switch of call.
enum Entry { JACOBIAN, GRADIENT, HESSIAN, DIAGONAL, DIRECTIONAL };
const char *const entry_names[] = {"jacobian", "gradient", "hessian", "hessian_diagonal", "directional"};
// Parallel to method_names, and to the tolerance table of the smooth-function test: one index mi
// selects the same method in all of them.
const int methods[] = {KVT_DERIV_METHOD_ADAPTIVE, KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD};
const char *const method_names[] = {"adaptive", "central", "forward"};

// What call returns: both vectors have the length given by outputs, whatever the status.
struct Result {
    int status;
    std::vector<double> value, abserr;
};

// Length of the value and abserr arrays of an entry point. With n = 4 and m = 2 a Jacobian has 8
// entries and a directional derivative 2. Gradient, Hessian and diagonal do not use m, since they
// take scalar functions.
std::size_t outputs(Entry e, std::size_t n, std::size_t m)
{
    switch (e) {
    case JACOBIAN: return m * n;
    case GRADIENT:
    case DIAGONAL: return n;
    case HESSIAN: return n * n;
    case DIRECTIONAL: return m;
    }
    // Not reached for the five enumerators; it gives the function a value on the path after the
    // switch.
    return 0;
}

// Calls an entry point with a work array of exactly the queried size.
Result call(Entry e, const kvt_multifunction &f, const double *x, const kvt_deriv_options *o,
            const double *v = nullptr, bool errors = true)
{
    std::size_t size = 0;
    switch (e) {
    case JACOBIAN: size = kvt_deriv_jacobian_work_size(&f, o); break;
    case GRADIENT: size = kvt_deriv_gradient_work_size(&f, o); break;
    case HESSIAN: size = kvt_deriv_hessian_work_size(&f, o); break;
    case DIAGONAL: size = kvt_deriv_hessian_diagonal_work_size(&f, o); break;
    case DIRECTIONAL: size = kvt_deriv_directional_work_size(&f, o); break;
    }
    std::vector<double> work(size);
    Result r{0, std::vector<double>(outputs(e, f.n, f.m)), std::vector<double>(outputs(e, f.n, f.m))};
    double *w = work.data(), *a = errors ? r.abserr.data() : nullptr;
    switch (e) {
    case JACOBIAN: r.status = kvt_deriv_jacobian(&f, x, o, r.value.data(), a, w, size); break;
    case GRADIENT: r.status = kvt_deriv_gradient(&f, x, o, r.value.data(), a, w, size); break;
    case HESSIAN: r.status = kvt_deriv_hessian(&f, x, o, r.value.data(), a, w, size); break;
    case DIAGONAL: r.status = kvt_deriv_hessian_diagonal(&f, x, o, r.value.data(), a, w, size); break;
    case DIRECTIONAL: r.status = kvt_deriv_directional(&f, x, v, o, r.value.data(), a, w, size); break;
    }
    return r;
}

// Starts from the library's initializer, so that every option except the method keeps its default.
kvt_deriv_options with_method(int method)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = method;
    return o;
}

// f(x) = A x + b, A of small integers: every difference is exact.
void linear(const double *x, double *fx)
{
    // The rows of A are (2, -3, 0), (0, 1, 4) and (-1, 0, 5), and b = (1, -2, 0.5). At (1, 2,
    // -0.5) the values are (-3, -2, -3).
    fx[0] = (2 * x[0] - 3 * x[1]) + 1;
    fx[1] = (x[1] + 4 * x[2]) - 2;
    fx[2] = (-x[0] + 5 * x[2]) + 0.5;
}
// A quadratic: gradient (6 x0 + 2 x1, 2 x0 - 2 x2, -2 x1 + 4 x2), Hessian
// [[6, 2, 0], [2, 0, -2], [0, -2, 4]].
void quadratic(const double *x, double *fx)
{
    // At (1, 2, -0.5) the terms are 3 + 4 + 2 + 0.5 - 7 = 2.5, all of them exact in binary.
    fx[0] = ((3 * x[0] * x[0] + 2 * x[0] * x[1]) - 2 * x[1] * x[2]) + 2 * x[2] * x[2] - 7;
}

TEST(Multivariate, ExactOnLowDegreePolynomials)
{
    // Coordinates that are short binary fractions keep the products and sums in linear and
    // quadratic free of rounding, which the bitwise comparisons below rely on.
    const double x[3] = {1.0, 2.0, -0.5};
    // Row-major, as the library returns the Jacobian: entry (i, j) is at 3 * i + j.
    const double A[9] = {2, -3, 0, 0, 1, 4, -1, 0, 5};
    // Works out to (10, 3, -6).
    const double grad[3] = {6 * 1.0 + 2 * 2.0, 2 * 1.0 - 2 * -0.5, -2 * 2.0 + 4 * -0.5};
    const double H[9] = {6, 2, 0, 2, 0, -2, 0, -2, 4};
    for (int mi = 0; mi < 3; ++mi) {
        const kvt_deriv_options o = with_method(methods[mi]);
        // The empty braces are points and batch_sizes. quad has m = 1 because the Hessian, its
        // diagonal and the gradient reject any other m.
        Recording lin{linear, 3, 3, {}, {}}, quad{quadratic, 3, 1, {}, {}};
        const Result J = call(JACOBIAN, lin.record(0), x, &o);
        EXPECT_EQ(J.status, KVT_DERIV_OK) << method_names[mi];
        for (int i = 0; i < 9; ++i)
            EXPECT_SAME(J.value[i], A[i]) << method_names[mi] << " J entry " << i;
        const Result H2 = call(HESSIAN, quad.record(0), x, &o);
        EXPECT_EQ(H2.status, KVT_DERIV_OK) << method_names[mi];
        for (int i = 0; i < 9; ++i)
            EXPECT_SAME(H2.value[i], H[i]) << method_names[mi] << " H entry " << i;
        const Result D = call(DIAGONAL, quad.record(0), x, &o);
        // Index 4 * j walks the diagonal of a row-major 3 by 3 matrix: entries 0, 4 and 8, which
        // are 6, 0 and 4.
        for (int j = 0; j < 3; ++j)
            EXPECT_SAME(D.value[j], H[4 * j]) << method_names[mi] << " diagonal " << j;
        // For the term 3 x0^2, for example, (f(x0 + h) - f(x0)) / h is 6 x0 + 3 h, so the exact
        // comparison would fail. The second differences above have no such term, which is why the
        // Hessian is checked under every method.
        if (methods[mi] != KVT_DERIV_METHOD_FORWARD) {  // a forward difference of a quadratic is O(h) off
            const Result g = call(GRADIENT, quad.record(0), x, &o);
            for (int j = 0; j < 3; ++j)
                EXPECT_SAME(g.value[j], grad[j]) << method_names[mi] << " gradient " << j;
        }
        // The product is (4, 7, 9.5). It is checked without forming J, through a call of its own.
        const double v[3] = {0.5, -1, 2};  // J v of the linear map: exact
        const Result jv = call(DIRECTIONAL, lin.record(0), x, &o, v);
        for (int i = 0; i < 3; ++i)
            EXPECT_SAME(jv.value[i], (A[3 * i] * v[0] + A[3 * i + 1] * v[1]) + A[3 * i + 2] * v[2])
                << method_names[mi] << " J v " << i;
    }
}

// Evaluation counts the documentation promises for the fixed rules: the
// Jacobian without abserr 2n (CENTRAL), n + 1 (FORWARD; n with fx); with
// abserr, whose errors are measured, 3n + 1 and 2n + 1 (3n and 2n with fx).
TEST(Multivariate, FixedRuleEvaluationCounts)
{
    const double x[3] = {1.0, 2.0, -0.5};
    const double fx[3] = {(2 * 1.0 - 3 * 2.0) + 1, (2.0 + 4 * -0.5) - 2, (-1.0 + 5 * -0.5) + 0.5};
    struct Count {
        int method;
        bool fx, errors;
        std::size_t points;
    };
    for (const Count &c : {Count{KVT_DERIV_METHOD_CENTRAL, false, false, 6}, Count{KVT_DERIV_METHOD_FORWARD, false, false, 4},
                           Count{KVT_DERIV_METHOD_FORWARD, true, false, 3}, Count{KVT_DERIV_METHOD_CENTRAL, false, true, 10},
                           Count{KVT_DERIV_METHOD_FORWARD, false, true, 7}, Count{KVT_DERIV_METHOD_FORWARD, true, true, 6},
                           Count{KVT_DERIV_METHOD_CENTRAL, true, false, 6}, Count{KVT_DERIV_METHOD_CENTRAL, true, true, 9}}) {
        Recording lin{linear, 3, 3, {}, {}};
        kvt_deriv_options o = with_method(c.method);
        o.fx = c.fx ? fx : nullptr;
        const Result J = call(JACOBIAN, lin.record(0), x, &o, nullptr, c.errors);
        EXPECT_EQ(lin.points.size(), c.points) << c.method << (c.fx ? " fx" : "") << (c.errors ? " errors" : "");
        EXPECT_SAME(J.value[0], 2.0);
    }
    kvt_deriv_options o;
    Recording quad{quadratic, 3, 1, {}, {}};
    o = with_method(KVT_DERIV_METHOD_CENTRAL);
    call(HESSIAN, quad.record(0), x, &o);
    EXPECT_EQ(quad.points.size(), 19u);  // 2n^2 + 1
    quad.points.clear();
    o.method = KVT_DERIV_METHOD_FORWARD;
    call(HESSIAN, quad.record(0), x, &o);
    EXPECT_EQ(quad.points.size(), 10u);  // 1 + 2n + n(n-1)/2
}

// A smooth function of four variables with known derivatives.
void smooth(const double *x, double *fx)
{
    // The first value couples x0 with x1 and x2 with x3, and no others, so its Hessian has both
    // zero and nonzero mixed entries.
    fx[0] = std::exp(0.5 * x[0]) * std::sin(x[1]) + x[2] * x[3] * x[3];
    fx[1] = std::log(1 + x[0] * x[0]) + std::cos(x[2] - x[3]);
}
// Row-major, 2 rows of 4: J[0] to J[3] belong to the first value and J[4] to J[7] to the second.
// It must be kept in step with smooth.
void smooth_jacobian(const double *x, double *J)
{
    J[0] = 0.5 * std::exp(0.5 * x[0]) * std::sin(x[1]);
    J[1] = std::exp(0.5 * x[0]) * std::cos(x[1]);
    J[2] = x[3] * x[3];
    J[3] = 2 * x[2] * x[3];
    J[4] = 2 * x[0] / (1 + x[0] * x[0]);
    // The second value does not depend on x1. This exact zero is why the test scales its tolerance
    // by at least 1.
    J[5] = 0;
    J[6] = -std::sin(x[2] - x[3]);
    J[7] = std::sin(x[2] - x[3]);
}
// Gradient, Hessian and diagonal require m = 1, so this keeps the first value of smooth and drops
// the second.
void smooth_scalar(const double *x, double *fx)
{
    double two[2];
    smooth(x, two);
    fx[0] = two[0];
}

TEST(Multivariate, AccurateAndCoveredOnASmoothFunction)
{
    const double x[4] = {0.3, -1.2, 2.0, 0.7};
    double truth[8];
    smooth_jacobian(x, truth);
    // One tolerance for each method, in the order of methods: the adaptive one is held to the
    // tightest bound, the one-sided rule to the loosest.
    const double tolerance[] = {1e-13, 1e-8, 1e-6};
    for (int mi = 0; mi < 3; ++mi) {
        Recording rec{smooth, 4, 2, {}, {}};
        const kvt_deriv_options o = with_method(methods[mi]);
        const Result J = call(JACOBIAN, rec.record(0), x, &o);
        for (int i = 0; i < 8; ++i) {
            const double actual = std::fabs(J.value[i] - truth[i]);
            // Relative for entries larger than 1 and absolute below that. Entry 3 is 2 * 2.0 * 0.7
            // = 2.8 and gets 2.8 times the tolerance; entry 5 is 0 and gets the tolerance itself.
            EXPECT_LE(actual, tolerance[mi] * std::max(1.0, std::fabs(truth[i]))) << method_names[mi] << " " << i;
            // Only the adaptive method is asked for an error estimate that covers the actual
            // error; the estimates of the fixed rules are not checked here.
            if (methods[mi] == KVT_DERIV_METHOD_ADAPTIVE) {
                EXPECT_GE(J.abserr[i], actual) << "entry " << i;
            }
        }
    }
    // The Hessian of the first value: symmetric to the bit, under every method.
    for (int mi = 0; mi < 3; ++mi) {
        Recording rec{smooth_scalar, 4, 1, {}, {}};
        const kvt_deriv_options o = with_method(methods[mi]);
        const Result H = call(HESSIAN, rec.record(0), x, &o);
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) {
                // Exact equality, not closeness: two entries computed separately from differently
                // ordered sums could differ in the last bit and would fail here.
                EXPECT_SAME(H.value[j * 4 + k], H.value[k * 4 + j]);
                EXPECT_SAME(H.abserr[j * 4 + k], H.abserr[k * 4 + j]);
            }
        // d2/dx0 dx1 = 0.5 e^(x0/2) cos x1; d2/dx2 dx3 = 2 x3
        const double h01 = 0.5 * std::exp(0.5 * x[0]) * std::cos(x[1]);
        // Index 1 is entry (0, 1) of the row-major 4 by 4 matrix.
        EXPECT_NEAR(H.value[1], h01, methods[mi] == KVT_DERIV_METHOD_ADAPTIVE ? 1e-11 : 1e-5) << method_names[mi];
        // Index 11 is 2 * 4 + 3, entry (2, 3), whose true value is 1.4.
        EXPECT_NEAR(H.value[11], 2 * x[3], methods[mi] == KVT_DERIV_METHOD_ADAPTIVE ? 1e-11 : 1e-5);
    }
}

// No sample leaves the box, whatever the method and entry point, with x on
// a bound, next to one, and inside.
// Per-variable bounds hold as they stand, 0 included, from the initializer
// or from a zeroed record (whose scalar bounds are unset): the same points
// and the same bits from both.
TEST(Multivariate, BoundsAreNeverCrossed)
{
    const double x[3] = {0.0, 1.0, 0.25};
    const double lower[3] = {0.0, -1.0, 0.25 - 0x1p-30};
    const double upper[3] = {2.0, 1.0, 0.5};
    const double v[3] = {1.0, -0.5, 0.25};
    for (int mi = 0; mi < 3; ++mi)
        for (int e = JACOBIAN; e <= DIRECTIONAL; ++e) {
            Result first{};
            std::size_t first_points = 0;
            for (int zeroed = 0; zeroed < 2; ++zeroed) {
                Recording rec{e == JACOBIAN || e == DIRECTIONAL ? linear : quadratic, 3,
                              e == JACOBIAN || e == DIRECTIONAL ? 3u : 1u, {}, {}};
                kvt_deriv_options o = with_method(methods[mi]);
                if (zeroed) {
                    std::memset(&o, 0, sizeof o);
                    o.method = methods[mi];
                }
                o.lower_bounds = lower;
                o.upper_bounds = upper;
                const Result r = call(static_cast<Entry>(e), rec.record(0), x, &o, v);
                const std::string where = std::string(entry_names[e]) + " " + method_names[mi] +
                                          (zeroed ? ", zeroed record" : "");
                EXPECT_NE(r.status, KVT_DERIV_EINVAL) << where;
                EXPECT_FALSE(rec.points.empty());
                for (const auto &p : rec.points)
                    for (int c = 0; c < 3; ++c)
                        EXPECT_TRUE(p[c] >= lower[c] && p[c] <= upper[c]) << where << ": x" << c << " = " << p[c];
                if (!zeroed) {
                    first = r;
                    first_points = rec.points.size();
                    continue;
                }
                EXPECT_EQ(rec.points.size(), first_points) << where;
                ASSERT_EQ(r.value.size(), first.value.size());
                for (std::size_t k = 0; k < r.value.size(); ++k) {
                    EXPECT_SAME(r.value[k], first.value[k]) << where << " " << k;
                    EXPECT_SAME(r.abserr[k], first.abserr[k]) << where << " " << k;
                }
            }
        }
}

// The batch path hands f the same points and returns the same bits; the
// fixed rules hand it every point of a problem this small (one block) in
// one call.
TEST(Multivariate, BatchAndPointPathsAreBitIdentical)
{
    const double x[4] = {0.3, -1.2, 2.0, 0.7};
    const double v[4] = {1.0, 0.25, -0.5, 2.0};
    for (int mi = 0; mi < 3; ++mi)
        for (int e = JACOBIAN; e <= DIRECTIONAL; ++e) {
            const bool vector = e == JACOBIAN || e == DIRECTIONAL;
            // b and c are copied before any call, so each run has its own empty recording and the
            // counts below compare separate runs.
            Recording a{vector ? smooth : smooth_scalar, 4, vector ? 2u : 1u, {}, {}}, b = a, c = a;
            const kvt_deriv_options o = with_method(methods[mi]);
            const Result ra = call(static_cast<Entry>(e), a.record(0), x, &o, v);
            const Result rb = call(static_cast<Entry>(e), b.record(1), x, &o, v);
            // With both callbacks present the library may use either one, and the values must not
            // reveal which.
            const Result rc = call(static_cast<Entry>(e), c.record(2), x, &o, v);
            const std::string what = std::string(entry_names[e]) + " " + method_names[mi];
            EXPECT_EQ(ra.status, rb.status) << what;
            EXPECT_EQ(ra.status, rc.status) << what;
            for (std::size_t i = 0; i < ra.value.size(); ++i) {
                EXPECT_SAME(rb.value[i], ra.value[i]) << what << " " << i;
                EXPECT_SAME(rb.abserr[i], ra.abserr[i]) << what << " " << i;
                EXPECT_SAME(rc.value[i], ra.value[i]) << what << " " << i;
            }
            // The call and point counts are asserted for the fixed rules only; the adaptive method
            // is held to equal results.
            if (methods[mi] != KVT_DERIV_METHOD_ADAPTIVE) {
                EXPECT_EQ(b.batch_sizes.size(), 1u) << what;
                EXPECT_EQ(b.points.size(), a.points.size()) << what;
            }
        }
}

// At namespace scope because the lambdas in the table below capture nothing, which lets them
// convert to plain function pointers.
const double zero_lower[3] = {0.0, 0.0, 0.0};      // x2 = -0.5 lies below
// One bad entry between two valid ones, so a check of the first or last scale alone would miss it.
const double negative_scale[3] = {1.0, -1.0, 1.0};

TEST(Multivariate, InvalidArgumentsEvaluateNothing)
{
    const double x[3] = {1.0, 2.0, -0.5};
    const double bad_x[3] = {1.0, NaN, -0.5};
    const double v0[3] = {0, 0, 0};
    // A row describes a call that is wrong in one respect, so an EINVAL can be put down to that
    // respect. The call is put together by the loop after the table.
    struct Case {
        const char *what;
        Entry entry;
        std::size_t n, m;
        int function_kind;  // 0 function, 3 neither
        const double *x;
        // Applied to default options just before the call; rows whose options are not at fault use
        // none.
        void (*edit)(kvt_deriv_options &);
        int work;           // 0 exact, -1 one short, -2 NULL
        const double *v;
    };
    auto none = [](kvt_deriv_options &) {};
    const Case cases[] = {
        {"n = 0", JACOBIAN, 0, 3, 0, x, none, 0, nullptr},
        {"m = 0", JACOBIAN, 3, 0, 0, x, none, 0, nullptr},
        {"gradient with m = 2", GRADIENT, 3, 2, 0, x, none, 0, nullptr},
        {"hessian with m = 3", HESSIAN, 3, 3, 0, x, none, 0, nullptr},
        {"diagonal with m = 2", DIAGONAL, 3, 2, 0, x, none, 0, nullptr},
        {"neither function nor batch", JACOBIAN, 3, 3, 3, x, none, 0, nullptr},
        {"NULL x", JACOBIAN, 3, 3, 0, nullptr, none, 0, nullptr},
        {"NaN in x", GRADIENT, 3, 1, 0, bad_x, none, 0, nullptr},
        {"x below its bound", HESSIAN, 3, 1, 0, x, [](kvt_deriv_options &o) { o.lower_bounds = zero_lower; }, 0,
         nullptr},
        {"lower = upper", JACOBIAN, 3, 3, 0, x, [](kvt_deriv_options &o) { o.lower = o.upper = 1; }, 0, nullptr},
        {"negative scale", JACOBIAN, 3, 3, 0, x, [](kvt_deriv_options &o) { o.scales = negative_scale; }, 0, nullptr},
        {"order 2", JACOBIAN, 3, 3, 0, x, [](kvt_deriv_options &o) { o.order = 2; }, 0, nullptr},
        {"method 3", GRADIENT, 3, 1, 0, x, [](kvt_deriv_options &o) { o.method = 3; }, 0, nullptr},
        {"method -1", GRADIENT, 3, 1, 0, x, [](kvt_deriv_options &o) { o.method = -1; }, 0, nullptr},
        {"direction 2", JACOBIAN, 3, 3, 0, x, [](kvt_deriv_options &o) { o.direction = 2; }, 0, nullptr},
        {"NaN step", JACOBIAN, 3, 3, 0, x, [](kvt_deriv_options &o) { o.step = NaN; }, 0, nullptr},
        {"negative rel_tol", JACOBIAN, 3, 3, 0, x, [](kvt_deriv_options &o) { o.rel_tol = -1; }, 0, nullptr},
        {"budget 1", JACOBIAN, 3, 3, 0, x, [](kvt_deriv_options &o) { o.max_evaluations = 1; }, 0, nullptr},
        {"budget 2 for a Hessian", HESSIAN, 3, 1, 0, x, [](kvt_deriv_options &o) { o.max_evaluations = 2; }, 0,
         nullptr},
        {"work one short", JACOBIAN, 3, 3, 0, x, none, -1, nullptr},
        {"work one short, central", HESSIAN, 3, 1, 0, x,
         [](kvt_deriv_options &o) { o.method = KVT_DERIV_METHOD_CENTRAL; }, -1, nullptr},
        {"NULL work", GRADIENT, 3, 1, 0, x, none, -2, nullptr},
        {"NULL v", DIRECTIONAL, 3, 3, 0, x, none, 0, nullptr},
        {"v = 0", DIRECTIONAL, 3, 3, 0, x, none, 0, v0},
    };
    const double v[3] = {1, 0, 0};
    for (const Case &c : cases) {
        // The recording carries the row's n and m even when they are invalid, and record copies
        // them into f.
        Recording rec{c.m == 1 ? quadratic : linear, c.n, c.m, {}, {}};
        kvt_multifunction f = rec.record(0);
        // record(0) has already left batch NULL, so clearing function leaves nothing to call.
        if (c.function_kind == 3)
            f.function = nullptr;
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        c.edit(o);
        // The size a valid call would need, from the query with valid options.
        kvt_multifunction sized = f;
        // The query needs a well-formed problem, so n = 0 is replaced by 3 and m = 0 by 1; the
        // call itself still uses f with the bad sizes.
        sized.n = 3;
        sized.m = c.m ? c.m : 1;
        // Only a method out of range is replaced for the query. The other edits stay in so, and
        // the call below gets the unchanged o.
        kvt_deriv_options so = o;
        if (so.method < 0 || so.method > 2)
            so.method = 0;
        std::size_t size = 0;
        switch (c.entry) {
        case JACOBIAN: size = kvt_deriv_jacobian_work_size(&sized, &so); break;
        case GRADIENT: size = kvt_deriv_gradient_work_size(&sized, &so); break;
        case HESSIAN: size = kvt_deriv_hessian_work_size(&sized, &so); break;
        case DIAGONAL: size = kvt_deriv_hessian_diagonal_work_size(&sized, &so); break;
        case DIRECTIONAL: size = kvt_deriv_directional_work_size(&sized, &so); break;
        }
        // One element more than needed, so data() points at real storage and only the row's own
        // fault can make the work argument invalid.
        std::vector<double> work(size + 1);
        // For the short rows the buffer is large enough and only the stated length is one too
        // small: the library has to judge by the length it is told.
        const std::size_t given = c.work == -1 ? size - 1 : size;
        double *w = c.work == -2 ? nullptr : work.data();
        // Nine is the largest output count in the table, that of a 3 by 3 matrix. The zeros mark
        // the elements that the call did not write.
        std::vector<double> out(9, 0.0), err(9, 0.0);
        int status = -1;
        const double *vv = c.entry == DIRECTIONAL ? c.v : v;
        switch (c.entry) {
        case JACOBIAN: status = kvt_deriv_jacobian(&f, c.x, &o, out.data(), err.data(), w, given); break;
        case GRADIENT: status = kvt_deriv_gradient(&f, c.x, &o, out.data(), err.data(), w, given); break;
        case HESSIAN: status = kvt_deriv_hessian(&f, c.x, &o, out.data(), err.data(), w, given); break;
        case DIAGONAL: status = kvt_deriv_hessian_diagonal(&f, c.x, &o, out.data(), err.data(), w, given); break;
        case DIRECTIONAL:
            status = kvt_deriv_directional(&f, c.x, vv, &o, out.data(), err.data(), w, given);
            break;
        }
        EXPECT_EQ(status, KVT_DERIV_EINVAL) << c.what;
        // Arguments have to be checked before the first evaluation: a single recorded point fails
        // the row.
        EXPECT_TRUE(rec.points.empty()) << c.what;
        // With n or m zero there are no outputs and the whole array must stay untouched. For the
        // gradient with m = 2, k is still n = 3.
        const std::size_t k = (c.n && c.m) ? outputs(c.entry, c.n, c.m) : 0;
        for (std::size_t i = 0; i < 9; ++i) {
            if (i < k) {
                // A rejected call still fills its outputs with NaN, so a caller who ignores the
                // status does not go on with stale numbers.
                EXPECT_TRUE(std::isnan(out[i]) && std::isnan(err[i])) << c.what << " output " << i;
            } else {
                EXPECT_EQ(out[i], 0.0) << c.what << ": wrote past its outputs";
            }
        }
    }
    // NULL f and NULL result.
    Recording rec{linear, 3, 3, {}, {}};
    const kvt_multifunction f = rec.record(0);
    std::vector<double> work(kvt_deriv_jacobian_work_size(&f, nullptr)), out(9), err(9);
    EXPECT_EQ(kvt_deriv_jacobian(nullptr, x, nullptr, out.data(), err.data(), work.data(), work.size()),
              KVT_DERIV_EINVAL);
    // With f given, the output count is known even though result is NULL, so abserr can still be
    // filled with NaN, as the next line expects. A NULL f offers no sizes to go by.
    EXPECT_EQ(kvt_deriv_jacobian(&f, x, nullptr, nullptr, err.data(), work.data(), work.size()), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(err[0]));
    // Has to come before the last call of this test, which is valid and does evaluate f.
    EXPECT_TRUE(rec.points.empty());
    EXPECT_EQ(kvt_deriv_jacobian_work_size(nullptr, nullptr), 0u);
    // abserr may be NULL.
    EXPECT_EQ(kvt_deriv_jacobian(&f, x, nullptr, out.data(), nullptr, work.data(), work.size()), KVT_DERIV_OK);
    EXPECT_SAME(out[0], 2.0);
}

// A NaN region: the adaptive method moves away from it, the fixed rules
// report the entry as EDOMAIN with NaN and keep the others.
TEST(Multivariate, NonFiniteValues)
{
    // x0 = 0 is the last point where the function is finite: f(x) itself is 3 and any step up in
    // x0 gives NaN.
    const double x[2] = {0.0, 1.0};
    auto half_nan = [](const double *p, double *fx) { fx[0] = p[0] > 0 ? NaN : p[0] * p[0] * p[0] + 3 * p[1]; };
    Recording rec{half_nan, 2, 1, {}, {}};
    kvt_deriv_options o = with_method(KVT_DERIV_METHOD_ADAPTIVE);
    const Result a = call(GRADIENT, rec.record(0), x, &o);
    EXPECT_NE(a.status, KVT_DERIV_EDOMAIN);
    // The derivative of x0^3 at 0, to be found from samples at x0 <= 0 alone.
    EXPECT_NEAR(a.value[0], 0.0, 1e-10);
    EXPECT_SAME(a.value[1], 3.0);
    o.method = KVT_DERIV_METHOD_CENTRAL;
    const Result c = call(GRADIENT, rec.record(0), x, &o);
    EXPECT_EQ(c.status, KVT_DERIV_EDOMAIN);
    // The central rule samples x0 on both sides and the upper sample is NaN. Steps in x1 leave x0
    // at 0, so the second entry stays exact.
    EXPECT_TRUE(std::isnan(c.value[0]));
    EXPECT_SAME(c.value[1], 3.0);
}

// A NaN value of f, a tolerance, or both, under the fixed rules: without
// abserr the values and the status are those of a call with it, and only
// the entries resting on the NaN are NaN (their errors too).
TEST(Multivariate, FixedRulesWithoutAbserrKeepValuesAndStatus)
{
    const double x[4] = {0.3, -1.2, 2.0, 0.7};
    // f_1 is NaN once x_2 moves up: J[1][2] rests on it under both rules.
    static const auto nan_up = [](const double *p, double *fx) {
        smooth(p, fx);
        fx[1] = p[2] > 2.0 ? NaN : fx[1];
    };
    struct Case {
        point_fn g;
        double abs_tol;
        int status;
    };
    // An abs_tol of 1e-300 is beyond reach, which gives ETOL with finite values; when a NaN entry
    // is present too, EDOMAIN is the status reported.
    const Case cases[] = {
        {smooth, 0.0, KVT_DERIV_OK},
        {smooth, 1e-300, KVT_DERIV_ETOL},
        {nan_up, 0.0, KVT_DERIV_EDOMAIN},
        {nan_up, 1e-300, KVT_DERIV_EDOMAIN},
    };
    for (const Case &c : cases)
        for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
            for (int which : {0, 1}) {
                Recording rec{c.g, 4, 2, {}, {}};
                const kvt_multifunction f = rec.record(which);
                kvt_deriv_options o = with_method(method);
                o.abs_tol = c.abs_tol;
                // The reference run, with abserr. The second call below differs from it only in
                // passing NULL for the errors.
                const Result with = call(JACOBIAN, f, x, &o);
                std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o)), value(8);
                const int status =
                    kvt_deriv_jacobian(&f, x, &o, value.data(), nullptr, work.data(), work.size());
                const std::string what = std::to_string(method) + " " + std::to_string(which) + " " +
                                         std::to_string(c.abs_tol) + (c.g == smooth ? " smooth" : " nan");
                EXPECT_EQ(with.status, c.status) << what;
                EXPECT_EQ(status, c.status) << what;
                for (std::size_t k = 0; k < 8; ++k) {
                    EXPECT_SAME(value[k], with.value[k]) << what << " " << k;
                    // Entry 6, row 1 and column 2 of the 2 by 4 matrix, and only for the function
                    // with the NaN.
                    const bool on_nan = c.g != smooth && k == 1 * 4 + 2;
                    EXPECT_EQ(std::isnan(with.value[k]), on_nan) << what << " " << k;
                    EXPECT_EQ(std::isnan(with.abserr[k]), on_nan) << what << " " << k;
                }
            }
}

// At (3, 0.5) the gradient is (2 * 3 * 0.5, 3 * 3) = (3, 9).
double named_scalar(const double *p) { return p[0] * p[0] * p[1]; }
void named_vector(const double *p, double *fx) { fx[0] = p[0] * p[1]; }

TEST(Multivariate, CppWrappers)
{
    // Functions named directly, not only lambdas.
    const std::vector<double> at{3.0, 0.5};
    EXPECT_SAME(kvt::gradient(named_scalar, at).value[1], 9.0);
    // The number of values, 1 here, is passed explicitly because the callable's signature does not
    // tell it.
    EXPECT_SAME(kvt::jacobian(named_vector, at, 1)(0, 0), 0.5);

    // At (1, 1) the second derivatives are 2 + 105 * (12 - 4) = 842, -4 * 105 = -420 and 2 * 105 =
    // 210, the numbers expected below.
    auto rosen = [](const double *p) {
        const double a = 1 - p[0], b = p[1] - p[0] * p[0];
        return a * a + 105 * (b * b);
    };
    const std::array<double, 2> x{1.0, 1.0};
    const kvt::matrix_result H = kvt::hessian(rosen, x);
    EXPECT_EQ(H.status, KVT_DERIV_OK);
    EXPECT_NEAR(H(0, 0), 842, 842e-10);
    EXPECT_NEAR(H(0, 1), -420, 420e-10);
    EXPECT_NEAR(H(1, 1), 210, 210e-10);
    EXPECT_GT(H.evaluations, 0);

    // Same bits as the C entry point; a callable taking the container.
    auto by_container = [](const std::vector<double> &p) { return std::exp(p[0]) * p[1]; };
    const std::vector<double> y{0.5, 2.0};
    const auto g = kvt::gradient(by_container, y);
    // The same expression as in by_container, so any difference in the bits would come from the
    // wrapper and not from f.
    auto c_side = [](const double *p, double *fx, void *) { fx[0] = std::exp(p[0]) * p[1]; };
    const kvt_multifunction f = {c_side, nullptr, 2, 1, nullptr};
    std::vector<double> work(kvt_deriv_gradient_work_size(&f, nullptr)), out(2), err(2);
    // Also ties the wrapper's status to the one the C function returns with NULL options.
    EXPECT_EQ(kvt_deriv_gradient(&f, y.data(), nullptr, out.data(), err.data(), work.data(), work.size()), g.status);
    for (int j = 0; j < 2; ++j) {
        EXPECT_SAME(g.value[static_cast<std::size_t>(j)], out[static_cast<std::size_t>(j)]);
        EXPECT_SAME(g.abserr[static_cast<std::size_t>(j)], err[static_cast<std::size_t>(j)]);
    }

    // At y = (0.5, 2) the Jacobian is (2, 0.5) over (1, -1).
    const auto J = kvt::jacobian([](const double *p, double *fx) { fx[0] = p[0] * p[1]; fx[1] = p[0] - p[1]; },
                                 y, 2);
    EXPECT_SAME(J(0, 0), 2.0);
    EXPECT_SAME(J(1, 1), -1.0);
    const auto d = kvt::directional([](const double *p, double *fx) { fx[0] = p[0] * p[1]; }, y,
                                    std::vector<double>{1.0, 1.0}, 1);
    // The gradient of p0 * p1 at (0.5, 2) is (2, 0.5), and along (1, 1) that adds up to 2.5.
    EXPECT_SAME(d.value[0], 2.5);
    const auto diag = kvt::hessian_diagonal(rosen, x);
    EXPECT_NEAR(diag.value[0], 842, 842e-10);

    // The return type is spelled out because a body that only throws would be deduced as void.
    auto thrower = [](const double *) -> double { throw std::runtime_error("from f"); };
    // An exception from the callable has to reach the caller of the wrapper with its type intact.
    EXPECT_THROW(kvt::gradient(thrower, y), std::runtime_error);
}

// A wide f for the fixed rules' blocks: every value depends on every
// coordinate, each column differently (S weighs x_j by 1 + j % 7, T takes
// sin(x_j) by 1 + j % 5), so that an entry formed from another column's
// samples or coefficients shows.  Value nan_row is NaN once x_nan_var moves
// above its value at the point of the call.
struct Wide {
    std::size_t n, m;
    // Also the threshold for the NaN, so it must equal the point handed to the library.
    std::vector<double> x;  // the point of the call
    std::size_t nan_var, nan_row;

    void eval(const double *p, double *fx) const
    {
        double S = 0, T = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // The two weights repeat with periods 7 and 5, so a pair of columns shares both only
            // when they are 35 apart, or a multiple of that.
            S += p[j] * static_cast<double>(1 + j % 7);
            T += std::sin(p[j]) * static_cast<double>(1 + j % 5);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const double a = 0.01 * static_cast<double>(1 + i % 11), u = p[i % n];
            // The cube of coordinate i % n gives each value a term of its own, so mixed-up rows
            // show as well as mixed-up columns.
            fx[i] = a * S + std::sin(0.05 * T + 0.1 * static_cast<double>(i)) + u * u * u;
        }
        // Strict, so the value at the point itself is finite and only samples with nan_var raised
        // are affected.
        if (p[nan_var] > x[nan_var])
            fx[nan_row] = NaN;
    }
    static void one(const double *p, double *fx, void *w) { static_cast<const Wide *>(w)->eval(p, fx); }
    static void many(std::size_t count, const double *p, double *fx, void *w)
    {
        // Each point goes through the same eval as in one, so batch and single calls give
        // identical values.
        const Wide *self = static_cast<const Wide *>(w);
        for (std::size_t c = 0; c < count; ++c)
            self->eval(p + c * self->n, fx + c * self->m);
    }
};

// The same f of only some coordinates (vars), the others held at the point.
struct Slice {
    const Wide *w;
    std::vector<std::size_t> vars;
    // Scratch for the full point; mutable because one writes to it through a pointer to const.
    mutable std::vector<double> p;
    static void one(const double *t, double *fx, void *s)
    {
        const Slice *self = static_cast<const Slice *>(s);
        // Rebuilt from the point on every call, so coordinates moved by an earlier call do not
        // linger. All n terms are then summed in the same order as in the wide call, without which
        // the bits could not match.
        self->p = self->w->x;
        for (std::size_t c = 0; c < self->vars.size(); ++c)
            self->p[self->vars[c]] = t[c];
        self->w->eval(self->p.data(), fx);
    }
};

// Per-variable options of a wide call: some variables against a lower or
// an upper bound (one-sided), one whose scale leaves no step that fits
// (no samples: NaN entries, EDOMAIN).
struct WideOptions {
    std::vector<double> lower, upper, scales;
    // Infinite bounds leave a variable unbounded; a scale of 0 passes validation and sets no scale
    // for it.
    WideOptions(const std::vector<double> &x) : lower(x.size(), -inf), upper(x.size(), inf), scales(x.size(), 0)
    {
        // Variables 4, 13, 22 and so on sit on their lower bound, and 6, 19, 32 and so on their
        // upper one. The else matters at j = 58, which meets both conditions: with both bounds
        // equal to x it would have no room at all.
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (j % 9 == 4)
                lower[j] = x[j];
            else if (j % 13 == 6)
                upper[j] = x[j];
        }
        // wide_point sets this same variable to 1.0, and 1.0 + 1e-300 rounds back to 1.0. The
        // index n / 3 has to agree in both places.
        scales[x.size() / 3] = 1e-300;
    }
    // The options of the call, or of the slice through vars.
    kvt_deriv_options of(kvt_deriv_options o, const std::vector<std::size_t> &vars, std::vector<double> *keep) const
    {
        // An empty vars stands for the whole call. The options then point into this object, which
        // must outlive them, and keep is not touched.
        if (vars.empty()) {
            o.lower_bounds = lower.data();
            o.upper_bounds = upper.data();
            o.scales = scales.data();
            return o;
        }
        const std::size_t k = vars.size();
        // Laid out as k lower bounds, k upper bounds, then k scales. The pointers are taken after
        // the assign, which may move the storage; a later call with the same keep makes earlier
        // slice options unusable.
        keep->assign(3 * k, 0);
        for (std::size_t c = 0; c < k; ++c) {
            (*keep)[c] = lower[vars[c]];
            (*keep)[k + c] = upper[vars[c]];
            (*keep)[2 * k + c] = scales[vars[c]];
        }
        o.lower_bounds = keep->data();
        o.upper_bounds = keep->data() + k;
        o.scales = keep->data() + 2 * k;
        return o;
    }
};

std::vector<double> wide_point(std::size_t n)
{
    std::vector<double> x(n);
    // A ramp that restarts every 37 variables on a slow downward drift: 0.3 at j = 0, 0.588 at j =
    // 36, 0.226 at j = 37. Neighbouring columns thus have different values.
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.3 + 0.01 * static_cast<double>(j % 37) - 0.002 * static_cast<double>(j);
    x[n / 3] = 1.0;  // the variable without samples
    return x;
}

// Many variables go in blocks: every entry of the fixed-rule Jacobian keeps
// the bits (value, and without abserr the worst status) of the same column
// computed alone, as the Jacobian of f along that one variable -- across
// block edges, bounded and unsampled columns, a NaN value, m small (few
// wide blocks) and large (many narrow ones), a batch function or none,
// with and without abserr and a tolerance.  The measured errors (with
// abserr) pool each row's noise over its columns: they and the status are
// those of kvt_deriv_jacobian_small, which has no blocks.
TEST(Multivariate, BlockedFixedJacobianKeepsEachColumnsBits)
{
    struct Case {
        int method;
        std::size_t m;
        bool batch, errors;
        double tol;
    };
    const Case cases[] = {
        {KVT_DERIV_METHOD_CENTRAL, 3, false, true, 0},   {KVT_DERIV_METHOD_CENTRAL, 300, true, true, 0},
        {KVT_DERIV_METHOD_CENTRAL, 300, false, false, 1e-6}, {KVT_DERIV_METHOD_FORWARD, 3, true, false, 0},
        {KVT_DERIV_METHOD_FORWARD, 300, false, true, 1e-6},  {KVT_DERIV_METHOD_FORWARD, 300, true, true, 0},
    };
    const std::size_t n = 300;
    for (const Case &c : cases) {
        const std::string what = std::string(c.method == KVT_DERIV_METHOD_CENTRAL ? "central" : "forward") +
                                 " m = " + std::to_string(c.m) + (c.batch ? " batch" : "") +
                                 (c.errors ? "" : " no abserr") + (c.tol > 0 ? " tol" : "");
        const Wide w{n, c.m, wide_point(n), 131, c.m - 2};
        const WideOptions wo(w.x);
        kvt_deriv_options base = with_method(c.method);
        base.abs_tol = c.tol;
        std::vector<double> keep;
        const kvt_deriv_options o = wo.of(base, {}, &keep);
        const kvt_multifunction f = {c.batch ? nullptr : &Wide::one, c.batch ? &Wide::many : nullptr, n, c.m,
                                     const_cast<Wide *>(&w)};
        std::vector<double> work(kvt_deriv_jacobian_work_size(&f, &o)), J(n * c.m), E(n * c.m);
        const int status =
            kvt_deriv_jacobian(&f, w.x.data(), &o, J.data(), c.errors ? E.data() : nullptr, work.data(), work.size());

        ASSERT_NE(status, KVT_DERIV_EINVAL) << what;
        int worst = KVT_DERIV_OK;
        for (std::size_t j = 0; j < n; ++j) {
            Slice s{&w, {j}, {}};
            const kvt_deriv_options oj = wo.of(base, s.vars, &keep);
            const kvt_multifunction g = {&Slice::one, nullptr, 1, c.m, &s};
            std::vector<double> wj(kvt_deriv_jacobian_work_size(&g, &oj)), col(c.m), err(c.m);
            const double t = w.x[j];
            const int st = kvt_deriv_jacobian(&g, &t, &oj, col.data(), err.data(), wj.data(), wj.size());
            worst = st > worst ? st : worst;
            for (std::size_t i = 0; i < c.m; ++i) {
                ASSERT_SAME(J[i * n + j], col[i]) << what << " (" << i << ", " << j << ")";
            }
        }
        if (c.errors) {
            std::vector<double> ws(kvt_deriv_jacobian_small_work_size(&f, &o)), Js(n * c.m), Es(n * c.m);
            worst = kvt_deriv_jacobian_small(&f, w.x.data(), &o, Js.data(), Es.data(), ws.data(), ws.size());
            for (std::size_t k = 0; k < n * c.m; ++k) {
                ASSERT_SAME(J[k], Js[k]) << what << " entry " << k;
                ASSERT_SAME(E[k], Es[k]) << what << " entry " << k;
            }
        }
        EXPECT_EQ(status, worst) << what;
        EXPECT_EQ(status, KVT_DERIV_EDOMAIN) << what;
        EXPECT_TRUE(std::isnan(J[(c.m - 2) * n + 131])) << what;
        EXPECT_FALSE(std::isnan(J[(c.m - 1) * n + 131])) << what;
    }
}

// The same for the Hessian and its diagonal, whose points go in blocks too:
// each entry (j, k) keeps the bits of the Hessian of f along x_j and x_k
// alone, each diagonal entry those of the diagonal along x_j alone.
TEST(Multivariate, BlockedFixedHessianKeepsEachPairsBits)
{
    // Two sizes are used: n = 40 for the full matrix and n = 300 for the diagonal alone, where the
    // points grow only linearly with n.
    for (int method : {KVT_DERIV_METHOD_CENTRAL, KVT_DERIV_METHOD_FORWARD})
        for (bool batch : {false, true}) {
            const std::string what = std::string(method == KVT_DERIV_METHOD_CENTRAL ? "central" : "forward") +
                                     (batch ? " batch" : "");
            for (std::size_t n : {std::size_t(40), std::size_t(300)}) {
                const bool full = n == 40;  // 3000-odd points, and 601 on the diagonal
                // Variable 23 has no bound and is not n / 3 for either size (13 and 100), so its
                // NaN is separate from that of the unsampled variable.
                const Wide w{n, 1, wide_point(n), 23, 0};
                const WideOptions wo(w.x);
                std::vector<double> keep;
                const kvt_deriv_options o = wo.of(with_method(method), {}, &keep);
                const kvt_multifunction f = {batch ? nullptr : &Wide::one, batch ? &Wide::many : nullptr, n, 1,
                                             const_cast<Wide *>(&w)};
                const std::size_t out = full ? n * n : n;
                std::vector<double> work(full ? kvt_deriv_hessian_work_size(&f, &o)
                                              : kvt_deriv_hessian_diagonal_work_size(&f, &o));
                std::vector<double> H(out), E(out);
                const int status = full ? kvt_deriv_hessian(&f, w.x.data(), &o, H.data(), E.data(), work.data(),
                                                            work.size())
                                        : kvt_deriv_hessian_diagonal(&f, w.x.data(), &o, H.data(), E.data(),
                                                                     work.data(), work.size());
                int worst = KVT_DERIV_OK;
                // For the full matrix this visits the pairs j < k, 780 of them for n = 40. For the
                // diagonal the inner loop runs once, with k = j.
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t k = full ? j + 1 : j; k < (full ? n : j + 1); ++k) {
                        Slice s{&w, full ? std::vector<std::size_t>{j, k} : std::vector<std::size_t>{j}, {}};
                        const std::size_t d = s.vars.size();
                        const kvt_deriv_options os = wo.of(with_method(method), s.vars, &keep);
                        const kvt_multifunction g = {&Slice::one, nullptr, d, 1, &s};
                        std::vector<double> ws(full ? kvt_deriv_hessian_work_size(&g, &os)
                                                    : kvt_deriv_hessian_diagonal_work_size(&g, &os));
                        // h and e hold the 2 by 2 matrix of a pair in the order (j, j), (j, k),
                        // (k, j), (k, k), or a single entry for the diagonal.
                        std::vector<double> t(d), h(d * d), e(d * d);
                        for (std::size_t c = 0; c < d; ++c)
                            t[c] = w.x[s.vars[c]];
                        const int st = full ? kvt_deriv_hessian(&g, t.data(), &os, h.data(), e.data(), ws.data(),
                                                                ws.size())
                                            : kvt_deriv_hessian_diagonal(&g, t.data(), &os, h.data(), e.data(),
                                                                         ws.data(), ws.size());
                        worst = st > worst ? st : worst;
                        const std::string at = what + " n = " + std::to_string(n) + " (" + std::to_string(j) +
                                               ", " + std::to_string(k) + ")";
                        if (full) {
                            ASSERT_SAME(H[j * n + k], h[1]) << at;
                            ASSERT_SAME(H[k * n + j], h[2]) << at;
                            ASSERT_SAME(E[j * n + k], e[1]) << at;
                            // Each diagonal entry comes up again in every pair that contains its
                            // variable, so this also shows that it does not depend on the partner.
                            ASSERT_SAME(H[j * n + j], h[0]) << at;
                            ASSERT_SAME(H[k * n + k], h[3]) << at;
                            ASSERT_SAME(E[k * n + k], e[3]) << at;
                        } else {
                            ASSERT_SAME(H[j], h[0]) << at;
                            ASSERT_SAME(E[j], e[0]) << at;
                        }
                    }
                EXPECT_EQ(status, worst) << what << " n = " << n;
                // Both the unsampled variable and the NaN of variable 23 call for EDOMAIN, which
                // has to survive as the status of the whole call.
                EXPECT_EQ(status, KVT_DERIV_EDOMAIN) << what << " n = " << n;
                EXPECT_TRUE(std::isnan(full ? H[23 * n + 23] : H[23])) << what << " n = " << n;
            }
        }
}

} // namespace

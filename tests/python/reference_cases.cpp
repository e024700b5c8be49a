// SPDX-License-Identifier: MIT
// The C++ face's results on the cases of tests/python/test_same_bits.py,
// printed bit for bit: one line per field, "case field values...", with
// doubles as the hexadecimal of their 64 bits.  The functions are the
// Python test's, written with the same operations in the same order
// (arithmetic, sqrt and the C library's exp and sin only where Python's
// math module calls the same functions).
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kvt_deriv.hpp>

namespace {

void bits(const char *name, const char *field, const double *v, std::size_t count)
{
    std::printf("%s %s", name, field);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t u;
        std::memcpy(&u, v + i, sizeof u);
        std::printf(" %016llx", static_cast<unsigned long long>(u));
    }
    std::printf("\n");
}

// The cast gives %zu the argument type it requires, whatever integer type the container holds.
template <class Sizes>
void sizes(const char *name, const char *field, const Sizes &v)
{
    std::printf("%s %s", name, field);
    for (auto s : v)
        std::printf(" %zu", static_cast<std::size_t>(s));
    std::printf("\n");
}

// Writes two lines, so a case that did not succeed still shows its status next to its values.
void outcome(const char *name, const kvt::outcome &o)
{
    std::printf("%s status %d\n%s evaluations %ld\n", name, o.status, name, o.evaluations);
}

void one(const char *name, const kvt::result &r)
{
    bits(name, "value", &r.value, 1);
    bits(name, "error", &r.abserr, 1);
    outcome(name, r);
}

template <class R>
void many(const char *name, const R &r)
{
    bits(name, "value", r.value.data(), r.value.size());
    bits(name, "error", r.abserr.data(), r.abserr.size());
    outcome(name, r);
}

double s1(double t) { return std::exp(t) / (std::sin(t) - t * t); }
// The denominator is at least 1, so there is no pole at any point of the batch cases, 0.0 and
// negative ones included.
double rational(double t) { return (t * t * t - 2.0 * t + 1.0) / (t * t + 1.0); }
void rational_batch(std::size_t count, const double *t, double *ft)
{
    for (std::size_t i = 0; i < count; ++i)
        ft[i] = rational(t[i]);
}
std::complex<double> poly(std::complex<double> z) { return z * z * z + z * z + z; }

double rosen(const double *p)
{
    const double a = 1.0 - p[0], b = p[1] - p[0] * p[0];
    return a * a + 105.0 * (b * b);
}
void rosen_batch(std::size_t count, const double *x, double *fx)
{
    for (std::size_t k = 0; k < count; ++k)
        fx[k] = rosen(x + 2 * k);
}
void two(const double *x, double *fx)
{
    fx[0] = x[0] * x[1];
    fx[1] = x[0] * x[0] - x[1] / (1.0 + x[0] * x[0]);
    fx[2] = std::sqrt(x[0] + x[1] * x[1]);
}
// Points are packed one after another, two doubles in and three out: point k = 1 reads x[2] and
// x[3] and writes fx[3] to fx[5].
void two_batch(std::size_t count, const double *x, double *fx)
{
    for (std::size_t k = 0; k < count; ++k)
        two(x + 2 * k, fx + 3 * k);
}

constexpr std::size_t N = 12;
// y_i = x_i^3 + x_{i-1} - 2 x_{i+1}: a tridiagonal Jacobian.
void band(const double *x, double *y)
{
    for (std::size_t i = 0; i < N; ++i) {
        double v = x[i] * x[i] * x[i];
        // The first and last rows have one neighbour only; the two tests keep x[-1] and x[N] from
        // being read.
        if (i > 0)
            v = v + x[i - 1];
        if (i + 1 < N)
            v = v - 2.0 * x[i + 1];
        y[i] = v;
    }
}
// sum of x_i^4 / 4 + x_i x_{i+1}; its gradient x_i^3 + x_{i-1} + x_{i+1}.
double chain(const double *x)
{
    double s = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        s = s + x[i] * x[i] * x[i] * x[i] / 4.0;
        if (i + 1 < N)
            s = s + x[i] * x[i + 1];
    }
    return s;
}
void chain_gradient(const double *x, double *g)
{
    for (std::size_t i = 0; i < N; ++i) {
        double v = x[i] * x[i] * x[i];
        if (i > 0)
            v = v + x[i - 1];
        if (i + 1 < N)
            v = v + x[i + 1];
        g[i] = v;
    }
}

} // namespace

int main()
{
    kvt::options o;
    one("adaptive", kvt::derivative(s1, 1.0));
    // The point 1e-6 lies just above zero, and sqrt gives NaN for negative arguments, hence the
    // lower limit of 0.
    o.order = 2;
    o.lower = 0.0;
    one("adaptive_sqrt2", kvt::derivative([](double t) { return std::sqrt(t); }, 1e-6, o));
    // o is shared by the cases, so it is reset here; otherwise the order and limit above would
    // carry over into the next one.
    o = kvt::options();
    o.order = 3;
    o.direction = 1;
    one("adaptive_order3_forward", kvt::derivative(rational, 0.5, o));
    o = kvt::options();
    // 1e-15 is less than five times the double epsilon (about 2.2e-16), asked for within a budget
    // of 12 evaluations.
    o.rel_tol = 1e-15;
    o.max_evaluations = 12;
    one("adaptive_etol", kvt::derivative(s1, 1.0, o));
    one("central", kvt::derivative_central(s1, 1.0));
    one("forward", kvt::derivative_forward(s1, 1.0));
    one("backward", kvt::derivative_backward(s1, 1.0));
    one("central_h", kvt::derivative_central(s1, 1.0, 1e-3));
    // poly takes and returns complex values, as the complex step needs. The exact derivative is 3
    // * 0.49 + 1.4 + 1 = 3.87.
    one("complex", kvt::derivative_complex(poly, 0.7));

    const std::vector<double> pts = {-1.5, -0.25, 0.0, 0.5, 3.0};
    // One step for each point, matched by index, so both lists must keep the same length.
    const std::vector<double> hs = {1e-3, 1e-4, 2e-3, 1e-5, 1e-2};
    auto rb = [](std::size_t c, const double *t, double *ft) { rational_batch(c, t, ft); };
    many("adaptive_batch", kvt::derivative_batch(rb, pts));
    o = kvt::options();
    o.order = 2;
    many("adaptive_batch_order2", kvt::derivative_batch(rb, pts, o));
    many("central_batch", kvt::derivative_central_batch(rb, pts, hs));
    many("forward_batch", kvt::derivative_forward_batch(rb, pts, hs));
    many("backward_batch", kvt::derivative_backward_batch(rb, pts, hs));

    const std::vector<double> x2 = {1.2, 0.8};
    many("gradient", kvt::gradient(rosen, x2));
    o = kvt::options();
    o.method = KVT_DERIV_METHOD_CENTRAL;
    many("gradient_central", kvt::gradient(rosen, x2, o));
    o.method = KVT_DERIV_METHOD_FORWARD;
    many("gradient_forward", kvt::gradient(rosen, x2, o));
    auto rbatch = [](std::size_t c, const double *x, double *fx) { rosen_batch(c, x, fx); };
    many("gradient_vectorized", kvt::gradient(rbatch, x2));
    o = kvt::options();
    // x2[0] = 1.2 sits exactly on its lower bound, while x2[1] = 0.8 is inside its range.
    o.lower_bounds = {1.2, -1.0};
    o.upper_bounds = {2.0, 1.0};
    many("gradient_bounds", kvt::gradient(rosen, x2, o));
    // The 3 is the number of values two writes; it can't be deduced from a function that fills a
    // pointer.
    many("jacobian", kvt::jacobian(two, x2, 3));
    auto tbatch = [](std::size_t c, const double *x, double *fx) { two_batch(c, x, fx); };
    many("jacobian_vectorized", kvt::jacobian(tbatch, x2, 3));
    o = kvt::options();
    o.method = KVT_DERIV_METHOD_FORWARD;
    many("jacobian_forward", kvt::jacobian(two, x2, 3, o));
    many("hessian", kvt::hessian(rosen, x2));
    o = kvt::options();
    o.method = KVT_DERIV_METHOD_CENTRAL;
    many("hessian_central", kvt::hessian(rosen, x2, o));
    many("hessian_diagonal", kvt::hessian_diagonal(rosen, x2));
    // The first value is x0 * x1, with partials 0.8 and 1.2 at x2, so its exact slope along v is
    // 0.8 + 2 * 1.2 = 3.2.
    const std::vector<double> v = {1.0, 2.0};
    many("directional", kvt::directional(two, x2, v, 3));

    std::vector<double> xn(N);
    for (std::size_t i = 0; i < N; ++i)
        xn[i] = 0.5 + 0.125 * static_cast<double>(i);
    // Compressed rows: the columns of row i are cs[rs[i]] up to but excluding cs[rs[i + 1]], so rs
    // starts with 0 and ends with N + 1 = 13 entries. Row 0 holds 0 and 1, row 1 holds 0, 1 and 2,
    // and all rows together 34.
    std::vector<std::size_t> rs = {0}, cs;
    for (std::size_t i = 0; i < N; ++i) {
        // The test for row 0 is needed because i - 1 would wrap around in an unsigned type and
        // leave that row empty.
        for (std::size_t j = i == 0 ? 0 : i - 1; j <= i + 1 && j < N; ++j)
            cs.push_back(j);
        rs.push_back(cs.size());
    }
    const kvt::sparsity tri(N, rs, cs);
    many("sparse_jacobian", kvt::sparse_jacobian(band, xn, tri));
    o = kvt::options();
    o.method = KVT_DERIV_METHOD_FORWARD;
    many("sparse_jacobian_forward", kvt::sparse_jacobian(band, xn, tri, o));
    // Grouping is done on a copy, so the later cases that use tri still get the pattern without
    // it.
    kvt::sparsity grouped = tri;
    kvt::options g;
    g.coloring = KVT_DERIV_COLORING_SMALLEST_LAST;
    grouped.group(g);
    sizes("group_columns", "group", grouped.grouping());
    std::printf("group_columns groups %zu\n", grouped.groups());
    // Takes o, still set to FORWARD, and not g: it differs from sparse_jacobian_forward only by
    // the grouping stored in the pattern.
    many("sparse_jacobian_grouped", kvt::sparse_jacobian(band, xn, grouped, o));
    // The same pattern fits the Hessian of chain, since x_i is coupled only with its direct
    // neighbours.
    many("sparse_hessian", kvt::sparse_hessian(chain, xn, tri));
    // Here the function given is the gradient, N values from N variables, and no longer the scalar
    // chain.
    many("sparse_hessian_from_gradient", kvt::sparse_hessian_from_gradient(chain_gradient, xn, tri));
    many("sparse_hessian_from_gradient_substitution",
         kvt::sparse_hessian_from_gradient(chain_gradient, xn, tri, KVT_DERIV_HESSIAN_SUBSTITUTION));
    const kvt::pattern_result p = kvt::sparse_pattern(band, xn, N);
    sizes("sparse_pattern", "row_start", p.value.row_start());
    sizes("sparse_pattern", "columns", p.value.columns());
    outcome("sparse_pattern", p);

    auto f = [](const double *x) { return std::exp(x[0]) * x[1] * x[1]; };
    auto grad = [](const double *x, double *gr) {
        gr[0] = std::exp(x[0]) * x[1] * x[1];
        gr[1] = std::exp(x[0]) * x[1];
    };
    const kvt::check_report c = kvt::check_gradient(f, grad, std::vector<double>{0.5, 2.0});
    // bits needs adjacent doubles, so the one field is gathered from the entries first.
    std::vector<double> numerical;
    for (const auto &e : c.entries)
        numerical.push_back(e.numerical);
    bits("check_gradient", "numerical", numerical.data(), numerical.size());
    std::string t = c.table();
    // Line ends become bars to keep the table on a single output line: two rows print as row|row|.
    for (char &ch : t)
        if (ch == '\n')
            ch = '|';
    std::printf("check_gradient table %s\n", t.c_str());
    std::printf("check_gradient evaluations %ld\n", c.evaluations);
    // The exit code does not reflect the statuses; a reader has to look at the printed status
    // lines.
    return 0;
}

// SPDX-License-Identifier: MIT
// kvt_deriv_complex_step and kvt::derivative_complex: exact results where
// the arithmetic allows them, exp across the range, zero derivatives, the
// underflow allowance, every EINVAL path with nothing evaluated, EDOMAIN,
// ETOL, and the C++ face.
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.hpp"
#include "support.hpp"

namespace {

using kvt_test::bits;
using kvt_test::inf;
using kvt_test::NaN;
using cplx = std::complex<double>;

// Records every argument f is called with.
struct Recording {
    cplx (*g)(cplx);
    std::vector<cplx> zs;
    static void call(const kvt_complex *z, kvt_complex *fz, void *p)
    {
        auto *r = static_cast<Recording *>(p);
        r->zs.push_back(*z);
        *fz = r->g(*z);
    }
};

struct Out {
    int status;
    double result, abserr;
    std::vector<cplx> zs;
};

Out complex_step(cplx (*g)(cplx), double x, const kvt_deriv_options *o)
{
    Recording rec{g, {}};
    const kvt_complex_function f = {Recording::call, &rec};
    double r = 0, e = 0;
    const int status = kvt_deriv_complex_step(&f, x, o, &r, &e);
    return {status, r, e, rec.zs};
}

kvt_deriv_options defaults()
{
    const kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    return o;
}

cplx cubic(cplx z) { return (z * z - 2.0) * z; }  // f' = 3x^2 - 2
cplx expo(cplx z) { return std::exp(z); }

// z^3 - 2z at a power-of-two step: every product of the complex arithmetic
// is exact and h^2 is below half an ulp, so the result is 3x^2 - 2 to the
// bit; one evaluation, at x + i 2^-100.
TEST(ComplexStep, CubicIsExact)
{
    for (double x : {0.0, 1.0, 3.0, -2.5, 1e6, -0x1p-30}) {
        const Out o = complex_step(cubic, x, nullptr);
        EXPECT_EQ(o.status, KVT_DERIV_OK) << x;
        EXPECT_SAME(o.result, 3 * x * x - 2) << x;
        EXPECT_LE(std::fabs(o.result - (3 * x * x - 2)), o.abserr) << x;
        ASSERT_EQ(o.zs.size(), 1u);
        EXPECT_SAME(o.zs[0].real(), x);
        EXPECT_SAME(o.zs[0].imag(), 0x1p-100);
    }
}

// The step option is h itself, and scale sets h = 2^-100 scale: for the
// cubic, Im f / h = 3x^2 - 2 - h^2, which shows the step used.
TEST(ComplexStep, StepAndScale)
{
    kvt_deriv_options o = defaults();
    o.step = 0x1p-20;
    Out r = complex_step(cubic, 1.0, &o);
    EXPECT_SAME(r.result, 1 - 0x1p-40);
    o.step = 0;
    o.scale = 0x1.8p+90;  // rounded down to 2^90: h = 2^-10
    r = complex_step(cubic, 1.0, &o);
    EXPECT_SAME(r.zs.at(0).imag(), 0x1p-10);
    EXPECT_SAME(r.result, 1 - 0x1p-20);
}

// exp across its range: Im e^(x+ih) = e^x sin h = e^x h exactly, so the
// result is exp(x) to the bit, however tiny or huge, until e^x h leaves the
// normal range; there the allowance for the underflow is in abserr.
TEST(ComplexStep, ExpAcrossTheRange)
{
    for (double x : {0.0, 1.0, -100.0, 100.0, -600.0, 700.0}) {
        const Out o = complex_step(expo, x, nullptr);
        EXPECT_EQ(o.status, KVT_DERIV_OK) << x;
        EXPECT_SAME(o.result, std::exp(x)) << x;
        EXPECT_LE(o.abserr, std::exp(x) * 1e-14) << x;
    }
    const Out u = complex_step(expo, -700.0, nullptr);  // e^-700 2^-100 is subnormal
    EXPECT_GE(u.abserr, 0x1p-1022 / 0x1p-100);
    EXPECT_LE(std::fabs(u.result - std::exp(-700.0)), u.abserr);
}

// A derivative that is zero: a constant, z^2 at 0, cos at 0.
TEST(ComplexStep, ZeroDerivative)
{
    const struct { const char *name; cplx (*g)(cplx); double x; } cases[] = {
        {"constant", [](cplx) { return cplx(5.0, 0.0); }, 1.5},
        {"z^2 at 0", [](cplx z) { return z * z; }, 0.0},
        {"cos at 0", [](cplx z) { return std::cos(z); }, 0.0},
    };
    for (const auto &c : cases) {
        const Out o = complex_step(c.g, c.x, nullptr);
        EXPECT_EQ(o.status, KVT_DERIV_OK) << c.name;
        EXPECT_EQ(o.result, 0.0) << c.name;
        EXPECT_GE(o.abserr, 0.0) << c.name;
        EXPECT_LE(o.abserr, 1e-250) << c.name;
    }
}

TEST(ComplexStep, InvalidArgumentsEvaluateNothing)
{
    struct Case {
        const char *what;
        kvt_deriv_options o;
        double x;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, void (*edit)(kvt_deriv_options &), double x = 1.0) {
        kvt_deriv_options o = defaults();
        edit(o);
        cases.push_back({what, o, x});
    };
    add("NaN x", [](kvt_deriv_options &) {}, NaN);
    add("infinite x", [](kvt_deriv_options &) {}, inf);
    add("order 2", [](kvt_deriv_options &o) { o.order = 2; });
    add("negative order", [](kvt_deriv_options &o) { o.order = -1; });
    add("direction 2", [](kvt_deriv_options &o) { o.direction = 2; });
    add("negative step", [](kvt_deriv_options &o) { o.step = -1e-20; });
    add("subnormal step", [](kvt_deriv_options &o) { o.step = 0x1p-1030; });
    add("infinite step", [](kvt_deriv_options &o) { o.step = inf; });
    add("NaN step", [](kvt_deriv_options &o) { o.step = NaN; });
    add("negative scale", [](kvt_deriv_options &o) { o.scale = -1; });
    add("NaN scale", [](kvt_deriv_options &o) { o.scale = NaN; });
    add("lower = upper", [](kvt_deriv_options &o) { o.lower = o.upper = 1; });
    add("x below lower", [](kvt_deriv_options &o) { o.lower = 2; });
    add("x above upper", [](kvt_deriv_options &o) { o.upper = 0; });
    add("NaN bound", [](kvt_deriv_options &o) { o.upper = NaN; });
    add("negative rel_tol", [](kvt_deriv_options &o) { o.rel_tol = -1; });
    add("NaN abs_tol", [](kvt_deriv_options &o) { o.abs_tol = NaN; });
    add("negative budget", [](kvt_deriv_options &o) { o.max_evaluations = -1; });
    for (const Case &c : cases) {
        const Out o = complex_step(cubic, c.x, &c.o);
        EXPECT_EQ(o.status, KVT_DERIV_EINVAL) << c.what;
        EXPECT_TRUE(std::isnan(o.result) && std::isnan(o.abserr)) << c.what;
        EXPECT_TRUE(o.zs.empty()) << c.what;
    }
    // NULL pointers: the non-NULL outputs are NaN.
    Recording rec{cubic, {}};
    const kvt_complex_function f = {Recording::call, &rec}, no_fn = {nullptr, nullptr};
    double r = 0, e = 0;
    EXPECT_EQ(kvt_deriv_complex_step(nullptr, 1.0, nullptr, &r, &e), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(r) && std::isnan(e));
    r = e = 0;
    EXPECT_EQ(kvt_deriv_complex_step(&no_fn, 1.0, nullptr, &r, &e), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(r) && std::isnan(e));
    e = 0;
    EXPECT_EQ(kvt_deriv_complex_step(&f, 1.0, nullptr, nullptr, &e), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(e));
    r = 0;
    EXPECT_EQ(kvt_deriv_complex_step(&f, 1.0, nullptr, &r, nullptr), KVT_DERIV_EINVAL);
    EXPECT_TRUE(std::isnan(r));
    EXPECT_TRUE(rec.zs.empty());
}

// A non-finite value of f (either part) is EDOMAIN with NaN outputs; a
// tolerance the allowance cannot meet is ETOL with the estimate returned.
TEST(ComplexStep, DomainAndTolerance)
{
    const struct { const char *name; cplx (*g)(cplx); } bad[] = {
        {"NaN real part", [](cplx z) { return cplx(NaN, z.imag()); }},
        {"infinite imaginary part", [](cplx z) { return cplx(z.real(), inf); }},
        {"a pole at x", [](cplx z) { return 1.0 / (z - z); }},
        {"Im f / h overflows", [](cplx z) { return 1.0 / (z - 1.0); }},  // -1/h at h = 2^-1015
    };
    kvt_deriv_options tiny = defaults();
    tiny.step = 0x1p-1015;
    for (const auto &c : bad) {
        const Out o = complex_step(c.g, 1.0, &tiny);
        EXPECT_EQ(o.status, KVT_DERIV_EDOMAIN) << c.name;
        EXPECT_TRUE(std::isnan(o.result) && std::isnan(o.abserr)) << c.name;
        EXPECT_EQ(o.zs.size(), 1u) << c.name;
    }
    kvt_deriv_options o = defaults();
    o.rel_tol = 1e-17;
    Out r = complex_step(expo, 1.0, &o);
    EXPECT_EQ(r.status, KVT_DERIV_ETOL);
    EXPECT_SAME(r.result, std::exp(1.0));
    o.rel_tol = 1e-14;
    r = complex_step(expo, 1.0, &o);
    EXPECT_EQ(r.status, KVT_DERIV_OK);
}

// The estimate is Im f(x + ih) / h rounded once, whether h is a power of
// two (whose reciprocal may stand in for the division) or not, at the ends
// of the step range too; and NULL options are exactly the defaults (bits,
// status and the point evaluated), on the paths that finish a call.
TEST(ComplexStep, QuotientAndDefaults)
{
    cplx (*const gs[])(cplx) = {
        cubic, expo, [](cplx z) { return std::sin(z) * 3.0; }, [](cplx z) { return 1.0 / (z - 1.0); },
        [](cplx z) { return cplx(z.real(), NaN); },
    };
    const double steps[] = {0x1p-30, 0x1.8p-30, 0x1p-1022, 0x1.0000000000001p-1022, 0x1p+1022, 0x1p+1023, 3.0};
    for (cplx (*g)(cplx) : gs)
        for (double x : {0.5, -3.0, 700.0, -700.0}) {
            kvt_deriv_options o = defaults();
            for (double h : steps) {
                o.step = h;
                const Out got = complex_step(g, x, &o);
                const double want = g(cplx(x, h)).imag() / h;
                if (got.status == KVT_DERIV_EDOMAIN)
                    EXPECT_FALSE(std::isfinite(want) && std::isfinite(g(cplx(x, h)).real())) << x << " " << h;
                else
                    EXPECT_SAME(got.result, want) << x << " " << h;
            }
            const kvt_deriv_options d = defaults();
            const Out a = complex_step(g, x, nullptr), b = complex_step(g, x, &d);
            EXPECT_EQ(a.status, b.status) << x;
            EXPECT_SAME(a.result, b.result) << x;
            EXPECT_SAME(a.abserr, b.abserr) << x;
            ASSERT_EQ(a.zs.size(), 1u);
            ASSERT_EQ(b.zs.size(), 1u);
            EXPECT_SAME(a.zs[0].imag(), b.zs[0].imag()) << x;
        }
}

TEST(ComplexStep, CppFace)
{
    const double a = 0.75;
    auto g = [a](cplx z) { return std::sin(a * z) * std::exp(z); };
    const kvt::derivative_result d = kvt::derivative_complex(g, 0.3);
    Recording rec{nullptr, {}};
    auto c_side = [](const kvt_complex *z, kvt_complex *fz, void *) {
        *fz = std::sin(0.75 * *z) * std::exp(*z);
    };
    const kvt_complex_function f = {c_side, &rec};
    double r, e;
    EXPECT_EQ(kvt_deriv_complex_step(&f, 0.3, nullptr, &r, &e), d.status);
    EXPECT_SAME(d.value, r);
    EXPECT_SAME(d.abserr, e);
    EXPECT_EQ(d.evaluations, 1);
    EXPECT_TRUE(static_cast<bool>(d));
    kvt_deriv_options o = kvt::default_options();
    o.order = 3;
    EXPECT_EQ(kvt::derivative_complex(g, 0.3, o).evaluations, 0);

    auto thrower = [](cplx) -> cplx { throw std::runtime_error("from f"); };
    EXPECT_THROW(kvt::derivative_complex(thrower, 1.0), std::runtime_error);
}

} // namespace

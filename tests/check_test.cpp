// SPDX-License-Identifier: MIT
// Checking hand-written gradients and Jacobians: a battery of correct and
// deliberately broken ones (an entry off by 1e-7 relative, a sign flip, two
// swapped entries, a tiny missing term, variables scaled from 1e-8 to 1e8),
// each with its expected verdict; the wrong entries named; the EINVAL paths;
// the C++ face and its table.
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvt_deriv.hpp"
#include "support.hpp"

namespace {

using kvt_test::NaN;

constexpr int n = 4;

// f = exp(x0/2) sin(x1) + x2 x3^2 + log(1 + x0^2) + 1e-6 x1 x2
double f(const double *x)
{
    return std::exp(0.5 * x[0]) * std::sin(x[1]) + x[2] * x[3] * x[3] + std::log(1 + x[0] * x[0]) +
           1e-6 * x[1] * x[2];
}
void grad(const double *x, double *g)
{
    g[0] = 0.5 * std::exp(0.5 * x[0]) * std::sin(x[1]) + 2 * x[0] / (1 + x[0] * x[0]);
    g[1] = std::exp(0.5 * x[0]) * std::cos(x[1]) + 1e-6 * x[2];
    g[2] = x[3] * x[3] + 1e-6 * x[1];
    g[3] = 2 * x[2] * x[3];
}

// Variables on scales from 1e-8 to 1e8: f = sum_j c_j u_j^2 + sin(u_0 u_1), u_j = x_j / s_j.
const double scales[n] = {1e-8, 1e-3, 1e3, 1e8};
double scaled(const double *x)
{
    double s = 0;
    for (int j = 0; j < n; ++j) {
        const double u = x[j] / scales[j];
        s += (j + 1) * u * u;
    }
    return s + std::sin(x[0] / scales[0] * (x[1] / scales[1]));
}
void scaled_grad(const double *x, double *g)
{
    const double u0 = x[0] / scales[0], u1 = x[1] / scales[1];
    for (int j = 0; j < n; ++j)
        g[j] = 2 * (j + 1) * (x[j] / scales[j]) / scales[j];
    g[0] += std::cos(u0 * u1) * u1 / scales[0];
    g[1] += std::cos(u0 * u1) * u0 / scales[1];
}

struct Case {
    const char *what;
    double (*fn)(const double *);
    void (*g)(const double *, double *);
    std::function<void(double *)> breakage;  // applied to the correct gradient
    std::vector<int> wrong;                  // the entries that must be flagged
    bool pass_scales;
};

kvt_multifunction record(double (*fn)(const double *))
{
    return kvt_multifunction{[](const double *x, double *fx, void *p) {
                                 fx[0] = reinterpret_cast<double (*)(const double *)>(p)(x);
                             },
                             nullptr, n, 1, reinterpret_cast<void *>(fn)};
}

TEST(Check, Battery)
{
    const double x[n] = {0.3, -1.2, 2.0, 0.7};
    const double xs[n] = {0.7e-8, -1.3e-3, 2.1e3, 0.4e8};
    const std::vector<Case> cases = {
        {"correct", f, grad, [](double *) {}, {}, false},
        {"one entry off by 1e-7 relative", f, grad, [](double *g) { g[2] *= 1 + 1e-7; }, {2}, false},
        {"one entry off by 1e-8 relative", f, grad, [](double *g) { g[0] *= 1 + 1e-8; }, {0}, false},
        {"a sign flip", f, grad, [](double *g) { g[3] = -g[3]; }, {3}, false},
        {"two entries swapped", f, grad, [](double *g) { std::swap(g[0], g[1]); }, {0, 1}, false},
        {"the tiny term missing from entry 1", f, grad,
         [](double *g) { g[1] -= 1e-6 * 2.0; }, {1}, false},
        {"scaled 1e-8 .. 1e8, correct", scaled, scaled_grad, [](double *) {}, {}, false},
        {"scaled, correct, with scales given", scaled, scaled_grad, [](double *) {}, {}, true},
        {"scaled, entry 0 off by 1e-6", scaled, scaled_grad, [](double *g) { g[0] *= 1 + 1e-6; }, {0}, true},
        {"scaled, entry 3 off by 1e-7", scaled, scaled_grad, [](double *g) { g[3] *= 1 + 1e-7; }, {3}, true},
    };
    for (const Case &c : cases) {
        const bool is_scaled = c.fn == scaled;
        const double *at = is_scaled ? xs : x;
        double g[n];
        c.g(at, g);
        c.breakage(g);
        const kvt_multifunction rec = record(c.fn);
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        if (c.pass_scales)
            o.scales = scales;
        std::vector<double> work(kvt_deriv_check_gradient_work_size(&rec, &o));
        kvt_deriv_check report;
        kvt_deriv_check_entry entries[n];
        const int status = kvt_deriv_check_gradient(&rec, at, g, &o, &report, entries, work.data(), work.size());
        EXPECT_NE(status, KVT_DERIV_EINVAL) << c.what;
        EXPECT_EQ(report.undecided, 0u) << c.what;
        EXPECT_EQ(report.verdict, c.wrong.empty() ? KVT_DERIV_CHECK_OK : KVT_DERIV_CHECK_WRONG) << c.what;
        EXPECT_EQ(report.wrong, c.wrong.size()) << c.what;
        for (int j = 0; j < n; ++j) {
            const bool expect_wrong = std::find(c.wrong.begin(), c.wrong.end(), j) != c.wrong.end();
            EXPECT_EQ(entries[j].verdict, expect_wrong ? KVT_DERIV_CHECK_WRONG : KVT_DERIV_CHECK_OK)
                << c.what << ", entry " << j << ": ratio " << entries[j].ratio;
        }
        if (!c.wrong.empty()) {
            EXPECT_EQ(report.worst_row, 0u);
            EXPECT_TRUE(std::find(c.wrong.begin(), c.wrong.end(), static_cast<int>(report.worst_column)) !=
                        c.wrong.end())
                << c.what;
            EXPECT_GT(report.worst_ratio, 1.0) << c.what;
        }
    }
}

// A Jacobian with one wrong entry, from C, and the C++ face on the same.
void vec(const double *x, double *fx)
{
    fx[0] = x[0] * x[1];
    fx[1] = std::sin(x[0]) + x[1] * x[1];
}

TEST(Check, JacobianAndCppFace)
{
    const std::vector<double> x{0.5, 2.0};
    const double J[4] = {2.0, 0.5, std::cos(0.5), 4.0 + 1e-6};  // J[1][1] wrong
    const kvt_multifunction rec = {[](const double *p, double *fx, void *) { vec(p, fx); }, nullptr, 2, 2, nullptr};
    std::vector<double> work(kvt_deriv_check_jacobian_work_size(&rec, nullptr));
    kvt_deriv_check report;
    kvt_deriv_check_entry entries[4];
    kvt_deriv_check_jacobian(&rec, x.data(), J, nullptr, &report, entries, work.data(), work.size());
    EXPECT_EQ(report.verdict, KVT_DERIV_CHECK_WRONG);
    EXPECT_EQ(report.wrong, 1u);
    EXPECT_EQ(report.worst_row, 1u);
    EXPECT_EQ(report.worst_column, 1u);
    EXPECT_EQ(entries[3].verdict, KVT_DERIV_CHECK_WRONG);

    // The same through C++, with the Jacobian as a callable; the table names it.
    const kvt::check_report r = kvt::check_jacobian(
        vec, [](const double *p, double *out) { out[0] = p[1]; out[1] = p[0]; out[2] = std::cos(p[0]);
                                                 out[3] = 2 * p[1] + 1e-6; },
        x, 2);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.summary.wrong, 1u);
    EXPECT_SAME(r(1, 1).numerical, entries[3].numerical);
    EXPECT_SAME(r(1, 1).ratio, entries[3].ratio);
    std::ostringstream table;
    table << r;
    EXPECT_NE(table.str().find("1 wrong"), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("4.000001"), std::string::npos) << table.str();

    // A correct gradient as values; then as a callable returning a container.
    auto scalar = [](const std::vector<double> &p) { return p[0] * p[0] * p[1]; };
    EXPECT_TRUE(kvt::check_gradient(scalar, std::vector<double>{2.0, 0.25}, x).ok());
    auto g = [](const std::vector<double> &p) { return std::vector<double>{2 * p[0] * p[1], p[0] * p[0]}; };
    EXPECT_TRUE(kvt::check_gradient(scalar, g, x).ok());
}

TEST(Check, InvalidArgumentsEvaluateNothing)
{
    int calls = 0;
    const kvt_multifunction rec = {[](const double *p, double *fx, void *c) {
                                       ++*static_cast<int *>(c);
                                       fx[0] = p[0];
                                       fx[1] = p[1];
                                   },
                                   nullptr, 2, 2, &calls};
    const double x[2] = {1, 2}, J[4] = {1, 0, 0, 1};
    std::vector<double> work(kvt_deriv_check_jacobian_work_size(&rec, nullptr));
    kvt_deriv_check report;
    kvt_deriv_check_entry entries[4];
    // m != 1 for a gradient; a short work array; NULL analytic values; NaN x.
    EXPECT_EQ(kvt_deriv_check_gradient(&rec, x, J, nullptr, &report, entries, work.data(), work.size()),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(report.verdict, KVT_DERIV_CHECK_UNDECIDED);
    EXPECT_TRUE(std::isnan(entries[0].numerical));
    EXPECT_EQ(kvt_deriv_check_jacobian(&rec, x, J, nullptr, &report, entries, work.data(), work.size() - 1),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(kvt_deriv_check_jacobian(&rec, x, nullptr, nullptr, &report, entries, work.data(), work.size()),
              KVT_DERIV_EINVAL);
    const double bad[2] = {NaN, 0};
    EXPECT_EQ(kvt_deriv_check_jacobian(&rec, bad, J, nullptr, &report, entries, work.data(), work.size()),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(kvt_deriv_check_jacobian(&rec, x, J, nullptr, nullptr, entries, work.data(), work.size()),
              KVT_DERIV_EINVAL);
    EXPECT_EQ(calls, 0);
    // The identity is correct, and entries may be NULL.
    EXPECT_EQ(kvt_deriv_check_jacobian(&rec, x, J, nullptr, &report, nullptr, work.data(), work.size()),
              KVT_DERIV_OK);
    EXPECT_EQ(report.verdict, KVT_DERIV_CHECK_OK);
}

} // namespace

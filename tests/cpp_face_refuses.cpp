// SPDX-License-Identifier: MIT
// Must not compile: each case names its fault in one message.
//   1 a scalar function of many variables returning float
//   2 a vector function of the wrong shape
//   3 x of floats
//   4 a batch call given a function of one point
//   5 an old name, with KVT_DERIV_WARN_DEPRECATED and -Werror=deprecated-declarations
//   6 a C record from a temporary kvt::options (it would point into freed vectors)
// Compiled as C++14 (any case), the header says it needs C++17, once.
#include <cmath>
#include <cstddef>
#include <vector>
#include <kvt_deriv.hpp>

double one_point(double t) { return t; }

int main()
{
    const std::vector<double> x{1.0, 2.0};
#if CASE == 1
    return kvt::gradient([](const double *p) { return static_cast<float>(p[0]); }, x).status;
#elif CASE == 2
    return kvt::jacobian([](const double *p) { return p[0]; }, x, 1).status;
#elif CASE == 3
    return kvt::gradient([](const double *p) { return p[0]; }, std::vector<float>{1.0f}).status;
#elif CASE == 4
    return kvt::derivative_batch(one_point, x).status;
#elif CASE == 5
    return static_cast<int>(kvt::deriv_central(one_point, 1.0).value);
#elif CASE == 6
    auto make = [] {
        kvt::options o;
        o.scales = {1.0, 2.0};
        return o;
    };
    const kvt_deriv_options c = make();
    return c.order;
#endif
}

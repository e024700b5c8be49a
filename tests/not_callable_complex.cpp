// SPDX-License-Identifier: MIT
// Must not compile: a real function given to the complex step.
#include <kvt_deriv.hpp>

int main()
{
    auto real_only = [](double t) { return t * t; };
    return static_cast<int>(kvt::derivative_complex(real_only, 0.0).value);
}

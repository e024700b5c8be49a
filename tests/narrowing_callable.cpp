// SPDX-License-Identifier: MIT
// Must not compile: callables that would narrow the abscissa or the value.
// Built with -DCASE=1 (an int parameter), 2 (float in and out), 3 (a bool
// result) or 4 (a float result, through kvt::derivative); each must fail
// with the message that names the fault.
#include <cmath>
#include <kvt_deriv.hpp>

int main()
{
#if CASE == 1
    return static_cast<int>(kvt::deriv_central([](int x) { return 3.0 * x; }, 1.0, 1e-3).value);
#elif CASE == 2
    return static_cast<int>(kvt::deriv_central([](float x) { return std::sin(x); }, 1.0).value);
#elif CASE == 3
    return static_cast<int>(kvt::deriv_forward([](double x) { return x > 0; }, 1.0).value);
#elif CASE == 4
    return static_cast<int>(kvt::derivative([](double x) { return static_cast<float>(x); }, 1.0).value);
#endif
}

// SPDX-License-Identifier: MIT
// A C++ consumer built against an installed kvt_deriv.
#include <cstdio>
#include <kvt_deriv.hpp>

int main()
{
    const double k = 2;
    auto [value, abserr] = kvt::deriv_central([k](double x) { return k * x; }, 1.0, 0.5);
    std::printf("kvt_deriv %d: %a %a\n", KVT_DERIV_VERSION_NUMBER, value, abserr);
    return !(value == 2.0 && abserr == 25 * 0x1p-52);
}

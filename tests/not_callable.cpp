// SPDX-License-Identifier: MIT
// Must not compile: the message must say what is wrong.
#include <kvt_deriv.hpp>

int main()
{
    auto wrong = [](const char *) { return 0.0; };
    return static_cast<int>(kvt::deriv_central(wrong, 0.0, 1.0).value);
}

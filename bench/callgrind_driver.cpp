// Makes N calls on one path, for counting the module's own instructions
// with callgrind:   kvt_callgrind_driver PATH [N]
// PATH is central-plain, central-refining, forward-plain, forward-refining,
// backward-plain or backward-refining; the function is sin + cos.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kvt_deriv.h>

static double sin_cos(double t, void *) { return std::sin(t) + std::cos(t); }

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [N]\n", argv[0]);
        return 2;
    }
    const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
    const struct {
        const char *name;
        int (*entry)(const kvt_function *, double, double, double *, double *);
        double h;
    } paths[] = {
        {"central-plain", kvt_deriv_central, 1e-8},   {"central-refining", kvt_deriv_central, 1e-2},
        {"forward-plain", kvt_deriv_forward, 1e-8},   {"forward-refining", kvt_deriv_forward, 1e-2},
        {"backward-plain", kvt_deriv_backward, 1e-8}, {"backward-refining", kvt_deriv_backward, 1e-2},
    };
    for (const auto &p : paths) {
        if (std::strcmp(p.name, argv[1]) != 0)
            continue;
        const kvt_function f = {sin_cos, nullptr};
        double sum = 0, r, e;
        for (int i = 0; i < n; ++i) {
            p.entry(&f, 1.0, p.h, &r, &e);
            sum += r;
        }
        std::printf("%s: %d calls, mean estimate %.17g\n", p.name, n, sum / n);
        return 0;
    }
    std::fprintf(stderr, "unknown path %s\n", argv[1]);
    return 2;
}

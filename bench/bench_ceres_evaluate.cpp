// SPDX-License-Identifier: MIT
// The time of one CostFunction::Evaluate with every Jacobian asked for:
// kvt::AdaptiveDiffCostFunction (CENTRAL, FORWARD, the adaptive default)
// against ceres::NumericDiffCostFunction (CENTRAL, FORWARD) on the same
// functor, with the functor's calls per Evaluate.  Two costs: a curve-fit
// residual y - exp(m t + c) with blocks of 1 and 1, and a reprojection
// residual (2 residuals; a camera of 9 parameters, a point of 3).
//
//   kvt_bench_ceres_evaluate [evaluations per timing]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <kvt_deriv_ceres.hpp>

namespace {

// Sends every cost function through one timing loop, time, which evaluates it in nine rounds and
// prints a table row with the median time and the mean functor calls. Both functors increment the
// shared counter calls, which time resets on entry, so each row counts its own cost function
// alone. The counter is a plain long, so rows must run one after another on a single thread. main
// allocates each cost function with its own functor copy, and time deletes it.
long calls = 0;

struct ExpResidual {
    double t, y;
    bool operator()(const double *m, const double *c, double *r) const
    {
        ++calls;
        // With t = 0.7, y = 1.9, m = 0.3 and c = 0.1 the exponent is 0.31, so the residual is
        // about 1.9 - 1.363 = 0.537.
        r[0] = y - std::exp(m[0] * t + c[0]);
        return true;
    }
};

// A camera (angle-axis rotation, translation, focal length, two radial
// distortion terms) observing a point: the observed minus the predicted
// image coordinates.
struct Reprojection {
    double u, v;
    bool operator()(const double *camera, const double *point, double *r) const
    {
        ++calls;
        double p[3];
        ceres::AngleAxisRotatePoint(camera, point, p);
        p[0] += camera[3];
        p[1] += camera[4];
        p[2] += camera[5];
        // The minus signs suit a camera looking down negative z. main's point ends near z = -3.8,
        // giving xp about 0.10 and yp about -0.16. p[2] must not be zero.
        const double xp = -p[0] / p[2], yp = -p[1] / p[2];
        const double r2 = xp * xp + yp * yp;
        const double distortion = 1.0 + r2 * (camera[7] + camera[8] * r2);
        // The observation is subtracted last, so the residual is predicted minus observed.
        r[0] = camera[6] * distortion * xp - u;
        r[1] = camera[6] * distortion * yp - v;
        return true;
    }
};

// M, N1 and N2 must match the cost function's own sizes, because they alone size the buffers
// Evaluate writes into. reps must be positive, as it is a divisor.
template <int M, int N1, int N2>
void time(const char *name, ceres::CostFunction *cost, const double *a, const double *b, int reps)
{
    std::vector<double> r(M), ja(M * N1), jb(M * N2);
    // Both pointers are non-null, since Ceres skips the Jacobian of a block whose pointer is null.
    double *jac[2] = {ja.data(), jb.data()};
    // Copies, because the loop changes pa[0] while the caller's arrays are reused for later rows.
    std::vector<double> pa(a, a + N1), pb(b, b + N2);
    const double *params[2] = {pa.data(), pb.data()};
    std::vector<double> times;
    double sink = 0;
    calls = 0;
    for (int round = 0; round < 9; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < reps; ++k) {
            // Computed from a[0] each time, so the offset cycles through 0 to 7 steps of 2^-40 and
            // never accumulates.
            pa[0] = a[0] + 0x1p-40 * (k & 7);  // a slowly moving point, as in a solver
            cost->Evaluate(params, r.data(), jac);
            sink += ja[0];
        }
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
    }
    std::sort(times.begin(), times.end());
    // Nine sorted rounds make index 4 the median. The 9.0 must follow the round count, as calls
    // sums over all rounds.
    std::printf("| %s | %.1f | %.1f |\n", name, times[times.size() / 2],
                static_cast<double>(calls) / (9.0 * reps));
    // Using sink keeps the compiler from discarding the sums of Jacobian entries.
    if (sink == 12345.0)
        std::printf("-\n");
    delete cost;
}

} // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? std::atoi(argv[1]) : 200000;
    kvt::options central, forward;
    central.method = KVT_DERIV_METHOD_CENTRAL;
    forward.method = KVT_DERIV_METHOD_FORWARD;
    std::printf("| cost function | ns per Evaluate | functor calls per Evaluate |\n|---|---|---|\n");
    {
        const ExpResidual e{0.7, 1.9};
        const double m = 0.3, c = 0.1;
        // Ceres evaluates the residual once, then twice per parameter, so 5 calls are expected
        // here, and 3 with FORWARD.
        time<1, 1, 1>("exp, 1 x (1, 1): ceres CENTRAL",
                      new ceres::NumericDiffCostFunction<ExpResidual, ceres::CENTRAL, 1, 1, 1>(new ExpResidual(e)),
                      &m, &c, reps);
        time<1, 1, 1>("exp, 1 x (1, 1): kvt CENTRAL",
                      new kvt::AdaptiveDiffCostFunction<ExpResidual, 1, 1, 1>(new ExpResidual(e),
                                                                              ceres::TAKE_OWNERSHIP, central),
                      &m, &c, reps);
        time<1, 1, 1>("exp, 1 x (1, 1): ceres FORWARD",
                      new ceres::NumericDiffCostFunction<ExpResidual, ceres::FORWARD, 1, 1, 1>(new ExpResidual(e)),
                      &m, &c, reps);
        time<1, 1, 1>("exp, 1 x (1, 1): kvt FORWARD",
                      new kvt::AdaptiveDiffCostFunction<ExpResidual, 1, 1, 1>(new ExpResidual(e),
                                                                              ceres::TAKE_OWNERSHIP, forward),
                      &m, &c, reps);
        // A tenth of the repetitions; both columns are per Evaluate, so rows stay comparable. An
        // argument below 10 would leave this row none.
        time<1, 1, 1>("exp, 1 x (1, 1): kvt adaptive",
                      new kvt::AdaptiveDiffCostFunction<ExpResidual, 1, 1, 1>(new ExpResidual(e)), &m, &c,
                      reps / 10);
    }
    {
        const Reprojection e{-0.02, 0.03};
        const double camera[9] = {0.01, -0.02, 0.015, 0.1, -0.2, -5.0, 800.0, -1e-7, 1e-13};
        const double point[3] = {0.3, -0.4, 1.2};
        // With 12 parameters, Ceres needs 1 + 2 * 12 = 25 calls here, and 13 with FORWARD.
        time<2, 9, 3>("reprojection, 2 x (9, 3): ceres CENTRAL",
                      new ceres::NumericDiffCostFunction<Reprojection, ceres::CENTRAL, 2, 9, 3>(new Reprojection(e)),
                      camera, point, reps);
        time<2, 9, 3>("reprojection, 2 x (9, 3): kvt CENTRAL",
                      new kvt::AdaptiveDiffCostFunction<Reprojection, 2, 9, 3>(new Reprojection(e),
                                                                               ceres::TAKE_OWNERSHIP, central),
                      camera, point, reps);
        time<2, 9, 3>("reprojection, 2 x (9, 3): ceres FORWARD",
                      new ceres::NumericDiffCostFunction<Reprojection, ceres::FORWARD, 2, 9, 3>(new Reprojection(e)),
                      camera, point, reps);
        time<2, 9, 3>("reprojection, 2 x (9, 3): kvt FORWARD",
                      new kvt::AdaptiveDiffCostFunction<Reprojection, 2, 9, 3>(new Reprojection(e),
                                                                               ceres::TAKE_OWNERSHIP, forward),
                      camera, point, reps);
        time<2, 9, 3>("reprojection, 2 x (9, 3): kvt adaptive",
                      new kvt::AdaptiveDiffCostFunction<Reprojection, 2, 9, 3>(new Reprojection(e)), camera, point,
                      reps / 10);
    }
}

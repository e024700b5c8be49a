// SPDX-License-Identifier: MIT
// kvt::AdaptiveDiffCostFunction (adaptive, CENTRAL, FORWARD) against Ceres's
// own derivatives: automatic differentiation, and numeric differentiation by
// CENTRAL and FORWARD differences and by RIDDERS extrapolation, on a curve
// fit and on a badly scaled problem.
// Per problem and method: solver iterations, final cost, the largest
// relative Jacobian error at the solution (against autodiff), functor
// evaluations per solve and the median time of a solve.
//
//   kvt_bench_ceres [repetitions]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <Eigen/Dense>

#include <kvt_deriv_ceres.hpp>

#include "support.hpp"

namespace {

// Each functor's operator() adds one to this per call, whatever T is: an autodiff call on dual
// numbers counts once, just as a call on plain doubles does, although it carries derivatives
// along. solve() zeroes it just before the solver runs and reads it just after. It is a plain
// long, which relies on the solver's default of one thread, left unchanged in solve().
long functor_calls = 0;  // every functor evaluation, any method

// y = exp(m t + c): two blocks of one parameter.
struct ExpResidual {
    double t, y;
    template <class T>
    bool operator()(const T *m, const T *c, T *r) const
    {
        using std::exp;
        ++functor_calls;
        r[0] = T(y) - exp(m[0] * T(t) + c[0]);
        return true;
    }
};

// Powell's badly scaled function (Moré, Garbow and Hillstrom): one block of
// two parameters whose solution differs by six orders of magnitude,
// (1.098e-5, 9.106); residuals 1e4 x0 x1 - 1 and exp(-x0) + exp(-x1) - 1.0001.
struct PowellBadlyScaled {
    template <class T>
    bool operator()(const T *x, T *r) const
    {
        using std::exp;
        ++functor_calls;
        r[0] = T(1e4) * x[0] * x[1] - T(1.0);
        r[1] = exp(-x[0]) + exp(-x[1]) - T(1.0001);
        return true;
    }
};

// The NIST StRD nonlinear regression problems (https://www.itl.nist.gov/div898/strd/nls/):
// data, the two starts and the certified values, one residual per
// observation, the parameters in one block.
struct Nist {
    // id picks the formula in nist_model() and p the block size in nist_costs(). p must equal the
    // lengths of start1, start2 and certified, and cover the highest index of b that the formula
    // reads; x and y must be equally long.
    const char *name;
    int id, p;
    std::vector<double> x, y, start1, start2, certified;
};

// T is double for numeric differentiation and a dual number type for autodiff. Constants are
// wrapped in T, and exp and pow are called unqualified after the using declarations, so that
// overloads for the dual type are found by argument lookup.
template <class T>
T nist_model(int id, const T *b, T x)
{
    using std::exp;
    using std::pow;
    switch (id) {
    case 0: return b[0] * (T(1.0) - exp(-b[1] * x));                                   // Misra1a
    case 1: return b[0] * (T(1.0) - pow(T(1.0) + b[1] * x / T(2.0), T(-2.0)));          // Misra1b
    case 2: return b[0] * (T(1.0) - pow(T(1.0) + T(2.0) * b[1] * x, T(-0.5)));          // Misra1c
    case 3: return b[0] * b[1] * x / (T(1.0) + b[1] * x);                              // Misra1d
    case 4: return b[0] * pow(x, b[1]);                                                // DanWood
    // The same formula as case 0; the two problems differ only in their data, starts and certified
    // values.
    case 5: return b[0] * (T(1.0) - exp(-b[1] * x));                                   // BoxBOD
    case 6: return b[0] / (T(1.0) + exp(b[1] - b[2] * x));                             // Rat42
    case 7: return b[0] * exp(b[1] / (x + b[2]));                                      // MGH10
    case 8: return b[0] / pow(T(1.0) + exp(b[1] - b[2] * x), T(1.0) / b[3]);           // Rat43
    case 9: return b[0] * (x * x + x * b[1]) / (x * x + x * b[2] + b[3]);              // MGH09
    default:
        // Reached by every id outside 0 to 9; the table uses 10 for it. A new model needs its own
        // case above, or it would be evaluated with this six-parameter sum.
        return b[0] * exp(-b[1] * x) + b[2] * exp(-b[3] * x) + b[4] * exp(-b[5] * x); // Lanczos3
    }
}

template <int P>
struct NistResidual {
    int id;
    double x, y;
    template <class T>
    bool operator()(const T *b, T *r) const
    {
        ++functor_calls;
        r[0] = T(y) - nist_model(id, b, T(x));
        return true;
    }
};

std::vector<Nist> nist_problems()
{
    // Four problems share these observations and differ only in the model fitted to them.
    const std::vector<double> misra_x = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8,
                                         378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0};
    const std::vector<double> misra_y = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02,
                                         44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78};
    std::vector<double> lx, ly = {2.5134, 2.0443, 1.6684, 1.3664, 1.1232, 0.9269, 0.7679, 0.6389,
                                  0.5338, 0.4479, 0.3776, 0.3197, 0.2720, 0.2325, 0.1997, 0.1723,
                                  0.1493, 0.1301, 0.1138, 0.1000, 0.0883, 0.0783, 0.0698, 0.0624};
    // Gives x = 0, 0.05, ..., 1.15. The count of 24 must match the length of ly, because
    // nist_costs_p() indexes y by the positions of x.
    for (int i = 0; i < 24; ++i)
        lx.push_back(0.05 * i);
    // The order of fields is name, id, p, x, y, first start, second start, certified values.
    return {
        {"Misra1a", 0, 2, misra_x, misra_y, {500, 1e-4}, {250, 5e-4}, {2.3894212918E+02, 5.5015643181E-04}},
        {"Misra1b", 1, 2, misra_x, misra_y, {500, 1e-4}, {300, 2e-4}, {3.3799746163E+02, 3.9039091287E-04}},
        {"Misra1c", 2, 2, misra_x, misra_y, {500, 1e-4}, {600, 2e-4}, {6.3642725809E+02, 2.0813627256E-04}},
        {"Misra1d", 3, 2, misra_x, misra_y, {500, 1e-4}, {450, 3e-4}, {4.3736970754E+02, 3.0227324449E-04}},
        {"DanWood", 4, 2, {1.309, 1.471, 1.490, 1.565, 1.611, 1.680}, {2.138, 3.421, 3.597, 4.340, 4.882, 5.660},
         {1, 5}, {0.7, 4}, {7.6886226176E-01, 3.8604055871E+00}},
        {"BoxBOD", 5, 2, {1, 2, 3, 5, 7, 10}, {109, 149, 149, 191, 213, 224}, {1, 1}, {100, 0.75},
         {2.1380940889E+02, 5.4723748542E-01}},
        {"Rat42", 6, 3, {9, 14, 21, 28, 42, 57, 63, 70, 79}, {8.93, 10.8, 18.59, 22.33, 39.35, 56.11, 61.73, 64.62, 67.08},
         {100, 1, 0.1}, {75, 2.5, 0.07}, {7.2462237576E+01, 2.6180768402E+00, 6.7359200066E-02}},
        {"MGH10", 7, 3, {50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100, 105, 110, 115, 120, 125},
         {34780, 28610, 23650, 19630, 16370, 13720, 11540, 9744, 8261, 7030, 6005, 5147, 4427, 3820, 3307, 2872},
         {2, 400000, 25000}, {0.02, 4000, 250}, {5.6096364710E-03, 6.1813463463E+03, 3.4522363462E+02}},
        {"Rat43", 8, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {16.08, 33.83, 65.80, 97.20, 191.55, 326.20, 386.87, 520.53, 590.03, 651.92, 724.93, 699.56, 689.96, 637.56,
          717.41},
         {100, 10, 1, 1}, {700, 5, 0.75, 1.3}, {6.9964151270E+02, 5.2771253025E+00, 7.5962938329E-01, 1.2792483859E+00}},
        {"MGH09", 9, 4, {4, 2, 1, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625},
         {0.1957, 0.1947, 0.1735, 0.16, 0.0844, 0.0627, 0.0456, 0.0342, 0.0323, 0.0235, 0.0246},
         {25, 39, 41.5, 39}, {0.25, 0.39, 0.415, 0.39},
         {1.9280693458E-01, 1.9128232873E-01, 1.2305650693E-01, 1.3606233068E-01}},
        {"Lanczos3", 10, 6, lx, ly, {1.2, 0.3, 5.6, 5.5, 6.5, 7.6}, {0.5, 0.7, 3.6, 4.2, 4, 6.3},
         {8.6816414977E-02, 9.5498101505E-01, 8.4400777463E-01, 2.9515951832E+00, 1.5825685901E+00,
          4.9863565084E+00}},
    };
}

// A small bundle adjustment: the reprojection error of Ceres's
// simple_bundle_adjuster (a camera of 9 parameters: angle-axis rotation,
// translation, focal length, two radial distortion terms; a point of 3),
// on synthetic cameras and points.
struct Reprojection {
    double u, v;
    template <class T>
    bool operator()(const T *camera, const T *point, T *r) const
    {
        ++functor_calls;
        T p[3];
        // The rotation comes first, and the translation is then added to the rotated point, so
        // camera[3..5] is expressed in the camera's frame.
        ceres::AngleAxisRotatePoint(camera, point, p);
        p[0] += camera[3];
        p[1] += camera[4];
        p[2] += camera[5];
        // The minus signs go with a camera that looks down its negative z axis: visible points
        // have p[2] < 0. With p[0] = 1 and p[2] = -6, xp is 1/6, on the same side as the point.
        const T xp = -p[0] / p[2], yp = -p[1] / p[2];
        const T r2 = xp * xp + yp * yp;
        // A factor of 1 at the image centre that changes with the squared radius. With r2 = 0.01,
        // camera[7] = -0.1 and camera[8] = 0.01 it is 1 + 0.01 * (-0.1 + 0.0001) = 0.999001.
        const T distortion = T(1.0) + r2 * (camera[7] + camera[8] * r2);
        r[0] = camera[6] * distortion * xp - T(u);
        r[1] = camera[6] * distortion * yp - T(v);
        return true;
    }
};

// Camera c starts at index 9 * c and point q at 9 * cameras + 3 * q, in truth and start alike: 36
// + 75 = 111 values with the default sizes. obs[k] and pairs[k] describe the same observation and
// must stay in step.
struct BundleData {
    int cameras = 4, points = 25;
    std::vector<double> truth, start;  // cameras (9 each) then points (3 each)
    std::vector<Reprojection> obs;
    std::vector<std::pair<int, int>> pairs;  // camera, point
};

BundleData bundle_data()
{
    BundleData d;
    // A fixed seed makes every run and every method work on identical data. Adding or reordering
    // draws below changes all the values that follow them.
    std::uint64_t s = 12345;
    auto uniform = [&s]() {  // in [-1, 1)
        // Unsigned arithmetic wraps modulo 2^64, which this linear congruential step relies on.
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the top 53 bits, which a double holds exactly. Scaling by 2^-52 maps
        // them to [0, 2), and subtracting 1 gives [-1, 1).
        return static_cast<double>(s >> 11) * 0x1p-52 - 1.0;
    };
    for (int c = 0; c < d.cameras; ++c) {
        // Braced initialisers are evaluated left to right, so the draws reach the fields in a
        // fixed order. The z translation near -6 keeps the points in front of the camera: a point
        // in the cube [-1, 1)^3 lies at most sqrt(3) from the origin, so its depth stays below -6
        // + 0.2 + 1.74 = -4.06 and the division in Reprojection never comes near zero.
        const double cam[9] = {0.1 * uniform(), 0.1 * uniform(), 0.1 * uniform(), 0.2 * uniform(), 0.2 * uniform(),
                               -6.0 + 0.2 * uniform(), 500.0 + 20.0 * uniform(), -0.1 + 0.01 * uniform(),
                               0.01 + 0.001 * uniform()};
        d.truth.insert(d.truth.end(), cam, cam + 9);
    }
    for (int q = 0; q < d.points; ++q)
        for (int k = 0; k < 3; ++k)
            d.truth.push_back(uniform());
    for (int c = 0; c < d.cameras; ++c)
        for (int q = 0; q < d.points; ++q) {
            double r[2];
            // With an observation of (0, 0) the residual is the projection itself, so the functor
            // also serves to generate the data. These calls raise functor_calls too, but solve()
            // resets it later.
            Reprojection zero{0, 0};
            zero(&d.truth[9 * c], &d.truth[9 * d.cameras + 3 * q], r);
            // Noise of up to 0.3 in each coordinate leaves a non-zero cost at the solution.
            d.obs.push_back({r[0] + 0.3 * uniform(), r[1] + 0.3 * uniform()});
            d.pairs.push_back({c, q});
        }
    d.start = d.truth;
    // Camera values move by up to 0.2 % of their own size, as they range from about 0.01 to 500: a
    // focal length of 500 shifts by at most 1. Point coordinates, which may lie near zero, move by
    // up to 0.02 in absolute terms.
    for (std::size_t i = 0; i < d.start.size(); ++i)
        d.start[i] += (i < static_cast<std::size_t>(9 * d.cameras) ? 0.002 * std::fabs(d.start[i]) : 0.02) * uniform();
    return d;
}

// main() casts the integers 0 to 7 to this type and uses them to index names and the per-method
// totals, so the order here, the order of names and the value of methods must change together.
enum Method { AUTO, CENTRAL, FORWARD, RIDDERS, KVT_DEFAULT, KVT_ADAPTIVE, KVT_CENTRAL, KVT_FORWARD };
const char *names[] = {"autodiff", "numeric CENTRAL", "numeric FORWARD", "numeric RIDDERS", "kvt default (AUTO)",
                       "kvt ADAPTIVE", "kvt CENTRAL", "kvt FORWARD"};
constexpr int methods = 8;

kvt::options method_options(int method)
{
    kvt::options o;
    o.method = method;
    return o;
}

// Wraps a fresh copy of f, so the caller's functor need not outlive the result. M is the number of
// residuals and N... the parameter block sizes. The caller owns the returned object until it hands
// it to a ceres::Problem or deletes it.
template <class F, int M, int... N>
ceres::CostFunction *cost(Method method, const F &f)
{
    switch (method) {
    case AUTO: return new ceres::AutoDiffCostFunction<F, M, N...>(new F(f));
    // The case label is this file's enumerator; the qualified ceres::CENTRAL in the template
    // argument is the library's scheme. Dropping the qualifier would name the wrong enumeration.
    case CENTRAL: return new ceres::NumericDiffCostFunction<F, ceres::CENTRAL, M, N...>(new F(f));
    case FORWARD: return new ceres::NumericDiffCostFunction<F, ceres::FORWARD, M, N...>(new F(f));
    case RIDDERS: return new ceres::NumericDiffCostFunction<F, ceres::RIDDERS, M, N...>(new F(f));
    case KVT_ADAPTIVE:
        return new kvt::AdaptiveDiffCostFunction<F, M, N...>(new F(f), ceres::TAKE_OWNERSHIP, kvt::options{});
    case KVT_CENTRAL:
        return new kvt::AdaptiveDiffCostFunction<F, M, N...>(new F(f), ceres::TAKE_OWNERSHIP,
                                                             method_options(KVT_DERIV_METHOD_CENTRAL));
    case KVT_FORWARD:
        return new kvt::AdaptiveDiffCostFunction<F, M, N...>(new F(f), ceres::TAKE_OWNERSHIP,
                                                             method_options(KVT_DERIV_METHOD_FORWARD));
    // Serves KVT_DEFAULT, the one enumerator without a case. It passes no options, so the
    // constructor's own defaults apply, unlike the explicit options above.
    default: return new kvt::AdaptiveDiffCostFunction<F, M, N...>(new F(f));
    }
}

// The cost functions of a NIST problem (one per observation).
template <int P>
std::vector<ceres::CostFunction *> nist_costs_p(const Nist &pr, Method m)
{
    std::vector<ceres::CostFunction *> c;
    for (std::size_t i = 0; i < pr.x.size(); ++i)
        c.push_back(cost<NistResidual<P>, 1, P>(m, NistResidual<P>{pr.id, pr.x[i], pr.y[i]}));
    return c;
}
std::vector<ceres::CostFunction *> nist_costs(const Nist &pr, Method m)
{
    // Turns the run-time parameter count into the compile-time block size that the cost functions
    // need. The last label stands for six parameters, so a problem with any other new count needs
    // its own case.
    switch (pr.p) {
    case 2: return nist_costs_p<2>(pr, m);
    case 3: return nist_costs_p<3>(pr, m);
    case 4: return nist_costs_p<4>(pr, m);
    default: return nist_costs_p<6>(pr, m);
    }
}

struct Problem {
    std::string name;
    // solve() copies this for each run, so repeated solves begin at the same point.
    std::vector<double> start;
    // Adds the residual blocks for the parameters p under a method.
    std::function<void(ceres::Problem &, Method, double *)> add;
    // The cost functions, to compare Jacobians.
    std::function<std::vector<ceres::CostFunction *>(Method)> costs;
    int blocks;  // parameter blocks (of the parameters in order, one value each, or one block of all)
    // When this is empty, main() computes no LRE for the problem.
    std::vector<double> certified;  // NIST's certified values, or empty
};

struct Run {
    int iterations;
    double cost;
    long calls;
    double seconds;
    std::vector<double> p;
};

Run solve(const Problem &pr, Method m)
{
    // r.p starts as a copy of the start values. The residual blocks keep pointers into it and the
    // solver writes the solution there in place, so the vector must not be resized before the
    // solve ends.
    Run r{0, 0, 0, 0, pr.start};
    ceres::Problem problem;
    pr.add(problem, m, r.p.data());
    ceres::Solver::Options o;
    o.linear_solver_type = ceres::DENSE_QR;
    o.max_num_iterations = 500;
    // Tolerances this small let a solve go on until it can hardly improve in double precision or
    // reaches 500 iterations, so the final accuracy reflects the derivatives more than an early
    // stop.
    o.function_tolerance = o.gradient_tolerance = o.parameter_tolerance = 1e-16;
    o.logging_type = ceres::SILENT;
    ceres::Solver::Summary s;
    // Reset after the residual blocks are added, so that the count covers the solve alone; the
    // timing likewise leaves out building the problem.
    functor_calls = 0;
    r.seconds = kvt_bench::seconds([&] { ceres::Solve(o, &problem, &s); });
    r.calls = functor_calls;
    // The solver's list begins with the evaluation of the start as iteration 0, hence the minus
    // one: 12 entries mean 11 steps.
    r.iterations = static_cast<int>(s.iterations.size()) - 1;
    r.cost = s.final_cost;
    // Setting this environment variable, to any value, prints why each solve stopped. It goes to
    // stderr, so the tables on stdout stay intact.
    if (std::getenv("KVT_BENCH_TERMINATION"))
        std::fprintf(stderr, "%s / %d: %s\n", pr.name.c_str(), static_cast<int>(m), s.message.c_str());
    return r;
}

std::vector<ExpResidual> curve_data()
{
    std::vector<ExpResidual> d;
    for (int i = 0; i < 200; ++i) {
        const double t = 0.025 * i;
        // The disturbance is a sine of the index, not a random draw, so the data are the same in
        // every run. t covers 0 to 4.975.
        d.push_back({t, std::exp(0.3 * t + 0.1) + 0.02 * std::sin(7.0 * i)});
    }
    return d;
}

// The log relative error of p against the certified values: the fewest
// correct digits over the parameters, within [0, 11].
double lre(const std::vector<double> &p, const std::vector<double> &c)
{
    double worst = 11;
    for (std::size_t j = 0; j < c.size(); ++j) {
        const double rel = std::fabs(p[j] - c[j]) / std::fabs(c[j]);
        // An exact match has no logarithm and gets the cap of 11, the number of significant digits
        // the certified values carry. Otherwise a relative error of 1e-4 gives 4 digits.
        const double digits = rel > 0 ? -std::log10(rel) : 11;
        // An error above 100 % would give negative digits and counts as 0, as does an infinite
        // parameter. With relative errors of 1e-9 and 1e-4 the result is 4, the worse of the two.
        worst = std::min(worst, std::isfinite(digits) ? std::max(0.0, digits) : 0.0);
    }
    return worst;
}

// One Gauss-Newton step from the certified values with a method's
// Jacobian (the second Evaluate of each cost function there), and its
// LRE: it judges the Jacobian itself (with exact derivatives the step
// stays at the optimum).
double gauss_newton_lre(const Problem &pr, Method m)
{
    // Needs cost functions with one residual and a single block of n parameters each, as the NIST
    // problems have: every cost function fills one row of J and one entry of r.
    const std::size_t n = pr.certified.size();
    std::vector<ceres::CostFunction *> c = pr.costs(m);
    Eigen::MatrixXd J(static_cast<Eigen::Index>(c.size()), static_cast<Eigen::Index>(n));
    Eigen::VectorXd r(static_cast<Eigen::Index>(c.size()));
    std::vector<double> row(n);
    for (std::size_t i = 0; i < c.size(); ++i) {
        const double *params[1] = {pr.certified.data()};
        double *jac[1] = {row.data()};
        double res;
        // Twice: the second as inside a solve, after a first Evaluate (a
        // cost function that keeps a state across Evaluates uses it).
        c[i]->Evaluate(params, &res, jac);
        c[i]->Evaluate(params, &res, jac);
        r[static_cast<Eigen::Index>(i)] = res;
        for (std::size_t j = 0; j < n; ++j)
            J(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
        // These cost functions were never given to a ceres::Problem, which would have deleted
        // them, so they are released here.
        delete c[i];
    }
    // Finds the d that minimises |J d + r|. At the optimum the exact Jacobian's columns are
    // orthogonal to r, so d is nearly zero and errors in J show up as a step away. QR on J itself
    // avoids forming J^T J, which would square the condition number and blur badly scaled
    // problems.
    const Eigen::VectorXd d = J.colPivHouseholderQr().solve(-r);
    std::vector<double> p = pr.certified;
    for (std::size_t j = 0; j < n; ++j)
        p[j] += d[static_cast<Eigen::Index>(j)];
    return lre(p, pr.certified);
}

// Takes its argument by value, so sorting leaves the caller's order alone. An empty input gives 0,
// and an even count averages the middle two: 1, 2, 3, 4 gives 2.5.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size();
    return k == 0 ? 0 : (k % 2 ? v[k / 2] : 0.5 * (v[k / 2 - 1] + v[k / 2]));
}

} // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
    // Any second argument turns on the table with one row per problem and method; the summary is
    // printed either way.
    const bool verbose = argc > 2;
    // The lambdas in problems refer to this vector rather than copying it, so it must outlive
    // them; the same holds for ba below.
    const std::vector<ExpResidual> curve = curve_data();
    std::vector<Problem> problems = {
        {"curve fit exp(m t + c), 200 points",
         {0.5, 0.5},
         [&](ceres::Problem &pb, Method m, double *p) {
             // m and c are adjacent values in p but separate blocks of size one, matching the two
             // pointers that ExpResidual takes.
             for (const ExpResidual &r : curve)
                 pb.AddResidualBlock(cost<ExpResidual, 1, 1, 1>(m, r), nullptr, p, p + 1);
         },
         [&](Method m) {
             std::vector<ceres::CostFunction *> c;
             for (const ExpResidual &r : curve)
                 c.push_back(cost<ExpResidual, 1, 1, 1>(m, r));
             return c;
         },
         2, {}},
        {"Powell badly scaled",
         {0.0, 1.0},
         [](ceres::Problem &pb, Method m, double *p) {
             pb.AddResidualBlock(cost<PowellBadlyScaled, 2, 2>(m, PowellBadlyScaled{}), nullptr, p);
         },
         [](Method m) { return std::vector<ceres::CostFunction *>{cost<PowellBadlyScaled, 2, 2>(m, PowellBadlyScaled{})}; },
         1, {}},
    };
    const std::vector<Nist> nist = nist_problems();
    for (const Nist &pr : nist)
        for (int start = 1; start <= 2; ++start)
            problems.push_back({std::string(pr.name) + " start " + std::to_string(start),
                                start == 1 ? pr.start1 : pr.start2,
                                [pr](ceres::Problem &pb, Method m, double *p) {
                                    // The lambda holds its own copy of pr. Adding each cost
                                    // function passes its ownership to pb, so every solve has to
                                    // build a new set.
                                    for (ceres::CostFunction *c : nist_costs(pr, m))
                                        pb.AddResidualBlock(c, nullptr, p);
                                },
                                [pr](Method m) { return nist_costs(pr, m); }, 1, pr.certified});
    const BundleData ba = bundle_data();
    problems.push_back({"bundle adjustment, 4 cameras, 25 points", ba.start,
                        [&ba](ceres::Problem &pb, Method m, double *p) {
                            // Blocks that share a camera or a point pass the same pointer, which
                            // is how the solver knows they are coupled. Camera 1 with point 2 is k
                            // = 27 and uses p + 9 and p + 36 + 6 = p + 42.
                            for (std::size_t k = 0; k < ba.obs.size(); ++k)
                                pb.AddResidualBlock(cost<Reprojection, 2, 9, 3>(m, ba.obs[k]), nullptr,
                                                    p + 9 * ba.pairs[k].first,
                                                    p + 9 * ba.cameras + 3 * ba.pairs[k].second);
                        },
                        [](Method) { return std::vector<ceres::CostFunction *>{}; }, 0, {}});

    std::vector<long> calls(methods, 0);
    std::vector<double> seconds(methods, 0.0);
    std::vector<std::vector<double>> lres(methods), gn(methods);
    if (verbose)
        std::printf("| problem | method | iterations | final cost | LRE | evaluations | time (ms) |\n|---|---|---|---|---|---|---|\n");
    for (const Problem &pr : problems) {
        for (int mi = 0; mi < methods; ++mi) {
            const Method m = static_cast<Method>(mi);
            // This solve supplies the iterations, cost, evaluations and solution; its own time is
            // not used. The times come from the repetitions that follow it.
            Run r = solve(pr, m);
            std::vector<double> times;
            for (int k = 0; k < reps; ++k)
                times.push_back(solve(pr, m).seconds);
            // Only the first solve's evaluations are added, so the totals do not depend on the
            // number of repetitions, and the times add up one median per problem.
            calls[mi] += r.calls;
            seconds[mi] += kvt_bench::median(times);
            // Problems without certified values show nan in the detailed table and stay out of the
            // medians.
            const double digits = pr.certified.empty() ? NAN : lre(r.p, pr.certified);
            if (!pr.certified.empty())
                lres[mi].push_back(digits);
            if (verbose)
                std::printf("| %s | %s | %d | %.6e | %.2f | %ld | %.3f |\n", pr.name.c_str(), names[mi], r.iterations,
                            r.cost, digits, r.calls, 1e3 * kvt_bench::median(times));
        }
    }
    for (const Nist &pr : nist) {
        // gauss_newton_lre() uses only costs and certified, so add can be null here; passing this
        // object to solve() would call an empty function.
        const Problem one{pr.name, pr.start1, nullptr, [&pr](Method m) { return nist_costs(pr, m); }, 1, pr.certified};
        for (int mi = 0; mi < methods; ++mi)
            gn[mi].push_back(gauss_newton_lre(one, static_cast<Method>(mi)));
    }
    // The count is per method, without repetitions: 2 hand-written problems, 22 from NIST and the
    // bundle adjustment make 25.
    std::printf("\n%zu solves (%zu NIST StRD: 11 problems from both starts).\n\n", problems.size(), 2 * nist.size());
    std::printf("| method | functor calls | x CENTRAL's | time of all solves (ms) | x CENTRAL's | median LRE (NIST) | "
                "median LRE of one Gauss-Newton step from the certified values |\n|---|---|---|---|---|---|---|\n");
    // The ratios divide by the totals of Ceres's CENTRAL, whose own row therefore reads 1.00. The
    // LRE medians are over 22 solves, and those of the single step over 11 problems.
    for (int mi = 0; mi < methods; ++mi)
        std::printf("| %s | %ld | %.2f | %.2f | %.2f | %.2f | %.2f |\n", names[mi], calls[mi],
                    static_cast<double>(calls[mi]) / static_cast<double>(calls[CENTRAL]), 1e3 * seconds[mi],
                    seconds[mi] / seconds[CENTRAL], median_of(lres[mi]), median_of(gn[mi]));
}

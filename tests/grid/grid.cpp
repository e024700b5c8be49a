// SPDX-License-Identifier: MIT
// Prints the outputs of all three entry points on a fixed grid of functions,
// abscissae and steps, as bit patterns, or checks them against a reference.
//
//   kvt_grid            print the grid
//   kvt_grid --check F  compare with F; print every difference in %a; exit 1 on any
//   kvt_grid --adaptive / --check-adaptive F
//                       the same for kvt_deriv_adaptive over functions, points,
//                       orders, directions, bounds, budgets and tolerances
//   kvt_grid --multivariate / --check-multivariate F
//                       the same for the Jacobian, gradient, Hessian, its
//                       diagonal and the directional derivative, under every
//                       method, with and without per-variable bounds, and
//                       the checker on the same functions; then more
//                       variables, bounds, scales, steps, directions and
//                       the batch path, and the sparse entry points
//   kvt_grid --check-batch GRID ADAPTIVE
//                       the fixed rules' and the adaptive grid through the
//                       batch entry points, against the scalar references
//                       (all fields but the evaluation count)
//   kvt_grid --sparse / --check-sparse F
//                       the same for the sparse groupings, the Hessian from a
//                       gradient and the detected patterns
//   kvt_grid --complex-step / --check-complex-step F
//                       the same for kvt_deriv_complex_step over complex
//                       functions, points and options
//
// A line is "entry function x h result abserr evaluations", where function, x
// and h are indices into the tables below, result and abserr are the bits in
// hex, and any NaN is written "nan" (NaN is compared by class, not payload).
#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kvt_deriv.h>

namespace {

// Doubles as a sample value in xs and hs and as the open end of an interval in bounds[], so both
// uses need HUGE_VAL to be a true infinity, as it is with IEEE doubles.
constexpr double inf = HUGE_VAL;
// Returned by the test functions as well as placed in the tables. Its payload and sign don't
// matter, because hex() writes one word for every NaN.
const double qnan = std::nan("");

// The functions; tests/reference/grid.py defines the same ones.
double f_identity(double t) { return t; }
double f_cube(double t) { return t * t * t; }
double f_sin(double t) { return std::sin(t); }
double f_exp(double t) { return std::exp(t); }
double f_log(double t) { return std::log(t); }
double f_recip(double t) { return 1 / t; }
double f_abs(double t) { return std::fabs(t); }
double f_sqrt(double t) { return std::sqrt(t); }
double f_five(double) { return 5; }
// The comparison is strict, so both zeros and NaN give 0. At x = 0 a point to the right sees the
// jump while a point to the left does not, which makes the one-sided rules differ there.
double f_step(double t) { return t > 0 ? 1 : 0; }
// 2^-1030 is itself subnormal, so f(1) is exactly 2^-1030 but most other results lose low bits. At
// t = 1e-300 the product t * t has already underflowed to 0 before the factor is applied.
double f_tiny(double t) { return t * t * 0x1p-1030; }
// At t = 1, which is in both xs and axs, this divides by +0 and returns infinity. A stencil around
// 1 therefore has finite neighbours of opposite sign and an infinite centre.
double f_pole(double t) { return 1 / (1 - t); }
// f(1) is the finite value 1, but a point just above it is NaN. That makes x = 1 the edge case:
// only a stencil that stays to the left sees finite values throughout.
double f_nanright(double t) { return t > 1 ? qnan : t * t; }
// Overflows once |t| passes about 1.8e8. At x = 1e6 the value 1e306 is still finite, while at x =
// 1e300 it is infinite.
double f_huge(double t) { return t * 1e300; }

// The position in this table is the function field of the fixed and adaptive lines, and the checks
// pair lines by position. Inserting or reordering an entry shifts the lines after it, so the
// reference files and the Python definitions have to change together with it.
double (*const functions[])(double) = {
    f_identity, f_cube, f_sin, f_exp, f_log, f_recip, f_abs,
    f_sqrt, f_five, f_step, f_tiny, f_pole, f_nanright, f_huge,
};

// The field x is an index here, for example 6 for 1.0 and 12 for infinity. The two zeros are
// separate entries because they differ in bits and in 1 / t. 2^-1074 is the smallest positive
// subnormal, and adding a small step to -DBL_MAX leaves it unchanged.
const double xs[] = {0.0, -0.0, 0x1p-1074, -0x1p-1060, 1e-300, 0.1,
                     1.0, -1.0, 3.0, 1e6, 1e300, -DBL_MAX, inf, -inf, qnan};
// Includes steps that vanish when added to most abscissae, such as 1e-20 beside 1.0, and steps
// that overflow or are not numbers. Negative steps are passed on as they are, so their outcome is
// part of the reference too.
const double hs[] = {0.0, -0.0, 0x1p-1074, 1e-300, 1e-20, 1e-8, 1e-3,
                     0.5, -0.5, 1e10, 1e300, inf, -inf, qnan};

// The order must agree with batches[] in batch_grid(), which takes the letter for its lines from
// entries[ei]. The letter is the first field that explain_fixed() reads back.
const struct {
    char name;
    int (*fn)(const kvt_function *, double, double, double *, double *);
} entries[] = {{'c', kvt_deriv_central}, {'f', kvt_deriv_forward}, {'b', kvt_deriv_backward}};

// User data behind the void pointer of kvt_function: the plain function to evaluate and a running
// count. The grids create one per line with n = 0, so the count covers exactly one library call.
struct Call {
    double (*g)(double);
    int n;
};
// Adapter between the library's callback signature and the plain functions. The count goes up
// before the evaluation, so it includes points where the function returns NaN or infinity.
double counted(double t, void *p)
{
    Call *c = static_cast<Call *>(p);
    ++c->n;
    return c->g(t);
}

// Produces text that is equal exactly when the bits are equal, apart from NaN. So 1.0 gives
// 3ff0000000000000, and -0.0 gives 8000000000000000, which differs from the sixteen zeros of 0.0:
// a changed sign of zero counts as a difference.
std::string hex(double v)
{
    if (std::isnan(v))
        return "nan";
    std::uint64_t u;
    // Copying the bytes is the defined way to read a double's bits; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&u, &v, sizeof u);
    char buf[20];
    // Zero padding keeps all values 16 digits wide. With the terminator that takes 17 of the 20
    // bytes.
    std::snprintf(buf, sizeof buf, "%016" PRIx64, u);
    return buf;
}

// The nesting order of the loops is the line order of the reference: rule, function, x, then h
// fastest. With 3 rules, 14 functions, 15 abscissae and 14 steps it yields 8820 lines.
std::vector<std::string> grid()
{
    std::vector<std::string> lines;
    for (const auto &e : entries)
        for (std::size_t fi = 0; fi < sizeof functions / sizeof *functions; ++fi)
            for (std::size_t xi = 0; xi < sizeof xs / sizeof *xs; ++xi)
                for (std::size_t hi = 0; hi < sizeof hs / sizeof *hs; ++hi) {
                    // Built inside the innermost loop so the count restarts at zero; moved further
                    // out, the last field would accumulate over points.
                    Call c{functions[fi], 0};
                    const kvt_function f = {counted, &c};
                    double r, a;
                    e.fn(&f, xs[xi], hs[hi], &r, &a);
                    std::ostringstream line;
                    line << e.name << ' ' << fi << ' ' << xi << ' ' << hi << ' ' << hex(r) << ' '
                         << hex(a) << ' ' << c.n;
                    lines.push_back(line.str());
                }
    return lines;
}

// The fixed rules' grid through the batch entry points: every (x, h) of a
// function in one call.  The lines are those of grid(), without the last
// field (a batch call does not count one point's evaluations).
struct BatchCall {
    double (*g)(double);
};
// Fills fx in the order of x, which is how the library can match values to points. Unlike
// counted(), it keeps no count, whatever its name says.
void batch_counted(std::size_t count, const double *x, double *fx, void *p)
{
    BatchCall *c = static_cast<BatchCall *>(p);
    for (std::size_t i = 0; i < count; ++i)
        fx[i] = c->g(x[i]);
}

// Cuts at the last space, so "c 0 5 6 R A 4" becomes "c 0 5 6 R A". Used on reference lines to
// drop the evaluation count. A line without a space comes back whole, because substr accepts npos
// as a length.
std::string without_last_field(const std::string &line)
{
    return line.substr(0, line.find_last_of(' '));
}

std::vector<std::string> batch_grid()
{
    using batch_entry = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                                double *, double *, std::size_t);
    // Must stay in the order of entries[], since the loop below calls batches[ei] but labels the
    // result with entries[ei].name. A mismatch would compare one rule with another rule's
    // reference.
    const batch_entry batches[] = {kvt_deriv_central_batch, kvt_deriv_forward_batch, kvt_deriv_backward_batch};
    std::vector<std::string> lines;
    for (std::size_t ei = 0; ei < 3; ++ei)
        for (std::size_t fi = 0; fi < sizeof functions / sizeof *functions; ++fi) {
            // Flattens the two tables into parallel arrays with h fastest, so the pair (xi, hi)
            // sits at xi * 14 + hi: x index 5 with h index 6 is element 76. The printing loops
            // below walk in the same order and just increment i.
            std::vector<double> x, h;
            for (double xv : xs)
                for (double hv : hs) {
                    x.push_back(xv);
                    h.push_back(hv);
                }
            BatchCall c{functions[fi]};
            const kvt_batch_function f = {batch_counted, &c};
            // The library allocates nothing itself here: it reports how many doubles it needs for
            // this many points, and the caller hands over the buffer with its length.
            std::vector<double> work(kvt_deriv_batch_work_size(x.size())), r(x.size()), a(x.size());
            batches[ei](&f, x.size(), x.data(), h.data(), r.data(), a.data(), work.data(), work.size());
            std::size_t i = 0;
            for (std::size_t xi = 0; xi < sizeof xs / sizeof *xs; ++xi)
                for (std::size_t hi = 0; hi < sizeof hs / sizeof *hs; ++hi, ++i) {
                    std::ostringstream line;
                    line << entries[ei].name << ' ' << fi << ' ' << xi << ' ' << hi << ' ' << hex(r[i]) << ' '
                         << hex(a[i]);
                    lines.push_back(line.str());
                }
        }
    return lines;
}

// The adaptive grid's points through kvt_deriv_adaptive_batch: per
// (function, options) every abscissa in one call; the lines of
// adaptive_grid() without their evaluation counts.
std::vector<std::string> adaptive_batch_grid();

// The adaptive grid: "a function x order direction bounds budget tol status
// result abserr evaluations".
const int orders[] = {1, 2, 3, 4, 8};
// The three directions times five orders, three bounds, two budgets and two tolerances give 180
// option combinations per function and abscissa. adaptive_batch_grid() repeats these table sizes
// as literals, so a change in length here must be made there as well.
const int directions[] = {0, 1, -1};
// Lines carry the index, not the interval. Some abscissae lie outside, such as -1 for the second
// interval and 3 for the third, and 1.0 sits exactly on the third's upper end, so the status for
// such points is recorded too.
const struct { double lower, upper; } bounds[] = {{-inf, inf}, {0.0, inf}, {-0.5, 1.0}};
const int budgets[] = {0, 8};
// Printed as 0 or 1 through tol > 0. Two positive tolerances would therefore give lines that look
// alike, and the field would need another encoding.
const double tolerances[] = {0.0, 1e-8};
// A shorter list than xs, without infinities or subnormals. explain_adaptive() looks abscissae up
// here by index, and adaptive_batch_grid() passes the whole array to the library as one batch.
const double axs[] = {0.0, -0.0, 1e-300, 0.1, 1.0, -1.0, 3.0, 1e6, 1e300, qnan};

// Nests function, x, order, direction, bounds, budget, tolerance, giving 14 * 10 * 180 = 25200
// lines. adaptive_batch_grid() computes its target positions from this nesting, so the loops can't
// be reordered here alone.
std::vector<std::string> adaptive_grid()
{
    std::vector<std::string> lines;
    for (std::size_t fi = 0; fi < sizeof functions / sizeof *functions; ++fi)
        for (std::size_t xi = 0; xi < sizeof axs / sizeof *axs; ++xi)
            for (int order : orders)
                for (int direction : directions)
                    for (std::size_t bi = 0; bi < sizeof bounds / sizeof *bounds; ++bi)
                        for (int budget : budgets)
                            for (double tol : tolerances) {
                                Call c{functions[fi], 0};
                                const kvt_function f = {counted, &c};
                                // Starts again from the defaults for each point, so that a field
                                // not assigned below keeps its default rather than a value left by
                                // the previous combination.
                                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                                o.order = order;
                                o.direction = direction;
                                o.lower = bounds[bi].lower;
                                o.upper = bounds[bi].upper;
                                o.max_evaluations = budget;
                                o.rel_tol = tol;
                                double r, a;
                                const int status = kvt_deriv_adaptive(&f, axs[xi], &o, &r, &a);
                                std::ostringstream line;
                                line << "a " << fi << ' ' << xi << ' ' << order << ' ' << direction << ' '
                                     << bi << ' ' << budget << ' ' << (tol > 0) << ' ' << status << ' '
                                     << hex(r) << ' ' << hex(a) << ' ' << c.n;
                                lines.push_back(line.str());
                            }
    return lines;
}

// The multivariate grid: "m entry function x method bounds status
// evaluations value,abserr ...".  f: R^3 -> R^2 (the scalar entries read
// the first value); written without operations a compiler could contract.
void mv_smooth(const double *x, double *fx)
{
    const double e = std::exp(0.5 * x[0]);
    const double s = std::sin(x[1]);
    const double p = x[2] * x[2];
    fx[0] = e * s + p;
    fx[1] = std::log(1 + x[0] * x[0]) - std::cos(x[2] - x[1]);
}
void mv_linear(const double *x, double *fx)
{
    // The exact Jacobian has the constant rows (2, -3, 0) and (0, 1, -4). Its two zeros are the
    // entries that the band pattern in sparse_grid() leaves out.
    fx[0] = (2 * x[0] - 3 * x[1]) + 1;
    fx[1] = x[1] - 4 * x[2];
}
void mv_kink(const double *x, double *fx)
{
    // Not differentiable where x0 = x1, which is the case at the point (0, 0, 0.25).
    fx[0] = std::fabs(x[0] - x[1]) + x[2];
    // The test is strict, so at the point with x0 = 0.5 the value itself is finite and only a step
    // upwards in x0 meets NaN.
    fx[1] = x[0] > 0.5 ? qnan : x[0] * x[1];
}
void mv_wide(const double *x, double *fx)
{
    // The two coefficients are about 600 decades apart. Unless x0 is zero or tiny, the second term
    // is lost in rounding, so the derivative 2^-1000 with respect to x1 can't be seen in
    // differences of the sum.
    fx[0] = x[0] * 1e300 + x[1] * 0x1p-1000;
    // Has a pole at x2 = 0.25, the last coordinate of the second grid point, where the value is
    // infinite. That coordinate is also a lower bound in mv_lower.
    fx[1] = 1 / (x[2] - 0.25);
}
void (*const mv_functions[])(const double *, double *) = {mv_smooth, mv_linear, mv_kink, mv_wide};
const double mv_points[][3] = {{0.3, -1.2, 2.0}, {0.0, 0.0, 0.25}, {0.5, 1.0, 1.0}, {-3.0, 1e6, 1e-300}};
// The box touches the points on purpose-sized edges: the first has x2 on its upper bound, the
// second has x0 and x2 on their lower bounds, the third has x0 and x1 on their upper bounds. The
// fourth is outside in all three coordinates, so its status is recorded as well.
const double mv_lower[3] = {0.0, -2.0, 0.25}, mv_upper[3] = {0.5, 1.0, 2.0};
const double mv_v[3] = {1.0, -0.5, 0.75};

// As Call, but m says how many of the two function values the library asked for. It must equal the
// m given to kvt_multifunction, or mv_counted() would write more or fewer values than fx holds.
struct MvCall {
    void (*g)(const double *, double *);
    std::size_t m;
    int n;
};
void mv_counted(const double *x, double *fx, void *p)
{
    MvCall *c = static_cast<MvCall *>(p);
    ++c->n;
    // The test functions write two values whatever m is, so they go into a local array first. With
    // m = 1 the library's fx has room for one value, and writing both there would overrun it.
    double two[2];
    c->g(x, two);
    for (std::size_t i = 0; i < c->m; ++i)
        fx[i] = two[i];
}

// Runs the five dense entry points over 4 functions, 4 points, 3 methods and bounds off or on,
// which makes 480 lines. These come first in the multivariate reference, followed by the output of
// check_grid().
std::vector<std::string> multivariate_grid()
{
    std::vector<std::string> lines;
    for (int entry = 0; entry < 5; ++entry)
        for (std::size_t fi = 0; fi < sizeof mv_functions / sizeof *mv_functions; ++fi)
            for (std::size_t xi = 0; xi < sizeof mv_points / sizeof *mv_points; ++xi)
                for (int method = 0; method < 3; ++method)
                    for (int bounded = 0; bounded < 2; ++bounded) {
                        // The gradient, the Hessian and its diagonal are for a single-valued
                        // function, so these get m = 1. The Jacobian and the directional
                        // derivative get both values.
                        const bool scalar = entry == 1 || entry == 2 || entry == 3;
                        MvCall c{mv_functions[fi], scalar ? 1u : 2u, 0};
                        // The first slot is the callback for one point and the second the one for
                        // a batch; leaving the second null selects evaluation point by point.
                        // extended_grid() fills them the other way round for its batch path.
                        const kvt_multifunction f = {mv_counted, nullptr, 3, c.m, &c};
                        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                        o.method = method;
                        if (bounded) {
                            o.lower_bounds = mv_lower;
                            o.upper_bounds = mv_upper;
                        }
                        const double *x = mv_points[xi];
                        // Nine doubles hold the largest result, the 3 x 3 Hessian. count, set per
                        // entry below, says how many of them are meaningful: 6 for the 2 x 3
                        // Jacobian, 3 for the gradient, and so on.
                        double value[9], err[9], work[4096];
                        std::size_t count = 0, need = 0;
                        int status = -1;
                        switch (entry) {
                        case 0:
                            need = kvt_deriv_jacobian_work_size(&f, &o);
                            count = 6;
                            status = kvt_deriv_jacobian(&f, x, &o, value, err, work, need);
                            break;
                        case 1:
                            need = kvt_deriv_gradient_work_size(&f, &o);
                            count = 3;
                            status = kvt_deriv_gradient(&f, x, &o, value, err, work, need);
                            break;
                        case 2:
                            need = kvt_deriv_hessian_work_size(&f, &o);
                            count = 9;
                            status = kvt_deriv_hessian(&f, x, &o, value, err, work, need);
                            break;
                        case 3:
                            need = kvt_deriv_hessian_diagonal_work_size(&f, &o);
                            count = 3;
                            status = kvt_deriv_hessian_diagonal(&f, x, &o, value, err, work, need);
                            break;
                        default:
                            need = kvt_deriv_directional_work_size(&f, &o);
                            count = 2;
                            status = kvt_deriv_directional(&f, x, mv_v, &o, value, err, work, need);
                            break;
                        }
                        if (need > sizeof work / sizeof *work)
                            std::abort();
                        std::ostringstream line;
                        line << "m " << entry << ' ' << fi << ' ' << xi << ' ' << method << ' ' << bounded << ' '
                             << status << ' ' << c.n;
                        for (std::size_t i = 0; i < count; ++i)
                            line << ' ' << hex(value[i]) << ',' << hex(err[i]);
                        lines.push_back(line.str());
                    }
    return lines;
}

// The checker on the same functions and points: "c function x method
// status verdict wrong undecided worst_row worst_column worst_ratio" and
// each entry's "numerical,error,ratio,verdict", against analytic values
// that are the numerical Jacobian's rounded to float (so some entries
// agree and some do not).
std::vector<std::string> check_grid()
{
    std::vector<std::string> lines;
    for (std::size_t fi = 0; fi < sizeof mv_functions / sizeof *mv_functions; ++fi)
        for (std::size_t xi = 0; xi < sizeof mv_points / sizeof *mv_points; ++xi)
            for (int method = 0; method < 3; ++method) {
                MvCall c{mv_functions[fi], 2u, 0};
                const kvt_multifunction f = {mv_counted, nullptr, 3, 2, &c};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                const double *x = mv_points[xi];
                double J[6], E[6], work[4096];
                kvt_deriv_jacobian(&f, x, &o, J, E, work, kvt_deriv_jacobian_work_size(&f, &o));
                double analytic[6];
                for (int i = 0; i < 6; ++i) {
                    /* Through a volatile float: gcc 12 -O3 vectorises the
                     * plain loop and copies the last two values without
                     * converting them (seen here). */
                    volatile float rounded = static_cast<float>(J[i]);
                    // For values in float's normal range the rounding moves an entry by at most
                    // about 6e-8 of its size. Whether the checker objects then depends on how
                    // small the numerical error estimate is for that entry.
                    analytic[i] = static_cast<double>(rounded);
                }
                // The counter already holds the evaluations of the Jacobian above. Without this
                // reset the last header field would not be the checker's own cost.
                c.n = 0;
                kvt_deriv_check report;
                kvt_deriv_check_entry entries[6];
                const std::size_t need = kvt_deriv_check_jacobian_work_size(&f, &o);
                // The check comes before the call because need is also passed as the buffer
                // length: a requirement over 4096 doubles ends the program instead of letting the
                // library use memory past the array.
                if (need > sizeof work / sizeof *work)
                    std::abort();
                const int status = kvt_deriv_check_jacobian(&f, x, analytic, &o, &report, entries, work, need);
                std::ostringstream line;
                line << "c " << fi << ' ' << xi << ' ' << method << ' ' << status << ' ' << report.verdict << ' '
                     << report.wrong << ' ' << report.undecided << ' ' << report.worst_row << ' '
                     << report.worst_column << ' ' << hex(report.worst_ratio) << ' ' << c.n;
                for (const kvt_deriv_check_entry &e : entries)
                    line << ' ' << hex(e.numerical) << ',' << hex(e.error) << ',' << hex(e.ratio) << ',' << e.verdict;
                lines.push_back(line.str());
            }
    return lines;
}

// Sparse Jacobians of the multivariate grid's functions (3 variables, 2
// values) with a pattern that leaves one entry out of each row where the
// function does not depend on it, under every method, grouped by the
// library: "s function x method status groups evaluations value,abserr ...".
std::vector<std::string> sparse_grid()
{
    std::vector<std::string> lines;
    // Compressed rows: the columns of row i are columns[row_start[i]] up to but not including
    // columns[row_start[i + 1]]. There is one more start than rows, and the last start is the
    // number of entries, here 6 for the full 2 x 3 pattern.
    const std::size_t row_start[3] = {0, 3, 6}, columns[6] = {0, 1, 2, 0, 1, 2};
    // The band pattern keeps columns 0 and 1 in the first row and 1 and 2 in the second, four
    // entries in all.
    const std::size_t band_start[3] = {0, 2, 4}, band_cols[4] = {0, 1, 1, 2};
    for (std::size_t fi = 0; fi < sizeof mv_functions / sizeof *mv_functions; ++fi)
        for (std::size_t xi = 0; xi < sizeof mv_points / sizeof *mv_points; ++xi)
            for (int method = 0; method < 3; ++method)
                for (int band = 0; band < 2; ++band) {
                    MvCall c{mv_functions[fi], 2u, 0};
                    const kvt_multifunction f = {mv_counted, nullptr, 3, 2, &c};
                    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                    o.method = method;
                    const std::size_t *rs = band ? band_start : row_start, *cs = band ? band_cols : columns;
                    double v[6], e[6], work[8192];
                    const std::size_t need = kvt_deriv_sparse_jacobian_work_size(&f, rs, cs, &o);
                    if (need > sizeof work / sizeof *work)
                        std::abort();
                    const int status = kvt_deriv_sparse_jacobian(&f, mv_points[xi], &o, rs, cs, v, e, work, need);
                    std::ostringstream line;
                    // The field after the method is the pattern, 0 for full and 1 for band, and
                    // the last one before the values is the evaluation count. The number of groups
                    // is not printed.
                    line << "s " << fi << ' ' << xi << ' ' << method << ' ' << band << ' ' << status << ' ' << c.n;
                    // rs[2] is the entry count of the chosen pattern, so a line ends with 6 or 4
                    // pairs. The rest of v and e is not touched.
                    for (std::size_t k = 0; k < rs[2]; ++k)
                        line << ' ' << hex(v[k]) << ',' << hex(e[k]);
                    lines.push_back(line.str());
                }
    // The sparse Hessian of the first value, tridiagonal pattern over 3
    // variables: "h function x method status evaluations value,abserr ...".
    const std::size_t hrs[4] = {0, 2, 5, 7}, hcs[7] = {0, 1, 0, 1, 2, 1, 2};
    for (std::size_t fi = 0; fi < sizeof mv_functions / sizeof *mv_functions; ++fi)
        for (std::size_t xi = 0; xi < sizeof mv_points / sizeof *mv_points; ++xi)
            for (int method = 0; method < 3; ++method) {
                // One value only: mv_counted() still evaluates both but passes on the first, so
                // the Hessian is that of fx[0].
                MvCall c{mv_functions[fi], 1u, 0};
                const kvt_multifunction f = {mv_counted, nullptr, 3, 1, &c};
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.method = method;
                double v[7], e[7], work[8192];
                const std::size_t need = kvt_deriv_sparse_hessian_work_size(&f, hrs, hcs, &o);
                if (need > sizeof work / sizeof *work)
                    std::abort();
                const int status = kvt_deriv_sparse_hessian(&f, mv_points[xi], &o, hrs, hcs, v, e, work, need);
                std::ostringstream line;
                line << "h " << fi << ' ' << xi << ' ' << method << ' ' << status << ' ' << c.n;
                for (std::size_t k = 0; k < 7; ++k)
                    line << ' ' << hex(v[k]) << ',' << hex(e[k]);
                lines.push_back(line.str());
            }
    return lines;
}

// The sparse layer's groupings, Hessians from a gradient and detected
// patterns, on fixed patterns and functions:
//   "g pattern coloring effort status groups g0,g1,..."
//   "y function pattern x method recovery status evaluations value,abserr ..."
//   "p function x how status evaluations row_start... | columns..."
struct SparsePattern {
    // n counts the columns (variables) and m the rows (values). row_start has to begin as {0},
    // because sparse_add_row() appends only the end of each row; after all rows are added it has m
    // + 1 elements and columns.size() equals its last one.
    std::size_t n, m;
    std::vector<std::size_t> row_start, columns;
};
// Takes the list by value because it reorders it. Adding {3, 0, 3} to an empty pattern appends the
// columns 0, 3 and makes row_start {0, 2}. An empty list repeats the previous end, which is how an
// empty row is stored.
void sparse_add_row(SparsePattern &p, std::vector<std::size_t> c)
{
    std::sort(c.begin(), c.end());
    // std::unique removes only adjacent duplicates, hence the sort before it. Rows therefore hold
    // strictly increasing column numbers.
    c.erase(std::unique(c.begin(), c.end()), c.end());
    p.columns.insert(p.columns.end(), c.begin(), c.end());
    p.row_start.push_back(p.columns.size());
}
// Returns four patterns in a fixed order, 5-point, 9-point, 7-point and random, whose index is the
// first field of the "g" lines. The lines depend on the exact columns, so these builders are part
// of the reference.
std::vector<SparsePattern> sparse_patterns()
{
    std::vector<SparsePattern> out;
    for (int nine = 0; nine < 2; ++nine) {  // 5- and 9-point stencils on 6 x 5
        SparsePattern p{30, 30, {0}, {}};
        // Signed loop variables let x + dx become -1 and be rejected before the cast to an
        // unsigned index. Neighbours off the grid are dropped rather than wrapped, so the corner
        // cell 0 of the 5-point stencil has just the columns 0, 1 and 6.
        for (long y = 0; y < 5; ++y)
            for (long x = 0; x < 6; ++x) {
                std::vector<std::size_t> c;
                for (long dy = -1; dy <= 1; ++dy)
                    for (long dx = -1; dx <= 1; ++dx)
                        if ((nine || dx == 0 || dy == 0) && x + dx >= 0 && x + dx < 6 && y + dy >= 0 && y + dy < 5)
                            c.push_back(static_cast<std::size_t>((y + dy) * 6 + x + dx));
                sparse_add_row(p, c);
            }
        out.push_back(p);
    }
    {  // 7-point on 4^3
        SparsePattern p{64, 64, {0}, {}};
        for (long z = 0; z < 4; ++z)
            for (long y = 0; y < 4; ++y)
                for (long x = 0; x < 4; ++x) {
                    // Starts with the cell itself; the loop below adds the up to six cells that
                    // share a face. The index runs fastest in x: the cell x = 1, y = 2, z = 3 is
                    // (3 * 4 + 2) * 4 + 1 = 57.
                    std::vector<std::size_t> c{static_cast<std::size_t>((z * 4 + y) * 4 + x)};
                    const long d[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
                    for (const auto &e : d)
                        if (x + e[0] >= 0 && x + e[0] < 4 && y + e[1] >= 0 && y + e[1] < 4 && z + e[2] >= 0 &&
                            z + e[2] < 4)
                            c.push_back(static_cast<std::size_t>(((z + e[2]) * 4 + y + e[1]) * 4 + x + e[0]));
                    sparse_add_row(p, c);
                }
        out.push_back(p);
    }
    {  // random 25 x 20, up to 4 per row, from a fixed linear congruence
        SparsePattern p{20, 25, {0}, {}};
        // A fixed seed and 32-bit unsigned arithmetic, which wraps modulo 2^32 by definition, give
        // the same pattern on every platform. A library generator with a distribution would not
        // promise that.
        std::uint32_t r = 12345;
        for (int i = 0; i < 25; ++i) {
            std::vector<std::size_t> c;
            for (int k = 0; k < 4; ++k) {
                r = r * 1103515245u + 12345u;
                // Uses the high half of the state, since the low bits of a congruence modulo a
                // power of two repeat after short periods. The remainder keeps columns below n =
                // 20. Repeated draws are merged in sparse_add_row(), so a row has one to four
                // entries.
                c.push_back((r >> 16) % 20);
            }
            sparse_add_row(p, c);
        }
        out.push_back(p);
    }
    return out;
}

// Gradients on R^6 of f = sum exp(x_i / 2) + sum sin(x_i) x_{i+1} (band 1)
// and of a quadratic with a band of 2 plus x_i x_{i+2} / 4 terms.
void sy_chain(const double *x, double *g)
{
    // This loop assigns, the next one adds, so it has to run to the end first. If the two were
    // merged, assigning g[i + 1] would erase the contribution already added from term i.
    for (int i = 0; i < 6; ++i)
        g[i] = 0.5 * std::exp(0.5 * x[i]);
    // The term sin(x_i) x_{i+1} contributes to two components: cos(x_i) x_{i+1} to g[i] and
    // sin(x_i) to g[i + 1]. The loop stops at i = 4, the last index that has a right neighbour
    // among six variables.
    for (int i = 0; i < 5; ++i) {
        const double c = std::cos(x[i]) * x[i + 1];
        g[i] = g[i] + c;
        g[i + 1] = g[i + 1] + std::sin(x[i]);
    }
}
void sy_quad(const double *x, double *g)
{
    for (int i = 0; i < 6; ++i) {
        // Gives g[i] = 3 x_i - x_{i-1} - x_{i+1} + (x_{i-2} + x_{i+2}) / 4 + 1, leaving out
        // neighbours that don't exist; for i = 0 that is 3 x_0 - x_1 + x_2 / 4 + 1. The Hessian is
        // constant, with 3 on the diagonal, -1 beside it and 0.25 two places away.
        double v = 3.0 * x[i];
        if (i >= 1) v = v - x[i - 1];
        if (i + 1 < 6) v = v - x[i + 1];
        if (i >= 2) v = v + 0.25 * x[i - 2];
        if (i + 2 < 6) v = v + 0.25 * x[i + 2];
        g[i] = v + 1.0;
    }
}
// Like MvCall without a value count: a gradient on R^6 has six components, and g writes them
// directly into the library's array.
struct SyCall {
    void (*g)(const double *, double *);
    int n;
};
void sy_counted(const double *x, double *g, void *p)
{
    SyCall *c = static_cast<SyCall *>(p);
    ++c->n;
    c->g(x, g);
}

// A black box R^8 -> R^6 for detection: a chain with an fmax hiding one input.
void pd_box(const double *x, double *y, void *p)
{
    // The user data is a bare int, not a struct, since there is only this one function to call.
    // Row i reads x[i], x[i + 1] and x[i + 2], so row 5 reaches x[7], the last input.
    ++*static_cast<int *>(p);
    for (int i = 0; i < 6; ++i)
        y[i] = std::sin(x[i]) + x[i + 1] * x[i + 2];
    // Whichever side of fmax is smaller has no local effect. At the first detection point x7 = 3
    // beats sin(2) + 0, so row 2 responds to x7 only; at the point of all ones sin(1) + 1 is
    // larger and x7 is the hidden input.
    y[2] = std::fmax(y[2], x[7]);
    // Adds a dependence on x0, far from the columns 5, 6 and 7 that row 5 already has, so the true
    // pattern is not a pure band.
    y[5] = y[5] + std::exp(x[0]);
}

// Produces the three line kinds one after another: 40 groupings, 32 Hessians from a gradient and 6
// detected patterns. The order is fixed by the reference, and this output is separate from
// sparse_grid(), which belongs to the multivariate one.
std::vector<std::string> sparse_new_grid()
{
    std::vector<std::string> lines;
    const std::vector<SparsePattern> pats = sparse_patterns();
    for (std::size_t pi = 0; pi < pats.size(); ++pi)
        for (int coloring = 0; coloring <= 4; ++coloring)
            for (int effort : {0, 500}) {
                const SparsePattern &p = pats[pi];
                kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                o.coloring = coloring;
                o.coloring_effort = effort;
                std::vector<double> work(kvt_deriv_sparse_group_work_size(p.n, p.m, p.row_start.data()));
                // One group number per column; columns that share a number are the ones the
                // library puts together. The list is printed whole, so a different assignment with
                // the same number of groups still counts as a difference.
                std::vector<std::size_t> g(p.n);
                std::size_t groups = 0;
                const int status = kvt_deriv_sparse_group_options(p.n, p.m, p.row_start.data(), p.columns.data(), &o,
                                                                  g.data(), &groups, work.data(), work.size());
                std::ostringstream line;
                line << "g " << pi << ' ' << coloring << ' ' << effort << ' ' << status << ' ' << groups << ' ';
                for (std::size_t j = 0; j < p.n; ++j)
                    line << (j ? "," : "") << g[j];
                lines.push_back(line.str());
            }
    // Band 1 (full), band 2 (lower triangle only).
    SparsePattern b1{6, 6, {0}, {}}, b2{6, 6, {0}, {}};
    for (std::size_t i = 0; i < 6; ++i) {
        std::vector<std::size_t> c1, c2;
        for (std::size_t j = 0; j < 6; ++j) {
            // Written as j + 1 >= i instead of j >= i - 1 because the indices are unsigned and i -
            // 1 would wrap at i = 0. For row 3 this collects columns 2, 3, 4, and the test below
            // collects 1, 2, 3.
            if (j + 1 >= i && j <= i + 1)
                c1.push_back(j);
            if (j + 2 >= i && j <= i)
                c2.push_back(j);
        }
        sparse_add_row(b1, c1);
        sparse_add_row(b2, c2);
    }
    const double sy_points[][6] = {{0.3, -1.2, 2.0, 0.5, 0.0, 1.5}, {1e3, -2.0, 1e-3, 4.0, -0.75, 0.0}};
    void (*const sy_functions[])(const double *, double *) = {sy_chain, sy_quad};
    for (std::size_t fi = 0; fi < 2; ++fi)
        for (std::size_t pi = 0; pi < 2; ++pi)
            for (std::size_t xi = 0; xi < 2; ++xi)
                for (int method = 1; method <= 2; ++method)
                    for (int recovery = 0; recovery <= 1; ++recovery) {
                        const SparsePattern &p = pi ? b2 : b1;
                        SyCall c{sy_functions[fi], 0};
                        const kvt_multifunction g = {sy_counted, nullptr, 6, 6, &c};
                        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                        o.method = method;
                        // The size is asked for with the same pattern and options as the call that
                        // follows, and must be asked again whenever either of them changes, as
                        // both do in these loops.
                        std::vector<double> work(kvt_deriv_sparse_hessian_from_gradient_work_size(
                            &g, p.row_start.data(), p.columns.data(), &o));
                        std::vector<double> v(p.columns.size()), e(p.columns.size());
                        const int status = kvt_deriv_sparse_hessian_from_gradient(
                            &g, sy_points[xi], &o, recovery, p.row_start.data(), p.columns.data(), v.data(), e.data(),
                            work.data(), work.size());
                        std::ostringstream line;
                        line << "y " << fi << ' ' << pi << ' ' << xi << ' ' << method << ' ' << recovery << ' '
                             << status << ' ' << c.n;
                        for (std::size_t k = 0; k < v.size(); ++k)
                            line << ' ' << hex(v[k]) << ',' << hex(e[k]);
                        lines.push_back(line.str());
                    }
    const double pd_points[][8] = {{0.3, -1.2, 2.0, 0.5, 0.0, 1.5, -0.25, 3.0}, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}};
    for (std::size_t xi = 0; xi < 2; ++xi)
        for (int how = 0; how <= 2; ++how) {
            int calls = 0;
            const kvt_multifunction f = {pd_box, nullptr, 8, 6, &calls};
            std::vector<double> work(kvt_deriv_sparse_pattern_work_size(&f, nullptr));
            // Seven starts for six rows, and 48 = 6 * 8 columns, enough for a completely dense
            // result. The 48 is also passed as the capacity, so the array and the argument must
            // change together.
            std::size_t rs[7], cs[48];
            const int status = kvt_deriv_sparse_pattern(&f, pd_points[xi], nullptr, how, rs, cs, 48, work.data(),
                                                        work.size());
            std::ostringstream line;
            line << "p 0 " << xi << ' ' << how << ' ' << status << ' ' << calls;
            for (std::size_t i = 0; i <= 6; ++i)
                line << ' ' << rs[i];
            // The bar ends the seven row starts; the number of columns after it varies with what
            // was detected and is given by rs[6].
            line << " |";
            for (std::size_t k = 0; k < rs[6]; ++k)
                line << ' ' << cs[k];
            lines.push_back(line.str());
        }
    return lines;
}

// Prints the whole lines instead of parsing them, because the "g", "y" and "p" lines have
// different fields and come through the same check.
void explain_sparse(const std::string &got, const std::string &want)
{
    std::printf("sparse:\n  got  %s\n  want %s\n", got.c_str(), want.c_str());
}

// The extended multivariate grid: more variables than the grid above (5,
// and 6 for the sparse entry points), per-variable bounds (variables on a
// bound, a box narrower than twice the step), per-variable scales, a
// caller's step (not a power of two, and one at the limit of normal
// denominators), both directions and a tolerance, on the point and the
// batch paths:
//   "x entry function point method options path status evaluations value,abserr ..."
//   "y function point method options path grouped status evaluations value,abserr ..."   sparse Jacobians
//   "z function point method options path status evaluations value,abserr ..."           sparse Hessians
// path 0 is point by point, 1 the batch function (evaluations: points handed
// over).  Written without operations a compiler could contract.
struct XCall {
    void (*g)(const double *, double *);
    std::size_t n, m, want;  // g writes m values; the entry reads want of them
    long points;
};
void x_point(const double *x, double *fx, void *p)
{
    XCall *c = static_cast<XCall *>(p);
    ++c->points;
    // g writes two values, more than the library's fx can take when want is 1, so they pass
    // through a local array with some room to spare.
    double all[4];
    c->g(x, all);
    for (std::size_t i = 0; i < c->want; ++i)
        fx[i] = all[i];
}
void x_batch(std::size_t count, const double *x, double *fx, void *p)
{
    // Points lie one after another, n coordinates each, and results likewise with want values
    // each. For n = 5 and want = 2, point 3 starts at x[15] and its results at fx[6]. Using m
    // instead of want as the stride would misplace all results after the first when only one value
    // is read.
    XCall *c = static_cast<XCall *>(p);
    for (std::size_t k = 0; k < count; ++k) {
        // Counted per point and not per call, so the field is in the same unit on both paths.
        ++c->points;
        double all[4];
        c->g(x + k * c->n, all);
        for (std::size_t i = 0; i < c->want; ++i)
            fx[k * c->want + i] = all[i];
    }
}
void xf_smooth(const double *x, double *fx)
{
    const double a = std::exp(0.3 * x[0]) * std::sin(x[1]);
    const double b = x[2] * x[2] * x[3];
    const double c = std::cos(x[4]) * x[0];
    fx[0] = (a + b) + c;
    const double d = std::log(1 + x[1] * x[1]);
    const double e = x[3] * x[4];
    fx[1] = (d + e) - x[0] / (1 + x[2] * x[2]);
}
void xf_kink(const double *x, double *fx)
{
    const double a = std::fabs(x[0] - x[1]);
    const double b = x[2] * x[3];
    // The square root is NaN for negative x4, and the second value is NaN above 0.5, so finite
    // results need x4 in [0, 0.5]. The second point has x4 = 0.5, exactly on that edge, and so any
    // step upwards meets NaN.
    fx[0] = (a + b) + std::sqrt(x[4]);
    fx[1] = x[4] > 0.5 ? qnan : x[0] * x[4];
}
void xf_scaled(const double *x, double *fx)
{
    // The first term changes over distances of about 1e-3 in x0, while the exponential below
    // changes over about 1e3 in x1. No single step length suits both, which is what the
    // per-variable scales of option set 2 bear on.
    const double a = std::sin(x[0] * 1e3);
    const double b = std::exp(x[1] * 1e-3);
    const double c = x[2] * x[3] * x[4];
    fx[0] = (a + b) + c;
    const double d = x[4] * x[4] * 1e6;
    fx[1] = x[0] * x[1] + d;
}
void (*const x_functions[])(const double *, double *) = {xf_smooth, xf_kink, xf_scaled};
const double x_points[][5] = {{0.723, -1.2, 2.0, 0.5, 0.25}, {0.0, 500.0, 0.0, -1.0, 0.5}};  /* x_0 = 0: some values vanish along lines */
/* Room below and above each variable in the bounded option sets. */
const double x_room_lo[5] = {0.0, 1.0, 0x1p-20, 0.5, 0x1p-10}, x_room_hi[5] = {1.0, 0.0, 0x1p-20, 0x1p-30, 0.0};
const double x_scales[5] = {1e-3, 1.0, 1e3, 0.0, 0x1p-30};
const double x_v[5] = {1.0, -0.5, 0.25, 0.0, 2.0};
// The number of cases in x_options(), counting set 0, which is the default branch and changes
// nothing but the method. Adding a case without raising this leaves it unused.
constexpr int x_option_sets = 8;

/* Option set k at x (lo, hi: storage for the bounds). */
kvt_deriv_options x_options(int k, int method, const double *x, double *lo, double *hi)
{
    // The returned options may hold pointers to lo and hi, so the caller's arrays must live until
    // the last library call that uses them. Returning pointers to local arrays from here would
    // leave them dangling.
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = method;
    for (int j = 0; j < 5; ++j) {
        // A room of zero puts a variable exactly on its bound: x0 on the lower one, x1 and x4 on
        // the upper one. With x1 = 500 the interval is [499, 500]. For x2 the box is only 2^-20
        // wide on either side.
        lo[j] = x[j] - x_room_lo[j];
        hi[j] = x[j] + x_room_hi[j];
    }
    switch (k) {
    case 1: o.lower_bounds = lo; o.upper_bounds = hi; break;
    case 2: o.scales = x_scales; break;
    case 3: o.step = 3e-3; break;
    // 2^-511 squared is 2^-1022, the smallest normal double, so a second difference dividing by
    // the step's square is just at the edge. One power of two less would make that square
    // subnormal.
    case 4: o.step = 0x1p-511; break;
    case 5: o.direction = -1; break;
    case 6: o.direction = 1; o.lower_bounds = lo; o.upper_bounds = hi; break;
    // The one set here that gives both a tolerance and an evaluation budget, so its lines show the
    // interplay of the two.
    case 7: o.rel_tol = 1e-10; o.max_evaluations = 15; break;
    default: break;
    }
    return o;
}

// The dense part runs eight option sets point by point and four of them, 0, 1, 2 and 6, also in
// batches, which is 12 lines per entry, function, point and method, 1080 in all. The sparse
// Jacobians add 168 lines and the sparse Hessians 84.
std::vector<std::string> extended_grid()
{
    std::vector<std::string> lines;
    for (int entry = 0; entry < 5; ++entry)
        for (std::size_t fi = 0; fi < sizeof x_functions / sizeof *x_functions; ++fi)
            for (std::size_t xi = 0; xi < sizeof x_points / sizeof *x_points; ++xi)
                for (int method = 0; method < 3; ++method)
                    for (int k = 0; k < x_option_sets; ++k)
                        for (int path = 0; path < 2; ++path) {
                            if (path == 1 && k >= 3 && k != 6)
                                continue;  /* the batch path: defaults, bounds, scales, a direction */
                            const bool scalar = entry == 1 || entry == 2 || entry == 3;
                            XCall c{x_functions[fi], 5, 2, scalar ? 1u : 2u, 0};
                            // Exactly one of the two callbacks is set: the point form here,
                            // replaced as a whole by the batch form when path is 1. Both share the
                            // same XCall, so the count is found in one place afterwards.
                            kvt_multifunction f = {x_point, nullptr, 5, c.want, &c};
                            if (path)
                                f = kvt_multifunction{nullptr, x_batch, 5, c.want, &c};
                            const double *x = x_points[xi];
                            // Declared in the loop body next to the options that point into them,
                            // so they last through the library call below.
                            double lo[5], hi[5];
                            const kvt_deriv_options o = x_options(k, method, x, lo, hi);
                            // 25 doubles hold the largest result, the 5 x 5 Hessian. The Jacobian
                            // uses 10 of them, two rows of five.
                            double value[25], err[25];
                            std::vector<double> work;
                            std::size_t count = 0;
                            int status = -1;
                            switch (entry) {
                            case 0:
                                work.resize(kvt_deriv_jacobian_work_size(&f, &o));
                                count = 10;
                                status = kvt_deriv_jacobian(&f, x, &o, value, err, work.data(), work.size());
                                break;
                            case 1:
                                work.resize(kvt_deriv_gradient_work_size(&f, &o));
                                count = 5;
                                status = kvt_deriv_gradient(&f, x, &o, value, err, work.data(), work.size());
                                break;
                            case 2:
                                work.resize(kvt_deriv_hessian_work_size(&f, &o));
                                count = 25;
                                status = kvt_deriv_hessian(&f, x, &o, value, err, work.data(), work.size());
                                break;
                            case 3:
                                work.resize(kvt_deriv_hessian_diagonal_work_size(&f, &o));
                                count = 5;
                                status = kvt_deriv_hessian_diagonal(&f, x, &o, value, err, work.data(), work.size());
                                break;
                            default:
                                work.resize(kvt_deriv_directional_work_size(&f, &o));
                                count = 2;
                                status = kvt_deriv_directional(&f, x, x_v, &o, value, err, work.data(), work.size());
                                break;
                            }
                            std::ostringstream line;
                            line << "x " << entry << ' ' << fi << ' ' << xi << ' ' << method << ' ' << k << ' '
                                 << path << ' ' << status << ' ' << c.points;
                            for (std::size_t i = 0; i < count; ++i)
                                line << ' ' << hex(value[i]) << ',' << hex(err[i]);
                            lines.push_back(line.str());
                        }

    // Sparse: 6 variables, 4 values, f_i = sum over row i's columns of
    // c_k sin(x_k) + x_k^2 (k + 1), on an irregular pattern.
    const std::size_t rs[5] = {0, 3, 5, 8, 10}, cs[10] = {0, 1, 3, 1, 2, 3, 4, 5, 0, 5};
    // Only a lambda without captures converts to a plain function pointer, so it can't use rs and
    // cs from outside and repeats them. The two copies must agree: the library differentiates only
    // where rs and cs say the function depends on a variable.
    auto sparse_f = [](const double *x, double *fx) {
        const std::size_t rs_[5] = {0, 3, 5, 8, 10}, cs_[10] = {0, 1, 3, 1, 2, 3, 4, 5, 0, 5};
        for (std::size_t i = 0; i < 4; ++i) {
            double s = 0;
            for (std::size_t q = rs_[i]; q < rs_[i + 1]; ++q) {
                const double xk = x[cs_[q]];
                // The weight of the sine depends on the column and that of the square on the row.
                // Row 2 at column 4 is 5 sin(x4) + 3 x4^2, so equal columns in different rows
                // still have different derivatives, and a mix-up of rows would show.
                const double w = static_cast<double>(cs_[q] + 1);
                s = s + (std::sin(xk) * w + (xk * xk) * static_cast<double>(i + 1));
            }
            fx[i] = s;
        }
    };
    // Serves both the sparse Jacobians and the sparse Hessians. The callbacks are static members
    // because the library takes plain function pointers. Here g writes exactly m values, so unlike
    // in XCall there is no intermediate array, and m must match what g writes.
    struct SCall {
        void (*g)(const double *, double *);
        std::size_t n, m;
        long points;
        static void one(const double *x, double *fx, void *p)
        {
            SCall *c = static_cast<SCall *>(p);
            ++c->points;
            c->g(x, fx);
        }
        static void many(std::size_t count, const double *x, double *fx, void *p)
        {
            SCall *c = static_cast<SCall *>(p);
            for (std::size_t k = 0; k < count; ++k) {
                ++c->points;
                // Steps by n inputs and m outputs per point. In the Hessian part m is 1, so the
                // results there are simply consecutive.
                c->g(x + k * c->n, fx + k * c->m);
            }
        }
    };
    // Both points are used again for the sparse Hessians below, with the same room and scale
    // tables; changing them alters the "y" and the "z" lines.
    const double sx[2][6] = {{0.5, -1.0, 2.0, 0.25, 3.0, -0.5}, {0.0, 1e3, -1e-3, 1.0, 0.0, 7.0}};
    const double s_room_lo[6] = {0.0, 1.0, 0x1p-22, 0.5, 0.0, 0x1p-12}, s_room_hi[6] = {1.0, 0.0, 0x1p-22, 0.0, 2.0, 0.0};
    const double s_scales[6] = {1e-2, 1.0, 1e2, 0.0, 0x1p-20, 4.0};
    for (std::size_t xi = 0; xi < 2; ++xi)
        for (int method = 0; method < 3; ++method)
            for (int k = 0; k < 7; ++k)
                for (int path = 0; path < 2; ++path)
                    for (int grouped = 0; grouped < 2; ++grouped) {
                        // The unary plus forces the conversion of the lambda to a function
                        // pointer.
                        SCall c{+sparse_f, 6, 4, 0};
                        const kvt_multifunction f = {path ? nullptr : SCall::one, path ? SCall::many : nullptr, 6, 4, &c};
                        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                        o.method = method;
                        double lo[6], hi[6];
                        for (int j = 0; j < 6; ++j) {
                            lo[j] = sx[xi][j] - s_room_lo[j];
                            hi[j] = sx[xi][j] + s_room_hi[j];
                        }
                        // A numbering of its own, not that of x_options(): here set 2 is bounds
                        // with a direction of -1, and set 6 an absolute tolerance. Set 0 keeps the
                        // defaults. The Hessian loop further down repeats this switch and must be
                        // kept in step for k to mean the same.
                        switch (k) {
                        case 1: o.lower_bounds = lo; o.upper_bounds = hi; break;
                        case 2: o.lower_bounds = lo; o.upper_bounds = hi; o.direction = -1; break;
                        case 3: o.direction = -1; break;
                        case 4: o.scales = s_scales; o.direction = 1; break;
                        case 5: o.step = 3e-3; break;
                        case 6: o.abs_tol = 1e-9; break;
                        default: break;
                        }
                        std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&f, rs, cs, &o));
                        double v[10], e[10];
                        int status;
                        // The grouped variant computes the groups first and passes them in, while
                        // the other one leaves the grouping to the library. The two are separate
                        // lines, each compared with its own reference; nothing here compares one
                        // with the other.
                        if (grouped) {
                            std::size_t g[6], groups = 0;
                            std::vector<double> gw(kvt_deriv_sparse_group_work_size(6, 4, rs));
                            kvt_deriv_sparse_group(6, 4, rs, cs, g, &groups, gw.data(), gw.size());
                            status = kvt_deriv_sparse_jacobian_grouped(&f, sx[xi], &o, rs, cs, g, groups, v, e,
                                                                       work.data(), work.size());
                        } else {
                            status = kvt_deriv_sparse_jacobian(&f, sx[xi], &o, rs, cs, v, e, work.data(), work.size());
                        }
                        std::ostringstream line;
                        line << "y 0 " << xi << ' ' << method << ' ' << k << ' ' << path << ' ' << grouped << ' '
                             << status << ' ' << c.points;
                        for (std::size_t q = 0; q < 10; ++q)
                            line << ' ' << hex(v[q]) << ',' << hex(e[q]);
                        lines.push_back(line.str());
                    }
    // Sparse Hessians of sum_i x_i x_{i+1} c_i + sin(x_i) x_i^2 + x_0^2 x_5,
    // a pattern of the band and the corner.
    const std::size_t hrs[7] = {0, 3, 6, 9, 12, 15, 18},
                      hcs[18] = {0, 1, 5, 0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5, 0, 4, 5};
    // The last term x_0^2 x_5 couples the first and the last variable, which is why the pattern
    // has the corner entries (0, 5) and (5, 0) besides the band. Each of the six rows lists three
    // columns, 18 in all. No captures here either, so that it converts to a function pointer.
    auto hess_f = [](const double *x, double *fx) {
        double s = 0;
        for (std::size_t i = 0; i < 6; ++i) {
            if (i + 1 < 6)
                s = s + x[i] * x[i + 1] * static_cast<double>(i + 1);
            s = s + std::sin(x[i]) * (x[i] * x[i]);
        }
        fx[0] = s + x[0] * x[0] * x[5];
    };
    for (std::size_t xi = 0; xi < 2; ++xi)
        for (int method = 0; method < 3; ++method)
            for (int k = 0; k < 7; ++k)
                for (int path = 0; path < 2; ++path) {
                    SCall c{+hess_f, 6, 1, 0};
                    const kvt_multifunction f = {path ? nullptr : SCall::one, path ? SCall::many : nullptr, 6, 1, &c};
                    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                    o.method = method;
                    double lo[6], hi[6];
                    for (int j = 0; j < 6; ++j) {
                        lo[j] = sx[xi][j] - s_room_lo[j];
                        hi[j] = sx[xi][j] + s_room_hi[j];
                    }
                    switch (k) {
                    case 1: o.lower_bounds = lo; o.upper_bounds = hi; break;
                    case 2: o.lower_bounds = lo; o.upper_bounds = hi; o.direction = -1; break;
                    case 3: o.direction = -1; break;
                    case 4: o.scales = s_scales; o.direction = 1; break;
                    case 5: o.step = 3e-3; break;
                    case 6: o.abs_tol = 1e-9; break;
                    default: break;
                    }
                    std::vector<double> work(kvt_deriv_sparse_hessian_work_size(&f, hrs, hcs, &o));
                    double v[18], e[18];
                    const int status = kvt_deriv_sparse_hessian(&f, sx[xi], &o, hrs, hcs, v, e, work.data(), work.size());
                    std::ostringstream line;
                    line << "z 0 " << xi << ' ' << method << ' ' << k << ' ' << path << ' ' << status << ' ' << c.points;
                    for (std::size_t q = 0; q < 18; ++q)
                        line << ' ' << hex(v[q]) << ',' << hex(e[q]);
                    lines.push_back(line.str());
                }
    return lines;
}

// KVT_DERIV_METHOD_AUTO on the multivariate grid's functions: the Jacobian
// and the gradient, with and without per-variable bounds, three calls in a
// row with one state at points moving by 2^-10 each (the state's paths:
// fresh, then the kept steps): "a entry function x bounded call status
// evaluations value,abserr ... state values".
std::vector<std::string> auto_grid()
{
    std::vector<std::string> lines;
    for (int entry = 0; entry < 2; ++entry)
        for (std::size_t fi = 0; fi < sizeof mv_functions / sizeof *mv_functions; ++fi)
            for (std::size_t xi = 0; xi < sizeof mv_points / sizeof *mv_points; ++xi)
                for (int bounded = 0; bounded < 2; ++bounded) {
                    // Storage that the state only points to, owned here and zeroed for a fresh
                    // start. It has to stay outside the call loop: declared inside, each call
                    // would be a first call and the kept steps would not be exercised.
                    double kept[12] = {0};
                    kvt_deriv_state state = {3, kept};
                    for (int call = 0; call < 3; ++call) {
                        MvCall c{mv_functions[fi], entry == 1 ? 1u : 2u, 0};
                        const kvt_multifunction f = {mv_counted, nullptr, 3, c.m, &c};
                        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                        o.method = KVT_DERIV_METHOD_AUTO;
                        o.state = &state;
                        if (bounded) {
                            o.lower_bounds = mv_lower;
                            o.upper_bounds = mv_upper;
                        }
                        double x[3];
                        for (int j = 0; j < 3; ++j) {
                            // The offset is a power of two, so call * 2^-10 is exact: 0,
                            // 0.0009765625 and 0.001953125. Call 0 uses the table's point
                            // unchanged.
                            const double moved = mv_points[xi][j] + call * 0x1p-10;
                            // A move that would leave the box is not made, for that coordinate
                            // alone. At the third point with bounds, x0 = 0.5 is on its upper
                            // bound and stays there through all three calls. Coordinates outside
                            // the box from the start, as in the fourth point, also keep their
                            // table value.
                            const bool inside = !bounded || (moved >= mv_lower[j] && moved <= mv_upper[j]);
                            x[j] = inside ? moved : mv_points[xi][j];
                        }
                        double value[6], err[6], work[4096];
                        const std::size_t need = entry == 0 ? kvt_deriv_jacobian_work_size(&f, &o)
                                                            : kvt_deriv_gradient_work_size(&f, &o);
                        if (need > sizeof work / sizeof *work)
                            std::abort();
                        const int status = entry == 0 ? kvt_deriv_jacobian(&f, x, &o, value, err, work, need)
                                                      : kvt_deriv_gradient(&f, x, &o, value, err, work, need);
                        std::ostringstream line;
                        line << "a " << entry << ' ' << fi << ' ' << xi << ' ' << bounded << ' ' << call << ' '
                             << status << ' ' << c.n;
                        for (std::size_t i = 0; i < (entry == 0 ? 6u : 3u); ++i)
                            line << ' ' << hex(value[i]) << ',' << hex(err[i]);
                        // Writes all twelve stored doubles after each call, so a change in what
                        // the library keeps shows up even when the derivatives come out the same.
                        line << " state";
                        for (double k : kept)
                            line << ' ' << hex(k);
                        lines.push_back(line.str());
                    }
                }
    return lines;
}

// Prints both lines in full: the multivariate reference mixes several line kinds with different
// fields, so there is no one format to parse.
void explain_multivariate(const std::string &got, const std::string &want)
{
    std::printf("multivariate:\n  got  %s\n  want %s\n", got.c_str(), want.c_str());
}

std::vector<std::string> adaptive_batch_grid()
{
    const std::size_t nx = sizeof axs / sizeof *axs;
    // Sized in advance because the lines are not produced in order: one batch covers all abscissae
    // for one set of options, whereas adaptive_grid() finishes all options for one abscissa first.
    // The literals are the lengths of orders, directions, bounds, budgets and tolerances.
    std::vector<std::string> lines(sizeof functions / sizeof *functions * nx * 5 * 3 * 3 * 2 * 2);
    // Counts option sets over all functions and is never reset. As each function has exactly 180
    // of them, combo % 180 is the set's rank within its function.
    std::size_t combo = 0;
    for (std::size_t fi = 0; fi < sizeof functions / sizeof *functions; ++fi)
        for (int order : orders)
            for (int direction : directions)
                for (std::size_t bi = 0; bi < sizeof bounds / sizeof *bounds; ++bi)
                    for (int budget : budgets)
                        for (double tol : tolerances) {
                            kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                            o.order = order;
                            o.direction = direction;
                            o.lower = bounds[bi].lower;
                            o.upper = bounds[bi].upper;
                            o.max_evaluations = budget;
                            o.rel_tol = tol;
                            BatchCall c{functions[fi]};
                            const kvt_batch_function f = {batch_counted, &c};
                            std::vector<double> work(kvt_deriv_adaptive_batch_work_size(nx, &o)), r(nx), a(nx);
                            std::vector<int> st(nx);
                            kvt_deriv_adaptive_batch(&f, nx, axs, &o, r.data(), a.data(), st.data(), work.data(),
                                                     work.size());
                            for (std::size_t xi = 0; xi < nx; ++xi) {
                                std::ostringstream line;
                                line << "a " << fi << ' ' << xi << ' ' << order << ' ' << direction << ' ' << bi
                                     << ' ' << budget << ' ' << (tol > 0) << ' ' << st[xi] << ' ' << hex(r[xi])
                                     << ' ' << hex(a[xi]);
                                /* adaptive_grid() orders x before order: place the line where it has it */
                                const std::size_t per_x = 5 * 3 * 3 * 2 * 2;
                                // For function 1, abscissa 2 and combo 185 the place is (1 * 10 +
                                // 2) * 180 + 5 = 2165. Each slot is written exactly once as long
                                // as the literals match the table lengths.
                                lines[(fi * nx + xi) * per_x + combo % per_x] = line.str();
                            }
                            ++combo;
                        }
    return lines;
}

// Compares lines with a reference whose lines carry one more field (the
// evaluations), ignoring that field.
int check_batch(const std::vector<std::string> &lines, const char *path, const char *what)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    std::vector<std::string> want;
    // Skips empty lines and lines starting with '#', then shortens the rest to the form that the
    // batch grids produce.
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#')
            want.push_back(without_last_field(l));
    // Lines are paired by position, so with unequal counts a single missing line would make
    // everything after it look wrong. Only the counts are reported then.
    if (want.size() != lines.size()) {
        std::printf("reference has %zu lines, the %s %zu\n", want.size(), what, lines.size());
        return 1;
    }
    // Counts every mismatch but prints the first 20 only: the increment sits behind &&, so it runs
    // just for lines that differ.
    int bad = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] != want[i] && ++bad <= 20)
            std::printf("%s:\n  got  %s\n  want %s\n", what, lines[i].c_str(), want[i].c_str());
    std::printf("%zu %s points, %d differ from %s\n", lines.size(), what, bad, path);
    return bad != 0;
}

// Reverses hex(): "3ff0000000000000" gives 1.0 again, bit for bit. Any NaN comes back as the same
// quiet NaN. Used only for printing differences; the comparison itself is done on the text.
double value_of(const std::string &h)
{
    if (h == "nan")
        return qnan;
    const std::uint64_t u = std::strtoull(h.c_str(), nullptr, 16);
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// The complex-step grid: "z function x options status result abserr
// evaluations".  The functions use the complex arithmetic of the C++
// library (its division and multiplication are libgcc's, its exp, sin, log
// and sqrt the C library's); the target compiles them without contraction.
using cplx = std::complex<double>;
cplx z_cubic(cplx z) { return (z * z - 2.0) * z; }
cplx z_exp(cplx z) { return std::exp(z); }
cplx z_sin(cplx z) { return std::sin(z); }
cplx z_log(cplx z) { return std::log(z); }
cplx z_recip(cplx z) { return 1.0 / z; }
cplx z_sqrt(cplx z) { return std::sqrt(z); }
cplx z_target(cplx z)
{
    const cplx c = std::cos(z), s = std::sin(z);
    return std::exp(z) / (c * c * c + s * s * s);
}
// std::abs returns a real number, so the complex result has an imaginary part of exactly zero, and
// that part is what a complex step reads the derivative from.
cplx z_modulus(cplx z) { return std::abs(z); }  // not analytic: a confident 0
cplx z_five(cplx) { return 5.0; }
// Complex numbers have no order, so the test looks at the real part alone. At x = 1 an imaginary
// step stays on the finite side, unlike a real step to the right in f_nanright.
cplx z_nan(cplx z) { return z.real() > 1 ? cplx(qnan, 0.0) : z * z; }
cplx z_tiny(cplx z) { return z * z * 0x1p-1030; }
cplx z_huge(cplx z) { return z * 1e300; }

// The index is the function field of the complex-step lines. With 12 functions, 12 abscissae and 6
// option sets the grid has 864 lines.
cplx (*const complex_functions[])(cplx) = {
    z_cubic, z_exp, z_sin, z_log, z_recip, z_sqrt, z_target, z_modulus, z_five, z_nan, z_tiny, z_huge,
};
// A table of its own, so an x index in a complex-step line must not be looked up in xs or axs.
// explain_complex() uses this one.
const double zxs[] = {0.0, -0.0, 1e-300, 0.1, 1.0, -1.0, 3.0, 28.0, -100.0, 1e6, 1e300, qnan};

struct ComplexCall {
    cplx (*g)(cplx);
    int n;
};
void complex_counted(const kvt_complex *z, kvt_complex *fz, void *p)
{
    ComplexCall *c = static_cast<ComplexCall *>(p);
    ++c->n;
    *fz = c->g(*z);
}

std::vector<kvt_deriv_options> complex_options()
{
    // All six start as copies of the defaults and set 0 stays that way. Each of the others changes
    // a single field, so a difference confined to one option index points at that field.
    std::vector<kvt_deriv_options> v(6, kvt_deriv_options(KVT_DERIV_OPTIONS_INIT));
    v[1].step = 1e-8;
    v[2].scale = 1e6;
    v[3].rel_tol = 1e-15;
    // With a lower bound of 0 the abscissae -1 and -100 lie outside the domain, so the status and
    // values given for such points are covered as well.
    v[4].lower = 0.0;
    v[5].scale = 1e-300;
    return v;
}

std::vector<std::string> complex_grid()
{
    std::vector<std::string> lines;
    const std::vector<kvt_deriv_options> opts = complex_options();
    for (std::size_t fi = 0; fi < sizeof complex_functions / sizeof *complex_functions; ++fi)
        for (std::size_t xi = 0; xi < sizeof zxs / sizeof *zxs; ++xi)
            for (std::size_t oi = 0; oi < opts.size(); ++oi) {
                // A new counter for each line, so the last field is the number of complex
                // evaluations of this one call.
                ComplexCall c{complex_functions[fi], 0};
                const kvt_complex_function f = {complex_counted, &c};
                double r, a;
                const int status = kvt_deriv_complex_step(&f, zxs[xi], &opts[oi], &r, &a);
                std::ostringstream line;
                line << "z " << fi << ' ' << xi << ' ' << oi << ' ' << status << ' ' << hex(r) << ' ' << hex(a)
                     << ' ' << c.n;
                lines.push_back(line.str());
            }
    return lines;
}

void explain_complex(const std::string &got, const std::string &want)
{
    std::istringstream g(got), w(want);
    std::string tag, r, a, rw, aw;
    std::size_t fi, xi, oi;
    int status, n, statusw, nw;
    // Reads the fields in the order in which complex_grid() writes them; a change of the line
    // format has to be made in both places. Results stay strings here, since they are bit patterns
    // and not decimal numbers.
    g >> tag >> fi >> xi >> oi >> status >> r >> a >> n;
    // Overwrites the indices read from the other line. check() pairs lines by position, so they
    // normally hold the same indices, and those of the reference are the ones used for the
    // message.
    w >> tag >> fi >> xi >> oi >> statusw >> rw >> aw >> nw;
    std::printf("complex step f%zu x=%a options %zu: got %d %a %a (%d evals), want %d %a %a (%d evals)\n", fi,
                zxs[xi], oi, status, value_of(r), value_of(a), n, statusw, value_of(rw), value_of(aw), nw);
}


// Prints how a differing fixed-rule line differs, in %a.
void explain_fixed(const std::string &got, const std::string &want)
{
    std::istringstream g(got), w(want);
    char e;
    std::size_t fi, xi, hi;
    std::string r, a, rw, aw;
    int n, nw;
    // The rule is read as a single character, not a word, to match the name field of entries[].
    // The indices are then looked up in xs and hs, which must be the tables the lines were made
    // with.
    g >> e >> fi >> xi >> hi >> r >> a >> n;
    w >> e >> fi >> xi >> hi >> rw >> aw >> nw;
    // %a prints a double exactly, in hexadecimal with a binary exponent, so two values that differ
    // only in the last bit look different, which a short decimal form could hide.
    std::printf("%c f%zu x=%a h=%a: got %a %a (%d evals), want %a %a (%d evals)\n", e, fi, xs[xi], hs[hi],
                value_of(r), value_of(a), n, value_of(rw), value_of(aw), nw);
}

// The same for an adaptive line.
void explain_adaptive(const std::string &got, const std::string &want)
{
    std::istringstream g(got), w(want);
    std::string tag, r, a, rw, aw;
    std::size_t fi, xi, bi;
    int order, direction, budget, tol, status, n, statusw, nw;
    // Twelve fields, in the order adaptive_grid() writes them. tol is the 0 or 1 flag and not the
    // tolerance, and bi is an index into bounds[].
    g >> tag >> fi >> xi >> order >> direction >> bi >> budget >> tol >> status >> r >> a >> n;
    w >> tag >> fi >> xi >> order >> direction >> bi >> budget >> tol >> statusw >> rw >> aw >> nw;
    std::printf("adaptive f%zu x=%a order %d direction %d bounds %zu budget %d tol %d: got %d %a %a (%d evals), "
                "want %d %a %a (%d evals)\n",
                fi, axs[xi], order, direction, bi, budget, tol, status, value_of(r), value_of(a), n, statusw,
                value_of(rw), value_of(aw), nw);
}

// Compares the lines with the reference file (comments skipped), explaining
// the first 50 differences.  0: identical, 1: differences, 2: unreadable.
int check(const std::vector<std::string> &lines, const char *path, const char *what,
          void (*explain)(const std::string &, const std::string &))
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    std::vector<std::string> want;
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#')
            want.push_back(l);
    // Stops here on unequal counts, before any call to explain, since line i of one list would no
    // longer stand for the same case as line i of the other.
    if (want.size() != lines.size()) {
        std::printf("reference has %zu lines, the %s %zu\n", want.size(), what, lines.size());
        return 1;
    }
    // The increment runs only for a mismatch, so bad ends as the full number of differences
    // although explain is called for the first 50 at most.
    int bad = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] != want[i] && ++bad <= 50)
            explain(lines[i], want[i]);
    std::printf("%zu %s points, %d differ from %s\n", lines.size(), what, bad, path);
    return bad != 0;
}

} // namespace

// Picks the mode by the exact argument count and text. Printing modes return 0, checking modes the
// result of the check: 0 identical, 1 different, 2 unreadable. A printed grid can be saved and
// used directly as a reference file, as both go through the same line functions.
int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--adaptive") == 0) {
        for (const std::string &l : adaptive_grid())
            std::puts(l.c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check-adaptive") == 0)
        return check(adaptive_grid(), argv[2], "adaptive grid", explain_adaptive);
    if (argc == 4 && std::strcmp(argv[1], "--check-batch") == 0) {
        // Both checks run even if the first one fails, so one call reports on both references.
        const int a = check_batch(batch_grid(), argv[2], "batch grid");
        const int b = check_batch(adaptive_batch_grid(), argv[3], "adaptive batch grid");
        // The larger code wins: an unreadable file (2) outranks a difference (1), which outranks
        // success (0).
        return a > b ? a : b;
    }
    if (argc == 2 && std::strcmp(argv[1], "--multivariate") == 0) {
        // The five sections are printed in the order in which --check-multivariate appends them
        // below. The comparison is by position, so a new section needs the same place in both.
        for (const std::string &l : multivariate_grid())
            std::puts(l.c_str());
        for (const std::string &l : check_grid())
            std::puts(l.c_str());
        for (const std::string &l : sparse_grid())
            std::puts(l.c_str());
        for (const std::string &l : extended_grid())
            std::puts(l.c_str());
        for (const std::string &l : auto_grid())
            std::puts(l.c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check-multivariate") == 0) {
        // Joins all sections into one list, 2196 lines in total, because the single reference file
        // holds them one after another: 480 dense, 48 from the checker, 144 sparse, 1332 extended
        // and 192 with a state.
        std::vector<std::string> lines = multivariate_grid();
        for (const std::string &l : check_grid())
            lines.push_back(l);
        for (const std::string &l : sparse_grid())
            lines.push_back(l);
        for (const std::string &l : extended_grid())
            lines.push_back(l);
        for (const std::string &l : auto_grid())
            lines.push_back(l);
        return check(lines, argv[2], "multivariate grid", explain_multivariate);
    }
    if (argc == 2 && std::strcmp(argv[1], "--sparse") == 0) {
        for (const std::string &l : sparse_new_grid())
            std::puts(l.c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check-sparse") == 0)
        return check(sparse_new_grid(), argv[2], "sparse grid", explain_sparse);
    if (argc == 2 && std::strcmp(argv[1], "--complex-step") == 0) {
        for (const std::string &l : complex_grid())
            std::puts(l.c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check-complex-step") == 0)
        return check(complex_grid(), argv[2], "complex-step grid", explain_complex);
    if (argc == 1) {
        for (const std::string &l : grid())
            std::puts(l.c_str());
        return 0;
    }
    // All other modes have returned by now, so what remains is either --check with its file or a
    // command line that matches nothing. The latter ends with 2, the code also used for an
    // unreadable reference, and not with 1, which stands for a real difference.
    if (argc != 3 || std::strcmp(argv[1], "--check") != 0) {
        std::fprintf(stderr,
                     "usage: %s [--check REFERENCE | --adaptive | --check-adaptive REFERENCE | --complex-step | "
                     "--check-complex-step REFERENCE | --multivariate | --check-multivariate REFERENCE]\n",
                     argv[0]);
        return 2;
    }
    return check(grid(), argv[2], "grid", explain_fixed);
}

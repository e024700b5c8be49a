// SPDX-License-Identifier: MIT
// Ipopt on bound-constrained problems of n = 1000 variables with kvt's
// derivatives: chained Rosenbrock (x_i in [-5, 0.8] for odd i), a minimal
// surface over an obstacle (32 x 32 interior grid, u >= 0.25 on a central
// square, u = 0 on the boundary) and Luksan-Vlcek 1 (chained Rosenbrock
// with n - 2 equality constraints, x in [-5, 1]: its solution x = 1 sits on
// the bounds).  Variants:
//   exact g, kvt H CENTRAL    the Lagrangian's Hessian from its gradient,
//                             colouring reused (lower triangle)
//   exact g, kvt H FORWARD    the same, the gradient at x reused (options.fx)
//   kvt g CENTRAL, L-BFGS     the gradient from values (kvt_deriv_gradient),
//                             constraints' Jacobian from values
//   kvt g ADAPTIVE, L-BFGS    the same by the adaptive method
//   exact g, L-BFGS           the reference without kvt
// Per run: Ipopt's return status (an abort is a negative status, e.g. -13
// Invalid_Number_Detected), iterations, objective, derivative calls that
// returned EINVAL or EDOMAIN (the first one's entry on stderr), seconds;
// with Ipopt's default bound relaxation and without it.
//
//   kvt_bench_ipopt
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <IpIpoptApplication.hpp>
#include <IpSolveStatistics.hpp>
#include <IpTNLP.hpp>

#include <kvt_deriv.h>

using Ipopt::Index;
using Ipopt::Number;

namespace {

// The order matters: main indexes its names array with these values.
enum Kind { ROSENBROCK, SURFACE, LV1 };
// The order must match variant_names, which is indexed with these values.
enum Variant { H_CENTRAL, H_FORWARD, G_CENTRAL, G_ADAPTIVE, EXACT_LBFGS };
const char *variant_names[] = {"exact g, kvt H CENTRAL", "exact g, kvt H FORWARD (g(x) reused)",
                               "kvt g CENTRAL, L-BFGS", "kvt g ADAPTIVE, L-BFGS", "exact g, L-BFGS"};

const std::size_t K = 32;  // the surface's interior side

// Both patterns are compressed rows: row i of the Jacobian has its columns in jcol[jrow[i]] up to
// jcol[jrow[i + 1] - 1], and hrow and hcol work the same way. Position p in jcol or hcol is also
// the position of that entry in the values array exchanged with Ipopt. Without constraints m is 0,
// jrow is {0} and jcol is empty.
struct Problem {
    Kind kind;
    std::size_t n, m;
    std::vector<double> lo, hi, x0;
    std::vector<std::size_t> jrow, jcol;  // the constraints' pattern
    std::vector<std::size_t> hrow, hcol;  // the Lagrangian Hessian's lower triangle
};

// The objective. SURFACE has its own sum over grid cells; ROSENBROCK and LV1 share the chained sum
// below and differ only in bounds and constraints.
double f_of(const Problem &P, const double *x)
{
    double f = 0;
    if (P.kind == SURFACE) {
        const double h = 1.0 / static_cast<double>(K + 1);
        // The indices are signed so that -1 and K can name boundary points, where u is 0 and no
        // variable exists.
        auto u = [&](long r, long c) -> double {
            if (r < 0 || c < 0 || r >= static_cast<long>(K) || c >= static_cast<long>(K))
                return 0.0;
            return x[static_cast<std::size_t>(r) * K + static_cast<std::size_t>(c)];
        };
        // Starting at -1 includes the cells that touch the upper and left boundary, giving 33 * 33
        // = 1089 cells of side h = 1/33. A flat u = 0 then has area 1089 * h^2 = 1.
        for (long r = -1; r < static_cast<long>(K); ++r)
            for (long c = -1; c < static_cast<long>(K); ++c) {
                const double dx = (u(r, c + 1) - u(r, c)) / h, dy = (u(r + 1, c) - u(r, c)) / h;
                f += h * h * std::sqrt(1.0 + dx * dx + dy * dy);
            }
        return f;
    }
    for (std::size_t i = 0; i + 1 < P.n; ++i) {
        const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
        f += 100 * a * a + b * b;
    }
    return f;
}
// The analytic gradient of f_of, so its cells and terms must stay in step with that function: the
// Hessian variants difference this one while Ipopt takes its objective from f_of.
void g_of(const Problem &P, const double *x, double *g)
{
    for (std::size_t i = 0; i < P.n; ++i)
        g[i] = 0;
    if (P.kind == SURFACE) {
        const double h = 1.0 / static_cast<double>(K + 1);
        // The variable's index, or -1 for a boundary point. Boundary points count as 0 in the
        // differences but receive no derivative, hence the sign tests on a, b and d below.
        auto at = [&](long r, long c) -> long {
            return (r < 0 || c < 0 || r >= static_cast<long>(K) || c >= static_cast<long>(K))
                       ? -1
                       : r * static_cast<long>(K) + c;
        };
        for (long r = -1; r < static_cast<long>(K); ++r)
            for (long c = -1; c < static_cast<long>(K); ++c) {
                const long a = at(r, c), b = at(r, c + 1), d = at(r + 1, c);
                const double ua = a < 0 ? 0 : x[a], ub = b < 0 ? 0 : x[b], ud = d < 0 ? 0 : x[d];
                const double dx = (ub - ua) / h, dy = (ud - ua) / h;
                const double s = h / std::sqrt(1.0 + dx * dx + dy * dy);  // h^2 / h
                if (a >= 0)
                    g[a] -= (dx + dy) * s;
                if (b >= 0)
                    g[b] += dx * s;
                if (d >= 0)
                    g[d] += dy * s;
            }
        return;
    }
    for (std::size_t i = 0; i + 1 < P.n; ++i) {
        const double a = x[i + 1] - x[i] * x[i];
        g[i] += -400 * x[i] * a - 2 * (1 - x[i]);
        g[i + 1] += 200 * a;
    }
}
// Luksan-Vlcek 1's constraints, c_i for i = 0 .. n - 3.
void c_of(const Problem &P, const double *x, double *c)
{
    // The last i is n - 3, so x[i + 2] stays in range and c needs n - 2 entries. At a = b = d = 1
    // the value is 3 + 2 - 5 + 0 + 4 - 1 - 3 = 0, so x = 1 is feasible.
    for (std::size_t i = 0; i + 2 < P.n; ++i) {
        const double a = x[i], b = x[i + 1], d = x[i + 2];
        c[i] = 3 * b * b * b + 2 * d - 5 + std::sin(b - d) * std::sin(b + d) + 4 * b - a * std::exp(a - b) - 3;
    }
}
// Adds to out without clearing it, because lag_tramp has already put the scaled objective gradient
// there. The product is formed term by term, so no Jacobian is stored.
void c_jac(const Problem &P, const double *x, const double *lambda, double *out)  // J^T lambda added to out
{
    for (std::size_t i = 0; i + 2 < P.n; ++i) {
        const double a = x[i], b = x[i + 1], d = x[i + 2], l = lambda[i];
        const double e = std::exp(a - b);
        // The derivative of -a * exp(a - b) with respect to a; with respect to b the same term
        // gives the + a * e on the next line. At a = b = 1 and l = 1 this adds -2.
        out[i] += l * (-e - a * e);
        out[i + 1] += l * (9 * b * b + std::cos(b - d) * std::sin(b + d) + std::sin(b - d) * std::cos(b + d) + 4 + a * e);
        out[i + 2] += l * (2 - std::cos(b - d) * std::sin(b + d) + std::sin(b - d) * std::cos(b + d));
    }
}

Problem make(Kind kind)
{
    // m starts at 0 and only LV1 changes it below, which has to happen before the constraint
    // pattern is built from it.
    Problem P{kind, kind == SURFACE ? K * K : 1000, 0, {}, {}, {}, {}, {}, {}, {}};
    const std::size_t n = P.n;
    P.lo.assign(n, -5);
    P.hi.assign(n, 5);
    P.x0.assign(n, 0);
    if (kind == ROSENBROCK)
        for (std::size_t i = 0; i < n; ++i) {
            // The cap of 0.8 on odd variables cuts off the unconstrained minimum at x = 1, so
            // bounds are active at the solution. The start of 0.5 respects it.
            if (i % 2)
                P.hi[i] = 0.8;
            P.x0[i] = i % 2 ? 0.5 : -1.2;
        }
    if (kind == LV1) {
        P.m = n - 2;
        for (std::size_t i = 0; i < n; ++i) {
            P.hi[i] = 1;
            P.x0[i] = i % 2 ? 0.5 : -1.2;
        }
    }
    if (kind == SURFACE)
        for (std::size_t r = 0; r < K; ++r)
            for (std::size_t c = 0; c < K; ++c) {
                // With K = 32 the obstacle covers rows and columns 8 to 23, that is 256 points.
                // They start at 0.5, above their lower bound of 0.25.
                const bool centre = r >= K / 4 && r < 3 * K / 4 && c >= K / 4 && c < 3 * K / 4;
                P.lo[r * K + c] = centre ? 0.25 : -5;
                P.x0[r * K + c] = centre ? 0.5 : 0.1;
            }
    P.jrow.push_back(0);
    // Constraint i reads x[i], x[i + 1] and x[i + 2], so each row has three columns. For LV1 that
    // makes 3 * 998 = 2994 entries.
    for (std::size_t i = 0; i < P.m; ++i) {
        for (std::size_t j = i; j < i + 3; ++j)
            P.jcol.push_back(j);
        P.jrow.push_back(P.jcol.size());
    }
    // The Hessian's lower triangle: a band of half-width 2 (LV1), 1
    // (Rosenbrock), or the surface's 5-point stencil with its diagonal
    // neighbours (i - K + 1: a cell couples its right and lower points).
    P.hrow.push_back(0);
    // Each row lists its columns in ascending order and ends with the diagonal. On the surface, i
    // = 33 gives 1, 2, 32, 33.
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == SURFACE) {
            const std::size_t r = i / K, c = i % K;
            if (r > 0)
                P.hcol.push_back(i - K);
            if (r > 0 && c + 1 < K)
                P.hcol.push_back(i - K + 1);
            if (c > 0)
                P.hcol.push_back(i - 1);
        } else {
            const std::size_t w = kind == LV1 ? 2 : 1;
            // The test on i keeps the unsigned i - w from wrapping in the first rows. With w = 2,
            // row 1 gets {0, 1} and row 5 gets {3, 4, 5}.
            for (std::size_t j = i >= w ? i - w : 0; j < i; ++j)
                P.hcol.push_back(j);
        }
        P.hcol.push_back(i);
        P.hrow.push_back(P.hcol.size());
    }
    return P;
}

// Connects one Problem and one Variant to Ipopt. The constructor does the work that depends only
// on the patterns (colouring, grouping, sizing of work arrays), and the eval methods reuse it at
// each iterate. They also share those work arrays and the stored multipliers, so one object cannot
// serve evaluations running at the same time.
class NLP : public Ipopt::TNLP {
public:
    NLP(const Problem &p, Variant v) : P(p), V(v)
    {
        const std::size_t n = P.n;
        o_ = KVT_DERIV_OPTIONS_INIT;
        // The three records carry this object's address as their parameter, so it has to stay
        // where it was constructed for as long as they are used.
        fun_ = kvt_multifunction{&f_tramp, nullptr, n, 1, this};
        // Without constraints the output count is set to 1 rather than 0; the record is then not
        // evaluated, since each use of it depends on P.m.
        con_ = kvt_multifunction{&c_tramp, nullptr, n, P.m ? P.m : 1, this};
        lag_ = kvt_multifunction{&lag_tramp, nullptr, n, n, this};
        lambda_.assign(P.m, 0.0);
        g0_.resize(n);
        if (V == H_CENTRAL || V == H_FORWARD) {
            ho_ = o_;
            // Set before the calls below, because both the colouring and the work size are given
            // these options.
            ho_.method = V == H_CENTRAL ? KVT_DERIV_METHOD_CENTRAL : KVT_DERIV_METHOD_FORWARD;
            // Scratch for the colouring alone. What outlives this block is color_, colors_ and
            // kind_, which eval_h passes on together with the same pattern.
            std::vector<double> w(kvt_deriv_sparse_hessian_group_work_size(n, P.hrow.data()));
            color_.resize(n);
            kvt_deriv_sparse_hessian_group(n, P.hrow.data(), P.hcol.data(), &ho_, KVT_DERIV_HESSIAN_DIRECT,
                                           color_.data(), &colors_, &kind_, w.data(), w.size());
            hwork_.resize(kvt_deriv_sparse_hessian_from_gradient_grouped_work_size(&lag_, P.hrow.data(),
                                                                                   P.hcol.data(), &ho_));
        }
        if (P.m) {
            jo_ = o_;
            // Chosen for every variant with constraints: apart from G_ADAPTIVE they all,
            // EXACT_LBFGS included, take the Jacobian from central differences of c.
            jo_.method = V == G_ADAPTIVE ? KVT_DERIV_METHOD_ADAPTIVE : KVT_DERIV_METHOD_CENTRAL;
            std::vector<double> w(kvt_deriv_sparse_group_work_size(n, P.m, P.jrow.data()));
            group_.resize(n);
            kvt_deriv_sparse_group(n, P.m, P.jrow.data(), P.jcol.data(), group_.data(), &groups_, w.data(), w.size());
            jwork_.resize(kvt_deriv_sparse_jacobian_work_size(&con_, P.jrow.data(), P.jcol.data(), &jo_));
        }
        // Prepared in every variant, but eval_grad_f uses it only for G_CENTRAL and G_ADAPTIVE.
        go_ = o_;
        go_.method = V == G_ADAPTIVE ? KVT_DERIV_METHOD_ADAPTIVE : KVT_DERIV_METHOD_CENTRAL;
        lower_.assign(P.lo.begin(), P.lo.end());
        upper_.assign(P.hi.begin(), P.hi.end());
        // No bounds for kvt: f and c are defined everywhere, and Ipopt
        // evaluates slightly outside its own box (by bound_relax_factor, and
        // by rounding even with 0), where a box given to kvt is EINVAL.
        gwork_.resize(kvt_deriv_gradient_work_size(&fun_, &go_));
    }

    bool get_nlp_info(Index &n, Index &m, Index &nj, Index &nh, IndexStyleEnum &s) override
    {
        n = static_cast<Index>(P.n);
        m = static_cast<Index>(P.m);
        nj = static_cast<Index>(P.jcol.size());
        nh = static_cast<Index>(P.hcol.size());
        // Row and column indices count from 0, as they do in the stored patterns.
        s = C_STYLE;
        return true;
    }
    bool get_bounds_info(Index n, Number *xl, Number *xu, Index m, Number *gl, Number *gu) override
    {
        for (Index i = 0; i < n; ++i) {
            xl[i] = P.lo[static_cast<std::size_t>(i)];
            xu[i] = P.hi[static_cast<std::size_t>(i)];
        }
        // Equal lower and upper limits make each constraint the equation c_i = 0.
        for (Index i = 0; i < m; ++i)
            gl[i] = gu[i] = 0;
        return true;
    }
    // Fills in only x. The multiplier arrays are left alone, so the solves cannot be warm-started
    // in the multipliers through this method.
    bool get_starting_point(Index n, bool, Number *x, bool, Number *, Number *, Index, bool, Number *) override
    {
        for (Index i = 0; i < n; ++i)
            x[i] = P.x0[static_cast<std::size_t>(i)];
        return true;
    }
    bool eval_f(Index, const Number *x, bool, Number &f) override
    {
        f = f_of(P, x);
        return true;
    }
    bool eval_grad_f(Index, const Number *x, bool, Number *g) override
    {
        if (V == G_CENTRAL || V == G_ADAPTIVE) {
            const int s = kvt_deriv_gradient(&fun_, x, &go_, g, nullptr, gwork_.data(), gwork_.size());
            // Both statuses are counted, but only EINVAL is reported to Ipopt as a failed
            // evaluation. After EDOMAIN the method returns true and Ipopt gets g as it stands,
            // including entries that are not finite.
            if (s == KVT_DERIV_EDOMAIN || s == KVT_DERIV_EINVAL) {
                ++failures;
                // Must come after the increment, because note() prints only while failures is 1.
                note(x, g, s);
            }
            return s != KVT_DERIV_EINVAL;
        }
        g_of(P, x, g);
        return true;
    }
    bool eval_g(Index, const Number *x, bool, Index, Number *c) override
    {
        if (P.m)
            c_of(P, x, c);
        return true;
    }
    bool eval_jac_g(Index, const Number *x, bool, Index, Index, Index *iRow, Index *jCol, Number *values) override
    {
        // Ipopt asks for the structure with a null values array and for numbers in later calls.
        // Here p runs through jcol in storage order, so the indices line up with the values
        // written below.
        if (!values) {
            for (std::size_t i = 0; i < P.m; ++i)
                for (std::size_t p = P.jrow[i]; p < P.jrow[i + 1]; ++p) {
                    iRow[p] = static_cast<Index>(i);
                    jCol[p] = static_cast<Index>(P.jcol[p]);
                }
            return true;
        }
        if (!P.m)
            return true;
        const int s = kvt_deriv_sparse_jacobian_grouped(&con_, x, &jo_, P.jrow.data(), P.jcol.data(), group_.data(),
                                                        groups_, values, nullptr, jwork_.data(), jwork_.size());
        if (s == KVT_DERIV_EDOMAIN || s == KVT_DERIV_EINVAL) {
            ++failures;
            // The condition is written as a negated conjunction so that an x_j that is NaN is also
            // reported as outside: both comparisons are false for it.
            if (failures == 1 && s == KVT_DERIV_EINVAL)
                for (std::size_t j = 0; j < P.n; ++j)
                    if (!(x[j] >= P.lo[j] && x[j] <= P.hi[j])) {
                        std::fprintf(stderr, "jacobian EINVAL: x_%zu = %.17g outside [%g, %g]\n", j, x[j], P.lo[j],
                                     P.hi[j]);
                        break;
                    }
            if (failures == 1)
                for (std::size_t k = 0; k < P.jcol.size(); ++k)
                    if (!std::isfinite(values[k])) {
                        // values has one entry per pattern position, not per variable, so the
                        // column has to be looked up before x and the bounds can be printed.
                        const std::size_t j = P.jcol[k];
                        std::fprintf(stderr, "jacobian status %d: column %zu at x = %.17g in [%g, %g]\n", s, j, x[j],
                                     P.lo[j], P.hi[j]);
                        break;
                    }
        }
        return s != KVT_DERIV_EINVAL;
    }
    bool eval_h(Index, const Number *x, bool, Number sigma, Index, const Number *lambda, bool, Index, Index *iRow,
                Index *jCol, Number *values) override
    {
        if (!values) {
            for (std::size_t i = 0; i < P.n; ++i)
                for (std::size_t p = P.hrow[i]; p < P.hrow[i + 1]; ++p) {
                    iRow[p] = static_cast<Index>(i);
                    jCol[p] = static_cast<Index>(P.hcol[p]);
                }
            return true;
        }
        // The remaining variants run with Ipopt's limited-memory approximation, set in main, and
        // have no colouring or work array for a Hessian.
        if (!(V == H_CENTRAL || V == H_FORWARD))
            return false;
        // sigma_ and lambda_ must be stored before anything evaluates lag_tramp, both the direct
        // call below and those made through lag_. Otherwise the result would belong to the
        // Lagrangian of an earlier call.
        sigma_ = sigma;
        for (std::size_t k = 0; k < P.m; ++k)
            lambda_[k] = lambda[k];
        // A copy for this call, so that the pointer to the gradient at this x does not stay behind
        // in ho_.
        kvt_deriv_options o = ho_;
        if (V == H_FORWARD) {
            // Costs one more gradient per Hessian, which is part of the measured time. The scaled
            // gradient with the constraint terms is needed here, not that of f alone, since lag_
            // is the function being differenced.
            lag_tramp(x, g0_.data(), this);  // the Lagrangian's gradient at x, as a solver has it
            o.fx = g0_.data();
        }
        const int s = kvt_deriv_sparse_hessian_from_gradient_grouped(&lag_, x, &o, KVT_DERIV_HESSIAN_DIRECT,
                                                                     P.hrow.data(), P.hcol.data(), color_.data(),
                                                                     colors_, kind_, values, nullptr, hwork_.data(),
                                                                     hwork_.size());
        if (s == KVT_DERIV_EDOMAIN || s == KVT_DERIV_EINVAL) {
            ++failures;
            if (failures == 1)
                for (std::size_t i = 0; i < P.n; ++i)
                    for (std::size_t p = P.hrow[i]; p < P.hrow[i + 1]; ++p)
                        if (!std::isfinite(values[p])) {
                            const std::size_t j = P.hcol[p];
                            std::fprintf(stderr, "hessian status %d: (%zu, %zu), x_j = %.17g in [%g, %g]\n", s, i, j,
                                         x[j], P.lo[j], P.hi[j]);
                            // The break leaves only the inner loop; moving i to the end stops the
                            // outer one too, so a single entry is printed.
                            i = P.n;
                            break;
                        }
        }
        return s != KVT_DERIV_EINVAL;
    }
    void finalize_solution(Ipopt::SolverReturn, Index, const Number *, const Number *, const Number *, Index,
                           const Number *, const Number *, Number obj, const Ipopt::IpoptData *,
                           Ipopt::IpoptCalculatedQuantities *) override
    {
        objective = obj;
    }

    // Stays NaN in the table if Ipopt ends without calling finalize_solution.
    double objective = NAN;
    long failures = 0;  // derivative calls with EDOMAIN or EINVAL

    // The first failure: the variable whose entry is not finite, its x and
    // bounds (to stderr).
    void note(const double *x, const double *d, int s)
    {
        // The caller has already incremented the counter, so 1 means this is the first failure of
        // the whole solve, whichever derivative it came from.
        if (failures != 1)
            return;
        for (std::size_t j = 0; j < P.n; ++j)
            if (!std::isfinite(d[j])) {
                std::fprintf(stderr, "status %d: entry %zu at x = %.17g in [%g, %g]\n", s, j, x[j], P.lo[j], P.hi[j]);
                return;
            }
    }

private:
    static void f_tramp(const double *x, double *f, void *p) { *f = f_of(static_cast<NLP *>(p)->P, x); }
    static void c_tramp(const double *x, double *c, void *p) { c_of(static_cast<NLP *>(p)->P, x, c); }
    // The gradient of sigma * f + lambda^T c at x, with the factors eval_h stored last.
    // Differencing it yields the Hessian of the Lagrangian without any second derivatives written
    // by hand.
    static void lag_tramp(const double *x, double *g, void *p)
    {
        const NLP &s = *static_cast<const NLP *>(p);
        g_of(s.P, x, g);
        // The scaling must precede c_jac: sigma applies to the objective only, and the constraint
        // terms added afterwards already carry their own multipliers.
        for (std::size_t i = 0; i < s.P.n; ++i)
            g[i] *= s.sigma_;
        if (s.P.m)
            c_jac(s.P, x, s.lambda_.data(), g);
    }

    // A reference, so the problem must outlive this object. In main it is declared before the
    // pointer that owns the NLP and is therefore destroyed after it.
    const Problem &P;
    Variant V;
    kvt_deriv_options o_{}, ho_{}, jo_{}, go_{};
    kvt_multifunction fun_{}, con_{}, lag_{};
    std::vector<std::size_t> color_, group_;
    std::size_t colors_ = 0, groups_ = 0;
    int kind_ = KVT_DERIV_HESSIAN_ROWS;
    std::vector<double> hwork_, jwork_, gwork_, lambda_, g0_, lower_, upper_;
    double sigma_ = 1;
};

} // namespace

int main()
{
    std::printf("| problem | variant | bound_relax_factor | Ipopt status | iterations | objective | "
                "calls with EINVAL or EDOMAIN | seconds |\n|---|---|---|---|---|---|---|---|\n");
    // In the order of Kind.
    const char *names[] = {"chained Rosenbrock, bounds", "minimal surface, obstacle", "Luksan-Vlcek 1, bounds"};
    int aborted = 0, runs = 0;
    // Two relaxation factors, three problems and five variants make 30 solves, of which the 24
    // other than EXACT_LBFGS enter the closing count.
    for (const double relax : {1e-8, 0.0})
    for (const Kind kind : {ROSENBROCK, SURFACE, LV1}) {
        const Problem P = make(kind);
        for (const Variant v : {EXACT_LBFGS, H_CENTRAL, H_FORWARD, G_CENTRAL, G_ADAPTIVE}) {
            // Held here for the whole iteration so that objective and failures can still be read
            // after the solve. The colouring happens in this constructor and is thus outside the
            // timed part.
            Ipopt::SmartPtr<NLP> nlp = new NLP(P, v);
            Ipopt::SmartPtr<Ipopt::IpoptApplication> app = IpoptApplicationFactory();
            // Silences Ipopt's own output, and the next option its banner, so that stdout holds
            // nothing but the table.
            app->Options()->SetIntegerValue("print_level", 0);
            app->Options()->SetStringValue("sb", "yes");
            app->Options()->SetNumericValue("tol", 1e-8);
            app->Options()->SetIntegerValue("max_iter", 3000);
            // Ipopt relaxes the bounds by this factor (1e-8 by default), so
            // that its iterates may leave the box kvt was given (EINVAL):
            // with 0 they stay inside.
            app->Options()->SetNumericValue("bound_relax_factor", relax);
            if (!(v == H_CENTRAL || v == H_FORWARD))
                app->Options()->SetStringValue("hessian_approximation", "limited-memory");
            app->Initialize();
            const auto t0 = std::chrono::steady_clock::now();
            // The count of owners lives in the object itself, so this second smart pointer made
            // from the raw one shares it, and its end does not delete nlp.
            const Ipopt::ApplicationReturnStatus s = app->OptimizeTNLP(Ipopt::SmartPtr<Ipopt::TNLP>(GetRawPtr(nlp)));
            const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // The statistics object may be absent when a solve ends early; -1 marks that in the
            // table.
            const int it = Ipopt::IsValid(app->Statistics()) ? app->Statistics()->IterationCount() : -1;
            if (v != EXACT_LBFGS) {
                ++runs;
                // Only negative statuses count as aborted. Endings with a status of zero or above,
                // such as a solved problem, do not.
                aborted += static_cast<int>(s) < 0 ? 1 : 0;
            }
            std::printf("| %s | %s | %g | %d | %d | %.10e | %ld | %.2f |\n", names[kind], variant_names[v], relax,
                        static_cast<int>(s), it, nlp->objective, nlp->failures, sec);
        }
    }
    std::printf("\nkvt variants ending with a negative status: %d of %d\n", aborted, runs);
}

// SPDX-License-Identifier: MIT
// An Ipopt TNLP whose constraint Jacobian (eval_jac_g) and Lagrangian
// Hessian (eval_h) come from kvt: chained Rosenbrock, n = 1000, with
// bounds (every other variable at most 0.8, active at the solution) and
// n - 1 constraints x_k^2 + x_{k+1}^2 <= 1.8.  The Jacobian is
// kvt_deriv_sparse_jacobian_grouped on g's values, the Hessian
// kvt_deriv_sparse_hessian_from_gradient_grouped on the Lagrangian's
// gradient in the lower-triangle layout eval_h takes; both groupings are
// computed once and every work array allocated once.  The same problem
// with the exact derivatives is solved for comparison.
#include <cmath>
#include <cstdio>
#include <vector>

#include <IpIpoptApplication.hpp>
#include <IpSolveStatistics.hpp>
#include <IpTNLP.hpp>

#include <kvt_deriv.h>

using Ipopt::Index;
using Ipopt::Number;

namespace {

// The free functions below take no length and read this constant, so the arrays handed to them
// must hold N values. Loops bounded by i + 1 < N visit the N - 1 = 999 neighbouring pairs.
const Index N = 1000;

double objective(const double *x)
{
    double f = 0;
    for (Index i = 0; i + 1 < N; ++i) {
        const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
        f += 100 * a * a + b * b;
    }
    return f;
}
// A pair (i, i + 1) adds to two entries of g, so g is cleared first and then accumulated. With x_i
// = -1.2 and x_{i+1} = 0.5, a is -0.94, and the pair adds -451.2 - 4.4 = -455.6 to g[i] and -188
// to g[i + 1].
void objective_gradient(const double *x, double *g)
{
    for (Index i = 0; i < N; ++i)
        g[i] = 0;
    for (Index i = 0; i + 1 < N; ++i) {
        const double a = x[i + 1] - x[i] * x[i];
        g[i] += -400 * x[i] * a - 2 * (1 - x[i]);
        g[i + 1] += 200 * a;
    }
}
// The unnamed last parameter gives this the callback signature kvt_multifunction takes; eval_g
// calls the same function directly with nullptr there.
void constraints(const double *x, double *c, void *)
{
    for (Index k = 0; k + 1 < N; ++k)
        c[k] = x[k] * x[k] + x[k + 1] * x[k + 1];
}

class Rosenbrock : public Ipopt::TNLP {
public:
    // The order matters: the patterns and options are filled first, since the groupings and the
    // work sizes are computed from them.
    explicit Rosenbrock(bool use_kvt) : kvt_(use_kvt)
    {
        // g's pattern: row k at columns k, k + 1; the Hessian's lower
        // triangle: (i, i - 1) and (i, i).
        jrow_.push_back(0);
        // Row k fills positions 2k and 2k + 1, so jrow_ becomes {0, 2, 4, ...} with 1998 entries
        // in all. The exact branch of eval_jac_g writes to these positions directly.
        for (Index k = 0; k + 1 < N; ++k) {
            jcol_.push_back(static_cast<std::size_t>(k));
            jcol_.push_back(static_cast<std::size_t>(k + 1));
            jrow_.push_back(jcol_.size());
        }
        hrow_.push_back(0);
        // Objective term i couples x_i with x_{i+1}, and the constraints are sums of squares that
        // reach the diagonal alone, so the Hessian is tridiagonal. Row 0 has one entry and the
        // other rows two: hrow_ is {0, 1, 3, 5, ...} and ends at 1999.
        for (Index i = 0; i < N; ++i) {
            if (i > 0)
                hcol_.push_back(static_cast<std::size_t>(i - 1));
            hcol_.push_back(static_cast<std::size_t>(i));
            hrow_.push_back(hcol_.size());
        }
        jf_ = kvt_multifunction{&constraints, nullptr, N, N - 1, nullptr};
        // The callback gets this object's address and reads sigma_ and lambda_ through it, so hg_
        // is tied to the object constructed here.
        hg_ = kvt_multifunction{&lagrangian_gradient, nullptr, N, N, this};
        jo_ = KVT_DERIV_OPTIONS_INIT;
        jo_.method = KVT_DERIV_METHOD_CENTRAL;
        // This is a copy, so a later change to jo_ would not reach the Hessian's options.
        ho_ = jo_;
        // The groupings, once.
        std::vector<double> w(kvt_deriv_sparse_group_work_size(N, N - 1, jrow_.data()));
        group_.resize(N);
        kvt_deriv_sparse_group(N, N - 1, jrow_.data(), jcol_.data(), group_.data(), &groups_, w.data(), w.size());
        w.assign(kvt_deriv_sparse_hessian_group_work_size(N, hrow_.data()), 0.0);
        color_.resize(N);
        // The colours, their count and kind_ are results that eval_h hands back on each kvt call,
        // together with the same pattern and KVT_DERIV_HESSIAN_DIRECT. A change to the pattern or
        // to that constant has to be made in both places.
        kvt_deriv_sparse_hessian_group(N, hrow_.data(), hcol_.data(), &ho_, KVT_DERIV_HESSIAN_DIRECT, color_.data(),
                                       &colors_, &kind_, w.data(), w.size());
        jwork_.resize(kvt_deriv_sparse_jacobian_work_size(&jf_, jrow_.data(), jcol_.data(), &jo_));
        hwork_.resize(kvt_deriv_sparse_hessian_from_gradient_grouped_work_size(&hg_, hrow_.data(), hcol_.data(), &ho_));
        lambda_.resize(N - 1);
    }

    bool get_nlp_info(Index &n, Index &m, Index &nnz_jac_g, Index &nnz_h_lag, IndexStyleEnum &style) override
    {
        n = N;
        m = N - 1;
        nnz_jac_g = static_cast<Index>(jcol_.size());
        nnz_h_lag = static_cast<Index>(hcol_.size());
        // C_STYLE means indices from 0, as jcol_ and hcol_ hold them.
        style = C_STYLE;
        return true;
    }
    bool get_bounds_info(Index n, Number *x_l, Number *x_u, Index m, Number *g_l, Number *g_u) override
    {
        // Odd variables get the upper bound 0.8 and even ones 5. The -2e19 below lies beyond
        // Ipopt's default threshold of -1e19 for "no bound".
        for (Index i = 0; i < n; ++i) {
            x_l[i] = -5;
            x_u[i] = i % 2 ? 0.8 : 5;
        }
        for (Index k = 0; k < m; ++k) {
            g_l[k] = -2e19;  // no lower bound
            g_u[k] = 1.8;
        }
        return true;
    }
    bool get_starting_point(Index n, bool, Number *x, bool, Number *, Number *, Index, bool, Number *) override
    {
        // The start is within the bounds and satisfies the constraints: neighbours -1.2 and 0.5
        // give 1.44 + 0.25 = 1.69, below 1.8.
        for (Index i = 0; i < n; ++i)
            x[i] = i % 2 ? 0.5 : -1.2;
        return true;
    }
    bool eval_f(Index, const Number *x, bool, Number &f) override
    {
        f = objective(x);
        return true;
    }
    bool eval_grad_f(Index, const Number *x, bool, Number *g) override
    {
        objective_gradient(x, g);
        return true;
    }
    bool eval_g(Index, const Number *x, bool, Index, Number *g) override
    {
        constraints(x, g, nullptr);
        return true;
    }
    // Ipopt asks for the structure with values null and for the numbers in other calls. The
    // numbers must come in the order the structure was given, which here is the order of jcol_.
    bool eval_jac_g(Index, const Number *x, bool, Index, Index, Index *iRow, Index *jCol, Number *values) override
    {
        if (!values) {  // the structure: the pattern's entries row by row
            for (Index k = 0; k + 1 < N; ++k)
                for (std::size_t p = jrow_[static_cast<std::size_t>(k)]; p < jrow_[static_cast<std::size_t>(k) + 1]; ++p) {
                    iRow[p] = k;
                    jCol[p] = static_cast<Index>(jcol_[p]);
                }
            return true;
        }
        if (!kvt_) {
            for (Index k = 0; k + 1 < N; ++k) {
                values[2 * k] = 2 * x[k];
                values[2 * k + 1] = 2 * x[k + 1];
            }
            return true;
        }
        const int s = kvt_deriv_sparse_jacobian_grouped(&jf_, x, &jo_, jrow_.data(), jcol_.data(), group_.data(),
                                                        groups_, values, nullptr, jwork_.data(), jwork_.size());
        // A result with status ETOL is used like one with OK; for any other status, false tells
        // Ipopt that the evaluation failed.
        return s == KVT_DERIV_OK || s == KVT_DERIV_ETOL;
    }
    bool eval_h(Index, const Number *x, bool, Number obj_factor, Index, const Number *lambda, bool, Index,
                Index *iRow, Index *jCol, Number *values) override
    {
        if (!values) {  // the lower triangle, row by row
            for (Index i = 0; i < N; ++i)
                for (std::size_t p = hrow_[static_cast<std::size_t>(i)]; p < hrow_[static_cast<std::size_t>(i) + 1]; ++p) {
                    iRow[p] = i;
                    jCol[p] = static_cast<Index>(hcol_[p]);
                }
            return true;
        }
        // Both the factor and the multipliers must be stored before the kvt call below, because
        // lagrangian_gradient takes them from the object; otherwise the Hessian would belong to
        // the previous multipliers.
        sigma_ = obj_factor;
        for (Index k = 0; k + 1 < N; ++k)
            lambda_[static_cast<std::size_t>(k)] = lambda[k];
        if (!kvt_) {
            for (Index i = 0; i < N; ++i) {
                double d = 0;
                // x_i occurs in its own objective term and in that of i - 1, and likewise in
                // constraints i and i - 1. With sigma 1, zero multipliers and x all ones, an inner
                // diagonal entry is 802 + 200 = 1002.
                if (i + 1 < N)
                    d += sigma_ * (1200 * x[i] * x[i] - 400 * x[i + 1] + 2) + 2 * lambda_[static_cast<std::size_t>(i)];
                if (i > 0)
                    d += sigma_ * 200 + 2 * lambda_[static_cast<std::size_t>(i - 1)];
                // The diagonal is the last entry of its row: at p + 1 after the off-diagonal one,
                // but at p itself in row 0, which has no left neighbour.
                const std::size_t p = hrow_[static_cast<std::size_t>(i)];
                if (i > 0)
                    values[p] = sigma_ * (-400 * x[i - 1]);
                values[p + (i > 0 ? 1 : 0)] = d;
            }
            return true;
        }
        const int s = kvt_deriv_sparse_hessian_from_gradient_grouped(&hg_, x, &ho_, KVT_DERIV_HESSIAN_DIRECT,
                                                                     hrow_.data(), hcol_.data(), color_.data(),
                                                                     colors_, kind_, values, nullptr, hwork_.data(),
                                                                     hwork_.size());
        return s == KVT_DERIV_OK || s == KVT_DERIV_ETOL;
    }
    void finalize_solution(Ipopt::SolverReturn status, Index, const Number *x, const Number *, const Number *, Index,
                           const Number *, const Number *, Number obj, const Ipopt::IpoptData *,
                           Ipopt::IpoptCalculatedQuantities *) override
    {
        status_ = status;
        objective_ = obj;
        // The solution is copied so that main can read it after the solve. Until this runs x_ is
        // empty, and main's distance loop then makes no passes.
        x_.assign(x, x + N);
    }

    int status_ = -1;
    double objective_ = 0;
    std::vector<double> x_;
    std::size_t groups_ = 0, colors_ = 0;
    int kind_ = KVT_DERIV_HESSIAN_ROWS;

private:
    // The Lagrangian's gradient: sigma grad f + J_g^T lambda.
    static void lagrangian_gradient(const double *x, double *g, void *p)
    {
        const Rosenbrock &r = *static_cast<const Rosenbrock *>(p);
        // This call overwrites g, so it comes first. The scaling by sigma_ has to precede the
        // constraint terms, or lambda would be scaled as well.
        objective_gradient(x, g);
        for (Index i = 0; i < N; ++i)
            g[i] *= r.sigma_;
        for (Index k = 0; k + 1 < N; ++k) {
            const double l = r.lambda_[static_cast<std::size_t>(k)];
            g[k] += 2 * x[k] * l;
            g[k + 1] += 2 * x[k + 1] * l;
        }
    }

    bool kvt_;
    std::vector<std::size_t> jrow_, jcol_, hrow_, hcol_, group_, color_;
    std::vector<double> jwork_, hwork_, lambda_;
    kvt_multifunction jf_{}, hg_{};
    kvt_deriv_options jo_{}, ho_{};
    double sigma_ = 1;
};

} // namespace

int main()
{
    std::printf("| derivatives | Ipopt status | iterations | objective | largest |x - x_exact| |\n|---|---|---|---|---|\n");
    std::vector<double> reference;
    // The exact run comes first because its solution becomes the reference for the kvt run; its
    // own distance is therefore 0.
    for (const bool use_kvt : {false, true}) {
        Ipopt::SmartPtr<Rosenbrock> nlp = new Rosenbrock(use_kvt);
        Ipopt::SmartPtr<Ipopt::IpoptApplication> app = IpoptApplicationFactory();
        app->Options()->SetIntegerValue("print_level", 0);
        app->Options()->SetStringValue("sb", "yes");
        app->Options()->SetNumericValue("tol", 1e-10);
        app->Initialize();
        // nlp keeps its own reference to the problem object, so the results stored there can still
        // be read once the solver has released its pointer.
        const Ipopt::ApplicationReturnStatus s = app->OptimizeTNLP(Ipopt::SmartPtr<Ipopt::TNLP>(GetRawPtr(nlp)));
        // The statistics pointer may be null when the solve did not get far enough, and the table
        // then shows -1.
        const int iterations = Ipopt::IsValid(app->Statistics()) ? app->Statistics()->IterationCount() : -1;
        if (!use_kvt)
            reference = nlp->x_;
        double dist = 0;
        for (std::size_t i = 0; i < nlp->x_.size() && i < reference.size(); ++i)
            dist = std::fmax(dist, std::fabs(nlp->x_[i] - reference[i]));
        std::printf("| %s | %d | %d | %.12e | %.1e |\n",
                    use_kvt ? "kvt (Jacobian and Hessian, CENTRAL, groupings reused)" : "exact", static_cast<int>(s),
                    iterations, nlp->objective_, dist);
        if (use_kvt)
            std::printf("\nJacobian groups %zu, Hessian colours %zu (each Hessian: %zu gradients)\n", nlp->groups_,
                        nlp->colors_, 2 * nlp->colors_);
    }
}

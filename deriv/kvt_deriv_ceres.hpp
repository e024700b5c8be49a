// SPDX-License-Identifier: MIT
// kvt_deriv_ceres.hpp - Ceres cost functions whose Jacobians come from
// kvt_deriv.
//
//     struct Residual {  // the functor of ceres::NumericDiffCostFunction
//         bool operator()(const double *a, const double *b, double *residuals) const;
//     };
//     problem.AddResidualBlock(
//         new kvt::AdaptiveDiffCostFunction<Residual, 1, 2, 1>(new Residual{...}), nullptr, a, b);
//
// kvt::AdaptiveDiffCostFunction<Functor, kNumResiduals, kParameterBlockSizes...>
// is a ceres::SizedCostFunction taking the same functor as
// ceres::NumericDiffCostFunction: bool operator()(const double *const...,
// double *residuals) const, one pointer per parameter block; kNumResiduals
// may be ceres::DYNAMIC, the count then given to the constructor.
// kvt::DynamicAdaptiveDiffCostFunction<Functor> is a ceres::DynamicCostFunction
// taking ceres::DynamicNumericDiffCostFunction's functor, bool
// operator()(double const *const *parameters, double *residuals) const,
// its blocks added by AddParameterBlock and its count set by SetNumResiduals.
//
// Method.  Evaluate calls the functor once at the parameters for the
// residuals.  Then, for the blocks whose Jacobian Ceres asks for, it calls
// kvt_deriv_jacobian_small (the values of kvt_deriv_jacobian) on the
// requested blocks' variables laid end to end, the other blocks held, and
// writes each block's part row-major into Ceres's array (its layout).
// Blocks whose options agree in everything but the per-variable fields
// (bounds, scale) share one call; others get one call each.  Under
// KVT_DERIV_METHOD_FORWARD the residuals already computed stand for f(x)
// (options.fx): n functor calls for n variables, plus the residuals' one.
// Under KVT_DERIV_METHOD_AUTO, the default, the residuals stand for f(x)
// too, and each group of blocks keeps a kvt::state, allocated once, across
// the cost function's Evaluates: a variable found linear then takes 2
// functor calls, another 4 (the order-4 stencil at its last accepted
// step, whose measured error is checked), and one whose stencil misses
// the tolerance the adaptive search.  The state is used when every block
// of the group is asked for and the Evaluate is not overlapping another
// (else that Evaluate runs without one: the stateless bits), so the
// Jacobians are a function of the parameters and of the Evaluates before.
// No arithmetic is done here: the values are the library's bits.
//
// Options, per parameter block (kvt::options; by default
// kvt::ceres_default_options(), METHOD_AUTO; kvt::options{} is the full
// adaptive search, and CENTRAL or FORWARD one assignment away; method,
// direction, bounds, scales, tolerances, budget settable).  The constructor's options apply to every block; a
// per-variable vector (lower_bounds, upper_bounds, scales) in them is
// either empty, of the block's size (given to every block of that size),
// or of all blocks' sizes together (split across the blocks in order).
// fx must be empty (Evaluate supplies it) and order 1.  A vector of
// another size throws std::invalid_argument from the constructor and
// set_options; one changed to a wrong size through mutable_options makes
// the next Evaluate return false with status KVT_DERIV_EINVAL.
//
// A failing functor.  At the point itself: Evaluate returns false.  At a
// sample: that sample's residuals are NaN.  Under the adaptive method
// each entry's search treats NaN samples as outside f's domain and goes on
// with the samples it has (shorter or one-sided steps); an entry left with
// none is NaN.  Under CENTRAL and FORWARD an entry whose samples are not
// finite is NaN.  Evaluate returns false when a call's status is
// KVT_DERIV_EDOMAIN (an entry NaN), _EINVAL (say a parameter outside its
// block's bounds) or _ESTOPPED; KVT_DERIV_ETOL (the best estimate short of
// the tolerance) is kept and returns true.
//
// After Evaluate: last_status(b), last_abserr(b) (the errors of block b's
// Jacobian, Ceres's layout: AUTO's and ADAPTIVE's measured errors; NaN
// under CENTRAL and FORWARD, whose measured errors would cost the solver
// samples of their own) and
// last_evaluations() tell what the last Evaluate found.
//
// Memory and threads.  The work of every call is allocated once per cost
// function (at construction; for the dynamic one at its first Evaluate after
// a change of sizes), so Evaluate allocates nothing.  Evaluate may be
// called from several threads at once: one at a time uses that work and
// records the last_ results; one that overlaps it on the same object gets
// work of its own for that call (allocated then) and records nothing.
// evaluations() counts the functor's calls made by every Evaluate so far.
#ifndef KVT_DERIV_CERES_HPP
#define KVT_DERIV_CERES_HPP

#include "kvt_deriv.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <ceres/dynamic_cost_function.h>
#include <ceres/sized_cost_function.h>
#include <ceres/types.h>

namespace kvt {

/// The options a cost function of this header takes by default:
/// KVT_DERIV_METHOD_AUTO (per variable the cheapest stencil whose measured
/// error meets the tolerance, each cost function keeping a state across
/// its Evaluates); kvt::options{} is the full adaptive search.
inline kvt::options ceres_default_options()
{
    kvt::options o;
    o.method = KVT_DERIV_METHOD_AUTO;
    return o;
}

namespace detail {

// The work of one Evaluate: per group of blocks, the variables laid end to
// end, their bounds and scales, the Jacobian and errors, the library's work.
struct ceres_scratch {
    std::vector<double> x, lower, upper, scales, J, E, work;
    std::vector<const double *> blocks;  // the functor's block pointers
    std::vector<int> offset;             // per block: its first variable in x, or -1 (held)
};

// What the library's calls of f see: the functor, the parameters, where
// each block's variables start in the library's x (-1: held at the
// parameters), and the count of calls.
struct ceres_sample_context {
    const void *functor;
    double const *const *parameters;
    const int *offset;
    const double **blocks;  // scratch: the functor's block pointers
    std::size_t nblocks, residuals;
    long calls;
};

// The parts of a cost function that do not depend on its functor's
// signature: the blocks' options, their grouping, the work, the records
// of the last Evaluate.  Call: bool (*)(const void *functor, const double
// *const *blocks, double *residuals).
class ceres_engine {
public:
    using call_fn = bool (*)(const void *functor, const double *const *blocks, double *residuals);

    using sample_fn = void (*)(const double *x, double *fx, void *context);

    // sample: f for the library (context: a ceres_sample_context), or
    // null for the generic one over call.
    ceres_engine(call_fn call, const void *functor, sample_fn sample = nullptr)
        : call_(call), functor_(functor), sample_(sample ? sample : &trampoline)
    {
    }

    // Sets the block sizes and residual count and every block's options
    // from one kvt::options (see the header); throws std::invalid_argument.
    void configure(std::vector<int> sizes, int residuals, const kvt::options &common)
    {
        sizes_ = std::move(sizes);
        residuals_ = residuals;
        std::size_t total = 0;
        for (int s : sizes_)
            total += static_cast<std::size_t>(s);
        std::vector<kvt::options> per(sizes_.size());
        std::size_t at = 0;
        for (std::size_t b = 0; b < sizes_.size(); ++b) {
            per[b] = common;
            const std::size_t n = static_cast<std::size_t>(sizes_[b]);
            for (std::vector<double> *v : {&per[b].lower_bounds, &per[b].upper_bounds, &per[b].scales}) {
                if (v->empty() || v->size() == n)
                    continue;
                if (v->size() != total)
                    throw std::invalid_argument("kvt::AdaptiveDiffCostFunction: a per-variable option of " +
                                                std::to_string(v->size()) + " values for a block of " +
                                                std::to_string(n) + " (of " + std::to_string(total) + " in all)");
                *v = std::vector<double>(v->begin() + static_cast<std::ptrdiff_t>(at),
                                         v->begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            at += n;
        }
        for (std::size_t b = 0; b < per.size(); ++b)
            check(static_cast<std::size_t>(sizes_[b]), per[b]);
        options_ = std::move(per);
        dirty_ = true;
        prepare();
    }

    std::size_t blocks() const noexcept { return sizes_.size(); }
    const kvt::options &options(std::size_t b) const { return options_.at(b); }
    kvt::options &mutable_options(std::size_t b)
    {
        dirty_ = true;
        return options_.at(b);
    }
    void set_options(std::size_t b, kvt::options o)
    {
        check(static_cast<std::size_t>(sizes_.at(b)), o);
        options_.at(b) = std::move(o);
        dirty_ = true;
    }
    void add_block(int size, const kvt::options &o)
    {
        check(static_cast<std::size_t>(size), o);
        sizes_.push_back(size);
        options_.push_back(o);
        dirty_ = true;
    }
    void set_residuals(int residuals)
    {
        residuals_ = residuals;
        dirty_ = true;
    }

    long evaluations() const noexcept { return evaluations_.load(std::memory_order_relaxed); }
    int last_status(std::size_t b) const { return last_status_.at(b); }
    const std::vector<double> &last_abserr(std::size_t b) const { return last_abserr_.at(b); }
    long last_evaluations() const noexcept { return last_evaluations_; }

    bool evaluate(double const *const *parameters, double *residuals, double **jacobians) const
    {
        bool expected = false;
        if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            // Overlapping another Evaluate: work of its own, nothing recorded.
            ceres_scratch own;
            std::vector<int> status;
            std::vector<std::vector<double>> abserr;
            long calls = 0;
            int argument = 0;
            bool ok = ready() && run(own, parameters, residuals, jacobians, status, abserr, calls, argument, true);
            evaluations_.fetch_add(calls, std::memory_order_relaxed);
            return ok;
        }
        struct release {
            std::atomic<bool> &b;
            ~release() { b.store(false, std::memory_order_release); }
        } unlock{busy_};
        if (dirty_ && !const_cast<ceres_engine *>(this)->prepare()) {
            for (int &s : last_status_)
                s = KVT_DERIV_EINVAL;
            last_evaluations_ = 0;
            return false;
        }
        long calls = 0;
        const bool ok =
            run(scratch_, parameters, residuals, jacobians, last_status_, last_abserr_, calls, last_argument_, false);
        last_evaluations_ = calls;
        evaluations_.store(evaluations_.load(std::memory_order_relaxed) + calls, std::memory_order_relaxed);
        // (Another Evaluate, overlapping, adds with fetch_add: the store
        // above may lose its count only where two ran at once.)
        return ok;
    }

    // The KVT_DERIV_ARG_ code of the last Evaluate's EINVAL (ARG_NONE otherwise).
    int last_argument() const noexcept { return last_argument_; }

private:
    // A group: blocks with the same options but for the per-variable fields.
    struct group {
        std::vector<std::size_t> members;
        kvt_deriv_options c;      // its scalar options (arrays set per call)
        std::size_t variables;    // of all its blocks
        // With every block asked for: the bounds and scales end to end, or
        // empty when every block has the defaults (no bounds, scale 0).
        std::vector<double> lower, upper, scales;
        // Under METHOD_AUTO, what the group's last Evaluate found (with
        // every block asked for; allocated by prepare).
        std::unique_ptr<kvt::state> kept;
    };

    // Throws std::invalid_argument for options a block of n values cannot take.
    static void check(std::size_t n, const kvt::options &o)
    {
        if (!o.fx.empty())
            throw std::invalid_argument("kvt::AdaptiveDiffCostFunction: options.fx must be empty (Evaluate sets it)");
        for (const std::vector<double> *v : {&o.lower_bounds, &o.upper_bounds, &o.scales})
            if (!v->empty() && v->size() != n)
                throw std::invalid_argument("kvt::AdaptiveDiffCostFunction: a per-variable option of " +
                                            std::to_string(v->size()) + " values for a block of " +
                                            std::to_string(n));
    }

    static bool same_scalars(const kvt::options &a, const kvt::options &b)
    {
        auto eq = [](double u, double v) { return !(u < v) && !(v < u); };
        return a.order == b.order && a.direction == b.direction && eq(a.step, b.step) && eq(a.rel_tol, b.rel_tol) &&
               eq(a.abs_tol, b.abs_tol) && a.max_evaluations == b.max_evaluations && a.method == b.method &&
               eq(a.noise_abs, b.noise_abs) && eq(a.noise_rel, b.noise_rel) && !a.progress && !b.progress;
    }

    bool ready() const { return !dirty_; }

    // Groups the blocks, sizes the work; false (and statuses EINVAL) when
    // a block's per-variable options have the wrong size.
    bool prepare()
    {
        groups_.clear();
        valid_ = true;
        for (std::size_t b = 0; b < sizes_.size(); ++b) {
            const std::size_t n = static_cast<std::size_t>(sizes_[b]);
            const kvt::options &o = options_[b];
            for (const std::vector<double> *v : {&o.lower_bounds, &o.upper_bounds, &o.scales})
                if (!v->empty() && v->size() != n)
                    valid_ = false;
            if (!o.fx.empty())
                valid_ = false;
            bool placed = false;
            for (group &g : groups_)
                if (same_scalars(options_[g.members[0]], o)) {
                    g.members.push_back(b);
                    g.variables += n;
                    placed = true;
                    break;
                }
            if (!placed) {
                group g;
                g.members.push_back(b);
                g.c = o;
                g.variables = n;
                groups_.push_back(std::move(g));
            }
        }
        for (group &g : groups_) {
            bool plain = true;
            for (std::size_t b : g.members) {
                const std::size_t nb = static_cast<std::size_t>(sizes_[b]);
                const kvt::options &o = options_[b];
                const bool none = !(o.lower < 0 || o.lower > 0) && !(o.upper < 0 || o.upper > 0);
                for (std::size_t k = 0; k < nb; ++k) {
                    g.lower.push_back(!o.lower_bounds.empty() ? o.lower_bounds[k] : none ? -HUGE_VAL : o.lower);
                    g.upper.push_back(!o.upper_bounds.empty() ? o.upper_bounds[k] : none ? HUGE_VAL : o.upper);
                    g.scales.push_back(!o.scales.empty() ? o.scales[k] : o.scale);
                    plain = plain && g.lower.back() == -HUGE_VAL && g.upper.back() == HUGE_VAL &&
                            !(g.scales.back() > 0);
                }
            }
            if (plain) {
                g.lower.clear();
                g.upper.clear();
                g.scales.clear();
            }
            if (g.c.method == KVT_DERIV_METHOD_AUTO)
                g.kept.reset(new kvt::state(g.variables));
        }
        last_status_.assign(sizes_.size(), KVT_DERIV_OK);
        last_abserr_.resize(sizes_.size());
        for (std::size_t b = 0; b < sizes_.size(); ++b)
            last_abserr_[b].assign(static_cast<std::size_t>(residuals_ > 0 ? residuals_ : 0) *
                                       static_cast<std::size_t>(sizes_[b]),
                                   std::numeric_limits<double>::quiet_NaN());
        if (!valid_ || residuals_ <= 0) {
            last_argument_ = residuals_ <= 0 ? KVT_DERIV_ARG_SHAPE : KVT_DERIV_ARG_BOUNDS;
            return false;
        }
        size(scratch_);
        dirty_ = false;
        return true;
    }

    // Every array of a scratch at its largest use.
    void size(ceres_scratch &s) const
    {
        std::size_t most = 0, work = 0;
        const std::size_t m = static_cast<std::size_t>(residuals_);
        for (const group &g : groups_) {
            most = g.variables > most ? g.variables : most;
            kvt_multifunction f{nullptr, nullptr, g.variables, m, nullptr};
            f.function = [](const double *, double *, void *) {};
            kvt_deriv_options c = g.c;
            c.fx = nullptr;
            const std::size_t w = kvt_deriv_jacobian_small_work_size(&f, &c);
            work = w > work ? w : work;
        }
        s.x.resize(most);
        s.lower.resize(most);
        s.upper.resize(most);
        s.scales.resize(most);
        s.J.resize(most * m);
        s.E.resize(most * m);
        s.work.resize(work);
        s.blocks.resize(sizes_.size());
        s.offset.resize(sizes_.size());
    }

    struct context {
        ceres_sample_context k;
        const ceres_engine *self;
    };
    static void trampoline(const double *x, double *fx, void *params)
    {
        context &c = *static_cast<context *>(params);
        ceres_sample_context &k = c.k;
        for (std::size_t b = 0; b < k.nblocks; ++b)
            k.blocks[b] = k.offset[b] < 0 ? k.parameters[b] : x + k.offset[b];
        ++k.calls;
        if (!c.self->call_(k.functor, k.blocks, fx))
            for (std::size_t i = 0; i < k.residuals; ++i)
                fx[i] = std::numeric_limits<double>::quiet_NaN();
    }

    bool run(ceres_scratch &s, double const *const *parameters, double *residuals, double **jacobians,
             std::vector<int> &status, std::vector<std::vector<double>> &abserr, long &calls, int &argument,
             bool fresh) const
    {
        if (fresh) {
            size(s);
            status.assign(sizes_.size(), KVT_DERIV_OK);
            abserr.resize(sizes_.size());
        }
        argument = KVT_DERIV_ARG_NONE;
        for (int &st : status)
            st = KVT_DERIV_OK;
        ++calls;
        if (!call_(functor_, parameters, residuals)) {
            for (int &st : status)
                st = KVT_DERIV_EDOMAIN;
            return false;
        }
        if (!jacobians)
            return true;
        const std::size_t m = static_cast<std::size_t>(residuals_);
        bool ok = true;
        for (const group &g : groups_) {
            // The requested blocks of the group, laid end to end.
            std::size_t n = 0;
            bool every = true;
            for (std::size_t b : g.members)
                every = every && jacobians[b] != nullptr;
            for (std::size_t b = 0; b < sizes_.size(); ++b)
                s.offset[b] = -1;
            for (std::size_t b : g.members) {
                if (!jacobians[b])
                    continue;
                const kvt::options &o = options_[b];
                const std::size_t nb = static_cast<std::size_t>(sizes_[b]);
                s.offset[b] = static_cast<int>(n);
                for (std::size_t k = 0; k < nb; ++k)
                    s.x[n + k] = parameters[b][k];
                if (!every) {
                    const bool none = !(o.lower < 0 || o.lower > 0) && !(o.upper < 0 || o.upper > 0);
                    for (std::size_t k = 0; k < nb; ++k) {
                        s.lower[n + k] = !o.lower_bounds.empty() ? o.lower_bounds[k] : none ? -HUGE_VAL : o.lower;
                        s.upper[n + k] = !o.upper_bounds.empty() ? o.upper_bounds[k] : none ? HUGE_VAL : o.upper;
                        s.scales[n + k] = !o.scales.empty() ? o.scales[k] : o.scale;
                    }
                }
                n += nb;
            }
            if (n == 0)
                continue;
            context k{{functor_, parameters, s.offset.data(), s.blocks.data(), sizes_.size(), m, 0}, this};
            const kvt_multifunction f{sample_, nullptr, n, m, &k};
            kvt_deriv_options c = g.c;
            if (!every) {
                c.lower_bounds = s.lower.data();
                c.upper_bounds = s.upper.data();
                c.scales = s.scales.data();
            } else if (!g.lower.empty()) {
                c.lower_bounds = g.lower.data();
                c.upper_bounds = g.upper.data();
                c.scales = g.scales.data();
            } else {
                c.lower = -HUGE_VAL;
                c.upper = HUGE_VAL;
                c.scale = 0;
            }
            c.fx = c.method == KVT_DERIV_METHOD_FORWARD || c.method == KVT_DERIV_METHOD_AUTO ? residuals : nullptr;
            // The group's state, for the Evaluate that owns the scratch and
            // asks for every block (another layout of variables, or an
            // overlapping Evaluate, runs without one: the stateless bits).
            c.state = every && !fresh && g.kept ? g.kept->record() : nullptr;
            kvt_deriv_report report;
            c.report = &report;
            /* The fixed rules' errors cost samples of their own (see
             * kvt_deriv_jacobian): Evaluate asks for none, and they read NaN. */
            const bool errors = c.method == KVT_DERIV_METHOD_ADAPTIVE || c.method == KVT_DERIV_METHOD_AUTO;
            const int st = kvt_deriv_jacobian_small(&f, s.x.data(), &c, s.J.data(), errors ? s.E.data() : nullptr,
                                                    s.work.data(), s.work.size());
            if (!errors)
                for (double &v : s.E)
                    v = std::numeric_limits<double>::quiet_NaN();
            calls += k.k.calls;
            if (st == KVT_DERIV_EINVAL || st == KVT_DERIV_EDOMAIN || st == KVT_DERIV_ESTOPPED) {
                ok = false;
                if (st == KVT_DERIV_EINVAL)
                    argument = report.argument;
            }
            for (std::size_t b : g.members) {
                if (!jacobians[b])
                    continue;
                const std::size_t nb = static_cast<std::size_t>(sizes_[b]), at = static_cast<std::size_t>(s.offset[b]);
                double *out = jacobians[b];
                std::vector<double> &e = abserr[b];
                e.resize(m * nb);
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t q = 0; q < nb; ++q) {
                        out[i * nb + q] = s.J[i * n + at + q];
                        e[i * nb + q] = s.E[i * n + at + q];
                    }
                status[b] = st;
            }
        }
        return ok;
    }

    call_fn call_;
    const void *functor_;
    sample_fn sample_;
    std::vector<int> sizes_;
    int residuals_ = 0;
    std::vector<kvt::options> options_;
    std::vector<group> groups_;
    bool dirty_ = true, valid_ = false;
    mutable ceres_scratch scratch_;
    mutable std::vector<int> last_status_;
    mutable std::vector<std::vector<double>> last_abserr_;
    mutable long last_evaluations_ = 0;
    mutable int last_argument_ = KVT_DERIV_ARG_NONE;
    mutable std::atomic<long> evaluations_{0};
    mutable std::atomic<bool> busy_{false};
};

} // namespace detail

/// A ceres::SizedCostFunction whose Jacobians are kvt's, by METHOD_AUTO
/// with a state kept across Evaluates unless the options say otherwise
/// (see the top of this header).
template <class Functor, int kNumResiduals, int... kParameterBlockSizes>
class AdaptiveDiffCostFunction final : public ceres::SizedCostFunction<kNumResiduals, kParameterBlockSizes...> {
    static_assert(kNumResiduals > 0 || kNumResiduals == ceres::DYNAMIC,
                  "kvt::AdaptiveDiffCostFunction: the number of residuals must be > 0 or ceres::DYNAMIC");
    static constexpr std::size_t kBlocks = sizeof...(kParameterBlockSizes);

public:
    /// Takes the functor (owned unless DO_NOT_TAKE_OWNERSHIP) and the
    /// options of every block (see the top of this header); for
    /// kNumResiduals == ceres::DYNAMIC, the number of residuals too.
    explicit AdaptiveDiffCostFunction(Functor *functor, ceres::Ownership ownership = ceres::TAKE_OWNERSHIP,
                                      const kvt::options &options = kvt::ceres_default_options())
        : AdaptiveDiffCostFunction(functor, ownership, kNumResiduals, options)
    {
    }
    /// With the number of residuals (needed for ceres::DYNAMIC; else it
    /// must equal kNumResiduals).
    AdaptiveDiffCostFunction(Functor *functor, ceres::Ownership ownership, int num_residuals,
                             const kvt::options &options = kvt::ceres_default_options())
        : functor_(functor), owned_(ownership == ceres::TAKE_OWNERSHIP), engine_(&call, functor, &sample)
    {
        holder guard{owned_ ? functor : nullptr};
        if (kNumResiduals != ceres::DYNAMIC && num_residuals != kNumResiduals)
            throw std::invalid_argument("kvt::AdaptiveDiffCostFunction: num_residuals differs from kNumResiduals");
        if (num_residuals <= 0)
            throw std::invalid_argument("kvt::AdaptiveDiffCostFunction: num_residuals must be > 0");
        this->set_num_residuals(num_residuals);
        engine_.configure({kParameterBlockSizes...}, num_residuals, options);
        guard.f = nullptr;
    }
    /// One kvt::options per parameter block, in order (and for
    /// ceres::DYNAMIC, the number of residuals).
    AdaptiveDiffCostFunction(Functor *functor, ceres::Ownership ownership, const std::vector<kvt::options> &per_block,
                             int num_residuals = kNumResiduals)
        : AdaptiveDiffCostFunction(functor, ownership, num_residuals, kvt::options{})
    {
        if (per_block.size() != kBlocks)
            throw std::invalid_argument("kvt::AdaptiveDiffCostFunction: one kvt::options per parameter block");
        for (std::size_t b = 0; b < kBlocks; ++b)
            engine_.set_options(b, per_block[b]);
    }
    /// The same with the functor's own copy.
    explicit AdaptiveDiffCostFunction(const Functor &functor, const kvt::options &options = kvt::ceres_default_options())
        : AdaptiveDiffCostFunction(new Functor(functor), ceres::TAKE_OWNERSHIP, options)
    {
    }
    AdaptiveDiffCostFunction(const AdaptiveDiffCostFunction &) = delete;
    AdaptiveDiffCostFunction &operator=(const AdaptiveDiffCostFunction &) = delete;
    ~AdaptiveDiffCostFunction() override
    {
        if (owned_)
            delete functor_;
    }

    /// Block b's options (0: the first block's).
    const kvt::options &options(int block = 0) const { return engine_.options(static_cast<std::size_t>(block)); }
    /// Block b's options, to change (not while Ceres evaluates; sizes are
    /// checked at the next Evaluate).
    kvt::options &mutable_options(int block = 0) { return engine_.mutable_options(static_cast<std::size_t>(block)); }
    /// Replaces block b's options (throws std::invalid_argument as the constructor).
    void set_options(int block, kvt::options o) { engine_.set_options(static_cast<std::size_t>(block), std::move(o)); }
    /// The functor.
    const Functor &functor() const noexcept { return *functor_; }
    /// The functor's calls made by every Evaluate so far.
    long evaluations() const noexcept { return engine_.evaluations(); }
    /// The last Evaluate's functor calls.
    long last_evaluations() const noexcept { return engine_.last_evaluations(); }
    /// The status of block b's Jacobian at the last Evaluate (KVT_DERIV_OK,
    /// _ETOL, _EDOMAIN, _EINVAL, _ESTOPPED; that of the residuals' call,
    /// EDOMAIN, when the functor failed at the point; OK for a block not asked for).
    int last_status(int block) const { return engine_.last_status(static_cast<std::size_t>(block)); }
    /// The errors of block b's Jacobian at the last Evaluate that asked for
    /// it (num_residuals x block size, row-major; NaN before).
    const std::vector<double> &last_abserr(int block) const
    {
        return engine_.last_abserr(static_cast<std::size_t>(block));
    }
    /// With a last status KVT_DERIV_EINVAL: the KVT_DERIV_ARG_ code at fault.
    int last_argument() const noexcept { return engine_.last_argument(); }

    /// Ceres's call: the residuals, and the Jacobian of each block asked for.
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override
    {
        return engine_.evaluate(parameters, residuals, jacobians);
    }

private:
    struct holder {
        Functor *f;
        ~holder() { delete f; }
    };
    template <std::size_t... I>
    static bool call_blocks(const Functor &f, const double *const *blocks, double *out, std::index_sequence<I...>)
    {
        return static_cast<bool>(f(blocks[I]..., out));
    }
    static bool call(const void *functor, const double *const *blocks, double *out)
    {
        return call_blocks(*static_cast<const Functor *>(functor), blocks, out, std::make_index_sequence<kBlocks>());
    }
    // f for the library: the functor called directly (the context's first
    // member is a detail::ceres_sample_context).
    static void sample(const double *x, double *fx, void *context)
    {
        detail::ceres_sample_context &k = *static_cast<detail::ceres_sample_context *>(context);
        const double *blocks[kBlocks];
        for (std::size_t b = 0; b < kBlocks; ++b)
            blocks[b] = k.offset[b] < 0 ? k.parameters[b] : x + k.offset[b];
        ++k.calls;
        if (!call_blocks(*static_cast<const Functor *>(k.functor), blocks, fx, std::make_index_sequence<kBlocks>()))
            for (std::size_t i = 0; i < k.residuals; ++i)
                fx[i] = std::numeric_limits<double>::quiet_NaN();
    }

    Functor *functor_;
    bool owned_;
    detail::ceres_engine engine_;
};

/// A ceres::DynamicCostFunction whose Jacobians are kvt's: the functor of
/// ceres::DynamicNumericDiffCostFunction, bool operator()(double const
/// *const *parameters, double *residuals) const; blocks added with
/// AddParameterBlock (each with the constructor's options, or its own),
/// the residual count set with SetNumResiduals, before the first Evaluate.
template <class Functor>
class DynamicAdaptiveDiffCostFunction final : public ceres::DynamicCostFunction {
public:
    /// Takes the functor (owned unless DO_NOT_TAKE_OWNERSHIP) and the
    /// options each block added gets.
    explicit DynamicAdaptiveDiffCostFunction(Functor *functor, ceres::Ownership ownership = ceres::TAKE_OWNERSHIP,
                                             const kvt::options &options = kvt::ceres_default_options())
        : functor_(functor), owned_(ownership == ceres::TAKE_OWNERSHIP), defaults_(options), engine_(&call, functor)
    {
        if (!options.fx.empty()) {
            if (owned_)
                delete functor_;
            throw std::invalid_argument("kvt::DynamicAdaptiveDiffCostFunction: options.fx must be empty");
        }
    }
    DynamicAdaptiveDiffCostFunction(const DynamicAdaptiveDiffCostFunction &) = delete;
    DynamicAdaptiveDiffCostFunction &operator=(const DynamicAdaptiveDiffCostFunction &) = delete;
    ~DynamicAdaptiveDiffCostFunction() override
    {
        if (owned_)
            delete functor_;
    }

    /// A parameter block of size values, with the constructor's options
    /// (their per-variable vectors must then be empty or of this size).
    void AddParameterBlock(int size) override { AddParameterBlock(size, defaults_); }
    /// A parameter block with its own options.
    void AddParameterBlock(int size, const kvt::options &options)
    {
        if (size <= 0)
            throw std::invalid_argument("kvt::DynamicAdaptiveDiffCostFunction: a block of size <= 0");
        mutable_parameter_block_sizes()->push_back(size);
        engine_.add_block(size, options);
    }
    /// The number of residuals (before the first Evaluate).
    void SetNumResiduals(int num_residuals) override
    {
        set_num_residuals(num_residuals);
        engine_.set_residuals(num_residuals);
    }

    /// Block b's options.
    const kvt::options &options(int block) const { return engine_.options(static_cast<std::size_t>(block)); }
    /// Block b's options, to change (not while Ceres evaluates).
    kvt::options &mutable_options(int block) { return engine_.mutable_options(static_cast<std::size_t>(block)); }
    /// Replaces block b's options (throws std::invalid_argument for a wrong size).
    void set_options(int block, kvt::options o) { engine_.set_options(static_cast<std::size_t>(block), std::move(o)); }
    /// The functor.
    const Functor &functor() const noexcept { return *functor_; }
    /// The functor's calls made by every Evaluate so far.
    long evaluations() const noexcept { return engine_.evaluations(); }
    /// The last Evaluate's functor calls.
    long last_evaluations() const noexcept { return engine_.last_evaluations(); }
    /// The status of block b's Jacobian at the last Evaluate (as AdaptiveDiffCostFunction's).
    int last_status(int block) const { return engine_.last_status(static_cast<std::size_t>(block)); }
    /// The errors of block b's Jacobian at the last Evaluate that asked for it.
    const std::vector<double> &last_abserr(int block) const
    {
        return engine_.last_abserr(static_cast<std::size_t>(block));
    }
    /// With a last status KVT_DERIV_EINVAL: the KVT_DERIV_ARG_ code at fault.
    int last_argument() const noexcept { return engine_.last_argument(); }

    /// Ceres's call (false with status KVT_DERIV_EINVAL, ARG_SHAPE, before
    /// SetNumResiduals or with a block's options of a wrong size).
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override
    {
        return engine_.evaluate(parameters, residuals, jacobians);
    }

private:
    static bool call(const void *functor, const double *const *blocks, double *out)
    {
        return static_cast<bool>((*static_cast<const Functor *>(functor))(blocks, out));
    }

    Functor *functor_;
    bool owned_;
    kvt::options defaults_;
    detail::ceres_engine engine_;
};

} // namespace kvt

#endif // KVT_DERIV_CERES_HPP

// SPDX-License-Identifier: MIT
// kvt_deriv_ceres.hpp - a Ceres cost function whose Jacobians come from
// kvt_deriv's adaptive method.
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
// double *residuals) const, one pointer per parameter block.  Residuals are
// the functor's; the Jacobian of each block that Ceres asks for is
// kvt::jacobian of the residuals in that block's variables with the other
// blocks held, written row-major into Ceres's array (its layout), with the
// options given (kvt::options: the adaptive method by default; method,
// scales, bounds, tolerances, budget settable).  No arithmetic is done
// here: the values are the library's bits.
//
// A functor returning false at a sample makes that sample NaN, which the
// library treats as outside f's domain (it shortens or turns the stencil);
// Evaluate returns false when the functor fails at the point itself or
// when a Jacobian has status KVT_DERIV_EINVAL, _EDOMAIN or _ESTOPPED
// (KVT_DERIV_ETOL, the best estimate short of the tolerance, is used).
// Evaluate may be called from several threads at once (it keeps no
// scratch); it allocates each Jacobian's work.  evaluations() counts the
// functor's calls made by every Evaluate so far.
#ifndef KVT_DERIV_CERES_HPP
#define KVT_DERIV_CERES_HPP

#include "kvt_deriv.hpp"

#include <array>
#include <atomic>
#include <memory>

#include <ceres/sized_cost_function.h>
#include <ceres/types.h>

namespace kvt {

/// A ceres::SizedCostFunction whose Jacobians are kvt::jacobian's, by the
/// adaptive method unless the options say otherwise (see above).
template <class Functor, int kNumResiduals, int... kParameterBlockSizes>
class AdaptiveDiffCostFunction final : public ceres::SizedCostFunction<kNumResiduals, kParameterBlockSizes...> {
    static_assert(kNumResiduals > 0, "kvt::AdaptiveDiffCostFunction: the number of residuals must be fixed (> 0)");
    static constexpr std::size_t kBlocks = sizeof...(kParameterBlockSizes);
    static constexpr std::array<int, kBlocks> kSizes{kParameterBlockSizes...};

public:
    /// Takes the functor (owned unless DO_NOT_TAKE_OWNERSHIP) and the options.
    explicit AdaptiveDiffCostFunction(Functor *functor, ceres::Ownership ownership = ceres::TAKE_OWNERSHIP,
                                      kvt::options options = {})
        : functor_(functor), owned_(ownership == ceres::TAKE_OWNERSHIP), options_(std::move(options))
    {
    }
    /// The same with the functor's own copy.
    explicit AdaptiveDiffCostFunction(const Functor &functor, kvt::options options = {})
        : functor_(new Functor(functor)), owned_(true), options_(std::move(options))
    {
    }
    AdaptiveDiffCostFunction(const AdaptiveDiffCostFunction &) = delete;
    AdaptiveDiffCostFunction &operator=(const AdaptiveDiffCostFunction &) = delete;
    ~AdaptiveDiffCostFunction() override
    {
        if (owned_)
            delete functor_;
    }

    /// The options every Jacobian is computed with.
    const kvt::options &options() const noexcept { return options_; }
    /// Not to be changed while Ceres evaluates.
    kvt::options &mutable_options() noexcept { return options_; }
    /// The functor.
    const Functor &functor() const noexcept { return *functor_; }
    /// The functor's calls made by every Evaluate so far.
    long evaluations() const noexcept { return evaluations_.load(std::memory_order_relaxed); }

    /// Ceres's call: the residuals, and the Jacobian of each block asked for.
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override
    {
        std::array<const double *, kBlocks> blocks;
        for (std::size_t b = 0; b < kBlocks; ++b)
            blocks[b] = parameters[b];
        if (!call(blocks, residuals))
            return false;
        if (!jacobians)
            return true;
        return jacobian_blocks(blocks, jacobians, std::make_index_sequence<kBlocks>());
    }

private:
    template <std::size_t... I>
    bool call_blocks(const std::array<const double *, kBlocks> &blocks, double *out, std::index_sequence<I...>) const
    {
        evaluations_.fetch_add(1, std::memory_order_relaxed);
        return static_cast<bool>((*functor_)(blocks[I]..., out));
    }
    bool call(const std::array<const double *, kBlocks> &blocks, double *out) const
    {
        return call_blocks(blocks, out, std::make_index_sequence<kBlocks>());
    }

    template <std::size_t... I>
    bool jacobian_blocks(const std::array<const double *, kBlocks> &blocks, double **jacobians,
                         std::index_sequence<I...>) const
    {
        return (jacobian_block<I>(blocks, jacobians[I]) && ...);
    }

    // d residuals / d block B, row-major kNumResiduals x kSizes[B], into out.
    template <std::size_t B>
    bool jacobian_block(const std::array<const double *, kBlocks> &blocks, double *out) const
    {
        if (!out)
            return true;
        constexpr std::size_t n = static_cast<std::size_t>(kSizes[B]);
        constexpr std::size_t m = static_cast<std::size_t>(kNumResiduals);
        auto residual_of_block = [this, &blocks](const double *xb, double *fx) {
            std::array<const double *, kBlocks> moved = blocks;
            moved[B] = xb;
            if (!call(moved, fx))
                std::fill(fx, fx + m, std::numeric_limits<double>::quiet_NaN());
        };
        std::array<double, n> x;
        std::copy(blocks[B], blocks[B] + n, x.begin());
        const kvt::matrix_result J = kvt::jacobian(residual_of_block, x, m, options_);
        if (J.status == KVT_DERIV_EINVAL || J.status == KVT_DERIV_EDOMAIN || J.status == KVT_DERIV_ESTOPPED)
            return false;
        std::copy(J.value.begin(), J.value.end(), out);
        return true;
    }

    Functor *functor_;
    bool owned_;
    kvt::options options_;
    mutable std::atomic<long> evaluations_{0};
};

} // namespace kvt

#endif // KVT_DERIV_CERES_HPP

#pragma once

// Robust losses. A loss derives one weight per residual from the whole residual vector of an evaluation,
// multiplies each residual by its weight and hands the weights back so that the objective scales the
// matching Jacobian rows alike (the weights count as constants of the evaluation). Since the weights are
// recomputed on every evaluation, one solver run is an iteratively reweighted least-squares fit.

#include <cstddef>
#include <vector>

#include <boost/range/sub_range.hpp>
#include <boost/shared_ptr.hpp>

namespace cn {
namespace pnp {

using ResidualRange = boost::sub_range<std::vector<double>>;
using ConstResidualRange = boost::sub_range<const std::vector<double>>;

class LossFunction {
public:
    virtual ~LossFunction() = default;
    // One weight per residual.
    virtual std::vector<double> computeWeights(const ConstResidualRange& residuals) const = 0;
    // Replaces the residuals by their weighted values.
    virtual void compute(ResidualRange& residuals) const = 0;
    // As above; factors (at least as many as the residuals) receive each Jacobian row's factor.
    virtual void compute(ResidualRange& residuals, ResidualRange& factors) const = 0;
};

// Robust scale from the median squared residual, a threshold from that scale, a weight per residual.
class WeightedLossFunctionBase : public LossFunction {
public:
    std::vector<double> computeWeights(const ConstResidualRange& residuals) const override;
    void compute(ResidualRange& residuals) const override;
    void compute(ResidualRange& residuals, ResidualRange& factors) const override;

    virtual double sigmaScaleCoeff() const = 0;
    virtual double computeWeight(double squaredResidual, double squaredThreshold) const = 0;

    // Squared threshold coeff^2 * s^2 * median(r^2) with the small-sample factor s of n residuals.
    double squaredThreshold(const ConstResidualRange& residuals) const;
    static double smallSampleScale(std::size_t n);

protected:
    // computeWeights with the weight formula known at compile time (no virtual call per residual).
    template <typename WeightOf>
    std::vector<double> weightsWith(const ConstResidualRange& residuals, WeightOf weightOf) const {
        std::vector<double> weights;
        if (residuals.empty()) return weights;
        const double t2 = squaredThreshold(residuals);
        weights.reserve(static_cast<std::size_t>(residuals.size()));
        for (double r : residuals) weights.push_back(weightOf(r * r, t2));
        return weights;
    }
};

// Cost r^2 inside the threshold, t |r| outside.
class HuberLoss final : public WeightedLossFunctionBase {
public:
    std::vector<double> computeWeights(const ConstResidualRange& residuals) const override;
    double sigmaScaleCoeff() const override;
    double computeWeight(double squaredResidual, double squaredThreshold) const override;
};

// Cost r^2 (1 - r^2/t^2)^2 inside the threshold, 0 outside.
class TukeyLoss final : public WeightedLossFunctionBase {
public:
    std::vector<double> computeWeights(const ConstResidualRange& residuals) const override;
    double sigmaScaleCoeff() const override;
    double computeWeight(double squaredResidual, double squaredThreshold) const override;
};

// Cost r^2 / (1 + r^2/t^2).
class CauchyLoss final : public WeightedLossFunctionBase {
public:
    std::vector<double> computeWeights(const ConstResidualRange& residuals) const override;
    double sigmaScaleCoeff() const override;
    double computeWeight(double squaredResidual, double squaredThreshold) const override;
};

// Residual vectors whose last 2 * tolerances.size() entries belong to user tracks (two per track).
// The ordinary residuals get the base loss and are scaled down when there are many; each user-track
// residual is replaced by a smooth tolerance-band function: nearly free inside its tolerance, steep outside.
class HelpersLoss : public LossFunction {
public:
    // Tolerances are in pixels and must exceed -0.5 (utils::BaseException otherwise).
    HelpersLoss(const std::vector<double>& tolerances, const boost::shared_ptr<LossFunction>& baseLoss);

    std::vector<double> computeWeights(const ConstResidualRange& residuals) const override;
    void compute(ResidualRange& residuals) const override;
    void compute(ResidualRange& residuals, ResidualRange& factors) const override;

    // Tolerance of user-track residual i, counted from the first user-track residual.
    double helperTolerance(std::size_t i) const { return m_tolerances[i / 2]; }
    std::size_t helperResidualCount() const { return m_helperCount; }

    void applyBaseLoss(ResidualRange& residuals, double scale) const;
    void applyBaseLoss(ResidualRange& residuals, ResidualRange& factors, double scale) const;
    void applyHelpersLoss(ResidualRange& residuals, double scale) const;
    void applyHelpersLoss(ResidualRange& residuals, ResidualRange& factors, double scale) const;

    // Scale of the ordinary residuals: 1 up to 107 of them, falling as 1 / sqrt(count) above.
    static double computeResidualsWeights(std::size_t ordinaryCount);
    // The user-track transform of residual a with tolerance b under scale x, and its derivative by a.
    static double helperLossFunction(double a, double b, double x);
    static double helperLossDerivative(double a, double b, double x);

private:
    std::size_t m_helperCount;
    std::vector<double> m_tolerances;
    boost::shared_ptr<LossFunction> m_baseLoss;
};

// A Huber pass followed by a Tukey pass.
std::vector<boost::shared_ptr<LossFunction>> buildHuberAndTukeyBundle();

std::vector<double> computeWeights(const LossFunction& loss, const std::vector<double>& residuals);

}  // namespace pnp
}  // namespace cn

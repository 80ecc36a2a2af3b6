#include "math/lmsolver/loss_function.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Core>
#include <boost/make_shared.hpp>

#include "math/lmsolver/selection.h"
#include "utils/base_exception.h"

namespace cn {
namespace pnp {

namespace {

// Consistency factor of the median absolute deviation for normally distributed residuals.
constexpr double MAD_SCALE = 1.4826;

// Median position n / 2 of the squared residuals (upper middle for even n), found by selection. NaN
// squares count as +inf so that the ordering stays strict and weak.
double medianOfSquares(const ConstResidualRange& residuals) {
    // Scratch reused across evaluations of one thread: the selection runs on every evaluation.
    thread_local std::vector<double> squares;
    squares.resize(static_cast<std::size_t>(residuals.size()));
    std::size_t i = 0;
    for (double r : residuals) {
        const double s = r * r;
        squares[i++] = std::isnan(s) ? std::numeric_limits<double>::infinity() : s;
    }
    return selectNonNegative(squares, squares.size() / 2);
}

void checkFactorCount(const ResidualRange& residuals, const ResidualRange& factors) {
    if (factors.size() < residuals.size())
        throw utils::BaseException("Fewer Jacobian factors than residuals: " + std::to_string(factors.size()) + " < " +
                                   std::to_string(residuals.size()));
}

ResidualRange head(ResidualRange& range, std::size_t count) {
    return ResidualRange(range.begin(), range.begin() + static_cast<std::ptrdiff_t>(count));
}

// (e^4 + e^-36) - (e^-32 + 1): the rise of the user-track cost across its band, which sets how many
// ordinary residuals may weigh as much as one user track.
double transitionDiff() {
    static const double diff = (std::exp(4.0) + std::exp(-36.0)) - (std::exp(-32.0) + 1.0);
    return diff;
}

}  // namespace

// ---- Weighted losses ----

double WeightedLossFunctionBase::smallSampleScale(std::size_t n) {
    if (n <= 3) return 5.1891;
    return MAD_SCALE * (1.0 + 5.0 / (2.0 * static_cast<double>(n) - 6.0));
}

double WeightedLossFunctionBase::squaredThreshold(const ConstResidualRange& residuals) const {
    const double coeff = sigmaScaleCoeff();
    const double s = smallSampleScale(static_cast<std::size_t>(residuals.size()));
    return coeff * coeff * s * s * medianOfSquares(residuals);
}

std::vector<double> WeightedLossFunctionBase::computeWeights(const ConstResidualRange& residuals) const {
    return weightsWith(residuals, [this](double r2, double t2) { return computeWeight(r2, t2); });
}

void WeightedLossFunctionBase::compute(ResidualRange& residuals) const {
    const std::vector<double> weights = computeWeights(ConstResidualRange(residuals.begin(), residuals.end()));
    std::size_t i = 0;
    for (double& r : residuals) r *= weights[i++];
}

void WeightedLossFunctionBase::compute(ResidualRange& residuals, ResidualRange& factors) const {
    checkFactorCount(residuals, factors);
    const std::vector<double> weights = computeWeights(ConstResidualRange(residuals.begin(), residuals.end()));
    auto f = factors.begin();
    std::size_t i = 0;
    for (double& r : residuals) {
        r *= weights[i];
        *f++ = weights[i++];
    }
}

std::vector<double> HuberLoss::computeWeights(const ConstResidualRange& residuals) const {
    std::vector<double> weights(static_cast<std::size_t>(residuals.size()));
    if (weights.empty()) return weights;
    const double t2 = squaredThreshold(residuals);
    // sqrt(sqrt(t2 / r2)) as sqrt(t / |r|), both branches evaluated and selected so that the loop
    // vectorises (outliers are scattered through the vector, a branch would mispredict on them).
    const Eigen::Map<const Eigen::ArrayXd> r(&*residuals.begin(), static_cast<Eigen::Index>(weights.size()));
    Eigen::Map<Eigen::ArrayXd> w(weights.data(), static_cast<Eigen::Index>(weights.size()));
    w = (r.square() <= t2).select(1.0, (std::sqrt(t2) / r.abs()).sqrt());
    return weights;
}

std::vector<double> TukeyLoss::computeWeights(const ConstResidualRange& residuals) const {
    return weightsWith(residuals, [this](double r2, double t2) { return TukeyLoss::computeWeight(r2, t2); });
}

std::vector<double> CauchyLoss::computeWeights(const ConstResidualRange& residuals) const {
    return weightsWith(residuals, [this](double r2, double t2) { return CauchyLoss::computeWeight(r2, t2); });
}

double HuberLoss::sigmaScaleCoeff() const { return MAD_SCALE; }

double HuberLoss::computeWeight(double r2, double t2) const {
    if (r2 <= t2) return 1.0;
    return std::sqrt(std::sqrt(t2 / r2));
}

double TukeyLoss::sigmaScaleCoeff() const { return 4.6851; }

double TukeyLoss::computeWeight(double r2, double t2) const {
    if (r2 < t2) return 1.0 - r2 / t2;
    return 0.0;
}

double CauchyLoss::sigmaScaleCoeff() const { return 4.6851; }

double CauchyLoss::computeWeight(double r2, double t2) const {
    if (t2 == 0.0) return 0.5;
    return std::sqrt(1.0 / (r2 / t2 + 1.0));
}

// ---- User tracks ----

namespace {

// The band half-width is tolerance + 0.5 px and divides the band cost: at -0.5 or below it is zero or
// negative and every user-track residual turns to NaN.
const std::vector<double>& checkedTolerances(const std::vector<double>& tolerances) {
    for (std::size_t i = 0; i < tolerances.size(); ++i) {
        if (!(tolerances[i] > -0.5)) {
            throw utils::BaseException("User-track tolerance " + std::to_string(i) + " is " +
                                       std::to_string(tolerances[i]) + " px; it must be greater than -0.5 px");
        }
    }
    return tolerances;
}

}  // namespace

HelpersLoss::HelpersLoss(const std::vector<double>& tolerances, const boost::shared_ptr<LossFunction>& baseLoss)
    : m_helperCount(2 * tolerances.size()), m_tolerances(checkedTolerances(tolerances)), m_baseLoss(baseLoss) {}

double HelpersLoss::computeResidualsWeights(std::size_t ordinaryCount) {
    if (ordinaryCount == 0) return 1.0;
    return std::min(1.0, std::sqrt(transitionDiff() / (0.5 * static_cast<double>(ordinaryCount))));
}

namespace {

// g(a) = exp(-8 (b - a)) + exp(-8 (b + a)) + x^2 a^2 / (2 d^2) + 1 with d = b + 0.5, and g'(a).
double bandCost(double a, double b, double x) {
    const double d = b + 0.5;
    return std::exp(-8.0 * (b - a)) + std::exp(-8.0 * (b + a)) + x * x * a * a / (2.0 * d * d) + 1.0;
}

double bandSlope(double a, double b, double x) {
    const double d = b + 0.5;
    return 8.0 * std::exp(-8.0 * (b - a)) - 8.0 * std::exp(-8.0 * (b + a)) + x * x * a / (d * d);
}

}  // namespace

// Inside the band the residual is sqrt(g(a)). Outside it continues as a line from the band edge's inner
// value with g's own (steep) slope, so the cost is continuous and grows fast beyond the tolerance.
double HelpersLoss::helperLossFunction(double a, double b, double x) {
    const double d = b + 0.5;
    if (std::abs(a) < d) return std::sqrt(bandCost(a, b, x));
    const double e = std::copysign(d, a);
    return std::sqrt(bandCost(e, b, x)) + bandSlope(e, b, x) * (a - e);
}

double HelpersLoss::helperLossDerivative(double a, double b, double x) {
    const double d = b + 0.5;
    if (std::abs(a) < d) return bandSlope(a, b, x) * 0.5 / std::sqrt(bandCost(a, b, x));
    return bandSlope(std::copysign(d, a), b, x);
}

namespace {

std::size_t ordinaryCount(std::size_t total, std::size_t helpers) {
    if (total < helpers) {
        throw utils::BaseException("Residual vector shorter than its user-track residuals: " + std::to_string(total) +
                                   " < " + std::to_string(helpers));
    }
    return total - helpers;
}

}  // namespace

void HelpersLoss::applyBaseLoss(ResidualRange& residuals, double scale) const {
    const std::size_t m = ordinaryCount(static_cast<std::size_t>(residuals.size()), m_helperCount);
    ResidualRange base = head(residuals, m);
    if (m_baseLoss) m_baseLoss->compute(base);
    if (m_helperCount != 0 && m != 0)
        for (double& r : base) r *= scale;
}

void HelpersLoss::applyBaseLoss(ResidualRange& residuals, ResidualRange& factors, double scale) const {
    const std::size_t m = ordinaryCount(static_cast<std::size_t>(residuals.size()), m_helperCount);
    ResidualRange base = head(residuals, m);
    ResidualRange baseFactors = head(factors, m);
    if (m_baseLoss) m_baseLoss->compute(base, baseFactors);
    if (m_helperCount != 0 && m != 0) {
        for (double& r : base) r *= scale;
        for (double& f : baseFactors) f *= scale;
    }
}

void HelpersLoss::applyHelpersLoss(ResidualRange& residuals, double scale) const {
    const std::size_t m = ordinaryCount(static_cast<std::size_t>(residuals.size()), m_helperCount);
    for (std::size_t k = 0; k < m_helperCount; ++k) {
        double& r = residuals[static_cast<std::ptrdiff_t>(m + k)];
        r = helperLossFunction(r, helperTolerance(k), scale);
    }
}

void HelpersLoss::applyHelpersLoss(ResidualRange& residuals, ResidualRange& factors, double scale) const {
    const std::size_t m = ordinaryCount(static_cast<std::size_t>(residuals.size()), m_helperCount);
    for (std::size_t k = 0; k < m_helperCount; ++k) {
        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(m + k);
        const double b = helperTolerance(k);
        factors[i] = helperLossDerivative(residuals[i], b, scale);
        residuals[i] = helperLossFunction(residuals[i], b, scale);
    }
}

void HelpersLoss::compute(ResidualRange& residuals) const {
    const double x = computeResidualsWeights(ordinaryCount(static_cast<std::size_t>(residuals.size()), m_helperCount));
    applyBaseLoss(residuals, x);
    applyHelpersLoss(residuals, x);
}

void HelpersLoss::compute(ResidualRange& residuals, ResidualRange& factors) const {
    checkFactorCount(residuals, factors);
    const double x = computeResidualsWeights(ordinaryCount(static_cast<std::size_t>(residuals.size()), m_helperCount));
    applyBaseLoss(residuals, factors, x);
    applyHelpersLoss(residuals, factors, x);
}

std::vector<double> HelpersLoss::computeWeights(const ConstResidualRange& residuals) const {
    const std::size_t n = static_cast<std::size_t>(residuals.size());
    const std::size_t m = ordinaryCount(n, m_helperCount);
    const double x = computeResidualsWeights(m);
    std::vector<double> weights(n, 1.0);
    if (m_baseLoss) {
        const std::vector<double> base =
            m_baseLoss->computeWeights(ConstResidualRange(residuals.begin(), residuals.begin() + m));
        for (std::size_t i = 0; i < m && i < base.size(); ++i) weights[i] = x * base[i];
    }
    // The weight is the transformed value over the residual's magnitude: a negative residual weighs as
    // much as its positive twin.
    const double eps = std::numeric_limits<double>::epsilon();
    for (std::size_t k = 0; k < m_helperCount; ++k) {
        const double r = residuals[static_cast<std::ptrdiff_t>(m + k)];
        const double t = helperLossFunction(r, helperTolerance(k), x);
        weights[m + k] = std::max(t, eps) / std::max(std::abs(r), eps);
    }
    return weights;
}

std::vector<boost::shared_ptr<LossFunction>> buildHuberAndTukeyBundle() {
    return {boost::make_shared<HuberLoss>(), boost::make_shared<TukeyLoss>()};
}

std::vector<double> computeWeights(const LossFunction& loss, const std::vector<double>& residuals) {
    return loss.computeWeights(ConstResidualRange(residuals.begin(), residuals.end()));
}

}  // namespace pnp
}  // namespace cn

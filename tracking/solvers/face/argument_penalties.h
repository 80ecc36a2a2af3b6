#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "math/lmsolver/objective.h"

// Penalties that keep the model arguments of a face fit plausible. Each term is one extra residual
// row over the solver's free parameters; its indices are free indices.
namespace mw::solver::detail {

// Penalty shape of one term: the residual as a function of the argument's offset from its target
// (or of the difference of two arguments).
class RegularizationFunction {
public:
    virtual ~RegularizationFunction() = default;
    virtual double calcFunction(double x) const = 0;
    virtual double calcDerivative(double x) const = 0;
};

// Shape kinds of a modifier set's options.
inline constexpr std::size_t NO_REGULARIZATION = 0;
inline constexpr std::size_t NORMAL_REGULARIZATION = 1;
inline constexpr std::size_t SQUARED_REGULARIZATION = 2;
inline constexpr std::size_t LOG_REGULARIZATION = 3;

// A vanishing slope (1e-10 * x), so that the term exists without acting.
class NoRegularizationFunction final : public RegularizationFunction {
public:
    double calcFunction(double x) const override;
    double calcDerivative(double x) const override;
};

// c * x.
class NormalRegularizationFunction final : public RegularizationFunction {
public:
    explicit NormalRegularizationFunction(double coefficient) : m_coefficient(coefficient) {}
    double calcFunction(double x) const override;
    double calcDerivative(double x) const override;

private:
    double m_coefficient;
};

// c * x^2.
class SquaredRegularizationFunction final : public RegularizationFunction {
public:
    explicit SquaredRegularizationFunction(double coefficient) : m_coefficient(coefficient) {}
    double calcFunction(double x) const override;
    double calcDerivative(double x) const override;

private:
    double m_coefficient;
};

// A wall at 1: -c * ln(1 - x) for x >= 0, and a steep line 100 * x below 0 (continuous at 0, the
// slope jumps from 100 to c). Beyond the wall (x >= 1) the value is not finite.
class LogRegularizationFunction final : public RegularizationFunction {
public:
    explicit LogRegularizationFunction(double coefficient) : m_coefficient(coefficient) {}
    double calcFunction(double x) const override;
    double calcDerivative(double x) const override;

private:
    double m_coefficient;
};

// A new shape of the kind (NO_REGULARIZATION ignores the coefficient); empty for an unknown kind.
boost::shared_ptr<RegularizationFunction> getRegularizationFunction(std::size_t type, double coefficient);

// shape(x[index] - target).
class FaceArgumentRegularization : public cn::pnp::RegularizationBase {
public:
    FaceArgumentRegularization(std::size_t index, double target,
                               const boost::shared_ptr<RegularizationFunction>& shape);

    double computeRegularizationPenalty(const std::vector<double>& params) const override;
    void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                         std::vector<double>& derivatives) const override;

    double target() const { return m_target; }
    const RegularizationFunction& shape() const { return *m_shape; }

private:
    double m_target;
    boost::shared_ptr<RegularizationFunction> m_shape;
};

// shape(x[a] - x[b]) for indices {a, b}: ties two arguments together.
class FaceArgumentRegularizationWithSymmetry : public cn::pnp::RegularizationBase {
public:
    FaceArgumentRegularizationWithSymmetry(const std::vector<std::size_t>& indices,
                                           const boost::shared_ptr<RegularizationFunction>& shape);

    double computeRegularizationPenalty(const std::vector<double>& params) const override;
    void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                         std::vector<double>& derivatives) const override;

private:
    boost::shared_ptr<RegularizationFunction> m_shape;
};

}  // namespace mw::solver::detail

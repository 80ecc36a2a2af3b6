/*
 * Implements the penalty shapes and the two penalty terms built on them. getRegularizationFunction
 * turns a kind code into a new shape, or into an empty pointer for an unknown kind. Each term
 * keeps a shared shape and computes its single residual from the full parameter vector at the
 * indices handed to RegularizationBase. It returns one derivative per affected index, in the order
 * of those indices. Both constructors reject an empty shape, so an unknown kind fed straight into
 * a term throws there.
 */
#include "tracking/solvers/face/argument_penalties.h"

#include <cmath>

#include "utils/base_exception.h"

namespace mw::solver::detail {
namespace {

constexpr double NO_REGULARIZATION_SLOPE = 1e-10;
constexpr double LOG_NEGATIVE_SLOPE = 100.0;

// Both constructors call this, so the penalty and derivative methods dereference m_shape without
// checking it.
void checkShape(const boost::shared_ptr<RegularizationFunction>& shape) {
    if (!shape) throw utils::BaseException("Argument penalty without a penalty shape");
}

}  // namespace

double NoRegularizationFunction::calcFunction(double x) const { return NO_REGULARIZATION_SLOPE * x; }
double NoRegularizationFunction::calcDerivative(double) const { return NO_REGULARIZATION_SLOPE; }

double NormalRegularizationFunction::calcFunction(double x) const { return m_coefficient * x; }
double NormalRegularizationFunction::calcDerivative(double) const { return m_coefficient; }

double SquaredRegularizationFunction::calcFunction(double x) const { return m_coefficient * x * x; }
double SquaredRegularizationFunction::calcDerivative(double x) const { return 2.0 * m_coefficient * x; }

// Example with c = 1: x = 0.5 gives 0.693 with slope 2, x = 0.9 gives 2.303 with slope 10, and x =
// -0.01 gives -1.
double LogRegularizationFunction::calcFunction(double x) const {
    return x >= 0.0 ? -m_coefficient * std::log(1.0 - x) : LOG_NEGATIVE_SLOPE * x;
}
double LogRegularizationFunction::calcDerivative(double x) const {
    return x >= 0.0 ? m_coefficient / (1.0 - x) : LOG_NEGATIVE_SLOPE;
}

boost::shared_ptr<RegularizationFunction> getRegularizationFunction(std::size_t type, double coefficient) {
    switch (type) {
        case NO_REGULARIZATION:
            return boost::shared_ptr<RegularizationFunction>(new NoRegularizationFunction);
        case NORMAL_REGULARIZATION:
            return boost::shared_ptr<RegularizationFunction>(new NormalRegularizationFunction(coefficient));
        case SQUARED_REGULARIZATION:
            return boost::shared_ptr<RegularizationFunction>(new SquaredRegularizationFunction(coefficient));
        case LOG_REGULARIZATION:
            return boost::shared_ptr<RegularizationFunction>(new LogRegularizationFunction(coefficient));
        default:
            return {};
    }
}

// The single index becomes the term's only affected parameter, which the methods below read back
// as affectedParamsIds()[0].
FaceArgumentRegularization::FaceArgumentRegularization(std::size_t index, double target,
                                                       const boost::shared_ptr<RegularizationFunction>& shape)
    : cn::pnp::RegularizationBase({index}), m_target(target), m_shape(shape) {
    checkShape(shape);
}

// Example: target 0.2, parameter 0.5 and a squared shape with c = 2 give 2 * 0.3^2 = 0.18.
double FaceArgumentRegularization::computeRegularizationPenalty(const std::vector<double>& params) const {
    return m_shape->calcFunction(params[affectedParamsIds()[0]] - m_target);
}

// The penalty argument is ignored and the derivative is recomputed from params. The output always
// holds exactly one entry.
void FaceArgumentRegularization::fillDerivativesByAffectedParams(const std::vector<double>& params, double,
                                                                 std::vector<double>& derivatives) const {
    derivatives.assign(1, m_shape->calcDerivative(params[affectedParamsIds()[0]] - m_target));
}

FaceArgumentRegularizationWithSymmetry::FaceArgumentRegularizationWithSymmetry(
    const std::vector<std::size_t>& indices, const boost::shared_ptr<RegularizationFunction>& shape)
    : cn::pnp::RegularizationBase(indices), m_shape(shape) {
    checkShape(shape);
    // The shape is checked first, so an empty shape with a wrong index count reports the missing
    // shape.
    if (indices.size() != 2) throw utils::BaseException("An argument tie needs exactly two arguments");
}

double FaceArgumentRegularizationWithSymmetry::computeRegularizationPenalty(const std::vector<double>& params) const {
    const std::vector<std::size_t>& ids = affectedParamsIds();
    return m_shape->calcFunction(params[ids[0]] - params[ids[1]]);
}

void FaceArgumentRegularizationWithSymmetry::fillDerivativesByAffectedParams(const std::vector<double>& params, double,
                                                                             std::vector<double>& derivatives) const {
    const std::vector<std::size_t>& ids = affectedParamsIds();
    const double d = m_shape->calcDerivative(params[ids[0]] - params[ids[1]]);
    // The residual depends on a - b, so its derivative is +d for the first index and -d for the
    // second. Example: a normal shape with c = 3 gives {3, -3}.
    derivatives.assign({d, -d});
}

}  // namespace mw::solver::detail

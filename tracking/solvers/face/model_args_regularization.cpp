/*
 * Appends argument penalty terms to a face fit's penalty list and measures how strongly each
 * argument moves a set of surface points. The penalty builders translate full parameter indices to
 * free ones through the fixer, so the fixer must exist before they are called. Arguments whose
 * full index is fixed get no term. Coverage sums, over each point's three corners, the barycentric
 * weight times the length of each argument's vertex gradient.
 */
#include "tracking/solvers/face/model_args_regularization.h"

#include <string>

#include <glm/geometric.hpp>

#include "tracking/solvers/face/argument_penalties.h"
#include "utils/base_exception.h"

namespace mw::solver::detail {
namespace {

// This is what allToNotFixedIdx returns for a parameter the fixer holds.
constexpr std::size_t NOT_FREE = cn::pnp::ParametersFixer::UNDEFINED_IDX;

}  // namespace

void configureModelArgsRegularization(const cn::pnp::ParametersFixer& fixer, std::size_t argsOffset,
                                      std::size_t argsCount,
                                      const std::vector<mw::model::RegularizationDescription>& descriptions,
                                      std::vector<boost::shared_ptr<cn::pnp::RegularizationI>>& out) {
    // This check guards the argsOffset + j lookups below; it runs even when descriptions name no
    // argument.
    if (argsOffset + argsCount > fixer.initialAllParams().size())
        throw utils::BaseException("Argument penalties for more arguments than parameters");
    // Default pulls: for example, 50 arguments with 3 fixed give 47 terms towards 0.
    if (descriptions.empty()) {
        out.reserve(out.size() + argsCount);
        for (std::size_t j = 0; j < argsCount; ++j) {
            const std::size_t free = fixer.allToNotFixedIdx(argsOffset + j);
            if (free == NOT_FREE) continue;
            out.emplace_back(
                new FaceArgumentRegularization(free, 0.0, getRegularizationFunction(NORMAL_REGULARIZATION, 1.0)));
        }
        return;
    }
    out.reserve(out.size() + descriptions.size());
    for (const mw::model::RegularizationDescription& d : descriptions) {
        if (d.firstArg >= argsCount || d.secondArg >= argsCount) {
            throw utils::BaseException("Argument penalty on arguments " + std::to_string(d.firstArg) + " and " +
                                       std::to_string(d.secondArg) + " of " + std::to_string(argsCount));
        }
        const std::size_t first = fixer.allToNotFixedIdx(argsOffset + d.firstArg);
        const std::size_t second = fixer.allToNotFixedIdx(argsOffset + d.secondArg);
        // A pair with either argument fixed is dropped entirely, not reduced to a single pull.
        if (first == NOT_FREE || second == NOT_FREE) continue;
        const boost::shared_ptr<RegularizationFunction> shape =
            getRegularizationFunction(d.functionType, d.coefficient);
        if (!shape) throw utils::BaseException("Unknown argument penalty shape " + std::to_string(d.functionType));
        // Naming the same argument twice gives a pull towards d.target. Two different arguments
        // give a symmetry term, which does not use d.target.
        if (first == second) {
            out.emplace_back(new FaceArgumentRegularization(first, d.target, shape));
        } else {
            out.emplace_back(new FaceArgumentRegularizationWithSymmetry({first, second}, shape));
        }
    }
}

void configureModelArgsSmoothingRegularization(float weight, const cn::pnp::ParametersFixer& fixer,
                                               std::size_t argsOffset, const std::vector<double>& initialArgs,
                                               std::vector<boost::shared_ptr<cn::pnp::RegularizationI>>& out) {
    // Only an exact 0 switches smoothing off; any other weight, negative included, builds terms.
    if (weight == 0.0f) return;
    if (argsOffset + initialArgs.size() > fixer.initialAllParams().size())
        throw utils::BaseException("Argument smoothing for more arguments than parameters");
    out.reserve(out.size() + initialArgs.size());
    for (std::size_t j = 0; j < initialArgs.size(); ++j) {
        const std::size_t free = fixer.allToNotFixedIdx(argsOffset + j);
        if (free == NOT_FREE) continue;
        // The target is the argument's raw start value, so this pulls the fit back towards where
        // it began.
        out.emplace_back(new FaceArgumentRegularization(free, initialArgs[j],
                                                        getRegularizationFunction(NORMAL_REGULARIZATION, weight)));
    }
}

std::vector<double> calculateFaceModelFeatureCoverage(const mw::model::HModel& model,
                                                      const std::vector<rg::SurfacePoint>& points,
                                                      const std::vector<double>& args) {
    std::vector<double> coverage(model.argsCount(), 0.0);
    for (const rg::SurfacePoint& point : points) {
        for (int c = 0; c < 3; ++c) {
            // Each of the three corner vertices is checked before model.grad is asked for its
            // gradient.
            if (point.pointIdx[c] >= model.verticesCount())
                throw utils::BaseException("Coverage of point " + std::to_string(point.pointIdx[c]) +
                                           " outside a model of " + std::to_string(model.verticesCount()));
            const std::vector<glm::dvec3> grad = model.grad(args, point.pointIdx[c]);
            // The loop stops at the shorter of argsCount and the gradient list. For example,
            // weights (0.5, 0.25, 0.25) with gradient lengths 2, 4 and 0 add 0.5·2 + 0.25·4 + 0 =
            // 2.
            for (std::size_t j = 0; j < coverage.size() && j < grad.size(); ++j)
                coverage[j] += point.barycentric[c] * glm::length(grad[j]);
        }
    }
    return coverage;
}

}  // namespace mw::solver::detail

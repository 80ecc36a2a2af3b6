#pragma once

#include "math/lmsolver/loss_function.h"
#include "math/lmsolver/matrix.h"
#include "math/lmsolver/objective.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "tracking/solvers/rigged/rigged_geo_lm_objective.h"
#include "tracking/solvers/rigged/smoothing_config.h"

#include <boost/shared_ptr.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <cstddef>
#include <vector>

namespace rg {

// The rigged reprojection residuals (loss applied) followed by the active smoothing penalties, in the order
// depth, bone rotations, bone translations, global rotation, view-space x, view-space y. Each penalty pulls
// towards the starting pose. The scene holder, surface points and image points are borrowed.
class RiggedGeoLMObjectiveWithSmoothing : public cn::pnp::ObjectiveFunctionBase<cn::pnp::MatrixCv<double>> {
public:
    using Matrix = cn::pnp::MatrixCv<double>;

    // Empty fixed flags leave every parameter free. Throws RiggedPoseException for input that does not fit
    // (see RiggedGeoLMObjective) and when startFreeParams does not hold one value per free parameter.
    RiggedGeoLMObjectiveWithSmoothing(const SmoothingConfig& weights, const std::vector<double>& startFreeParams,
                                      const SceneHolder& holder, const glm::mat4& view, const glm::mat4& projection,
                                      const std::vector<SurfacePoint>& surfacePoints,
                                      const std::vector<glm::vec2>& imagePoints, const std::vector<double>& fixedValues,
                                      const std::vector<bool>& fixedFlags,
                                      const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                                      const std::vector<double>& tolerances);

    bool computeView(const std::vector<double>& params, cn::pnp::ResidualRange& residuals, Matrix& jacobian,
                     bool computeJacobian) const override;

    float getInliersCoeff(const std::vector<double>& params, double threshold) const {
        return m_inner.getInliersCoeff(params, threshold);
    }

    // Penalty values at a full parameter vector.
    double calcDepthPenalty(const std::vector<double>& full) const;
    double calcXTranslationPenalty(const std::vector<double>& full) const;
    double calcYTranslationPenalty(const std::vector<double>& full) const;
    double calcRotationsPenalty(const std::vector<double>& full) const;
    double calcBoneRotationsPenalty(const std::vector<double>& full) const;
    double calcBoneTranslationsPenalty(const std::vector<double>& full) const;
    // Angle (radians) between the starting and the current rotation of transform t.
    float getAngleDiff(const std::vector<double>& full, size_t t) const;

    // Number of penalty rows for the weights and flags: 0 to 6 (the xy weight gives two rows).
    static size_t penaltyRowsCount(const SmoothingConfig& weights, const std::vector<bool>& fixedFlags);

private:
    using Penalty = double (RiggedGeoLMObjectiveWithSmoothing::*)(const std::vector<double>&) const;

    bool fillPenalties(const std::vector<double>& params, cn::pnp::ResidualRange& residuals, Matrix& jacobian,
                       bool computeJacobian) const;
    void fillPenalty(Penalty penalty, const std::vector<size_t>& indices, cn::pnp::ResidualRange& residuals,
                     Matrix& jacobian, bool computeJacobian, std::vector<double>& full, size_t row) const;
    glm::dmat4 modelView(const std::vector<double>& full) const;

    RiggedGeoLMObjective m_inner;
    SmoothingConfig m_weights;
    std::vector<double> m_startParams;
    std::vector<glm::quat> m_inverseStartRotations;
    std::vector<size_t> m_freeIndices;
    std::vector<size_t> m_fullToFree;
    std::vector<size_t> m_depthIndices;
    std::vector<size_t> m_xyIndices;
    std::vector<size_t> m_rotationIndices;
    std::vector<size_t> m_boneTranslationIndices;
    std::vector<size_t> m_boneRotationIndices;
    glm::dmat4 m_view;
    glm::dmat4 m_startModelView;
    double m_reciprocalBonesCount;
};

}  // namespace rg

#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "math/lmsolver/objective.h"
#include "math/lmsolver/parameters_fixer.h"

// Penalties that pull a rigid solve towards the pose it started from. Each is one extra residual
// row over the solver's free parameters (the rigid parameters after the fixer removed the fixed
// ones); the affected indices are free indices.
namespace cn::pnp {

// Full indices of the rotation and of the translation parameters.
inline const std::vector<std::size_t> AFFECTED_ROT_IDS{0, 1, 2};
inline const std::vector<std::size_t> AFFECTED_TR_IDS{3, 4, 5};

// weight * (focal - previous focal).
class FocalLengthRegularization : public RegularizationBase {
public:
    FocalLengthRegularization(double previousFocalLength, std::size_t focalIndex, double weight);

    double computeRegularizationPenalty(const std::vector<double>& params) const override;
    void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                         std::vector<double>& derivatives) const override;

private:
    double m_previousFocalLength;
    double m_weight;
};

// weight * the change of the model origin's camera-space coordinate along one camera axis, the
// axis given by a row of the view matrix. Fixed translation components do not change and drop
// out.
class ModelViewTranslationRegularization : public RegularizationBase {
public:
    ModelViewTranslationRegularization(const std::vector<double>& startFreeParams, const glm::vec4& viewRow,
                                       const std::vector<std::size_t>& affectedFullIds, const ParametersFixer& fixer,
                                       double weight);

    double computeRegularizationPenalty(const std::vector<double>& params) const override;
    void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                         std::vector<double>& derivatives) const override;

private:
    std::vector<double> m_startValues;
    std::vector<double> m_coefficients;
    double m_weight;
};

// weight * the angle, in radians, between the starting and the current rotation. A quaternion
// and its negative are one rotation, so the angle never exceeds pi. Fixed rotation components
// count as 0 in both rotations.
class RotationRegularization : public RegularizationBase {
public:
    // The fixer is referred to and must outlive the penalty.
    RotationRegularization(const std::vector<double>& startFreeParams, const std::vector<std::size_t>& affectedFullIds,
                           const ParametersFixer& fixer, double weight, bool useRodrigues);

    double computeRegularizationPenalty(const std::vector<double>& params) const override;

private:
    glm::dquat toQuat(const glm::dvec3& rotation) const;

    float m_startRotation[3];
    glm::dquat m_startInverse;
    double m_weight;
    bool m_useRodrigues;
    const ParametersFixer* m_fixer;
};

// Appends, for the non-zero weights whose parameters are not all fixed: two translation
// penalties along the camera's x and y axes (xy weight), one along its z axis (depth weight) and
// one rotation penalty, in this order. Note the argument order: xy, depth, rotation.
void configureGlobalTransformSmoothingRegularization(float xyTranslationWeight, float depthWeight, float rotationWeight,
                                                     const std::vector<double>& startFreeParams, const glm::mat4& view,
                                                     bool useRodrigues, const ParametersFixer& fixer,
                                                     std::vector<boost::shared_ptr<RegularizationI> >& penalties);

// Appends a focal penalty unless the weight is 0 or the focal value is not free
// (ParametersFixer::UNDEFINED_IDX).
void configureFocalLengthSmoothingRegularization(float weight, double previousFocalLength, std::size_t focalIndex,
                                                 std::vector<boost::shared_ptr<RegularizationI> >& penalties);

}  // namespace cn::pnp

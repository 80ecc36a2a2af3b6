/*
 * Builds the penalty terms that pull a rigid solve towards its starting pose. Parameters are
 * addressed two ways: full indices (rotation 0-2, translation 3-5, focal 6) and the free indices
 * the ParametersFixer maps them to. Each penalty keeps the free indices it depends on and fills
 * its derivatives in that same order. The two configure functions append a penalty only for a
 * non-zero weight with at least one affected parameter free. RotationRegularization keeps a
 * pointer to the fixer, so the fixer must outlive it.
 */
#include "tracking/solvers/rigid/smoothing_penalties.h"

#include <algorithm>
#include <cmath>

#include <boost/make_shared.hpp>
#include <glm/gtc/quaternion.hpp>
#include <opencv2/calib3d.hpp>

namespace cn::pnp {
namespace {

// Out-of-range full ids count as fixed, so they are skipped rather than looked up.
bool isFree(const ParametersFixer& fixer, std::size_t fullIndex) {
    return fullIndex < fixer.initialAllParams().size() &&
           fixer.allToNotFixedIdx(fullIndex) != ParametersFixer::UNDEFINED_IDX;
}

// Keeps the order of fullIds and drops fixed ids. The ids, start values and coefficients built
// from the same fullIds therefore line up entry by entry.
std::vector<std::size_t> notFixedAffectedIds(const std::vector<std::size_t>& fullIds, const ParametersFixer& fixer) {
    std::vector<std::size_t> ids;
    for (std::size_t id : fullIds) {
        if (isFree(fixer, id)) {
            ids.push_back(fixer.allToNotFixedIdx(id));
        }
    }
    return ids;
}

std::vector<double> copyInitialAffectedParams(const std::vector<std::size_t>& fullIds,
                                              const std::vector<double>& freeParams, const ParametersFixer& fixer) {
    std::vector<double> values;
    for (std::size_t id : fullIds) {
        if (isFree(fixer, id)) {
            values.push_back(freeParams[fixer.allToNotFixedIdx(id)]);
        }
    }
    return values;
}

// id - 3 maps full ids 3, 4, 5 to row columns 0, 1, 2, so this suits translation ids only. The
// row's fourth entry is never read.
std::vector<double> copyAffectedViewParams(const std::vector<std::size_t>& fullIds, const glm::vec4& viewRow,
                                           const ParametersFixer& fixer) {
    std::vector<double> values;
    for (std::size_t id : fullIds) {
        if (isFree(fixer, id)) {
            values.push_back(viewRow[static_cast<int>(id - 3)]);
        }
    }
    return values;
}

// OpenCV fills the matrix by row while glm indexes [column][row], so the transposed copy keeps the
// same rotation.
glm::dquat rodriguesToQuat(const glm::dvec3& rotation) {
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(rotation.x, rotation.y, rotation.z), r);
    glm::dmat3 m;
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            m[c][row] = r(row, c);
        }
    }
    return glm::quat_cast(m);
}

// glm is column-major, so row `row` is gathered from the same entry of each column.
glm::vec4 viewRow(const glm::mat4& view, int row) { return {view[0][row], view[1][row], view[2][row], view[3][row]}; }

bool anyFree(const ParametersFixer& fixer, const std::vector<std::size_t>& fullIds) {
    return std::any_of(fullIds.begin(), fullIds.end(), [&fixer](std::size_t id) { return isFree(fixer, id); });
}

}  // namespace

FocalLengthRegularization::FocalLengthRegularization(double previousFocalLength, std::size_t focalIndex, double weight)
    : RegularizationBase(std::vector<std::size_t>{focalIndex}),
      m_previousFocalLength(previousFocalLength),
      m_weight(weight) {}

// Signed and linear in the focal value. Example: focal 1200, previous 1000, weight 0.01 give 2.
double FocalLengthRegularization::computeRegularizationPenalty(const std::vector<double>& params) const {
    return (params[affectedParamsIds().front()] - m_previousFocalLength) * m_weight;
}

void FocalLengthRegularization::fillDerivativesByAffectedParams(const std::vector<double>&, double,
                                                                std::vector<double>& derivatives) const {
    // Linear penalty, so the one derivative is the constant weight.
    derivatives[0] = m_weight;
}

ModelViewTranslationRegularization::ModelViewTranslationRegularization(const std::vector<double>& startFreeParams,
                                                                       const glm::vec4& row,
                                                                       const std::vector<std::size_t>& affectedFullIds,
                                                                       const ParametersFixer& fixer, double weight)
    : RegularizationBase(notFixedAffectedIds(affectedFullIds, fixer)),
      m_startValues(copyInitialAffectedParams(affectedFullIds, startFreeParams, fixer)),
      m_coefficients(copyAffectedViewParams(affectedFullIds, row, fixer)),
      m_weight(weight) {}

// The model origin in camera space is view * (t, 1), so a change of t moves this camera coordinate
// by the dot of the row's first three entries with that change. Fixed entries never change and are
// left out. Example: coefficients (0, 0, 1), z up by 0.5, weight 2 give 1.
double ModelViewTranslationRegularization::computeRegularizationPenalty(const std::vector<double>& params) const {
    const std::vector<std::size_t>& ids = affectedParamsIds();
    double sum = 0.0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        sum += (params[ids[i]] - m_startValues[i]) * m_coefficients[i];
    }
    return m_weight * sum;
}

// Constant in the parameters: the penalty is linear.
void ModelViewTranslationRegularization::fillDerivativesByAffectedParams(const std::vector<double>&, double,
                                                                         std::vector<double>& derivatives) const {
    for (std::size_t i = 0; i < m_coefficients.size(); ++i) {
        derivatives[i] = m_weight * m_coefficients[i];
    }
}

RotationRegularization::RotationRegularization(const std::vector<double>& startFreeParams,
                                               const std::vector<std::size_t>& affectedFullIds,
                                               const ParametersFixer& fixer, double weight, bool useRodrigues)
    : RegularizationBase(notFixedAffectedIds(affectedFullIds, fixer)),
      m_startRotation{0.0f, 0.0f, 0.0f},
      m_weight(weight),
      m_useRodrigues(useRodrigues),
      m_fixer(&fixer) {
    // Only free entries take their start value; fixed entries stay 0 in both this start vector and
    // the current one built by computeRegularizationPenalty.
    for (std::size_t a : affectedParamsIds()) {
        m_startRotation[fixer.notFixedToAllIdx(a)] = static_cast<float>(startFreeParams[a]);
    }
    const glm::dvec3 start(m_startRotation[0], m_startRotation[1], m_startRotation[2]);
    // Inverted once here, so each evaluation needs a single quaternion product.
    m_startInverse = glm::inverse(toQuat(start));
}

glm::dquat RotationRegularization::toQuat(const glm::dvec3& rotation) const {
    return m_useRodrigues ? rodriguesToQuat(rotation) : glm::dquat(rotation);
}

double RotationRegularization::computeRegularizationPenalty(const std::vector<double>& params) const {
    glm::dvec3 rotation(0.0);
    for (std::size_t a : affectedParamsIds()) {
        rotation[static_cast<int>(m_fixer->notFixedToAllIdx(a))] = params[a];
    }
    // d turns the start rotation into the current one; its angle is 2 acos(|w| / |d|).
    const glm::dquat d = m_startInverse * toQuat(rotation);
    const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z + d.w * d.w);
    // q and -q are the same rotation: the magnitude of the scalar part gives the smaller angle,
    // and rounding must not push it past 1.
    const double cosHalf = n > 0.0 ? std::min(1.0, std::abs(d.w) / n) : 1.0;
    // Example: a 90-degree turn gives |w| = cos 45 degrees, about 0.7071, and acos gives pi/4. The
    // penalty is pi/2, about 1.571, times the weight.
    return 2.0 * std::acos(cosHalf) * m_weight;
}

void configureGlobalTransformSmoothingRegularization(float xyTranslationWeight, float depthWeight, float rotationWeight,
                                                     const std::vector<double>& startFreeParams, const glm::mat4& view,
                                                     bool useRodrigues, const ParametersFixer& fixer,
                                                     std::vector<boost::shared_ptr<RegularizationI> >& penalties) {
    // With every affected parameter fixed the weights are zeroed, so no penalty over an empty id
    // list is added.
    if (!anyFree(fixer, AFFECTED_TR_IDS)) {
        xyTranslationWeight = 0.0f;
        depthWeight = 0.0f;
    }
    if (!anyFree(fixer, AFFECTED_ROT_IDS)) {
        rotationWeight = 0.0f;
    }
    if (xyTranslationWeight != 0.0f) {
        // x and y each get their own penalty, from view rows 0 and 1, under the same weight.
        for (int row = 0; row < 2; ++row) {
            penalties.push_back(boost::make_shared<ModelViewTranslationRegularization>(
                startFreeParams, viewRow(view, row), AFFECTED_TR_IDS, fixer, xyTranslationWeight));
        }
    }
    if (depthWeight != 0.0f) {
        penalties.push_back(boost::make_shared<ModelViewTranslationRegularization>(
            startFreeParams, viewRow(view, 2), AFFECTED_TR_IDS, fixer, depthWeight));
    }
    if (rotationWeight != 0.0f) {
        penalties.push_back(boost::make_shared<RotationRegularization>(startFreeParams, AFFECTED_ROT_IDS, fixer,
                                                                       rotationWeight, useRodrigues));
    }
}

void configureFocalLengthSmoothingRegularization(float weight, double previousFocalLength, std::size_t focalIndex,
                                                 std::vector<boost::shared_ptr<RegularizationI> >& penalties) {
    // Skipped when there is no free focal index or the weight is 0.
    if (weight == 0.0f || focalIndex == ParametersFixer::UNDEFINED_IDX) {
        return;
    }
    penalties.push_back(boost::make_shared<FocalLengthRegularization>(previousFocalLength, focalIndex, weight));
}

}  // namespace cn::pnp

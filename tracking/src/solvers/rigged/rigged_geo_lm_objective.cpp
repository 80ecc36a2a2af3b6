/*
 * Builds a least-squares objective for a rigged mesh. Each image point is paired with the surface
 * point of the same index. That point is skinned under the current bone transforms, moved by the
 * pre-transform and then the global transform, projected by the camera, and compared with the
 * image point. computeImpl merges the solver's free values with the fixed ones and turns the full
 * vector into one global matrix and one local matrix per bone, six values each. It then composes
 * the bone globals, fills the residuals and, on request, a forward-difference Jacobian. Non-finite
 * residuals or derivatives make it return false.
 */
#include "tracking/solvers/rigged/rigged_geo_lm_objective.h"

#include <algorithm>
#include <cmath>

namespace rg {

namespace {

// Forward-difference step added to one full parameter at a time; each derivative is (perturbed
// residual - current residual) / 0.01.
constexpr double STEP = 0.01;

size_t countFixed(const std::vector<bool>& flags) { return size_t(std::count(flags.begin(), flags.end(), true)); }

// An empty flag vector means no value is fixed; countFixed gives 0 for it too, so the
// constructor's free count agrees with the stored flags.
std::vector<bool> flagsOrAllFree(const std::vector<bool>& flags, size_t bonesCount) {
    return flags.empty() ? std::vector<bool>(details::calcParamCount(bonesCount), false) : flags;
}

bool allFinite(const cn::pnp::ResidualRange& r) {
    for (double v : r) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The rigged geometry, surface points and image points are held by pointer and must outlive the
// objective; there are two residual rows per image point, and the loss is wrapped with the
// per-point tolerances.
RiggedGeoLMObjective::RiggedGeoLMObjective(const RiggedGeo& rigged, const glm::mat4& preTransform,
                                           const glm::mat4& camera, const std::vector<SurfacePoint>& surfacePoints,
                                           const std::vector<glm::vec2>& imagePoints,
                                           const std::vector<double>& fixedValues, const std::vector<bool>& fixedFlags,
                                           const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                                           const std::vector<double>& tolerances)
    : cn::pnp::ObjectiveFunctionWithLoss<Matrix>(
          details::calcParamCount(rigged.bonesCount()) - countFixed(fixedFlags), 2 * imagePoints.size(),
          boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::HelpersLoss(tolerances, loss))),
      m_camera(camera),
      m_rigged(&rigged),
      m_preTransform(preTransform),
      m_surfacePoints(&surfacePoints),
      m_imagePoints(&imagePoints),
      m_fixedValues(fixedValues),
      m_fixedFlags(flagsOrAllFree(fixedFlags, rigged.bonesCount())) {}

bool RiggedGeoLMObjective::computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                                       Matrix& jacobian, bool computeJacobian) const {
    std::vector<double> full;
    std::vector<size_t> freeIndices;
    // freeIndices[k] is the full index of free value k; fillJacobian uses it to perturb the right
    // entry.
    details::mergeParams(params, m_fixedValues, m_fixedFlags, full, &freeIndices, nullptr);
    const glm::dmat4 global = details::paramsToMatrix(full.cbegin());
    // Values past the first six are the bones' locals, six per bone.
    const std::vector<glm::dmat4> locals = details::paramsToMatrices(full.cbegin() + 6, full.cend());
    const detail::BoneTransforms<double> transforms =
        detail::calculateGlobalTransforms<double>(m_rigged->getNodesTree(), locals, m_rigged->boneNameToIdx());
    fillErrorVector(residuals, global, transforms.global);
    if (!allFinite(residuals)) {
        return false;
    }
    if (computeJacobian) {
        fillJacobian(jacobian, residuals, full, freeIndices, global, transforms);
        for (size_t r = 0; r < this->measurementCount(); ++r) {
            for (size_t k = 0; k < this->paramCount(); ++k) {
                if (!std::isfinite(jacobian(r, k))) {
                    return false;
                }
            }
        }
    }
    return true;
}

void RiggedGeoLMObjective::fillErrorVector(cn::pnp::ResidualRange& residuals, glm::dmat4 global,
                                           const std::vector<glm::dmat4>& boneGlobals) const {
    // global is a copy, so folding in the pre-transform does not reach the caller; the
    // pre-transform acts on the points first.
    global = global * m_preTransform;
    for (size_t i = 0; i < m_imagePoints->size(); ++i) {
        fillErrorVectorForPoint(residuals, global, boneGlobals, i);
    }
}

void RiggedGeoLMObjective::fillErrorVectorForPoint(cn::pnp::ResidualRange& residuals, const glm::dmat4& model,
                                                   const std::vector<glm::dmat4>& boneGlobals, size_t i) const {
    const glm::dvec4 c = m_camera * transformPoint(model, boneGlobals, i);
    const glm::vec2& image = (*m_imagePoints)[i];
    // Perspective divide, then the image offset: c = (2, 4, _, 2) against image (1, 1) gives row
    // 2i = 0 and row 2i + 1 = 1.
    residuals[2 * i] = c.x / c.w - image.x;
    residuals[2 * i + 1] = c.y / c.w - image.y;
}

glm::dvec4 RiggedGeoLMObjective::transformPoint(const glm::dmat4& model, const std::vector<glm::dmat4>& boneGlobals,
                                                size_t i) const {
    const SurfacePoint& sp = (*m_surfacePoints)[i];
    glm::dvec3 q(0.0);
    for (size_t k = 0; k < 3; ++k) {
        // The triangle's three skinned vertices are blended by the barycentric weights.
        q += double(sp.barycentric[k]) * m_rigged->transformedPoint<double>(sp.pointIdx[k], boneGlobals);
    }
    return model * glm::dvec4(q, 1.0);
}

void RiggedGeoLMObjective::fillJacobian(Matrix& jacobian, const cn::pnp::ResidualRange& residuals,
                                        std::vector<double>& full, const std::vector<size_t>& freeIndices,
                                        const glm::dmat4& global,
                                        const detail::BoneTransforms<double>& transforms) const {
    // With no free values there is nothing to differentiate, and the saved bone transforms are not
    // built.
    if (this->paramCount() == 0) {
        return;
    }
    // Built once per call, so each bone perturbation reuses the unperturbed transforms.
    const std::vector<std::vector<details::SavedTransform>> saved =
        details::buildSavedTransforms(m_rigged->bonesForest(), transforms.global);
    std::vector<double> scratch(this->measurementCount());
    cn::pnp::ResidualRange scratchRange(scratch);
    std::vector<glm::dmat4> globals;
    for (size_t k = 0; k < this->paramCount(); ++k) {
        const size_t j = freeIndices[k];
        // Group t = j / 6: 0 is the global transform and t ≥ 1 is bone t - 1; for example j = 14
        // falls in bone 1.
        const size_t t = j / 6;
        const double original = full[j];
        full[j] += STEP;
        // full[j] is restored right after the matrix is built, so each column perturbs exactly one
        // value.
        const glm::dmat4 perturbed = details::paramsToMatrix(full.cbegin() + 6 * t);
        full[j] = original;
        if (t == 0) {
            fillErrorVector(scratchRange, perturbed, transforms.global);
        } else {
            restoreTransformBoneChanged(transforms, saved, perturbed, t - 1, globals);
            fillErrorVector(scratchRange, global, globals);
        }
        for (size_t i = 0; i < this->measurementCount(); ++i) {
            // For example, a residual of 0.500 that becomes 0.502 gives 0.2.
            jacobian(i, k) = (scratch[i] - residuals[i]) / STEP;
        }
    }
}

}  // namespace rg

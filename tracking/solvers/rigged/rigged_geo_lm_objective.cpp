/*
 * Provides the reprojection objective that Levenberg-Marquardt minimises over a rigged pose. The
 * constructor checks its inputs, then precomputes the skinning. For each face point of each
 * surface point this is a range of bone terms whose sum gives its position, together with which
 * surface points each bone moves and which bones the node tree places. Each evaluation merges free
 * and fixed parameters, builds the global matrix and the bone global transforms, and fills
 * residuals through skinnedSurfacePoint and fillPointResiduals. If asked, it then fills the
 * Jacobian by forward differences that redo only the points a parameter can move.
 */
#include "tracking/solvers/rigged/rigged_geo_lm_objective.h"

#include "tracking/solvers/rigged/rigged_params.h"
#include "tracking/solvers/rigged/rigged_pose_split.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace rg {

namespace {

// INV_STEP must stay the reciprocal of STEP; the Jacobian multiplies by it instead of dividing.
constexpr double STEP = 0.01;
constexpr double INV_STEP = 100.0;

// The number of set flags is the number of parameters removed from the solver's vector.
size_t countFixed(const std::vector<bool>& flags) { return size_t(std::count(flags.begin(), flags.end(), true)); }

void markPlaced(const BonesTree& tree, std::vector<bool>& placed) {
    placed[tree.boneIdx()] = true;
    for (size_t i = 0; i < tree.childrenCount(); ++i) {
        markPlaced(tree.child(i), placed);
    }
}

// A single NaN or infinite residual fails the whole evaluation.
bool allFinite(const cn::pnp::ResidualRange& r) {
    for (double v : r) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The parameter count is taken from the flags as passed. Empty flags count zero fixed, which
// matches the all-free flags stored in m_fixedFlags.
RiggedGeoLMObjective::RiggedGeoLMObjective(const RiggedGeo& rigged, const glm::mat4& preTransform,
                                           const glm::mat4& camera, const std::vector<SurfacePoint>& surfacePoints,
                                           const std::vector<glm::vec2>& imagePoints,
                                           const std::vector<double>& fixedValues, const std::vector<bool>& fixedFlags,
                                           const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                                           const std::vector<double>& tolerances)
    : cn::pnp::ObjectiveFunctionWithLoss<Matrix>(
          detail::calcParamCount(rigged.bonesCount()) - countFixed(fixedFlags), 2 * imagePoints.size(),
          boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::HelpersLoss(tolerances, loss))),
      m_camera(camera),
      m_rigged(&rigged),
      m_preTransform(preTransform),
      m_surfacePoints(&surfacePoints),
      m_imagePoints(&imagePoints),
      m_fixedValues(fixedValues),
      m_fixedFlags(detail::flagsOrAllFree(fixedFlags, rigged.bonesCount())) {
    // checkInput must come first, because buildSkinning indexes the geometry by the surface
    // points' indices.
    checkInput();
    buildSkinning();
}

void RiggedGeoLMObjective::checkInput() const {
    const size_t params = detail::calcParamCount(m_rigged->bonesCount());
    if (m_fixedFlags.size() != params) {
        throw RiggedPoseException("expected " + std::to_string(params) + " fixed flags, got " +
                                  std::to_string(m_fixedFlags.size()));
    }
    if (m_fixedValues.size() != countFixed(m_fixedFlags)) {
        throw RiggedPoseException("expected one fixed value per fixed flag");
    }
    // Surface points beyond the number of image points are neither checked nor used.
    if (m_surfacePoints->size() < m_imagePoints->size()) {
        throw RiggedPoseException("fewer surface points than image points");
    }
    const size_t points = m_rigged->pointsCount();
    for (size_t i = 0; i < m_imagePoints->size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            if ((*m_surfacePoints)[i].pointIdx[k] >= points) {
                throw RiggedPoseException("surface point outside the geometry");
            }
        }
    }
}

// Skinning a face point is Σ global(bone) · (weight · offset · bind point): the bracket is fixed for the
// objective's life, so it is formed once here rather than per evaluation.
void RiggedGeoLMObjective::buildSkinning() {
    const size_t count = m_imagePoints->size();
    // Without bones each corner stores the posed position and gets an empty term range.
    const bool hasBones = m_rigged->bonesCount() > 0;
    const detail::Untransformed& bind = m_rigged->untransformed();
    m_corners.reserve(3 * count);
    m_pointsOfBone.assign(m_rigged->bonesCount(), {});
    m_placed.assign(m_rigged->bonesCount(), false);
    for (const BonesTree& tree : m_rigged->bonesForest()) {
        markPlaced(tree, m_placed);
    }
    for (size_t i = 0; i < count; ++i) {
        const SurfacePoint& sp = (*m_surfacePoints)[i];
        for (size_t k = 0; k < 3; ++k) {
            const size_t p = sp.pointIdx[k];
            // Both ends start at the current term count. A corner that gains no terms keeps
            // termsBegin == termsEnd and later returns fixedPoint.
            SkinnedCorner corner{m_terms.size(), m_terms.size(), glm::dvec3(0.0)};
            if (!hasBones) {
                corner.fixedPoint = glm::dvec3(m_rigged->transformed().point(p));
            } else {
                const glm::dvec4 point(glm::dvec3(bind.points[p]), 1.0);
                // With bones but no affections for this point, the bind position is the corner's
                // fixed position.
                corner.fixedPoint = glm::dvec3(point);
                for (const detail::Untransformed::BoneAffection& a : bind.affections[p]) {
                    m_terms.push_back({a.boneIdx, glm::dmat4(a.weightedOffset) * point});
                    std::vector<size_t>& points = m_pointsOfBone[a.boneIdx];
                    // The three corners of point i are handled together and i only grows, so
                    // checking the last entry is enough: a bone acting on two corners of point 5
                    // lists 5 once, and each list stays ascending.
                    if (points.empty() || points.back() != i) {
                        points.push_back(i);
                    }
                }
                corner.termsEnd = m_terms.size();
            }
            m_corners.push_back(corner);
        }
    }
}

glm::dvec3 RiggedGeoLMObjective::cornerPoint(const SkinnedCorner& corner,
                                             const std::vector<glm::dmat4>& boneGlobals) const {
    if (corner.termsBegin == corner.termsEnd) {
        return corner.fixedPoint;
    }
    glm::dvec4 sum(0.0);
    for (size_t t = corner.termsBegin; t < corner.termsEnd; ++t) {
        sum += boneGlobals[m_terms[t].bone] * m_terms[t].offsetPoint;
    }
    // Skinned positions carry single precision, as the posed geometry does.
    return glm::dvec3(double(float(sum.x)), double(float(sum.y)), double(float(sum.z)));
}

glm::dvec3 RiggedGeoLMObjective::skinnedSurfacePoint(const std::vector<glm::dmat4>& boneGlobals, size_t i) const {
    const SurfacePoint& sp = (*m_surfacePoints)[i];
    glm::dvec3 q(0.0);
    for (size_t k = 0; k < 3; ++k) {
        // The surface point is the barycentric mix of its three skinned corners.
        q += double(sp.barycentric[k]) * cornerPoint(m_corners[3 * i + k], boneGlobals);
    }
    return q;
}

bool RiggedGeoLMObjective::computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                                       Matrix& jacobian, bool computeJacobian) const {
    // The residual range may be longer than measurementCount; only the first 2 *
    // imagePoints.size() entries are written.
    if (params.size() != this->paramCount() || size_t(residuals.size()) < this->measurementCount()) {
        throw RiggedPoseException("the parameters or residuals do not fit the objective");
    }
    std::vector<double> full;
    std::vector<size_t> freeIndices;
    // full gets every parameter in full order, and freeIndices[k] gives the full index of solver
    // parameter k; fillJacobian relies on both.
    detail::mergeParams(params, m_fixedValues, m_fixedFlags, full, &freeIndices, nullptr);
    const glm::dmat4 global = detail::paramsToMatrix(full.cbegin());
    // Entries from 6 on are the bones' local parameters, six per bone.
    const std::vector<glm::dmat4> locals = detail::paramsToMatrices(full.cbegin() + 6, full.cend());
    const detail::BoneTransforms<double> transforms =
        detail::calculateGlobalTransforms<double>(m_rigged->getNodesTree(), locals, m_rigged->boneNameToIdx());
    fillErrorVector(residuals, global, transforms.global);
    // The Jacobian is not built from invalid residuals.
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
    // The global group acts after the pre-transform: model = global · pre.
    global = global * m_preTransform;
    for (size_t i = 0; i < m_imagePoints->size(); ++i) {
        fillErrorVectorForPoint(residuals, global, boneGlobals, i);
    }
}

void RiggedGeoLMObjective::fillErrorVectorForPoint(cn::pnp::ResidualRange& residuals, const glm::dmat4& model,
                                                   const std::vector<glm::dmat4>& boneGlobals, size_t i) const {
    fillPointResiduals(residuals, model, skinnedSurfacePoint(boneGlobals, i), i);
}

void RiggedGeoLMObjective::fillPointResiduals(cn::pnp::ResidualRange& residuals, const glm::dmat4& model,
                                              const glm::dvec3& q, size_t i) const {
    // The point goes through the model, then the camera, then perspective division by w.
    const glm::dvec4 c = m_camera * (model * glm::dvec4(q, 1.0));
    const glm::vec2& image = (*m_imagePoints)[i];
    residuals[2 * i] = c.x / c.w - image.x;
    residuals[2 * i + 1] = c.y / c.w - image.y;
}

glm::dvec4 RiggedGeoLMObjective::transformPoint(const glm::dmat4& model, const std::vector<glm::dmat4>& boneGlobals,
                                                size_t i) const {
    return model * glm::dvec4(skinnedSurfacePoint(boneGlobals, i), 1.0);
}

void RiggedGeoLMObjective::fillJacobian(Matrix& jacobian, const cn::pnp::ResidualRange& residuals,
                                        std::vector<double>& full, const std::vector<size_t>& freeIndices,
                                        const glm::dmat4& global,
                                        const detail::BoneTransforms<double>& transforms) const {
    if (this->paramCount() == 0) {
        return;
    }
    const size_t count = m_imagePoints->size();
    // saved[bone] lists the transforms beneath that bone; below, their bones' points are marked as
    // moved too.
    const std::vector<std::vector<detail::SavedTransform>> saved =
        detail::buildSavedTransforms(m_rigged->bonesForest(), transforms.global);
    std::vector<double> scratch(this->measurementCount());
    cn::pnp::ResidualRange scratchRange(scratch);
    std::vector<glm::dmat4> globals;
    // A global parameter moves every point but changes no skinning.
    std::vector<glm::dvec3> skinned;
    // Points moved by the perturbed bone's subtree; every other residual is unchanged by construction.
    std::vector<bool> moved(count);
    const glm::dmat4 model = global * m_preTransform;
    for (size_t k = 0; k < this->paramCount(); ++k) {
        const size_t j = freeIndices[k];
        // Group t = 0 is the global transform, and t >= 1 is bone t - 1. Full index 8 gives t = 1,
        // bone 0.
        const size_t t = j / 6;
        const double original = full[j];
        // The parameter is perturbed only while its group's matrix is built, then restored, so
        // every column starts from the unperturbed pose.
        full[j] += STEP;
        const glm::dmat4 perturbed = detail::paramsToMatrix(full.cbegin() + std::ptrdiff_t(6 * t));
        full[j] = original;
        if (t == 0) {
            // The skinned points are formed once, on the first free global parameter; the other
            // five global columns reuse them.
            if (skinned.empty()) {
                skinned.reserve(count);
                for (size_t i = 0; i < count; ++i) {
                    skinned.push_back(skinnedSurfacePoint(transforms.global, i));
                }
            }
            const glm::dmat4 perturbedModel = perturbed * m_preTransform;
            for (size_t i = 0; i < count; ++i) {
                fillPointResiduals(scratchRange, perturbedModel, skinned[i], i);
            }
        } else if (!m_placed[t - 1]) {
            // No node carries the bone, so its local transform reaches no global transform and no residual.
            std::copy(residuals.begin(), residuals.end(), scratch.begin());
        } else {
            const size_t bone = t - 1;
            // globals receives the bone global transforms with this bone's local replaced by the
            // perturbed one, and the points marked below are reprojected with them.
            restoreTransformBoneChanged(transforms, saved, perturbed, bone, globals);
            std::fill(moved.begin(), moved.end(), false);
            for (size_t i : m_pointsOfBone[bone]) moved[i] = true;
            for (const detail::SavedTransform& s : saved[bone]) {
                for (size_t i : m_pointsOfBone[s.boneIdx]) moved[i] = true;
            }
            // Unmoved points keep their base residuals, so their column entries come out exactly
            // zero.
            std::copy(residuals.begin(), residuals.end(), scratch.begin());
            for (size_t i = 0; i < count; ++i) {
                if (moved[i]) {
                    fillErrorVectorForPoint(scratchRange, model, globals, i);
                }
            }
        }
        for (size_t i = 0; i < this->measurementCount(); ++i) {
            // A residual change of 0.003 pixels over the step 0.01 gives a derivative of 0.3.
            jacobian(i, k) = (scratch[i] - residuals[i]) * INV_STEP;
        }
    }
}

}  // namespace rg

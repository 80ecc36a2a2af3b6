/*
 * Wraps the rigged reprojection objective and appends smoothing rows that pull the solve towards
 * its starting pose. The constructor merges the starting free values with the fixed ones into a
 * full vector, collects for each penalty the free full indices it depends on, and caches the
 * starting model-view matrix and inverse rotations. computeView lets the inner objective fill its
 * rows, then fillPenalties rebuilds the full vector from the solver's values and writes each
 * active penalty row. Weights whose parameters are all fixed are zeroed once, so row count and row
 * order both follow m_weights.
 */
#include "tracking/solvers/rigged/rigged_geo_smoothing_objective.h"

#include "tracking/solvers/rigged/rigged_params.h"
#include "tracking/solvers/rigged/rigged_pose_split.h"
#include "tracking/solvers/rigged/smoothing_rules.h"

#include <algorithm>
#include <cmath>

namespace rg {

namespace {

// Forward-difference step; INV_STEP must stay its reciprocal, since fillPenalty multiplies by it
// instead of dividing.
constexpr double STEP = 0.01;
constexpr double INV_STEP = 100.0;

// The rotation Rz·Ry·Rx of Euler angles, in single precision.
glm::quat eulerQuat(const std::vector<double>& full, size_t t) {
    return glm::quat(glm::vec3(float(full[6 * t]), float(full[6 * t + 1]), float(full[6 * t + 2])));
}

// Collects each index in [first, first + count) whose flag is false, in increasing order; e.g.
// flags F,T,F from 0 with count 3 give 0 and 2.
void appendFree(const std::vector<bool>& flags, size_t first, size_t count, std::vector<size_t>& out) {
    for (size_t i = first; i < first + count; ++i) {
        if (!flags[i]) {
            out.push_back(i);
        }
    }
}

}  // namespace

// Must agree with the rows fillPenalties writes: one row per non-zero weight left by
// nullifyPointless, two for xyTranslation. Example: depth 1, xy 0.5, others 0 and a free global
// translation give 3 rows.
size_t RiggedGeoLMObjectiveWithSmoothing::penaltyRowsCount(const SmoothingConfig& weights,
                                                           const std::vector<bool>& fixedFlags) {
    const SmoothingConfig active = nullifyPointless(weights, fixedFlags);
    return size_t(active.depth != 0.0f) + size_t(active.boneRotations != 0.0f) +
           size_t(active.boneTranslations != 0.0f) + size_t(active.rotation != 0.0f) +
           2 * size_t(active.xyTranslation != 0.0f);
}

// The base gets one column per free parameter and two rows per image point plus the penalty rows;
// empty flags are counted as all parameters free.
RiggedGeoLMObjectiveWithSmoothing::RiggedGeoLMObjectiveWithSmoothing(
    const SmoothingConfig& weights, const std::vector<double>& startFreeParams, const SceneHolder& holder,
    const glm::mat4& view, const glm::mat4& projection, const std::vector<SurfacePoint>& surfacePoints,
    const std::vector<glm::vec2>& imagePoints, const std::vector<double>& fixedValues,
    const std::vector<bool>& fixedFlags, const boost::shared_ptr<cn::pnp::LossFunction>& loss,
    const std::vector<double>& tolerances)
    : cn::pnp::ObjectiveFunctionBase<Matrix>(
          startFreeParams.size(),
          2 * imagePoints.size() +
              penaltyRowsCount(weights, detail::flagsOrAllFree(fixedFlags, holder.getBonesCount()))),
      m_inner(holder.riggedGeo(), holder.getInitialGlobalTransform(), projection * view, surfacePoints, imagePoints,
              fixedValues, fixedFlags, loss, tolerances),
      m_weights(nullifyPointless(weights, m_inner.fixedFlags())),
      m_view(view),
      m_reciprocalBonesCount(1.0 / double(holder.getBonesCount())) {
    const std::vector<bool>& flags = m_inner.fixedFlags();
    // mergeParams reads one start value per free flag, so the sizes must agree before it runs.
    if (startFreeParams.size() != m_inner.paramCount()) {
        throw RiggedPoseException("expected one starting value per free parameter");
    }
    // m_freeIndices maps a solver index to its full index and m_fullToFree the reverse, which
    // every Jacobian write goes through.
    detail::mergeParams(startFreeParams, fixedValues, flags, m_startParams, &m_freeIndices, &m_fullToFree);
    m_startModelView = m_view * detail::paramsToMatrix(m_startParams.cbegin());
    appendFree(flags, 0, 3, m_rotationIndices);
    // Depth and xy take the free members of all six global parameters as their Jacobian columns.
    appendFree(flags, 0, 6, m_depthIndices);
    appendFree(flags, 0, 6, m_xyIndices);
    const size_t transforms = m_startParams.size() / 6;
    for (size_t t = 0; t < transforms; ++t) {
        m_inverseStartRotations.push_back(glm::inverse(eulerQuat(m_startParams, t)));
        // Transform 0 is the global group, so bone groups start at t = 1.
        if (t > 0) {
            appendFree(flags, 6 * t, 3, m_boneRotationIndices);
            appendFree(flags, 6 * t + 3, 3, m_boneTranslationIndices);
        }
    }
}

bool RiggedGeoLMObjectiveWithSmoothing::computeView(const std::vector<double>& params,
                                                    cn::pnp::ResidualRange& residuals, Matrix& jacobian,
                                                    bool computeJacobian) const {
    const size_t m = m_inner.measurementCount();
    cn::pnp::ResidualRange inner(residuals.begin(), residuals.begin() + std::ptrdiff_t(m));
    // A view of the first m rows lets the inner objective write its Jacobian in place.
    Matrix innerJacobian = computeJacobian ? jacobian.view(0, m, 0, paramCount()) : jacobian;
    if (!m_inner.computeView(params, inner, innerJacobian, computeJacobian)) {
        return false;
    }
    if (m < measurementCount()) {
        return fillPenalties(params, residuals, jacobian, computeJacobian);
    }
    return true;
}

bool RiggedGeoLMObjectiveWithSmoothing::fillPenalties(const std::vector<double>& params,
                                                      cn::pnp::ResidualRange& residuals, Matrix& jacobian,
                                                      bool computeJacobian) const {
    const size_t m = m_inner.measurementCount();
    // fillPenalty writes only the columns in its own index list, so the rest of each penalty row
    // must start at zero.
    if (computeJacobian) {
        for (size_t r = m; r < measurementCount(); ++r) {
            for (size_t c = 0; c < paramCount(); ++c) {
                jacobian(r, c) = 0.0;
            }
        }
    }
    std::vector<double> full = m_startParams;
    for (size_t i = 0; i < params.size(); ++i) {
        full[m_freeIndices[i]] = params[i];
    }
    // Rows are written in the order penaltyRowsCount counts them, each one after the last.
    size_t row = m;
    using Self = RiggedGeoLMObjectiveWithSmoothing;
    if (m_weights.depth != 0.0f) {
        fillPenalty(&Self::calcDepthPenalty, m_depthIndices, residuals, jacobian, computeJacobian, full, row++);
    }
    if (m_weights.boneRotations != 0.0f) {
        fillPenalty(&Self::calcBoneRotationsPenalty, m_boneRotationIndices, residuals, jacobian, computeJacobian, full,
                    row++);
    }
    if (m_weights.boneTranslations != 0.0f) {
        // The row is weight/bones · Σ(x − x0)², so its derivative per free translation is 2(x −
        // x0)·weight/bones, written exactly. Example: weight 1, 2 bones, x − x0 = 0.1 gives 0.1.
        residuals[row] = calcBoneTranslationsPenalty(full);
        if (computeJacobian) {
            for (size_t j : m_boneTranslationIndices) {
                jacobian(row, m_fullToFree[j]) =
                    2.0 * (full[j] - m_startParams[j]) * m_weights.boneTranslations * m_reciprocalBonesCount;
            }
        }
        ++row;
    }
    if (m_weights.rotation != 0.0f) {
        fillPenalty(&Self::calcRotationsPenalty, m_rotationIndices, residuals, jacobian, computeJacobian, full, row++);
    }
    if (m_weights.xyTranslation != 0.0f) {
        // One row per view axis: a single row of the summed changes would let a diagonal move through.
        fillPenalty(&Self::calcXTranslationPenalty, m_xyIndices, residuals, jacobian, computeJacobian, full, row++);
        fillPenalty(&Self::calcYTranslationPenalty, m_xyIndices, residuals, jacobian, computeJacobian, full, row++);
    }
    // Any non-finite residual or Jacobian entry makes computeView report failure.
    for (size_t r = m; r < row; ++r) {
        if (!std::isfinite(residuals[r])) {
            return false;
        }
        for (size_t c = 0; computeJacobian && c < paramCount(); ++c) {
            if (!std::isfinite(jacobian(r, c))) {
                return false;
            }
        }
    }
    return true;
}

void RiggedGeoLMObjectiveWithSmoothing::fillPenalty(Penalty penalty, const std::vector<size_t>& indices,
                                                    cn::pnp::ResidualRange& residuals, Matrix& jacobian,
                                                    bool computeJacobian, std::vector<double>& full, size_t row) const {
    // full is changed one entry at a time and restored, so it leaves as it came in.
    residuals[row] = (this->*penalty)(full);
    if (!computeJacobian) {
        return;
    }
    for (size_t j : indices) {
        const double original = full[j];
        full[j] += STEP;
        const double v = (this->*penalty)(full);
        full[j] = original;
        // (f(x + 0.01) − f(x)) · 100. Example: depth weight 2 and a view-space z that moves 0.01
        // gives 0.02 · 100 = 2.
        jacobian(row, m_fullToFree[j]) = (v - residuals[row]) * INV_STEP;
    }
}

glm::dmat4 RiggedGeoLMObjectiveWithSmoothing::modelView(const std::vector<double>& full) const {
    return m_view * detail::paramsToMatrix(full.cbegin());
}

double RiggedGeoLMObjectiveWithSmoothing::calcDepthPenalty(const std::vector<double>& full) const {
    // Column 3 of the model-view matrix is the view-space translation, so [3][2] is its z; the row
    // is the weighted signed change.
    return m_weights.depth * (modelView(full)[3][2] - m_startModelView[3][2]);
}

double RiggedGeoLMObjectiveWithSmoothing::calcXTranslationPenalty(const std::vector<double>& full) const {
    return m_weights.xyTranslation * (modelView(full)[3][0] - m_startModelView[3][0]);
}

double RiggedGeoLMObjectiveWithSmoothing::calcYTranslationPenalty(const std::vector<double>& full) const {
    return m_weights.xyTranslation * (modelView(full)[3][1] - m_startModelView[3][1]);
}

double RiggedGeoLMObjectiveWithSmoothing::calcRotationsPenalty(const std::vector<double>& full) const {
    return m_weights.rotation * getAngleDiff(full, 0);
}

double RiggedGeoLMObjectiveWithSmoothing::calcBoneRotationsPenalty(const std::vector<double>& full) const {
    double sum = 0.0;
    // The sum of squared angles over the bone transforms is scaled by weight over the bone count.
    for (size_t t = 1; t < m_inverseStartRotations.size(); ++t) {
        const double a = getAngleDiff(full, t);
        sum += a * a;
    }
    return m_weights.boneRotations * m_reciprocalBonesCount * sum;
}

double RiggedGeoLMObjectiveWithSmoothing::calcBoneTranslationsPenalty(const std::vector<double>& full) const {
    double sum = 0.0;
    for (size_t t = 1; t < m_inverseStartRotations.size(); ++t) {
        for (size_t c = 3; c < 6; ++c) {
            const double d = full[6 * t + c] - m_startParams[6 * t + c];
            sum += d * d;
        }
    }
    return m_weights.boneTranslations * m_reciprocalBonesCount * sum;
}

float RiggedGeoLMObjectiveWithSmoothing::getAngleDiff(const std::vector<double>& full, size_t t) const {
    // Quaternion from the start rotation to the current one; its normalized w is the cosine of
    // half the angle between them.
    const glm::quat d = m_inverseStartRotations[t] * eulerQuat(full, t);
    const float n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z + d.w * d.w);
    // Rounding can push the cosine just past 1, where acos is not defined.
    const float cw = n > 0.0f ? std::clamp(d.w / n, -1.0f, 1.0f) : 1.0f;
    // acos gives 0 to π, so the result lies in [0, 2π]; e.g. a normalized w of 0 gives π, and a
    // zero-length quaternion counts as no change.
    return 2.0f * std::acos(cw);
}

}  // namespace rg

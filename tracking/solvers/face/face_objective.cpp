/*
 * Computes the face fit's reprojection residuals and their analytic Jacobian. The parameters are
 * laid out as six pose values per keyframe, then the model arguments, then an optional focal
 * length as the last value. The constructor checks the inputs against the model, geometry and
 * fixer. For an LKModel it also precomputes each matching's neutral position and argument
 * gradient. computeImpl merges the free parameters into the full layout and activates the
 * arguments once per call. It then walks the keyframes with running row and matching offsets. For
 * each keyframe, computeKeyFrame deforms every surface point, places it by the keyframe's pose and
 * view, projects it, and writes two residual rows and their Jacobian entries.
 */
#include "tracking/solvers/face/face_objective.h"

#include <algorithm>
#include <string>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "face_core/model/lk_model.h"
#include "math/lmsolver/loss_function.h"
#include "tracking/solvers/rigid/pnp_objective.h"
#include "tracking/solvers/rigid/rigid_params.h"
#include "utils/base_exception.h"

namespace mw::solver {
namespace {

// Two rows per matching. Example: keyframes with 10, 0 and 4 matchings give 28.
std::size_t countMeasurements(const SolverArguments& arguments) {
    std::size_t count = 0;
    for (const KeyFrameMatchings& keyFrame : arguments.keyFrames) count += 2 * keyFrame.matchings.size();
    return count;
}

// User-track residuals are weighed by their tolerances around the base loss; without user tracks and
// without a base loss that weighing is the identity, so plain least squares skips it.
boost::shared_ptr<cn::pnp::LossFunction> wrapLoss(const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                                                  const std::vector<double>& helperTolerances) {
    if (!loss && helperTolerances.empty()) return loss;
    return boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::HelpersLoss(helperTolerances, loss));
}

void checkInputs(const mw::model::HModel& model, const rg::Geo& geo, const SolverArguments& arguments,
                 const std::vector<boost::shared_ptr<ActivationFunction>>& activations,
                 const cn::pnp::ParametersFixer& fixer, const std::vector<double>& helperTolerances) {
    const std::size_t argsCount = model.argsCount();
    if (activations.size() != argsCount) {
        throw utils::BaseException("Face fit: " + std::to_string(activations.size()) + " activations for " +
                                   std::to_string(argsCount) + " model arguments");
    }
    for (const auto& activation : activations)
        if (!activation) throw utils::BaseException("Face fit: a model argument without an activation");
    // Up to six per-pose flags are accepted, and shouldUseRodrigues reads them in the constructor.
    if (arguments.fixedDoF.size() > POSE_PARAMS) {
        throw utils::BaseException("Face fit: " + std::to_string(arguments.fixedDoF.size()) +
                                   " fixed pose flags, at most 6 expected");
    }
    const std::size_t keyFrames = arguments.keyFrames.size();
    // Example: 2 keyframes, 50 arguments and an estimated focal length expect 12 + 50 + 1 = 63
    // parameters.
    const std::size_t expected = POSE_PARAMS * keyFrames + argsCount + (arguments.estimateFocalLength ? 1 : 0);
    if (fixer.initialAllParams().size() != expected) {
        throw utils::BaseException("Face fit: " + std::to_string(fixer.initialAllParams().size()) +
                                   " parameters, expected " + std::to_string(expected));
    }
    if (arguments.estimateFocalLength && arguments.focalKeyFrameIndex >= keyFrames) {
        throw utils::BaseException("Face fit: focal keyframe " + std::to_string(arguments.focalKeyFrameIndex) + " of " +
                                   std::to_string(keyFrames) + " keyframes");
    }
    // The focal length must map to the last free column, because computeKeyFrame writes its
    // derivative at notFixedSize() - 1.
    if (arguments.estimateFocalLength && fixer.allToNotFixedIdx(expected - 1) + 1 != fixer.notFixedSize())
        throw utils::BaseException("Face fit: an estimated focal length must be free");
    // With no keyframes, no user-track tolerances are allowed at all.
    const std::size_t lastMatchings = keyFrames == 0 ? 0 : arguments.keyFrames.back().matchings.size();
    if (helperTolerances.size() > lastMatchings) {
        throw utils::BaseException("Face fit: " + std::to_string(helperTolerances.size()) +
                                   " user-track tolerances for " + std::to_string(lastMatchings) +
                                   " matchings of the last keyframe");
    }
    // An index must be valid for both the geometry and the model, because the deformation and the
    // linear precompute look it up in each.
    const std::size_t points = std::min(geo.pointsCount(), model.verticesCount());
    for (const KeyFrameMatchings& keyFrame : arguments.keyFrames) {
        for (const Matching& matching : keyFrame.matchings) {
            for (std::size_t idx : matching.surfacePoint.pointIdx) {
                if (idx >= points) {
                    throw utils::BaseException("Face fit: surface point on point " + std::to_string(idx) +
                                               ", the head has " + std::to_string(points));
                }
            }
        }
    }
}

}  // namespace

// The barycentric weights are used as given, without normalising. Example: weights (0.5, 0.25,
// 0.25) blend the three deformed corners in those shares.
glm::dvec3 deformSurfacePoint(const mw::model::HModel& model, const rg::Geo& geo, const std::vector<double>& args,
                              const rg::SurfacePoint& point) {
    glm::dvec3 result(0.0);
    for (int c = 0; c < 3; ++c) {
        const std::size_t idx = point.pointIdx[c];
        result += static_cast<double>(point.barycentric[c]) * model.apply(args, idx, glm::dvec3(geo.point(idx)));
    }
    return result;
}

MWAnalyticObjective::MWAnalyticObjective(const mw::model::HModel& model, const rg::Geo& geo,
                                         const SolverArguments& arguments,
                                         const std::vector<boost::shared_ptr<ActivationFunction>>& activations,
                                         const cn::pnp::ParametersFixer& fixer,
                                         const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                                         const std::vector<double>& helperTolerances)
    : cn::pnp::ObjectiveFunctionWithLoss<cn::pnp::MatrixCv<double>>(fixer.notFixedSize(), countMeasurements(arguments),
                                                                    wrapLoss(loss, helperTolerances)),
      m_model(model),
      m_geo(geo),
      m_arguments(arguments),
      m_activations(activations),
      m_fixer(fixer),
      m_useRodrigues(cn::pnp::shouldUseRodrigues(arguments.fixedDoF)),
      m_argsCount(model.argsCount()) {
    // Validation runs before the precompute below, so the precompute only reads checked point
    // indices.
    checkInputs(model, geo, arguments, activations, fixer, helperTolerances);

    // A linear model moves a surface point by a gradient that does not depend on the arguments, so
    // the point's neutral position and gradient are summed over its corners once, here.
    if (dynamic_cast<const mw::model::LKModel*>(&model) == nullptr) return;
    // The gradient is read at all-zero arguments; per the comment above, for this model kind the
    // result is the same at any arguments. Any other HModel deforms its points afresh on every
    // call.
    const std::vector<double> zeros(m_argsCount, 0.0);
    m_linearPoints.reserve(countMeasurements(arguments) / 2);
    for (const KeyFrameMatchings& keyFrame : arguments.keyFrames) {
        for (const Matching& matching : keyFrame.matchings) {
            LinearSurfacePoint point;
            point.grad.assign(m_argsCount, glm::dvec3(0.0));
            for (int c = 0; c < 3; ++c) {
                const std::size_t idx = matching.surfacePoint.pointIdx[c];
                const double w = matching.surfacePoint.barycentric[c];
                point.base += w * glm::dvec3(geo.point(idx));
                const std::vector<glm::dvec3> grad = model.grad(zeros, idx);
                for (std::size_t j = 0; j < m_argsCount; ++j) point.grad[j] += w * grad[j];
            }
            // Entries follow keyframe order, then matching order, which is the residual order.
            // computeKeyFrame finds an entry at firstMatching + i.
            m_linearPoints.push_back(std::move(point));
        }
    }
}

bool MWAnalyticObjective::computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                                      cn::pnp::MatrixCv<double>& jacobian, bool computeJacobian) const {
    const std::vector<double> full = m_fixer.mergeParams(params);
    const std::size_t keyFrames = m_arguments.keyFrames.size();
    const std::size_t argsOffset = POSE_PARAMS * keyFrames;

    // Activation happens once per call and is shared by every keyframe.
    std::vector<double> activated(m_argsCount), slopes(m_argsCount);
    for (std::size_t j = 0; j < m_argsCount; ++j) {
        const double raw = full[argsOffset + j];
        activated[j] = m_activations[j]->calcFunction(raw);
        // The slope of the activation at the raw value: the residuals depend on x through f(x).
        slopes[j] = m_activations[j]->calcDerivative(raw);
    }
    // computeKeyFrame treats 0.0 as "use the projection's focal lengths", so an estimated focal of
    // exactly 0 also falls back to them.
    const double focal = m_arguments.estimateFocalLength ? full.back() : 0.0;

    std::size_t row = 0;
    std::size_t matching = 0;
    for (std::size_t k = 0; k < keyFrames; ++k) {
        // Example: with 3 keyframes, focal keyframe 1 and the only-flag set, keyframes 0 and 2
        // keep p[0][0] and p[1][1], and only keyframe 1 uses the estimate.
        const bool ownFocal = m_arguments.estimateFocalLength &&
                              (!m_arguments.focalLengthOnlyForFocalKeyFrame || k == m_arguments.focalKeyFrameIndex);
        computeKeyFrame(k, full, activated, slopes, ownFocal ? focal : 0.0, row, matching, residuals, jacobian,
                        computeJacobian);
        // Each keyframe advances the rows by twice its matchings, so row stays 2 * matching
        // throughout.
        row += 2 * m_arguments.keyFrames[k].matchings.size();
        matching += m_arguments.keyFrames[k].matchings.size();
    }
    return true;
}

void MWAnalyticObjective::computeKeyFrame(std::size_t k, const std::vector<double>& full,
                                          const std::vector<double>& activated,
                                          const std::vector<double>& activationSlopes, double focal,
                                          std::size_t firstRow, std::size_t firstMatching,
                                          cn::pnp::ResidualRange& residuals, cn::pnp::MatrixCv<double>& jacobian,
                                          bool computeJacobian) const {
    const KeyFrameMatchings& keyFrame = m_arguments.keyFrames[k];
    // An empty keyframe owns no rows, so nothing is written for it.
    if (keyFrame.matchings.empty()) return;
    const std::size_t poseOffset = POSE_PARAMS * k;
    const std::size_t argsOffset = POSE_PARAMS * m_arguments.keyFrames.size();
    const glm::dvec3 rotation(full[poseOffset], full[poseOffset + 1], full[poseOffset + 2]);
    const glm::dvec3 translation(full[poseOffset + 3], full[poseOffset + 4], full[poseOffset + 5]);
    const cn::pnp::detail::ModelAndDifferential md =
        cn::pnp::detail::createModelAndDifferential(rotation, translation, computeJacobian, m_useRodrigues);
    const glm::dmat3 r(md.model);

    // The view with its z row negated, so that points in front of the camera have positive depth.
    glm::dmat4 n(keyFrame.mvp.view);
    for (int c = 0; c < 4; ++c) n[c][2] = -n[c][2];

    const glm::mat4& p = keyFrame.mvp.projection;
    const double fx = focal != 0.0 ? focal : p[0][0];
    const double fy = focal != 0.0 ? focal : p[1][1];
    const double cx = -p[2][0];
    const double cy = -p[2][1];

    // Camera-space directions of every parameter: world-space directions through the view's 3x3
    // block (divided by its w entry).
    const glm::dmat3 n3 = glm::dmat3(n) / n[3][3];
    // nr maps a model-space offset to camera space, and the argument chain rule below uses it.
    const glm::dmat3 nr = n3 * r;
    glm::dmat3 ndr[3];
    std::size_t poseCols[POSE_PARAMS];
    std::vector<std::size_t> argCols;
    // focalCol stays undefined when this keyframe has no estimated focal length, and then no focal
    // column is written below.
    std::size_t focalCol = cn::pnp::ParametersFixer::UNDEFINED_IDX;
    if (computeJacobian) {
        // ndr[j] is N3 times the rotation matrix's derivative by rotation parameter j. Translation
        // directions need no product, because they are the columns of N3 (see the pose loop).
        for (int j = 0; j < 3; ++j) ndr[j] = n3 * md.differentials[j];
        for (std::size_t j = 0; j < POSE_PARAMS; ++j) poseCols[j] = m_fixer.allToNotFixedIdx(poseOffset + j);
        argCols.resize(m_argsCount);
        for (std::size_t j = 0; j < m_argsCount; ++j) argCols[j] = m_fixer.allToNotFixedIdx(argsOffset + j);
        if (focal != 0.0) focalCol = m_fixer.notFixedSize() - 1;
    }
    std::vector<glm::dvec3> cornerGrad;

    for (std::size_t i = 0; i < keyFrame.matchings.size(); ++i) {
        const Matching& matching = keyFrame.matchings[i];
        // The index is global over all keyframes, matching the precompute's order.
        const LinearSurfacePoint* linear = m_linearPoints.empty() ? nullptr : &m_linearPoints[firstMatching + i];
        glm::dvec3 point;
        if (linear != nullptr) {
            point = linear->base;
            for (std::size_t j = 0; j < m_argsCount; ++j) point += activated[j] * linear->grad[j];
        } else {
            point = deformSurfacePoint(m_model, m_geo, activated, matching.surfacePoint);
        }
        const glm::dvec4 camera = n * glm::dvec4(r * point + translation, 1.0);
        // The camera coordinates are rounded to single precision before the projection and its
        // derivatives use them.
        const double x = static_cast<float>(camera.x);
        const double y = static_cast<float>(camera.y);
        double z = static_cast<float>(camera.z);
        // A depth of exactly 0 would divide by zero, so the point projects as if it were at depth
        // 1.
        if (z == 0.0) z = 1.0;
        const std::size_t rowX = firstRow + 2 * i;
        // Example: fx = 1000, x = 0.1, z = 2 and cx = 320 give u = 370. Against an image x of 365,
        // the residual is 5.
        residuals[static_cast<std::ptrdiff_t>(rowX)] = fx * x / z + cx - matching.imagePoint.x;
        residuals[static_cast<std::ptrdiff_t>(rowX + 1)] = fy * y / z + cy - matching.imagePoint.y;
        if (!computeJacobian) continue;

        // These are the derivatives of u and v by camera x, y and z. Example: fx = 1000, x = 0.1,
        // z = 2 give du = (500, 0, -25).
        const glm::dvec3 du(fx / z, 0.0, -fx * x / (z * z));
        const glm::dvec3 dv(0.0, fy / z, -fy * y / (z * z));
        double* jx = jacobian.rowPtr(rowX);
        double* jy = jacobian.rowPtr(rowX + 1);
        if (focalCol != cn::pnp::ParametersFixer::UNDEFINED_IDX) {
            // u = f * x / z + cx, so du/df = x / z, and likewise for v.
            jx[focalCol] = x / z;
            jy[focalCol] = y / z;
        }
        for (std::size_t j = 0; j < POSE_PARAMS; ++j) {
            const std::size_t col = poseCols[j];
            if (col == cn::pnp::ParametersFixer::UNDEFINED_IDX) continue;
            // A rotation parameter moves the point by N3 dR_j p. A translation parameter moves it
            // along column j - 3 of N3.
            const glm::dvec3 e = j < 3 ? ndr[j] * point : n3[static_cast<int>(j - 3)];
            jx[col] = glm::dot(du, e);
            jy[col] = glm::dot(dv, e);
        }

        // d(u, v)/d a_j = (du, dv) . (N3 R g_j), taken as (R^T N3^T du) . g_j.
        const glm::dvec3 duArgs = glm::transpose(nr) * du;
        const glm::dvec3 dvArgs = glm::transpose(nr) * dv;
        const std::vector<glm::dvec3>* grad = nullptr;
        std::vector<glm::dvec3> summed;
        if (linear != nullptr) {
            grad = &linear->grad;
        } else {
            // For a non-linear model, the corner gradients are taken at the current activated
            // arguments and blended with the barycentric weights.
            summed.assign(m_argsCount, glm::dvec3(0.0));
            for (int c = 0; c < 3; ++c) {
                const std::size_t idx = matching.surfacePoint.pointIdx[c];
                const double w = matching.surfacePoint.barycentric[c];
                cornerGrad = m_model.grad(activated, idx);
                for (std::size_t j = 0; j < m_argsCount; ++j) summed[j] += w * cornerGrad[j];
            }
            grad = &summed;
        }
        for (std::size_t j = 0; j < m_argsCount; ++j) {
            const std::size_t col = argCols[j];
            if (col == cn::pnp::ParametersFixer::UNDEFINED_IDX) continue;
            // The chain rule through f(x). Example: an ELU argument at raw -1 has slope 0.1 * e^-1
            // ≈ 0.037, which shrinks its column by that factor.
            jx[col] = glm::dot(duArgs, (*grad)[j]) * activationSlopes[j];
            jy[col] = glm::dot(dvArgs, (*grad)[j]) * activationSlopes[j];
        }
    }
}

}  // namespace mw::solver

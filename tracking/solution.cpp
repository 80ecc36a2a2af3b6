/*
 * Computes one frame's pose from the enabled tracked features, picking one of three solvers and
 * writing the pose back into an ExecutorResult. computeSolution picks the solver: the head-model
 * fit when the client has a face model, rigid PnP when focal length is estimated or the geometry
 * has no bones, and the rigged-geometry fit otherwise. All three seed from the poses of earlier
 * frames kept in ctx.lastArgs, and all three add the client's helper points to the feature pairs.
 * The rigid and head-model paths also rewrite each enabled feature's inlier flag from the fitted
 * pose.
 */
#include <cmath>

#include "math/geometry.h"
#include "math/lmsolver/loss_function.h"
#include "math/merging/rotation_blend.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/edge_post_processing.h"
#include "tracking/executor.h"
#include "tracking/solvers/face/face_solver.h"
#include "tracking/solvers/face/solver_face_model.h"
#include "tracking/solvers/rigged/rigged_geo_pnp.h"
#include "tracking/solvers/rigid/inliers.h"
#include "tracking/solvers/rigid/pnp.h"
#include "tracking/solvers/rigid/point_pair.h"
#include "tracking/solvers/rigid/sample_consensus.h"

namespace ot::tracking {

using detail::ExecutionContext;
using detail::ExecutionException;
using features::Feature;

namespace {

// The engine's robust refinement schedule, shared read-only by every run.
const cn::pnp::LossSchedule& lossFunctions() {
    // A function-local static, so it is built once on first use and then shared by every call of
    // the rigid solve and the edge refinement.
    static const cn::pnp::LossSchedule LOSS_FUNCTIONS = cn::pnp::buildHuberAndTukeyBundle();
    return LOSS_FUNCTIONS;
}

cn::scene::Mvp makeMvp(const glm::mat4& model, const glm::mat4& view, const glm::mat4& projection) {
    cn::scene::Mvp mvp;
    mvp.model = model;
    mvp.view = view;
    // Only model, view, viewInverse and projection are set; any other Mvp fields keep their
    // defaults.
    mvp.viewInverse = glm::inverse(view);
    mvp.projection = projection;
    return mvp;
}

std::vector<std::vector<double>> getPrevModelArgsList(const std::deque<ExecutorArguments>& lastArgs) {
    std::vector<std::vector<double>> history;
    // Entries keep the deque's order, oldest first, so the last list is the latest frame's face
    // arguments.
    for (const ExecutorArguments& a : lastArgs) {
        history.push_back(a.faceArgs);
    }
    return history;
}

std::vector<double> computeRegularizationInitialValue(ExecutionContext& ctx) {
    const int d = std::abs(ctx.curFrame - ctx.fromFrame);
    // The weight falls linearly with the distance from the start frame. d = 1 gives 1.0, d = 6
    // gives 0.5, d = 10 gives 0.1, and any d of 11 or more gives 0.0. The result is the start
    // frame's initial face arguments scaled by that weight, so the pull toward them fades out.
    const double w = d < 11 ? 1.0 - (static_cast<double>(d) - 1.0) / 10.0 : 0.0;
    std::vector<double> targets = ctx.client.initialArgsAt(ctx.fromFrame).faceArgs;
    for (double& t : targets) {
        t *= w;
    }
    return targets;
}

void setInliers(const std::vector<Feature*>& enabled, const std::vector<std::size_t>& ids) {
    // All flags are cleared first, so any feature not listed ends up an outlier. Ids index into
    // enabled, and ids past its end are skipped.
    for (Feature* f : enabled) {
        f->setInlier(false);
    }
    for (std::size_t i : ids) {
        if (i < enabled.size()) {
            enabled[i]->setInlier(true);
        }
    }
}

}  // namespace

// Maps each coefficient c to 1e8^c - 1, so c = 0 gives no penalty, c = 0.5 gives 9999 and c = 1
// gives 1e8 - 1. The slot order depth, xyTranslation, rotation, focalLength, modelArgs,
// boneRotations, boneTranslations is the order the solvers index m_penalties by.
std::array<float, 7> smoothingToPenalty(const SmoothingCoeffs& c) {
    const float coeffs[7] = {c.depth,     c.xyTranslation, c.rotation,        c.focalLength,
                             c.modelArgs, c.boneRotations, c.boneTranslations};
    std::array<float, 7> out{};
    for (std::size_t i = 0; i < 7; ++i) {
        out[i] = std::pow(1e8f, coeffs[i]) - 1.0f;
    }
    return out;
}

glm::mat4 predictGlobalTransform(const std::deque<ExecutorArguments>& lastArgs, const std::vector<bool>& fixedDoF) {
    // The throw also guards the later lastArgs.back() reads in the rigid solve, which run only
    // after this check.
    if (lastArgs.empty() || lastArgs.back().transforms.empty()) {
        throw ExecutionException("There is no previous pose of the object to track from");
    }
    const auto& last = lastArgs.back().transforms.front();
    glm::mat4 g = math::toMat4(last);
    // With two earlier poses, the last one is blended with the older one at factor -1, which
    // carries the motion between them one step past the last pose.
    if (lastArgs.size() >= 2 && !lastArgs[lastArgs.size() - 2].transforms.empty()) {
        const glm::mat4 older = math::toMat4(lastArgs[lastArgs.size() - 2].transforms.front());
        g = merging::makeLinearInterpolation(g, older, -1.0f);
    }
    int fixedRotations = 0;
    for (std::size_t i = 0; i < 3 && i < fixedDoF.size(); ++i) {
        fixedRotations += fixedDoF[i] ? 1 : 0;
    }
    // When exactly one of the first three flags is fixed, the extrapolated rotation is dropped:
    // the last pose's rotation part is kept and only the predicted translation is used.
    if (fixedRotations == 1) {
        g = math::toMat4(last.first, math::toEulerAnglesAndTranslation(g).second);
    }
    return g;
}

std::vector<std::size_t> fixedModsIds(const mw::solver::SolverFaceModelI& face) {
    // With blinking off, the last two face arguments are held fixed. For example, 10 arguments
    // give ids {9, 8}. With blinking on, or with fewer than two arguments, nothing is held.
    if (face.blinkingEnabled()) {
        return {};
    }
    const std::size_t a = face.mods().model.argsCount();
    if (a < 2) {
        return {};
    }
    return {a - 1, a - 2};
}

void Executor::computeSolution(ExecutionContext& ctx, std::vector<Feature*>& enabled, ExecutorResult& result) const {
    const bool hasBones = ctx.client.sceneHolder().getBonesCount() != 0;
    const std::shared_ptr<mw::solver::SolverFaceModelI> face = ctx.client.faceModel();
    // Focal estimation together with bones is rejected up front. So the else-if below only reaches
    // the rigid solve for geometry without bones, with or without focal estimation.
    if (m_estimateFocal && hasBones) {
        throw ExecutionException(
            "You can only track with focal length estimation enabled or with bones in the geometry and/or fixed "
            "degrees of freedom");
    }
    if (face) {
        computeFaceSolution(ctx, enabled, result);
    } else if (m_estimateFocal || !hasBones) {
        computePnPSolution(ctx, enabled, result);
    } else {
        computeRGSolution(ctx, enabled, result);
    }
}

void Executor::computePnPSolution(ExecutionContext& ctx, std::vector<Feature*>& enabled, ExecutorResult& result) const {
    ExecutorClient& client = ctx.client;
    const std::vector<bool> fixed = client.fixedDoF();
    const glm::mat4 g0 = predictGlobalTransform(ctx.lastArgs, fixed);
    const glm::mat4 view = client.viewMatAt(ctx.curFrame);
    glm::mat4 projection;
    float aspect = 1.0f;
    // The focal length is extrapolated linearly from the last two frames as f = 2*last - previous.
    // The previous frame's aspect ratio is kept: with [0][0] = 2 and [1][1] = 2.5 the aspect is
    // 1.25, so f = 2.2 sets [1][1] to 2.75.
    if (m_estimateFocal) {
        projection = client.projectionMatAt(ctx.prevFrame);
        float f = ctx.lastArgs.back().focal;
        if (ctx.lastArgs.size() >= 2) {
            f = 2.0f * f - ctx.lastArgs[ctx.lastArgs.size() - 2].focal;
        }
        aspect = projection[1][1] / projection[0][0];
        projection[0][0] = f;
        projection[1][1] = f * aspect;
    } else {
        projection = client.projectionMatAt(ctx.curFrame);
    }
    const cn::scene::Mvp mvp = makeMvp(g0, view, projection);

    std::vector<cn::pnp::PointPair> pairs;
    pairs.reserve(enabled.size());
    // Pairs follow the order of enabled, so the RANSAC and inlier ids below index both lists
    // alike.
    for (const Feature* f : enabled) {
        pairs.push_back(cn::pnp::PointPair{f->imagePoint(), f->objectPoint()});
    }
    const std::vector<Helper> helpers = client.loadHelpers(ctx.prevFrame, ctx.curFrame);
    std::vector<cn::pnp::PointPair> helperPairs;
    std::vector<double> weights;
    decomposeHelpers(client.transformedGeoAt(ctx.prevFrame), helpers, helperPairs, weights);
    const cn::pnp::SmoothingConfig smoothing(m_penalties[0], m_penalties[1], m_penalties[2], m_penalties[3]);

    std::vector<std::size_t> inlierIds;
    std::vector<std::size_t> helperInlierIds;
    const bool ok = cn::pnp::runParallelRansac(mvp, pairs, helperPairs, client.fixedDoF(), smoothing,
                                               m_params.maxPnPErr, m_params.ransacIterations, m_params.minInlierRatio,
                                               m_estimateFocal, inlierIds, helperInlierIds);
    std::vector<cn::pnp::PointPair> selected;
    // If the consensus search fails, every feature pair goes into the refinement. Helper pairs are
    // appended after the selection, so RANSAC never drops them.
    if (ok) {
        for (std::size_t i : inlierIds) {
            selected.push_back(pairs[i]);
        }
    } else {
        selected = pairs;
    }
    selected.insert(selected.end(), helperPairs.begin(), helperPairs.end());

    glm::mat4 g;
    float fitted = projection[0][0];
    const std::vector<bool> refineFixed = client.fixedDoF();
    if (m_estimateFocal) {
        const auto r =
            cn::pnp::solvePnPWithFocalLengthEstimation(selected, mvp, refineFixed, lossFunctions(), weights, smoothing);
        g = r.first;
        fitted = r.second;
        result.focal = fitted;
    } else {
        g = cn::pnp::solvePnP(selected, mvp, refineFixed, lossFunctions(), weights, smoothing);
    }
    glm::mat4 fittedProjection = projection;
    if (m_estimateFocal) {
        fittedProjection[0][0] = fitted;
        fittedProjection[1][1] = fitted * aspect;
    }
    // Inliers are measured over all feature pairs, not just the RANSAC selection, through the
    // refined pose and the fitted focal length.
    const glm::mat4 m = fittedProjection * view * g;
    cn::findInliers(m, m_params.maxPnPErr, pairs, inlierIds);
    setInliers(enabled, inlierIds);
    if (m_provider != nullptr && !m_estimateFocal) {
        // The edges refine the pose; the inlier flags above stand either way.
        std::vector<cn::pnp::PointPair> inlierPairs;
        inlierPairs.reserve(inlierIds.size());
        for (std::size_t i : inlierIds) {
            inlierPairs.push_back(pairs[i]);
        }
        g = ::tracking::experimental::doExperimentalPostprocessing(client, *m_provider, ctx.curFrame, inlierPairs,
                                                                   lossFunctions(), g, view, projection);
    }
    // Only the global transform is produced here; there are no bone transforms on this path.
    result.transforms = {math::toEulerAnglesAndTranslation(g)};
}

void Executor::computeRGSolution(ExecutionContext& ctx, std::vector<Feature*>& enabled, ExecutorResult& result) const {
    ExecutorClient& client = ctx.client;
    const glm::mat4 view = client.viewMatAt(ctx.curFrame);
    const glm::mat4 projection = client.projectionMatAt(ctx.curFrame);
    std::vector<rg::SurfacePoint> surfacePoints = features::enabledFeaturesToSurfacePoints(enabled);
    std::vector<glm::vec2> imagePoints = features::enabledFeaturesToImagePoints(enabled);
    std::vector<double> weights;
    // Helpers are appended after the features. weights gains one entry per helper, and the inlier
    // flags of the features are left as they were.
    decomposeHelpers(client.loadHelpers(ctx.prevFrame, ctx.curFrame), surfacePoints, imagePoints, weights);
    // Takes penalty slots 0, 1, 2, 5 and 6 (depth, xy translation, rotation, bone rotations, bone
    // translations). The fit starts from the last frame's full transform list.
    const rg::SmoothingConfig smoothing(m_penalties[0], m_penalties[1], m_penalties[2], m_penalties[5], m_penalties[6]);
    const std::vector<bool> fixed = client.fixedDoF();
    const rg::RiggedGeoPnPResult r =
        rg::solveRiggedGeoPnP(client.sceneHolder(), view, projection, fixed, surfacePoints, imagePoints,
                              ctx.lastArgs.back().transforms, weights, smoothing);
    result.transforms = r.transforms;
}

void Executor::computeFaceSolution(ExecutionContext& ctx, std::vector<Feature*>& enabled,
                                   ExecutorResult& result) const {
    ExecutorClient& client = ctx.client;
    const std::vector<bool> fixed = client.fixedDoF();
    const glm::mat4 g0 = predictGlobalTransform(ctx.lastArgs, fixed);
    const glm::mat4 view = client.viewMatAt(ctx.curFrame);
    const glm::mat4 projection = client.projectionMatAt(ctx.curFrame);
    const cn::scene::Mvp mvp = makeMvp(g0, view, projection);
    // The model outlives the client's pointer for the rest of the frame.
    const std::shared_ptr<mw::solver::SolverFaceModelI> face = client.faceModel();
    if (!face) {
        throw ExecutionException("There is no head model to track");
    }
    const double residualScale = face->residualsWeightScaleAt(static_cast<double>(ctx.curFrame));
    const std::vector<std::vector<double>> history = getPrevModelArgsList(ctx.lastArgs);
    const std::vector<rg::SurfacePoint> surfacePoints = features::enabledFeaturesToSurfacePoints(enabled);
    const std::vector<glm::vec2> imagePoints = features::enabledFeaturesToImagePoints(enabled);
    std::vector<rg::SurfacePoint> helperSurfacePoints;
    std::vector<glm::vec2> helperImagePoints;
    std::vector<double> weights;
    decomposeHelpers(client.loadHelpers(ctx.prevFrame, ctx.curFrame), helperSurfacePoints, helperImagePoints, weights);
    mw::model::HModelOptions options = face->mods().trackingOptions;
    // Only diagonal regularizations whose argument index lies inside the target list get a new
    // target. options is a copy, so the face model's own tracking options stay untouched.
    const std::vector<double> targets = computeRegularizationInitialValue(ctx);
    for (auto& r : options.regularizations) {
        if (r.firstArg == r.secondArg && r.firstArg < targets.size()) {
            r.target = targets[r.firstArg];
        }
    }
    const mw::solver::SmoothingConfig smoothing(m_penalties[0], m_penalties[1], m_penalties[2], m_penalties[4]);
    const std::vector<std::size_t> fixedArgs = fixedModsIds(*face);
    std::vector<std::size_t> inliers;
    // The first pass fits all features. The second refits using only the first pass's inliers plus
    // every helper, and it overwrites result. If a pass leaves four or fewer inliers, the loop
    // stops and those inliers are flagged as they are.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<rg::SurfacePoint> sps;
        std::vector<glm::vec2> ips;
        if (pass == 0) {
            sps = surfacePoints;
            ips = imagePoints;
        } else {
            for (std::size_t i : inliers) {
                sps.push_back(surfacePoints[i]);
                ips.push_back(imagePoints[i]);
            }
        }
        sps.insert(sps.end(), helperSurfacePoints.begin(), helperSurfacePoints.end());
        ips.insert(ips.end(), helperImagePoints.begin(), helperImagePoints.end());
        mw::solver::solveFacePnP(face->mods().model, face->modelGeometry(), options, history, residualScale, mvp,
                                 client.fixedDoF(), fixedArgs, smoothing, m_estimateFocal, sps, ips, weights, result);
        if (result.transforms.empty()) {
            throw ExecutionException("The head model fit gave no pose");
        }
        // Inliers are measured through the projection the fit found: with an estimated focal length the
        // client's own projection would misplace good features.
        glm::mat4 fittedProjection = projection;
        if (m_estimateFocal && result.focal > 0.0f) {
            const float aspect = projection[1][1] / projection[0][0];
            fittedProjection[0][0] = result.focal;
            fittedProjection[1][1] = result.focal * aspect;
        }
        // The inlier tolerance is five times the rigid one. For example, maxPnPErr = 2 gives 10.
        inliers = mw::solver::findInliers(*face, result.faceArgs,
                                          fittedProjection * view * math::toMat4(result.transforms.front()),
                                          surfacePoints, imagePoints, 5.0 * static_cast<double>(m_params.maxPnPErr));
        if (inliers.size() <= 4) {
            break;
        }
    }
    setInliers(enabled, inliers);
}

}  // namespace ot::tracking

namespace ot {

// Appends without clearing, so the caller's features stay ahead of the helpers and weights holds
// only the helpers' weights.
void decomposeHelpers(const std::vector<Helper>& helpers, std::vector<rg::SurfacePoint>& surfacePoints,
                      std::vector<glm::vec2>& imagePoints, std::vector<double>& weights) {
    for (const Helper& h : helpers) {
        surfacePoints.push_back(h.surfacePoint);
        imagePoints.push_back(h.imagePoint);
        weights.push_back(h.weight);
    }
}

// Clears pairs but only appends to weights. A helper whose surface point does not resolve on geo
// is dropped together with its weight, so pairs and weights stay the same length.
void decomposeHelpers(const rg::Geo& geo, const std::vector<Helper>& helpers, std::vector<cn::pnp::PointPair>& pairs,
                      std::vector<double>& weights) {
    pairs.clear();
    for (const Helper& h : helpers) {
        glm::vec3 p;
        if (rg::getSurfacePoint(geo, h.surfacePoint, p)) {
            pairs.push_back(cn::pnp::PointPair{h.imagePoint, p});
            weights.push_back(h.weight);
        }
    }
}

}  // namespace ot

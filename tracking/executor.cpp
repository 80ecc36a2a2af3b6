/*
 * Runs one tracking pass from a keyframe towards a target, frame by frame. doTracking binds the
 * keyframe features, then loops: it reads the next frame's feature-info lists on a worker while
 * execute solves the current frame. execute runs the pre-solution stage, solves, reports pose and
 * metric, disables outliers, runs the post-solution stage and pushes the pose into the context's
 * history. Client stop requests arrive as RunStopped and end the run unfinished; other exceptions
 * propagate once the pending read ends. An optional collector records, per frame, the features
 * that took part.
 */
#include "tracking/executor.h"

#include <future>

#include <boost/format.hpp>

#include "precalc/loader.h"
#include "rigged_geo/scene/mvp.h"
#include "utils/threading.h"

namespace ot::tracking {

using detail::DebugRendererDataCollector;
using detail::ExecutionContext;
using detail::ExecutionException;
using features::Feature;
using features::FeatureInfoLists;

namespace detail {

DebugRendererDataCollector::DebugRendererDataCollector(int from, int to)
    : m_first(std::min(from, to)), m_last(std::max(from, to)) {}

void DebugRendererDataCollector::addEnabledFeaturesAt(int frame, const rg::Geo& geo,
                                                      const std::vector<Feature*>& features) {
    if (m_lists.empty()) {
        // The lists are sized on first use to cover both ends inclusive; for example, from 10 to 4
        // gives m_first 4 and seven lists.
        m_lists.resize(static_cast<std::size_t>(m_last - m_first + 1));
    }
    const int idx = toIdx(frame);
    // Frames outside [m_first, m_last] are ignored.
    if (idx < 0 || idx >= static_cast<int>(m_lists.size())) {
        return;
    }
    auto& list = m_lists[static_cast<std::size_t>(idx)];
    for (const Feature* f : features) {
        glm::vec3 p(0.0f);
        if (!rg::getSurfacePoint(geo, f->surfacePoint(), p)) {
            // An unresolved surface point is recorded at the origin rather than dropped, so each
            // feature still gives one entry.
            p = glm::vec3(0.0f);
        }
        list.emplace_back(p, f->imagePoint(), f->inlier());
    }
}

bool DebugRendererDataCollector::areFeaturesAddedAt(int frame) const {
    const int idx = toIdx(frame);
    return !m_lists.empty() && idx >= 0 && idx < static_cast<int>(m_lists.size()) &&
           !m_lists[static_cast<std::size_t>(idx)].empty();
}

}  // namespace detail

Executor::Executor(const precalc::Loader& loader, const math::AABBox<int, false>& imageBox,
                   const rg::FaceIdSet& ignoredFaces, bool estimateFocal, bool backFaceCulling,
                   const SmoothingCoeffs& coeffs, ::tracking::ExperimentalDataProvider* provider)
    : m_params(static_cast<unsigned long>(std::max(imageBox.width(), 0)),
               static_cast<unsigned long>(std::max(imageBox.height(), 0))),
      m_imageBox(imageBox),
      m_loader(loader),
      m_estimateFocal(estimateFocal),
      m_penalties(smoothingToPenalty(coeffs)),
      m_provider(provider),
      m_processing(m_params, loader, ignoredFaces, backFaceCulling,
                   static_cast<std::uint64_t>(std::max(imageBox.height(), 0))) {
    // The check runs after every member, including m_processing, is built.
    checkPrecalcHeader();
}

void Executor::checkPrecalcHeader() const {
    const precalc::Info info = m_loader.loadInfo();
    const auto w = static_cast<std::int64_t>(m_imageBox.width());
    const auto h = static_cast<std::int64_t>(m_imageBox.height());
    // Both sizes are compared in one signed 64-bit type, whatever the header's integer types are.
    if (static_cast<std::int64_t>(info.imageWidth) != w || static_cast<std::int64_t>(info.imageHeight) != h) {
        throw ExecutionException(
            boost::str(boost::format("Analysis file format (%dx%d) doesn't match image format (%dx%d).") %
                       info.imageWidth % info.imageHeight % w % h));
    }
}

TrackingResult Executor::doTracking(int from, int to, ExecutorClient& client, bool withTargetKeyFrame,
                                    bool collectDebugData) const {
    const int step = from < to ? 1 : -1;
    const bool forward = from < to;
    const int first = from + step;
    // For example, from 5 to 6 has no frame between, so the run finishes at once with no debug
    // data, while from 5 to 8 solves 6 and 7.
    if (first == to || from == to) {
        return TrackingResult{true, std::nullopt};
    }
    std::optional<DebugRendererDataCollector> collector;
    if (collectDebugData) {
        collector.emplace(from, to);
    }
    auto debugData = [&collector]() {
        return collector ? std::optional<DebugRendererDataCollector::DebugRendererData>(collector->data())
                         : std::nullopt;
    };
    const ExecutorArguments startArgs = client.initialArgsAt(from);
    const ExecutorArguments targetArgs = client.initialArgsAt(to);
    ExecutionContext ctx(client, m_imageBox.width(), m_imageBox.height(), startArgs, from, to, withTargetKeyFrame);
    // Opposite-pass features are bound at the target only when there is a target keyframe and no
    // face model.
    const bool bindOppositeAtTarget = withTargetKeyFrame && !client.faceModel();
    try {
        // A stop asked before keyframe detection also ends the run unfinished.
        ctx.stopIfRequested();
        m_processing.detectKeyFrameFeatures(ctx, from, to, startArgs.transforms, targetArgs.transforms,
                                            withTargetKeyFrame, bindOppositeAtTarget);
    } catch (const detail::RunStopped&) {
        return TrackingResult{false, debugData()};
    }
    if (collector) {
        collector->addEnabledFeaturesAt(
            from, client.transformedGeoAt(from),
            features::getAllFeatures(ctx.keyFrameFeatures.begin(), ctx.keyFrameFeatures.end()));
        if (withTargetKeyFrame) {
            collector->addEnabledFeaturesAt(
                to, client.transformedGeoAt(to),
                features::getAllFeatures(ctx.targetKeyFrameFeatures.begin(), ctx.targetKeyFrameFeatures.end()));
        }
    }
    // The start frame is reported with metric 0.
    client.onTrackedMetricAt(from, 0.0f);

    auto prefetch = [this, forward](int frame) {
        return cn::threading::runParallel<FeatureInfoLists>(
            [this, frame, forward]() { return m_processing.loadFeatureInfoLists(frame, forward); });
    };
    // The pending read must end before the run's state goes, whatever way the run ends.
    std::shared_future<FeatureInfoLists> pending = prefetch(first);
    int prev = from;
    int cur = first;
    while (true) {
        // prev is the last solved frame, from on the first pass.
        if (!client.shouldContinueTracking(prev)) {
            pending.wait();
            return TrackingResult{false, debugData()};
        }
        ctx.prevFrame = prev;
        ctx.curFrame = cur;
        // get blocks until the worker has read this frame's lists.
        FeatureInfoLists lists = pending.get();
        ctx.curTrackingPass = std::move(lists.trackingPass);
        ctx.curOppositePass = std::move(lists.oppositePass);
        // No read is started for the target frame, which is never solved.
        if (cur + step != to) {
            pending = prefetch(cur + step);
        }
        try {
            execute(ctx, collector ? &*collector : nullptr);
        } catch (const detail::RunStopped&) {
            if (pending.valid()) {
                pending.wait();
            }
            return TrackingResult{false, debugData()};
        } catch (const std::exception&) {
            if (pending.valid()) {
                pending.wait();
            }
            throw;
        }
        // For example, from 5 to 8: after frame 7 is solved, 7 + 1 == 8 ends the run as finished.
        if (cur + step == to) {
            return TrackingResult{true, debugData()};
        }
        prev = cur;
        cur += step;
    }
}

void Executor::execute(ExecutionContext& ctx, DebugRendererDataCollector* collector) const {
    m_processing.processFeaturesBeforeSolution(ctx);
    ctx.stopIfRequested();
    std::vector<Feature*> enabled = features::getEnabledFeatures(ctx);
    // checkEnabledFeatures sees the enabled set before any solving.
    features::checkEnabledFeatures(ctx.curFrame, enabled);
    ExecutorResult result;
    computeSolution(ctx, enabled, result);
    ctx.stopIfRequested();
    // A solution with no transforms is a failure of the frame, not an empty pose.
    if (result.transforms.empty()) {
        throw ExecutionException(boost::str(boost::format("No pose was found for frame %d") % ctx.curFrame));
    }
    ctx.client.onTrackedResultAt(ctx.curFrame, result);
    // The first transform is the global one; with view and projection, m maps model points to
    // pixels after division by w.
    const glm::mat4 g = math::toMat4(result.transforms.front());
    const glm::mat4 v = ctx.client.viewMatAt(ctx.curFrame);
    const glm::mat4 p = ctx.client.projectionMatAt(ctx.curFrame);
    const glm::mat4 m = p * v * g;
    if (collector != nullptr) {
        // The collector records the enabled set before outliers are disabled below.
        collector->addEnabledFeaturesAt(ctx.curFrame, ctx.client.transformedGeoAt(ctx.curFrame), enabled);
    }
    features::disableOutliers(ctx.frameFeatures.begin(), ctx.frameFeatures.end());
    features::disableOutliers(ctx.keyFrameFeatures.begin(), ctx.keyFrameFeatures.end());
    if (ctx.client.faceModel()) {
        // Only for face models are the target keyframe features filtered, against half the PnP
        // error limit.
        features::filterFeaturesByError(ctx.client.transformedGeoAt(ctx.curFrame), m, ctx.targetKeyFrameFeatures,
                                        0.5f * m_params.maxPnPErr, 0);
    }
    // The median reprojection error under m becomes the frame's metric and also feeds the
    // post-solution stage.
    const float metric = m_processing.computeMedianReprErr(ctx, m);
    ctx.client.onTrackedMetricAt(ctx.curFrame, metric);
    cn::scene::Mvp mvp;
    mvp.model = g;
    mvp.view = v;
    mvp.viewInverse = glm::inverse(v);
    mvp.projection = p;
    m_processing.processFeaturesAfterSolution(ctx, mvp, metric);
    // The pose joins ctx.lastArgs, which keeps only the two newest.
    ctx.storeCurArgs(ExecutorArguments(result));
}

}  // namespace ot::tracking

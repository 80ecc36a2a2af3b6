/*
 * Turns per-frame analysis records into model-bound features and keeps them current through a
 * solve. loadFeatureInfoLists reads both passes of a frame, moves their points into the view frame
 * and leaves each list in id order, which every id search, difference and merge below relies on.
 * Binding renders the pose into an IdsRenderer, unprojects new records through a geometer over its
 * ids, and records the bound ids in the context's id lists so later binds skip them. Each frame,
 * processFeaturesBeforeSolution tracks, filters and thins the key-frame, target and frame feature
 * lists, and processFeaturesAfterSolution renders the solved pose, filters the frame features and
 * binds new ones. Every feature list carries a ranking that is extended after binding, as
 * thinFeatures throws on a ranking of another length.
 */
#include "tracking/features/features_processing.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include <boost/format.hpp>

#include "math/geometry.h"
#include "precalc/loader.h"
#include "rigged_geo/scene/geometer.h"
#include "rigged_geo/scene/mvp.h"

namespace ot::tracking::features {

using detail::ExecutionContext;
using detail::ExecutionException;
using precalc::FeatureInfo;

namespace {

// Order of records by id alone, used for sorting a pass and for merging two sorted passes.
bool cmpIds(const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; }

// The first record at or after `from` whose id is not below `id`, in records sorted by id: steps of
// doubling length find the range holding it, then a binary search within it, so an id close to `from`
// costs a few comparisons.
std::vector<FeatureInfo>::const_iterator lowerBoundFrom(std::vector<FeatureInfo>::const_iterator from,
                                                        std::vector<FeatureInfo>::const_iterator end,
                                                        std::uint32_t id) {
    // Gallop example: the sought record at index 5 from index 0 moves from to 1 (step 2), then to
    // 3 (step 4); from[4], index 7, is not below the id, so the search runs over indices 3 to 7.
    std::ptrdiff_t step = 1;
    while (end - from > step && from[step].id < id) {
        from += step;
        step *= 2;
    }
    // The loop stopped either at the end or because from[step] is not below id; in the second case
    // the answer lies at or before from + step, hence the one past it as the bound.
    const auto last = end - from > step ? from + step + 1 : end;
    return std::lower_bound(from, last, id, [](const FeatureInfo& r, std::uint32_t v) { return r.id < v; });
}

// Ids in record order, so they come out ascending exactly when the records are in id order.
std::vector<std::uint32_t> getFeatureInfoIds(const std::vector<FeatureInfo>& records) {
    std::vector<std::uint32_t> ids;
    ids.reserve(records.size());
    for (const FeatureInfo& r : records) {
        ids.push_back(r.id);
    }
    return ids;
}

// The pointers point into features and go stale once that vector reallocates, for example when
// detectFeatures appends to it.
void appendEnabled(std::vector<Feature>& features, std::vector<Feature*>& out) {
    for (Feature& f : features) {
        if (f.enabled()) {
            out.push_back(&f);
        }
    }
}

std::vector<Feature*> getEnabledFeatures(std::vector<Feature>& features) {
    std::vector<Feature*> out;
    appendEnabled(features, out);
    return out;
}

// Key-frame features come before target key-frame features in the result.
std::vector<Feature*> getEnabledFeaturesFromKeyFrames(ExecutionContext& ctx) {
    std::vector<Feature*> out;
    appendEnabled(ctx.keyFrameFeatures, out);
    appendEnabled(ctx.targetKeyFrameFeatures, out);
    return out;
}

std::vector<Feature*> getInlierFeatures(const std::vector<Feature*>& features) {
    std::vector<Feature*> out;
    for (Feature* f : features) {
        if (f->inlier()) {
            out.push_back(f);
        }
    }
    return out;
}

// The box of pixels the renderer last wrote; thinFeatures treats a box with max below min as
// nothing rendered.
math::AABBox<int> touchedBox(const cn::render::IdsRenderer& renderer) {
    const auto& r = renderer.touched();
    return math::AABBox<int>{r.minX, r.minY, r.maxX, r.maxY};
}

}  // namespace

void filterFeaturesByError(const rg::Geo& geo, const glm::mat4& modelToImage, std::vector<Feature>& features,
                           float maxError, std::size_t minEnabled) {
    // The checker keeps a reference to geo, so it is built for this one filter pass only.
    applyFilter(features, ErrorFeatureChecker(geo, modelToImage, maxError), minEnabled);
}

// Only the enabled flag changes; inlier flags are left for later reads.
void disableOutliers(std::vector<Feature>::iterator begin, std::vector<Feature>::iterator end) {
    for (auto it = begin; it != end; ++it) {
        if (!it->inlier()) {
            it->setEnabled(false);
        }
    }
}

// Every feature in the range, enabled or not.
std::vector<Feature*> getAllFeatures(std::vector<Feature>::iterator begin, std::vector<Feature>::iterator end) {
    std::vector<Feature*> out;
    for (auto it = begin; it != end; ++it) {
        out.push_back(&*it);
    }
    return out;
}

// Order: key frame, target key frame, then frame features.
std::vector<Feature*> getEnabledFeatures(ExecutionContext& ctx) {
    std::vector<Feature*> out = getEnabledFeaturesFromKeyFrames(ctx);
    appendEnabled(ctx.frameFeatures, out);
    return out;
}

// Position i of the result belongs to features[i], so it pairs with enabledFeaturesToSurfacePoints
// over the same list.
std::vector<glm::vec2> enabledFeaturesToImagePoints(const std::vector<Feature*>& features) {
    std::vector<glm::vec2> out;
    out.reserve(features.size());
    for (const Feature* f : features) {
        out.push_back(f->imagePoint());
    }
    return out;
}

std::vector<rg::SurfacePoint> enabledFeaturesToSurfacePoints(const std::vector<Feature*>& features) {
    std::vector<rg::SurfacePoint> out;
    out.reserve(features.size());
    for (const Feature* f : features) {
        out.push_back(f->surfacePoint());
    }
    return out;
}

void checkEnabledFeatures(int frame, const std::vector<Feature*>& features) {
    // Five features are the least accepted; anything fewer ends execution with an
    // ExecutionException.
    if (features.size() < 5) {
        throw ExecutionException(boost::str(boost::format("There is not enougth features to track the object from "
                                                          "frame %f. Possibly the object is too small or the "
                                                          "filtering is too strong") %
                                            frame));
    }
}

FeaturesProcessing::FeaturesProcessing(const detail::ExecutionParams& params, const precalc::Loader& loader,
                                       const rg::FaceIdSet& ignoredFaces, bool backFaceCulling,
                                       std::uint64_t imageHeight)
    : m_params(params),
      m_ignoredFaces(ignoredFaces),
      m_loader(loader),
      m_backFaceCulling(backFaceCulling),
      m_imageHeight(imageHeight) {}

// Loads the tracking and opposite pass of a frame for the given direction and rethrows a loading
// failure as an ExecutionException naming the frame.
FeatureInfoLists FeaturesProcessing::loadFeatureInfoLists(double frame, bool forward) const {
    FeatureInfoLists lists;
    try {
        std::tie(lists.trackingPass, lists.oppositePass) = m_loader.loadBothPasses(frame, forward);
    } catch (const precalc::LoadingException& e) {
        // A file that does not open is named in the error already; one damaged inside is named here.
        std::string error = e.what();
        // A damaged file's name is appended in quotes; one that would not open is already named in
        // the message.
        if (!e.damagedFile().empty()) {
            error += ": \"" + e.damagedFile() + "\"";
        }
        throw ExecutionException(
            boost::str(boost::format("Analysis file for frame %.0f can't be loaded.\nWith error: %s") % frame % error));
    }
    for (auto* list : {&lists.oppositePass, &lists.trackingPass}) {
        for (FeatureInfo& r : *list) {
            // Record coordinates become view coordinates: x by toViewX, y flipped against the
            // image height given to the constructor.
            r.x = precalc::toViewX(r.x);
            r.y = precalc::toViewY(r.y, m_imageHeight);
        }
        // Binding and tracking search by id; a file written out of order must not break them.
        if (!std::is_sorted(list->begin(), list->end(), cmpIds)) {
            std::sort(list->begin(), list->end(), cmpIds);
        }
    }
    return lists;
}

void FeaturesProcessing::detectFeatures(const rg::Geo& geo, const cn::scene::Geometer& geometer,
                                        const std::vector<FeatureInfo>& records, std::vector<Feature>& features,
                                        std::vector<std::uint32_t>& knownIds, float initialReprErr) const {
    (void)geo;
    // knownIds must be in id order for set_difference. Example: records {2, 5, 7} and known {2, 3,
    // 5} give new {7}, and known becomes {2, 5, 7}, so ids absent from the records are forgotten
    // and ids that fail to bind below still count as known.
    std::vector<std::uint32_t> ids = getFeatureInfoIds(records);
    std::vector<std::uint32_t> newIds;
    std::set_difference(ids.begin(), ids.end(), knownIds.begin(), knownIds.end(), std::back_inserter(newIds));
    knownIds = std::move(ids);
    auto rec = records.begin();
    for (std::uint32_t id : newIds) {
        // newIds ascend, so each search starts at the previous match.
        rec = std::lower_bound(rec, records.end(), id, [](const FeatureInfo& r, std::uint32_t v) { return r.id < v; });
        if (rec == records.end()) {
            break;
        }
        const glm::vec2 p(rec->x, rec->y);
        glm::vec3 point;
        rg::SurfacePoint sp;
        const std::size_t face = geometer.unproject(p, &point, &sp);
        // Records off the model or on an ignored face are skipped without a feature.
        if (face == rg::NO_FACE || m_ignoredFaces.contains(face)) {
            continue;
        }
        // A new feature starts as an inlier but disabled and untracked; trackFeatures enables it
        // once its id is found in a later pass. Its quality is the record's minimum eigenvalue.
        features.emplace_back(id, face, p, point, sp, true, false, false, rec->minEigenValue, rec->flowQuality,
                              initialReprErr);
    }
}

void FeaturesProcessing::detectFrameFeatures(ExecutorClient& client, cn::render::IdsRenderer& renderer, int frame,
                                             const std::vector<std::pair<glm::vec3, glm::vec3>>& transforms,
                                             const FeatureInfoLists& lists, std::vector<Feature>& features,
                                             std::vector<std::uint32_t>& trackingIds,
                                             std::vector<std::uint32_t>& oppositeIds) const {
    if (transforms.empty()) {
        throw ExecutionException(
            boost::str(boost::format("There is no pose of the object at frame %d to bind features to") % frame));
    }
    // Only the global (first) transform places the model; the bone transforms are assumed to be
    // baked into transformedGeoAt.
    const glm::mat4 view = client.viewMatAt(frame);
    const glm::mat4 projection = client.projectionMatAt(frame);
    const glm::mat4 model = math::toMat4(transforms.front());
    const rg::Geo& geo = client.transformedGeoAt(frame);
    renderer.render(geo, view * model, projection, m_backFaceCulling);
    cn::scene::Mvp mvp;
    mvp.model = model;
    mvp.view = view;
    mvp.viewInverse = glm::inverse(view);
    mvp.projection = projection;
    // The geometer reads the ids just rendered, so it must be built after render and used before
    // the renderer draws again.
    const cn::scene::IdsMaskGeometer geometer(geo, mvp, renderer.ids());
    // The tracking pass is bound before the opposite pass, both into the same feature list, each
    // against its own known ids.
    detectFeatures(geo, geometer, lists.trackingPass, features, trackingIds, 0.0f);
    detectFeatures(geo, geometer, lists.oppositePass, features, oppositeIds, 0.0f);
}

void FeaturesProcessing::detectKeyFrameFeatures(ExecutionContext& ctx, int from, int to,
                                                const std::vector<std::pair<glm::vec3, glm::vec3>>& fromTransforms,
                                                const std::vector<std::pair<glm::vec3, glm::vec3>>& toTransforms,
                                                bool useTargetKeyFrame, bool bindOppositeAtTarget) const {
    const bool forward = from < to;
    std::vector<std::uint32_t> extraIds;
    FeatureInfoLists toLists;
    if (useTargetKeyFrame) {
        // The target's lists are loaded first so that, with bindOppositeAtTarget, its
        // opposite-pass ids act as known ids at from and those records are bound at the target
        // only.
        toLists = loadFeatureInfoLists(to, forward);
        if (bindOppositeAtTarget) {
            extraIds = getFeatureInfoIds(toLists.oppositePass);
        }
    }
    const FeatureInfoLists fromLists = loadFeatureInfoLists(from, forward);
    detectFrameFeatures(ctx.client, ctx.idsRenderer, from, fromTransforms, fromLists, ctx.keyFrameFeatures,
                        ctx.trackingPassIds, extraIds);
    if (useTargetKeyFrame) {
        ctx.stopIfRequested();
        // Tracking ids already bound at from are known at the target, so they are not bound twice.
        ctx.targetIds = ctx.trackingPassIds;
        if (bindOppositeAtTarget) {
            extraIds.clear();
        } else {
            // Otherwise the target binds no tracking records, and extraIds, now the opposite-pass
            // ids bound at from, keeps the target from binding those again.
            toLists.trackingPass.clear();
        }
        // A renderer of the same size draws the target, so ctx.idsRenderer keeps the render of
        // from for the thinning box.
        cn::render::IdsRenderer renderer(static_cast<int>(ctx.idsRenderer.ids().width()),
                                         static_cast<int>(ctx.idsRenderer.ids().height()));
        detectFrameFeatures(ctx.client, renderer, to, toTransforms, toLists, ctx.targetKeyFrameFeatures, ctx.targetIds,
                            extraIds);
    }
    // Both lists only grew at their ends, so their rankings are extended to the new lengths.
    extendRanking(ctx.keyFrameFeatures, ctx.keyFrameRanking);
    extendRanking(ctx.targetKeyFrameFeatures, ctx.targetKeyFrameRanking);
}

void FeaturesProcessing::trackFeatures(const std::vector<FeatureInfo>& records, std::vector<Feature>& features) const {
    // Features come in runs of rising ids (each bound list in id order), so each search starts where the
    // previous one ended and gallops forward; a feature below its predecessor starts again from the front.
    auto from = records.begin();
    std::uint32_t previousId = 0;
    for (Feature& f : features) {
        const std::uint32_t id = f.globalId();
        // Features come in runs of rising ids, one per bound list; a falling id means a new run,
        // so the search restarts at the front.
        if (id < previousId) {
            from = records.begin();
        }
        previousId = id;
        from = lowerBoundFrom(from, records.end(), id);
        // A feature whose id is not in the records is disabled and untracked.
        if (from == records.end() || from->id != id) {
            f.setEnabled(false);
            f.setTracked(false);
            continue;
        }
        // Only an untracked feature is re-enabled; a tracked one keeps its flag, so a feature a
        // filter disabled stays disabled.
        if (!f.tracked()) {
            f.setEnabled(true);
            f.setTracked(true);
        }
        // The former point becomes the previous point, which thinning reads.
        f.setImagePoint(glm::vec2(from->x, from->y));
        f.setFlowQuality(from->flowQuality);
    }
}

void FeaturesProcessing::filterByFlowQuality(std::vector<Feature>& features) const {
    // A quantile of zero turns this filter off.
    if (m_params.flowQualityQuantile == 0.0f) {
        return;
    }
    applyFilter(features, FlowQualityFeatureChecker(features, m_params.flowQualityQuantile), FILTER_MIN_ENABLED);
}

void FeaturesProcessing::filterFeaturesByError(const rg::Geo& geo, const glm::mat4& modelToImage,
                                               std::vector<Feature>& features) const {
    if (m_params.filterByError) {
        features::filterFeaturesByError(geo, modelToImage, features, m_params.maxFeatureErr, FILTER_MIN_ENABLED);
    }
}

void FeaturesProcessing::preProcessFeatures(ExecutionContext& ctx, std::vector<Feature>& features,
                                            std::vector<std::uint32_t>& ranking,
                                            const std::vector<FeatureInfo>& records) const {
    // Tracking must come first: it updates points and flow quality and re-enables features the
    // filters then judge.
    trackFeatures(records, features);
    cv::Mat_<float> mask;
    bool inverted = false;
    if (ctx.client.loadMaskAt(ctx.curFrame, mask, inverted)) {
        applyFilter(features, MaskFeatureChecker(mask, inverted), FILTER_MIN_ENABLED);
    }
    filterByFlowQuality(features);
    // The ranking has to match the list's length before thinFeatures, which throws otherwise.
    extendRanking(features, ranking);  // a no-op unless the list was filled elsewhere
    // The box is of whatever ctx.idsRenderer drew last, the same render the previous image points
    // were taken against.
    thinFeatures(features, ranking, touchedBox(ctx.idsRenderer));
}

void FeaturesProcessing::processFeaturesBeforeSolution(ExecutionContext& ctx) const {
    std::vector<FeatureInfo> merged;
    merged.reserve(ctx.curTrackingPass.size() + ctx.curOppositePass.size());
    // Key-frame features may come from either pass, so both sorted passes are merged in id order;
    // an id in both stays as two neighbouring records, and the search finds the first.
    std::merge(ctx.curTrackingPass.begin(), ctx.curTrackingPass.end(), ctx.curOppositePass.begin(),
               ctx.curOppositePass.end(), std::back_inserter(merged), cmpIds);
    preProcessFeatures(ctx, ctx.keyFrameFeatures, ctx.keyFrameRanking, merged);
    preProcessFeatures(ctx, ctx.targetKeyFrameFeatures, ctx.targetKeyFrameRanking, merged);
    // Frame features are bound only from the tracking pass, so only that pass is searched.
    preProcessFeatures(ctx, ctx.frameFeatures, ctx.frameRanking, ctx.curTrackingPass);
}

void FeaturesProcessing::postProcessFeatures(const cn::scene::Geometer& geometer, const rg::FaceIdSet& drawn,
                                             std::vector<Feature>& features, const glm::mat4& modelToImage,
                                             const rg::Geo& geo) const {
    // Order: reprojection error, then on-object, then face visibility.
    filterFeaturesByError(geo, modelToImage, features);
    applyFilter(features, OnObjectFeatureChecker(geometer), FILTER_MIN_ENABLED);
    applyFilter(features, VisibilityFeatureChecker(drawn), FILTER_MIN_ENABLED);
}

void FeaturesProcessing::processFeaturesAfterSolution(ExecutionContext& ctx, const cn::scene::Mvp& solvedMvp,
                                                      float medianReprErr) const {
    const rg::Geo& geo = ctx.client.transformedGeoAt(ctx.curFrame);
    // The solved pose is rendered into ctx.idsRenderer, which the geometer, the next frame's
    // thinning box and the visibility set all read.
    const rg::FaceIdSet drawn = renderGatheringFaces(ctx.idsRenderer, geo, solvedMvp.view * solvedMvp.model,
                                                     solvedMvp.projection, m_backFaceCulling);
    const cn::scene::IdsMaskGeometer geometer(geo, solvedMvp, ctx.idsRenderer.ids());
    postProcessFeatures(geometer, drawn, ctx.frameFeatures, solvedMvp.projection * solvedMvp.view * solvedMvp.model,
                        geo);
    std::vector<std::uint32_t> ids;
    ids.reserve(ctx.trackingPassIds.size() + ctx.targetIds.size());
    // Ids bound at either key frame count as known, so they are not bound again as frame features;
    // std::merge keeps an id present in both lists twice, which set_difference tolerates.
    std::merge(ctx.trackingPassIds.begin(), ctx.trackingPassIds.end(), ctx.targetIds.begin(), ctx.targetIds.end(),
               std::back_inserter(ids));
    ctx.trackingPassIds = std::move(ids);
    // New frame features carry this frame's median reprojection error as their initial error.
    detectFeatures(geo, geometer, ctx.curTrackingPass, ctx.frameFeatures, ctx.trackingPassIds, medianReprErr);
    extendRanking(ctx.frameFeatures, ctx.frameRanking);
}

float FeaturesProcessing::computeMedianReprErr(ExecutionContext& ctx, const glm::mat4& modelToImage) const {
    std::vector<Feature*> list = getInlierFeatures(getEnabledFeaturesFromKeyFrames(ctx));
    // With four or fewer key-frame inliers, the frame's inliers are added too.
    if (list.size() <= 4) {
        const std::vector<Feature*> frame = getInlierFeatures(getEnabledFeatures(ctx.frameFeatures));
        list.insert(list.end(), frame.begin(), frame.end());
    }
    const rg::Geo& geo = ctx.client.transformedGeoAt(ctx.curFrame);
    std::vector<float> values;
    values.reserve(list.size());
    for (const Feature* f : list) {
        glm::vec3 p;
        if (!rg::getSurfacePoint(geo, f->surfacePoint(), p)) {
            continue;
        }
        const glm::vec4 q = modelToImage * glm::vec4(p, 1.0f);
        const float d = glm::length(glm::vec2(q.x / q.w, q.y / q.w) - f->imagePoint());
        // Each value is the feature's current reprojection distance plus the error it carried when
        // bound.
        values.push_back(d + f->initialReprErr());
    }
    if (values.size() <= 4) {
        // Four or fewer usable values fall back to the maximum feature error.
        return m_params.maxFeatureErr;
    }
    // For an even count this is the upper median: six values give k = 3, the fourth smallest.
    const std::size_t k = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

}  // namespace ot::tracking::features

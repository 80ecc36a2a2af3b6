#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "precalc/feature_info.h"
#include "rigged_geo/geo.h"
#include "tracking/detail/execution.h"
#include "tracking/features/feature.h"

namespace ot::precalc {
class Loader;
}
namespace cn::scene {
struct Mvp;
class Geometer;
}  // namespace cn::scene

namespace ot::tracking::features {

// One frame's records of both passes, y already in the views' frame (up from the bottom row).
struct FeatureInfoLists {
    std::vector<precalc::FeatureInfo> trackingPass;
    std::vector<precalc::FeatureInfo> oppositePass;
};

// Filters never take a list below this many enabled features on their own.
constexpr std::size_t FILTER_MIN_ENABLED = 15;

// Applies a checker to the enabled features of a list, stopping once fewer than minEnabled are left.
template <typename Checker>
void applyFilter(std::vector<Feature>& features, const Checker& checker, std::size_t minEnabled) {
    std::size_t count = 0;
    for (const Feature& f : features) {
        count += f.enabled() ? 1 : 0;
    }
    for (Feature& f : features) {
        if (count < minEnabled) {
            return;
        }
        if (f.enabled()) {
            const bool keep = checker(f);
            f.setEnabled(keep);
            count -= keep ? 0 : 1;
        }
    }
}

void filterFeaturesByError(const rg::Geo& geo, const glm::mat4& modelToImage, std::vector<Feature>& features,
                           float maxError, std::size_t minEnabled);
void disableOutliers(std::vector<Feature>::iterator begin, std::vector<Feature>::iterator end);
std::vector<Feature*> getAllFeatures(std::vector<Feature>::iterator begin, std::vector<Feature>::iterator end);
// Key, then target-key, then frame features: the order of the solve's point pairs.
std::vector<Feature*> getEnabledFeatures(detail::ExecutionContext& ctx);
std::vector<glm::vec2> enabledFeaturesToImagePoints(const std::vector<Feature*>& features);
std::vector<rg::SurfacePoint> enabledFeaturesToSurfacePoints(const std::vector<Feature*>& features);
// Throws ExecutionException when fewer than 5 features are given.
void checkEnabledFeatures(int frame, const std::vector<Feature*>& features);

// The per-frame feature work of one engine; all run state lives in the ExecutionContext.
class FeaturesProcessing {
public:
    // imageHeight turns the analysis rows (down from the top) into the views' y (up from the bottom).
    FeaturesProcessing(const detail::ExecutionParams& params, const precalc::Loader& loader,
                       const rg::FaceIdSet& ignoredFaces, bool backFaceCulling, std::uint64_t imageHeight);

    // Throws ExecutionException when an entry cannot be read.
    FeatureInfoLists loadFeatureInfoLists(double frame, bool forward) const;

    void detectFeatures(const rg::Geo& geo, const cn::scene::Geometer& geometer,
                        const std::vector<precalc::FeatureInfo>& records, std::vector<Feature>& features,
                        std::vector<std::uint32_t>& knownIds, float initialReprErr) const;
    void detectFrameFeatures(ExecutorClient& client, cn::render::IdsRenderer& renderer, int frame,
                             const std::vector<std::pair<glm::vec3, glm::vec3>>& transforms,
                             const FeatureInfoLists& lists, std::vector<Feature>& features,
                             std::vector<std::uint32_t>& trackingIds, std::vector<std::uint32_t>& oppositeIds) const;
    void detectKeyFrameFeatures(detail::ExecutionContext& ctx, int from, int to,
                                const std::vector<std::pair<glm::vec3, glm::vec3>>& fromTransforms,
                                const std::vector<std::pair<glm::vec3, glm::vec3>>& toTransforms,
                                bool useTargetKeyFrame, bool bindOppositeAtTarget) const;

    void trackFeatures(const std::vector<precalc::FeatureInfo>& records, std::vector<Feature>& features) const;
    void filterByFlowQuality(std::vector<Feature>& features) const;
    void filterFeaturesByError(const rg::Geo& geo, const glm::mat4& modelToImage, std::vector<Feature>& features) const;

    // ranking: the list's order for thinning, extended here should features have joined it elsewhere.
    void preProcessFeatures(detail::ExecutionContext& ctx, std::vector<Feature>& features,
                            std::vector<std::uint32_t>& ranking,
                            const std::vector<precalc::FeatureInfo>& records) const;
    void processFeaturesBeforeSolution(detail::ExecutionContext& ctx) const;
    // drawn: the faces of the render the geometer reads.
    void postProcessFeatures(const cn::scene::Geometer& geometer, const rg::FaceIdSet& drawn,
                             std::vector<Feature>& features, const glm::mat4& modelToImage, const rg::Geo& geo) const;
    void processFeaturesAfterSolution(detail::ExecutionContext& ctx, const cn::scene::Mvp& solvedMvp,
                                      float medianReprErr) const;
    float computeMedianReprErr(detail::ExecutionContext& ctx, const glm::mat4& modelToImage) const;

private:
    const detail::ExecutionParams& m_params;
    rg::FaceIdSet m_ignoredFaces;
    const precalc::Loader& m_loader;
    bool m_backFaceCulling;
    std::uint64_t m_imageHeight;
};

}  // namespace ot::tracking::features

#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "math/geometry.h"
#include "precalc/feature_info.h"
#include "rigged_geo/geo.h"

namespace cn::scene {
class Geometer;
}
namespace cn::render {
class IdsRenderer;
}

namespace ot::tracking::features {

using ot::precalc::FlowQuality;

// One analysis track bound to the model surface. Image points are in the views' pixel frame (y up).
class Feature {
public:
    Feature(unsigned globalId, const std::size_t& faceId, const glm::vec2& imagePoint, const glm::vec3& objectPoint,
            const rg::SurfacePoint& surfacePoint, bool inlier, bool enabled, bool tracked, float quality,
            const FlowQuality& flowQuality, float initialReprErr)
        : m_globalId(globalId),
          m_faceId(faceId),
          m_imagePoint(imagePoint),
          m_prevImagePoint(imagePoint),
          m_surfacePoint(surfacePoint),
          m_objectPoint(objectPoint),
          m_inlier(inlier),
          m_enabled(enabled),
          m_tracked(tracked),
          m_quality(quality),
          m_flowQuality(flowQuality),
          m_initialReprErr(initialReprErr) {}

    unsigned globalId() const { return m_globalId; }
    std::size_t faceId() const { return m_faceId; }
    const glm::vec2& imagePoint() const { return m_imagePoint; }
    const glm::vec2& prevImagePoint() const { return m_prevImagePoint; }
    const rg::SurfacePoint& surfacePoint() const { return m_surfacePoint; }
    const glm::vec3& objectPoint() const { return m_objectPoint; }
    bool inlier() const { return m_inlier; }
    bool enabled() const { return m_enabled; }
    bool tracked() const { return m_tracked; }
    float quality() const { return m_quality; }
    const FlowQuality& flowQuality() const { return m_flowQuality; }
    float initialReprErr() const { return m_initialReprErr; }

    void setInlier(bool v) { m_inlier = v; }
    void setEnabled(bool v) { m_enabled = v; }
    void setTracked(bool v) { m_tracked = v; }
    void setFlowQuality(const FlowQuality& q) { m_flowQuality = q; }
    // The current point becomes the previous one.
    void setImagePoint(const glm::vec2& p) {
        m_prevImagePoint = m_imagePoint;
        m_imagePoint = p;
    }

private:
    unsigned m_globalId;
    std::size_t m_faceId;
    glm::vec2 m_imagePoint;
    glm::vec2 m_prevImagePoint;
    rg::SurfacePoint m_surfacePoint;
    glm::vec3 m_objectPoint;
    bool m_inlier;
    bool m_enabled;
    bool m_tracked;
    float m_quality;
    FlowQuality m_flowQuality;
    float m_initialReprErr;
};

// Checkers answer true to keep a feature. Those holding references live only for one filter pass.

// Non-zero mask values drop features (kept instead when inverted); an empty mask drops every feature.
class MaskFeatureChecker {
public:
    MaskFeatureChecker(const cv::Mat_<float>& mask, bool inverted) : m_mask(mask), m_inverted(inverted) {}
    bool operator()(const Feature& f) const;

private:
    const cv::Mat_<float>& m_mask;
    bool m_inverted;
};

// Keeps features whose image point lies on the rendered object.
class OnObjectFeatureChecker {
public:
    explicit OnObjectFeatureChecker(const cn::scene::Geometer& geometer) : m_geometer(geometer) {}
    bool operator()(const Feature& f) const;

private:
    const cn::scene::Geometer& m_geometer;
};

// Keeps features whose surface point projects strictly within the threshold of their image point.
class ErrorFeatureChecker {
public:
    ErrorFeatureChecker(const rg::Geo& geo, const glm::mat4& modelToImage, float threshold)
        : m_geo(geo), m_modelToImage(modelToImage), m_threshold(threshold) {}
    bool operator()(const Feature& f) const;

private:
    const rg::Geo& m_geo;
    glm::mat4 m_modelToImage;
    float m_threshold;
};

// Keeps features whose face was drawn by a render: one of drawn (a render's faceIdSet, or the faces
// renderGatheringFaces gathered), which must outlive the checker.
class VisibilityFeatureChecker {
public:
    explicit VisibilityFeatureChecker(const rg::FaceIdSet& drawn) : m_visible(drawn) {}
    bool operator()(const Feature& f) const { return m_visible.contains(f.faceId()); }

private:
    const rg::FaceIdSet& m_visible;
};

// Drops features of invalid flow and those whose tracker error or forward-backward distance lies above
// the value ranked at the quantile from the top among the enabled valid features.
class FlowQualityFeatureChecker {
public:
    FlowQualityFeatureChecker(const std::vector<Feature>& features, float quantile);
    bool operator()(const Feature& f) const;

private:
    float m_errorThreshold = 0.0f;
    float m_distanceThreshold = 0.0f;
};

// Keeps features outside the image or on a minimum eigenvalue at least the threshold.
class EigenFeatureChecker {
public:
    EigenFeatureChecker(const cv::Mat& eigen, float threshold) : m_eigen(eigen), m_threshold(threshold) {}
    bool operator()(const Feature& f) const;

private:
    const cv::Mat& m_eigen;
    float m_threshold;
};

// Renders geo through the renderer and returns the faces drawn: the set renderer.faceIdSet() gives
// afterwards, gathered band by band while each band is still in cache instead of by a pass over the
// whole raster. The renderer is left without a band reader.
rg::FaceIdSet renderGatheringFaces(cn::render::IdsRenderer& renderer, const rg::Geo& geo, const glm::mat4& modelView,
                                   const glm::mat4& projection, bool skipBackFaces);

// The order in which thinning reads features is a ranking: the indices of all of them, best first, that is
// quality falling and, of equal qualities, the earlier feature first. This brings a ranking of the first
// ranking.size() features up to all of them, for lists that features only ever join at the end: the joining ones are
// sorted and merged in, so a list bound once is sorted once. A ranking longer than the list is replaced by a new one.
void extendRanking(const std::vector<Feature>& features, std::vector<std::uint32_t>& ranking);

// Bounds the enabled features to about 1000 by suppression on the widest coarse grid over the box
// (pixels written by the last render; half-open) that keeps at most 1000, then tops up to 500 by
// quality. ranking is the ranking of these features (std::invalid_argument otherwise). Only enabled
// flags change.
void thinFeatures(std::vector<Feature>& features, const std::vector<std::uint32_t>& ranking,
                  const math::AABBox<int>& box);

}  // namespace ot::tracking::features

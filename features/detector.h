#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "features/edge_adjustment.h"
#include "features/frame_detection_data.h"
#include "math/geometry.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/rigid/point_pair.h"

namespace utils {
class ProgressCallback;
}

// Finding an object in one frame: features matched against posed keyframes give a pose, which the
// edge refinement then snaps onto the image's edges.
namespace features {

// Everything frame-dependent, supplied by the caller. Frames are host frame numbers. Images are RGB
// float with values in [0, 1], in the host's row order (row 0 at the bottom); masks are empty or of the image's size,
// non-zero pixels ignored. The driver calls it from the calling thread only; it is not owned or deleted through this
// interface.
class DetectionClient {
public:
    virtual cv::Mat_<cv::Vec<float, 3> > loadImageAt(double frame) = 0;
    virtual cv::Mat_<unsigned char> loadIgnorableMaskAt(double frame) = 0;
    virtual edges::KeyFrameData loadFrameEdgeDataAt(double frame) = 0;
    // Computes the data from the frame's mask and image; a caller with a cache overrides it.
    virtual FrameDetectionData loadFrameDetectionDataAt(double frame);
    virtual void showWarning(const std::string& message) const = 0;

protected:
    ~DetectionClient() = default;
};

struct DetectionResult {
    glm::mat4 modelMatrix{1.0f};
    // Inlier pairs of the feature detection: feature pairs, then helper pairs.
    std::vector<cn::pnp::PointPair> pointPairs;
    boost::optional<edges::EdgeResponses> edgeResponses;  // present after an edge refinement
    bool success = false;
};

// The warning given when the object would be mostly outside the frame.
extern const char* const OUTSIDE_FOV_WARNING;

using PosedKeyFrames = std::vector<std::pair<double, cn::scene::Mvp> >;

// Detection from at most 20 of the keyframes, then edge refinement of the detected pose (of mvp's
// model matrix when nothing was detected). imageBox's width and height are the image size; mvp holds
// the frame's camera and the object's current model matrix; geoBox the object's model-space bounds;
// helper pairs (user tracks) come with one weight each. The failure result when progress asks to stop
// before the refinement or when less than a third of the object's points would be in view (after a
// warning through the client). Progress ends at 1 unless a stop was asked.
DetectionResult detectAndAdjustPosition(DetectionClient& client, utils::ProgressCallback& progress, double frame,
                                        const math::AABBox<int>& imageBox, const cn::scene::Mvp& mvp,
                                        const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                        const edges::detail::Mesh& mesh, const std::pair<glm::vec3, glm::vec3>& geoBox,
                                        const PosedKeyFrames& keyFrames,
                                        const std::vector<cn::pnp::PointPair>& helperPairs,
                                        const std::vector<double>& helperWeights);

// The feature detection alone: the detected pose and its inlier pairs, or the failure result.
DetectionResult detectPosition(DetectionClient& client, utils::ProgressCallback& progress, double frame,
                               const math::AABBox<int>& imageBox, const cn::scene::Mvp& mvp, const rg::Geo& geo,
                               const rg::FaceIdSet& ignoredFaces, const std::pair<glm::vec3, glm::vec3>& geoBox,
                               const PosedKeyFrames& keyFrames, const std::vector<cn::pnp::PointPair>& helperPairs,
                               const std::vector<double>& helperWeights);

namespace detail {

constexpr std::size_t MAX_COVER_KEYFRAMES = 20;
constexpr std::size_t MAX_EDGE_KEYFRAMES = 3;

// The model-space origin when the box holds it, else the box centre.
glm::vec3 referencePoint(const std::pair<glm::vec3, glm::vec3>& geoBox);

// The model-space direction from point towards the camera (unit length for a model-view without scale).
glm::vec3 calcOrientationVec(const glm::vec3& point, const glm::mat4& modelView);

// Indices of at most 20 keyframes, all when there are no more; otherwise nearest in time first,
// skipping views within about 25 degrees of one already chosen, the skipped ones filling what is left.
std::vector<std::size_t> findBestKeyFramesCover(const PosedKeyFrames& keyFrames, const glm::vec3& point, double frame);

// Indices of the keyframes whose edge data refine the pose: all of at most three; otherwise the
// nearest before the frame, the nearest after it and the other one seen most nearly from the
// direction of modelView.
std::vector<std::size_t> selectEdgeKeyFrames(const PosedKeyFrames& keyFrames, double frame, const glm::vec3& point,
                                             const glm::mat4& modelView);

// Whether fewer than a third of geo's points project into the width x height image (and its depth range).
bool isBiggestObjectPartOutsideFOV(const rg::Geo& geo, const glm::mat4& modelViewProjection, int width, int height);

// detectAndAdjustPosition with the given edge refinement in place of the edges library's.
DetectionResult detectAndAdjustPosition(DetectionClient& client, utils::ProgressCallback& progress, double frame,
                                        const math::AABBox<int>& imageBox, const cn::scene::Mvp& mvp,
                                        const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                        const edges::detail::Mesh& mesh, const std::pair<glm::vec3, glm::vec3>& geoBox,
                                        const PosedKeyFrames& keyFrames,
                                        const std::vector<cn::pnp::PointPair>& helperPairs,
                                        const std::vector<double>& helperWeights, const EdgeAdjustment& adjustment);

}  // namespace detail
}  // namespace features

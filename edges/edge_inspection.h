#pragma once

// Read-only views of what edge refinement sees, for overlays and debugging.

#include <cstdint>
#include <ostream>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "edges/edge_keyframe.h"
#include "edges/edge_point.h"
#include "edges/position_test.h"
#include "rigged_geo/scene/mvp.h"

namespace edges {

namespace detail {
struct Mesh;
}

struct EdgeResponses {
    std::vector<EdgeResponseAtPoint> contourResponses;
    std::vector<EdgeResponseAtPoint> keyFrameResponses;
};

struct PrecalcData {
    struct FaceInfo {
        std::uint32_t visibility = 1;  // 1 when the view can see the face
        std::uint32_t side = 2;        // 0 front, 1 back, 2 unknown
    };
    std::vector<glm::uvec3> faces;
    std::vector<glm::vec3> vertices;
    std::vector<FaceInfo> faceInfos;
    std::vector<std::uint32_t> indices;  // the vertices the view must project
};

// The contour samples' and the counted keyframe points' responses at the pose on the sharp gradient
// of image (grey, [0, 1]); mask is empty or of the image's size, non-zero to ignore. Throws
// KeyFrameException for a mask of another size.
EdgeResponses calcEdgeResponses(const detail::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                                const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames);

// A table "X Y Axis Type" of the objective along each pose axis through the pose, samples + 1 rows per
// axis from -1 to 1, for the keyframe term ("KF"), the contour ("Mesh") and their sum ("Sum"); with blur,
// on the smoothest gradient level. Throws KeyFrameException for samples below 1 or a mask of another size.
void serializeSlicesCsv(std::ostream& out, const detail::Mesh& mesh, const cn::scene::Mvp& mvp,
                        const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                        const std::vector<KeyFrameData>& keyFrames, bool blur, const PositionTest* test, int samples);

namespace detail {
// The face's visibility and side from its face-type byte.
PrecalcData::FaceInfo faceInfoOf(std::uint8_t faceType);
}  // namespace detail

// What the face-type precalculation says about the view of modelView.
PrecalcData loadPrecalcData(const detail::Mesh& mesh, const glm::mat4& modelView);

}  // namespace edges

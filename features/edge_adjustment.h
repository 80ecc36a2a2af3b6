#pragma once

#include <array>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "edges/edge_point.h"
#include "edges/position_test.h"
#include "rigged_geo/scene/mvp.h"

namespace edges::details {
struct Mesh;
}

namespace utils {
class ProgressCallback;
}

// What the detection driver needs of the edge refinement: the edge data of posed keyframes, the pose
// adjustment by image edges and the edge responses of a pose.
namespace features {

// The edge data of one posed keyframe: the edge energies of its own pose at gradient levels 0, 1 and
// 2, and its edge points in model space.
struct EdgeKeyFrameData {
    std::array<double, 3> edgeEnergies{{0.0, 0.0, 0.0}};
    std::vector<edges::EdgePoint> edgePoints;
};

// Edge responses of one pose: along the model's outline and crease edges, and at the keyframes'
// edge points.
struct EdgeResponses {
    std::vector<edges::EdgeResponseAtPoint> contourResponses;
    std::vector<edges::EdgeResponseAtPoint> keyFrameResponses;
};

// The edge refinement seen from the driver. Images are one-channel float grey frames in [0, 1], masks
// 8-bit with non-zero pixels ignored (or empty).
class EdgeAdjustment {
public:
    virtual ~EdgeAdjustment() = default;

    // The refined model matrix, starting from start's model matrix; a search limited to poses the test
    // accepts when one is given (null for none), running between minSeconds and maxSeconds. A stop
    // asked by progress only shortens the search.
    virtual glm::mat4 adjust(const edges::details::Mesh& mesh, const cn::scene::Mvp& start, const cv::Mat_<float>& grey,
                             const cv::Mat_<unsigned char>& mask, const std::vector<EdgeKeyFrameData>& keyFrames,
                             utils::ProgressCallback& progress, const edges::PositionTest* test, double minSeconds,
                             double maxSeconds) const = 0;

    virtual EdgeResponses responses(const edges::details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                    const cv::Mat_<float>& grey, const cv::Mat_<unsigned char>& mask,
                                    const std::vector<EdgeKeyFrameData>& keyFrames) const = 0;
};

}  // namespace features

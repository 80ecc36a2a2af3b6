#pragma once

#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "edges/edge_adjustment.h"
#include "edges/edge_inspection.h"
#include "edges/edge_keyframe.h"
#include "edges/position_test.h"
#include "rigged_geo/scene/mvp.h"

namespace edges::detail {
struct Mesh;
}

namespace utils {
class ProgressCallback;
}

// The edge refinement seen from the detection driver, behind a seam so that the driver's own steps can
// be checked without a real search.
namespace features::detail {

// Images are one-channel float grey frames in [0, 1], masks 8-bit with non-zero pixels ignored (or empty).
class EdgeAdjustment {
public:
    virtual ~EdgeAdjustment() = default;

    // The refined model matrix, starting from start's model matrix; a search limited to poses the test
    // accepts when one is given (null for none), running between minSeconds and maxSeconds. A stop
    // asked by progress only shortens the search.
    virtual glm::mat4 adjust(const edges::detail::Mesh& mesh, const cn::scene::Mvp& start, const cv::Mat_<float>& grey,
                             const cv::Mat_<unsigned char>& mask, const std::vector<edges::KeyFrameData>& keyFrames,
                             utils::ProgressCallback& progress, const edges::PositionTest* test, double minSeconds,
                             double maxSeconds) const = 0;

    virtual edges::EdgeResponses responses(const edges::detail::Mesh& mesh, const cn::scene::Mvp& mvp,
                                           const cv::Mat_<float>& grey, const cv::Mat_<unsigned char>& mask,
                                           const std::vector<edges::KeyFrameData>& keyFrames) const = 0;
};

// The real refinement: the edge pose adjustment and the edge responses of the edges library. Given hop
// limits, the search ends on them, from a seeded engine, in place of the seconds: the refined pose is then
// the same on a loaded machine as on an idle one, which tests need.
class EdgesLibraryAdjustment final : public EdgeAdjustment {
public:
    explicit EdgesLibraryAdjustment(std::optional<edges::detail::HopLimits> hops = std::nullopt) : m_hops(hops) {}

    glm::mat4 adjust(const edges::detail::Mesh& mesh, const cn::scene::Mvp& start, const cv::Mat_<float>& grey,
                     const cv::Mat_<unsigned char>& mask, const std::vector<edges::KeyFrameData>& keyFrames,
                     utils::ProgressCallback& progress, const edges::PositionTest* test, double minSeconds,
                     double maxSeconds) const override;

    edges::EdgeResponses responses(const edges::detail::Mesh& mesh, const cn::scene::Mvp& mvp,
                                   const cv::Mat_<float>& grey, const cv::Mat_<unsigned char>& mask,
                                   const std::vector<edges::KeyFrameData>& keyFrames) const override;

private:
    std::optional<edges::detail::HopLimits> m_hops;
};

}  // namespace features::detail

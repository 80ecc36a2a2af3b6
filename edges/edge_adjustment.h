#pragma once

// Refines a rigid object's nearly right pose so that its projected contour, and the edge points of
// posed keyframes, lie on the strong gradients of a frame.

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "edges/edge_keyframe.h"
#include "edges/position_test.h"
#include "math/geometry.h"
#include "rigged_geo/scene/mvp.h"
#include "utils/base_exception.h"

namespace utils {
class ProgressCallback;
}

namespace edges {

namespace detail {
struct Mesh;
class TerminationCriterion;
}  // namespace detail

class EdgeAdjustmentException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// The refined model matrix, or mvp's model when the object projects far outside the image, covers no
// pixel of it, or the refined pose scores lower than the start. progress sees the coarse stage only
// (fractions below 1); a stop request ends the coarse stage and the fine stage between its hops, and a
// pose is still returned. The coarse stage runs at least minTime seconds unless its stop rules never
// allow an end and at most maxTime. Only one adjustment may run at a time in the process. Throws
// EdgeAdjustmentException for a mask of another size than the image.
glm::mat4 edjustModel(const detail::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                      const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames,
                      utils::ProgressCallback& progress, const PositionTest* positionTest, double minTime,
                      double maxTime);

namespace detail {

// The coarse stage's least and greatest number of hops, in place of edjustModel's seconds, and the
// seed the search's engine starts from.
struct HopLimits {
    std::uint64_t minHops = 0;
    std::uint64_t maxHops = 0;
    std::uint64_t seed = 5489u;
};

}  // namespace detail

// edjustModel with the coarse stage bounded in hops instead of seconds, the search's engine seeded from
// limits first: the search ends at the same hop with the same pose on an idle and on a loaded machine.
// Users' searches stop on the clock; this serves tests of the search's accuracy.
glm::mat4 edjustModel(const detail::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                      const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames,
                      utils::ProgressCallback& progress, const PositionTest* positionTest,
                      const detail::HopLimits& limits);

// The two-stage search over the integral (detail::SumOfIntegrals or detail::MeshBasedIntegralCalculator),
// whose gradient it sets. projection maps camera space to the pixels of image.
template <typename T>
glm::mat4 edjustModelImpl(T& integral, detail::TerminationCriterion& criterion, unsigned long hops,
                          const glm::mat4& model, const glm::mat4& view, const glm::mat4& projection,
                          const detail::Mesh& mesh, const cv::Mat_<float>& image, utils::ProgressCallback& progress,
                          const PositionTest* positionTest);

namespace detail {

struct IterCounts {
    std::uint64_t minIterations = 0;
    std::uint64_t patience = 0;
    std::uint64_t hops = 0;
};

// Fewer hops for heavier meshes and more keyframe points.
IterCounts calcIterCounts(const Mesh& mesh, unsigned long keyFramePoints);

// Integer image box of the projected vertices, maximum exclusive; inverted without finite vertices.
math::AABBox<int> calcProjectionBBox(const std::vector<glm::vec3>& vertices, const glm::mat4& matrix);

// Whether a projected box lies beyond the tolerated reach around a width x height image (or is inverted).
bool isOffImage(const math::AABBox<int>& box, int width, int height);

// The region the search works on: the box grown by a third of its width plus height, clipped to the
// image. Its projection maps camera space to the region's pixels; image and mask share the caller's.
struct RegionOfInterest {
    glm::mat4 projection{1.0f};
    cv::Mat_<float> image;
    cv::Mat_<unsigned char> mask;
};
// Empty image (no pixels) when the clipped region is.
RegionOfInterest createRoi(const math::AABBox<int>& box, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                           const cv::Mat_<unsigned char>& mask);

// (median, maximum) of the keyframes' level-2 energies; the median is the upper middle for an even count.
std::pair<double, double> findMedianAndMaxLvl2Energy(const std::vector<KeyFrameData>& keyFrames);

// Whether the refined pose's score beats the start's: it must be a number not below the start's, or
// the start's must be none.
bool preferRefined(double startScore, double refinedScore);

}  // namespace detail

}  // namespace edges

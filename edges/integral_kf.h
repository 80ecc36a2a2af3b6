#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "edges/edge_point.h"
#include "edges/gradient.h"
#include "edges/mask_2d.h"

namespace edges::detail {

// How well a pose lays the keyframes' edge points onto image edges: each point that faces the camera
// (within 70 degrees), projects where the gradient can be sampled and is not masked adds the image
// gradient's component along the point's projected gradient direction (signed: a gradient pointing
// against the recorded direction lowers the sum).
//
// The model-view maps model space to camera space, the projection camera space to the gradient's
// pixels. Evaluations are const and allocation-free, so several threads may evaluate one calculator
// at once; setGradient must not overlap them.
class KfBasedIntegralCalculator {
public:
    KfBasedIntegralCalculator(const std::vector<EdgePoint>& points, const Mask2D& mask);

    void setGradient(const Gradient& gradient) { m_gradient = gradient; }

    // Points are summed per chunk of CHUNK_POINTS, each chunk from zero, and the chunks' sums then
    // added in order, so that chunks evaluated on different threads give the very same sum.
    static constexpr std::size_t CHUNK_POINTS = 2048;
    std::size_t chunkCount() const { return (m_points.size() + CHUNK_POINTS - 1) / CHUNK_POINTS; }
    // (count, sum) of the counted points of one chunk.
    std::pair<std::uint64_t, double> calcChunkSumAndCount(std::size_t chunk, const glm::mat4& modelView,
                                                          const glm::mat4& projection) const;

    // (count, sum) of the counted points.
    std::pair<std::uint64_t, double> calcSumAndCount(const glm::mat4& modelView, const glm::mat4& projection) const;
    // The mean response; 0 when no point counts.
    double operator()(const glm::mat4& modelView, const glm::mat4& projection) const;
    // One entry per counted point, in point order.
    std::vector<EdgeResponseAtPoint> calcEdgeResponses(const glm::mat4& modelView, const glm::mat4& projection) const;

    const std::vector<EdgePoint>& points() const { return m_points; }

private:
    // Points [begin, end).
    template <typename Visitor>
    void visitCountedPoints(const glm::mat4& modelView, const glm::mat4& projection, std::size_t begin, std::size_t end,
                            Visitor&& visitor) const;

    Gradient m_gradient;
    std::vector<EdgePoint> m_points;
    Mask2D m_mask;
    // The points' positions, position + normal and position + gradient direction, one array per
    // coordinate, so that the transforms of a block of points run as vector arithmetic.
    std::vector<float> m_coordinates[9];
};

}  // namespace edges::detail

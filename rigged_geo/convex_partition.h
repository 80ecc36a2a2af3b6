#pragma once

#include <cstddef>
#include <vector>

#include <glm/vec2.hpp>

namespace rg {

enum class PolygonOrientation { COUNTER_CLOCKWISE, CLOCKWISE, DEGENERATE };

// Sign of the polygon's signed area; DEGENERATE for zero area (collinear or coincident corners).
PolygonOrientation polygonOrientation(const std::vector<glm::dvec2>& polygon);

// Fewest convex pieces of a simple counter-clockwise polygon whose corners are the polygon's own
// corners. Each piece is a list of indices into `polygon`, counter-clockwise. Corners of 180 degrees
// are allowed inside a piece, so collinear corners do not force a cut. Returns false, leaving
// `pieces` empty, for fewer than three corners, a polygon that is not counter-clockwise or not
// simple, or one with more than MAX_PARTITION_CORNERS corners that is not convex.
bool optimalConvexPartition(const std::vector<glm::dvec2>& polygon, std::vector<std::vector<std::size_t>>& pieces);

// The search is quartic in the corner count at worst; larger concave faces are left to the caller.
constexpr std::size_t MAX_PARTITION_CORNERS = 256;

}  // namespace rg

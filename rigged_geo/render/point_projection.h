#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/render/clipping.h"
#include "rigged_geo/render/ids_renderer.h"

// Point projection: a mesh's points into camera space and through the projector, marking the points inside the
// near/far slab and those ready (inside the slab and projected to a finite point inside the image box), whose
// triangles need no clipping.
namespace cn::render::detail {

// Float bounds holding every drawn vertex: the touched rectangle follows from them at the end of a
// render, since truncation and rounding keep the order of their arguments.
struct Bounds {
    float minX = std::numeric_limits<float>::infinity();
    float minY = std::numeric_limits<float>::infinity();
    float maxX = -std::numeric_limits<float>::infinity();
    float maxY = -std::numeric_limits<float>::infinity();

    void widen(const glm::vec3& v) {
        minX = std::min(minX, v.x);
        minY = std::min(minY, v.y);
        maxX = std::max(maxX, v.x);
        maxY = std::max(maxY, v.y);
    }
    void widen(const Bounds& b) {
        minX = std::min(minX, b.minX);
        minY = std::min(minY, b.minY);
        maxX = std::max(maxX, b.maxX);
        maxY = std::max(maxY, b.maxY);
    }
};

// The four-point loop of the point projection eight points at a time, operation for operation, through a
// MatProjector or an AxisProjector: points from begin on as long as eight are left, into the arrays of camera
// points, projections and marks, and the projections of the ready ones into readyBounds; returns where it
// stopped. Only where the processor has AVX2.
std::size_t preparePointsWide(const ProjectorRef& projector, const std::vector<glm::vec3>& points, std::size_t begin,
                              std::size_t end, const glm::mat4& modelView, bool affine, bool identity,
                              const ClippingBox& zBox, const ClippingBox& imageBox, glm::vec3* camPoints,
                              glm::vec3* projected, std::uint8_t* inSlab, std::uint8_t* ready, Bounds& readyBounds);

namespace {

// Widens bounds by the boxes whose lowX, lowY, highX and highY lie in lanes[0] to lanes[3], one lane to a box.
// The callers store their registers: in the units built for AVX2 this copy keeps the plain instruction set, and
// an eight-lane value handed to it, or through it, would be passed one way and taken another.
template <std::size_t N>
inline void widenByLanes(Bounds& bounds, const float (&lanes)[4][N]) {
    for (std::size_t k = 0; k < N; ++k) {
        bounds.minX = std::min(bounds.minX, lanes[0][k]);
        bounds.minY = std::min(bounds.minY, lanes[1][k]);
        bounds.maxX = std::max(bounds.maxX, lanes[2][k]);
        bounds.maxY = std::max(bounds.maxY, lanes[3][k]);
    }
}

}  // namespace
}  // namespace cn::render::detail

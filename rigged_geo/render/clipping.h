#pragma once

#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "math/geometry.h"

namespace cn::render {

// Axis-aligned box; a point is inside when every coordinate lies in its closed interval.
struct ClippingBox {
    float minX;
    float maxX;
    float minY;
    float maxY;
    float minZ;
    float maxZ;
};

// Unbounded in x and y.
ClippingBox createZClippingBox(float minZ, float maxZ);
// The camera-space slab z in [-far, -near] of a projection (near and far as cn::scene::nearPlane/farPlane).
ClippingBox createZClippingBox(const glm::mat4& projection);
// Raster coordinates of a width x height image: x in [0, width - 0.5], y in [0, height - 0.5], depth in
// [-1, 1], so that no point rounds to a cell outside the raster.
ClippingBox createClippingBox(int width, int height);
// The image box's minimum corner is taken to be (0, 0).
ClippingBox createClippingBox(const math::AABBox<int>& imageBox);

// Six outcode bits: 1 x < minX, 2 x > maxX, 4 y < minY, 8 y > maxY, 16 z < minZ, 32 z > maxZ.
inline unsigned outcode(const ClippingBox& box, const glm::vec3& p) {
    return (p.x < box.minX ? 1u : 0u) | (p.x > box.maxX ? 2u : 0u) | (p.y < box.minY ? 4u : 0u) |
           (p.y > box.maxY ? 8u : 0u) | (p.z < box.minZ ? 16u : 0u) | (p.z > box.maxZ ? 32u : 0u);
}

// Clips the segment in place. True when a clipped segment remains inside the box in x and y (z is not
// tested at the end); endpoints stay unchanged when it returns false without crossing any plane.
bool clipLine(const ClippingBox& box, glm::vec3& p, glm::vec3& q);

// Clips the polygon in place (Sutherland-Hodgman), carrying one UV per vertex along when uvs is given.
// A polygon wholly outside comes back empty, and so do its UVs. Throws std::out_of_range when uvs holds
// fewer elements than the polygon has vertices and one of the missing ones is needed.
void clipPolygon(const ClippingBox& box, std::vector<glm::vec3>& polygon, std::vector<glm::vec2>* uvs);

}  // namespace cn::render

#pragma once

#include <cstddef>

#include <glm/vec3.hpp>

namespace cn::render {

// Spreads an inner projector's window box over a raster: the box's corners go to raster columns and
// rows 1 and size - 1, so the raster's resolution follows the object's on-screen size rather than
// the window's. Depth passes through. near and far bound the camera-space slab the rasteriser keeps.
template <typename Inner>
struct StretchingProjector {
    float minX;
    float minY;
    float maxX;
    float maxY;
    int width;
    int height;
    float near;
    float far;
    Inner inner;

    glm::vec3 operator()(const glm::vec3& p) const {
        const glm::vec3 q = inner(p);
        return glm::vec3(float(width - 2) * (q.x - minX) / (maxX - minX) + 1.0f,
                         float(height - 2) * (q.y - minY) / (maxY - minY) + 1.0f, q.z);
    }

    // The window position of raster cell (column j, row i): the stretch taken back at the cell's index.
    float windowX(std::size_t j) const { return (float(j) - 1.0f) * (maxX - minX) / float(width - 2) + minX; }
    float windowY(std::size_t i) const { return (float(i) - 1.0f) * (maxY - minY) / float(height - 2) + minY; }
};

}  // namespace cn::render

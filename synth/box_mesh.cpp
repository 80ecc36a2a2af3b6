/*
 * Builds the box one face at a time from a frame made of an outward normal and a tangent. The
 * third axis is normal × tangent, and each face gets four points of its own at its centre plus or
 * minus the half extents along those two axes. Point normals and UVs are collected in step with
 * the points, each UV placed in the face's own atlas cell, and are attached as point-based
 * attributes once all six quads exist.
 */
#include "synth/box_mesh.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <glm/geometric.hpp>

namespace synth {

rg::Mesh makeBoxMesh(const glm::vec3& size) {
    for (int i = 0; i < 3; ++i) {
        // The negated comparison also rejects NaN, which fails every comparison; zero and negative
        // values fail it too, and isfinite rejects infinities.
        if (!(size[i] > 0.0f) || !std::isfinite(size[i])) {
            throw std::invalid_argument("makeBoxMesh: every edge length must be positive and finite");
        }
    }
    struct FaceFrame {
        glm::vec3 normal;
        glm::vec3 tangent;  // direction of growing u; normal x tangent is the direction of growing v
    };
    const std::array<FaceFrame, 6> frames{{
        {{1, 0, 0}, {0, 0, -1}},
        {{-1, 0, 0}, {0, 0, 1}},
        {{0, 1, 0}, {1, 0, 0}},
        {{0, -1, 0}, {1, 0, 0}},
        {{0, 0, 1}, {1, 0, 0}},
        {{0, 0, -1}, {-1, 0, 0}},
    }};
    const glm::vec3 half = size * 0.5f;
    // Dotting |axis| with the half size picks the half extent along an axis. For example, (0, 0,
    // -1) with size (1.6, 1.2, 0.9) gives 0.45.
    const auto extent = [&](const glm::vec3& axis) { return glm::dot(glm::abs(axis), half); };

    rg::MeshBuilder builder;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const glm::vec3 n = frames[k].normal;
        const glm::vec3 t = frames[k].tangent;
        const glm::vec3 b = glm::cross(n, t);
        const glm::vec3 centre = n * extent(n);
        // Face k takes column k % 3 and row k / 3. For example, k = 4 (+z) starts its cell at
        // (1/3, 0.5).
        const glm::vec2 cellMin(static_cast<float>(k % 3) / 3.0f, static_cast<float>(k / 3) / 2.0f);
        const glm::vec2 cellSize(1.0f / 3.0f, 0.5f);
        // Visits the corners counter-clockwise in the (t, b) plane. Since b = n × t, that winding
        // faces outward.
        const std::array<glm::vec2, 4> signs{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
        const std::uint32_t first = static_cast<std::uint32_t>(builder.pointsCount());
        for (const glm::vec2& s : signs) {
            builder.addPoint(centre + t * (s.x * extent(t)) + b * (s.y * extent(b)));
            normals.push_back(n);
            // Maps a sign of -1 to the cell's low edge and +1 to its high edge.
            uvs.push_back(cellMin + cellSize * (s * 0.5f + 0.5f));
        }
        builder.addFace(std::array<std::uint32_t, 4>{{first, first + 1, first + 2, first + 3}});
    }
    builder.setNormalsAttribute(rg::POINT_BASED, normals);
    builder.setUvsAttribute(rg::POINT_BASED, uvs);
    return builder.mesh();
}

rg::Geo makeBoxGeo(const glm::vec3& size) {
    rg::Geo geo;
    geo.addMesh(makeBoxMesh(size));
    return geo;
}

}  // namespace synth

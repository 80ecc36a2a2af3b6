#pragma once

// Small closed and open meshes built in code: boxes, UV spheres and ellipsoids, flat grids.

#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/mesh.h"

namespace synth {

// Axis-aligned box of six quads, counter-clockwise seen from outside.
inline rg::Mesh boxMesh(const glm::vec3& centre, const glm::vec3& half) {
    rg::MeshBuilder b;
    for (int i = 0; i < 8; ++i) {
        b.addPoint(centre + half * glm::vec3(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f));
    }
    const std::vector<std::vector<std::uint32_t>> quads = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) b.addFace(q);
    return b.mesh();
}

// UV sphere (or ellipsoid with the given radii) of triangles only, counter-clockwise seen from outside:
// 2 * segments * (rings - 1) faces.
inline rg::Mesh sphereMesh(const glm::vec3& radii, int rings, int segments) {
    const float pi = 3.14159265358979f;
    rg::MeshBuilder b;
    b.addPoint(glm::vec3(0, 0, radii.z));
    for (int r = 1; r < rings; ++r) {
        const float theta = pi * float(r) / float(rings);
        for (int s = 0; s < segments; ++s) {
            const float phi = 2.0f * pi * float(s) / float(segments);
            b.addPoint(radii *
                       glm::vec3(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)));
        }
    }
    b.addPoint(glm::vec3(0, 0, -radii.z));
    const auto ring = [segments](int r, int s) { return std::uint32_t(1 + (r - 1) * segments + (s % segments)); };
    const std::uint32_t south = std::uint32_t(1 + (rings - 1) * segments);
    for (int s = 0; s < segments; ++s) {
        b.addFace(std::vector<std::uint32_t>{0, ring(1, s), ring(1, s + 1)});
        for (int r = 1; r + 1 < rings; ++r) {
            b.addFace(std::vector<std::uint32_t>{ring(r, s), ring(r + 1, s), ring(r + 1, s + 1)});
            b.addFace(std::vector<std::uint32_t>{ring(r, s), ring(r + 1, s + 1), ring(r, s + 1)});
        }
        b.addFace(std::vector<std::uint32_t>{ring(rings - 1, s), south, ring(rings - 1, s + 1)});
    }
    return b.mesh();
}

// Flat n x n grid of quads in the z = 0 plane over [0, size]^2, facing +z.
inline rg::Mesh gridMesh(int n, float size) {
    rg::MeshBuilder b;
    for (int y = 0; y <= n; ++y) {
        for (int x = 0; x <= n; ++x) b.addPoint(glm::vec3(size * float(x) / float(n), size * float(y) / float(n), 0));
    }
    const auto at = [n](int x, int y) { return std::uint32_t(y * (n + 1) + x); };
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            b.addFace(std::vector<std::uint32_t>{at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y + 1)});
        }
    }
    return b.mesh();
}

inline rg::Geo geoOf(std::vector<rg::Mesh> meshes) {
    rg::Geo geo;
    for (rg::Mesh& m : meshes) geo.addMesh(std::move(m));
    return geo;
}

}  // namespace synth

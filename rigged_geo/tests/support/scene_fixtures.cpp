/*
 * Builds test geometry: a pixel projection passed straight through to cn::scene::pixelProjection,
 * a UV sphere mesh, meshes whose faces each own their corners, and a one-face Geo built from such
 * a mesh.
 */
#include "support/scene_fixtures.h"

#include "rigged_geo/scene/mvp.h"

#include <cmath>
#include <vector>

namespace test_support {

glm::mat4 pixelProjection(float f, float cx, float cy, float near, float far) {
    return cn::scene::pixelProjection(f, cx, cy, near, far);
}

rg::Mesh uvSphere(float radius, int rings, int segments) {
    const float pi = 3.14159265358979f;
    rg::MeshBuilder b;
    b.addPoint(glm::vec3(0.0f, 0.0f, radius));
    // Point layout: the north pole is index 0, each inner ring r from 1 to rings - 1 adds
    // `segments` points, and the south pole comes last.
    for (int r = 1; r < rings; ++r) {
        const float theta = pi * float(r) / float(rings);
        for (int s = 0; s < segments; ++s) {
            const float phi = 2.0f * pi * float(s) / float(segments);
            b.addPoint(radius *
                       glm::vec3(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)));
        }
    }
    b.addPoint(glm::vec3(0.0f, 0.0f, -radius));
    // Taking s modulo segments lets s + 1 on the last segment wrap back to the ring's first point.
    // Example: with rings 4 and segments 8, ringPoint(1, 8) is 1 and south is 25.
    const auto ringPoint = [&](int r, int s) { return unsigned(1 + (r - 1) * segments + (s % segments)); };
    const unsigned south = unsigned(1 + (rings - 1) * segments);
    for (int s = 0; s < segments; ++s) {
        b.addFace(std::vector<unsigned>{0, ringPoint(1, s), ringPoint(1, s + 1)});
    }
    for (int r = 1; r + 1 < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            b.addFace(std::vector<unsigned>{ringPoint(r, s), ringPoint(r + 1, s), ringPoint(r + 1, s + 1),
                                            ringPoint(r, s + 1)});
        }
    }
    for (int s = 0; s < segments; ++s) {
        // The corner order is reversed against the north cap, so the faces wind the same way when
        // seen from outside.
        b.addFace(std::vector<unsigned>{south, ringPoint(rings - 1, s + 1), ringPoint(rings - 1, s)});
    }
    return b.mesh();
}

rg::Mesh separateFacesMesh(const std::vector<std::vector<glm::vec3>>& faces) {
    rg::MeshBuilder b;
    for (const auto& corners : faces) {
        std::vector<unsigned> face;
        for (const glm::vec3& c : corners) {
            // The point count taken before addPoint is the index of the new point, so no two faces
            // share a corner.
            face.push_back(unsigned(b.pointsCount()));
            b.addPoint(c);
        }
        b.addFace(face);
    }
    return b.mesh();
}

rg::Geo polygonGeo(const std::vector<glm::vec3>& corners) {
    rg::Geo geo;
    geo.addMesh(separateFacesMesh({corners}));
    return geo;
}

}  // namespace test_support

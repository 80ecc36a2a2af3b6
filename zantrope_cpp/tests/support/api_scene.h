#pragma once

#include <cstdint>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/scene/mvp.h"
#include "zantrope_cpp/geo.h"

namespace zp::testing {

// A 640 x 480 image seen through an 800-pixel focal length, principal point in the middle.
constexpr int IMAGE_WIDTH = 640;
constexpr int IMAGE_HEIGHT = 480;
inline glm::mat4 testProjection(float focal = 800.0f) {
    return cn::scene::pixelProjection(focal, IMAGE_WIDTH / 2.0f, IMAGE_HEIGHT / 2.0f, 0.1f, 100.0f);
}

// A box from -half to +half, faces wound outwards, per-point UVs from x and y.
inline Mesh boxMesh(glm::vec3 half) {
    MeshBuilder builder;
    for (int i = 0; i < 8; ++i) {
        builder.addPoint({(i & 1) ? half.x : -half.x, (i & 2) ? half.y : -half.y, (i & 4) ? half.z : -half.z});
    }
    const std::vector<std::vector<std::uint32_t>> faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& face : faces) {
        builder.addFace(face);
    }
    std::vector<glm::vec2> uvs;
    for (int i = 0; i < 8; ++i) {
        uvs.push_back({(i & 1) ? 1.0f : 0.0f, (i & 2) ? 1.0f : 0.0f});
    }
    builder.setUvsAttribute(POINT_BASED, uvs);
    return builder.mesh();
}

inline Geo cubeGeo() {
    Geo geo;
    geo.addMesh(boxMesh(glm::vec3(0.5f)));
    return geo;
}

// A flat square facing +z, UVs running 0 to 1 over it.
inline Geo quadGeo(float half) {
    MeshBuilder builder;
    builder.addPoints({{-half, -half, 0.0f}, {half, -half, 0.0f}, {half, half, 0.0f}, {-half, half, 0.0f}});
    builder.addFace({0, 1, 2, 3});
    builder.setUvsAttribute(POINT_BASED, {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}});
    Geo geo;
    geo.addMesh(builder.mesh());
    return geo;
}

// A pose in front of the camera: turned about all three axes, `distance` along -z.
inline glm::mat4 knownPose(float distance) {
    glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(0.2f, -0.1f, -distance));
    m = glm::rotate(m, 0.4f, glm::vec3(0.0f, 1.0f, 0.0f));
    m = glm::rotate(m, -0.3f, glm::vec3(1.0f, 0.0f, 0.0f));
    return glm::rotate(m, 0.2f, glm::vec3(0.0f, 0.0f, 1.0f));
}

inline glm::vec2 projectPoint(const glm::mat4& projection, const glm::mat4& model, const glm::vec3& p) {
    const glm::vec4 h = projection * model * glm::vec4(p, 1.0f);
    return glm::vec2(h) / h.w;
}

}  // namespace zp::testing

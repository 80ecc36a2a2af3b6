/*
 * Builds a textured test plane and a camera that views it, and renders the expected image by ray
 * casting. Rasteriser output can then be compared pixel by pixel with a reference that shares no
 * code with the rasteriser.
 */
#include "support/textured_plane.h"

#include <cmath>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "support/camera.h"

namespace test_support {

rg::Geo texturedPlane(int n) {
    rg::MeshBuilder builder;
    std::vector<glm::vec2> uvs;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            // Points go row by row, so point (i, j) has index j * (n + 1) + i; n = 2 gives nine
            // points.
            const glm::vec2 uv(static_cast<float>(i) / n, static_cast<float>(j) / n);
            builder.addPoint(glm::vec3(uv * 2.0f - 1.0f, 0.0f));
            uvs.push_back(uv);
        }
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const unsigned a = static_cast<unsigned>(j * (n + 1) + i);
            // Corners run counter-clockwise seen from +z: for n = 2 the first quad is 0, 1, 4, 3.
            builder.addFace(std::vector<unsigned>{a, a + 1, a + 1 + static_cast<unsigned>(n + 1),
                                                  a + static_cast<unsigned>(n + 1)});
        }
    }
    builder.setUvsAttribute(rg::POINT_BASED, uvs);
    rg::Geo geo;
    geo.addMesh(builder.mesh());
    return geo;
}

glm::vec3 referenceColour(const glm::vec2& uv) {
    return glm::vec3(0.2f + 0.6f * uv.x, 0.2f + 0.6f * uv.y, 0.5f + 0.3f * std::sin(3.0f * uv.x + 2.0f * uv.y));
}

cn::scene::Mvp lookAtOrigin(const glm::vec3& eye, int width, int height, float focal) {
    cn::scene::Mvp view;
    view.view = glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    view.viewInverse = glm::inverse(view.view);
    // The principal point is at the image centre.
    view.projection = pixelProjection(focal, 0.5f * static_cast<float>(width), 0.5f * static_cast<float>(height));
    return view;
}

cv::Mat_<cv::Vec4f> renderPlane(const cn::scene::Mvp& view, int width, int height, float gain) {
    cv::Mat_<cv::Vec4f> frame(height, width, cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f));
    const glm::mat4& p = view.projection;
    // Camera-to-object transform; the plane is z = 0 in object coordinates.
    const glm::mat4 toObject = glm::inverse(view.model) * view.viewInverse;
    // The camera centre in object coordinates; every ray starts there.
    const glm::vec3 origin(toObject * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Position (px, py) = (f X - cx Z, f Y - cy Z) / -Z, so the ray through the pixel's centre
            // has at Z = -1 the direction:
            const glm::vec3 cameraDir((x + 0.5f + p[2][0]) / p[0][0], (y + 0.5f + p[2][1]) / p[1][1], -1.0f);
            // w = 0 transforms the direction without the translation.
            const glm::vec3 dir(toObject * glm::vec4(cameraDir, 0.0f));
            // Rays parallel to the plane never hit it.
            if (std::abs(dir.z) < 1e-9f) continue;
            const float t = -origin.z / dir.z;
            // Hits at or behind the camera are skipped.
            if (t <= 0.0f) continue;
            const glm::vec3 hit = origin + t * dir;
            if (std::abs(hit.x) > 1.0f || std::abs(hit.y) > 1.0f) continue;
            // A hit (x, y) in [-1, 1] maps back to the UV the plane's points carry.
            const glm::vec3 c = gain * referenceColour((glm::vec2(hit) + 1.0f) * 0.5f);
            // Row y counts from the bottom of the image, matching the y-up pixel positions.
            frame(y, x) = cv::Vec4f(c.r, c.g, c.b, 1.0f);
        }
    }
    return frame;
}

}  // namespace test_support

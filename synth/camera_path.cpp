/*
 * Holds pinhole intrinsics and per-frame view matrices. makeCamera derives the focal length in
 * pixels from the field of view. translatingPath and orbitPath fill a CameraPath's view list, one
 * matrix per frame. CameraPath::mvp combines the fixed model, a frame's view and its inverse, and
 * the camera's projection into a cn::scene::Mvp.
 */
#include "synth/camera_path.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include <glm/gtc/matrix_transform.hpp>

#include "synth/uniform.h"

namespace synth {

namespace {

constexpr float PI_F = 3.14159265358979f;

// Three draws from detail::uniform per call, each mapped through * 2 - 1 and scaled by amount.
// Because the draws are sequential, the order of calls fixes which offsets each frame gets.
glm::vec3 jitterVector(std::mt19937_64& rng, float amount) {
    glm::vec3 v;
    for (int i = 0; i < 3; ++i) {
        v[i] = static_cast<float>((detail::uniform(rng) * 2.0 - 1.0) * amount);
    }
    return v;
}

}  // namespace

glm::mat4 Camera::projection() const {
    return cn::scene::pixelProjection(focal, 0.5f * static_cast<float>(width), 0.5f * static_cast<float>(height), near,
                                      far);
}

// glm is column-major, so p[2][3] = -1 makes w = -z. With p[2][2] = -1 and p[3][2] = -0.1, depth
// is (-z - 0.1) / -z: -1 at z = -0.05, tending to 1 far away. In the same way x becomes focal * x
// / -z + cx, putting the principal point at (cx, cy).
glm::mat4 openPinhole(float focal, float cx, float cy) {
    glm::mat4 p(0.0f);
    p[0][0] = focal;
    p[1][1] = focal;
    p[2][0] = -cx;
    p[2][1] = -cy;
    p[2][2] = -1.0f;
    p[3][2] = -0.1f;
    p[2][3] = -1.0f;
    return p;
}

Camera makeCamera(int width, int height, float fovDegrees) {
    if (width <= 0 || height <= 0 || !(fovDegrees > 0.0f && fovDegrees < 180.0f)) {
        throw std::invalid_argument("makeCamera: the size must be positive and the field of view in (0, 180)");
    }
    Camera camera;
    camera.width = width;
    camera.height = height;
    // Half the width over tan of half the field of view. For example, width 320 at 50° gives 160 /
    // tan 25° ≈ 343.1 pixels.
    camera.focal = 0.5f * static_cast<float>(width) / std::tan(0.5f * fovDegrees * PI_F / 180.0f);
    return camera;
}

cn::scene::Mvp CameraPath::mvp(std::size_t frame) const {
    if (frame >= views.size()) {
        throw std::out_of_range("CameraPath::mvp: frame outside the path");
    }
    cn::scene::Mvp m;
    m.model = model;
    m.view = views[frame];
    m.viewInverse = glm::inverse(views[frame]);
    m.projection = camera.projection();
    return m;
}

CameraPath translatingPath(const Camera& camera, const glm::vec3& start, const glm::vec3& step, std::size_t frames,
                           const glm::mat4& model) {
    CameraPath path;
    path.camera = camera;
    path.model = model;
    for (std::size_t i = 0; i < frames; ++i) {
        // A view that only translates by minus the camera centre keeps the world axes, so the
        // camera looks along world -z.
        path.views.push_back(glm::translate(glm::mat4(1.0f), -(start + step * static_cast<float>(i))));
    }
    return path;
}

glm::mat4 lookAtView(const glm::vec3& eye, const glm::vec3& target) {
    return glm::lookAt(eye, target, glm::vec3(0.0f, 1.0f, 0.0f));
}

CameraPath orbitPath(const Camera& camera, std::size_t frames, std::uint64_t seed, const OrbitSettings& settings,
                     const glm::mat4& model) {
    std::mt19937_64 rng(seed);
    CameraPath path;
    path.camera = camera;
    path.model = model;
    const float elevation = settings.elevationDegrees * PI_F / 180.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        // The orbit turns around world y at degreesPerFrame, starting on the +z side. With the
        // defaults, frame 0's eye is at 4 · (0, sin 20°, cos 20°) ≈ (0, 1.368, 3.759).
        const float angle = static_cast<float>(i) * settings.degreesPerFrame * PI_F / 180.0f;
        const glm::vec3 eye = settings.distance * glm::vec3(std::cos(elevation) * std::sin(angle), std::sin(elevation),
                                                            std::cos(elevation) * std::cos(angle));
        // Eye jitter is drawn before target jitter in every frame, so a seed always gives the same
        // views.
        const glm::vec3 eyeJitter = jitterVector(rng, settings.jitter);
        const glm::vec3 targetJitter = jitterVector(rng, settings.jitter);
        path.views.push_back(lookAtView(eye + eyeJitter, targetJitter));
    }
    return path;
}

}  // namespace synth

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/scene/mvp.h"

namespace synth {

// A pinhole camera in the views' convention (cn::scene::Mvp: pixels with y up, looking along -z).
// The principal point is the image centre (width / 2, height / 2): the image spans [0, width] x
// [0, height] and pixel centres sit at half-integers.
struct Camera {
    int width = 0;
    int height = 0;
    float focal = 0.0f;  // pixels
    float near = 0.05f;
    float far = 1000.0f;

    glm::mat4 projection() const;
};

// A pinhole projection in the same convention with its near plane at 0.05 and no far plane, for views
// whose depth range is not known in advance.
glm::mat4 openPinhole(float focal, float cx, float cy);

// A camera of the given frame size whose horizontal field of view is fovDegrees.
Camera makeCamera(int width, int height, float fovDegrees = 50.0f);

// A camera moving around an object that stays still: one view matrix (world to camera) per frame.
struct CameraPath {
    Camera camera;
    glm::mat4 model{1.0f};  // object to world, the same in every frame
    std::vector<glm::mat4> views;

    std::size_t size() const { return views.size(); }
    // Throws std::out_of_range for a frame outside the path.
    cn::scene::Mvp mvp(std::size_t frame) const;
};

// A camera that keeps its orientation (looking along world -z) and moves its centre from `start` by
// `step` per frame: the image of a flat object facing it moves by focal * step / depth pixels a frame.
CameraPath translatingPath(const Camera& camera, const glm::vec3& start, const glm::vec3& step, std::size_t frames,
                           const glm::mat4& model = glm::mat4(1.0f));

// How a camera wanders around the origin.
struct OrbitSettings {
    float distance = 4.0f;           // from the origin
    float degreesPerFrame = 2.0f;    // turn around the world y axis
    float elevationDegrees = 20.0f;  // above the x-z plane
    float jitter = 0.01f;            // random offset of the centre and the aim point, in world units
};

// A camera circling the origin and aiming at it, with a small random jitter drawn from the seed.
CameraPath orbitPath(const Camera& camera, std::size_t frames, std::uint64_t seed, const OrbitSettings& settings = {},
                     const glm::mat4& model = glm::mat4(1.0f));

// The view matrix of a camera at eye looking at target with world y as up.
glm::mat4 lookAtView(const glm::vec3& eye, const glm::vec3& target);

}  // namespace synth

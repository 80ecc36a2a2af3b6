#pragma once

#include <glm/mat4x4.hpp>

namespace cn::scene {

// One view of an object. Projection convention (the host's): a camera-space point p maps to
// projection * (p, 1); after division by w, x and y are pixels of the image (x right, y up, origin at
// the lower-left corner of the image), so the image spans [0, width] x [0, height] and the pixel in
// column c, row r counted up from the bottom covers [c, c + 1] x [r, r + 1], its centre at
// (c + 0.5, r + 0.5); z is an OpenGL depth, -1 on the near plane and +1 on the far plane. The camera
// looks along its own -z axis. An OpenCV position (column, row from the top, centres at whole numbers)
// of an image h rows high is the view point (column + 0.5, h - row - 0.5).
struct Mvp {
    glm::mat4 model{1.0f};        // object to world
    glm::mat4 view{1.0f};         // world to camera
    glm::mat4 viewInverse{1.0f};  // camera to world; kept equal to inverse(view) by whoever fills it
    glm::mat4 projection{1.0f};   // camera to homogeneous pixel coordinates
};

// Near distance (positive, along -z) of a projection in the convention above.
inline float nearPlane(const glm::mat4& projection) { return projection[3][2] / (projection[2][2] - 1.0f); }

// Far distance (positive, along -z). When projection[2][2] + 1 is exactly 0 the divisor is -0.0, so a
// negative projection[3][2] gives +infinity: an infinite far plane.
inline float farPlane(const glm::mat4& projection) {
    float d = projection[2][2] + 1.0f;
    if (d == 0.0f) {
        d = -0.0f;
    }
    return projection[3][2] / d;
}

// Pinhole projection in the convention above: focal length f and principal point (cx, cy) in pixels,
// near and far distances along -z.
inline glm::mat4 pixelProjection(float f, float cx, float cy, float near, float far) {
    glm::mat4 p(0.0f);
    p[0][0] = f;
    p[1][1] = f;
    p[2][0] = -cx;
    p[2][1] = -cy;
    p[2][2] = -(far + near) / (far - near);
    p[2][3] = -1.0f;
    p[3][2] = -2.0f * far * near / (far - near);
    return p;
}

}  // namespace cn::scene

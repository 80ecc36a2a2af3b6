#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "DDImage/Box.h"
#include "DDImage/Matrix4.h"

namespace cn::render {

// One vertex, inside the caller's glBegin.
void drawPoint(const glm::vec3& p);
void drawPoint(const glm::vec2& p);

// Two diagonal segments of length size * sqrt(2) crossing at centre; a complete GL_LINES block.
void drawCross(const glm::vec2& centre, float size);

// Window coordinates and depth of a point under a matrix and a viewport; the callers fill both.
struct NukeProjector {
    DD::Image::Matrix4 matrix;
    DD::Image::Box viewport;

    glm::vec3 operator()(const glm::vec3& p) const;
};

// Saves every attribute and both matrix stacks for the scope: the modelview becomes modelView and
// the projection becomes the current projection x the current modelview x projection. Callers pass
// the camera's view and its projection to image pixels; the viewer's own matrices map image pixels
// to the screen.
class ScopedOpenGlStateHandle {
public:
    ScopedOpenGlStateHandle(const glm::mat4& modelView, const glm::mat4& projection);
    ~ScopedOpenGlStateHandle();
    ScopedOpenGlStateHandle(const ScopedOpenGlStateHandle&) = delete;
    ScopedOpenGlStateHandle& operator=(const ScopedOpenGlStateHandle&) = delete;
};

}  // namespace cn::render

/*
 * Draws a residual as a stippled GL line between two points, then a 3-pixel point at the target.
 * Explicit instantiation for glm::vec2 and glm::vec3 makes these the only point types other files
 * can link against, since the template body lives here.
 */
#include "plugin/cn/render/draw_residual.h"

#include <GL/gl.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "plugin/cn/render/primitives.h"

namespace cn::render {

template <typename Point>
void drawResidual(const Point& from, const Point& to) {
    glLineStipple(1, 0x00FF);
    glEnable(GL_LINE_STIPPLE);
    glBegin(GL_LINES);
    drawPoint(from);
    drawPoint(to);
    glEnd();
    glDisable(GL_LINE_STIPPLE);
    glPointSize(3.0f);
    glBegin(GL_POINTS);
    drawPoint(to);
    glEnd();
}

template void drawResidual<glm::vec2>(const glm::vec2&, const glm::vec2&);
template void drawResidual<glm::vec3>(const glm::vec3&, const glm::vec3&);

}  // namespace cn::render

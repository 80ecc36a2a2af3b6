/*
 * Small OpenGL helpers for the viewer: single-vertex emitters, a diagonal cross, a projector from
 * a point to window coordinates and depth through a host matrix and viewport, and a scope guard.
 * The guard pushes attribute and matrix state when constructed and pops it in reverse order when
 * destroyed.
 */
#include "plugin/cn/render/primitives.h"

#include <GL/gl.h>

#include <glm/gtc/type_ptr.hpp>

#include "plugin/cn/host_compat.h"

namespace cn::render {

void drawPoint(const glm::vec3& p) { glVertex3fv(glm::value_ptr(p)); }

void drawPoint(const glm::vec2& p) { glVertex2fv(glm::value_ptr(p)); }

void drawCross(const glm::vec2& centre, float size) {
    // h is half the size, so each diagonal spans size in both x and y; size 10 gives segments from
    // (-5, 5) to (5, -5) and from (-5, -5) to (5, 5) around centre.
    const float h = size * 0.5f;
    glBegin(GL_LINES);
    glVertex2f(centre.x - h, centre.y + h);
    glVertex2f(centre.x + h, centre.y - h);
    glVertex2f(centre.x - h, centre.y - h);
    glVertex2f(centre.x + h, centre.y + h);
    glEnd();
}

glm::vec3 NukeProjector::operator()(const glm::vec3& p) const {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    cn::compat::glProject(p, matrix, viewport, x, y, z);
    return glm::vec3(x, y, z);
}

ScopedOpenGlStateHandle::ScopedOpenGlStateHandle(const glm::mat4& modelView, const glm::mat4& projection) {
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    GLfloat current[16];
    glGetFloatv(GL_MODELVIEW_MATRIX, current);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    // After these two multiplications the projection stack holds old projection x old modelview x
    // projection, so a vertex passes through projection first.
    glMultMatrixf(current);
    glMultMatrixf(glm::value_ptr(projection));
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadMatrixf(glm::value_ptr(modelView));
}

ScopedOpenGlStateHandle::~ScopedOpenGlStateHandle() {
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
}

}  // namespace cn::render

#pragma once

#include <GL/gl.h>

#include <glm/vec4.hpp>

#include "hostsim/gl/gl_context.h"

namespace rendertest {

// Binds the framebuffer, clears colour (to rgba), depth and stencil, and loads viewer matrices that
// map image pixels to the framebuffer one to one, with y up, leaving depth alone, as the host's 2D
// viewer does for an image of the framebuffer's size.
inline void beginPixelFrame(hostsim::GlFramebuffer& framebuffer,
                            const glm::vec4& rgba = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)) {
    framebuffer.bind();
    glClearColor(rgba.r, rgba.g, rgba.b, rgba.a);
    glClearDepth(1.0);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    const GLfloat sx = 2.0f / static_cast<float>(framebuffer.width());
    const GLfloat sy = 2.0f / static_cast<float>(framebuffer.height());
    const GLfloat pixelsToNdc[16] = {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(pixelsToNdc);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

}  // namespace rendertest

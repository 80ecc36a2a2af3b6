/*
 * Checks the GL layer in hostsim: each case makes a GlContext for one back end, binds a
 * GlFramebuffer of its own, draws with fixed-function calls and reads colour and depth back. The
 * context comes first, and the framebuffer is bound before any drawing. The last test checks that
 * ZP_GL_BACKEND picks the back end, with EGL when it is unset.
 */
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstdlib>
#include <cstring>

#include "hostsim/gl/gl_context.h"

using hostsim::GlBackend;
using hostsim::GlContext;
using hostsim::GlFramebuffer;

namespace {

// Both matrices are reset to identity, so the vertices are clip coordinates. The triangle then
// fills the lower-left half of the viewport, where x + y < 0, at z 0.5.
void drawRedTriangleWithDepth() {
    glClearColor(0, 0, 0, 1);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_DEPTH_TEST);
    // A display list, as plug-ins compile their geometry.
    const GLuint list = glGenLists(1);
    // ASSERT can only return from a function that returns void; glGenLists gives 0 when it makes
    // no list.
    ASSERT_NE(list, 0u);
    glNewList(list, GL_COMPILE);
    glBegin(GL_TRIANGLES);
    glColor3f(1, 0, 0);
    glVertex3f(-1, -1, 0.5f);
    glVertex3f(1, -1, 0.5f);
    glVertex3f(-1, 1, 0.5f);
    glEnd();
    glEndList();
    glCallList(list);
    glDeleteLists(list, 1);
    glDisable(GL_DEPTH_TEST);
}

// Both back ends where they work: EGL everywhere CI runs, OSMesa where Mesa still ships it.
class GlContextTest : public ::testing::TestWithParam<GlBackend> {};

TEST_P(GlContextTest, DrawsFixedFunctionGeometryIntoAFramebuffer) {
    GlContext gl(GetParam());
    EXPECT_EQ(gl.backend(), GetParam());
    // The display list and glBegin need a compatibility profile.
    EXPECT_NE(gl.version().find("Compatibility"), std::string::npos) << gl.version();
    EXPECT_NE(gl.renderer().find("llvmpipe"), std::string::npos) << gl.renderer();
    GlFramebuffer fb(gl, 64, 48);
    fb.bind();
    GLint stencilBits = 0, depthBits = 0;
    glGetIntegerv(GL_STENCIL_BITS, &stencilBits);
    glGetIntegerv(GL_DEPTH_BITS, &depthBits);
    EXPECT_EQ(stencilBits, 8);
    EXPECT_EQ(depthBits, 24);
    drawRedTriangleWithDepth();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    const auto pixels = fb.readPixels();
    ASSERT_EQ(pixels.width, 64);
    ASSERT_EQ(pixels.height, 48);
    // At 64 by 48, pixel (5, 5) has a centre at about x -0.83, y -0.77, which is inside the
    // triangle. Pixel (60, 44) has x + y of about 1.7, which is outside.
    const auto* inside = pixels.at(5, 5);  // row 0 is the bottom row
    EXPECT_EQ(inside[0], 255);
    EXPECT_EQ(inside[1], 0);
    const auto* outside = pixels.at(60, 44);
    EXPECT_EQ(outside[0], 0);
    // x 64 equals the width, so at() gives null rather than reading past the row.
    EXPECT_EQ(pixels.at(64, 0), nullptr);

    const auto depth = fb.readDepth();
    EXPECT_NEAR(depth.at(5, 5), 0.75f, 1e-4);  // z 0.5 at depth (z + 1) / 2
    EXPECT_FLOAT_EQ(depth.at(60, 44), 1.f);
    // One pixel read alone agrees with the whole buffer, and outside it is the far plane.
    struct Probe {
        int x, y;
    };
    for (const Probe& p :
         {Probe{5, 5}, Probe{60, 44}, Probe{0, 0}, Probe{63, 47}, Probe{-1, 5}, Probe{64, 0}, Probe{3, 48}})
        EXPECT_FLOAT_EQ(fb.depthAt(p.x, p.y), depth.at(p.x, p.y)) << p.x << ", " << p.y;

    // A copy holds the same colour and depth.
    GlFramebuffer copy(gl, 64, 48);
    copy.copyFrom(fb);
    EXPECT_EQ(copy.readPixels().data, pixels.data);
    EXPECT_EQ(copy.readDepth().data, depth.data);
    GlFramebuffer other(gl, 32, 32);
    // copyFrom refuses a framebuffer of another size.
    EXPECT_THROW(other.copyFrom(fb), hostsim::GlError);
}

// Three contexts made and destroyed in turn show that each one leaves nothing behind that stops
// the next. A zero width is refused when the framebuffer is made.
TEST_P(GlContextTest, ContextsComeAndGoCleanly) {
    for (int i = 0; i < 3; ++i) {
        GlContext gl(GetParam());
        GlFramebuffer fb(gl, 16, 16);
        fb.bind();
        drawRedTriangleWithDepth();
        EXPECT_EQ(fb.readPixels().at(1, 1)[0], 255);
    }
    EXPECT_THROW(
        {
            GlContext gl(GetParam());
            GlFramebuffer fb(gl, 0, 10);
        },
        hostsim::GlError);
}

// Gives each case a readable suffix in place of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Backends, GlContextTest, ::testing::Values(GlBackend::Egl, GlBackend::OSMesa),
                         [](const auto& info) { return info.param == GlBackend::Egl ? "Egl" : "OSMesa"; });

TEST(GlContextChoice, EnvironmentPicksTheBackEnd) {
    // Saves the variable the test overwrites, so that it can be restored at the end.
    const char* previous = std::getenv("ZP_GL_BACKEND");
    const std::string saved = previous ? previous : "";
    setenv("ZP_GL_BACKEND", "osmesa", 1);
    EXPECT_EQ(GlContext::requestedBackend(), GlBackend::OSMesa);
    setenv("ZP_GL_BACKEND", "egl", 1);
    EXPECT_EQ(GlContext::requestedBackend(), GlBackend::Egl);
    unsetenv("ZP_GL_BACKEND");
    EXPECT_EQ(GlContext::requestedBackend(), GlBackend::Egl);
    {
        GlContext gl;
        EXPECT_EQ(gl.backend(), GlBackend::Egl);
    }
    // If the variable was unset to begin with, it stays unset from the unsetenv above.
    if (previous) setenv("ZP_GL_BACKEND", saved.c_str(), 1);
    // The software renderer, single-threaded, unless the user chose otherwise.
    EXPECT_NE(std::getenv("LIBGL_ALWAYS_SOFTWARE"), nullptr);
    EXPECT_NE(std::getenv("LP_NUM_THREADS"), nullptr);
}

}  // namespace

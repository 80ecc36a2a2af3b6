/*
 * Opens an offscreen, software-rendered compatibility-profile GL context through surfaceless EGL,
 * renders into a framebuffer of the requested size and reads pixels back for tests. It also
 * interposes a few GL entry points. Each one forwards to libGL's own function, found with
 * dlsym(RTLD_NEXT), and most bump a counter in the shared GlCallCounts. glGenLists can instead be
 * made to fail on request. GlStateSnapshot records a fixed list of fixed-function state, so
 * snapshots taken at different times can be compared. The constructor makes the context current,
 * which beginFrame, readPixels, pixel and take all rely on.
 */
#define GL_GLEXT_PROTOTYPES
#include "gl_test_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace rendertest {

namespace {

GlCallCounts g_counts;
bool g_genListsFails = false;

// Looks up the next definition of name after this program's own, which is libGL's because the
// wrappers below shadow it; a missing symbol aborts at once. memcpy moves the object pointer into
// a function pointer of the same size, avoiding a direct cast between the two.
template <typename F>
F real(const char* name) {
    static_assert(sizeof(F) == sizeof(void*));
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::abort();
    }
    F f;
    __builtin_memcpy(&f, &symbol, sizeof f);
    return f;
}

}  // namespace

GlCallCounts& glCallCounts() { return g_counts; }
void resetGlCallCounts() { g_counts = GlCallCounts(); }
void setGenListsFails(bool fails) { g_genListsFails = fails; }

GlTestContext::GlTestContext(int width, int height) : m_width(width), m_height(height) {
    // An overwrite flag of 0 means values already set in the environment take priority. These
    // variables ask Mesa for its llvmpipe software driver.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    setenv("LP_NUM_THREADS", "0", 0);
    // The surfaceless platform needs this EXT entry point, which is fetched at run time; without
    // it no display can be opened.
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getDisplay) {
        throw std::runtime_error("no EGL platform displays");
    }
    EGLDisplay display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor) || !eglBindAPI(EGL_OPENGL_API)) {
        throw std::runtime_error("no surfaceless EGL display");
    }
    const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    // The context has no config and no surface and is made current without one, so all drawing
    // goes to the framebuffer object created below.
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        throw std::runtime_error("no compatibility GL context");
    }
    // The display and context are stored only once both exist, because the destructor uses them.
    m_display = display;
    m_context = context;

    glGenFramebuffers(1, &m_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    // Renderbuffer 0 holds RGBA8 colour and renderbuffer 1 holds packed 24-bit depth with 8-bit
    // stencil, both at the requested size.
    glGenRenderbuffers(2, m_renderbuffers);
    glBindRenderbuffer(GL_RENDERBUFFER, m_renderbuffers[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_renderbuffers[0]);
    glBindRenderbuffer(GL_RENDERBUFFER, m_renderbuffers[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, m_renderbuffers[1]);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        throw std::runtime_error("incomplete framebuffer");
    }
    glViewport(0, 0, width, height);
}

GlTestContext::~GlTestContext() {
    // Waits for queued GL work and frees the buffers while the context is still current; only then
    // is the context released and destroyed.
    glFinish();
    glDeleteRenderbuffers(2, m_renderbuffers);
    glDeleteFramebuffers(1, &m_framebuffer);
    eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(m_display, m_context);
    eglTerminate(m_display);
}

void GlTestContext::beginFrame(const glm::vec4& rgba) {
    glClearColor(rgba.r, rgba.g, rgba.b, rgba.a);
    glClearDepth(1.0);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Pixels to normalised device coordinates; depth untouched.
    const GLfloat pixelsToNdc[16] = {2.0f / static_cast<float>(m_width),
                                     0,
                                     0,
                                     0,
                                     0,
                                     2.0f / static_cast<float>(m_height),
                                     0,
                                     0,
                                     0,
                                     0,
                                     1,
                                     0,
                                     -1,
                                     -1,
                                     0,
                                     1};
    // The matrix is column-major, so x maps to 2x/w - 1 and y to 2y/h - 1. With width 320, pixel 0
    // lands at -1, 160 at 0 and 320 at +1.
    glLoadMatrixf(pixelsToNdc);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

std::vector<std::array<std::uint8_t, 4>> GlTestContext::readPixels() const {
    std::vector<std::array<std::uint8_t, 4>> pixels(static_cast<std::size_t>(m_width * m_height));
    // glFinish makes sure drawing has completed. A pack alignment of 1 keeps rows tightly packed,
    // and rows come back bottom row first, so pixel (x, y) is at index y * width + x.
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

std::array<std::uint8_t, 4> GlTestContext::pixel(int x, int y) const {
    std::array<std::uint8_t, 4> p{};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
}

// Entries are stored in a fixed order: 34 ints (14 enables, 14 integer states, 2 polygon modes and
// 4 colour-mask bits), then 40 floats. Two snapshots therefore line up entry by entry.
GlStateSnapshot GlStateSnapshot::take() {
    GlStateSnapshot s;
    const GLenum enables[] = {GL_BLEND,      GL_DEPTH_TEST,   GL_CULL_FACE,   GL_LIGHTING,           GL_LIGHT0,
                              GL_LIGHT1,     GL_LIGHT2,       GL_NORMALIZE,   GL_COLOR_MATERIAL,     GL_STENCIL_TEST,
                              GL_TEXTURE_2D, GL_LINE_STIPPLE, GL_LINE_SMOOTH, GL_POLYGON_OFFSET_FILL};
    for (GLenum e : enables) {
        s.ints.push_back(glIsEnabled(e));
    }
    const GLenum intStates[] = {GL_MATRIX_MODE,        GL_MODELVIEW_STACK_DEPTH, GL_PROJECTION_STACK_DEPTH,
                                GL_ATTRIB_STACK_DEPTH, GL_DEPTH_WRITEMASK,       GL_STENCIL_FUNC,
                                GL_STENCIL_REF,        GL_STENCIL_WRITEMASK,     GL_BLEND_SRC,
                                GL_BLEND_DST,          GL_TEXTURE_BINDING_2D,    GL_FRONT_FACE,
                                GL_CULL_FACE_MODE,     GL_LINE_STIPPLE_PATTERN};
    for (GLenum e : intStates) {
        GLint v = 0;
        glGetIntegerv(e, &v);
        s.ints.push_back(v);
    }
    GLint polygonMode[2] = {0, 0};
    glGetIntegerv(GL_POLYGON_MODE, polygonMode);
    s.ints.insert(s.ints.end(), polygonMode, polygonMode + 2);
    GLboolean colorMask[4] = {0, 0, 0, 0};
    glGetBooleanv(GL_COLOR_WRITEMASK, colorMask);
    s.ints.insert(s.ints.end(), colorMask, colorMask + 4);

    const std::pair<GLenum, int> floatStates[] = {
        {GL_MODELVIEW_MATRIX, 16}, {GL_PROJECTION_MATRIX, 16},    {GL_CURRENT_COLOR, 4},       {GL_LINE_WIDTH, 1},
        {GL_POINT_SIZE, 1},        {GL_POLYGON_OFFSET_FACTOR, 1}, {GL_POLYGON_OFFSET_UNITS, 1}};
    for (const auto& [e, n] : floatStates) {
        // The buffer is sized for the largest state, a 16-element matrix, and only the first n
        // values are kept.
        GLfloat v[16] = {};
        glGetFloatv(e, v);
        s.values.insert(s.values.end(), v, v + n);
    }
    return s;
}

}  // namespace rendertest

// The software driver keeps a few allocations of its own past the end of the program.
extern "C" const char* __lsan_default_suppressions() { return "leak:swrast_dri.so\n"; }

// The interposer: the test program's own definitions of these entry points take precedence over
// libGL's for every caller in the program (linked with -rdynamic) and forward to libGL.
extern "C" {

// Each wrapper resolves libGL's function once, on its first call, then counts the call and
// forwards it unchanged.
void glBegin(GLenum mode) {
    static auto f = rendertest::real<void (*)(GLenum)>("glBegin");
    ++rendertest::g_counts.begin;
    f(mode);
}

void glCallList(GLuint list) {
    static auto f = rendertest::real<void (*)(GLuint)>("glCallList");
    ++rendertest::g_counts.callList;
    f(list);
}

void glNewList(GLuint list, GLenum mode) {
    static auto f = rendertest::real<void (*)(GLuint, GLenum)>("glNewList");
    ++rendertest::g_counts.newList;
    f(list, mode);
}

GLuint glGenLists(GLsizei range) {
    static auto f = rendertest::real<GLuint (*)(GLsizei)>("glGenLists");
    // This call is not counted. While setGenListsFails(true) is in force, it returns 0 without
    // calling libGL, which is what libGL returns when it cannot allocate lists.
    return rendertest::g_genListsFails ? 0 : f(range);
}

void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height, GLint border,
                  GLenum format, GLenum type, const void* pixels) {
    static auto f =
        rendertest::real<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)>(
            "glTexImage2D");
    ++rendertest::g_counts.texImage2D;
    f(target, level, internalFormat, width, height, border, format, type, pixels);
}

void glTexCoord2fv(const GLfloat* v) {
    static auto f = rendertest::real<void (*)(const GLfloat*)>("glTexCoord2fv");
    ++rendertest::g_counts.texCoord;
    f(v);
}

void glColor4fv(const GLfloat* v) {
    static auto f = rendertest::real<void (*)(const GLfloat*)>("glColor4fv");
    ++rendertest::g_counts.color4;
    f(v);
}
}

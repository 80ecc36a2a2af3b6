/*
 * Opens one headless compatibility-profile OpenGL context on the software rasteriser, trying
 * surfaceless EGL first and OSMesa second. Once that context is current, it loads the
 * framebuffer-object entry points into the file-wide g_fbo. GlFramebuffer uses those pointers to
 * build a colour plus depth-stencil framebuffer object, bind it, blit into it and read it back. A
 * GlContext must therefore be built before any GlFramebuffer, and every GlFramebuffer method calls
 * makeCurrent first, so a context made current by other code does not receive its calls.
 */
#include "hostsim/gl/gl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/osmesa.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

namespace hostsim {

namespace {

// Framebuffer entry points, beyond what libGL exports as OpenGL 1.1.
struct FboFunctions {
    PFNGLGENFRAMEBUFFERSPROC genFramebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC deleteFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
    PFNGLGENRENDERBUFFERSPROC genRenderbuffers = nullptr;
    PFNGLDELETERENDERBUFFERSPROC deleteRenderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC bindRenderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC renderbufferStorage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC framebufferRenderbuffer = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC checkFramebufferStatus = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blitFramebuffer = nullptr;
};
// Shared by every GlFramebuffer; all pointers stay null until a GlContext constructor has loaded
// them, and each new context loads them again.
FboFunctions g_fbo;

// Resolves through the context's own back end, so m_impl->backend must already be set. A missing
// entry throws GlError naming it, so no framebuffer is ever built on a null pointer.
template <class F>
void load(const GlContext& context, F& f, const char* name) {
    f = reinterpret_cast<F>(context.procAddress(name));
    if (!f) throw GlError(std::string("OpenGL entry point ") + name + " is missing");
}

// The software rasteriser, single-threaded: deterministic pixels, and no driver threads to
// disturb the sanitizers. Values the user set win.
void softwareEnvironment() {
    // The last argument 0 means setenv keeps any value already in the environment.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    setenv("LP_NUM_THREADS", "0", 0);
}

// Keeps every library loaded now (the driver among them) mapped after the context is gone: the
// driver keeps a few allocations to the end of the process, and a driver unloaded at teardown
// would leave the leak checker stacks it cannot name, and so cannot suppress.
void pinLoadedLibraries() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            // RTLD_NOLOAD only reopens libraries already mapped and loads nothing new, and
            // RTLD_NODELETE keeps them mapped for good. The main program reports an empty name and
            // is skipped; returning 0 lets the walk continue.
            if (info->dlpi_name && info->dlpi_name[0]) dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

}  // namespace

// Handles for both back ends. After a successful open, only the chosen back end's handles are set.
struct GlContext::Impl {
    GlBackend backend = GlBackend::Egl;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext egl = EGL_NO_CONTEXT;
    OSMesaContext osmesa = nullptr;
    // One RGBA pixel. OSMesaMakeCurrent draws into it, so it must live as long as the context;
    // Impl owns it.
    std::vector<std::uint8_t> osmesaBuffer = std::vector<std::uint8_t>(4, 0);

    // Returns false with the reason in why. It may leave a display or context behind, which the
    // caller releases through closeEgl or close.
    bool openEgl(std::string& why) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay) {
            why = "EGL has no eglGetPlatformDisplayEXT";
            return false;
        }
        display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
            // Without the surfaceless platform, the first device (a render node or the software one).
            display = EGL_NO_DISPLAY;
            auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
            EGLDeviceEXT devices[8];
            EGLint count = 0;
            if (queryDevices && queryDevices(8, devices, &count) && count > 0)
                display = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[count - 1], nullptr);
            if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
                why = "no EGL display without a window system";
                // Reset so that closeEgl skips eglTerminate on a display that never initialised.
                display = EGL_NO_DISPLAY;
                return false;
            }
        }
        if (!eglBindAPI(EGL_OPENGL_API)) {
            why = "EGL cannot bind desktop OpenGL";
            return false;
        }
        // Requests OpenGL 2.1 in the compatibility profile, which keeps fixed-function calls and
        // display lists available.
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     2,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     1,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                     EGL_NONE};
        // EGL_NO_CONFIG_KHR works here because the context never gets a surface.
        egl = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (egl == EGL_NO_CONTEXT) {
            why = "EGL made no compatibility context (error " + std::to_string(eglGetError()) + ")";
            return false;
        }
        if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl)) {
            why = "EGL context cannot be made current without a surface";
            return false;
        }
        return true;
    }

    // Returns early without a display, so calling it twice, or after a failed open, does nothing
    // more.
    void closeEgl() {
        if (display == EGL_NO_DISPLAY) return;
        // Releases the context from the thread before destroying it.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (egl != EGL_NO_CONTEXT) eglDestroyContext(display, egl);
        eglTerminate(display);
        eglReleaseThread();
        display = EGL_NO_DISPLAY;
        egl = EGL_NO_CONTEXT;
    }

    bool openOSMesa(std::string& why) {
        // RGBA with 24 depth bits, 8 stencil bits and no accumulation buffer, matching the
        // GlFramebuffer attachments.
        osmesa = OSMesaCreateContextExt(OSMESA_RGBA, 24, 8, 0, nullptr);
        if (!osmesa) {
            why = "OSMesa made no context";
            return false;
        }
        // A one-pixel buffer only to make the context current; drawing goes to framebuffer objects.
        if (!OSMesaMakeCurrent(osmesa, osmesaBuffer.data(), GL_UNSIGNED_BYTE, 1, 1)) {
            why = "OSMesa context cannot be made current";
            return false;
        }
        return true;
    }

    void closeOSMesa() {
        if (!osmesa) return;
        OSMesaMakeCurrent(nullptr, nullptr, GL_UNSIGNED_BYTE, 0, 0);
        OSMesaDestroyContext(osmesa);
        osmesa = nullptr;
    }

    // Each half returns early when its handle is unset, so close suits a partial open as well as a
    // full one.
    void close() {
        closeEgl();
        closeOSMesa();
    }
};

// Only the exact value "osmesa" selects OSMesa; any other value, or none, gives EGL.
GlBackend GlContext::requestedBackend() {
    const char* v = std::getenv("ZP_GL_BACKEND");
    return v && std::strcmp(v, "osmesa") == 0 ? GlBackend::OSMesa : GlBackend::Egl;
}

GlContext::GlContext() : GlContext(requestedBackend()) {}

GlContext::GlContext(GlBackend backend) : m_impl(std::make_unique<Impl>()) {
    softwareEnvironment();
    std::string why;
    bool ok = false;
    if (backend == GlBackend::Egl) {
        ok = m_impl->openEgl(why);
        const char* forced = std::getenv("ZP_GL_BACKEND");
        // Falls back unless ZP_GL_BACKEND is exactly "egl". If both fail, the reasons are joined,
        // for example "no EGL display without a window system; OSMesa made no context".
        if (!ok && !(forced && std::strcmp(forced, "egl") == 0)) {
            // Releases whatever EGL created before opening OSMesa.
            m_impl->closeEgl();
            std::string osWhy;
            ok = m_impl->openOSMesa(osWhy);
            if (!ok) why += "; " + osWhy;
            backend = GlBackend::OSMesa;
        }
    } else {
        ok = m_impl->openOSMesa(why);
    }
    if (!ok) {
        m_impl->close();
        throw GlError("no OpenGL context: " + why);
    }
    // Set before the loads, because procAddress picks eglGetProcAddress or OSMesaGetProcAddress
    // from this field.
    m_impl->backend = backend;
    // Runs after the context exists, so the driver it loaded is among the pinned libraries.
    pinLoadedLibraries();
    try {
        load(*this, g_fbo.genFramebuffers, "glGenFramebuffers");
        load(*this, g_fbo.deleteFramebuffers, "glDeleteFramebuffers");
        load(*this, g_fbo.bindFramebuffer, "glBindFramebuffer");
        load(*this, g_fbo.genRenderbuffers, "glGenRenderbuffers");
        load(*this, g_fbo.deleteRenderbuffers, "glDeleteRenderbuffers");
        load(*this, g_fbo.bindRenderbuffer, "glBindRenderbuffer");
        load(*this, g_fbo.renderbufferStorage, "glRenderbufferStorage");
        load(*this, g_fbo.framebufferRenderbuffer, "glFramebufferRenderbuffer");
        load(*this, g_fbo.checkFramebufferStatus, "glCheckFramebufferStatus");
        load(*this, g_fbo.blitFramebuffer, "glBlitFramebuffer");
    } catch (...) {
        m_impl->close();
        throw;
    }
}

// Makes this context current so that glFinish waits for its pending work before the context is
// destroyed.
GlContext::~GlContext() {
    makeCurrent();
    glFinish();
    m_impl->close();
}

GlBackend GlContext::backend() const { return m_impl->backend; }

// Switches only when a different context is current. Failures of the make-current calls are not
// checked.
void GlContext::makeCurrent() {
    if (m_impl->backend == GlBackend::Egl) {
        if (eglGetCurrentContext() != m_impl->egl)
            eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_impl->egl);
    } else if (OSMesaGetCurrentContext() != m_impl->osmesa) {
        OSMesaMakeCurrent(m_impl->osmesa, m_impl->osmesaBuffer.data(), GL_UNSIGNED_BYTE, 1, 1);
    }
}

std::string GlContext::version() const {
    // glGetString gives null without a current context, which this turns into an empty string.
    const auto* v = glGetString(GL_VERSION);
    return v ? reinterpret_cast<const char*>(v) : "";
}

std::string GlContext::renderer() const {
    const auto* v = glGetString(GL_RENDERER);
    return v ? reinterpret_cast<const char*>(v) : "";
}

void* GlContext::procAddress(const char* name) const {
    if (m_impl->backend == GlBackend::Egl) return reinterpret_cast<void*>(eglGetProcAddress(name));
    return reinterpret_cast<void*>(OSMesaGetProcAddress(name));
}

const std::uint8_t* RgbaImage::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return nullptr;
    // Row-major, bottom row first, 4 bytes a pixel. The size_t casts keep the product from
    // overflowing int: width 4 and (x, y) = (1, 2) give offset (2*4 + 1)*4 = 36.
    return &data[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
}

float DepthImage::at(int x, int y) const {
    // Outside the image the far plane, 1, is returned instead of reading.
    if (x < 0 || y < 0 || x >= width || y >= height) return 1.f;
    return data[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
}

GlFramebuffer::GlFramebuffer(GlContext& context, int width, int height)
    : m_context(context), m_width(width), m_height(height) {
    // Each side must be from 1 to 16384.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw GlError("framebuffer size " + std::to_string(width) + "x" + std::to_string(height) + " is out of range");
    m_context.makeCurrent();
    g_fbo.genFramebuffers(1, &m_fbo);
    g_fbo.bindFramebuffer(GL_FRAMEBUFFER, m_fbo);
    g_fbo.genRenderbuffers(1, &m_colour);
    g_fbo.bindRenderbuffer(GL_RENDERBUFFER, m_colour);
    g_fbo.renderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    g_fbo.framebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_colour);
    g_fbo.genRenderbuffers(1, &m_depthStencil);
    g_fbo.bindRenderbuffer(GL_RENDERBUFFER, m_depthStencil);
    g_fbo.renderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
    g_fbo.framebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, m_depthStencil);
    // Only the renderbuffer is unbound. The new framebuffer stays bound, so drawing right after
    // construction goes into it, and glViewport below covers it.
    g_fbo.bindRenderbuffer(GL_RENDERBUFFER, 0);
    const GLenum status = g_fbo.checkFramebufferStatus(GL_FRAMEBUFFER);
    // The destructor will not run after this throw, so the three objects are deleted here.
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        g_fbo.bindFramebuffer(GL_FRAMEBUFFER, 0);
        g_fbo.deleteRenderbuffers(1, &m_colour);
        g_fbo.deleteRenderbuffers(1, &m_depthStencil);
        g_fbo.deleteFramebuffers(1, &m_fbo);
        throw GlError("framebuffer incomplete (status " + std::to_string(status) + ")");
    }
    glViewport(0, 0, width, height);
}

// Binds the default framebuffer (0) before deleting, so this framebuffer is not left bound once
// deleted.
GlFramebuffer::~GlFramebuffer() {
    m_context.makeCurrent();
    g_fbo.bindFramebuffer(GL_FRAMEBUFFER, 0);
    g_fbo.deleteRenderbuffers(1, &m_colour);
    g_fbo.deleteRenderbuffers(1, &m_depthStencil);
    g_fbo.deleteFramebuffers(1, &m_fbo);
}

void GlFramebuffer::bind() {
    m_context.makeCurrent();
    g_fbo.bindFramebuffer(GL_FRAMEBUFFER, m_fbo);
    glViewport(0, 0, m_width, m_height);
}

void GlFramebuffer::copyFrom(const GlFramebuffer& other) {
    // The blit copies at one-to-one scale, so the sizes must match exactly.
    if (other.m_width != m_width || other.m_height != m_height) throw GlError("framebuffer sizes differ");
    m_context.makeCurrent();
    g_fbo.bindFramebuffer(GL_READ_FRAMEBUFFER, other.m_fbo);
    g_fbo.bindFramebuffer(GL_DRAW_FRAMEBUFFER, m_fbo);
    // OpenGL accepts depth and stencil blits only with GL_NEAREST filtering.
    g_fbo.blitFramebuffer(0, 0, m_width, m_height, 0, 0, m_width, m_height,
                          GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
    // Binds this framebuffer as both the read and the draw target afterwards.
    g_fbo.bindFramebuffer(GL_FRAMEBUFFER, m_fbo);
}

void GlFramebuffer::read(int x, int y, int width, int height, unsigned format, unsigned type, void* out) {
    m_context.makeCurrent();
    GLint previous = 0;
    // The binding is saved here and restored below, so a read does not change the caller's draw
    // target.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    g_fbo.bindFramebuffer(GL_FRAMEBUFFER, m_fbo);
    // Rows packed without padding: RGBA8 and float rows are whole multiples of 4 bytes anyway.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, width, height, format, type, out);
    glPopClientAttrib();
    g_fbo.bindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
}

RgbaImage GlFramebuffer::readPixels() {
    RgbaImage image;
    image.width = m_width;
    image.height = m_height;
    // Four bytes a pixel, multiplied in size_t. A 16384 by 16384 image needs 1073741824 bytes.
    image.data.resize(static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height) * 4);
    read(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, image.data.data());
    return image;
}

DepthImage GlFramebuffer::readDepth() {
    DepthImage image;
    image.width = m_width;
    image.height = m_height;
    image.data.resize(static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height));
    read(0, 0, m_width, m_height, GL_DEPTH_COMPONENT, GL_FLOAT, image.data.data());
    return image;
}

float GlFramebuffer::depthAt(int x, int y) {
    // Out-of-range pixels give 1 without touching OpenGL.
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 1.f;
    float depth = 1.f;
    // Reads a single pixel; depth keeps 1 if the read writes nothing.
    read(x, y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    return depth;
}

}  // namespace hostsim

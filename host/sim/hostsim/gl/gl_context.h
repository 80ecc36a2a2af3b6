#pragma once

// The host's OpenGL context without a display: software rendering into framebuffer objects.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/base_exception.h"

namespace hostsim {

class GlError : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

enum class GlBackend { Egl, OSMesa };

// Eight-bit RGBA pixels, rows from the bottom up as OpenGL reads them.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> data;
    // Pixel (x, y) with y upwards; null outside the image.
    const std::uint8_t* at(int x, int y) const;
};

// Window depth in [0, 1], rows from the bottom up.
struct DepthImage {
    int width = 0;
    int height = 0;
    std::vector<float> data;
    // 1 (the far plane) outside the image.
    float at(int x, int y) const;
};

// One process-wide compatibility-profile context (fixed-function OpenGL, display lists) on the
// software rasteriser. EGL without a surface is the default; OSMesa is the fallback, forced with
// ZP_GL_BACKEND=osmesa (ZP_GL_BACKEND=egl forbids the fallback). The context has no window of its
// own: drawing goes into a GlFramebuffer.
class GlContext {
public:
    GlContext();
    explicit GlContext(GlBackend backend);
    ~GlContext();
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    GlBackend backend() const;
    void makeCurrent();
    std::string version() const;
    std::string renderer() const;
    // An OpenGL entry point beyond 1.1; null when the driver lacks it.
    void* procAddress(const char* name) const;

    // The back end asked for by ZP_GL_BACKEND; EGL when unset.
    static GlBackend requestedBackend();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// An off-screen window: RGBA8 colour and 24-bit depth with 8-bit stencil.
class GlFramebuffer {
public:
    GlFramebuffer(GlContext& context, int width, int height);
    ~GlFramebuffer();
    GlFramebuffer(const GlFramebuffer&) = delete;
    GlFramebuffer& operator=(const GlFramebuffer&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }
    unsigned name() const { return m_fbo; }

    // Draws and reads go to this framebuffer; the viewport covers it.
    void bind();
    // Copies colour, depth and stencil of another framebuffer of the same size into this one.
    void copyFrom(const GlFramebuffer& other);
    RgbaImage readPixels();
    DepthImage readDepth();
    // The window depth of one pixel (y upwards); 1 (the far plane) outside the framebuffer.
    float depthAt(int x, int y);

private:
    // glReadPixels of a rectangle into out, rows from the bottom up, with this framebuffer bound
    // for the read only.
    void read(int x, int y, int width, int height, unsigned format, unsigned type, void* out);

    GlContext& m_context;
    int m_width, m_height;
    unsigned m_fbo = 0;
    unsigned m_colour = 0, m_depthStencil = 0;
};

}  // namespace hostsim

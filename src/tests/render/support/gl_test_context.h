#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace rendertest {

// A headless software GL context (EGL without a surface) drawing into an RGBA8 framebuffer with a
// 24-bit depth and 8-bit stencil buffer. The viewer matrices map image pixels to the framebuffer one
// to one, with y up, and leave depth alone, as the host's 2D viewer does for an image of this size.
class GlTestContext {
public:
    GlTestContext(int width, int height);
    ~GlTestContext();
    GlTestContext(const GlTestContext&) = delete;
    GlTestContext& operator=(const GlTestContext&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Clears colour (to rgba), depth and stencil and sets the viewer matrices.
    void beginFrame(const glm::vec4& rgba = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    // Row 0 at the bottom; RGBA.
    std::vector<std::array<std::uint8_t, 4>> readPixels() const;
    std::array<std::uint8_t, 4> pixel(int x, int y) const;

private:
    int m_width;
    int m_height;
    void* m_display = nullptr;
    void* m_context = nullptr;
    unsigned m_framebuffer = 0;
    unsigned m_renderbuffers[2] = {0, 0};
};

// The fixed-function state a drawing callback must leave as it found it.
struct GlStateSnapshot {
    std::vector<float> values;
    std::vector<int> ints;

    static GlStateSnapshot take();
    bool operator==(const GlStateSnapshot& other) const { return values == other.values && ints == other.ints; }
};

// Calls of the interposed GL entry points since the last reset.
struct GlCallCounts {
    int begin = 0;
    int callList = 0;
    int newList = 0;
    int texImage2D = 0;
    int texCoord = 0;
    int color4 = 0;
};

GlCallCounts& glCallCounts();
void resetGlCallCounts();
// While set, glGenLists answers 0, as a driver without display lists does.
void setGenListsFails(bool fails);

}  // namespace rendertest

#pragma once

#include <iosfwd>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "zantrope_cpp/api.h"

namespace zp {

// A point on a model's surface: the weights of one face's three points and their geometry-wide indices.
struct SurfacePoint {
    glm::vec3 barycentric{0.0f};
    glm::uvec3 pointIdx{0u};
};

// Ties an image position (pixels) to a surface point; solvers use only enabled pins.
class Pin {
public:
    Pin() = default;
    Pin(const glm::vec2& imgPos, const SurfacePoint& surfacePoint, bool enabled)
        : m_imgPos(imgPos), m_surfacePoint(surfacePoint), m_enabled(enabled) {}

    const glm::vec2& imgPos() const { return m_imgPos; }
    void setImgPos(const glm::vec2& imgPos) { m_imgPos = imgPos; }
    // Fixed once the pin is made: a pin is its surface point.
    const SurfacePoint& surfacePoint() const { return m_surfacePoint; }
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

private:
    glm::vec2 m_imgPos{0.0f};
    SurfacePoint m_surfacePoint;
    bool m_enabled = true;
};

// Text forms: a surface point is "w0 w1 w2 i0 i1 i2"; a pin is "x y <surface point> e" with e 1 or 0.
// Numbers use the stream's current format. A failed read sets the stream's fail state and leaves the
// target unchanged.
ZP_API std::ostream& operator<<(std::ostream& out, const SurfacePoint& sp);
ZP_API std::istream& operator>>(std::istream& in, SurfacePoint& sp);
ZP_API std::ostream& operator<<(std::ostream& out, const Pin& pin);
ZP_API std::istream& operator>>(std::istream& in, Pin& pin);

}  // namespace zp

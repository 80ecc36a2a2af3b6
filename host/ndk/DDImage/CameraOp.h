#pragma once

#include "DDImage/AxisOp.h"
#include "DDImage/Format.h"
#include "DDImage/Vector2.h"

namespace DD {
namespace Image {

// A camera: an axis that looks along its local -z, with focal length and horizontal aperture in
// millimetres ("focal", "haperture") and near and far planes.
class CameraOp : public AxisOp {
public:
    explicit CameraOp(Node* node);

    const char* Class() const override { return "Camera"; }
    void knobs(Knob_Callback f) override;

    double focal_length() const { return m_focal; }
    double film_width() const { return m_haperture; }
    double Near() const { return m_near; }
    double Far() const { return m_far; }
    double focalAt(double frame) const;
    double apertureAt(double frame) const;

    // World to camera: the inverse of the camera's matrix.
    Matrix4 viewMatrixAt(const OutputContext& context) const;
    // Camera to normalised device coordinates: x and y scaled by focal / (aperture / 2), OpenGL's
    // depth mapping from near and far.
    Matrix4 projectionAt(const OutputContext& context) const;
    Matrix4 projection() const { return projectionAt(outputContext()); }

    // Turns a projection into one giving pixels of the format: x from its left edge over its
    // width, y from its vertical centre, scaled by the pixel aspect. Depth rows stay.
    static void to_format(Matrix4& projection, const Format& format);

    // World point to pixel of the format at the context's frame; false behind the camera.
    bool projectToFormat(const Vector3& world, const Format& format, const OutputContext& context,
                         Vector2& pixel) const;

    // The host's camera for an input with nothing connected: at the origin looking along -z,
    // 50 mm on a 24.576 mm aperture. One per process.
    static CameraOp* default_camera();

protected:
    float m_focal = 50;
    float m_haperture = 24.576f;
    float m_near = 0.1f;
    float m_far = 10000;
};

}  // namespace Image
}  // namespace DD

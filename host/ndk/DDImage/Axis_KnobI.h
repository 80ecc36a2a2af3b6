#pragma once

#include "DDImage/Matrix4.h"
#include "DDImage/Vector3.h"

namespace DD {
namespace Image {

class OutputContext;

// An axis knob: nine values, rotation in degrees (x, y, z), translation and scale, whose matrix
// is T * Rz * Ry * Rx * S.
class Axis_KnobI {
public:
    // Which edits the knob's manipulator allows; setup() without argument enables rotation.
    enum Setup { ENABLE_ROTATION = -1, ENABLE_TRANSLATION = 0, ENABLE_SCALE = 2 };

    virtual ~Axis_KnobI();
    virtual void setup(int what = ENABLE_ROTATION) = 0;
    virtual bool rotationEnabled() const = 0;
    virtual bool translationEnabled() const = 0;
    virtual bool scaleEnabled() const = 0;
    virtual Vector3 rotation(const OutputContext& context) const = 0;
    virtual Vector3 translation(const OutputContext& context) const = 0;
    virtual Vector3 scale(const OutputContext& context) const = 0;
    virtual Matrix4 matrix(const OutputContext& context) const = 0;
};

}  // namespace Image
}  // namespace DD

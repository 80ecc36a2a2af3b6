#pragma once

namespace DD {
namespace Image {

// What geometry is built into; the stand-in carries nothing but the frame.
class Scene {
public:
    double frame = 1;
};

}  // namespace Image
}  // namespace DD

#pragma once

namespace DD {
namespace Image {
class Op;
}  // namespace Image
}  // namespace DD

class WarningsManager;

// What a node gives the components that read its background image.
class ImageInputI {
public:
    virtual ~ImageInputI() = default;
    // The operator connected to the node's image input.
    virtual DD::Image::Op* imageInput() const = 0;
    // The image input's operator for host frame t.
    virtual DD::Image::Op* imageInputAt(double t) const = 0;
    virtual WarningsManager& warningsManager() = 0;
};

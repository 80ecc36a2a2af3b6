#pragma once

#include "DDImage/Iop.h"

namespace DD {
namespace Image {

// Passes its first input's image through unchanged.
class NoIop : public Iop {
public:
    using Iop::Iop;

    void engine(int y, int x, int r, ChannelSet channels, Row& row) override;
    void fetchPlane(ImagePlane& plane) override;

protected:
    void _validate(bool forReal) override;
};

}  // namespace Image
}  // namespace DD

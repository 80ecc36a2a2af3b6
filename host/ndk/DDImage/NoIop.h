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
    // A hint that the operator is slow to compute; stored only.
    void slowness(int value) { m_slowness = value; }
    int slowness() const { return m_slowness; }

protected:
    void _validate(bool forReal) override;

private:
    int m_slowness = 0;
};

}  // namespace Image
}  // namespace DD

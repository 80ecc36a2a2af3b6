#pragma once

#include <vector>

#include "DDImage/Iop.h"

namespace DD {
namespace Image {

// An image operator that renders whole planes: one stripe over the requested box.
class PlanarIop : public Iop {
public:
    using Iop::Iop;

    // What renderStripe needs of the inputs; the host requests them before rendering.
    struct Request {
        int input;
        Box box;
        ChannelSet channels;
        int count;
    };
    virtual void getRequests(const Box& box, const ChannelSet& channels, int count,
                             std::vector<Request>& requests) const;
    virtual void renderStripe(ImagePlane& plane) = 0;

    void fetchPlane(ImagePlane& plane) override;
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override;

    long stripesRendered() const { return m_stripes; }

private:
    long m_stripes = 0;
};

}  // namespace Image
}  // namespace DD

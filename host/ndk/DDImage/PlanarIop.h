#pragma once

#include <memory>
#include <vector>

#include "DDImage/Iop.h"

namespace DD {
namespace Image {

// An image operator that renders whole planes: one stripe over the requested box.
class PlanarIop : public Iop {
public:
    using Iop::Iop;

    // What renderStripe needs of the inputs; the host requests them before rendering. A split
    // input's copies are requested each on its own.
    struct Request {
        int input;
        int copy;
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

protected:
    // Hands what getRequests asks for on to those inputs.
    void _request(int x, int y, int r, int t, ChannelSet channels, int count) override;

private:
    long m_stripes = 0;
    // Rows come from one plane over the whole box, kept while the operator's hash holds; the last
    // plane rendered is shared with any operator of the same hash.
    std::shared_ptr<const ImagePlane> m_rows;
    Hash m_rowsHash;
};

}  // namespace Image
}  // namespace DD

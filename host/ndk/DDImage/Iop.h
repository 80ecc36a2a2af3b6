#pragma once

#include "DDImage/Box.h"
#include "DDImage/ChannelSet.h"
#include "DDImage/Format.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/Op.h"
#include "DDImage/Row.h"

namespace DD {
namespace Image {

// What an image operator gives once validated.
struct IopInfo {
    Format format;
    Format fullSizeFormat;
    Box box;
    ChannelSet channels;
    int first = 1;
    int last = 1;
};

// An image operator: rows from engine(), or planes from fetchPlane().
class Iop : public Op {
public:
    explicit Iop(Node* node);

    using Op::default_input;
    // The host's black image of the root format.
    static Iop* default_input(const OutputContext& context);
    Op* default_input(int input) const override;
    bool test_input(int input, Op* op) const override;

    const IopInfo& info() const { return m_info; }
    const Format& format() const { return m_info.format; }
    const Format& full_size_format() const { return m_info.fullSizeFormat; }
    const Box& box() const { return m_info.box; }
    ChannelSet channels() const { return m_info.channels; }
    int first_frame() const { return m_info.first; }
    int last_frame() const { return m_info.last; }

    // Requests: what a consumer will ask for, handed upstream through _request.
    void forget_request();
    void request(int x, int y, int r, int t, ChannelSet channels, int count);
    void request(const Box& box, ChannelSet channels, int count) {
        request(box.x(), box.y(), box.r(), box.t(), channels, count);
    }
    const Box& requestedBox() const { return m_requestedBox; }
    ChannelSet requestedChannels() const { return m_requestedChannels; }
    int requestCount() const { return m_requestCount; }

    // Fills the plane's box and channels. An aborted fetch leaves the plane as it was; the fetch of an
    // operator whose validation reported an error aborts.
    virtual void fetchPlane(ImagePlane& plane);
    // Writes channels of row y from x to r into row.
    virtual void engine(int y, int x, int r, ChannelSet channels, Row& row) = 0;

    // The image operator of input n (null when that input gives none).
    Iop* iopInput(int n) const;

protected:
    void _validate(bool forReal) override;
    virtual void _request(int x, int y, int r, int t, ChannelSet channels, int count);

    IopInfo m_info;

private:
    Box m_requestedBox;
    ChannelSet m_requestedChannels;
    int m_requestCount = 0;
};

}  // namespace Image
}  // namespace DD

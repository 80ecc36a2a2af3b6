/*
 * A pass-through image operator registered as "APSWithImageInputToImage" with exactly one input,
 * which must implement ImageInputI. source() resolves that input to the Iop its imageInput()
 * returns, falling back to the input itself. _validate, _request and engine all forward to that
 * source, so the output is the source's image with its info.
 */
#include "DDImage/Iop.h"
#include "DDImage/Row.h"
#include "plugin/cn/image_input_i.h"

namespace {

using namespace DD::Image;

// The hidden operator the host puts on a convertible node: it shows that node's background,
// not the node's own output.
class ImageInputToImage : public Iop {
public:
    explicit ImageInputToImage(Node* node) : Iop(node) {}

    const char* Class() const override { return "APSWithImageInputToImage"; }
    const char* node_help() const override {
        return "Helper inner node for converting some of Zantrope nodes to image. ";
    }
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    // Rejects any input that does not implement ImageInputI.
    bool test_input(int n, Op* op) const override { return n == 0 && dynamic_cast<ImageInputI*>(op) != nullptr; }

    void engine(int y, int x, int r, ChannelSet channels, Row& row) override {
        if (Iop* src = source()) src->engine(y, x, r, channels, row);
    }

protected:
    // Without a resolvable source this falls back to the Iop default validation; otherwise it
    // copies the source's info, so format, box and channels match what engine forwards.
    void _validate(bool forReal) override {
        Iop* src = source();
        if (!src) {
            Iop::_validate(forReal);
            return;
        }
        src->validate(forReal);
        m_info = src->info();
    }
    void _request(int x, int y, int r, int t, ChannelSet channels, int count) override {
        if (Iop* src = source()) src->request(x, y, r, t, channels, count);
    }

private:
    Iop* source() const {
        Op* in = input(0);
        // Becomes null when the interface offers no image or one that is not an Iop.
        if (auto* convertible = dynamic_cast<ImageInputI*>(in)) return dynamic_cast<Iop*>(convertible->imageInput());
        return dynamic_cast<Iop*>(in);
    }
};

Op* createAPSWithImageInputToImage(Node* node) { return new ImageInputToImage(node); }

}  // namespace

extern const Op::Description APS_WITH_IMAGE_INPUT_TO_IMAGE_DESCRIPTION;
const Op::Description APS_WITH_IMAGE_INPUT_TO_IMAGE_DESCRIPTION("APSWithImageInputToImage",
                                                                createAPSWithImageInputToImage,
                                                                "Nov 13 2019 for 8.0v6");

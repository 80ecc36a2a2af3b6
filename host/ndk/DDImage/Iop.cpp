#include "DDImage/Iop.h"

#include <algorithm>
#include <mutex>

#include "DDImage/NoIop.h"
#include "DDImage/PlanarIop.h"
#include "kit/runtime.h"

namespace DD {
namespace Image {

namespace {

// The host's image for an input with nothing usable connected: black over the root format.
class BlackIop : public Iop {
public:
    BlackIop() : Iop(nullptr) {}
    const char* Class() const override { return "Black"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void engine(int, int x, int r, ChannelSet channels, Row& row) override {
        for (int c = 1; c < Row::MAX_CHANNELS; ++c)
            if (channels.contains(static_cast<Channel>(c)))
                std::fill_n(row.writable(static_cast<Channel>(c)) + x, r - x, 0.f);
    }

protected:
    void _validate(bool) override { kit::setRootPlateInfo(m_info); }
};

// The fetch of this operator's node is to be aborted (a host switch for tests), or the process is
// interrupted, which stops a fetch under way as the user's cancel stops the host's.
bool abortRequested(const Op& op) {
    auto& rt = kit::Runtime::get();
    if (rt.abortNextFetch && rt.abortNextFetch == op.node()) {
        rt.abortNextFetch = nullptr;
        rt.abortFlag = true;
    }
    if (kit::interruptRequested() != 0) rt.abortFlag = true;
    return rt.abortFlag;
}

// An operator whose validation reported an error (a reader that could not read its file) has no
// image to give: as in the host, its read fails as an abort, which every operator reading through
// it then sees, instead of an image made from nothing.
bool readFails(const Op& op) {
    if (op.hasError()) kit::Runtime::get().abortFlag = true;
    return abortRequested(op);
}

// As the host keeps an image whose hash has not changed, whichever operator made it, the last plane a
// planar operator rendered for its rows is kept by its hash: an operator made anew for the same image
// (a copy at a frame, dropped between actions and made again at the next event) reads it instead of
// rendering the whole plane again. One plane only, so that the memory of a large plate is taken once.
struct KeptRows {
    std::mutex mutex;
    Hash hash;
    std::shared_ptr<const ImagePlane> plane;
};

KeptRows& keptRows() {
    static KeptRows kept;
    return kept;
}

bool rowsServe(const ImagePlane& rows, int y, int x, int r, ChannelSet channels) {
    const Box& b = rows.bounds();
    return x >= b.x() && r <= b.r() && y >= b.y() && y < b.t() && (rows.channels() | channels) == rows.channels();
}

}  // namespace

void kit::setRootPlateInfo(IopInfo& info) {
    const auto& rt = Runtime::get();
    info.format = info.fullSizeFormat = rt.rootFormat;
    info.box = Box(rt.rootFormat.x(), rt.rootFormat.y(), rt.rootFormat.r(), rt.rootFormat.t());
    info.channels = Mask_RGBA;
    info.first = static_cast<int>(rt.firstFrame);
    info.last = static_cast<int>(rt.lastFrame);
}

Iop::Iop(Node* node) : Op(node) {}

Iop* Iop::default_input(const OutputContext& context) {
    static auto* black = new BlackIop;
    kit::setOpFrame(*black, context.frame());
    black->validate(true);
    return black;
}

Op* Iop::default_input(int) const { return default_input(outputContext()); }

bool Iop::test_input(int, Op* op) const { return dynamic_cast<Iop*>(op) != nullptr; }

Iop* Iop::iopInput(int n) const { return dynamic_cast<Iop*>(input(n)); }

void Iop::_validate(bool forReal) {
    if (Iop* in = iopInput(0)) {
        in->validate(forReal);
        m_info = in->info();
    } else {
        kit::setRootPlateInfo(m_info);
    }
}

void Iop::forget_request() {
    m_requestedBox = Box();
    m_requestedChannels = ChannelSet();
    m_requestCount = 0;
}

void Iop::request(int x, int y, int r, int t, ChannelSet channels, int count) {
    if (m_requestCount == 0) {
        m_requestedBox = Box(x, y, r, t);
    } else {
        m_requestedBox = Box(std::min(x, m_requestedBox.x()), std::min(y, m_requestedBox.y()),
                             std::max(r, m_requestedBox.r()), std::max(t, m_requestedBox.t()));
    }
    m_requestedChannels = m_requestedChannels | channels;
    m_requestCount += count;
    _request(x, y, r, t, channels, count);
}

void Iop::_request(int x, int y, int r, int t, ChannelSet channels, int count) {
    if (Iop* in = iopInput(0)) in->request(x, y, r, t, channels, count);
}

void Iop::fetchPlane(ImagePlane& plane) {
    if (!valid()) validate(true);
    if (readFails(*this)) return;
    const Box& b = plane.bounds();
    ImagePlane out(b, plane.channels());
    for (int y = b.y(); y < b.t(); ++y) {
        if (abortRequested(*this)) return;
        Row row(b.x(), b.r());
        engine(y, b.x(), b.r(), plane.channels(), row);
        for (int c = 1; c < ImagePlane::MAX_CHANNELS; ++c) {
            const auto ch = static_cast<Channel>(c);
            if (!plane.channels().contains(ch)) continue;
            const float* p = row[ch];
            for (int x = b.x(); x < b.r(); ++x) out.writableAt(x, y, ch) = p[x];
        }
    }
    if (abortRequested(*this)) return;
    plane = std::move(out);
}

void PlanarIop::getRequests(const Box& box, const ChannelSet& channels, int count,
                            std::vector<Request>& requests) const {
    if (inputs() > 0) requests.push_back({0, 0, box, channels, count});
}

void PlanarIop::_request(int x, int y, int r, int t, ChannelSet channels, int count) {
    std::vector<Request> requests;
    getRequests(Box(x, y, r, t), channels, count, requests);
    for (const auto& q : requests)
        if (auto* in = dynamic_cast<Iop*>(input(q.input, q.copy))) {
            in->validate(true);
            in->request(q.box, q.channels, q.count);
        }
}

void PlanarIop::fetchPlane(ImagePlane& plane) {
    if (!valid()) validate(true);
    if (readFails(*this)) return;
    ImagePlane out(plane.bounds(), plane.channels());
    renderStripe(out);
    ++m_stripes;
    if (abortRequested(*this)) return;
    plane = std::move(out);
}

void PlanarIop::engine(int y, int x, int r, ChannelSet channels, Row& row) {
    if (!valid()) validate(true);
    const Hash h = hash();
    if (!m_rows || h != m_rowsHash || !rowsServe(*m_rows, y, x, r, channels)) {
        KeptRows& kept = keptRows();
        std::shared_ptr<const ImagePlane> shared;
        {
            const std::lock_guard<std::mutex> lock(kept.mutex);
            if (kept.plane && kept.hash == h && rowsServe(*kept.plane, y, x, r, channels)) shared = kept.plane;
        }
        if (!shared) {
            const Box& box = info().box;
            const ChannelSet had = m_rows ? m_rows->channels() : ChannelSet();
            auto plane = std::make_shared<ImagePlane>(
                Box(std::min(x, box.x()), std::min(y, box.y()), std::max(r, box.r()), std::max(y + 1, box.t())),
                had | channels);
            // The plane this operator held goes first, so that a large one is not held twice.
            m_rows.reset();
            fetchPlane(*plane);
            // An aborted fetch renders nothing, or only part, whether the action was aborted before
            // it or during it: kept, that blank plane would stand for the image of every operator of
            // this hash in the actions that follow.
            if (aborted()) return;
            shared = std::move(plane);
            const std::lock_guard<std::mutex> lock(kept.mutex);
            kept.hash = h;
            kept.plane = shared;
        }
        m_rows = std::move(shared);
        m_rowsHash = h;
    }
    for (int c = 1; c < Row::MAX_CHANNELS; ++c) {
        const auto ch = static_cast<Channel>(c);
        if (!channels.contains(ch)) continue;
        float* out = row.writable(ch);
        for (int i = x; i < r; ++i) out[i] = m_rows->at(i, y, ch);
    }
}

void NoIop::_validate(bool forReal) { Iop::_validate(forReal); }

void NoIop::engine(int y, int x, int r, ChannelSet channels, Row& row) {
    if (Iop* in = iopInput(0)) in->engine(y, x, r, channels, row);
}

void NoIop::fetchPlane(ImagePlane& plane) {
    if (Iop* in = iopInput(0)) {
        in->validate(true);
        in->fetchPlane(plane);
    }
}

}  // namespace Image
}  // namespace DD

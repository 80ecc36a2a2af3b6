// A consumer pulling every row of a built texture from the texture node with 200 input frames, at a
// small size (a 64 x 64 texture from 64 x 48 plates), through the host stand-in's session: what the
// host pays per row beyond copying the row out of the kept texture. The texture is built once, before
// timing; each pull is one user action, as a viewer's redraw is. Reported: the time per pull and per
// row.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "DDImage/Iop.h"
#include "DDImage/Row.h"
#include "hostsim/session.h"
#include "plugin/cn/host_compat.h"

namespace {

using namespace DD::Image;
namespace compat = cn::compat;

constexpr int FRAMES = 200;
constexpr int PLATE_WIDTH = 64;
constexpr int PLATE_HEIGHT = 48;
constexpr int TEXTURE_SIZE = 64;

ChannelSet rgba() {
    ChannelSet set;
    for (Channel c : {compat::CHANNEL_RED, compat::CHANNEL_GREEN, compat::CHANNEL_BLUE, compat::CHANNEL_ALPHA})
        set += c;
    return set;
}

struct Scene {
    Scene() {
        hostsim::SessionOptions o;
        o.width = PLATE_WIDTH;
        o.height = PLATE_HEIGHT;
        o.first = 1;
        o.last = FRAMES;
        session = std::make_unique<hostsim::Session>(o);
        hostsim::Session& s = *session;
        s.loadPlugin(ZP_PLUGIN_PATH);
        Node* plate = s.createNode("Constant", {{"color", "0.5 0.25 0.125 1"}});
        Node* place = s.createNode("TransformGeo");
        s.connect(place, 0, s.createNode("Cube"));
        // Moving away over the frames, so that every frame's geometry is its own.
        s.setKnob(place, "translate.z", -5, 1.0);
        s.setKnob(place, "translate.z", -8, static_cast<double>(FRAMES));
        node = s.createNode("Skinweave");
        s.connect(node, 0, plate);
        s.connect(node, 1, place);
        const std::string side = std::to_string(TEXTURE_SIZE);
        s.setKnobText(node, "texture_format", side + " " + side + " 0 0 " + side + " " + side + " 1");
        s.setKnobText(node, "input_frames", "1-" + std::to_string(FRAMES));
        pull();  // builds the texture
    }

    // Every row of the node's image, in one user action; false when the action failed.
    bool pull() {
        hostsim::Session& s = *session;
        return s.act([&] {
            auto* iop = dynamic_cast<Iop*>(s.op(node));
            if (!iop) return;
            iop->validate(true);
            const Box box = iop->info().box;
            rows = box.t() - box.y();
            iop->request(box, rgba(), 1);
            for (int y = box.y(); y < box.t(); ++y) {
                Row row(box.x(), box.r());
                iop->engine(y, box.x(), box.r(), rgba(), row);
                benchmark::DoNotOptimize(row[compat::CHANNEL_RED][box.x()]);
            }
        });
    }

    std::unique_ptr<hostsim::Session> session;
    Node* node = nullptr;
    int rows = 0;
};

Scene& scene() {
    static Scene instance;
    return instance;
}

void BM_SkinweaveRowsOfTwoHundredFrames(benchmark::State& state) {
    Scene& sc = scene();
    for (auto _ : state)
        if (!sc.pull()) state.SkipWithError("pulling the rows failed");
    if (sc.session->logCount('E') != 0) state.SkipWithError(sc.session->lastLog('E').c_str());
    state.counters["rows"] = sc.rows;
    state.counters["per_row"] =
        benchmark::Counter(sc.rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SkinweaveRowsOfTwoHundredFrames)->Unit(benchmark::kMillisecond);

}  // namespace

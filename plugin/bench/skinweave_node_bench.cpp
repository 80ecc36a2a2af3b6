// The texture node at production size, through the host stand-in's session: a 2048 x 2048 texture
// from 10 frames at 1920 x 1080 (float files) of a textured box turning in front of the camera, against
// buildTexture alone on the same frames, cameras and geometry held in memory. Reported per run:
// the node's time, buildTexture's, the host's fetch of the 10 plate frames on its own (the node
// pays it too), the node's time over buildTexture's, the node's added time net of the fetch, and
// the peak memory each adds while it runs (Linux: the peak is reset before each, /proc/self).

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "DDImage/CameraOp.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Iop.h"
#include "DDImage/SourceGeo.h"
#include "geo_processing/texture_reproject.h"
#include "hostsim/session.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/rg/geo_list.h"
#include "rigged_geo/rigged/geo_node.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "synth/box_mesh.h"
#include "synth/image_codecs.h"
#include "utils/progress.h"

namespace {

using namespace DD::Image;
namespace compat = cn::compat;

constexpr int FRAMES = 10;
constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int TEXTURE_SIZE = 2048;
const glm::vec3 BOX_SIZE(1.6f, 1.2f, 0.9f);

class SynthBox : public SourceGeo {
public:
    // A source geometry op that writes the fixed-size box whenever the host asks for geometry.
    explicit SynthBox(Node* node) : SourceGeo(node) {}
    const char* Class() const override { return "BenchSynthBox"; }
    void create_geometry(Scene&, GeometryList& out) override {
        rg::writeGeo(out, synth::makeBoxGeo(BOX_SIZE), cn::compat::REBUILD_PRIMITIVES);
    }
};
Op* buildSynthBox(Node* node) { return new SynthBox(node); }
// Registers the op under "BenchSynthBox", the class name Scene passes to createNode.
const Op::Description SYNTH_BOX("BenchSynthBox", buildSynthBox);

// Returns the kB figure after "Field:" in /proc/self/status, or 0 if the field is absent.
// std::stol skips the leading spaces and stops at " kB".
long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
    return 0;
}
// The peak resident size starts again from the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Frame {
    cv::Mat_<cv::Vec4f> image;  // row 0 the bottom row, as the node reads it
    cn::scene::Mvp mvp;
    rg::Geo geo;
};

// Everything is built once in the constructor: the session and nodes, the plate files, and the
// in-memory copy of each frame.
struct Scene {
    Scene() {
        hostsim::SessionOptions o;
        o.width = WIDTH;
        o.height = HEIGHT;
        o.first = 1;
        o.last = FRAMES;
        session = std::make_unique<hostsim::Session>(o);
        hostsim::Session& s = *session;
        s.loadPlugin(ZP_PLUGIN_PATH);
        Node* synthetic = s.createNode("SyntheticPlate", {{"texture_size", "1024"}});
        Node* box = s.createNode("BenchSynthBox");
        Node* place = s.createNode("TransformGeo");
        s.connect(place, 0, box);
        for (int f = 1; f <= FRAMES; ++f) {
            // Yaw runs from -60 degrees at frame 1 to +60 at frame 10. The plate and the box get
            // identical keys, so the box turns with the plate.
            const double turn = -60.0 + 120.0 * (f - 1) / (FRAMES - 1);
            for (Node* n : {synthetic, place}) {
                s.setKnob(n, "translate.z", -4, f);
                // std::sin takes the frame number as radians, giving an uneven rotate.x wobble of
                // up to about ±20 degrees.
                s.setKnob(n, "rotate.x", 20 * std::sin(f), f);
                s.setKnob(n, "rotate.y", turn, f);
            }
        }
        // The plate is drawn once into float files, so that fetching a frame costs a file read, as
        // for a real plate, rather than a render.
        folder = std::filesystem::temp_directory_path() / ("skinweave_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        for (int f = 1; f <= FRAMES; ++f) {
            const ImagePlane plane = s.imageAt(synthetic, f);
            cv::Mat_<cv::Vec3f> file(HEIGHT, WIDTH);
            for (int y = 0; y < HEIGHT; ++y)
                for (int x = 0; x < WIDTH; ++x)
                    file(HEIGHT - 1 - y, x) =
                        cv::Vec3f(plane.at(x, y, compat::CHANNEL_BLUE), plane.at(x, y, compat::CHANNEL_GREEN),
                                  plane.at(x, y, compat::CHANNEL_RED));
            synth::codecs::imwrite((folder / ("plate_" + std::to_string(f) + ".pfm")).string(), file);
        }
        // # in the pattern stands for the frame number.
        plate = s.createNode(
            "ReadImages",
            {{"file", (folder / "plate_#.pfm").string()}, {"first", "1"}, {"last", std::to_string(FRAMES)}});
        node = s.createNode("Skinweave");
        s.connect(node, 0, plate);
        s.connect(node, 1, place);
        const std::string side = std::to_string(TEXTURE_SIZE);
        s.setKnobText(node, "texture_format", side + " " + side + " 0 0 " + side + " " + side + " 1");
        s.setKnobText(node, "input_frames", "1-" + std::to_string(FRAMES));

        // The same data in memory, as the node reads it.
        for (int f = 1; f <= FRAMES; ++f) {
            Frame frame;
            // Reads the frames back through the plate node, so buildTexture gets the same pixels,
            // after the file round trip, that the node gets.
            const ImagePlane plane = s.imageAt(plate, f);
            frame.image.create(HEIGHT, WIDTH);
            for (int y = 0; y < HEIGHT; ++y)
                for (int x = 0; x < WIDTH; ++x)
                    frame.image(y, x) =
                        cv::Vec4f(plane.at(x, y, compat::CHANNEL_RED), plane.at(x, y, compat::CHANNEL_GREEN),
                                  plane.at(x, y, compat::CHANNEL_BLUE), plane.at(x, y, compat::CHANNEL_ALPHA));
            const GeometryList list = s.geometryAt(place, f);
            rg::RiggedGeo rigged(rg::Geo(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)), std::vector<glm::mat4>(),
                                 true);
            glm::mat4 model(1.0f);
            // Parses with face splitting on and collects the model matrix into model.
            rg::parseGeometryList(list, true, rigged, model);
            frame.geo = rigged.transformed();
            // Cameras come from the host's default camera, with a projection that maps onto the
            // 1920 x 1080 format.
            CameraOp* cam = CameraOp::default_camera();
            cam->validate(true);
            Matrix4 projection;
            CameraOp::to_format(projection, Format(WIDTH, HEIGHT));
            projection = projection * cam->projection();
            frame.mvp.model = model;
            frame.mvp.viewInverse = cn::toGlm(cam->matrixAt(cam->outputContext()));
            frame.mvp.view = glm::inverse(frame.mvp.viewInverse);
            frame.mvp.projection = cn::toGlm(projection);
            frames.push_back(std::move(frame));
        }
    }

    // Removes the plate folder, ignoring errors.
    ~Scene() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::unique_ptr<hostsim::Session> session;
    Node* plate = nullptr;
    Node* node = nullptr;
    std::vector<Frame> frames;
};

// Built on first call and reused by every iteration.
Scene& scene() {
    static Scene instance;
    return instance;
}

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_SkinweaveNodeAgainstBuildTexture(benchmark::State& state) {
    Scene& sc = scene();
    hostsim::Session& s = *sc.session;
    double nodeTime = 0, bareTime = 0, fetchTime = 0;
    long nodePeak = 0, barePeak = 0;
    for (auto _ : state) {
        // Each peak is measured as VmHWM minus the resident size just after the reset, so memory
        // the process already held is not counted.
        resetPeak();
        long base = statusKb("VmRSS");
        auto start = std::chrono::steady_clock::now();
        cv::Mat_<cv::Vec4f> texture;
        utils::NoProgressCallback progress;
        const bool built = texture_reproject::buildTexture(
            FRAMES, TEXTURE_SIZE, TEXTURE_SIZE, 10.0f, 0.0f, true, false, false,
            [&](unsigned long n, cv::Mat_<cv::Vec4f>& image, cn::scene::Mvp& mvp, rg::Geo& geo) {
                // The callback's n is 0-based and is copied out of the cached frames, so
                // buildTexture never touches the host.
                sc.frames[n].image.copyTo(image);
                mvp = sc.frames[n].mvp;
                geo = sc.frames[n].geo;
                return true;
            },
            texture, progress);
        const double bare = seconds(start);
        barePeak = std::max(barePeak, statusKb("VmHWM") - base);
        // The texture is freed before the node's measurement so it does not inflate the node's
        // baseline.
        texture.release();
        if (!built) state.SkipWithError("buildTexture failed");

        resetPeak();
        base = statusKb("VmRSS");
        start = std::chrono::steady_clock::now();
        // Asking for the node's image at frame 1 makes it build its texture.
        const ImagePlane plane = s.imageAt(sc.node, 1);
        const double node = seconds(start);
        nodePeak = std::max(nodePeak, statusKb("VmHWM") - base);
        benchmark::DoNotOptimize(plane.at(TEXTURE_SIZE / 2, TEXTURE_SIZE / 2, compat::CHANNEL_RED));
        if (s.logCount('E') != 0) state.SkipWithError(s.lastLog('E').c_str());

        start = std::chrono::steady_clock::now();
        for (int f = 1; f <= FRAMES; ++f) benchmark::DoNotOptimize(s.imageAt(sc.plate, f).bounds());
        const double fetch = seconds(start);

        // The manual time is the node's alone. buildTexture's and the fetch times are reported
        // through the counters.
        state.SetIterationTime(node);
        nodeTime += node, bareTime += bare, fetchTime += fetch;
    }
    const double n = static_cast<double>(state.iterations());
    // One RGBA float frame is 1920 × 1080 × 16 / 1048576 ≈ 31.6 MB, so ten frames are about 316
    // MB. For example, an added peak of 632 MB reports 2.0.
    const double frameMb = WIDTH * HEIGHT * sizeof(cv::Vec4f) / 1048576.0;
    state.counters["node_s"] = nodeTime / n;
    state.counters["buildTexture_s"] = bareTime / n;
    state.counters["fetch_s"] = fetchTime / n;
    state.counters["time_ratio"] = nodeTime / bareTime;
    // For example, node 5 s, fetch 1 s and buildTexture 3 s give 100 × (5 − 1 − 3) / 3 ≈ 33%.
    state.counters["added_net_of_fetch_pct"] = 100.0 * (nodeTime - fetchTime - bareTime) / bareTime;
    state.counters["node_peak_MB"] = nodePeak / 1024.0;
    state.counters["buildTexture_peak_MB"] = barePeak / 1024.0;
    state.counters["added_peak_in_frames"] = (nodePeak - barePeak) / 1024.0 / (FRAMES * frameMb);
}
BENCHMARK(BM_SkinweaveNodeAgainstBuildTexture)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

}  // namespace

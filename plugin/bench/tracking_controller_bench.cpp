// Host overhead of a track run, against the engine's own run on the same analysis with a plain client
// that only keeps the poses. Each iteration times both; the counters give the time per frame of each
// and their ratio.
//
// BM_TrackRunHostOverhead: 99 frames tracked through the tracker probe's controller in the host
// stand-in (keys written per frame in a change group, the viewer following, progress, the user
// tracks loaded per frame), over exact projections of a box at 320x240.
//
// BM_NodeOverhead/<scene>: tracking_frame_bench's scenes at 1920x1080 driven through the tracker node
// itself, a track run pressed as a user presses it with a viewer on the node that redraws at every
// frame the node moves to, as the host's viewer follows a run. Besides the ratio, the node's time
// per frame is split into what the host measured: key_writes_ms (the node's knob change groups),
// context_moves_ms (its frame moves), redraw_ms (the viewer following them), of which redraw_plate_ms
// is the host showing the plate's frame behind the node (redraw_bare_viewer_ms: what a viewer on the
// plate node alone costs beyond that), and node_rest_ms, the remainder over the engine's own time
// (the node's engine clients: its geometry, camera and keys read per frame).
// node_to_engine_plate_aside leaves the plate's showing out of the node's time: the stand-in renders
// its synthetic plate at every frame, where the host would read the footage.
//   rigid: the textured box of a SyntheticPlate, analysed for real by the node's "analyse", on the
//          object tracker (Solidtrail).
//   head:  the head tracker's scene joins here once its node exists.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>
#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "precalc/loader.h"
#include "probe/tracker_probe.h"
#include "rigged_geo/mesh.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/box_mesh.h"
#include "synth/projected_analysis.h"
#include "tracking/executor.h"

namespace {

constexpr int FIRST = 1;
constexpr int LAST = 100;
constexpr int W = 320;
constexpr int H = 240;

// What the engine needs and nothing more: the probe's camera, the box, the truth at the start.
class PlainClient : public ot::tracking::ExecutorClient {
public:
    explicit PlainClient(const rg::Geo& geo)
        : m_geo(geo), m_holder(rg::RiggedGeo(geo, {}, rg::GeoNode("", glm::mat4(1.0f)), {}, false), glm::mat4(1.0f)) {}
    glm::mat4 viewMatAt(int) override { return cnprobe::trackerProbeView(); }
    glm::mat4 projectionMatAt(int) override {
        return cnprobe::trackerProbeProjection(cnprobe::TRACKER_PROBE_FOCAL, W, H);
    }
    std::vector<bool> fixedDoF() override { return {}; }
    const rg::Geo& transformedGeoAt(int) override { return m_geo; }
    const rg::SceneHolder& sceneHolder() override { return m_holder; }
    ot::tracking::ExecutorArguments initialArgsAt(int frame) override {
        return ot::tracking::ExecutorArguments({math::toEulerAnglesAndTranslation(cnprobe::trackerProbeTruth(frame))},
                                               cnprobe::TRACKER_PROBE_FOCAL, {});
    }
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() override { return nullptr; }
    std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
    bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
    bool shouldContinueTracking(int) override { return true; }
    void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override {
        poses[frame] = math::toMat4(result.transforms.at(0));
    }
    void onTrackedMetricAt(int, float) override {}

    std::map<int, glm::mat4> poses;

private:
    const rg::Geo& m_geo;
    rg::SceneHolder m_holder;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_TrackRunHostOverhead(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zp_tracking_controller_bench";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "clip.precalc").string();
    const rg::Geo geo = synth::makeBoxGeo(glm::vec3(1.0f));
    synth::writeProjectedAnalysis(path, W, H, FIRST, LAST, synth::sampleSurface(geo, 40, 7), [&](int f) {
        return synth::FrameView{&geo, cnprobe::trackerProbeTruth(f), cnprobe::trackerProbeView(),
                                cnprobe::trackerProbeProjection(cnprobe::TRACKER_PROBE_FOCAL, W, H)};
    });

    hostsim::SessionOptions options;
    options.width = W;
    options.height = H;
    options.first = FIRST;
    options.last = LAST;
    hostsim::Session s(options);
    s.loadPlugin(ZP_CN_PROBE_PATH);
    DD::Image::Node* node = s.createNode("CnTrackerProbe");
    s.setKnobText(node, "analysis_file_name", path);
    const auto rt = math::toEulerAnglesAndTranslation(cnprobe::trackerProbeTruth(FIRST));
    const char* axis[] = {"x", "y", "z"};
    for (int c = 0; c < 3; ++c) {
        s.setKnob(node, std::string("rotate.") + axis[c], rt.first[c], FIRST);
        s.setKnob(node, std::string("translate.") + axis[c], rt.second[c], FIRST);
    }
    s.metaKey(node, "meta_keyframes", 0, FIRST);

    const ot::precalc::Loader loader(path);
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, W, H}, {}, false, true, {}, nullptr);
    const double frames = LAST - FIRST;
    double engineTotal = 0;
    double controllerTotal = 0;
    bool engineFirst = true;
    for (auto _ : state) {
        // The two runs take turns going first, so that neither always finds the caches warm.
        double engine = 0;
        double controller = 0;
        bool finished = false;
        bool pressed = false;
        auto runEngine = [&] {
            PlainClient client(geo);
            const auto start = std::chrono::steady_clock::now();
            finished = executor.doTracking(FIRST, LAST + 1, client, false, false).finished;
            engine = seconds(start);
        };
        auto runController = [&] {
            s.act([&] { s.setFrameInAction(FIRST); });
            const auto start = std::chrono::steady_clock::now();
            pressed = s.press(node, "track_to_end");
            controller = seconds(start);
            pressed = pressed && s.frame() == LAST;
            s.undo();
        };
        if (engineFirst) {
            runEngine();
            runController();
        } else {
            runController();
            runEngine();
        }
        engineFirst = !engineFirst;
        if (!finished || !pressed) state.SkipWithError("a run did not finish");
        engineTotal += engine;
        controllerTotal += controller;
        state.SetIterationTime(controller);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_ms_per_frame"] = 1e3 * engineTotal / n / frames;
    state.counters["controller_ms_per_frame"] = 1e3 * controllerTotal / n / frames;
    state.counters["controller_to_engine"] = controllerTotal / engineTotal;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrackRunHostOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// ---- Nodes over tracking_frame_bench's scenes ----

constexpr int NODE_W = 1920;
constexpr int NODE_H = 1080;

// What the engine alone is given: a camera, one rigid geometry and the keyframe's pose.
class RigidClient : public ot::tracking::ExecutorClient {
public:
    RigidClient(const rg::Geo& geo, const glm::mat4& view, const glm::mat4& projection, const glm::mat4& key)
        : m_geo(geo),
          m_holder(rg::RiggedGeo(geo, {}, rg::GeoNode("", glm::mat4(1.0f)), {}, false), glm::mat4(1.0f)),
          m_view(view),
          m_projection(projection),
          m_key(key) {}
    glm::mat4 viewMatAt(int) override { return m_view; }
    glm::mat4 projectionMatAt(int) override { return m_projection; }
    std::vector<bool> fixedDoF() override { return {}; }
    const rg::Geo& transformedGeoAt(int) override { return m_geo; }
    const rg::SceneHolder& sceneHolder() override { return m_holder; }
    ot::tracking::ExecutorArguments initialArgsAt(int) override {
        return ot::tracking::ExecutorArguments({math::toEulerAnglesAndTranslation(m_key)}, m_projection[0][0], {});
    }
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() override { return nullptr; }
    std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
    bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
    bool shouldContinueTracking(int) override { return true; }
    void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override {
        poses[frame] = math::toMat4(result.transforms.at(0));
    }
    void onTrackedMetricAt(int, float) override {}

    std::map<int, glm::mat4> poses;

private:
    const rg::Geo& m_geo;
    rg::SceneHolder m_holder;
    glm::mat4 m_view, m_projection, m_key;
};

// A node in a session over a scene's clip, keyed at the first frame with the truth and analysed,
// ready for "track_to_end"; and the engine's own run over the same analysis.
class NodeScene {
public:
    virtual ~NodeScene() { std::filesystem::remove_all(m_dir); }
    hostsim::Session& session() { return m_session; }
    DD::Image::Node* node() const { return m_node; }
    hostsim::Viewer& viewer() { return *m_viewer; }
    // The node the scene's plate comes from, which draws nothing over it.
    virtual DD::Image::Node* plate() const = 0;
    int first() const { return 1; }
    int last() const { return m_last; }
    std::string analysisPath() const { return (m_dir / "clip.precalc").string(); }
    // The engine's run from the first frame to the last, giving the last frame's pose; false when it
    // did not finish.
    virtual bool runEngine(glm::mat4& last) = 0;
    // How far apart two poses of the scene's object show, in pixels (the mean over its corners).
    virtual double poseDistancePx(const glm::mat4& a, const glm::mat4& b) const = 0;

protected:
    NodeScene(int frames) : m_session(options(frames)), m_last(frames) {
        m_dir = std::filesystem::temp_directory_path() / ("zp_node_overhead_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        m_session.loadPlugin(ZP_PLUGIN_PATH);
    }
    void setNode(DD::Image::Node* node) {
        m_node = node;
        m_session.openPanel(node);
        m_session.select(node);
        m_session.act([&] { m_session.setFrameInAction(first()); });
        m_viewer = &m_session.viewer(node, hostsim::View2D, {NODE_W, NODE_H});
        m_viewer->setView2D(1, 0, 0);
        m_viewer->setFollowsFrameMoves(true);
    }

private:
    static hostsim::SessionOptions options(int frames) {
        hostsim::SessionOptions o;
        o.width = NODE_W;
        o.height = NODE_H;
        o.first = 1;
        o.last = frames;
        return o;
    }

    std::filesystem::path m_dir;
    hostsim::Session m_session;
    int m_last;
    DD::Image::Node* m_node = nullptr;
    hostsim::Viewer* m_viewer = nullptr;
};

// tracking_frame_bench's rigid scene: a box under a 2048 texture at 1920x1080, turning and drifting,
// analysed for real; here on the host's SyntheticPlate through a camera at the origin and tracked by
// the object tracker over the host's Cube.
class RigidNodeScene : public NodeScene {
public:
    explicit RigidNodeScene(int frames) : NodeScene(frames), m_geo(cubeGeo()) {
        hostsim::Session& s = session();
        DD::Image::Node* cam = s.createNode("Camera", {{"focal", "30.72"}, {"haperture", "24.576"}});
        m_plate = s.createNode("SyntheticPlate", {{"texture_size", "2048"}});
        s.connect(m_plate, 0, cam);
        for (int f = 1; f <= frames; ++f) {
            const Motion m = motion(f);
            for (int c = 0; c < 3; ++c) {
                const std::string axis(1, "xyz"[c]);
                s.setKnob(m_plate, "translate." + axis, m.translate[c], f);
                s.setKnob(m_plate, "rotate." + axis, m.rotate[c], f);
            }
        }
        DD::Image::Node* cube = s.createNode("Cube", {{"cube", "-0.8 -0.6 -0.45 0.8 0.6 0.45"}});
        DD::Image::Node* tracker = s.createNode("Solidtrail");
        if (!tracker) throw std::runtime_error("the plug-in offers no Solidtrail node");
        s.connect(tracker, {m_plate, cube, cam});
        setNode(tracker);
        s.setKnobText(tracker, "analysis_file_name", analysisPath());
        if (!s.press(tracker, "analyse") || s.logCount('!') > 0)
            throw std::runtime_error("the analysis failed: " + s.lastLog('!') + s.lastLog('X'));
        // The keyframe: the plate's own pose at frame 1, in the same transform knobs' convention.
        const Motion key = motion(1);
        for (int c = 0; c < 3; ++c) {
            const std::string axis(1, "xyz"[c]);
            s.setKnob(tracker, "translate." + axis, key.translate[c], 1);
            s.setKnob(tracker, "rotate." + axis, key.rotate[c], 1);
        }
        s.metaKey(tracker, "meta_keyframes", 0, 1);
    }

    DD::Image::Node* plate() const override { return m_plate; }

    bool runEngine(glm::mat4& lastPose) override {
        const ot::precalc::Loader loader(analysisPath());
        const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, NODE_W, NODE_H}, {}, false, true,
                                              {}, nullptr);
        const float focal = static_cast<float>(30.72 / 24.576 * NODE_W);
        RigidClient client(m_geo, glm::mat4(1.0f),
                           cn::scene::pixelProjection(focal, 0.5f * NODE_W, 0.5f * NODE_H, 0.1f, 1000.0f), truth(1));
        const bool finished = executor.doTracking(first(), last() + 1, client, false, false).finished;
        lastPose = client.poses[last()];
        return finished;
    }

    double poseDistancePx(const glm::mat4& a, const glm::mat4& b) const override {
        const float focal = static_cast<float>(30.72 / 24.576 * NODE_W);
        double sum = 0;
        for (int c = 0; c < 8; ++c) {
            const glm::vec4 q(CUBE[(c & 1) ? 3 : 0], CUBE[(c & 2) ? 4 : 1], CUBE[(c & 4) ? 5 : 2], 1.0f);
            const glm::vec3 p = glm::vec3(a * q), r = glm::vec3(b * q);
            sum += glm::length(focal * (glm::vec2(p) / -p.z - glm::vec2(r) / -r.z));
        }
        return sum / 8;
    }

private:
    // The box turns about all three axes (degrees) and drifts towards the camera a little every frame.
    struct Motion {
        double translate[3], rotate[3];
    };
    static Motion motion(int frame) {
        const double k = frame - 1;
        return Motion{{0.1 + 0.01 * k, -0.2 + 0.006 * k, -4.5 + 0.02 * k}, {15 + 0.6 * k, 30 - 0.8 * k, 5 + 0.4 * k}};
    }

    // The host Cube's box as it builds it: its eight corners and six quads, wound alike.
    static constexpr float CUBE[6] = {-0.8f, -0.6f, -0.45f, 0.8f, 0.6f, 0.45f};
    static rg::Geo cubeGeo() {
        rg::MeshBuilder builder;
        for (int c : {0, 1, 3, 2, 4, 5, 7, 6})
            builder.addPoint(glm::vec3(CUBE[(c & 1) ? 3 : 0], CUBE[(c & 2) ? 4 : 1], CUBE[(c & 4) ? 5 : 2]));
        const std::uint32_t faces[6][4] = {{4, 5, 6, 7}, {1, 0, 3, 2}, {5, 1, 2, 6},
                                           {0, 4, 7, 3}, {7, 6, 2, 3}, {0, 1, 5, 4}};
        for (const auto& f : faces) builder.addFace(std::array<std::uint32_t, 4>{{f[0], f[1], f[2], f[3]}});
        rg::Geo geo;
        geo.addMesh(builder.mesh());
        return geo;
    }

    glm::mat4 truth(double t) const {
        const DD::Image::Matrix4 m = hostsim::nodes::transformAt(*m_plate, t);
        return glm::make_mat4(m.array());
    }

    rg::Geo m_geo;
    DD::Image::Node* m_plate = nullptr;
};

using NodeSceneMaker = std::unique_ptr<NodeScene> (*)();

std::unique_ptr<NodeScene> rigidNodeScene() { return std::make_unique<RigidNodeScene>(21); }

void BM_NodeOverhead(benchmark::State& state, NodeSceneMaker make) {
    std::unique_ptr<NodeScene> scene;
    try {
        scene = make();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        for (auto _ : state) {
        }
        return;
    }
    hostsim::Session& s = scene->session();
    const double frames = scene->last() - scene->first();
    double engineTotal = 0, nodeTotal = 0, apartPx = 0;
    hostsim::HostTimes split;
    bool engineFirst = true;
    for (auto _ : state) {
        double engine = 0, node = 0;
        bool finished = false, pressed = false;
        glm::mat4 engineLast(1.0f), nodeLast(1.0f);
        auto runEngine = [&] {
            const auto start = std::chrono::steady_clock::now();
            finished = scene->runEngine(engineLast);
            engine = seconds(start);
        };
        auto runNode = [&] {
            s.act([&] { s.setFrameInAction(scene->first()); });
            s.resetHostTimes();
            const auto start = std::chrono::steady_clock::now();
            pressed = s.press(scene->node(), "track_to_end");
            node = seconds(start);
            const hostsim::HostTimes t = s.hostTimes();
            split.keyWrites += t.keyWrites;
            split.contextMoves += t.contextMoves;
            split.redraws += t.redraws;
            split.redrawBackgrounds += t.redrawBackgrounds;
            pressed = pressed && s.frame() == scene->last() && t.redrawsCount >= frames;
            nodeLast = glm::make_mat4(s.geometryAt(scene->node(), scene->last())[0].matrix.array());
            s.undo();
        };
        if (engineFirst) {
            runEngine();
            runNode();
        } else {
            runNode();
            runEngine();
        }
        engineFirst = !engineFirst;
        if (!finished || !pressed) state.SkipWithError("a run did not finish");
        engineTotal += engine;
        nodeTotal += node;
        apartPx = std::max(apartPx, scene->poseDistancePx(engineLast, nodeLast));
        state.SetIterationTime(node);
    }
    // The viewer's own cost at this size, plate aside: a viewer on the plate node, which draws nothing
    // over it, redrawn at every frame.
    hostsim::Viewer& bare = s.viewer(scene->plate(), hostsim::View2D, {NODE_W, NODE_H});
    bare.setView2D(1, 0, 0);
    double bareTotal = 0;
    for (int f = scene->first() + 1; f <= scene->last(); ++f) {
        s.act([&] { s.setFrameInAction(f); });
        const auto start = std::chrono::steady_clock::now();
        bare.redraw();
        bareTotal += seconds(start) - bare.lastBackgroundSeconds();
    }
    state.counters["redraw_bare_viewer_ms"] = 1e3 * bareTotal / frames;
    const double perFrame = 1e3 / static_cast<double>(state.iterations()) / frames;
    state.counters["engine_ms_per_frame"] = engineTotal * perFrame;
    state.counters["node_ms_per_frame"] = nodeTotal * perFrame;
    state.counters["node_to_engine"] = nodeTotal / engineTotal;
    state.counters["key_writes_ms"] = split.keyWrites * perFrame;
    state.counters["context_moves_ms"] = split.contextMoves * perFrame;
    state.counters["redraw_ms"] = split.redraws * perFrame;
    state.counters["redraw_plate_ms"] = split.redrawBackgrounds * perFrame;
    // What the node adds when the host's showing of the plate itself is left out.
    state.counters["node_to_engine_plate_aside"] = (nodeTotal - split.redrawBackgrounds) / engineTotal;
    // Both runs solve the same problem: their last poses agree to within this.
    state.counters["last_pose_apart_px"] = apartPx;
    state.counters["node_rest_ms"] =
        (nodeTotal - engineTotal - split.keyWrites - split.contextMoves - split.redraws) * perFrame;
}
BENCHMARK_CAPTURE(BM_NodeOverhead, rigid, &rigidNodeScene)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
// The head tracker node (Mienwatch) over tracking_frame_bench's head scene: a HeadNodeScene beside
// RigidNodeScene, captured here as BM_NodeOverhead/head.

}  // namespace

// Host overhead of a track run, against the engine's own run on the same analysis with a plain client
// that only keeps the poses (and deforms a head by the last solved expression). Each iteration times
// both, in turns; the counters give the time per frame of each and their ratio.
//
// BM_TrackRunHostOverhead: 99 frames tracked through the tracker probe's controller in the host
// stand-in (keys written per frame in a change group, the viewer following, progress, the user
// tracks loaded per frame), over exact projections of a box at 320x240.
//
// BM_NodeOverhead/<scene>: scenes at 1920x1080 driven through the tracker node itself, a track run
// pressed as a user presses it with a viewer on the node that redraws at every frame the node moves
// to, as the host's viewer follows a run. Besides the ratio, the node's time per frame is split into
// what the host measured: key_writes_ms (the node's knob change groups), context_moves_ms (its frame
// moves), redraw_ms (the viewer following them), of which redraw_plate_ms is the host showing the
// plate's frame behind the node (redraw_bare_viewer_ms: what a viewer on the plate node alone costs
// beyond that), and node_rest_ms, the remainder over the engine's own time (the node's engine
// clients: its geometry, camera and keys read per frame).
// node_to_engine_plate_aside leaves the plate's showing out of the node's time: the stand-in renders
// or reads its plate at every frame, where the host would have the footage cached.
//   rigid: tracking_frame_bench's textured box under a 2048 texture, on the host's SyntheticPlate,
//          analysed for real by the node's "analyse", on the object tracker (Solidtrail).
//   head:  a head built by the head builder (Likener) of the synthetic face data, turning and changing
//          its expression over a plate rendered of it, on the head tracker (Mienwatch) over exact
//          projections of points on the moving head; its keyframe holds the pose and the expression.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>
#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "face_core/model/face_model.h"
#include "face_core/model/face_model_version.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "plugin/cn/matrix_conversion.h"
#include "precalc/loader.h"
#include "probe/tracker_probe.h"
#include "rigged_geo/mesh.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/box_mesh.h"
#include "synth/face_data.h"
#include "synth/head_builder_scene.h"
#include "synth/image_codecs.h"
#include "synth/projected_analysis.h"
#include "tracking/executor.h"
#include "tracking/solvers/face/solver_face_model.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// What the engine alone is given of a scene: a camera, the object at rest, and the keyframe's pose and,
// for a head, its model and the keyframe's expression.
struct EngineInput {
    rg::Geo geo;
    glm::mat4 view{1.0f}, projection{1.0f}, key{1.0f};
    std::shared_ptr<mw::solver::SolverFaceModelI> face;
    std::vector<double> expression;
};

// The engine's client with nothing of the host: it keeps the solved poses, and deforms a head by the
// last solved expression.
class PlainClient : public ot::tracking::ExecutorClient {
public:
    explicit PlainClient(const EngineInput& in)
        : m_in(in),
          m_holder(rg::RiggedGeo(in.geo, {}, rg::GeoNode("", glm::mat4(1.0f)), {}, false), glm::mat4(1.0f)),
          m_args(in.expression) {}
    glm::mat4 viewMatAt(int) override { return m_in.view; }
    glm::mat4 projectionMatAt(int) override { return m_in.projection; }
    std::vector<bool> fixedDoF() override { return {}; }
    const rg::Geo& transformedGeoAt(int) override {
        if (!m_in.face) return m_in.geo;
        m_deformed = m_in.geo;
        m_in.face->mods().model.apply(m_args, m_deformed);
        return m_deformed;
    }
    const rg::SceneHolder& sceneHolder() override { return m_holder; }
    // Only the run's first frame is asked for: no run here ends at a keyframe.
    ot::tracking::ExecutorArguments initialArgsAt(int) override {
        return ot::tracking::ExecutorArguments({math::toEulerAnglesAndTranslation(m_in.key)}, m_in.projection[0][0],
                                               m_args);
    }
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() override { return m_in.face; }
    std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
    bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
    bool shouldContinueTracking(int) override { return true; }
    void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override {
        poses[frame] = math::toMat4(result.transforms.at(0));
        if (m_in.face) m_args = result.faceArgs;
    }
    void onTrackedMetricAt(int, float) override {}

    std::map<int, glm::mat4> poses;

private:
    const EngineInput& m_in;
    rg::SceneHolder m_holder;
    std::vector<double> m_args;
    rg::Geo m_deformed;
};

// A node in a session over a scene's clip, keyed at the first frame with the truth and analysed,
// ready for "track_to_end"; and the engine's own run over the same analysis.
class NodeScene {
public:
    virtual ~NodeScene() { std::filesystem::remove_all(m_dir); }
    hostsim::Session& session() { return m_session; }
    DD::Image::Node* node() const { return m_node; }
    // The node the scene's plate comes from, which draws nothing over it; none without a viewer.
    DD::Image::Node* plate() const { return m_plate; }
    int first() const { return 1; }
    int last() const { return m_last; }
    int width() const { return m_session.options().width; }
    int height() const { return m_session.options().height; }
    std::string analysisPath() const { return (m_dir / "clip.precalc").string(); }

    // The engine's run from the first frame to the last, the analysis opened as the node opens it;
    // lastPose is the last frame's pose. False when it did not finish.
    bool runEngine(glm::mat4& lastPose) const {
        const ot::precalc::Loader loader(analysisPath());
        const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, width(), height()}, {}, false,
                                              true, {}, nullptr);
        PlainClient client(m_engine);
        const bool finished = executor.doTracking(first(), last() + 1, client, false, false).finished;
        lastPose = client.poses[last()];
        return finished;
    }
    // The node's run, pressed as a user presses it at the first frame, with the host's times reset
    // before; the caller undoes it. False when it did not reach the last frame.
    bool pressTrackRun(double& elapsed) {
        m_session.act([&] { m_session.setFrameInAction(first()); });
        m_session.resetHostTimes();
        const auto start = std::chrono::steady_clock::now();
        const bool pressed = m_session.press(m_node, "track_to_end");
        elapsed = seconds(start);
        return pressed && m_session.frame() == last();
    }

    // How far apart two poses of the object show, in pixels: the mean over the corners of its box.
    double poseDistancePx(const glm::mat4& a, const glm::mat4& b) const {
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (auto p = m_engine.geo.pBegin(); p != m_engine.geo.pEnd(); ++p) {
            const glm::vec3 q((*p)[0], (*p)[1], (*p)[2]);
            lo = glm::min(lo, q);
            hi = glm::max(hi, q);
        }
        const glm::mat4 camera = m_engine.projection * m_engine.view;
        auto pixel = [&](const glm::mat4& pose, const glm::vec3& q) {
            const glm::vec4 c = camera * pose * glm::vec4(q, 1.0f);
            return glm::vec2(c) / c.w;
        };
        double sum = 0;
        for (int c = 0; c < 8; ++c) {
            const glm::vec3 q((c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z);
            sum += glm::length(pixel(a, q) - pixel(b, q));
        }
        return sum / 8;
    }

protected:
    NodeScene(const char* plugin, int width, int height, int frames)
        : m_dir(std::filesystem::temp_directory_path() /
                ("zp_tracking_controller_bench_" + std::to_string(::getpid()))),
          m_session(options(width, height, frames)),
          m_last(frames) {
        std::filesystem::create_directories(m_dir);
        m_session.loadPlugin(plugin);
    }
    const std::filesystem::path& dir() const { return m_dir; }
    EngineInput& engine() { return m_engine; }

    // The node the runs press; with a plate, its panel open, selected, and a viewer on it at 1:1
    // that follows the node's frame moves.
    void setNode(DD::Image::Node* node, DD::Image::Node* plate) {
        m_node = node;
        m_plate = plate;
        m_session.act([&] { m_session.setFrameInAction(first()); });
        if (!plate) return;
        m_session.openPanel(node);
        m_session.select(node);
        hostsim::Viewer& viewer = m_session.viewer(node, hostsim::View2D, {width(), height()});
        viewer.setView2D(1, 0, 0);
        viewer.setFollowsFrameMoves(true);
    }
    // The engine's keyframe pose keyed on the node at the first frame, its rotation in the unit of the
    // node's "rotate" knob (degrees, or radians); `more` keys what else the node holds there before the
    // keyframe is set.
    void keyFirstFrame(bool degrees, const std::function<void()>& more = {}) {
        const auto rt = math::toEulerAnglesAndTranslation(m_engine.key);
        for (int c = 0; c < 3; ++c) {
            const std::string axis(1, "xyz"[c]);
            m_session.setKnob(m_node, "rotate." + axis, degrees ? glm::degrees(rt.first[c]) : rt.first[c], first());
            m_session.setKnob(m_node, "translate." + axis, rt.second[c], first());
        }
        if (more) more();
        m_session.metaKey(m_node, "meta_keyframes", 0, first());
    }

private:
    static hostsim::SessionOptions options(int width, int height, int frames) {
        hostsim::SessionOptions o;
        o.width = width;
        o.height = height;
        o.first = 1;
        o.last = frames;
        return o;
    }

    std::filesystem::path m_dir;
    hostsim::Session m_session;
    int m_last;
    EngineInput m_engine;
    DD::Image::Node* m_node = nullptr;
    DD::Image::Node* m_plate = nullptr;
};

// Runs the engine and the node in turns, so that neither always finds the caches warm: each
// returns whether its run finished and sets its seconds, and an iteration's time is the node's.
struct RunTotals {
    double engine = 0, node = 0;
};
template <class RunEngine, class RunNode>
RunTotals timeInTurns(benchmark::State& state, RunEngine&& runEngine, RunNode&& runNode) {
    RunTotals totals;
    bool engineFirst = true;
    for (auto _ : state) {
        double engine = 0, node = 0;
        bool engineDone = false, nodeDone = false;
        if (engineFirst) {
            engineDone = runEngine(engine);
            nodeDone = runNode(node);
        } else {
            nodeDone = runNode(node);
            engineDone = runEngine(engine);
        }
        engineFirst = !engineFirst;
        if (!engineDone || !nodeDone) state.SkipWithError("a run did not finish");
        totals.engine += engine;
        totals.node += node;
        state.SetIterationTime(node);
    }
    return totals;
}

// ---- The tracker probe's controller ----

constexpr int PROBE_W = 320;
constexpr int PROBE_H = 240;

// The probe over a box moving at its truth, keyed with the truth at the first frame.
class ProbeScene : public NodeScene {
public:
    explicit ProbeScene(int frames) : NodeScene(ZP_CN_PROBE_PATH, PROBE_W, PROBE_H, frames) {
        EngineInput& in = engine();
        in.geo = synth::makeBoxGeo(glm::vec3(1.0f));
        in.view = cnprobe::trackerProbeView();
        in.projection = cnprobe::trackerProbeProjection(cnprobe::TRACKER_PROBE_FOCAL, PROBE_W, PROBE_H);
        in.key = cnprobe::trackerProbeTruth(first());
        synth::writeProjectedAnalysis(
            analysisPath(), PROBE_W, PROBE_H, first(), last(), synth::sampleSurface(in.geo, 40, 7), [&](int f) {
                return synth::FrameView{&in.geo, cnprobe::trackerProbeTruth(f), in.view, in.projection};
            });
        hostsim::Session& s = session();
        setNode(s.createNode("CnTrackerProbe"), nullptr);
        s.setKnobText(node(), "analysis_file_name", analysisPath());
        keyFirstFrame(false);
    }
};

void BM_TrackRunHostOverhead(benchmark::State& state) {
    ProbeScene scene(100);
    glm::mat4 lastPose;
    const RunTotals totals = timeInTurns(
        state,
        [&](double& engine) {
            const auto start = std::chrono::steady_clock::now();
            const bool finished = scene.runEngine(lastPose);
            engine = seconds(start);
            return finished;
        },
        [&](double& controller) {
            const bool pressed = scene.pressTrackRun(controller);
            scene.session().undo();
            return pressed;
        });
    const double perFrame = 1e3 / static_cast<double>(state.iterations()) / (scene.last() - scene.first());
    state.counters["engine_ms_per_frame"] = totals.engine * perFrame;
    state.counters["controller_ms_per_frame"] = totals.node * perFrame;
    state.counters["controller_to_engine"] = totals.node / totals.engine;
}
BENCHMARK(BM_TrackRunHostOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// ---- Nodes at 1920x1080 ----

constexpr int NODE_W = 1920;
constexpr int NODE_H = 1080;
// 30.72 mm on a 24.576 mm back, 1920 pixels wide.
constexpr float NODE_FOCAL_PX = 30.72f / 24.576f * NODE_W;

// tracking_frame_bench's rigid scene: a box under a 2048 texture at 1920x1080, turning and drifting,
// analysed for real; here on the host's SyntheticPlate through a camera at the origin and tracked by
// the object tracker over the host's Cube.
class RigidNodeScene : public NodeScene {
public:
    explicit RigidNodeScene(int frames) : NodeScene(ZP_PLUGIN_PATH, NODE_W, NODE_H, frames) {
        hostsim::Session& s = session();
        DD::Image::Node* cam = s.createNode("Camera", {{"focal", "30.72"}, {"haperture", "24.576"}});
        DD::Image::Node* plate = s.createNode("SyntheticPlate", {{"texture_size", "2048"}});
        s.connect(plate, 0, cam);
        for (int f = 1; f <= frames; ++f) {
            const Motion m = motion(f);
            for (int c = 0; c < 3; ++c) {
                const std::string axis(1, "xyz"[c]);
                s.setKnob(plate, "translate." + axis, m.translate[c], f);
                s.setKnob(plate, "rotate." + axis, m.rotate[c], f);
            }
        }
        DD::Image::Node* cube = s.createNode("Cube", {{"cube", "-0.8 -0.6 -0.45 0.8 0.6 0.45"}});
        DD::Image::Node* tracker = s.createNode("Solidtrail");
        if (!tracker) throw std::runtime_error("the plug-in offers no Solidtrail node");
        s.connect(tracker, {plate, cube, cam});
        setNode(tracker, plate);
        s.setKnobText(tracker, "analysis_file_name", analysisPath());
        if (!s.press(tracker, "analyse") || s.logCount('!') > 0)
            throw std::runtime_error("the analysis failed: " + s.lastLog('!') + s.lastLog('X'));
        // The keyframe: the plate's own pose at frame 1, in the same transform knobs' convention.
        EngineInput& in = engine();
        in.geo = cubeGeo();
        in.projection = cn::scene::pixelProjection(NODE_FOCAL_PX, 0.5f * NODE_W, 0.5f * NODE_H, 0.1f, 1000.0f);
        in.key = cn::toGlm(hostsim::nodes::transformAt(*plate, first()));
        keyFirstFrame(true);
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
    static rg::Geo cubeGeo() {
        constexpr float CUBE[6] = {-0.8f, -0.6f, -0.45f, 0.8f, 0.6f, 0.45f};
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
};

// The head model the engine is given: the face model's expressions over the built head, blinking on.
class PlainFaceModel : public mw::solver::SolverFaceModelI {
public:
    PlainFaceModel(const mw::FaceModel& model, const rg::Geo& head) : m_model(model), m_head(head) {}
    const mw::ModsData& mods() const override { return m_model.emotionsMods(); }
    const rg::Geo& modelGeometry() const override { return m_head; }
    double residualsWeightScaleAt(double) const override { return 1.0 / 600.0; }
    bool blinkingEnabled() const override { return true; }

private:
    mw::FaceModel m_model;
    const rg::Geo& m_head;
};

// The built head (the head builder's neutral head, untransformed) turning by 20 degrees and nodding a
// little while its mouth opens and its smile fades, at a distance of 2.7 heads; the plate rendered of
// it is read from image files, as footage is.
class HeadNodeScene : public NodeScene {
public:
    explicit HeadNodeScene(int frames) : NodeScene(ZP_PLUGIN_PATH, NODE_W, NODE_H, frames), m_model(faceModel(dir())) {
        EngineInput& in = engine();
        in.geo = m_model.geo();
        in.projection = cn::scene::pixelProjection(NODE_FOCAL_PX, 0.5f * NODE_W, 0.5f * NODE_H, 0.1f, 1000.0f);
        in.face = std::make_shared<PlainFaceModel>(m_model, in.geo);
        makeClip();
        in.key = m_poses[0];
        in.expression = m_expressions[0];
        std::vector<rg::Geo> heads;
        synth::HeadPlateRenderer renderer(in.geo, NODE_FOCAL_PX, NODE_W, NODE_H);
        for (int f = first(); f <= last(); ++f) {
            heads.push_back(in.geo);
            m_model.emotionsMods().model.apply(m_expressions[f - first()], heads.back());
            if (!synth::codecs::imwrite((dir() / ("plate_" + std::to_string(f) + ".png")).string(),
                                        renderer.render(heads.back(), m_poses[f - first()])))
                throw std::runtime_error("the plate could not be written");
        }
        synth::writeProjectedAnalysis(
            analysisPath(), NODE_W, NODE_H, first(), last(), synth::sampleSurface(in.geo, 1, 7), [&](int f) {
                return synth::FrameView{&heads[f - first()], m_poses[f - first()], in.view, in.projection};
            });

        hostsim::Session& s = session();
        DD::Image::Node* cam = s.createNode("Camera", {{"focal", "30.72"}, {"haperture", "24.576"}});
        DD::Image::Node* plate = s.createNode("ReadImages", {{"file", (dir() / "plate_#.png").string()},
                                                             {"first", std::to_string(first())},
                                                             {"last", std::to_string(last())}});
        DD::Image::Node* lk = s.createNode("Likener");
        DD::Image::Node* tracker = s.createNode("Mienwatch");
        if (!lk || !tracker) throw std::runtime_error("the plug-in offers no Likener or Mienwatch node");
        s.connect(tracker, {plate, lk, cam});
        setNode(tracker, plate);
        s.setKnobText(tracker, "analysis_file_name", analysisPath());
        keyFirstFrame(true, [&] {
            mw::tm::ModelArgsAnimatedStorage keyed(in.expression.size(), mw::LATEST_FACE_VERSION.id);
            keyed.setModelArgsAt(first(), in.expression);
            s.setKnobText(tracker, "ModelEmotionsStorageKnob", keyed.serialize());
        });
    }

private:
    // The synthetic face data, written under dir and found there.
    static mw::FaceModel faceModel(const std::filesystem::path& dir) {
        synth::writeFaceData((dir / "face_data").string(), 1);
        if (::setenv("ZANTROPE_DATA_PATH", dir.c_str(), 1) != 0)
            throw std::runtime_error("ZANTROPE_DATA_PATH cannot be set");
        return mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath());
    }

    void makeClip() {
        const rg::Geo& head = engine().geo;
        float minY = 1e30f, maxY = -1e30f;
        for (auto p = head.pBegin(); p != head.pEnd(); ++p)
            minY = std::min(minY, (*p).y), maxY = std::max(maxY, (*p).y);
        const float height = maxY - minY;
        const std::size_t n = m_model.emotionsMods().model.argsCount();
        for (int f = first(); f <= last(); ++f) {
            const float k = static_cast<float>(f - first()) / static_cast<float>(last() - first());
            m_poses.push_back(glm::translate(glm::mat4(1.0f), glm::vec3(0.02f * height * k, 0.0f, -2.7f * height)) *
                              glm::rotate(glm::mat4(1.0f), glm::radians(10.0f - 20.0f * k), glm::vec3(0, 1, 0)) *
                              glm::rotate(glm::mat4(1.0f), glm::radians(4.0f * k), glm::vec3(1, 0, 0)));
            std::vector<double> e(n, 0.0);
            e[0] = 0.4 * k;
            if (n > 3) e[1] = 0.3 - 0.3 * k;
            m_expressions.push_back(e);
        }
    }

    mw::FaceModel m_model;
    std::vector<glm::mat4> m_poses;
    std::vector<std::vector<double>> m_expressions;
};

using NodeSceneMaker = std::unique_ptr<NodeScene> (*)();

std::unique_ptr<NodeScene> rigidNodeScene() { return std::make_unique<RigidNodeScene>(21); }
std::unique_ptr<NodeScene> headNodeScene() { return std::make_unique<HeadNodeScene>(21); }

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
    double apartPx = 0;
    glm::mat4 engineLast(1.0f);
    hostsim::HostTimes split;
    const RunTotals totals = timeInTurns(
        state,
        [&](double& engine) {
            const auto start = std::chrono::steady_clock::now();
            const bool finished = scene->runEngine(engineLast);
            engine = seconds(start);
            return finished;
        },
        [&](double& node) {
            bool pressed = scene->pressTrackRun(node);
            const hostsim::HostTimes t = s.hostTimes();
            split.keyWrites += t.keyWrites;
            split.contextMoves += t.contextMoves;
            split.redraws += t.redraws;
            split.redrawBackgrounds += t.redrawBackgrounds;
            pressed = pressed && t.redrawsCount >= frames;
            // Both runs solve the same problem: their last poses agree to within this. The engine's
            // run, first in the first iteration, gives the same pose in every iteration.
            const glm::mat4 nodeLast = cn::toGlm(s.geometryAt(scene->node(), scene->last())[0].matrix);
            apartPx = std::max(apartPx, scene->poseDistancePx(engineLast, nodeLast));
            s.undo();
            return pressed;
        });
    // The viewer's own cost at this size, plate aside: a viewer on the plate node, which draws nothing
    // over it, redrawn at every frame.
    hostsim::Viewer& bare = s.viewer(scene->plate(), hostsim::View2D, {scene->width(), scene->height()});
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
    state.counters["engine_ms_per_frame"] = totals.engine * perFrame;
    state.counters["node_ms_per_frame"] = totals.node * perFrame;
    state.counters["node_to_engine"] = totals.node / totals.engine;
    state.counters["key_writes_ms"] = split.keyWrites * perFrame;
    state.counters["context_moves_ms"] = split.contextMoves * perFrame;
    state.counters["redraw_ms"] = split.redraws * perFrame;
    state.counters["redraw_plate_ms"] = split.redrawBackgrounds * perFrame;
    // What the node adds when the host's showing of the plate itself is left out.
    state.counters["node_to_engine_plate_aside"] = (totals.node - split.redrawBackgrounds) / totals.engine;
    state.counters["last_pose_apart_px"] = apartPx;
    state.counters["node_rest_ms"] =
        (totals.node - totals.engine - split.keyWrites - split.contextMoves - split.redraws) * perFrame;
}
BENCHMARK_CAPTURE(BM_NodeOverhead, rigid, &rigidNodeScene)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK_CAPTURE(BM_NodeOverhead, head, &headNodeScene)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

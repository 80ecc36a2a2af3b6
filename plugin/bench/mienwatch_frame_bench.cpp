// The head tracker's host overhead per tracked frame: a track run of a built head turning and
// changing its expression, pressed on the Mienwatch node in the host stand-in (pose and expression
// keys written per frame in a change group, the viewer following, progress, the head deformed from
// the node's keys), against the engine's own run on the same analysis with a plain client that keeps
// the solved pose and expression in memory. Each iteration times both; the counters give the time per
// frame of each and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "face_core/model/face_model.h"
#include "face_core/model/face_model_version.h"
#include "hostsim/session.h"
#include "math/geometry.h"
#include "precalc/loader.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/face_data.h"
#include "synth/projected_analysis.h"
#include "tracking/executor.h"
#include "tracking/solvers/face/solver_face_model.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace {

// The clip covers frames FIRST to LAST inclusive, 40 frames, and Clip vectors index them as f -
// FIRST.
constexpr int FIRST = 1;
constexpr int LAST = 40;
constexpr int W = 320;
constexpr int H = 240;
constexpr float FOCAL_PX = 400;  // 30.72 mm on a 24.576 mm back, 320 pixels wide

// Pixel projection with the principal point at the image centre (160, 120). The analysis file and
// PlainClient both use it, so the engine solves against the same camera that drew the synthetic
// analysis.
glm::mat4 projection() { return cn::scene::pixelProjection(FOCAL_PX, W / 2.0f, H / 2.0f, 0.1f, 10000.0f); }

// Ground truth per frame. poses and expressions hold one entry for each frame from FIRST to LAST.
// head is the undeformed model geometry they apply to.
struct Clip {
    rg::Geo head;
    std::vector<glm::mat4> poses;
    std::vector<std::vector<double>> expressions;
};

// Sizes the motion from the head's own height. The head sits 2.7 heights in front of the camera
// and drifts up to 0.02 heights sideways. It yaws from +10 to -10 degrees and pitches from 0 to 4
// degrees. The model needs at least one expression argument, because e[0] is always written.
Clip makeClip(const mw::FaceModel& model) {
    Clip clip;
    clip.head = model.geo();
    float minY = 1e30f, maxY = -1e30f;
    for (auto p = clip.head.pBegin(); p != clip.head.pEnd(); ++p)
        minY = std::min(minY, (*p).y), maxY = std::max(maxY, (*p).y);
    const float height = maxY - minY;
    const std::size_t n = model.emotionsMods().model.argsCount();
    for (int f = FIRST; f <= LAST; ++f) {
        // k runs from 0 at FIRST to 1 at LAST. For example, frame 20 gives 19 / 39 ≈ 0.487, a yaw
        // of about 0.26 degrees and e[0] ≈ 0.195.
        const float k = static_cast<float>(f - FIRST) / (LAST - FIRST);
        const glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(0.02f * height * k, 0.0f, -2.7f * height)) *
                            glm::rotate(glm::mat4(1.0f), glm::radians(10.0f - 20.0f * k), glm::vec3(0, 1, 0)) *
                            glm::rotate(glm::mat4(1.0f), glm::radians(4.0f * k), glm::vec3(1, 0, 0));
        clip.poses.push_back(m);
        std::vector<double> e(n, 0.0);
        e[0] = 0.4 * k;
        // The second argument is animated, from 0.3 down to 0, only when the model has more than
        // three arguments.
        if (n > 3) e[1] = 0.3 - 0.3 * k;
        clip.expressions.push_back(e);
    }
    return clip;
}

// Solver view of the face model. It holds references only, so the model and head must outlive it.
// The residual weight is the same 1/600 whatever the argument.
class PlainFaceModel : public mw::solver::SolverFaceModelI {
public:
    PlainFaceModel(const mw::FaceModel& model, const rg::Geo& head) : m_model(model), m_head(head) {}
    const mw::ModsData& mods() const override { return m_model.emotionsMods(); }
    const rg::Geo& modelGeometry() const override { return m_head; }
    double residualsWeightScaleAt(double) const override { return 1.0 / 600.0; }
    bool blinkingEnabled() const override { return true; }

private:
    const mw::FaceModel& m_model;
    const rg::Geo& m_head;
};

// What the engine needs and nothing more: the camera, the head deformed by the last solved
// expression, the truth at the start.
class PlainClient : public ot::tracking::ExecutorClient {
public:
    // m_args starts at the first frame's true expression. The scene holder wraps the rest head
    // with no bones and an identity root.
    PlainClient(const mw::FaceModel& model, const Clip& clip)
        : m_model(model),
          m_clip(clip),
          m_face(std::make_shared<PlainFaceModel>(model, clip.head)),
          m_holder(rg::RiggedGeo(clip.head, {}, rg::GeoNode("", glm::mat4(1.0f)), {}, false), glm::mat4(1.0f)),
          m_args(clip.expressions[0]) {}
    glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
    glm::mat4 projectionMatAt(int) override { return projection(); }
    std::vector<bool> fixedDoF() override { return {}; }
    // Ignores the frame. It rebuilds from the rest head with whatever m_args holds, so after the
    // first frame the engine sees the last solved expression.
    const rg::Geo& transformedGeoAt(int) override {
        m_deformed = m_clip.head;
        m_model.emotionsMods().model.apply(m_args, m_deformed);
        return m_deformed;
    }
    const rg::SceneHolder& sceneHolder() override { return m_holder; }
    // The pose seed is always the true pose of that frame, not the last solved one. A frame
    // outside FIRST..LAST would index past poses.
    ot::tracking::ExecutorArguments initialArgsAt(int frame) override {
        return ot::tracking::ExecutorArguments({math::toEulerAnglesAndTranslation(m_clip.poses[frame - FIRST])},
                                               FOCAL_PX, m_args);
    }
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() override { return m_face; }
    std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
    bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
    bool shouldContinueTracking(int) override { return true; }
    // Stores the solved args so the next transformedGeoAt and initialArgsAt start from them.
    void onTrackedResultAt(int, const ot::tracking::ExecutorResult& result) override {
        poses.push_back(math::toMat4(result.transforms.at(0)));
        m_args = result.faceArgs;
    }
    void onTrackedMetricAt(int, float) override {}

    std::vector<glm::mat4> poses;

private:
    const mw::FaceModel& m_model;
    const Clip& m_clip;
    std::shared_ptr<PlainFaceModel> m_face;
    rg::SceneHolder m_holder;
    std::vector<double> m_args;
    rg::Geo m_deformed;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_HeadTrackRunNodeOverhead(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zp_mienwatch_frame_bench";
    std::filesystem::create_directories(dir);
    synth::writeFaceData((dir / "face_data").string(), 1);
    // The face data and the variable pointing at its folder are both set before the face model is
    // loaded below.
    setenv("ZANTROPE_DATA_PATH", dir.c_str(), 1);
    const mw::FaceModel model = mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath());
    const Clip clip = makeClip(model);
    const std::string path = (dir / "clip.precalc").string();
    {
        // The deformed heads live only for this block. The lambda reads heads[f - FIRST] while the
        // analysis is written.
        std::vector<rg::Geo> heads;
        for (int f = FIRST; f <= LAST; ++f) {
            heads.push_back(clip.head);
            model.emotionsMods().model.apply(clip.expressions[f - FIRST], heads.back());
        }
        synth::writeProjectedAnalysis(path, W, H, FIRST, LAST, synth::sampleSurface(clip.head, 1, 7), [&](int f) {
            return synth::FrameView{&heads[f - FIRST], clip.poses[f - FIRST], glm::mat4(1.0f), projection()};
        });
    }

    hostsim::SessionOptions options;
    options.width = W;
    options.height = H;
    options.first = FIRST;
    options.last = LAST;
    hostsim::Session s(options);
    s.loadPlugin(ZP_PLUGIN_PATH);
    // These knobs describe the same camera as FOCAL_PX: 30.72 / 24.576 × 320 = 400 pixels.
    DD::Image::Node* cam = s.createNode("Camera", {{"focal", "30.72"}, {"haperture", "24.576"}});
    DD::Image::Node* lk = s.createNode("Likener");
    DD::Image::Node* node = s.createNode("Mienwatch");
    s.connect(node, 1, lk);
    s.connect(node, 2, cam);
    s.openPanel(node);
    s.select(node);
    s.setKnobText(node, "analysis_file_name", path);
    // Keys the true first-frame pose on the node, with rotation converted from radians to degrees.
    // This matches what PlainClient seeds at FIRST.
    const auto rt = math::toEulerAnglesAndTranslation(clip.poses[0]);
    const char* axis[] = {"x", "y", "z"};
    for (int c = 0; c < 3; ++c) {
        s.setKnob(node, std::string("rotate.") + axis[c], glm::degrees(rt.first[c]), FIRST);
        s.setKnob(node, std::string("translate.") + axis[c], rt.second[c], FIRST);
    }
    // Keys the first frame's true expression through the serialized storage knob, sized to the
    // model's argument count.
    mw::tm::ModelArgsAnimatedStorage keyed(clip.expressions[0].size(), mw::LATEST_FACE_VERSION.id);
    keyed.setModelArgsAt(FIRST, clip.expressions[0]);
    s.setKnobText(node, "ModelEmotionsStorageKnob", keyed.serialize());
    s.metaKey(node, "meta_keyframes", 0, FIRST);

    // The loader and executor are built once. Each engine run gets a fresh PlainClient, so its
    // state starts again from the truth.
    const ot::precalc::Loader loader(path);
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, W, H}, {}, false, true, {}, nullptr);
    const double frames = LAST - FIRST;
    double engineTotal = 0;
    double nodeTotal = 0;
    bool engineFirst = true;
    for (auto _ : state) {
        // The two runs take turns going first, so that neither always finds the caches warm.
        double engine = 0;
        double viaNode = 0;
        bool finished = false;
        bool pressed = false;
        auto runEngine = [&] {
            PlainClient client(model, clip);
            const auto start = std::chrono::steady_clock::now();
            finished = executor.doTracking(FIRST, LAST + 1, client, false, false).finished;
            engine = seconds(start);
        };
        auto runNode = [&] {
            // Each node run starts its track from FIRST.
            s.act([&] { s.setFrameInAction(FIRST); });
            const auto start = std::chrono::steady_clock::now();
            pressed = s.press(node, "track_to_end");
            viaNode = seconds(start);
            // The node run counts as finished only if the press succeeded and the current frame
            // ended on LAST.
            pressed = pressed && s.frame() == LAST;
            // Undoes the track's change group, so the next iteration starts from the same keys.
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
        nodeTotal += viaNode;
        // Only the node's run is the reported iteration time. The engine's time reaches the output
        // only through the counters below.
        state.SetIterationTime(viaNode);
    }
    // Per-frame averages. For example, a node total of 7.8 s over 4 iterations and 39 gives 1e3 ×
    // 7.8 / 4 / 39 = 50 ms.
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_ms_per_frame"] = 1e3 * engineTotal / n / frames;
    state.counters["node_ms_per_frame"] = 1e3 * nodeTotal / n / frames;
    state.counters["node_to_engine"] = nodeTotal / engineTotal;
    std::filesystem::remove_all(dir);
}
// Four iterations, so each run goes first twice.
BENCHMARK(BM_HeadTrackRunNodeOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

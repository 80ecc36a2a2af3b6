// Host overhead of a track run: 99 frames tracked through the tracker probe's controller in the host
// stand-in (keys written per frame in a change group, the viewer following, progress, the user
// tracks loaded per frame) against the engine's own run on the same analysis with a plain client
// that only keeps the poses. Each iteration times both; the counters give the time per frame of each
// and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "hostsim/session.h"
#include "precalc/loader.h"
#include "probe/tracker_probe.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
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

}  // namespace

// The magic keyframe on 1920x1080 plates with five keyframes, pressed through the pin node in the host
// stand-in: the first press (every record computed), the second (every record in memory) and a press
// in a new session on the same disk cache. The peer is the detector's own run on the current frame
// with every keyframe record, the mesh and the frame's image already in memory; the counter
// "second_over_detector" is the second press over that run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "DDImage/GeometryList.h"
#include "edges/edge_keyframe.h"
#include "edges/edge_mesh.h"
#include "features/detector.h"
#include "features/feature_calculator.h"
#include "magic_key_scene.h"
#include "plugin/rg/geo_list.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/scene/mvp.h"
#include "utils/progress.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int W = 1920;
constexpr int H = 1080;
constexpr double LAST = 50;
constexpr double CURRENT = 25;  // where the box bends off its path
const std::vector<double> KEYFRAMES = {1, 12, 20, 32, 45};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Everything in memory: the detector's own work on the current frame.
class MemoryClient final : public features::DetectionClient {
public:
    cv::Mat_<cv::Vec<float, 3> > loadImageAt(double t) override { return images.at(t); }
    cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override { return cv::Mat_<unsigned char>(); }
    edges::KeyFrameData loadFrameEdgeDataAt(double t) override { return edgeRecords.at(t); }
    features::FrameDetectionData loadFrameDetectionDataAt(double t) override { return detectionRecords.at(t); }
    void showWarning(const std::string&) const override {}

    std::map<double, cv::Mat_<cv::Vec3f> > images;
    std::map<double, edges::KeyFrameData> edgeRecords;
    std::map<double, features::FrameDetectionData> detectionRecords;
};

// The geometry the node poses, as the detector gets it.
rg::Geo geometryOf(const DD::Image::GeometryList& list) {
    rg::RiggedGeo rigged(rg::Geo(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)), {}, false);
    glm::mat4 matrix(1.0f);
    rg::parseGeometryList(list, false, rigged, matrix);
    return rigged.transformed();
}

cn::scene::Mvp viewWith(const glm::mat4& model) {
    cn::scene::Mvp m;
    m.model = model;
    m.projection = cn::scene::pixelProjection(W * 30.72f / 24.576f, W / 2.0f, H / 2.0f, 0.1f, 10000.0f);
    return m;
}

double press(magic_key_scene::Scene& scene) {
    const auto t0 = Clock::now();
    scene.session->press(scene.tm, "magic_keyframe");
    return seconds(t0);
}

void BM_MagicKeyframe(benchmark::State& state) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("zp_magic_key_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    magic_key_scene::Scene scene(W, H, LAST, dir);
    if (!scene.build()) {
        state.SkipWithError("the scene cannot be built");
        return;
    }
    for (double k : KEYFRAMES)
        if (!scene.keyFrameByKnobs(k)) {
            state.SkipWithError("a keyframe cannot be keyed");
            return;
        }
    scene.goTo(CURRENT);

    // The peer's inputs, made outside its timing: the same geometry, keyframe poses and plates.
    const glm::mat4 start = scene.nodeModel(CURRENT);
    const rg::Geo geo = geometryOf(scene.session->geometryAt(scene.tm, CURRENT));
    utils::NoProgressCallback none;
    const std::shared_ptr<edges::detail::Mesh> mesh = edges::createMesh(geo, rg::FaceIdSet(), none);
    MemoryClient client;
    features::PosedKeyFrames keyFrames;
    for (double k : KEYFRAMES) {
        const cn::scene::Mvp view = viewWith(scene.nodeModel(k));
        keyFrames.emplace_back(k, view);
        const cv::Mat_<cv::Vec3f> image = scene.plateAt(k);
        cv::Mat_<float> grey;
        cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
        client.detectionRecords[k] = features::computeKeyFrameData(image, cv::Mat_<unsigned char>());
        client.edgeRecords[k] =
            edges::buildKeyFrameData(grey, cv::Mat_<unsigned char>(), *mesh, geo, rg::FaceIdSet(), view, 0.2);
    }
    client.images[CURRENT] = scene.plateAt(CURRENT);
    client.detectionRecords[CURRENT] = features::computeKeyFrameData(client.images[CURRENT], cv::Mat_<unsigned char>());
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (auto p = geo.pBegin(); p != geo.pEnd(); ++p) {
        const glm::vec3 q((*p)[0], (*p)[1], (*p)[2]);
        lo = glm::min(lo, q);
        hi = glm::max(hi, q);
    }
    math::AABBox<int> box;
    box.maxX = W;
    box.maxY = H;

    // The edge refinement's search time varies from run to run, so the second press and the
    // detector alone run in turns and their medians are compared.
    constexpr int RUNS = 5;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double first = 0, fresh = 0, errorPx = 0;
    std::vector<double> pressTimes, detector, fetch;
    for (auto _ : state) {
        first = press(scene);
        errorPx = scene.worstCornerError(CURRENT);
        scene.session->undo();
        for (int run = 0; run < RUNS; ++run) {
            pressTimes.push_back(press(scene));
            scene.session->undo();
            const auto t0 = Clock::now();
            const features::DetectionResult result = features::detectAndAdjustPosition(
                client, none, CURRENT, box, viewWith(start), geo, rg::FaceIdSet(), *mesh, {lo, hi}, keyFrames, {}, {});
            detector.push_back(seconds(t0));
            benchmark::DoNotOptimize(result.modelMatrix);
            const auto t1 = Clock::now();
            benchmark::DoNotOptimize(scene.plateAt(CURRENT + 0.5 * (run + 1)));
            fetch.push_back(seconds(t1));
        }
        scene.restart();
        fresh = press(scene);
        scene.session->undo();
    }
    state.counters["first_press_s"] = first;
    state.counters["second_press_s"] = median(pressTimes);
    state.counters["second_press_min_s"] = *std::min_element(pressTimes.begin(), pressTimes.end());
    state.counters["new_session_press_s"] = fresh;
    state.counters["detector_s"] = median(detector);
    state.counters["detector_min_s"] = *std::min_element(detector.begin(), detector.end());
    state.counters["second_over_detector"] = median(pressTimes) / median(detector);
    state.counters["plate_fetch_s"] = median(fetch);
    state.counters["corner_error_px"] = errorPx;
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_MagicKeyframe)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

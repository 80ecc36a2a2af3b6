// Frame features and matching on 1920 x 1080 synthetic frames, each next to what OpenCV alone costs
// for the same step, and one whole detection from five keyframes.

#include <benchmark/benchmark.h>

#include <map>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "features/detection.h"
#include "features/detector.h"
#include "features/feature_calculator.h"
#include "math/geometry.h"
#include "math/image/preprocessing.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/box_mesh.h"
#include "synth/renderer.h"
#include "synth/texture.h"
#include "utils/progress.h"

namespace {

constexpr int W = 1920;
constexpr int H = 1080;
const glm::vec3 BOX(1.6f, 1.2f, 0.9f);

// The same frame seen slightly turned, so that most key points find their partner.
cv::Mat_<cv::Vec3f> turned(const cv::Mat_<cv::Vec3f>& frame) {
    const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(W / 2.0f, H / 2.0f), 8.0, 1.05);
    cv::Mat_<cv::Vec3f> out;
    cv::warpAffine(frame, out, rotation, frame.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

const cv::Mat_<cv::Vec3f>& frameA() {
    static const cv::Mat_<cv::Vec3f> f = synth::makeColourFrame(W, H, 3);
    return f;
}

const features::FrameDetectionData& dataA() {
    static const features::FrameDetectionData d = features::computeKeyFrameData(frameA(), {});
    return d;
}

const features::FrameDetectionData& dataB() {
    static const features::FrameDetectionData d = features::computeKeyFrameData(turned(frameA()), {});
    return d;
}

void BM_ComputeKeyFrameData(benchmark::State& state) {
    for (auto _ : state) {
        features::FrameDetectionData d = features::computeKeyFrameData(frameA(), {});
        benchmark::DoNotOptimize(d.keyPoints.data());
        state.counters["keypoints"] = static_cast<double>(d.keyPoints.size());
    }
}
BENCHMARK(BM_ComputeKeyFrameData)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenCV's share of the above: AKAZE on the already equalised grey frame.
void BM_OpenCvAkazeOnly(benchmark::State& state) {
    cv::Mat_<float> grey, equalized;
    cv::cvtColor(frameA(), grey, cv::COLOR_RGB2GRAY);
    math::equalizeHist(grey, equalized, 8192);
    cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.0005f, 4, 4, cv::KAZE::DIFF_PM_G2);
    for (auto _ : state) {
        std::vector<cv::KeyPoint> keyPoints;
        cv::Mat descriptors;
        akaze->detectAndCompute(equalized, cv::noArray(), keyPoints, descriptors);
        benchmark::DoNotOptimize(keyPoints.data());
    }
}
BENCHMARK(BM_OpenCvAkazeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindMatches(benchmark::State& state) {
    const features::details::FrameData a = features::details::toFrameData(dataA());
    const features::details::FrameData b = features::details::toFrameData(dataB());
    for (auto _ : state) {
        std::vector<features::details::Match> m = features::details::findMatches(a, b);
        benchmark::DoNotOptimize(m.data());
        state.counters["matches"] = static_cast<double>(m.size());
    }
    state.counters["keypoints"] = static_cast<double>(a.keyPoints.size());
}
BENCHMARK(BM_FindMatches)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenCV's share of the above: the two k-nearest searches.
void BM_OpenCvKnnBothWays(benchmark::State& state) {
    cv::BFMatcher matcher(cv::NORM_HAMMING, false);
    for (auto _ : state) {
        std::vector<std::vector<cv::DMatch> > forward, backward;
        matcher.knnMatch(dataA().descriptors, dataB().descriptors, forward, 3);
        matcher.knnMatch(dataB().descriptors, dataA().descriptors, backward, 3);
        benchmark::DoNotOptimize(forward.data());
        benchmark::DoNotOptimize(backward.data());
    }
}
BENCHMARK(BM_OpenCvKnnBothWays)->Unit(benchmark::kMillisecond)->UseRealTime();

// A textured box filling much of the frame, five posed keyframes around it and a new pose.
struct BoxScene {
    rg::Geo geo = synth::makeBoxGeo(BOX);
    std::vector<std::pair<double, cn::scene::Mvp> > keyFrames;
    cn::scene::Mvp current;
    std::map<double, features::FrameDetectionData> cached;
    cv::Mat_<cv::Vec3f> currentImage;

    static cn::scene::Mvp view(const glm::vec3& angles, const glm::vec3& t) {
        cn::scene::Mvp mvp;
        mvp.model = math::toMat4(angles, t);
        mvp.view[3][2] = -4.0f;
        mvp.viewInverse = glm::inverse(mvp.view);
        mvp.projection = cn::scene::pixelProjection(0.9f * W, 0.5f * (W - 1), 0.5f * (H - 1), 0.05f, 1000.0f);
        return mvp;
    }

    BoxScene() {
        synth::Renderer renderer(geo, synth::makeTexture(2048, 1366, 5, 24), W, H);
        const glm::vec3 angles[] = {
            {0.35f, 0.45f, 0.0f}, {0.3f, -0.5f, 0.1f}, {-0.3f, 0.2f, 0.0f}, {0.5f, 1.2f, 0.0f}, {0.2f, -1.3f, 0.1f}};
        for (std::size_t k = 0; k < 5; ++k) {
            const cn::scene::Mvp mvp = view(angles[k], glm::vec3(0.0f));
            keyFrames.emplace_back(static_cast<double>(k), mvp);
            cached[static_cast<double>(k)] =
                features::computeKeyFrameData(synth::toHostFrame(renderer.render(mvp)), {});
        }
        current = view(glm::vec3(0.4f, 0.1f, 0.05f), glm::vec3(-0.15f, 0.1f, -0.3f));
        currentImage = synth::toHostFrame(renderer.render(current));
    }
};

const BoxScene& boxScene() {
    static const BoxScene s;
    return s;
}

// Keyframe data from a cache, the frame's own computed, as the host side does it.
class CachedClient final : public features::DetectionClient {
public:
    explicit CachedClient(const BoxScene& s) : m_scene(s) {}
    cv::Mat_<cv::Vec<float, 3> > loadImageAt(double) override { return m_scene.currentImage; }
    cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override { return {}; }
    edges::KeyFrameData loadFrameEdgeDataAt(double) override { return {}; }
    features::FrameDetectionData loadFrameDetectionDataAt(double frame) override {
        const auto it = m_scene.cached.find(frame);
        return it != m_scene.cached.end() ? it->second : DetectionClient::loadFrameDetectionDataAt(frame);
    }
    void showWarning(const std::string&) const override {}

private:
    const BoxScene& m_scene;
};

void BM_WholeDetectionFiveKeyFrames(benchmark::State& state) {
    const BoxScene& s = boxScene();
    CachedClient client(s);
    utils::NoProgressCallback progress;
    for (auto _ : state) {
        const features::DetectionResult r =
            features::detectPosition(client, progress, 100.0, math::AABBox<int>{0, 0, W, H}, s.current, s.geo,
                                     rg::FaceIdSet(), {-0.5f * BOX, 0.5f * BOX}, s.keyFrames, {}, {});
        if (!r.success) state.SkipWithError("nothing detected");
        state.counters["inliers"] = static_cast<double>(r.pointPairs.size());
    }
}
BENCHMARK(BM_WholeDetectionFiveKeyFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a whole detection after the frame's own features.
void BM_DetectionStages(benchmark::State& state) {
    const BoxScene& s = boxScene();
    const features::details::FrameData current =
        features::details::toFrameData(features::computeKeyFrameData(s.currentImage, {}));
    std::vector<features::details::KeyFrameInfo> infos;
    for (const auto& k : s.keyFrames) {
        infos.push_back({k.first, k.second, features::details::toFrameData(s.cached.at(k.first))});
    }
    for (auto _ : state) {
        if (state.range(0) == 0) {
            for (const auto& info : infos) {
                benchmark::DoNotOptimize(
                    features::details::unproject(info.data, s.geo, rg::FaceIdSet(), info.mvp, W, H));
            }
        } else if (state.range(0) == 1) {
            for (const auto& info : infos) {
                benchmark::DoNotOptimize(features::details::findMatches(info.data, current));
            }
        } else {
            benchmark::DoNotOptimize(
                features::details::detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), current, W, H, infos, {}, {}));
        }
    }
}
// 0: lifting the keyframes' key points, 1: matching (all key points, before lifting), 2: the whole
// detection after the frame's features.
BENCHMARK(BM_DetectionStages)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenCV's share of a whole detection: AKAZE on the new frame and both k-nearest searches against
// each keyframe.
void BM_OpenCvShareOfDetection(benchmark::State& state) {
    const BoxScene& s = boxScene();
    cv::Mat_<float> grey, equalized;
    cv::cvtColor(s.currentImage, grey, cv::COLOR_RGB2GRAY);
    math::equalizeHist(grey, equalized, 8192);
    cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.0005f, 4, 4, cv::KAZE::DIFF_PM_G2);
    cv::BFMatcher matcher(cv::NORM_HAMMING, false);
    for (auto _ : state) {
        std::vector<cv::KeyPoint> keyPoints;
        cv::Mat descriptors;
        akaze->detectAndCompute(equalized, cv::noArray(), keyPoints, descriptors);
        for (const auto& k : s.cached) {
            std::vector<std::vector<cv::DMatch> > forward, backward;
            matcher.knnMatch(k.second.descriptors, descriptors, forward, 3);
            matcher.knnMatch(descriptors, k.second.descriptors, backward, 3);
            benchmark::DoNotOptimize(forward.data());
        }
    }
}
BENCHMARK(BM_OpenCvShareOfDetection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

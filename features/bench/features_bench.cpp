// Frame features and matching on 1920 x 1080 synthetic frames, each next to what OpenCV alone costs
// for the same step, one whole detection from five keyframes, and the whole detection against
// OpenCV's own pipeline (AKAZE, 2-nearest matching, solvePnPRansac) on the same frames.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <tuple>

#include <sys/resource.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "features/detection.h"
#include "features/detector.h"
#include "features/feature_calculator.h"
#include "math/geometry.h"
#include "math/image/preprocessing.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/box_mesh.h"
#include "synth/renderer.h"
#include "synth/texture.h"
#include "tracking/solvers/rigid/closed_form_pnp.h"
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

// CPU seconds of all the process's threads: on a loaded machine the work a step costs shows better
// than its wall time.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void BM_ComputeKeyFrameData(benchmark::State& state) {
    // The synthetic frame is made before timing starts: it takes longer than the call itself.
    const cv::Mat_<cv::Vec3f>& frame = frameA();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        features::FrameDetectionData d = features::computeKeyFrameData(frame, {});
        benchmark::DoNotOptimize(d.keyPoints.data());
        state.counters["keypoints"] = static_cast<double>(d.keyPoints.size());
    }
    state.counters["process_cpu_s"] =
        benchmark::Counter(processCpuSeconds() - cpuStart, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ComputeKeyFrameData)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenCV's share of the above: AKAZE on the already equalised grey frame.
void BM_OpenCvAkazeOnly(benchmark::State& state) {
    cv::Mat_<float> grey, equalized;
    cv::cvtColor(frameA(), grey, cv::COLOR_RGB2GRAY);
    math::equalizeHist(grey, equalized, 8192);
    cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.0005f, 4, 4, cv::KAZE::DIFF_PM_G2);
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        std::vector<cv::KeyPoint> keyPoints;
        cv::Mat descriptors;
        akaze->detectAndCompute(equalized, cv::noArray(), keyPoints, descriptors);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    state.counters["process_cpu_s"] =
        benchmark::Counter(processCpuSeconds() - cpuStart, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenCvAkazeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindMatches(benchmark::State& state) {
    const features::detail::FrameData a = features::detail::toFrameData(dataA());
    const features::detail::FrameData b = features::detail::toFrameData(dataB());
    for (auto _ : state) {
        std::vector<features::detail::Match> m = features::detail::findMatches(a, b);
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

// A textured box filling much of the frame, posed keyframes around it and a new pose.
struct BoxScene {
    int width;
    int height;
    rg::Geo geo = synth::makeBoxGeo(BOX);
    std::vector<std::pair<double, cn::scene::Mvp> > keyFrames;
    std::vector<cv::Mat> keyFrameImages;  // grey, in the host's row order
    cn::scene::Mvp current;
    std::map<double, features::FrameDetectionData> cached;
    cv::Mat_<cv::Vec3f> currentImage;

    cn::scene::Mvp view(const glm::vec3& angles, const glm::vec3& t) const {
        cn::scene::Mvp mvp;
        mvp.model = math::toMat4(angles, t);
        mvp.view[3][2] = -4.0f;
        mvp.viewInverse = glm::inverse(mvp.view);
        mvp.projection = cn::scene::pixelProjection(0.9f * static_cast<float>(width), 0.5f * static_cast<float>(width),
                                                    0.5f * static_cast<float>(height), 0.05f, 1000.0f);
        return mvp;
    }

    // With `backdrop` the box stands in front of a still textured scene instead of a flat grey that
    // fills most of the frame (and takes most of the grey range in the detector's equalisation).
    // The new frame shows the box at `angles` and `shift`.
    BoxScene(int w, int h, std::size_t keyFrameCount, bool backdrop = false,
             const glm::vec3& currentAngles = {0.4f, 0.1f, 0.05f},
             const glm::vec3& currentShift = {-0.15f, 0.1f, -0.3f})
        : width(w), height(h) {
        synth::RenderSettings settings;
        if (backdrop) settings.backdrop = synth::makeTexture(width, height, 77, 0);
        synth::Renderer renderer(geo, synth::makeTexture(2048, 1366, 5, 24), width, height, settings);
        const glm::vec3 angles[] = {
            {0.35f, 0.45f, 0.0f}, {0.3f, -0.5f, 0.1f}, {-0.3f, 0.2f, 0.0f}, {0.5f, 1.2f, 0.0f}, {0.2f, -1.3f, 0.1f}};
        for (std::size_t k = 0; k < keyFrameCount; ++k) {
            const cn::scene::Mvp mvp = view(angles[k], glm::vec3(0.0f));
            keyFrames.emplace_back(static_cast<double>(k), mvp);
            const cv::Mat grey = renderer.render(mvp);
            cv::Mat flipped;
            cv::flip(grey, flipped, 0);
            keyFrameImages.push_back(flipped);
            cached[static_cast<double>(k)] = features::computeKeyFrameData(synth::toHostFrame(grey), {});
        }
        current = view(currentAngles, currentShift);
        currentImage = synth::toHostFrame(renderer.render(current));
    }
};

const BoxScene& boxScene() {
    static const BoxScene s(W, H, 5);
    return s;
}

// A small pair: one keyframe and the new frame at 512 x 384.
const BoxScene& smallScene() {
    static const BoxScene s(512, 384, 1);
    return s;
}

const BoxScene& boxSceneWithBackdrop() {
    static const BoxScene s(W, H, 5, true);
    return s;
}

const BoxScene& smallSceneWithBackdrop() {
    static const BoxScene s(512, 384, 1, true);
    return s;
}

const BoxScene& sceneOf(std::int64_t arg) {
    switch (arg) {
        case 0:
            return boxScene();
        case 1:
            return smallScene();
        case 2:
            return boxSceneWithBackdrop();
        default:
            return smallSceneWithBackdrop();
    }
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
            features::detectPosition(client, progress, 100.0, math::AABBox<int>{0, 0, s.width, s.height}, s.current,
                                     s.geo, rg::FaceIdSet(), {-0.5f * BOX, 0.5f * BOX}, s.keyFrames, {}, {});
        if (!r.success) state.SkipWithError("nothing detected");
        state.counters["inliers"] = static_cast<double>(r.pointPairs.size());
    }
}
BENCHMARK(BM_WholeDetectionFiveKeyFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a whole detection after the frame's own features.
void BM_DetectionStages(benchmark::State& state) {
    const BoxScene& s = boxScene();
    const features::detail::FrameData current =
        features::detail::toFrameData(features::computeKeyFrameData(s.currentImage, {}));
    std::vector<features::detail::KeyFrameInfo> infos;
    for (const auto& k : s.keyFrames) {
        infos.push_back({k.first, k.second, features::detail::toFrameData(s.cached.at(k.first))});
    }
    for (auto _ : state) {
        if (state.range(0) == 0) {
            for (const auto& info : infos) {
                benchmark::DoNotOptimize(
                    features::detail::unproject(info.data, s.geo, rg::FaceIdSet(), info.mvp, W, H));
            }
        } else if (state.range(0) == 1) {
            for (const auto& info : infos) {
                benchmark::DoNotOptimize(features::detail::findMatches(info.data, current));
            }
        } else {
            benchmark::DoNotOptimize(
                features::detail::detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), current, W, H, infos, {}, {}));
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

// OpenCV's own pipeline for the same question: AKAZE (its defaults) on each keyframe, the key points
// on the box lifted to it beforehand, as ours are, then for the new frame AKAZE, a 2-nearest search
// against every keyframe with the ratio test, and cv::solvePnPRansac (its defaults) on the pooled pairs.
struct OpenCvPipeline {
    cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create();
    std::vector<cv::Mat> descriptors;                     // per keyframe, of the lifted key points
    std::vector<std::vector<cv::Point3d> > objectPoints;  // per keyframe, mirrored by F (z negated)

    explicit OpenCvPipeline(const BoxScene& s) {
        for (std::size_t k = 0; k < s.keyFrames.size(); ++k) {
            std::vector<cv::KeyPoint> keyPoints;
            cv::Mat all;
            akaze->detectAndCompute(s.keyFrameImages[k], cv::noArray(), keyPoints, all);
            const cn::scene::Mvp& mvp = s.keyFrames[k].second;
            cn::render::IdsRenderer renderer(s.width, s.height);
            renderer.render(s.geo, mvp.view * mvp.model, mvp.projection, true);
            const cn::scene::IdsMaskGeometer geometer(s.geo, mvp, renderer.ids());
            cv::Mat kept;
            std::vector<cv::Point3d> points;
            for (std::size_t i = 0; i < keyPoints.size(); ++i) {
                glm::vec3 p;
                if (geometer.unproject(features::detail::toViewPoint(keyPoints[i].pt), &p, nullptr) == rg::NO_FACE) {
                    continue;
                }
                kept.push_back(all.row(static_cast<int>(i)));
                points.emplace_back(p.x, p.y, -p.z);
            }
            descriptors.push_back(kept);
            objectPoints.push_back(points);
        }
    }

    // The frame's key points matched against every keyframe's with the ratio test: the pairs of all
    // keyframes, keyframe by keyframe, as this system's correspondences; `keyPointCount` receives the
    // frame's number of key points.
    std::vector<features::detail::Correspondence> match(const cv::Mat& grey,
                                                        std::size_t* keyPointCount = nullptr) const {
        std::vector<cv::KeyPoint> keyPoints;
        cv::Mat frameDescriptors;
        akaze->detectAndCompute(grey, cv::noArray(), keyPoints, frameDescriptors);
        if (keyPointCount) *keyPointCount = keyPoints.size();
        cv::BFMatcher matcher(cv::NORM_HAMMING);
        std::vector<features::detail::Correspondence> pairs;
        for (std::size_t k = 0; k < descriptors.size(); ++k) {
            if (descriptors[k].empty() || frameDescriptors.empty()) continue;
            std::vector<std::vector<cv::DMatch> > knn;
            matcher.knnMatch(descriptors[k], frameDescriptors, knn, 2);
            for (const auto& m : knn) {
                if (m.size() == 2 && m[0].distance < 0.8f * m[1].distance) {
                    const cv::Point3d& o = objectPoints[k][static_cast<std::size_t>(m[0].queryIdx)];
                    const cv::KeyPoint& p = keyPoints[static_cast<std::size_t>(m[0].trainIdx)];
                    features::detail::Correspondence c;
                    c.imagePoint = features::detail::toViewPoint(p.pt);
                    c.objectPoint = glm::vec3(o.x, o.y, -o.z);
                    c.distance = m[0].distance;
                    c.imageSpread = features::detail::localisationSpread(p);
                    pairs.push_back(c);
                }
            }
        }
        return pairs;
    }

    // The model matrix found in the host frame image; false when OpenCV finds nothing. `inliers`, when
    // given, receives the pairs solvePnPRansac kept, in this system's frames.
    bool run(const BoxScene& s, const cv::Mat& grey, glm::mat4& model,
             std::vector<cn::pnp::PointPair>* inliers = nullptr) const {
        return solve(s, match(grey), model, inliers);
    }

    // cv::solvePnPRansac (its defaults) and its refinement on any pairs.
    static bool solve(const BoxScene& s, const std::vector<features::detail::Correspondence>& pairs, glm::mat4& model,
                      std::vector<cn::pnp::PointPair>* inliers = nullptr) {
        std::vector<cv::Point3d> object;
        std::vector<cv::Point2d> image;
        for (const features::detail::Correspondence& c : pairs) {
            object.emplace_back(c.objectPoint.x, c.objectPoint.y, -c.objectPoint.z);
            image.emplace_back(c.imagePoint.x, c.imagePoint.y);
        }
        if (object.size() < 6) return false;
        const glm::dmat3 k = cn::pnp::detail::toCvCalibration(s.current.projection);
        const cv::Matx33d calibration(k[0][0], k[1][0], k[2][0], k[0][1], k[1][1], k[2][1], k[0][2], k[1][2], k[2][2]);
        cv::Vec3d rotation, translation;
        std::vector<int> kept;
        if (!cv::solvePnPRansac(object, image, calibration, cv::noArray(), rotation, translation, false, 100, 8.0, 0.99,
                                kept)) {
            return false;
        }
        if (inliers) {
            inliers->clear();
            for (int i : kept) {
                const features::detail::Correspondence& c = pairs[static_cast<std::size_t>(i)];
                inliers->push_back({c.imagePoint, c.objectPoint});
            }
        }
        // OpenCV's pose is F * view * model * F (F negates z).
        cv::Matx33d r;
        cv::Rodrigues(rotation, r);
        glm::mat4 pose(1.0f), flip(1.0f);
        flip[2][2] = -1.0f;
        for (int c = 0; c < 3; ++c) {
            for (int row = 0; row < 3; ++row) pose[c][row] = static_cast<float>(r(row, c));
            pose[3][c] = static_cast<float>(translation[c]);
        }
        model = s.current.viewInverse * flip * pose * flip;
        return true;
    }
};

// Mean pixel distance between where a model matrix and the true one put the box's corners.
double meanCornerError(const BoxScene& s, const glm::mat4& model) {
    const glm::mat4 truth = s.current.projection * s.current.view * s.current.model;
    const glm::mat4 found = s.current.projection * s.current.view * model;
    double sum = 0.0;
    for (int i = 0; i < 8; ++i) {
        const glm::vec3 c((i & 1 ? 0.5f : -0.5f) * BOX.x, (i & 2 ? 0.5f : -0.5f) * BOX.y,
                          (i & 4 ? 0.5f : -0.5f) * BOX.z);
        sum += glm::length(glm::vec2(math::transform(c, truth)) - glm::vec2(math::transform(c, found)));
    }
    return sum / 8.0;
}

// The median and 90th percentile of how far the pairs' image points lie from where the true pose
// puts their object points: the quality of the pairs a pose is solved from.
std::pair<double, double> pairErrorPercentiles(const BoxScene& s, const std::vector<cn::pnp::PointPair>& pairs) {
    if (pairs.empty()) return {0.0, 0.0};
    const glm::mat4 truth = s.current.projection * s.current.view * s.current.model;
    std::vector<double> errors;
    for (const cn::pnp::PointPair& p : pairs) {
        errors.push_back(glm::length(p.m_imagePoint - glm::vec2(math::transform(p.m_objectPoint, truth))));
    }
    std::sort(errors.begin(), errors.end());
    return {errors[errors.size() / 2], errors[errors.size() * 9 / 10]};
}

// The whole detection (the new frame's features, matching, lifting, consensus and refinement, keyframe
// features from the cache) against OpenCV's pipeline on the same frames, each timed in every
// iteration: ratio is ours over OpenCV's, err_px the mean corner error of each pose, pair_med and
// pair_p90 the error percentiles of the inlier pairs each pose comes from. Argument 0: 1920 x 1080 with
// five keyframes; 1: the 512 x 384 pair; 2 and 3: the same in front of a textured backdrop.
void compareWithOpenCvPipeline(benchmark::State& state, const BoxScene& s) {
    CachedClient client(s);
    const OpenCvPipeline pipeline(s);
    cv::Mat grey8;
    {
        cv::Mat grey;
        cv::cvtColor(s.currentImage, grey, cv::COLOR_RGB2GRAY);
        grey.convertTo(grey8, CV_8U, 255.0);
    }
    utils::NoProgressCallback progress;
    double ours = 0.0, theirs = 0.0, oursError = 0.0, theirError = 0.0;
    std::pair<double, double> oursPairs, theirPairs;
    std::vector<cn::pnp::PointPair> cvInliers;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const features::DetectionResult r =
            features::detectPosition(client, progress, 100.0, math::AABBox<int>{0, 0, s.width, s.height}, s.current,
                                     s.geo, rg::FaceIdSet(), {-0.5f * BOX, 0.5f * BOX}, s.keyFrames, {}, {});
        const auto t1 = std::chrono::steady_clock::now();
        glm::mat4 cvModel(1.0f);
        const bool cvFound = pipeline.run(s, grey8, cvModel, &cvInliers);
        const auto t2 = std::chrono::steady_clock::now();
        if (!r.success || !cvFound) state.SkipWithError("nothing detected");
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
        oursError = meanCornerError(s, r.modelMatrix);
        theirError = meanCornerError(s, cvModel);
        oursPairs = pairErrorPercentiles(s, r.pointPairs);
        theirPairs = pairErrorPercentiles(s, cvInliers);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1e3 * ours / n;
    state.counters["cv_ms"] = 1e3 * theirs / n;
    state.counters["ratio"] = ours / theirs;
    state.counters["err_ratio"] = oursError / theirError;
    state.counters["ours_err_px"] = oursError;
    state.counters["cv_err_px"] = theirError;
    state.counters["ours_pair_med"] = oursPairs.first;
    state.counters["ours_pair_p90"] = oursPairs.second;
    state.counters["cv_pair_med"] = theirPairs.first;
    state.counters["cv_pair_p90"] = theirPairs.second;
}

void BM_DetectPositionAgainstOpenCvPipeline(benchmark::State& state) {
    compareWithOpenCvPipeline(state, sceneOf(state.range(0)));
}
BENCHMARK(BM_DetectPositionAgainstOpenCvPipeline)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The small pair again, one keyframe on a flat background, with the box at other poses than the one
// above: turned in the image plane up to a radian, tilted, turned about the vertical and seen nearer
// and further. The keyframe sees the box at (0.35, 0.45, 0) rad.
struct PoseCase {
    glm::vec3 angles;
    glm::vec3 shift;
};
const PoseCase OTHER_POSES[] = {
    {{0.35f, 0.45f, 0.5f}, {0.0f, 0.0f, 0.0f}},     // 0: turned 0.5 rad in the image plane
    {{0.35f, 0.45f, 1.0f}, {0.0f, 0.0f, 0.0f}},     // 1: turned 1 rad in the image plane
    {{0.8f, 0.45f, 0.0f}, {0.0f, 0.0f, 0.0f}},      // 2: tilted 0.45 rad
    {{0.35f, -0.1f, 0.0f}, {0.0f, 0.0f, 0.0f}},     // 3: turned 0.55 rad about the vertical
    {{0.35f, 0.45f, 0.2f}, {0.1f, 0.0f, 1.1f}},     // 4: 1.4 times nearer
    {{0.35f, 0.45f, -0.2f}, {0.2f, -0.1f, -1.7f}},  // 5: 0.7 times as near
    {{0.6f, 0.2f, 1.0f}, {0.0f, 0.1f, 0.0f}},       // 6: turned 1 rad and tilted
};

const BoxScene& poseScene(std::int64_t index) {
    static std::map<std::int64_t, BoxScene> scenes;
    auto it = scenes.find(index);
    if (it == scenes.end()) {
        const PoseCase& c = OTHER_POSES[index];
        it = scenes
                 .emplace(std::piecewise_construct, std::forward_as_tuple(index),
                          std::forward_as_tuple(512, 384, 1, false, c.angles, c.shift))
                 .first;
    }
    return it->second;
}

void BM_DetectPositionAtOtherPoses(benchmark::State& state) {
    compareWithOpenCvPipeline(state, poseScene(state.range(0)));
}
BENCHMARK(BM_DetectPositionAtOtherPoses)
    ->DenseRange(0, static_cast<int>(std::size(OTHER_POSES)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where the two pipelines part, stage by stage, on the scenes above (argument: the pose's index, and
// one past the last for the benchmark's own small pair): each side's key points in the new frame and
// keyframe key points lifted onto the box, the matched pairs and the share of them within 1 px of where
// the true pose puts them, then each side's pairs through the other side's pose solver (ours: sample
// consensus and the refinements) and the best pose its precise pairs (within 2 px) allow, with each
// stage's time (of the last of three runs). The pose errors are mean corner errors, in pixels.
std::size_t precisePairs(const BoxScene& s, const std::vector<features::detail::Correspondence>& pairs, float bound,
                         std::vector<cn::pnp::PointPair>* kept = nullptr) {
    const glm::mat4 truth = s.current.projection * s.current.view * s.current.model;
    std::size_t n = 0;
    for (const features::detail::Correspondence& c : pairs) {
        if (glm::length(c.imagePoint - glm::vec2(math::transform(c.objectPoint, truth))) < bound) {
            ++n;
            if (kept) kept->push_back({c.imagePoint, c.objectPoint});
        }
    }
    return n;
}

// The pose its precise pairs give when the true pose is known: a plain least-squares fit from the truth.
double bestFit(const BoxScene& s, const std::vector<features::detail::Correspondence>& pairs) {
    std::vector<cn::pnp::PointPair> kept;
    precisePairs(s, pairs, 2.0f, &kept);
    return meanCornerError(
        s, features::detail::refineWeighted(kept, std::vector<double>(kept.size(), 1.0), s.current, s.current.model));
}

void BM_DetectionStagesAtOtherPoses(benchmark::State& state) {
    const BoxScene& s =
        state.range(0) < static_cast<std::int64_t>(std::size(OTHER_POSES)) ? poseScene(state.range(0)) : smallScene();
    const OpenCvPipeline pipeline(s);
    cv::Mat grey8;
    {
        cv::Mat grey;
        cv::cvtColor(s.currentImage, grey, cv::COLOR_RGB2GRAY);
        grey.convertTo(grey8, CV_8U, 255.0);
    }
    std::vector<features::detail::KeyFrameInfo> infos;
    for (const auto& k : s.keyFrames) {
        infos.push_back({k.first, k.second, features::detail::toFrameData(s.cached.at(k.first))});
    }
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
        return 1e3 * std::chrono::duration<double>(b - a).count();
    };
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const features::detail::FrameData frame =
            features::detail::toFrameData(features::computeKeyFrameData(s.currentImage, {}));
        const auto t1 = Clock::now();
        const std::vector<features::detail::Correspondence> ours =
            features::detail::pooledCorrespondences(s.geo, rg::FaceIdSet(), frame, s.width, s.height, infos);
        const auto t2 = Clock::now();
        const features::detail::PositionDetection oursPose =
            features::detail::poseFromCorrespondences(ours, s.current, s.keyFrames.size(), {}, {});
        const auto t3 = Clock::now();
        std::size_t cvKeyPoints = 0;
        std::vector<features::detail::Correspondence> theirs = pipeline.match(grey8, &cvKeyPoints);
        const auto t4 = Clock::now();
        glm::mat4 model(1.0f);
        const double theirError = OpenCvPipeline::solve(s, theirs, model) ? meanCornerError(s, model) : -1.0;
        const auto t5 = Clock::now();
        state.counters["ours_features_ms"] = ms(t0, t1);
        state.counters["ours_matching_ms"] = ms(t1, t2);
        state.counters["ours_pose_ms"] = ms(t2, t3);
        state.counters["cv_matching_ms"] = ms(t3, t4);
        state.counters["cv_pose_ms"] = ms(t4, t5);
        state.counters["ours_err_px"] = oursPose.found ? meanCornerError(s, oursPose.model) : -1.0;
        state.counters["cv_err_px"] = theirError;

        std::size_t oursLifted = 0;
        for (const auto& info : infos) {
            oursLifted += features::detail::unproject(info.data, s.geo, rg::FaceIdSet(), info.mvp, s.width, s.height)
                              .keyPoints.size();
        }
        std::size_t theirLifted = 0;
        for (const auto& points : pipeline.objectPoints) theirLifted += points.size();

        const double oursThroughCv = OpenCvPipeline::solve(s, ours, model) ? meanCornerError(s, model) : -1.0;
        // Ours takes its pairs best first.
        std::stable_sort(theirs.begin(), theirs.end(),
                         [](const auto& a, const auto& b) { return a.distance < b.distance; });
        const features::detail::PositionDetection cvThroughOurs =
            features::detail::poseFromCorrespondences(theirs, s.current, s.keyFrames.size(), {}, {});

        state.counters["ours_kp"] = static_cast<double>(frame.keyPoints.size());
        state.counters["cv_kp"] = static_cast<double>(cvKeyPoints);
        state.counters["ours_kf_lifted"] = static_cast<double>(oursLifted);
        state.counters["cv_kf_lifted"] = static_cast<double>(theirLifted);
        state.counters["ours_pairs"] = static_cast<double>(ours.size());
        state.counters["cv_pairs"] = static_cast<double>(theirs.size());
        state.counters["ours_within_1px"] =
            static_cast<double>(precisePairs(s, ours, 1.0f)) / std::max<double>(1.0, static_cast<double>(ours.size()));
        state.counters["cv_within_1px"] = static_cast<double>(precisePairs(s, theirs, 1.0f)) /
                                          std::max<double>(1.0, static_cast<double>(theirs.size()));
        state.counters["ours_pairs_cv_solver_px"] = oursThroughCv;
        state.counters["cv_pairs_our_solver_px"] = cvThroughOurs.found ? meanCornerError(s, cvThroughOurs.model) : -1.0;
        state.counters["ours_best_fit_px"] = bestFit(s, ours);
        state.counters["cv_best_fit_px"] = bestFit(s, theirs);
    }
}
BENCHMARK(BM_DetectionStagesAtOtherPoses)
    ->DenseRange(0, static_cast<int>(std::size(OTHER_POSES)))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

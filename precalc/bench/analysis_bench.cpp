// Analysis of 20 synthetic 1920 x 1080 frames (both passes, 40 analysed frames): the pipelined analysis
// against the same OpenCV calls (corner map, grid-and-pyramid detection, two-way pyramidal Lucas-Kanade
// on the same points) made one after another on one thread. The argument is OpenCV's own thread count
// (0: its default), which both sides share. Counters: seconds per analysed frame and the peak resident
// memory during the run (VmHWM, reset before each run where the kernel allows it) and its growth over the
// resident memory at the start of the run.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "precalc/adapted_detectors.h"
#include "precalc/calculation.h"
#include "precalc/features.h"
#include "precalc/loader.h"
#include "synth/clip.h"
#include "synth/temp_folder.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int FRAMES = 20;
constexpr double ANALYSED_FRAMES = 2.0 * FRAMES;

struct Fixture {
    std::vector<cv::Mat> frames;
    // The folder of the analysis files (the fixture's and those the runs write); it goes at exit.
    std::unique_ptr<synth::TempFolder> folder;
    std::string file;
    // Points tracked out of frame i in each pass, as the pipeline saved them.
    std::vector<std::vector<cv::Point2f>> forwardPoints;
    std::vector<std::vector<cv::Point2f>> backwardPoints;
};

class FramesClient : public ot::precalc::CalculationClient {
public:
    explicit FramesClient(const std::vector<cv::Mat>& frames) : m_frames(frames) {}
    bool onProgress(double, const std::string&) override { return true; }
    bool loadImageAt(int frame, cv::Mat& image) override {
        // A host copies its frame into the analysis's buffer, so the copy is part of the cost.
        m_frames.at(frame - 1).copyTo(image);
        return true;
    }

private:
    const std::vector<cv::Mat>& m_frames;
};

std::vector<cv::Point2f> points(const std::vector<ot::precalc::FeatureInfo>& records) {
    std::vector<cv::Point2f> out;
    out.reserve(records.size());
    for (const auto& r : records) {
        out.emplace_back(r.x, r.y);
    }
    return out;
}

Fixture& fixture() {
    static Fixture f = [] {
        Fixture made;
        synth::ClipSettings settings;
        settings.width = WIDTH;
        settings.height = HEIGHT;
        settings.frames = FRAMES;
        settings.seed = 2024;
        settings.textureSize = 2048;
        settings.orbit.distance = 2.6f;
        settings.orbit.degreesPerFrame = 1.0f;
        synth::SyntheticClip clip(settings);
        for (int i = 0; i < FRAMES; ++i) {
            made.frames.push_back(clip.frame(static_cast<std::size_t>(i)));
        }
        made.folder = std::make_unique<synth::TempFolder>();
        made.file = made.folder->file("analysis.zip");
        FramesClient client(made.frames);
        ot::precalc::calculate(made.file, WIDTH, HEIGHT, 1, FRAMES, client);
        const ot::precalc::Loader loader(made.file);
        for (int i = 1; i <= FRAMES; ++i) {
            made.forwardPoints.push_back(points(loader.load(i, true)));
            made.backwardPoints.push_back(points(loader.load(i, false)));
        }
        return made;
    }();
    return f;
}

double readStatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stod(line.substr(prefix.size()));
        }
    }
    return 0.0;
}

// Freed heap goes back to the system first, so that the peak shows what the run itself needs.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void resetPeakMemory() {
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void setCounters(benchmark::State& state, double baselineRssKb) {
    state.counters["s_per_frame"] = benchmark::Counter(
        ANALYSED_FRAMES, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["peak_MB"] = readStatusKb("VmHWM") / 1024.0;
    state.counters["peak_over_start_MB"] = (readStatusKb("VmHWM") - baselineRssKb) / 1024.0;
}

void BM_AnalysisPipeline(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(static_cast<int>(state.range(0)) == 0 ? -1 : static_cast<int>(state.range(0)));
    const std::string file = f.file + ".pipeline.zip";
    resetPeakMemory();
    const double startRss = readStatusKb("VmRSS");
    for (auto _ : state) {
        FramesClient client(f.frames);
        ot::precalc::calculate(file, WIDTH, HEIGHT, 1, FRAMES, client);
    }
    setCounters(state, startRss);
    std::filesystem::remove(file);
}

void flowBothWays(const cv::Mat& previous, const cv::Mat& next, const std::vector<cv::Point2f>& p) {
    using namespace ot::precalc::detail;
    if (p.empty()) {
        return;
    }
    std::vector<cv::Point2f> q, r;
    std::vector<std::uint8_t> s1, s2;
    std::vector<float> e1, e2;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, FLOW_MAX_ITERATIONS, FLOW_EPSILON);
    // The window the analysis gives frames of this size, so that the two are timed on the same work.
    const int side = flowWindowFor(static_cast<unsigned long>(previous.total()));
    const cv::Size window(side, side);
    cv::calcOpticalFlowPyrLK(previous, next, p, q, s1, e1, window, FLOW_MAX_LEVEL, criteria, 0,
                             FLOW_MIN_EIGEN_THRESHOLD);
    cv::calcOpticalFlowPyrLK(next, previous, q, r, s2, e2, window, FLOW_MAX_LEVEL, criteria, 0,
                             FLOW_MIN_EIGEN_THRESHOLD);
    benchmark::DoNotOptimize(r.data());
}

// The analysis's detection as plain OpenCV calls: OpenCV's whole-image corner map and the same detector
// (good features to track in the grid and pyramid adapters), a record per keypoint with its eigenvalue.
class PlainDetection {
public:
    PlainDetection() {
        using namespace ot::precalc::detail;
        const int distance = minimumDistanceFor(static_cast<unsigned long>(WIDTH) * HEIGHT);
        const cv::Ptr<cv::Feature2D> corners =
            cv::GFTTDetector::create(MAX_FEATURES, QUALITY_LEVEL, distance, DETECTOR_BLOCK_SIZE, false, HARRIS_K);
        const cv::Ptr<cv::Feature2D> grid =
            cv::makePtr<GridAdaptedFeatureDetector>(corners, MAX_FEATURES, GRID_ROWS, GRID_COLS);
        m_detector = cv::makePtr<PyramidAdaptedFeatureDetector>(grid, pyramidMaxLevelFor(distance));
    }

    std::vector<ot::precalc::FeatureInfo> detect(const cv::Mat& image) const {
        using namespace ot::precalc::detail;
        cv::Mat eigen;
        cv::cornerMinEigenVal(image, eigen, EIGEN_BLOCK_SIZE, EIGEN_APERTURE);
        std::vector<cv::KeyPoint> keypoints;
        m_detector->detect(image, keypoints);
        std::vector<ot::precalc::FeatureInfo> records;
        records.reserve(keypoints.size());
        for (const cv::KeyPoint& k : keypoints) {
            ot::precalc::FeatureInfo r;
            r.x = k.pt.x;
            r.y = k.pt.y;
            r.minEigenValue = valueAtNearestPixel(eigen, k.pt.x, k.pt.y);
            records.push_back(r);
        }
        return records;
    }

private:
    cv::Ptr<cv::Feature2D> m_detector;
};

void BM_SerialOpenCvCalls(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(static_cast<int>(state.range(0)) == 0 ? -1 : static_cast<int>(state.range(0)));
    const PlainDetection features;
    resetPeakMemory();
    const double startRss = readStatusKb("VmRSS");
    for (auto _ : state) {
        for (const bool forward : {true, false}) {
            const auto& tracked = forward ? f.forwardPoints : f.backwardPoints;
            const int start = forward ? 0 : FRAMES - 1;
            const int step = forward ? 1 : -1;
            cv::Mat image;
            f.frames[start].copyTo(image);
            benchmark::DoNotOptimize(features.detect(image).data());
            for (int i = start + step; i >= 0 && i < FRAMES; i += step) {
                cv::Mat next;
                f.frames[i].copyTo(next);
                benchmark::DoNotOptimize(features.detect(next).data());
                flowBothWays(image, next, tracked[static_cast<std::size_t>(i - step)]);
                image = next;
            }
        }
    }
    setCounters(state, startRss);
}

// The two halves of the serial work, per frame, to see where the time goes.
void BM_DetectionOnly(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(static_cast<int>(state.range(0)) == 0 ? -1 : static_cast<int>(state.range(0)));
    const ot::precalc::detail::Features features(static_cast<unsigned long>(WIDTH) * HEIGHT);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(features.detectFeaturesAndCorners(f.frames[i++ % FRAMES]).first.data());
    }
}

// The same detection as plain OpenCV calls (the whole-image corner map).
void BM_PlainDetectionOnly(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(static_cast<int>(state.range(0)) == 0 ? -1 : static_cast<int>(state.range(0)));
    const PlainDetection features;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(features.detect(f.frames[i++ % FRAMES]).data());
    }
}

void BM_TwoWayFlowOnly(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(static_cast<int>(state.range(0)) == 0 ? -1 : static_cast<int>(state.range(0)));
    int i = 0;
    std::size_t tracked = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const int k = i++ % (FRAMES - 1);
        flowBothWays(f.frames[k], f.frames[k + 1], f.forwardPoints[k]);
        tracked += f.forwardPoints[k].size();
    }
    state.counters["points"] = benchmark::Counter(static_cast<double>(tracked), benchmark::Counter::kAvgIterations);
    state.counters["process_cpu_s"] =
        benchmark::Counter(processCpuSeconds() - cpuStart, benchmark::Counter::kAvgIterations);
}

// The analysis's own two-way flow (shared pyramids, chunks of points on the pool) on the same points.
void BM_AnalysisFlowOnly(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(static_cast<int>(state.range(0)) == 0 ? -1 : static_cast<int>(state.range(0)));
    std::vector<std::vector<ot::precalc::FeatureInfo>> records(FRAMES);
    for (int k = 0; k < FRAMES; ++k) {
        for (const cv::Point2f& p : f.forwardPoints[k]) {
            ot::precalc::FeatureInfo r;
            r.x = p.x;
            r.y = p.y;
            records[k].push_back(r);
        }
    }
    const double cpuStart = processCpuSeconds();
    int i = 0;
    for (auto _ : state) {
        const int k = i++ % (FRAMES - 1);
        benchmark::DoNotOptimize(
            ot::precalc::detail::moveFeaturesBySparseFlow(f.frames[k], f.frames[k + 1], records[k]).data());
    }
    state.counters["process_cpu_s"] =
        benchmark::Counter(processCpuSeconds() - cpuStart, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_AnalysisFlowOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_DetectionOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PlainDetectionOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_TwoWayFlowOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AnalysisPipeline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SerialOpenCvCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "precalc/feature_info.h"

namespace cv {
class Feature2D;
}

namespace ot::precalc::detail {

// Settings of the detection and the flow, in pixels where they are lengths.
constexpr int MAX_FEATURES = 50000;
constexpr double QUALITY_LEVEL = 1e-4;
constexpr int DETECTOR_BLOCK_SIZE = 6;
constexpr double HARRIS_K = 0.04;
constexpr int GRID_ROWS = 16;
constexpr int GRID_COLS = 16;
constexpr int EIGEN_BLOCK_SIZE = 6;
constexpr int EIGEN_APERTURE = 3;
constexpr int FLOW_WINDOW = 31;  // for frames of FLOW_WINDOW_PIXELS and more; see flowWindowFor
constexpr unsigned long FLOW_WINDOW_PIXELS = 640ul * 480;
constexpr int FLOW_MIN_WINDOW = 7;
constexpr int FLOW_MAX_LEVEL = 4;
constexpr int FLOW_MAX_ITERATIONS = 100;
constexpr double FLOW_EPSILON = static_cast<double>(0.001f);
constexpr double FLOW_MIN_EIGEN_THRESHOLD = 1e-4;
constexpr double MERGE_THRESHOLD_QUANTILE = 0.9999;
// Points per pool task of the flow, at least, and tasks per pool thread, at most.
constexpr std::size_t FLOW_MIN_CHUNK = 512;
constexpr int FLOW_CHUNKS_PER_THREAD = 4;
// Rows of the minimum-eigenvalue map computed at a time.
constexpr int EIGEN_BAND_ROWS = 32;

// Thrown by a frame's work that found its stop flag set.
class Stopped : public std::exception {
public:
    const char* what() const noexcept override { return "analysis stopped"; }
};

// Set by the thread that waits for a frame's work when the analysis is to stop; the work, on whichever
// threads it runs, looks at it between its parts (bands of rows, chunks of points) and ends there.
class StopFlag {
public:
    void set() { m_set.store(true, std::memory_order_relaxed); }
    bool isSet() const { return m_set.load(std::memory_order_relaxed); }
    void throwIfSet() const {
        if (isSet()) {
            throw Stopped();
        }
    }

private:
    std::atomic<bool> m_set{false};
};

// floor(sqrt(pixels / 50000)): 6 for 1920 x 1080, 2 for 640 x 480, 0 under 50000 pixels.
int minimumDistanceFor(unsigned long pixelCount);
// Levels of the detection pyramid above the full image: minimum distance / 5 + 2.
int pyramidMaxLevelFor(int minimumDistance);
// The side of the flow's window for frames of that many pixels: FLOW_WINDOW from FLOW_WINDOW_PIXELS
// up; below, shrunk with the frame's side (the odd side at or under FLOW_WINDOW * sqrt(pixels /
// FLOW_WINDOW_PIXELS), at least FLOW_MIN_WINDOW), so that a window covers the same share of the scene
// at any size. A window as large on a small frame spans the outlines of what it follows and the
// scene beside it, and pulls each step of the flow towards them, an error that adds up over a clip.
int flowWindowFor(unsigned long pixelCount);

// The map's value at the pixel nearest (x, y), halves rounded away from zero and the position clamped
// into the map (a NaN coordinate counts as 0).
float valueAtNearestPixel(const cv::Mat& map32f, float x, float y);

// OpenCV's minimum-eigenvalue map of an 8-bit image (block EIGEN_BLOCK_SIZE, aperture EIGEN_APERTURE,
// default border), the same values bit for bit, computed bandRows rows at a time. OpenCV's whole-image
// call holds the image's derivatives and their products, 20 bytes a pixel, at once; this holds a band's.
// Images of at most bandRows rows, and other types than 8-bit grey, go to OpenCV's call.
// A set stop flag ends the work between bands.
cv::Mat minEigenValueMap(const cv::Mat& image, int bandRows = EIGEN_BAND_ROWS, const StopFlag* stop = nullptr);

// Feature detection, merging and numbering for one analysis. Ids count up across both passes and are
// given only to features that enter a frame's list, so the ids of the file run without gaps.
class Features {
public:
    explicit Features(unsigned long pixelCount);
    ~Features();
    Features(const Features&) = delete;
    Features& operator=(const Features&) = delete;

    // Good features to track on a grid and a pyramid, in the detector's order, with quality {0, 0, 1}
    // and id 0 (see giveIds); and the image's minimum-eigenvalue map (32-bit float, image size). A set
    // stop flag ends the work between its parts.
    std::pair<std::vector<FeatureInfo>, cv::Mat> detectFeaturesAndCorners(const cv::Mat& image,
                                                                          const StopFlag* stop = nullptr) const;

    // The features of a frame: tracked ones that are at least as strong as nearly all detections first,
    // then those detections, then the rest of both by strength, each admitted only inside the image and
    // at least the minimum distance from those admitted before it, at most MAX_FEATURES in all. Both
    // lists are reordered. When admittedDetections is given it receives the result positions of the
    // admitted detections, for giveIds.
    std::vector<FeatureInfo> mergeFeatureLists(std::vector<FeatureInfo>& tracked, std::vector<FeatureInfo>& detected,
                                               cv::Size size,
                                               std::vector<std::size_t>* admittedDetections = nullptr) const;

    // Gives the next ids to features[positions[0]], features[positions[1]], ... Throws
    // CalculationException, changing nothing, when the 32-bit ids would run out.
    void giveIds(std::vector<FeatureInfo>& features, const std::vector<std::size_t>& positions);
    // The same for every feature in order.
    void giveIds(std::vector<FeatureInfo>& features);

    int minimumDistance() const { return m_minimumDistance; }
    std::uint64_t nextId() const { return m_nextId; }
    // For tests of the id limit.
    void setNextId(std::uint64_t id) { m_nextId = id; }

private:
    int m_minimumDistance;
    std::uint64_t m_nextId = 0;
    cv::Ptr<cv::Feature2D> m_detector;
};

// The flow pyramids (levels with their derivatives) of two consecutive frames. Kept across the steps of
// a pass, each frame's pyramid is built once, as the next frame of one step and the previous frame of
// the following one, and the buffers are reused rather than reallocated. The pyramids copy the images.
class FlowPyramids {
public:
    // Builds the previous pyramid unless advance() left it from the last step, then the next one.
    void prepare(const cv::Mat& previousImage, const cv::Mat& nextImage);
    // The next pyramid becomes the previous one of the following step.
    void advance();
    // Forgets which frame the pyramids belong to, as at the start of a pass.
    void reset() { m_previousReady = false; }

    const std::vector<cv::Mat>& previous() const { return m_previous; }
    const std::vector<cv::Mat>& next() const { return m_next; }

private:
    std::vector<cv::Mat> m_previous;
    std::vector<cv::Mat> m_next;
    bool m_previousReady = false;
};

// The features moved from previous into next by pyramidal Lucas-Kanade flow, in input order, each with
// its forward-backward distance, the forward step's error and whether both steps found it. Lost
// features come out too, with valid 0. Ids and eigenvalues are kept.
std::vector<FeatureInfo> moveFeaturesBySparseFlow(const cv::Mat& previous, const cv::Mat& next,
                                                  const std::vector<FeatureInfo>& features);
// The same over pyramids already prepared; a set stop flag ends the work between chunks of points.
std::vector<FeatureInfo> moveFeaturesBySparseFlow(const FlowPyramids& pyramids,
                                                  const std::vector<FeatureInfo>& features,
                                                  const StopFlag* stop = nullptr);

}  // namespace ot::precalc::detail

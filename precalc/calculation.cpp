#include "precalc/calculation.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "precalc/claimable_task.h"
#include "precalc/features.h"
#include "precalc/saver.h"
#include "utils/threading.h"

namespace ot::precalc {

namespace {

using detail::Features;
using detail::Saver;

// Ends a pass when the client asks to stop; never leaves calculate.
using StopIteration = detail::Stopped;

struct PrecalcContext {
    std::uint64_t imageWidth;
    std::uint64_t imageHeight;
    std::int32_t firstFrame;
    std::int32_t lastFrame;
    Features features;
    Saver saver;
    CalculationClient& client;
    detail::FlowPyramids pyramids;  // touched by one step at a time
    detail::StopFlag stop;          // set when the client asks to stop while a step runs
};

// The result of work on pool threads, asking the client meanwhile, and once more at its end, whether to
// stop: a stop is passed on to the work, which ends at its next check, so that a large frame does not
// hold the stop for its whole step; one asked for by then ends the pass here.
template <typename T>
T awaitWork(detail::ClaimableTask<T>& work, PrecalcContext& context) {
    for (bool done = false; !done;) {
        done = work.waitFor(STOP_POLL);
        if (!context.stop.isSet() && context.client.stopRequested()) {
            context.stop.set();
        }
    }
    T result = work.get();
    context.stop.throwIfSet();
    return result;
}

// The user's sentence, then the file and the system's reason. Another name helps only where the
// writer could not make the file there (a folder in its place, a path that cannot be made, a folder
// the user may not write in); a size limit, a full disk or a failed write met once the file was made
// is no mistake in the name.
[[noreturn]] void throwSavingException(const Saver& saver) {
    std::string sentence = "Failed to save the analysis";
    if (saver.temporaryPath().empty()) sentence += ". Please check the file name";
    throw CalculationException(saver.error().empty() ? sentence : sentence + ": " + saver.error());
}

std::string describeSize(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Every frame step allocates its frame-sized buffers afresh on whichever pool threads run it, and the C
// library keeps what a thread frees in that thread's own arena for its next use: over a clip the
// arenas of all the pool's threads would each hold a step's worth. Handing the free memory back after
// each step keeps the analysis's footprint at about one step's.
void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Reports progress, then loads frame f. False when the client asked to stop.
bool performChecksAndLoadImage(cv::Mat& image, PrecalcContext& context, int f, bool forward) {
    const auto [progress, message] = detail::progressReport(context.firstFrame, context.lastFrame, f, forward);
    if (!context.client.onProgress(progress, message)) {
        return false;
    }
    if (!context.client.loadImageAt(f, image)) {
        // A frame the client could not give because it was asked to stop is a stop, not a failure.
        if (context.client.stopRequested()) {
            return false;
        }
        throw CalculationException("Failed to load frame " + std::to_string(f) + " for the analysis");
    }
    const int width = static_cast<int>(context.imageWidth);
    const int height = static_cast<int>(context.imageHeight);
    if (image.type() != CV_8UC1 || image.cols != width || image.rows != height) {
        throw CalculationException("Frame " + std::to_string(f) + " is not an 8-bit grey image of " +
                                   describeSize(width, height) + " pixels (got " +
                                   describeSize(image.cols, image.rows) + " with " + std::to_string(image.channels()) +
                                   " channel(s))");
    }
    return true;
}

void sortById(std::vector<FeatureInfo>& features) {
    std::sort(features.begin(), features.end(), [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
}

// Saves a list already in id order.
void saveSortedFeatureInfos(const std::vector<FeatureInfo>& features, Saver& saver, int f, bool forward) {
    if (!saver.save(f, features, forward)) {
        throwSavingException(saver);
    }
}

// Tracks the features from previous into current and merges them with current's own detections,
// which run meanwhile on another worker.
std::vector<FeatureInfo> trackAndDetectNewFeatures(PrecalcContext& context, const cv::Mat& previous,
                                                   const cv::Mat& current, const std::vector<FeatureInfo>& features) {
    using Detection = std::pair<std::vector<FeatureInfo>, cv::Mat>;
    Features& detector = context.features;
    detail::ClaimableTask<Detection> detection(
        [&detector, &current, &context] { return detector.detectFeaturesAndCorners(current, &context.stop); },
        cn::threading::defaultThreadPool());
    context.pyramids.prepare(previous, current);
    context.stop.throwIfSet();
    std::vector<FeatureInfo> tracked = detail::moveFeaturesBySparseFlow(context.pyramids, features, &context.stop);
    Detection detected = detection.get();
    for (FeatureInfo& f : tracked) {
        f.minEigenValue = detail::valueAtNearestPixel(detected.second, f.x, f.y);
    }
    std::vector<std::size_t> admitted;
    std::vector<FeatureInfo> merged = detector.mergeFeatureLists(tracked, detected.first, current.size(), &admitted);
    detector.giveIds(merged, admitted);
    context.pyramids.advance();
    return merged;
}

void executeCycle(PrecalcContext& context, bool forward) {
    const int start = forward ? context.firstFrame : context.lastFrame;
    const int end = forward ? context.lastFrame : context.firstFrame;
    const int step = forward ? 1 : -1;

    cv::Mat previous;
    cv::Mat current;
    cv::Mat next;
    context.pyramids.reset();
    if (!performChecksAndLoadImage(previous, context, start, forward)) {
        throw StopIteration();
    }
    // Each step starts from the list in id order, the order the file keeps.
    std::vector<FeatureInfo> features;
    {
        detail::ClaimableTask<std::vector<FeatureInfo>> detection(
            [&] { return context.features.detectFeaturesAndCorners(previous, &context.stop).first; },
            cn::threading::defaultThreadPool());
        features = awaitWork(detection, context);
    }
    context.features.giveIds(features);
    sortById(features);
    saveSortedFeatureInfos(features, context.saver, start, forward);
    if (start == end) {
        return;
    }
    if (!performChecksAndLoadImage(current, context, start + step, forward)) {
        throw StopIteration();
    }
    // From the second step on, the list of the frame before f is saved while step f runs, as frame
    // f + step is loaded.
    bool unsaved = false;
    for (int f = start + step;; f += step) {
        const bool more = f != end;
        std::vector<FeatureInfo> result;
        {
            detail::ClaimableTask<std::vector<FeatureInfo>> frameStep(
                [&] { return trackAndDetectNewFeatures(context, previous, current, features); },
                cn::threading::defaultThreadPool());
            // The step only reads the list being saved. Whatever ends this block, the task's destructor
            // waits for the step before the images and the list it reads can go.
            if (unsaved) {
                saveSortedFeatureInfos(features, context.saver, f - step, forward);
            }
            if (more && !performChecksAndLoadImage(next, context, f + step, forward)) {
                throw StopIteration();
            }
            try {
                result = awaitWork(frameStep, context);
            } catch (const StopIteration&) {
                throw;
            } catch (const std::exception& e) {
                throw CalculationException("The analysis failed at frame " + std::to_string(f) + ": " + e.what());
            }
        }
        releaseFreedMemory();
        features = std::move(result);
        sortById(features);
        unsaved = true;
        cv::swap(previous, current);
        cv::swap(current, next);
        if (!more) {
            saveSortedFeatureInfos(features, context.saver, f, forward);
            break;
        }
    }
}

}  // namespace

namespace detail {

std::pair<double, std::string> progressReport(int first, int last, long long frame, bool forward) {
    const long long n = static_cast<long long>(last) - first + 1;
    const long long passDone = forward ? std::llabs(frame - first) : std::llabs(frame - last);
    const long long done = forward ? passDone : passDone + n;
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer), "%lld frames left. %s pass: %lld/%lld", 2 * n - done,
                  forward ? "Forward" : "Backward", passDone, n);
    return {static_cast<double>(done) / static_cast<double>(2 * n), buffer};
}

}  // namespace detail

void calculate(const std::string& path, unsigned long width, unsigned long height, int first, int last,
               CalculationClient& client) {
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
        throw CalculationException("Can't analyse frames of " + std::to_string(width) + "x" + std::to_string(height) +
                                   " pixels");
    }
    if (first > last) {
        throw CalculationException("Can't analyse the frame range [" + std::to_string(first) + ", " +
                                   std::to_string(last) + "]: the first frame comes after the last");
    }
    // The saver discards its temporary file on every way out but a successful commit.
    PrecalcContext context{width, height, first, last, Features(width * height), Saver(path), client, {}, {}};
    try {
        executeCycle(context, true);
        executeCycle(context, false);
    } catch (const StopIteration&) {
        return;
    }
    if (!context.saver.saveInfo(Info(width, height, first, last)) || !context.saver.commit()) {
        throwSavingException(context.saver);
    }
    // The last report before a frame leaves one frame to go: the finished analysis says its whole count.
    const auto [progress, message] = detail::progressReport(first, last, static_cast<long long>(first) - 1, false);
    client.onProgress(progress, message);
}

}  // namespace ot::precalc

#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "precalc/feature_info.h"
#include "rigged_geo/render/ids_renderer.h"
#include "tracking/executor_client.h"
#include "tracking/features/feature.h"
#include "utils/base_exception.h"

namespace ot::tracking::detail {

// Every failure the tracking engine reports itself; what() is the text for the user.
class ExecutionException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// Ends a run whose client asked to stop between the stages of its work; caught where the run began,
// and not an error, so it derives from nothing that a handler of failures would take.
struct RunStopped {};

// The engine's constants for one image size.
struct ExecutionParams {
    ExecutionParams(unsigned long width, unsigned long height);

    float flowQualityQuantile = 0.01f;  // 0 switches the flow-quality filter off
    std::uint32_t ransacIterations = 500;
    float maxPnPErr;  // pixels
    double minInlierRatio = 0.6;
    bool filterByError = true;
    float maxFeatureErr;  // 3.5 x maxPnPErr
};

// The state of one tracking run.
struct ExecutionContext {
    ExecutionContext(ExecutorClient& client, int width, int height, const ExecutorArguments& startArgs, int from,
                     int to, bool withTargetKeyFrame);

    // Keeps the last two solutions.
    void storeCurArgs(const ExecutorArguments& args);
    // Throws RunStopped when the client asks to stop.
    void stopIfRequested() const {
        if (client.stopRequested()) {
            throw RunStopped();
        }
    }

    ExecutorClient& client;
    cn::render::IdsRenderer idsRenderer;
    std::vector<features::Feature> frameFeatures;
    std::vector<features::Feature> keyFrameFeatures;
    std::vector<features::Feature> targetKeyFrameFeatures;
    // The three lists' orders for thinning (features::extendRanking), kept up as features join them, so
    // that a key frame's features, bound once, are sorted once per run instead of once per frame.
    std::vector<std::uint32_t> frameRanking;
    std::vector<std::uint32_t> keyFrameRanking;
    std::vector<std::uint32_t> targetKeyFrameRanking;
    int prevFrame = 0;
    int curFrame = 0;
    int fromFrame;
    int toFrame;
    bool withTargetKeyFrame;
    std::vector<std::uint32_t> trackingPassIds;
    std::vector<std::uint32_t> targetIds;
    std::vector<precalc::FeatureInfo> curTrackingPass;
    std::vector<precalc::FeatureInfo> curOppositePass;
    std::deque<ExecutorArguments> lastArgs;
};

}  // namespace ot::tracking::detail

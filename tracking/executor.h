#pragma once

#include <array>
#include <deque>
#include <optional>
#include <tuple>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "math/geometry.h"
#include "rigged_geo/geo.h"
#include "tracking/detail/execution.h"
#include "tracking/executor_client.h"
#include "tracking/features/features_processing.h"

namespace tracking {
class ExperimentalDataProvider;
}
namespace mw::solver {
class SolverFaceModelI;
}
namespace cn::pnp {
struct PointPair;
}

namespace ot::tracking {

namespace detail {

// Per frame of a run, the features that took part: 3-D point on the frame's geometry, image point,
// inlier flag; for a viewer overlay.
class DebugRendererDataCollector {
public:
    using Entry = std::tuple<glm::vec3, glm::vec2, bool>;
    struct DebugRendererData {
        int firstFrame = 0;
        std::vector<std::vector<Entry>> frames;  // index = frame - firstFrame
    };

    DebugRendererDataCollector(int from, int to);
    void addEnabledFeaturesAt(int frame, const rg::Geo& geo, const std::vector<features::Feature*>& features);
    bool areFeaturesAddedAt(int frame) const;
    DebugRendererData data() const { return DebugRendererData{m_first, m_lists}; }
    int toIdx(int frame) const { return frame - m_first; }

private:
    int m_first;
    int m_last;
    std::vector<std::vector<Entry>> m_lists;
};

}  // namespace detail

struct TrackingResult {
    bool finished = false;
    std::optional<detail::DebugRendererDataCollector::DebugRendererData> debugData;
};

// Penalty weights 10^(8 c) - 1 of the seven smoothing coefficients, in their order.
std::array<float, 7> smoothingToPenalty(const SmoothingCoeffs& coeffs);

// The predicted global model matrix of the next frame: the last pose, extrapolated at constant speed
// when two are known; the rotation is not extrapolated when exactly one rotation flag is fixed.
glm::mat4 predictGlobalTransform(const std::deque<ExecutorArguments>& lastArgs, const std::vector<bool>& fixedDoF);

// Model arguments held at their starting values: the blinks, unless blinking is on.
std::vector<std::size_t> fixedModsIds(const mw::solver::SolverFaceModelI& face);

// Follows a model through a clip's analysis file from a keyframe towards a target frame. Immutable
// after construction; one run per doTracking call, on the caller's thread, with the next frame's
// analysis read on the default pool.
class Executor {
public:
    // Throws ExecutionException when the analysis file is not of the image box's size, and the reader's
    // LoadingException when its header cannot be read.
    Executor(const precalc::Loader& loader, const math::AABBox<int, false>& imageBox, const rg::FaceIdSet& ignoredFaces,
             bool estimateFocal, bool backFaceCulling, const SmoothingCoeffs& coeffs,
             ::tracking::ExperimentalDataProvider* provider = nullptr);

    // Solves from + step, ..., to - step (from != to).
    TrackingResult doTracking(int from, int to, ExecutorClient& client, bool withTargetKeyFrame,
                              bool collectDebugData) const;
    void execute(detail::ExecutionContext& ctx, detail::DebugRendererDataCollector* collector) const;

    void computeSolution(detail::ExecutionContext& ctx, std::vector<features::Feature*>& enabled,
                         ExecutorResult& result) const;
    void computePnPSolution(detail::ExecutionContext& ctx, std::vector<features::Feature*>& enabled,
                            ExecutorResult& result) const;
    void computeRGSolution(detail::ExecutionContext& ctx, std::vector<features::Feature*>& enabled,
                           ExecutorResult& result) const;
    void computeFaceSolution(detail::ExecutionContext& ctx, std::vector<features::Feature*>& enabled,
                             ExecutorResult& result) const;

    void checkPrecalcHeader() const;

    const detail::ExecutionParams& params() const { return m_params; }
    const std::array<float, 7>& penalties() const { return m_penalties; }

private:
    detail::ExecutionParams m_params;
    math::AABBox<int, false> m_imageBox;
    const precalc::Loader& m_loader;
    bool m_estimateFocal;
    std::array<float, 7> m_penalties;
    ::tracking::ExperimentalDataProvider* m_provider;
    features::FeaturesProcessing m_processing;
};

}  // namespace ot::tracking

namespace ot {

void decomposeHelpers(const std::vector<Helper>& helpers, std::vector<rg::SurfacePoint>& surfacePoints,
                      std::vector<glm::vec2>& imagePoints, std::vector<double>& weights);
// Only the tracks whose surface point resolves on geo give a pair and a weight.
void decomposeHelpers(const rg::Geo& geo, const std::vector<Helper>& helpers, std::vector<cn::pnp::PointPair>& pairs,
                      std::vector<double>& weights);

}  // namespace ot

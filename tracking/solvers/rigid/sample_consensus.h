#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>

#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/rigid/point_pair.h"
#include "tracking/solvers/rigid/smoothing_config.h"

// Sample consensus over 2D-3D pairs: poses solved from small random samples, scored by their
// inliers, the best inlier sets kept. Helper pairs (user tracks) join every sample, count as
// inliers within twice the threshold and decide first which result is best.
//
// Every sample holds 5 pairs, or 4 plus all helper pairs when there are helper pairs. A sample is
// solved in closed form by what it needs (trySolveSample: from their plane for nearly coplanar points,
// EPnP otherwise), or iteratively from the Mvp's model matrix when any flag is fixed, a pose smoothing
// weight is set or the focal length is estimated. A sample that fixes no pose in closed form (its
// points on one line, say) is passed over, never scored as the starting pose. A pose is scored only
// as far as it can still beat the best one so far, which leaves the result as a full count would. A
// result is accepted when at least 90 % of the helper pairs are inliers and inliers plus helper pairs
// exceed 5, or when the inliers reach `minInlierRatio` of the pairs.
//
// Fewer pairs than a sample needs, or fewer than 10 iterations, fail at once. Each runner draws from
// its own generator, seeded from the pairs, the helper pairs and the runner's number: the same call
// gives the same result whatever else runs at the same time, and no process-wide random state is
// read or changed. The parallel forms wait for the default pool: call them from a thread outside it.
namespace cn::pnp {

// Uniform samples. The iterations are spread over parallel runners on the default pool; a failed
// call empties both outputs.
bool runParallelRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& helperPairs, const std::vector<bool>& fixedFlags,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations, double minInlierRatio,
                       bool estimateFocalLength, std::vector<std::size_t>& inliers,
                       std::vector<std::size_t>& helperInliers);

// Progressive samples: the pairs must be sorted best first; the pool of candidates starts with
// the top-ranked pairs and widens on a fixed schedule. Parallel like runParallelRansac; the runners
// share the schedule, so the call's iterations widen the pool as far as one serial run of them does.
bool runParallelProsac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& helperPairs, const std::vector<bool>& fixedFlags,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations, double minInlierRatio,
                       bool estimateFocalLength, std::vector<std::size_t>& inliers,
                       std::vector<std::size_t>& helperInliers);

// One serial consensus on the calling thread; a failed call leaves the outputs untouched.
bool runRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs, const std::vector<PointPair>& helperPairs,
               const std::vector<bool>& fixedFlags, const SmoothingConfig& smoothing, float threshold,
               std::size_t iterations, double minInlierRatio, bool estimateFocalLength,
               std::vector<std::size_t>& inliers, std::vector<std::size_t>& helperInliers);
bool runProsac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs, const std::vector<PointPair>& helperPairs,
               const std::vector<bool>& fixedFlags, const SmoothingConfig& smoothing, float threshold,
               std::size_t iterations, double minInlierRatio, bool estimateFocalLength,
               std::vector<std::size_t>& inliers, std::vector<std::size_t>& helperInliers);

namespace detail {

// How the iterations are spread: min(max(concurrency - 1, 1), iterations / 10) runners of
// ceil(iterations / runners) iterations each; no runner below 10 iterations.
struct RunnerPlan {
    std::size_t runners;
    std::size_t iterationsPerRunner;

    bool operator==(const RunnerPlan& o) const {
        return runners == o.runners && iterationsPerRunner == o.iterationsPerRunner;
    }
};
RunnerPlan planRunners(unsigned int concurrency, std::size_t iterations);

// 5 without helper pairs, 4 with.
std::size_t sampleSize(std::size_t helperCount);

// The seed of one runner's generator (a serial run is runner 0): a hash of every coordinate of the
// pairs and helper pairs, and of the runner's number.
std::uint64_t runnerSeed(const std::vector<PointPair>& pairs, const std::vector<PointPair>& helperPairs,
                         std::size_t runner);

// The full model-view-projection of the pose solved from one sample; empty when the sample fixes no
// pose (closed form only: the iterative solvers always end somewhere from the starting pose).
std::optional<glm::mat4> calculateMvpMat(bool estimateFocalLength, const std::vector<PointPair>& sample,
                                         const scene::Mvp& mvp, const std::vector<bool>& fixedFlags,
                                         const SmoothingConfig& smoothing, bool useIterative);

}  // namespace detail
}  // namespace cn::pnp

// Rigid pose from 2D-3D pairs against OpenCV on the same synthetic data: a 1920x1080 camera, 200 and
// 1000 pairs with 1 px noise and 30 % gross outliers (fixed seed).
//
// - Consensus then refinement: runParallelRansac (and runParallelProsac, the re-detection's consensus;
//   samples solved from their plane when nearly coplanar and by EPnP otherwise) followed by the tracker's
//   refinement (Huber then Tukey on the inliers, from the previous frame's pose) against
//   cv::solvePnPRansac (EPnP samples, same iteration count and threshold) followed by
//   cv::solvePnPRefineLM. OpenCV stops its consensus early once it is confident; the "forced" variant
//   makes it run every iteration. The serial variant of ours runs the consensus on the calling thread
//   only. Ours report their time over OpenCV's, measured in the same run on the same data: x_cv
//   against the early-stopping consensus, x_cv_forced against the forced one (EPnP samples).
// - Refinement alone, on the same pairs without the outliers, from a pose 2 degrees and 0.1 units
//   off: solvePnP (one plain pass, and the Huber-Tukey schedule) against cv::solvePnP with
//   SOLVEPNP_ITERATIVE from the same start.
//
// - Flat objects: the consensus benchmarks also run on a flat board of corners (9 x 6 = 54 and
//   20 x 10 = 200, spanning 2 units, 0.3 px noise, 30 % gross outliers), the second argument being 1.
//   OpenCV's consensus runs with EPnP samples as above and, since EPnP is unreliable on coplanar
//   points, also with SQPnP samples.
//
// Counters: rot_deg and trans are the errors of the final pose against the true pose (degrees and
// world units; the object spans 2 units at about 9 units from the camera), inliers the consensus size
// and clean the number of pairs that are not gross outliers. For ours, failed is the share of runs
// whose consensus failed; when the last run failed it has no pose, so rot_deg and trans are missing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "math/lmsolver/loss_function.h"
#include "tracking/solvers/rigid/closed_form_pnp.h"
#include "tracking/solvers/rigid/pnp.h"
#include "tracking/solvers/rigid/sample_consensus.h"
#include "tracking/tests/support/rigid_scene.h"

namespace {

constexpr std::size_t ITERATIONS = 100;
constexpr float THRESHOLD = 3.0f;

struct Dataset {
    std::size_t cleanCount = 0;
    cn::scene::Mvp truth;
    cn::scene::Mvp previous;  // the truth with the model 2 degrees and 0.1 units off
    std::vector<cn::pnp::PointPair> pairs;
    std::vector<cn::pnp::PointPair> cleanPairs;
    cv::Mat objectPoints, imagePoints;  // object points mirrored by F (see modelFromCv), all pairs
    cv::Mat cleanObjectPoints, cleanImagePoints;
    cv::Matx33d calibration;
    cv::Vec3d previousRotation, previousTranslation;  // the previous pose in OpenCV's terms
};

glm::mat4 flipZ() {
    glm::mat4 f(1.0f);
    f[2][2] = -1.0f;
    return f;
}

// OpenCV's camera frame looks along +z, this system's along -z: F negates z. F * view * model is a
// reflection, so OpenCV gets the object mirrored by F as well and its pose (R, t) is the rigid
// F * view * model * F.
glm::mat4 modelFromCv(const Dataset& d, const cv::Vec3d& rotation, const cv::Vec3d& translation) {
    cv::Matx33d r;
    cv::Rodrigues(rotation, r);
    glm::mat4 cvPose(1.0f);
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            cvPose[c][row] = static_cast<float>(r(row, c));
        }
        cvPose[3][c] = static_cast<float>(translation[c]);
    }
    return d.truth.viewInverse * flipZ() * cvPose * flipZ();
}

void cvFromModel(const Dataset& d, const glm::mat4& model, cv::Vec3d& rotation, cv::Vec3d& translation) {
    const glm::mat4 pose = flipZ() * d.truth.view * model * flipZ();
    cv::Matx33d r;
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            r(row, c) = pose[c][row];
        }
        translation[c] = pose[3][c];
    }
    cv::Rodrigues(r, rotation);
}

void toCv(const std::vector<cn::pnp::PointPair>& pairs, cv::Mat& objectPoints, cv::Mat& imagePoints) {
    cv::Mat_<cv::Vec3d> o(static_cast<int>(pairs.size()), 1);
    cv::Mat_<cv::Vec2d> i(static_cast<int>(pairs.size()), 1);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const glm::vec3& p = pairs[k].objectPoint();
        o(static_cast<int>(k)) = cv::Vec3d(p.x, p.y, -p.z);
        i(static_cast<int>(k)) = cv::Vec2d(pairs[k].imagePoint().x, pairs[k].imagePoint().y);
    }
    objectPoints = o;
    imagePoints = i;
}

// n points in a box, or, when flat, the corners of a board of n = 54 or 200 corners.
const Dataset& dataset(std::size_t n, bool flat) {
    static std::map<std::pair<std::size_t, bool>, Dataset> cache;
    auto it = cache.find({n, flat});
    if (it != cache.end()) {
        return it->second;
    }
    Dataset d;
    std::mt19937 rng(1234);
    d.truth = rigid_test::makeCamera();
    const int cols = n == 54 ? 9 : 20;
    const int rows = static_cast<int>(n) / cols;
    const rigid_test::Pairs data =
        flat ? rigid_test::makePairs(
                   d.truth, rigid_test::boardPoints(rng, cols, rows, 2.0f / static_cast<float>(cols - 1), 0.0f), rng,
                   0.3f, 0.3f)
             : rigid_test::makePairs(d.truth, rigid_test::randomObjectPoints(rng, n), rng, 1.0f, 0.3f);
    d.pairs = data.pairs;
    for (std::size_t k = 0; k < n; ++k) {
        if (!data.outlier[k]) {
            d.cleanPairs.push_back(data.pairs[k]);
        }
    }
    d.cleanCount = d.cleanPairs.size();
    d.previous = d.truth;
    d.previous.model = rigid_test::perturb(d.truth.model, glm::radians(2.0f), 0.1f);
    toCv(d.pairs, d.objectPoints, d.imagePoints);
    toCv(d.cleanPairs, d.cleanObjectPoints, d.cleanImagePoints);
    const glm::dmat3 k = cn::pnp::detail::toCvCalibration(d.truth.projection);
    d.calibration = cv::Matx33d(k[0][0], k[1][0], k[2][0], k[0][1], k[1][1], k[2][1], k[0][2], k[1][2], k[2][2]);
    cvFromModel(d, d.previous.model, d.previousRotation, d.previousTranslation);
    return cache.emplace(std::make_pair(n, flat), std::move(d)).first->second;
}

void report(benchmark::State& state, const Dataset& d, const glm::mat4& model) {
    state.counters["rot_deg"] = rigid_test::rotationErrorDeg(model, d.truth.model);
    state.counters["trans"] = rigid_test::translationError(model, d.truth.model);
}

// OpenCV's consensus and refinement once on the dataset; the pose comes back in rotation, translation.
void openCvOnce(const Dataset& d, double confidence, int method, cv::Vec3d& rotation, cv::Vec3d& translation,
                std::vector<int>& inliers) {
    cv::solvePnPRansac(d.objectPoints, d.imagePoints, d.calibration, cv::noArray(), rotation, translation, false,
                       static_cast<int>(ITERATIONS), THRESHOLD, confidence, inliers, method);
    cv::Mat_<cv::Vec3d> objectInliers(static_cast<int>(inliers.size()), 1);
    cv::Mat_<cv::Vec2d> imageInliers(static_cast<int>(inliers.size()), 1);
    for (std::size_t k = 0; k < inliers.size(); ++k) {
        objectInliers(static_cast<int>(k)) = d.objectPoints.at<cv::Vec3d>(inliers[k]);
        imageInliers(static_cast<int>(k)) = d.imagePoints.at<cv::Vec2d>(inliers[k]);
    }
    cv::solvePnPRefineLM(objectInliers, imageInliers, d.calibration, cv::noArray(), rotation, translation);
}

// The median wall time of OpenCV's consensus and refinement (EPnP samples) on the dataset, measured
// once per dataset and confidence in this run.
double openCvSeconds(const Dataset& d, double confidence) {
    static std::map<std::pair<const Dataset*, double>, double> cache;
    auto it = cache.find({&d, confidence});
    if (it != cache.end()) {
        return it->second;
    }
    std::vector<double> times;
    cv::Vec3d rotation, translation;
    std::vector<int> inliers;
    for (int run = 0; run < 41; ++run) {
        const auto start = std::chrono::steady_clock::now();
        openCvOnce(d, confidence, cv::SOLVEPNP_EPNP, rotation, translation, inliers);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + 20, times.end());
    return cache.emplace(std::make_pair(&d, confidence), times[20]).first->second;
}

using Consensus = bool (*)(const cn::scene::Mvp&, const std::vector<cn::pnp::PointPair>&,
                           const std::vector<cn::pnp::PointPair>&, const std::vector<bool>&,
                           const cn::pnp::SmoothingConfig&, float, std::size_t, double, bool, std::vector<std::size_t>&,
                           std::vector<std::size_t>&);

void oursConsensusThenRefine(benchmark::State& state, Consensus consensus) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const cn::pnp::LossSchedule huberTukey = cn::pnp::buildHuberAndTukeyBundle();
    glm::mat4 model;
    std::vector<std::size_t> inliers, helperInliers;
    double seconds = 0.0;
    std::size_t failures = 0;
    bool found = false;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        found = consensus(d.previous, d.pairs, {}, {}, cn::pnp::SmoothingConfig(), THRESHOLD, ITERATIONS, 0.3, false,
                          inliers, helperInliers);
        if (!found) {
            // Nothing to refine from: the run has no pose, not the starting one.
            ++failures;
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            continue;
        }
        std::vector<cn::pnp::PointPair> inlierPairs;
        inlierPairs.reserve(inliers.size());
        for (std::size_t i : inliers) {
            inlierPairs.push_back(d.pairs[i]);
        }
        model = cn::pnp::solvePnP(inlierPairs, d.previous, {}, huberTukey, {}, cn::pnp::SmoothingConfig());
        benchmark::DoNotOptimize(model);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (found) {
        report(state, d, model);
    }
    state.counters["inliers"] = static_cast<double>(inliers.size());
    state.counters["clean"] = static_cast<double>(d.cleanCount);
    state.counters["failed"] = static_cast<double>(failures) / static_cast<double>(state.iterations());
    const double perRun = seconds / static_cast<double>(state.iterations());
    state.counters["x_cv"] = perRun / openCvSeconds(d, 0.99);
    state.counters["x_cv_forced"] = perRun / openCvSeconds(d, 1.0 - 1e-15);
}

void BM_Ours_RansacThenRefine(benchmark::State& state) { oursConsensusThenRefine(state, cn::pnp::runParallelRansac); }

// The same on the calling thread alone.
void BM_Ours_SerialRansacThenRefine(benchmark::State& state) { oursConsensusThenRefine(state, cn::pnp::runRansac); }

// Progressive samples over the pairs in their given (unranked) order, as the re-detection runs them.
void BM_Ours_ProsacThenRefine(benchmark::State& state) { oursConsensusThenRefine(state, cn::pnp::runParallelProsac); }

void openCvRansacThenRefine(benchmark::State& state, double confidence, int method = cv::SOLVEPNP_EPNP) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    cv::Vec3d rotation, translation;
    std::vector<int> inliers;
    for (auto _ : state) {
        openCvOnce(d, confidence, method, rotation, translation, inliers);
        benchmark::DoNotOptimize(translation);
    }
    report(state, d, modelFromCv(d, rotation, translation));
    state.counters["inliers"] = static_cast<double>(inliers.size());
    state.counters["clean"] = static_cast<double>(d.cleanCount);
}

void BM_OpenCv_RansacThenRefine(benchmark::State& state) { openCvRansacThenRefine(state, 0.99); }

// A confidence this close to 1 keeps OpenCV from stopping before the iteration count.
void BM_OpenCv_RansacThenRefine_Forced(benchmark::State& state) { openCvRansacThenRefine(state, 1.0 - 1e-15); }

void BM_OpenCv_RansacThenRefine_SQPnP(benchmark::State& state) {
    openCvRansacThenRefine(state, 0.99, cv::SOLVEPNP_SQPNP);
}

void BM_OpenCv_RansacThenRefine_SQPnP_Forced(benchmark::State& state) {
    openCvRansacThenRefine(state, 1.0 - 1e-15, cv::SOLVEPNP_SQPNP);
}

// Point sets and the flag of the flat board: {n, 0} points in a box, {n, 1} a board of n corners.
void consensusArgs(benchmark::internal::Benchmark* b) {
    b->Args({200, 0})->Args({1000, 0})->Args({54, 1})->Args({200, 1});
}

void refineArgs(benchmark::internal::Benchmark* b) { b->Args({200, 0})->Args({1000, 0}); }

void oursRefine(benchmark::State& state, const cn::pnp::LossSchedule& losses) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    glm::mat4 model;
    for (auto _ : state) {
        model = cn::pnp::solvePnP(d.cleanPairs, d.previous, {}, losses, {}, cn::pnp::SmoothingConfig());
        benchmark::DoNotOptimize(model);
    }
    report(state, d, model);
}

void BM_Ours_RefinePlain(benchmark::State& state) { oursRefine(state, cn::pnp::LossSchedule(1)); }

void BM_Ours_RefineHuberTukey(benchmark::State& state) { oursRefine(state, cn::pnp::buildHuberAndTukeyBundle()); }

void BM_OpenCv_RefineIterative(benchmark::State& state) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    cv::Vec3d rotation, translation;
    for (auto _ : state) {
        rotation = d.previousRotation;
        translation = d.previousTranslation;
        cv::solvePnP(d.cleanObjectPoints, d.cleanImagePoints, d.calibration, cv::noArray(), rotation, translation, true,
                     cv::SOLVEPNP_ITERATIVE);
        benchmark::DoNotOptimize(translation);
    }
    report(state, d, modelFromCv(d, rotation, translation));
}

}  // namespace

BENCHMARK(BM_Ours_RansacThenRefine)->Apply(consensusArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ours_SerialRansacThenRefine)->Apply(consensusArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ours_ProsacThenRefine)->Apply(consensusArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCv_RansacThenRefine)->Apply(consensusArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCv_RansacThenRefine_Forced)->Apply(consensusArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCv_RansacThenRefine_SQPnP)
    ->Args({54, 1})
    ->Args({200, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCv_RansacThenRefine_SQPnP_Forced)
    ->Args({54, 1})
    ->Args({200, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Ours_RefinePlain)->Apply(refineArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ours_RefineHuberTukey)->Apply(refineArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCv_RefineIterative)->Apply(refineArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();

/*
 * Refines a model matrix by maximising an edge integral over six normalised pose parameters, using
 * NLopt's SLSQP inside basin hopping. edjustModel picks clock or hop-count bounds. adjustWithin
 * rejects bad input, crops a region around the projected mesh, and builds the integral and a tree
 * of stop criteria. edjustModelImpl then runs a coarse stage on the coarsest gradient level and a
 * short fine stage on the finest, both sharing one optimiser and one parameter vector. The refined
 * pose is returned only if preferRefined favours its score over the start's.
 */
#include "edges/edge_adjustment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <nlopt.hpp>

#include "edges/basin_hopping.h"
#include "edges/criteria.h"
#include "edges/edge_mesh.h"
#include "edges/edge_objective.h"
#include "edges/integral_kf.h"
#include "edges/integral_mesh.h"
#include "edges/sum_of_integrals.h"
#include "utils/claimable_task.h"
#include "utils/progress.h"
#include "utils/threading.h"

namespace edges {

namespace {

constexpr double MESH_ELEMENTS_NUMERATOR = 25000.0;
constexpr double KEYFRAME_POINTS_NUMERATOR = 3000.0;
// The objective is 100 x an edge integral; the keyframes' energies are compared on that scale.
constexpr double KEYFRAME_ENERGY_FACTOR = 100.0;

// The caller's progress for both stages. The coarse stage reports its fractions; the fine stage only
// repeats the last one to learn of a stop request, so the caller never sees the search pass the coarse
// stage's end. Once stopped, every later question answers stop without asking the caller again.
class StageProgress : public utils::ProgressCallback {
public:
    explicit StageProgress(utils::ProgressCallback& caller) : m_caller(caller) {}

    void startFineStage() { m_fine = true; }

    bool setProgressAndCheckAbort(double progress) override {
        if (m_stopped) return true;
        if (!m_fine) m_last = progress;
        m_stopped = m_caller.setProgressAndCheckAbort(m_last);
        return m_stopped;
    }

private:
    utils::ProgressCallback& m_caller;
    double m_last = 0.0;
    bool m_fine = false;
    bool m_stopped = false;
};

// Turns off every NLopt stopping rule (non-positive values disable them), so only what
// setStageTolerances sets applies. The bounds are the same symmetric interval in each of the opt's
// dimensions.
void initOpt(nlopt::opt& opt, double limit) {
    opt.set_lower_bounds(std::vector<double>(opt.get_dimension(), -limit));
    opt.set_upper_bounds(std::vector<double>(opt.get_dimension(), limit));
    opt.set_maxeval(-1);
    opt.set_maxtime(-1.0);
    opt.set_xtol_abs(-1.0);
    opt.set_xtol_rel(-1.0);
    opt.set_ftol_abs(-1.0);
    opt.set_ftol_rel(-1.0);
}

// Sets only the absolute tolerances and the evaluation cap; the relative tolerances stay disabled
// as initOpt left them.
void setStageTolerances(nlopt::opt& opt, double xtol, double ftol, int evaluations) {
    opt.set_xtol_abs(xtol);
    opt.set_ftol_abs(ftol);
    opt.set_maxeval(evaluations);
}

glm::mat4 modelViewProj(const cn::scene::Mvp& mvp) { return mvp.projection * mvp.view * mvp.model; }

// Clamps to ±2e9 before the cast, because converting a float outside int's range is undefined; the
// gap below int's maximum keeps the later y + 1 from overflowing. The cast truncates toward zero,
// so -0.7 becomes 0.
int truncateToInt(float v) {
    constexpr float LIMIT = 2.0e9f;
    return static_cast<int>(std::max(-LIMIT, std::min(LIMIT, v)));
}

}  // namespace

namespace detail {

// k is the smaller of the mesh and keyframe ratios. An empty mesh gives infinity, so only the
// keyframes count, and the +1 keeps zero points finite. E.g. 500 vertices plus 1000 triangles and
// no points gives k = 25000/1500 ≈ 16.7, so minIterations is 666, patience 333 clamped to 200, and
// hops 1666.
IterCounts calcIterCounts(const Mesh& mesh, unsigned long keyFramePoints) {
    const double elements = static_cast<double>(mesh.vertices.size() + mesh.triangles.size());
    const double byMesh =
        elements == 0.0 ? std::numeric_limits<double>::infinity() : MESH_ELEMENTS_NUMERATOR / elements;
    const double k = std::min(byMesh, KEYFRAME_POINTS_NUMERATOR / (static_cast<double>(keyFramePoints) + 1.0));
    const auto scaled = [k](double factor, double lo, double hi) {
        return static_cast<std::uint64_t>(std::max(lo, std::min(hi, factor * k)));
    };
    IterCounts counts;
    counts.minIterations = scaled(40.0, 40.0, 1000.0);
    counts.patience = scaled(20.0, 20.0, 200.0);
    counts.hops = scaled(100.0, 100.0, 2000.0);
    return counts;
}

// Starts as the inverted box, so the first finite vertex sets both corners. Through the exclusive
// maximum, each vertex adds its truncated pixel and the pixel after it; e.g. (3.7, 2.2) gives x
// 3..4 and y 2..3.
math::AABBox<int> calcProjectionBBox(const std::vector<glm::vec3>& vertices, const glm::mat4& matrix) {
    math::AABBox<int> box{std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
                          std::numeric_limits<int>::min(), std::numeric_limits<int>::min()};
    for (const glm::vec3& v : vertices) {
        const glm::vec4 c = matrix * glm::vec4(v, 1.0f);
        const float px = c.x / c.w;
        const float py = c.y / c.w;
        // A vertex that projects nowhere cannot widen the box.
        if (!std::isfinite(px) || !std::isfinite(py)) continue;
        const int x = truncateToInt(px);
        const int y = truncateToInt(py);
        box.minX = std::min(box.minX, x);
        box.minY = std::min(box.minY, y);
        box.maxX = std::max(box.maxX, x + 1);
        box.maxY = std::max(box.maxY, y + 1);
    }
    return box;
}

// The reach is two image sizes beyond the left and top edges and up to three widths or heights to
// the right and bottom; for a width of 640, minX may go down to -1280 and maxX up to 1920.
// Widening to long long keeps 3 * w from overflowing int.
bool isOffImage(const math::AABBox<int>& box, int width, int height) {
    const long long w = width;
    const long long h = height;
    return box.minX < -2 * w || box.maxX > 3 * w || box.minY < -2 * h || box.maxY > 3 * h || box.minX > box.maxX ||
           box.minY > box.maxY;
}

RegionOfInterest createRoi(const math::AABBox<int>& box, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                           const cv::Mat_<unsigned char>& mask) {
    // Computed in long long, so adding the margin to a box near int's limits cannot overflow. E.g.
    // box x 100..160, y 50..110 gives margin (60 + 60) / 3 = 40 and a region of x 60..201, y
    // 10..151 before clipping to the image.
    const long long margin =
        ((static_cast<long long>(box.maxX) - box.minX) + (static_cast<long long>(box.maxY) - box.minY)) / 3;
    long long minX = std::min<long long>(box.minX, box.minX - margin);
    long long minY = std::min<long long>(box.minY, box.minY - margin);
    long long maxX = std::max<long long>(box.maxX, box.maxX + margin + 1);
    long long maxY = std::max<long long>(box.maxY, box.maxY + margin + 1);
    minX = std::max<long long>(minX, 0);
    minY = std::max<long long>(minY, 0);
    maxX = std::min<long long>(maxX, image.cols);
    maxY = std::min<long long>(maxY, image.rows);
    RegionOfInterest roi;
    // The shift is applied after the projection, so projected pixel coordinates become relative to
    // the region's top-left corner.
    roi.projection =
        glm::translate(glm::mat4(1.0f), glm::vec3(-static_cast<float>(minX), -static_cast<float>(minY), 0.0f)) *
        mvp.projection;
    // A box beside the image, within the tolerated reach, leaves nothing to search on.
    if (maxX <= minX || maxY <= minY) return roi;
    const cv::Rect rect(int(minX), int(minY), int(maxX - minX), int(maxY - minY));
    roi.image = image(rect);
    if (!mask.empty()) roi.mask = mask(rect);
    return roi;
}

// A sorted copy of each keyframe's edgeEnergies[2]; e.g. 3, 1, 2, 4 sorts to 1, 2, 3, 4, giving
// the median energies[2] = 3 and the maximum 4. No keyframes gives (0, 0).
std::pair<double, double> findMedianAndMaxLvl2Energy(const std::vector<KeyFrameData>& keyFrames) {
    std::vector<double> energies;
    energies.reserve(keyFrames.size());
    for (const KeyFrameData& data : keyFrames) energies.push_back(data.edgeEnergies[2]);
    if (energies.empty()) return {0.0, 0.0};
    std::sort(energies.begin(), energies.end());
    return {energies[energies.size() / 2], energies.back()};
}

// A tie goes to the refined pose. Start 5 and refined 5 gives true; start NaN and refined 1 gives
// true; a NaN refined score gives false whatever the start.
bool preferRefined(double startScore, double refinedScore) {
    if (std::isnan(refinedScore)) return false;
    return std::isnan(startScore) || !(startScore > refinedScore);
}

}  // namespace detail

template <typename T>
glm::mat4 edjustModelImpl(T& integral, detail::TerminationCriterion& criterion, unsigned long hops,
                          const glm::mat4& model, const glm::mat4& view, const glm::mat4& projection,
                          const detail::Mesh& mesh, const cv::Mat_<float>& image, utils::ProgressCallback& progress,
                          const PositionTest* positionTest) {
    using namespace detail;
    // Only the finest and the coarsest of the gradient levels take part. The finest is needed after the
    // coarse stage only, so it is built on the pool meanwhile; the task holds its own reference to the
    // pixels, and whoever asks first runs it, so a busy pool never holds the search up.
    // The fine stage decides where the pose ends to a fraction of a pixel, so its level is sampled
    // where the edges are: by cubic interpolation (a bilinear sample pulls an edge towards the nearest
    // pixel centres) and with the strongest edges keeping their peak (clipped, their response is flat
    // across the edge).
    cn::threading::ClaimableTask<Gradient> fineLevel(
        [pixels = image] { return Gradient(pixels, true, Gradient::BICUBIC, Gradient::SOBEL, Gradient::KEEP); },
        cn::threading::defaultThreadPool());
    // Built on this thread while the pool builds the finest level, then set so that the coarse
    // stage's evaluations sample it.
    const Gradient coarseLevel = buildCoarsestGradientLvl(image);
    integral.setGradient(coarseLevel);

    const NanCatcher<T> catcher(integral);
    const auto adapter = createScaledIntegralAdapter(catcher, mesh.vertices, model, view, projection, positionTest);
    nlopt::opt opt(nlopt::LD_SLSQP, 6);
    initOpt(opt, RELATIVE_LIMIT_SIZE);
    // The adapter reaches the objective as NLopt's void* user data, hence the const_cast; it is a
    // local that outlives both runs.
    opt.set_max_objective(&calcEdgeIntegral<NanCatcher<T>>, const_cast<void*>(static_cast<const void*>(&adapter)));
    const std::shared_ptr<Bounds> bounds = createBounds(positionTest, adapter);
    // One parameter vector serves both stages: the coarse run leaves its result in x, and the fine
    // run starts from it.
    std::vector<double> x(6, 0.0);

    StageProgress stageProgress(progress);
    // Coarse stage: loose tolerances and 100 evaluations, with the caller's criterion tree and
    // stageProgress passed in.
    setStageTolerances(opt, 0.005, 0.01, 100);
    runBasinHopping(opt, x, *bounds, hops, 1.0, 0.2, 8, false, &criterion, &stageProgress);

    const Gradient finestLevel = fineLevel.get();
    integral.setGradient(finestLevel);
    // Switched after the coarse run, so the fine stage's progress calls repeat the coarse stage's
    // last fraction.
    stageProgress.startFineStage();
    setStageTolerances(opt, 1e-5, 2e-5, 700);
    // Fine stage: 5 hops, tolerances 500 times tighter, 700 evaluations, and no termination
    // criterion passed.
    runBasinHopping(opt, x, *bounds, 5, 1.0, 1.0 / 30.0, 8, false, nullptr, &stageProgress);

    // Multiplying the refined model-view on the left by the view inverse turns it back into a
    // model matrix.
    const glm::mat4 refined = adapter.viewInverse() * adapter.makeModelViewMat(x.data());
    // Both poses are scored with the finest level now set and with the region's projection, so the
    // two scores are on one scale.
    const double startScore = integral(view * model, projection);
    const double refinedScore = integral(view * refined, projection);
    return preferRefined(startScore, refinedScore) ? refined : model;
}

// Explicit instantiations for the two integral types, because the template is defined only in this
// file.
template glm::mat4 edjustModelImpl<detail::SumOfIntegrals>(detail::SumOfIntegrals&, detail::TerminationCriterion&,
                                                           unsigned long, const glm::mat4&, const glm::mat4&,
                                                           const glm::mat4&, const detail::Mesh&,
                                                           const cv::Mat_<float>&, utils::ProgressCallback&,
                                                           const PositionTest*);
template glm::mat4 edjustModelImpl<detail::MeshBasedIntegralCalculator>(detail::MeshBasedIntegralCalculator&,
                                                                        detail::TerminationCriterion&, unsigned long,
                                                                        const glm::mat4&, const glm::mat4&,
                                                                        const glm::mat4&, const detail::Mesh&,
                                                                        const cv::Mat_<float>&,
                                                                        utils::ProgressCallback&, const PositionTest*);

namespace {

// edjustModel's search, its coarse stage allowed to end once `minimum` says so (and its own rules do)
// and made to end once `maximum` says so.
glm::mat4 adjustWithin(const detail::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                       const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames,
                       utils::ProgressCallback& progress, const PositionTest* positionTest,
                       detail::TerminationCriterion& minimum, detail::TerminationCriterion& maximum) {
    using namespace detail;
    // Checked before any early return, so a mask of the wrong size throws even when the object is
    // off the image.
    if (!mask.empty() && mask.size() != image.size()) {
        throw EdgeAdjustmentException("The frame mask is " + std::to_string(mask.cols) + "x" +
                                      std::to_string(mask.rows) + ", the frame " + std::to_string(image.cols) + "x" +
                                      std::to_string(image.rows));
    }
    const math::AABBox<int> box = calcProjectionBBox(mesh.vertices, modelViewProj(mvp));
    // The early returns give back the starting model untouched: for an empty frame, a box beyond
    // the reach, or a region clipped to nothing.
    if (image.empty() || isOffImage(box, image.cols, image.rows)) return mvp.model;
    const RegionOfInterest roi = createRoi(box, mvp, image, mask);
    if (roi.image.empty()) return mvp.model;
    const Mask2D regionMask = roi.mask;

    // Without keyframes the stop tree is (iterations AND minimum) OR maximum; the keyframe branch
    // puts (iterations OR byKeyFrames) in place of iterations. LogicalOperation holds references,
    // so every criterion is a local that outlives the search.
    if (keyFrames.empty()) {
        MeshBasedIntegralCalculator integral(mesh, regionMask, MESH_DENSITY);
        const IterCounts counts = calcIterCounts(mesh, 0);
        IterBasedCriterion iterations(counts.minIterations, counts.patience);
        ConjunctionOfCriteria settled(iterations, minimum);
        DisjunctionOfCriteria criterion(settled, maximum);
        return edjustModelImpl(integral, criterion, counts.hops, mvp.model, mvp.view, roi.projection, mesh, roi.image,
                               progress, positionTest);
    }
    const std::vector<EdgePoint> points = mergeEdgePointLists(keyFrames);
    SumOfIntegrals integral(mesh, points, regionMask, MESH_DENSITY);
    const IterCounts counts = calcIterCounts(mesh, points.size());
    IterBasedCriterion iterations(counts.minIterations, counts.patience);
    const auto [median, maxEnergy] = findMedianAndMaxLvl2Energy(keyFrames);
    // Energies are scaled into the objective's units. E.g. median 0.4 and maximum 0.6 give 40 and
    // 60: the criterion allows a stop once the best value passes 60 after 2 hops without
    // improvement, 34 after 5, or 20 after 10.
    KfBasedCriterion byKeyFrames(KEYFRAME_ENERGY_FACTOR * median, KEYFRAME_ENERGY_FACTOR * maxEnergy);
    DisjunctionOfCriteria enough(iterations, byKeyFrames);
    ConjunctionOfCriteria settled(enough, minimum);
    DisjunctionOfCriteria criterion(settled, maximum);
    return edjustModelImpl(integral, criterion, counts.hops, mvp.model, mvp.view, roi.projection, mesh, roi.image,
                           progress, positionTest);
}

}  // namespace

glm::mat4 edjustModel(const detail::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                      const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames,
                      utils::ProgressCallback& progress, const PositionTest* positionTest, double minTime,
                      double maxTime) {
    // minimum lets the coarse stage end only after minTime seconds; maximum ends it after maxTime.
    detail::TimeBasedCriterion minimum(minTime);
    detail::TimeBasedCriterion maximum(maxTime);
    return adjustWithin(mesh, mvp, image, mask, keyFrames, progress, positionTest, minimum, maximum);
}

glm::mat4 edjustModel(const detail::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                      const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames,
                      utils::ProgressCallback& progress, const PositionTest* positionTest,
                      const detail::HopLimits& limits) {
    // The shared engine is seeded before the search, so the same seed and limits give the same
    // sequence of hops.
    detail::basinHoppingEngine().seed(limits.seed);
    detail::HopCountCriterion minimum(limits.minHops);
    detail::HopCountCriterion maximum(limits.maxHops);
    return adjustWithin(mesh, mvp, image, mask, keyFrames, progress, positionTest, minimum, maximum);
}

}  // namespace edges

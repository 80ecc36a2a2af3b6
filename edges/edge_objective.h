#pragma once

// The numerical pieces of edge refinement: six scaled pose parameters over an edge integral, the
// search for their scales, the objective in NLopt's function form with its gradient evaluated on the
// default thread pool, and the three gradient levels of an image.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "edges/criteria.h"
#include "edges/gradient.h"
#include "edges/integral_mesh.h"
#include "edges/partial_sum.h"
#include "edges/position_test.h"
#include "utils/base_exception.h"
#include "utils/threading.h"

namespace edges::detail {

class EdgeObjectiveException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// The value of the wrapped integral with NaN replaced by 0; the integral must outlive it. Its
// evaluations split into the wrapped integral's parts, or are one part when it has none.
template <typename T>
class NanCatcher {
public:
    explicit NanCatcher(const T& integral) : m_integral(integral) {}
    double operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
        const double value = m_integral(modelView, projection);
        return std::isnan(value) ? 0.0 : value;
    }
    const T& integral() const { return m_integral; }

    std::size_t parts() const {
        if constexpr (HasParts<T>::value) {
            return m_integral.parts();
        } else {
            return 1;
        }
    }
    PartialSum calcPart(std::size_t part, const glm::mat4& modelView, const glm::mat4& projection) const {
        if constexpr (HasParts<T>::value) {
            return m_integral.calcPart(part, modelView, projection);
        } else {
            return {m_integral(modelView, projection), 0};
        }
    }
    double combine(const PartialSum* partials) const {
        double value = partials[0].sum;
        if constexpr (HasParts<T>::value) value = m_integral.combine(partials);
        return std::isnan(value) ? 0.0 : value;
    }

private:
    const T& m_integral;
};

// The start pose's model-view rotation as Euler angles (pitch about x, yaw about y, roll about z;
// rotation Rz Ry Rx), its translation and the model's scale (the length of the model matrix's first
// axis, given to all three axes).
struct StartPose {
    glm::vec3 modelScale{1.0f};
    std::array<double, 3> angles{};
    std::array<double, 3> translation{};
};

// Throws EdgeObjectiveException when the model matrix's first axis has no finite, non-zero length.
StartPose decomposeStartPose(const glm::mat4& model, const glm::mat4& view);

struct ParameterScales {
    double rotation;     // radians per unit of parameters 0, 1, 2
    double translation;  // model-view units per unit of parameters 3, 4
    double depth;        // model-view units per unit of parameter 5
};

// The model-view matrix of six parameters: angles = scale x x[0..2] + start angles, camera-space
// translation = scale x x[3..5] + start translation.
glm::mat4 makeModelViewMat(const StartPose& start, const ParameterScales& scales, const double* x);

namespace objective {

// The measured cost of one evaluation of an objective, in nanoseconds (negative while unknown): a
// running mean that decides whether its gradients are worth handing to the pool. Copies start from the
// source's figure.
class EvaluationCost {
public:
    EvaluationCost() = default;
    EvaluationCost(const EvaluationCost& other) : m_nanoseconds(other.nanoseconds()) {}
    EvaluationCost& operator=(const EvaluationCost& other) {
        m_nanoseconds.store(other.nanoseconds(), std::memory_order_relaxed);
        return *this;
    }
    std::int64_t nanoseconds() const { return m_nanoseconds.load(std::memory_order_relaxed); }
    void note(std::int64_t nanoseconds) const;

private:
    mutable std::atomic<std::int64_t> m_nanoseconds{-1};
};

}  // namespace objective

// Six scaled pose parameters over an integral: 0 pitch, 1 yaw, 2 roll, 3 and 4 the camera-space x and
// y translation, 5 the translation along the viewing axis. All zero is the start pose view x model.
// The integral must outlive the adapter; the adapter never changes after construction but for its
// measured evaluation cost.
template <typename T>
class IntegralAdapter {
public:
    IntegralAdapter(const T& integral, const glm::mat4& model, const glm::mat4& view, const glm::mat4& projection,
                    double valueScale, double rotationScale, double translationScale, double depthScale)
        : m_integral(integral),
          m_valueScale(valueScale),
          m_scales{rotationScale, translationScale, depthScale},
          m_start(decomposeStartPose(model, view)),
          m_viewInverse(glm::inverse(view)),
          m_projection(projection) {}

    glm::mat4 makeModelViewMat(const double* x) const { return detail::makeModelViewMat(m_start, m_scales, x); }
    // The model matrix of the same pose.
    glm::mat4 makeModelMat(const double* x) const { return m_viewInverse * makeModelViewMat(x); }

    // valueScale x the integral at the pose of x.
    double evaluate(const double* x) const { return m_valueScale * m_integral(makeModelViewMat(x), m_projection); }

    // The same in the integral's parts, when it has them (else as one part): evaluate(x) is
    // combine() of parts 0 to parts() - 1 at x.
    std::size_t parts() const {
        if constexpr (HasParts<T>::value) {
            return m_integral.parts();
        } else {
            return 1;
        }
    }
    PartialSum evaluatePart(const double* x, std::size_t part) const {
        if constexpr (HasParts<T>::value) {
            return m_integral.calcPart(part, makeModelViewMat(x), m_projection);
        } else {
            return {m_integral(makeModelViewMat(x), m_projection), 0};
        }
    }
    double combine(const PartialSum* partials) const {
        if constexpr (HasParts<T>::value) {
            return m_valueScale * m_integral.combine(partials);
        } else {
            return m_valueScale * partials[0].sum;
        }
    }

    const T& integral() const { return m_integral; }
    double valueScale() const { return m_valueScale; }
    const ParameterScales& scales() const { return m_scales; }
    const glm::mat4& viewInverse() const { return m_viewInverse; }
    const glm::mat4& projection() const { return m_projection; }
    // What one evaluation costs, as measured by the gradients of the edge objective.
    const objective::EvaluationCost& evaluationCost() const { return m_cost; }

private:
    const T& m_integral;
    double m_valueScale;
    ParameterScales m_scales;
    StartPose m_start;
    glm::mat4 m_viewInverse;
    glm::mat4 m_projection;
    objective::EvaluationCost m_cost;
};

// How far parameter `axis` (0 to 5) can move from 0 towards `limit` while the test accepts the pose,
// by bisection to 1e-6 over the midpoints only (0 and the limit themselves are never asked): the
// limit itself when everything is accepted, within 1e-6 of 0 when nothing is.
template <typename T>
double findBound(const IntegralAdapter<T>& adapter, const PositionTest& test, unsigned long axis, double limit) {
    if (axis > 5) throw EdgeObjectiveException("A pose has six parameters; axis " + std::to_string(axis) + " asked");
    double x[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double lo = 0.0;
    double hi = limit;
    while (std::abs(lo - hi) > 1e-6) {
        const double mid = lo + (hi - lo) * 0.5;
        x[axis] = mid;
        if (test.isAcceptable(adapter.makeModelMat(x))) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

// The adapter of the edge search, value scale 100. Without a test the scales are ROTATION_LIMIT_SIZE,
// L and 2 L (L = calcTranslationLimitSize of the edge mesh's vertices); with one, each scale is the
// mean half width of the interval its axes can move over while the test accepts the pose, probed up to
// those same limits.
template <typename T>
IntegralAdapter<T> createScaledIntegralAdapter(const T& integral, const std::vector<glm::vec3>& vertices,
                                               const glm::mat4& model, const glm::mat4& view,
                                               const glm::mat4& projection, const PositionTest* test) {
    const double limit = calcTranslationLimitSize(vertices);
    if (!test) {
        return IntegralAdapter<T>(integral, model, view, projection, 100.0, ROTATION_LIMIT_SIZE, limit, 2.0 * limit);
    }
    const IntegralAdapter<T> probe(integral, model, view, projection, 100.0, 1.0, 1.0, 1.0);
    const double limits[6] = {ROTATION_LIMIT_SIZE, ROTATION_LIMIT_SIZE, ROTATION_LIMIT_SIZE, limit, limit, 2.0 * limit};
    double widths[6];
    for (unsigned long axis = 0; axis < 6; ++axis) {
        const double upper = findBound(probe, *test, axis, limits[axis]);
        const double lower = findBound(probe, *test, axis, -limits[axis]);
        widths[axis] = upper - lower;
    }
    return IntegralAdapter<T>(integral, model, view, projection, 100.0, (widths[0] + widths[1] + widths[2]) / 6.0,
                              (widths[3] + widths[4]) * 0.25, widths[5] * 0.5);
}

namespace objective {

// Step of the central differences, in scaled parameters.
constexpr double GRADIENT_STEP = 0.001;
constexpr int EVALUATIONS = 13;

// How long the default pool takes to start a posted task, in nanoseconds (negative while unknown): a
// running mean over the gradients that used the pool, so it follows the machine's load.
std::int64_t poolStartLatency();
void notePoolStartLatency(std::int64_t nanoseconds);

// Whether a gradient whose evaluations cost `evaluationNanoseconds` each should use the pool: only
// when the evaluations the caller can hand out take clearly longer than a pool task needs to start,
// so that a light objective, or a loaded machine, never waits on the pool. While the pool's latency
// is unknown the pool is used once to learn it; a light objective still uses it on one gradient in
// PROBE_INTERVAL, so that the latency follows the load.
constexpr int PROBE_INTERVAL = 256;
bool poolPays(std::int64_t evaluationNanoseconds);

// The thirteen evaluations of one gradient, each in the integral's parts: evaluation 2j has parameter
// j decreased by the step, evaluation 2j + 1 increased, evaluation 12 is the centre. Items go part by
// part, the integral's last part first and its first part last (part p of evaluation e is still kept
// at e x parts + p): the first part is the contour, lighter than a chunk of keyframe points, so the
// items taken last are the lightest and the threads finish close together. An item's failure is kept
// in its evaluation's place, so that the caller gets the one an evaluation in order would have met.
struct GradientWork {
    GradientWork(int partsPerEvaluation, const cn::threading::ThreadPool& pool)
        : parts(partsPerEvaluation),
          items(EVALUATIONS * partsPerEvaluation),
          // The caller is one of the threads: together they are as many as the processors the process
          // may run on, and never more than the pool's threads.
          maxTasks(std::max(0, std::min<int>(items - 1, static_cast<int>(std::min(
                                                            pool.threadCount(), cn::threading::availableProcessors())) -
                                                            1))),
          partials(static_cast<std::size_t>(items)),
          errors(static_cast<std::size_t>(items)) {}

    const int parts;
    const int items;
    const int maxTasks;
    double params[EVALUATIONS][6] = {};
    std::vector<PartialSum> partials;
    std::vector<std::exception_ptr> errors;

    template <typename I>
    void evaluate(const IntegralAdapter<I>& adapter, int i) {
        const int evaluation = i % EVALUATIONS;
        const int part = parts - 1 - i / EVALUATIONS;
        const auto slot = static_cast<std::size_t>(evaluation * parts + part);
        try {
            partials[slot] = adapter.evaluatePart(params[evaluation], part);
        } catch (...) {
            errors[slot] = std::current_exception();
        }
    }
};

// The parameters of evaluation i of a gradient (see GradientWork).
inline void itemParams(const double* x, int i, double* params) {
    std::copy(x, x + 6, params);
    if (i < EVALUATIONS - 1) params[i / 2] += i % 2 ? GRADIENT_STEP : -GRADIENT_STEP;
}

// The thirteen evaluations shared with pool tasks that take items from the same counter as the caller,
// so a task that starts late costs nothing (cn::threading::forEachItem). The first gradient of an adapter
// evaluates one item alone first to learn the cost, and posts only when that cost pays for the pool.
// Only the caller's items are timed: a pool task's would include its start.
template <typename I>
void evaluateItemsPooled(const IntegralAdapter<I>& adapter, const double* x, double* results) {
    const int parts = static_cast<int>(std::max<std::size_t>(1, adapter.parts()));
    cn::threading::ThreadPool& pool = cn::threading::defaultThreadPool();
    GradientWork work(parts, pool);
    for (int i = 0; i < EVALUATIONS; ++i) itemParams(x, i, work.params[i]);
    const EvaluationCost& cost = adapter.evaluationCost();
    const auto timed = [&](int i) {
        const auto start = std::chrono::steady_clock::now();
        work.evaluate(adapter, i);
        cost.note(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() *
            parts);
    };
    int first = 0;
    bool pays = true;
    if (cost.nanoseconds() < 0) {
        timed(first++);
        pays = poolPays(cost.nanoseconds());
    }
    const std::thread::id caller = std::this_thread::get_id();
    const auto postedAt = std::chrono::steady_clock::now();
    cn::threading::forEachItem(
        static_cast<std::size_t>(work.items - first),
        cn::threading::LoopHelpers(pool, pays ? static_cast<std::size_t>(work.maxTasks) : 0,
                                   [postedAt] {
                                       notePoolStartLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                std::chrono::steady_clock::now() - postedAt)
                                                                .count());
                                   }),
        [&](std::size_t k) {
            const int i = first + static_cast<int>(k);
            if (std::this_thread::get_id() == caller) {
                timed(i);
            } else {
                work.evaluate(adapter, i);
            }
        });
    for (const std::exception_ptr& error : work.errors) {
        if (error) std::rethrow_exception(error);
    }
    for (int e = 0; e < EVALUATIONS; ++e)
        results[e] = adapter.combine(&work.partials[static_cast<std::size_t>(e * parts)]);
}

}  // namespace objective

// The objective in NLopt's function form: data is the IntegralAdapter<I> (I a NanCatcher), n is 6.
// Returns valueScale x the integral at x; with grad, also its central differences (step 0.001).
// The calling thread evaluates the thirteen points itself, shared with tasks on the default pool
// (one fewer than the processors, at most one fewer than the pool's threads) when one evaluation is
// heavy enough to pay for the pool's round trip (objective::poolPays). The first gradient of an adapter evaluates one
// point alone to learn its cost. Pooled or not, the results are the same.
//
// Nothing is shared between calls but the cost figures and the caller waits only for evaluations under
// way, so objectives may be evaluated from several threads at once, pool threads included.
template <typename I>
double calcEdgeIntegral(unsigned n, const double* x, double* grad, void* data) {
    using namespace objective;
    if (n != 6) throw EdgeObjectiveException("The edge objective has six parameters, not " + std::to_string(n));
    const auto* adapter = static_cast<const IntegralAdapter<I>*>(data);
    if (!grad) return adapter->evaluate(x);

    double results[EVALUATIONS];
    const EvaluationCost& cost = adapter->evaluationCost();
    const std::int64_t known = cost.nanoseconds();
    if (known >= 0 && !poolPays(known)) {
        // A light objective runs on the caller alone, with nothing to share: no work record, no latch,
        // one clock reading per gradient.
        const auto start = std::chrono::steady_clock::now();
        double params[6];
        for (int i = 0; i < EVALUATIONS; ++i) {
            itemParams(x, i, params);
            results[i] = adapter->evaluate(params);
        }
        cost.note(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
            EVALUATIONS);
    } else {
        evaluateItemsPooled(*adapter, x, results);
    }
    for (int j = 0; j < 6; ++j) grad[j] = (results[2 * j + 1] - results[2 * j]) / (2.0 * GRADIENT_STEP);
    return results[EVALUATIONS - 1];
}

// Gradients of an image (level 0) and of two progressively blurred copies (Gaussian 5 x 5, then
// 11 x 11 on top), each normalised, bilinear, Sobel. An empty image gives empty gradients.
using GradientLevels = std::array<Gradient, 3>;
GradientLevels buildGradientLvls(const cv::Mat_<float>& image);
// Level 2 of the above alone.
Gradient buildCoarsestGradientLvl(const cv::Mat_<float>& image);

// Accepts a point of six scaled parameters when the test accepts its model matrix. Holds both by
// pointer; they must outlive it.
template <typename T>
class PositionTestWrapper : public Bounds {
public:
    PositionTestWrapper(const PositionTest* test, const IntegralAdapter<T>* adapter)
        : m_test(test), m_adapter(adapter) {}
    PositionTestWrapper(const PositionTestWrapper&) = delete;
    PositionTestWrapper& operator=(const PositionTestWrapper&) = delete;

    bool shouldAccept(const std::vector<double>& point) const override {
        if (point.size() != 6) {
            throw EdgeObjectiveException("A pose has six parameters; " + std::to_string(point.size()) + " given");
        }
        return m_test->isAcceptable(m_adapter->makeModelMat(point.data()));
    }

private:
    const PositionTest* m_test;
    const IntegralAdapter<T>* m_adapter;
};

// The acceptance bounds of the edge search: without a test every coordinate within
// [-RELATIVE_LIMIT_SIZE, RELATIVE_LIMIT_SIZE], with one the test's judgement. The adapter must outlive
// the result.
std::shared_ptr<Bounds> createBoxBounds();
template <typename T>
std::shared_ptr<Bounds> createBounds(const PositionTest* test, const IntegralAdapter<T>& adapter) {
    if (!test) return createBoxBounds();
    return std::make_shared<PositionTestWrapper<T>>(test, &adapter);
}

}  // namespace edges::detail

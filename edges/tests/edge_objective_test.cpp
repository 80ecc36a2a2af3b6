/*
 * Tests the pose objective that the optimiser climbs. IntegralAdapter maps six scaled parameters,
 * three Euler-angle steps and three camera-space translation steps, onto a model-view matrix
 * around a start pose, and evaluates an integral there multiplied by a value scale.
 * calcEdgeIntegral is the nlopt-style callback over an adapter: it returns that value and a
 * central-difference gradient, and a NaN scores zero. findBound, createScaledIntegralAdapter and
 * createBounds derive parameter scales and acceptance from a PositionTest. Later tests cover when
 * gradients share work with the thread pool, agreement with serial evaluation, keyframe points in
 * SumOfIntegrals, a basin-hopping run and the gradient levels.
 */
#include "edges/edge_objective.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <nlopt.hpp>
#include <opencv2/imgproc.hpp>

#include "edges/basin_hopping.h"
#include "edges/edge_mesh.h"
#include "edges/sum_of_integrals.h"
#include "math/geometry.h"
#include "support/edge_scenes.h"

namespace edges::detail {
namespace {

// An integral given by a function of the model-view matrix.
struct FunctionIntegral {
    std::function<double(const glm::mat4&)> f;
    // Ignores the projection, so only the pose that the adapter builds matters.
    double operator()(const glm::mat4& modelView, const glm::mat4&) const { return f(modelView); }
};

class PredicateTest : public PositionTest {
public:
    explicit PredicateTest(std::function<bool(const glm::mat4&)> accept) : m_accept(std::move(accept)) {}
    // Records each matrix it is asked about, so a test can see which matrix reaches it and how
    // often; asked is mutable because isAcceptable is const.
    bool isAcceptable(const glm::mat4& model) const override {
        asked.push_back(model);
        return m_accept(model);
    }
    mutable std::vector<glm::mat4> asked;

private:
    std::function<bool(const glm::mat4&)> m_accept;
};

// Compares all sixteen entries and names the column and row of any entry that differs.
void expectNear(const glm::mat4& a, const glm::mat4& b, float tolerance, const std::string& what) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tolerance) << what << " [" << c << "][" << r << "]";
    }
}

// Builds a rigid matrix from Euler angles and a translation, with the same builder the expected
// poses below use.
glm::mat4 rigid(const glm::vec3& angles, const glm::vec3& translation) { return math::toMat4(angles, translation); }

// An objective that is zero everywhere, for tests of pose building, bounds and scales only.
const FunctionIntegral ZERO{[](const glm::mat4&) { return 0.0; }};

TEST(EdgeObjectiveTest, ZeroParametersReproduceTheStartPose) {
    const glm::mat4 view = glm::lookAt(glm::vec3(3.0f, 2.0f, 9.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
    struct Case {
        const char* name;
        glm::mat4 model;
        glm::vec3 scale;
    };
    // The cases include a half turn, a y angle of 1.5 close to pi/2 where Euler angles degenerate
    // for an Rz Ry Rx matrix, scales down to 1e-3, and models with one axis squashed to zero,
    // which are still accepted.
    const Case cases[] = {
        {"identity", glm::mat4(1.0f), glm::vec3(1.0f)},
        {"turned", rigid({0.3f, -1.1f, 2.4f}, {0.5f, -2.0f, 1.0f}), glm::vec3(1.0f)},
        {"half turn", rigid({3.14159265f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}), glm::vec3(1.0f)},
        {"near the lock", rigid({0.2f, 1.5f, -0.4f}, {1.0f, 1.0f, 1.0f}), glm::vec3(1.0f)},
        {"scaled", rigid({-0.7f, 0.2f, 0.1f}, {0.0f, 3.0f, 0.0f}), glm::vec3(2.5f)},
        {"tiny", rigid({0.1f, 0.2f, 0.3f}, {0.001f, 0.0f, 0.0f}), glm::vec3(1e-3f)},
        {"unequal scales", rigid({0.4f, 0.3f, -0.2f}, {1.0f, 0.0f, -1.0f}), glm::vec3(2.0f, 1.0f, 0.5f)},
        {"squashed flat", rigid({-0.4f, 0.9f, 0.2f}, {1.0f, 0.0f, -1.0f}), glm::vec3(1.5f, 1.0f, 0.0f)},
        {"squashed thin", rigid({-0.4f, 0.9f, 0.2f}, {1.0f, 0.0f, -1.0f}), glm::vec3(0.5f, 0.0f, 3.0f)},
    };
    const double zeros[6] = {0, 0, 0, 0, 0, 0};
    for (const Case& c : cases) {
        const glm::mat4 model = glm::scale(c.model, c.scale);
        // The arguments after the three matrices are the value scale 100, then the rotation,
        // translation and depth scales, here all 1.
        const IntegralAdapter<FunctionIntegral> adapter(ZERO, model, view, glm::mat4(1.0f), 100.0, 1.0, 1.0, 1.0);
        // Every axis carries the first axis's scale.
        const glm::mat4 expectedModel = glm::scale(c.model, glm::vec3(c.scale.x));
        // The tolerance grows with the first axis's scale, as the matrix entries do; the 1e-3 case
        // keeps the floor of 2e-5.
        const float tolerance = 2e-5f * std::max(1.0f, c.scale.x);
        expectNear(adapter.makeModelViewMat(zeros), view * expectedModel, tolerance, c.name);
        expectNear(adapter.makeModelMat(zeros), expectedModel, tolerance, c.name);
    }
}

TEST(EdgeObjectiveTest, ParametersMoveAnglesAndCameraSpaceTranslationByTheirScales) {
    const glm::mat4 view = glm::lookAt(glm::vec3(-2.0f, 1.0f, 8.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
    const glm::mat4 model = glm::scale(rigid({0.3f, -0.5f, 0.8f}, {0.2f, 0.1f, -0.3f}), glm::vec3(1.7f));
    // Scales are 0.25 for the three angles, 0.5 for x and y translation and 2 for depth.
    const IntegralAdapter<FunctionIntegral> adapter(ZERO, model, view, glm::mat4(1.0f), 100.0, 0.25, 0.5, 2.0);
    // The independent reference: Euler angles and translation of the start model-view, rebuilt with
    // the foundation's Rz Ry Rx matrix.
    const auto [angles, translation] = math::toEulerAnglesAndTranslation(view * glm::scale(model, glm::vec3(1 / 1.7f)));
    const double xs[][6] = {
        {0.4, 0, 0, 0, 0, 0},
        {0, -0.8, 0, 0, 0, 0},
        {0, 0, 1.0, 0, 0, 0},
        {0, 0, 0, 1.0, 0, 0},
        {0, 0, 0, 0, -1.0, 0},
        {0, 0, 0, 0, 0, 0.5},
        {0.1, 0.2, -0.3, 0.4, -0.5, 0.6},
    };
    for (const auto& x : xs) {
        // For example, x = {0, 0, 1.0, 0, 0, 0} adds 0.25 radians to the z angle, and the sixth
        // row adds 2.0 * 0.5 = 1 to the camera-space depth.
        const glm::vec3 a = angles + 0.25f * glm::vec3(x[0], x[1], x[2]);
        const glm::vec3 t = translation + glm::vec3(0.5 * x[3], 0.5 * x[4], 2.0 * x[5]);
        // The 1.7 scale is divided out before the angles are taken and multiplied back here, so
        // the adapter must keep it unchanged.
        const glm::mat4 expected = glm::scale(math::toMat4(a, t), glm::vec3(1.7f));
        expectNear(adapter.makeModelViewMat(x), expected, 3e-5f, "x");
    }
}

TEST(EdgeObjectiveTest, StartModelWithoutFirstAxisIsRejected) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A zero or NaN first-axis scale throws, and so does a model that keeps only its first axis,
    // while a single zero on another axis passes in the earlier test.
    for (const glm::vec3& scale :
         {glm::vec3(0.0f, 1.0f, 1.0f), glm::vec3(nan, 1.0f, 1.0f), glm::vec3(1.0f, 0.0f, 0.0f)}) {
        const glm::mat4 model = glm::scale(glm::mat4(1.0f), scale);
        EXPECT_THROW((IntegralAdapter<FunctionIntegral>(ZERO, model, glm::mat4(1.0f), glm::mat4(1.0f), 100, 1, 1, 1)),
                     EdgeObjectiveException);
    }
}

TEST(EdgeObjectiveTest, FindBoundBisectsTheAcceptableRange) {
    // The view only moves along z, so model x and camera x agree, and with translation scale 1
    // parameter 3 moves model x one for one.
    const glm::mat4 view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -10.0f));
    const IntegralAdapter<FunctionIntegral> adapter(ZERO, glm::mat4(1.0f), view, glm::mat4(1.0f), 100, 1, 1, 1);
    const PredicateTest all([](const glm::mat4&) { return true; });
    const PredicateTest none([](const glm::mat4&) { return false; });
    // Model x translation below 0.3 (the view does not move x).
    const PredicateTest nearX([](const glm::mat4& m) { return m[3][0] < 0.3f; });
    // Yaw within 0.2 radians.
    const PredicateTest smallYaw([](const glm::mat4& m) { return std::abs(std::asin(-m[0][2])) < 0.2f; });
    struct Case {
        const PositionTest& test;
        unsigned long axis;
        double limit, expected, tolerance;
    };
    // A case returns the limit when the test accepts there, the crossing when the range is left on
    // the way, and zero when the test rejects everything. nearX on axis 3 bisects to 0.3 toward +1
    // but accepts -1 outright. Axis 0 leaves m[0][2] unchanged, so smallYaw keeps that limit of
    // 0.5.
    const Case cases[] = {
        {all, 0, 0.5, 0.5, 0.0},       {all, 5, -2.0, -2.0, 0.0},       {none, 3, 0.7, 0.0, 1e-6},
        {none, 4, -0.7, 0.0, 1e-6},    {nearX, 3, 1.0, 0.3, 2e-6},      {nearX, 3, -1.0, -1.0, 0.0},
        {smallYaw, 1, 0.5, 0.2, 2e-6}, {smallYaw, 1, -0.5, -0.2, 2e-6}, {smallYaw, 0, 0.5, 0.5, 0.0},
    };
    for (const Case& c : cases) {
        const double bound = findBound(adapter, c.test, c.axis, c.limit);
        // A tolerance of zero marks cases that must return the limit exactly, with no bisection
        // error.
        if (c.tolerance == 0.0) {
            EXPECT_EQ(bound, c.expected) << c.axis << " " << c.limit;
        } else {
            EXPECT_NEAR(bound, c.expected, c.tolerance) << c.axis << " " << c.limit;
            if (c.expected == 0.0) {
                // A bound that shrinks to zero keeps the limit's sign, so on the negative side it
                // is -0.0.
                EXPECT_EQ(std::signbit(bound), std::signbit(c.limit));
            }
        }
    }
    // A zero limit returns zero, and axis 6, past the six parameters, throws.
    EXPECT_EQ(findBound(adapter, all, 2, 0.0), 0.0);
    EXPECT_THROW(findBound(adapter, all, 6, 1.0), EdgeObjectiveException);
}

TEST(EdgeObjectiveTest, ScalesComeFromTheLimitsOrFromTheTest) {
    // A tenth of the mean side (3, 2, 1.5) of the vertices' box.
    const std::vector<glm::vec3> vertices = {glm::vec3(-1.0f), glm::vec3(2.0f, 1.0f, 0.5f)};
    // That is 6.5 / 3 / 10, about 0.2167.
    const double limit = 6.5 / 30.0;
    const glm::mat4 view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -10.0f));
    const glm::mat4 model(1.0f);
    const PredicateTest all([](const glm::mat4&) { return true; });
    const PredicateTest none([](const glm::mat4&) { return false; });
    // Only model x translations in [-0.05, 0.15] pass; the other axes are free.
    const PredicateTest shiftedX([](const glm::mat4& m) { return m[3][0] > -0.05f && m[3][0] < 0.15f; });
    struct Case {
        const char* name;
        const PositionTest* test;
        double rotation, translation, depth, tolerance;
    };
    // Without a test, or with one that accepts everything, the scales are ROTATION_LIMIT_SIZE, the
    // translation limit, and twice that for depth. A test that accepts nothing drives all three to
    // zero. For narrow x, (0.2 + 2 * limit) * 0.25 equals the mean of 0.15, 0.05, limit and limit,
    // the magnitudes that bisection finds on the two in-plane translation axes while y stays free.
    const Case cases[] = {
        {"no test", nullptr, ROTATION_LIMIT_SIZE, limit, 2 * limit, 1e-12},
        {"accepts all", &all, ROTATION_LIMIT_SIZE, limit, 2 * limit, 1e-12},
        {"accepts none", &none, 0.0, 0.0, 0.0, 2e-6},
        {"narrow x", &shiftedX, ROTATION_LIMIT_SIZE, (0.2 + 2 * limit) * 0.25, 2 * limit, 2e-6},
    };
    for (const Case& c : cases) {
        const auto adapter = createScaledIntegralAdapter(ZERO, vertices, model, view, glm::mat4(1.0f), c.test);
        // The value scale is 100 in every case, whatever the test.
        EXPECT_EQ(adapter.valueScale(), 100.0) << c.name;
        EXPECT_NEAR(adapter.scales().rotation, c.rotation, c.tolerance) << c.name;
        EXPECT_NEAR(adapter.scales().translation, c.translation, c.tolerance) << c.name;
        EXPECT_NEAR(adapter.scales().depth, c.depth, c.tolerance) << c.name;
    }
}

TEST(EdgeObjectiveTest, BoundsAcceptTheUnitBoxOrAskTheTestWithTheModelMatrix) {
    const glm::mat4 view = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, -10.0f));
    const glm::mat4 model = rigid({0.1f, 0.2f, 0.3f}, {0.5f, 0.0f, 0.0f});
    const IntegralAdapter<FunctionIntegral> adapter(ZERO, model, view, glm::mat4(1.0f), 100, 0.5, 1, 1);
    // With no test, the bounds accept exactly the closed box [-1, 1] in every parameter, and
    // 1.000001 in any coordinate fails.
    const auto box = createBounds<FunctionIntegral>(nullptr, adapter);
    struct Case {
        std::vector<double> point;
        bool expected;
    };
    const Case cases[] = {
        {{-1, 1, -1, 1, -1, 1}, true},
        {{0, 0, 0, 0, 0, 0}, true},
        {{0, 0, 0, 0, 1.000001, 0}, false},
        {{-1.000001, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(box->shouldAccept(c.point), c.expected);

    const PredicateTest test([](const glm::mat4& m) { return m[3][0] < 0.6f; });
    const auto asking = createBounds<FunctionIntegral>(&test, adapter);
    // The test receives the model matrix, not the model-view one, which would also carry the
    // view's translation (1, 2, -10).
    EXPECT_TRUE(asking->shouldAccept({0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(test.asked.size(), 1u);
    expectNear(test.asked[0], model, 2e-5f, "model, not model-view");
    // With translation scale 1 and a view that does not rotate, this moves model x from 0.5 to
    // 0.7, past the test's 0.6.
    EXPECT_FALSE(asking->shouldAccept({0, 0, 0, 0.2, 0, 0}));  // 0.2 camera units along x
    // A point with three coordinates instead of six throws.
    EXPECT_THROW(asking->shouldAccept({0, 0, 0}), EdgeObjectiveException);
}

// A smooth, non-trivial function of the pose.
double smoothResponse(const glm::mat4& m) {
    // Mixes rotation entries with translation entries so that each of the six parameters changes
    // the value, which the gradient check below relies on.
    return std::sin(m[0][0] + 2.0 * m[1][2]) + 0.3 * m[3][0] * m[3][1] - 0.05 * m[3][2] * m[3][2] + m[2][1];
}

TEST(EdgeObjectiveTest, ObjectiveIsTheCentreValueAndItsGradientTheCentralDifferences) {
    const FunctionIntegral smooth{smoothResponse};
    const NanCatcher<FunctionIntegral> caught(smooth);
    const glm::mat4 view = glm::lookAt(glm::vec3(1.0f, 2.0f, 9.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
    const IntegralAdapter<NanCatcher<FunctionIntegral>> adapter(caught, rigid({0.2f, 0.1f, 0.0f}, {0, 0, 0}), view,
                                                                glm::mat4(1.0f), 100, 0.3, 0.7, 1.5);
    const double x[6] = {0.1, -0.2, 0.3, 0.05, -0.4, 0.25};
    double grad[6];
    // calcEdgeIntegral receives the adapter through an untyped pointer, the way nlopt passes its
    // data, so const is cast away here.
    void* data = const_cast<IntegralAdapter<NanCatcher<FunctionIntegral>>*>(&adapter);
    const double value = calcEdgeIntegral<NanCatcher<FunctionIntegral>>(6, x, grad, data);
    // The value is exactly 100 times the integral at the built pose.
    EXPECT_EQ(value, 100.0 * smoothResponse(adapter.makeModelViewMat(x)));
    EXPECT_EQ(calcEdgeIntegral<NanCatcher<FunctionIntegral>>(6, x, nullptr, data), value);
    for (int j = 0; j < 6; ++j) {
        double lo[6], hi[6];
        std::copy(x, x + 6, lo);
        std::copy(x, x + 6, hi);
        lo[j] -= 0.001;
        hi[j] += 0.001;
        // The check is exact: grad[j] matches the central difference with step 0.001 bit for bit,
        // for example grad[5] = (f(x5 + 0.001) - f(x5 - 0.001)) / 0.002.
        EXPECT_EQ(grad[j], (adapter.evaluate(hi) - adapter.evaluate(lo)) / 0.002) << j;
        // A non-zero entry on every axis shows that each parameter reaches the pose.
        EXPECT_NE(grad[j], 0.0) << j;
    }
}

TEST(EdgeObjectiveTest, NotANumberScoresZeroAndErrorsReachTheCaller) {
    const FunctionIntegral nan{[](const glm::mat4&) { return std::numeric_limits<double>::quiet_NaN(); }};
    const NanCatcher<FunctionIntegral> caught(nan);
    const IntegralAdapter<NanCatcher<FunctionIntegral>> adapter(caught, glm::mat4(1.0f), glm::mat4(1.0f),
                                                                glm::mat4(1.0f), 100, 1, 1, 1);
    const double x[6] = {0, 0, 0, 0, 0, 0};
    // The gradient is prefilled with ones, so the zeros checked below show it was written.
    double grad[6] = {1, 1, 1, 1, 1, 1};
    void* data = const_cast<IntegralAdapter<NanCatcher<FunctionIntegral>>*>(&adapter);
    // A NaN value scores 0 and leaves a zero gradient.
    EXPECT_EQ(calcEdgeIntegral<NanCatcher<FunctionIntegral>>(6, x, grad, data), 0.0);
    for (double g : grad) EXPECT_EQ(g, 0.0);

    // A failing evaluation, wherever it ran, is rethrown on the caller.
    const FunctionIntegral failing{[](const glm::mat4& m) -> double {
        // At x = 0 with depth scale 1, the centre and every minus step pass; only the plus step on
        // depth, at z = 0.001, exceeds 0.0005 and throws.
        if (m[3][2] > 0.0005f) throw std::runtime_error("integral failed");
        return 1.0;
    }};
    const NanCatcher<FunctionIntegral> caughtFailing(failing);
    const IntegralAdapter<NanCatcher<FunctionIntegral>> failingAdapter(caughtFailing, glm::mat4(1.0f), glm::mat4(1.0f),
                                                                       glm::mat4(1.0f), 100, 1, 1, 1);
    void* failingData = const_cast<IntegralAdapter<NanCatcher<FunctionIntegral>>*>(&failingAdapter);
    EXPECT_THROW(calcEdgeIntegral<NanCatcher<FunctionIntegral>>(6, x, grad, failingData), std::runtime_error);
    // A parameter count of five is refused with EdgeObjectiveException.
    EXPECT_THROW(calcEdgeIntegral<NanCatcher<FunctionIntegral>>(5, x, grad, data), EdgeObjectiveException);
}

TEST(EdgeObjectiveTest, GradientsUseThePoolOnlyWhenTheirEvaluationsOutweighItsLatency) {
    using namespace objective;
    // The pool's start latency is process-wide state, so later tests note their own values again
    // before relying on it.
    for (int i = 0; i < 200; ++i) notePoolStartLatency(300000);  // 0.3 ms to start a task
    int pooled = 0;
    // Twelve evaluations of 20 us make 0.24 ms, below the 0.3 ms latency, so only the one probe in
    // PROBE_INTERVAL calls says yes.
    for (int i = 0; i < PROBE_INTERVAL; ++i) pooled += poolPays(20000) ? 1 : 0;  // twelve 20 us evaluations
    EXPECT_EQ(pooled, 1);                                                        // the probe alone
    // Twelve evaluations of 200 us make 2.4 ms, well above 0.3 ms.
    EXPECT_TRUE(poolPays(200000));

    // An adapter learns its cost on its first gradient, and its copies start from it.
    const FunctionIntegral smooth{smoothResponse};
    const NanCatcher<FunctionIntegral> caught(smooth);
    const IntegralAdapter<NanCatcher<FunctionIntegral>> adapter(caught, glm::mat4(1.0f), glm::mat4(1.0f),
                                                                glm::mat4(1.0f), 100, 1, 1, 1);
    // A negative cost means that none has been measured yet.
    EXPECT_LT(adapter.evaluationCost().nanoseconds(), 0);
    const double x[6] = {0, 0, 0, 0, 0, 0};
    double grad[6];
    calcEdgeIntegral<NanCatcher<FunctionIntegral>>(
        6, x, grad, const_cast<IntegralAdapter<NanCatcher<FunctionIntegral>>*>(&adapter));
    EXPECT_GE(adapter.evaluationCost().nanoseconds(), 0);
    // A copy carries the measured cost with it.
    const auto copy = adapter;
    EXPECT_GE(copy.evaluationCost().nanoseconds(), 0);
}

// An integral of four parts that counts whole evaluations (the caller's own way) and part
// evaluations (the way shared with the pool), and those made on other threads than the one that built
// it. Holding the caller, each part the caller evaluates waits until another thread has evaluated
// one, so that a test sees the pool take part however quick the caller is.
struct ThreadNotingIntegral {
    // Threads are told apart from the one that constructed the integral.
    std::thread::id caller = std::this_thread::get_id();
    bool holdCaller = false;
    // The counters are atomic and mutable because the const evaluations may run on several threads
    // at once.
    mutable std::atomic<int> wholes{0};
    mutable std::atomic<int> parted{0};
    mutable std::atomic<int> byOthers{0};

    std::size_t parts() const { return 4; }
    // Each part returns its index as the sum with count 1, so combine gives 0 + 1 + 2 + 3 = 6, the
    // same as a whole evaluation; either way the objective is 600 and its gradient zero.
    PartialSum calcPart(std::size_t part, const glm::mat4&, const glm::mat4&) const {
        ++parted;
        if (std::this_thread::get_id() != caller) {
            ++byOthers;
        } else if (holdCaller) {
            // The 30 second deadline keeps a pool that never helps from hanging the test; the
            // byOthers check then fails instead.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (byOthers.load() == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        return {static_cast<double>(part), 1};
    }
    double combine(const PartialSum* partials) const {
        return partials[0].sum + partials[1].sum + partials[2].sum + partials[3].sum;
    }
    double operator()(const glm::mat4&, const glm::mat4&) const {
        ++wholes;
        if (std::this_thread::get_id() != caller) ++byOthers;
        return 6.0;
    }
};

// The choice between the caller alone and the pool, made from the pool's measured start latency and
// the objective's measured evaluation cost (both injected here), as a gradient through the objective
// makes it.
TEST(EdgeObjectiveTest, GradientsStayOnTheCallerBelowThePoolsLatencyAndShareTheWorkAbove) {
    using namespace objective;
    using I = NanCatcher<ThreadNotingIntegral>;
    struct Case {
        const char* what;
        std::int64_t latency;
        std::int64_t cost;
        bool pooled;
    };
    const Case cases[] = {
        {"twelve 10 us evaluations against 1 ms to start a task", 1000000, 10000, false},
        {"twelve 1 ms evaluations against 10 us to start a task", 10000, 1000000, true},
    };
    const double x[6] = {0, 0, 0, 0, 0, 0};
    for (const Case& c : cases) {
        ThreadNotingIntegral integral;
        integral.holdCaller = c.pooled;
        const I caught(integral);
        // The adapter is not const, because the injected cost is noted on it below.
        IntegralAdapter<I> adapter(caught, glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f), 100, 1, 1, 1);
        // The latency is noted afresh over earlier tests' values, and the cost is injected rather
        // than measured.
        for (int i = 0; i < 300; ++i) notePoolStartLatency(c.latency);
        adapter.evaluationCost().note(c.cost);
        // A light objective still lends the pool one gradient in PROBE_INTERVAL to keep its latency
        // up to date; a run of fewer gradients holds at most one such probe.
        const int gradients = c.pooled ? 1 : 20;
        int sharedWay = 0;
        for (int g = 0; g < gradients; ++g) {
            const int before = integral.parted.load();
            double grad[6] = {1, 1, 1, 1, 1, 1};
            EXPECT_EQ(calcEdgeIntegral<I>(6, x, grad, &adapter), 600.0) << c.what;
            for (double d : grad) EXPECT_EQ(d, 0.0) << c.what;
            // A gradient counts as shared when any part was evaluated, since only the shared way
            // evaluates in parts.
            sharedWay += integral.parted.load() > before ? 1 : 0;
        }
        if (c.pooled) {
            EXPECT_EQ(integral.wholes.load(), 0) << c.what;
            // With 1 ms evaluations, the one gradient runs wholly in parts: four per evaluation
            // and no whole ones.
            EXPECT_EQ(integral.parted.load(), EVALUATIONS * 4) << c.what;
            EXPECT_GT(integral.byOthers.load(), 0) << c.what;
        } else {
            EXPECT_LE(sharedWay, 1) << c.what;
            // Each unshared gradient runs EVALUATIONS whole evaluations on the caller; with no
            // probe, that happens for all 20 gradients.
            EXPECT_EQ(integral.wholes.load(), (gradients - sharedWay) * EVALUATIONS) << c.what;
            if (sharedWay == 0) {
                // Without a probe, no other thread touched the integral at all.
                EXPECT_EQ(integral.byOthers.load(), 0) << c.what;
            }
        }
    }
}

TEST(EdgeObjectiveTest, ObjectivesMayBeEvaluatedFromSeveralThreadsAtOnce) {
    const FunctionIntegral smooth{smoothResponse};
    const NanCatcher<FunctionIntegral> caught(smooth);
    using Adapter = IntegralAdapter<NanCatcher<FunctionIntegral>>;
    // Two adapters with different poses and scales share one integral, which must therefore bear
    // concurrent calls.
    const Adapter first(caught, glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f), 100, 0.3, 0.5, 0.5);
    const Adapter second(caught, rigid({1, 0, 0}, {1, 2, 3}), glm::mat4(1.0f), glm::mat4(1.0f), 100, 0.1, 2, 2);
    std::atomic<int> mismatches{0};
    const auto run = [&](const Adapter& adapter) {
        const double x[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
        double expected[6], grad[6];
        void* data = const_cast<Adapter*>(&adapter);
        // The first result on each thread is the reference, and every later call must match it bit
        // for bit, value and gradient alike.
        const double value = calcEdgeIntegral<NanCatcher<FunctionIntegral>>(6, x, expected, data);
        for (int i = 0; i < 50; ++i) {
            if (calcEdgeIntegral<NanCatcher<FunctionIntegral>>(6, x, grad, data) != value ||
                !std::equal(grad, grad + 6, expected)) {
                ++mismatches;
            }
        }
    };
    std::thread a(run, std::cref(first)), b(run, std::cref(second));
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);

    // Every pool thread itself evaluating a gradient: the callers take the items the pool cannot.
    std::vector<std::shared_future<void>> onPool;
    for (unsigned i = 0; i < 2 * cn::threading::CONCURRENCY_LEVEL; ++i) {
        // Each task captures i by value, so the tasks alternate between the two adapters.
        onPool.push_back(cn::threading::runParallel<void>([&, i] { run(i % 2 ? first : second); }));
    }
    for (auto& f : onPool) f.get();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(EdgeObjectiveTest, EdgeIntegralOfAMeshAgreesWithSerialEvaluation) {
    const glm::mat4 projection = testing::pinhole(60.0f, 32.0f, 32.0f);
    cv::Mat_<float> image(64, 64, 0.0f);
    image(cv::Rect(26, 26, 12, 12)).setTo(1.0f);  // a bright square near the cube's outline
    // Both calculators get levels[1], so they see the same gradient.
    const GradientLevels levels = buildGradientLvls(image);
    const glm::mat4 view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -11.0f));
    const glm::mat4 model = rigid({0.05f, -0.04f, 0.1f}, {0.1f, 0.0f, 0.0f});

    MeshBasedIntegralCalculator mesh(testing::cubeEdgeMesh(), Mask2D(), 0.2);
    mesh.setGradient(levels[1]);
    SumOfIntegrals sum(testing::cubeEdgeMesh(), {}, Mask2D(), 0.2);
    sum.setGradient(levels[1]);
    // Checks one integral's value and gradient through a scaled adapter against direct serial
    // calls and returns the value; being generic, it sends both calculator types down the same
    // path.
    const auto check = [&](auto& integral) {
        using I = NanCatcher<std::decay_t<decltype(integral)>>;
        const I caught(integral);
        const auto adapter =
            createScaledIntegralAdapter(caught, testing::cubeEdgeMesh().vertices, model, view, projection, nullptr);
        const double x[6] = {0.02, -0.01, 0.03, 0.1, -0.05, 0.02};
        double grad[6];
        const double value = calcEdgeIntegral<I>(6, x, grad, const_cast<IntegralAdapter<I>*>(&adapter));
        // The value must equal 100 times a direct call exactly, whichever threads the gradient
        // used.
        EXPECT_EQ(value, 100.0 * integral(adapter.makeModelViewMat(x), projection));
        for (int j = 0; j < 6; ++j) {
            double lo[6], hi[6];
            std::copy(x, x + 6, lo);
            std::copy(x, x + 6, hi);
            lo[j] -= 0.001;
            hi[j] += 0.001;
            EXPECT_EQ(grad[j], (adapter.evaluate(hi) - adapter.evaluate(lo)) / 0.002) << j;
        }
        return value;
    };
    EXPECT_GT(check(mesh), 0.0);
    EXPECT_EQ(check(mesh), check(sum));  // without keyframe points the sum is the contour alone

    // Keyframe points in several chunks, their parts spread over the pool: still exactly the serial
    // evaluations.
    std::vector<EdgePoint> points;
    // A 70 by 70 grid on the front face z = 1, from -0.95 to 0.9475 in x and y, each point with
    // its gradient direction turned a further 0.37 radians.
    for (int i = 0; i < 4900; ++i) {
        const float a = 0.37f * static_cast<float>(i);
        points.push_back(
            {{-0.95f + 0.0275f * static_cast<float>(i % 70), -0.95f + 0.0275f * static_cast<float>(i / 70), 1.0f},
             {0.0f, 0.0f, 1.0f},
             {std::cos(a), std::sin(a), 0.0f}});
    }
    SumOfIntegrals heavy(testing::cubeEdgeMesh(), points, Mask2D(), 0.2);
    heavy.setGradient(levels[1]);
    // More than two parts, so the work can be spread over the pool.
    ASSERT_GT(heavy.parts(), 2u);
    // Enough keyframe samples are counted in this view for the keyframe term to join the sum.
    ASSERT_GE(heavy.kfIntegral.calcSumAndCount(view * model, projection).first, SumOfIntegrals::MIN_KEYFRAME_SAMPLES);
    // A zero latency makes the pool pay for every gradient.
    for (int i = 0; i < 100; ++i) objective::notePoolStartLatency(0);  // every gradient takes the pool
    // The keyframe term changes the value, yet check still demands exact agreement with serial
    // evaluation.
    EXPECT_NE(check(heavy), check(mesh));
}

TEST(EdgeObjectiveTest, KeyframePointsJoinTheSumFromAHundredCounted) {
    const glm::mat4 projection = testing::pinhole(60.0f, 32.0f, 32.0f);
    const glm::mat4 view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -11.0f));
    const Gradient gradient(testing::rampImage(64, 64, 1.0f), false, Gradient::BILINEAR, Gradient::SOBEL);
    // Points on the cube's front face, facing the camera, recorded along the ramp's gradient: each
    // responds 1.
    const auto points = [](int n) {
        std::vector<EdgePoint> out;
        for (int i = 0; i < n; ++i) {
            // For n = 100 the points run from x = -0.9 to 0.882, all on the face.
            out.push_back({{-0.9f + 0.018f * i, 0.1f, 1.0f}, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}});
        }
        return out;
    };
    MeshBasedIntegralCalculator contour(testing::cubeEdgeMesh(), Mask2D(), 0.2);
    contour.setGradient(gradient);
    const double contourValue = contour(view, projection);
    struct Case {
        int points;
        double expected;
    };
    // 99 points are too few to count, and 100 add exactly 1 rather than 100, though each responds
    // 1.
    for (const Case& c : {Case{0, contourValue}, Case{99, contourValue}, Case{100, contourValue + 1.0}}) {
        SumOfIntegrals sum(testing::cubeEdgeMesh(), points(c.points), Mask2D(), 0.2);
        sum.setGradient(gradient);
        EXPECT_NEAR(sum(view, projection), c.expected, 1e-5) << c.points;
    }
}

TEST(EdgeObjectiveTest, BasinHoppingOverTheObjectiveFindsTheImagedPose) {
    // The cube's front face seen face-on from 11 units spans pixels 22 to 42; the start pose is shifted
    // by 1.2 and -0.8 pixels and turned a little. The optimiser keeps to its box [-1, 1], which hops
    // leave often.
    const glm::mat4 projection = testing::pinhole(100.0f, 32.0f, 32.0f);
    cv::Mat_<float> image(64, 64, 0.1f);
    image(cv::Rect(22, 22, 20, 20)).setTo(0.9f);
    // Blurred but not normalised, so that the response peaks exactly on the square's border.
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
    const Gradient gradient(image, false, Gradient::BILINEAR, Gradient::SOBEL);
    const glm::mat4 view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -11.0f));
    const glm::mat4 start = rigid({0.0f, 0.0f, 0.05f}, {0.12f, -0.08f, 0.0f});

    MeshBasedIntegralCalculator contour(testing::cubeEdgeMesh(), Mask2D(), 0.2);
    contour.setGradient(gradient);
    using I = NanCatcher<MeshBasedIntegralCalculator>;
    const I caught(contour);
    const auto adapter =
        createScaledIntegralAdapter(caught, testing::cubeEdgeMesh().vertices, start, view, projection, nullptr);
    // SLSQP maximises the objective inside the box [-1, 1], with at most 60 evaluations per
    // optimize call.
    nlopt::opt opt(nlopt::LD_SLSQP, 6);
    opt.set_max_objective(&calcEdgeIntegral<I>, const_cast<IntegralAdapter<I>*>(&adapter));
    opt.set_lower_bounds(-1.0);
    opt.set_upper_bounds(1.0);
    opt.set_xtol_abs(1e-4);
    opt.set_maxeval(60);
    std::vector<double> x(6, 0.0);
    // The value at x = 0, which is the shifted start pose, for comparison with the result.
    const double startValue = adapter.evaluate(x.data());
    const auto bounds = createBounds<I>(nullptr, adapter);
    const double best = runBasinHopping(opt, x, *bounds, 4, 1.0, 0.2, 8, false, nullptr, nullptr);
    EXPECT_GT(best, startValue);
    // The returned value is the objective at the returned x.
    EXPECT_NEAR(best, adapter.evaluate(x.data()), 1e-9);
    // The imaged pose scores high, though not necessarily highest (the blurred square's corners favour
    // a slightly larger outline): the search must reach at least its score.
    const double truth[6] = {0.0,
                             0.0,
                             -0.05 / adapter.scales().rotation,
                             -0.12 / adapter.scales().translation,
                             0.08 / adapter.scales().translation,
                             0.0};
    // truth undoes the start pose in parameter units: z angle -0.05 and translations -0.12 and
    // 0.08, each divided by its scale. The margin of 0.05 lets the search fall just short of
    // truth's score.
    EXPECT_GE(best, adapter.evaluate(truth) - 0.05);
    // Every coordinate of the result stays in the box.
    for (double v : x) EXPECT_LE(std::abs(v), 1.0);
}

TEST(EdgeObjectiveTest, GradientLevelsBlurProgressively) {
    cv::Mat_<float> image(40, 60, 0.0f);
    image.colRange(30, 60).setTo(1.0f);
    // Each level is normalised so that its strongest gradient has magnitude 1.
    const GradientLevels levels = buildGradientLvls(image);
    for (const Gradient& level : levels) {
        ASSERT_FALSE(level.isEmpty());
        EXPECT_EQ(level.maxMagnitude(), 1.0f);
        EXPECT_EQ(level.interpolation(), Gradient::BILINEAR);
    }
    // Six pixels from the step only the blurred levels still see it, the twice-blurred one most.
    const glm::vec2 away(36.5f, 20.5f);
    // Level 0 is unblurred, so six pixels from the step its gradient is zero.
    EXPECT_EQ(levels[0].at(away).x, 0.0f);
    EXPECT_GT(levels[2].at(away).x, levels[1].at(away).x);
    // An empty image gives empty levels, not an exception.
    for (const Gradient& level : buildGradientLvls(cv::Mat_<float>())) EXPECT_TRUE(level.isEmpty());
}

}  // namespace
}  // namespace edges::detail

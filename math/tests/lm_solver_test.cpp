/*
 * Checks the Levenberg-Marquardt solvers of cn::pnp on objectives with known optima.
 * FunctionObjective wraps two lambdas, one for residuals and one for the Jacobian, and records
 * every evaluation, so a test can count calls and inspect each point tried. DenseLMSolver runs
 * objectives directly, RegularizedLMSolver runs them wrapped in ObjectiveWithRegularization, and
 * LMSolver with RecordingTraits logs each scaling of the diagonal to expose the damping schedule.
 * The tests cover convergence, sparse versus dense penalties, robust losses on a rigid alignment
 * with outliers, iteration limits, box constraints, and how failing or non-finite evaluations are
 * refused while the caller's parameters stay untouched.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "math/lmsolver/lm_solver.h"
#include "support/rigid_alignment.h"

namespace {

using cn::pnp::MatrixCv;
using cn::pnp::MatrixWithRegularization;
using cn::pnp::ResidualRange;

// Given as each solver's third constructor argument; the failure tests show lastError reports that
// argument when the very first evaluation fails.
constexpr double FLOAT_MAX = 3.4028234663852886e+38;

// Residuals and Jacobian given as functions of the parameters; counts evaluations and records points.
class FunctionObjective : public cn::pnp::ObjectiveFunctionWithLoss<MatrixCv<double>> {
public:
    using Residuals = std::function<bool(const std::vector<double>&, std::vector<double>&)>;
    using Jacobian = std::function<void(const std::vector<double>&, MatrixCv<double>&)>;

    FunctionObjective(std::size_t params, std::size_t measurements, Residuals residuals, Jacobian jacobian)
        : ObjectiveFunctionWithLoss(params, measurements, nullptr),
          m_residuals(std::move(residuals)),
          m_jacobian(std::move(jacobian)) {}

    // Records the point before evaluating, so points that fail or give non-finite residuals also
    // appear in points. Residuals go into a temporary vector sized to the measurement count and
    // are copied into r only on success; the Jacobian is computed only when asked for and only if
    // the residuals succeeded.
    bool computeImpl(const std::vector<double>& p, ResidualRange& r, MatrixCv<double>& j,
                     bool computeJacobian) const override {
        ++evaluations;
        if (computeJacobian) ++jacobianEvaluations;
        points.push_back(p);
        std::vector<double> values(measurementCount());
        if (!m_residuals(p, values)) return false;
        std::copy(values.begin(), values.end(), r.begin());
        if (computeJacobian) m_jacobian(p, j);
        return true;
    }

    // Mutable because computeImpl is const; the counters keep growing across runs, so each test
    // uses a fresh objective when it counts.
    mutable int evaluations = 0;
    mutable int jacobianEvaluations = 0;
    mutable std::vector<std::vector<double>> points;

private:
    Residuals m_residuals;
    Jacobian m_jacobian;
};

// y = a exp(b t) sampled exactly at a = 2, b = -0.7.
boost::shared_ptr<FunctionObjective> exponentialFit() {
    // Static, so the lambdas can read it without capturing it. Each residual is the model minus
    // the exact samples, so both vanish at a = 2, b = -0.7.
    static const std::vector<double> t{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 4.0};
    return boost::make_shared<FunctionObjective>(
        2, t.size(),
        [](const std::vector<double>& p, std::vector<double>& r) {
            for (std::size_t i = 0; i < t.size(); ++i)
                r[i] = p[0] * std::exp(p[1] * t[i]) - 2.0 * std::exp(-0.7 * t[i]);
            return true;
        },
        [](const std::vector<double>& p, MatrixCv<double>& j) {
            for (std::size_t i = 0; i < t.size(); ++i) {
                // Derivatives of a exp(b t): exp(b t) with respect to a, and a t exp(b t) with
                // respect to b.
                j(i, 0) = std::exp(p[1] * t[i]);
                j(i, 1) = p[0] * t[i] * std::exp(p[1] * t[i]);
            }
        });
}

boost::shared_ptr<FunctionObjective> rosenbrock() {
    return boost::make_shared<FunctionObjective>(
        2, 2,
        [](const std::vector<double>& p, std::vector<double>& r) {
            // Rosenbrock in residual form: both residuals are zero only at (1, 1), the optimum the
            // tests expect.
            r[0] = 10.0 * (p[1] - p[0] * p[0]);
            r[1] = 1.0 - p[0];
            return true;
        },
        [](const std::vector<double>& p, MatrixCv<double>& j) {
            j(0, 0) = -20.0 * p[0];
            j(0, 1) = 10.0;
            j(1, 0) = -1.0;
            j(1, 1) = 0.0;
        });
}

// Residual r = log(x) - log(0.01): a full Gauss-Newton step from x = 1 lands at a negative x (NaN).
boost::shared_ptr<FunctionObjective> logObjective() {
    return boost::make_shared<FunctionObjective>(
        1, 1,
        [](const std::vector<double>& p, std::vector<double>& r) {
            // At x = 1 the residual is about 4.605 and the Jacobian 1, so the full step goes to
            // about -3.6, where log gives NaN.
            r[0] = std::log(p[0]) - std::log(0.01);
            return true;
        },
        [](const std::vector<double>& p, MatrixCv<double>& j) { j(0, 0) = 1.0 / p[0]; });
}

TEST(LMSolver, KnownOptimaWithBothMatrixTypes) {
    struct Case {
        const char* name;
        boost::shared_ptr<FunctionObjective> objective;
        std::vector<double> start;
        std::vector<double> optimum;
    };
    const Case cases[] = {{"exponential", exponentialFit(), {1.0, 0.0}, {2.0, -0.7}},
                          {"rosenbrock", rosenbrock(), {-1.2, 1.0}, {1.0, 1.0}}};
    for (const Case& c : cases) {
        for (bool svd : {false, true}) {
            // Each solve runs with both the direct and the SVD linear solve.
            cn::pnp::DenseLMSolver dense{200, 1e-12, FLOAT_MAX};
            std::vector<double> p = c.start;
            ASSERT_TRUE(dense.run(p, *c.objective, svd)) << c.name;
            EXPECT_NEAR(p[0], c.optimum[0], 1e-6) << c.name << " svd " << svd;
            EXPECT_NEAR(p[1], c.optimum[1], 1e-6) << c.name << " svd " << svd;
            EXPECT_LT(dense.lastError, 1e-6);

            // Wraps the same objective with no regularisation terms; it must reach the same
            // optimum as the dense solver.
            const cn::pnp::ObjectiveWithRegularization wrapped(c.objective, {}, 1.0);
            cn::pnp::RegularizedLMSolver regularized{200, 1e-12, FLOAT_MAX};
            std::vector<double> q = c.start;
            ASSERT_TRUE(regularized.run(q, wrapped, svd)) << c.name;
            EXPECT_NEAR(q[0], c.optimum[0], 1e-6) << c.name << " svd " << svd;
            EXPECT_NEAR(q[1], c.optimum[1], 1e-6) << c.name << " svd " << svd;
        }
    }
}

// A penalty w (p0 - ref) as a sparse regularisation row and as a dense penalty row give the same optimum.
TEST(LMSolver, SparsePenaltyRowsMatchDensePenaltyRows) {
    class Pull : public cn::pnp::RegularizationBase {
    public:
        Pull() : RegularizationBase({0}) {}
        // A residual of 3 (p0 - 1.5) on parameter 0, the same row the dense form builds from
        // reference 1.5 and weight 3.
        double computeRegularizationPenalty(const std::vector<double>& p) const override { return 3.0 * (p[0] - 1.5); }
    };
    auto inner = exponentialFit();
    const cn::pnp::ObjectiveWithRegularization sparse(inner, {boost::make_shared<Pull>()}, 1.0);
    // A weight of 0 on parameter 1 leaves it unpenalised.
    const cn::pnp::LMObjectiveWithPenalties dense(inner, {1.5, 0.0}, {3.0, 0.0});
    cn::pnp::RegularizedLMSolver s1{100, 1e-13, FLOAT_MAX};
    cn::pnp::DenseLMSolver s2{100, 1e-13, FLOAT_MAX};
    std::vector<double> p1{1.0, 0.0}, p2{1.0, 0.0};
    ASSERT_TRUE(s1.run(p1, sparse, false));
    ASSERT_TRUE(s2.run(p2, dense, false));
    EXPECT_NEAR(p1[0], p2[0], 1e-7);
    EXPECT_NEAR(p1[1], p2[1], 1e-7);
    EXPECT_NEAR(s1.lastError, s2.lastError, 1e-7);
    // The data alone give a = 2 and the penalty pulls toward 1.5, so the optimum lies strictly
    // between them.
    EXPECT_GT(p1[0], 1.5);
    EXPECT_LT(p1[0], 2.0);  // pulled between the data and the reference
}

// Each evaluation's error is larger than the one before, whatever the parameters.
boost::shared_ptr<FunctionObjective> alwaysWorse() {
    // The counter is held through a shared pointer, so every copy of the lambda raises the same
    // count: residuals 1, 2, 3 and on, whatever the parameters.
    auto counter = boost::make_shared<int>(0);
    return boost::make_shared<FunctionObjective>(
        1, 1,
        [counter](const std::vector<double>&, std::vector<double>& r) {
            r[0] = 1.0 + (*counter)++;
            return true;
        },
        [](const std::vector<double>&, MatrixCv<double>& j) { j(0, 0) = 1.0; });
}

// Runs one solver pass per loss from params, on the dense or the regularised form of the alignment objective.
bool solveAlignment(const testing_support::AlignmentData& data,
                    const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& losses, bool regularized, bool svd,
                    std::vector<double>& params) {
    // Each pass starts from the parameters the previous pass left, so {huber, tukey} runs Tukey
    // from the Huber result; the first failing pass returns false.
    for (const auto& loss : losses) {
        const auto objective = boost::make_shared<testing_support::RigidAlignmentObjective>(data, loss);
        if (regularized) {
            const cn::pnp::ObjectiveWithRegularization wrapped(objective, {}, 1.0);
            cn::pnp::RegularizedLMSolver solver{20, 1.1920928955078125e-07, FLOAT_MAX};
            if (!solver.run(params, wrapped, svd)) return false;
        } else {
            cn::pnp::DenseLMSolver solver{20, 1.1920928955078125e-07, FLOAT_MAX};
            if (!solver.run(params, *objective, svd)) return false;
        }
    }
    return true;
}

double maxDeviation(const std::vector<double>& p, const std::array<double, 6>& truth) {
    double d = 0;
    for (std::size_t i = 0; i < 6; ++i) d = std::max(d, std::abs(p[i] - truth[i]));
    return d;
}

TEST(LMSolver, RigidAlignmentWithOutliersUnderHuberAndTukey) {
    const std::array<double, 6> truth{0.3, -0.2, 0.5, 0.4, -1.0, 2.0};
    const testing_support::AlignmentData data = testing_support::makeAlignment(60, truth, 0.0, 0.2, 11);
    // An empty loss pointer gives the plain least-squares fit.
    const boost::shared_ptr<cn::pnp::LossFunction> none;
    const boost::shared_ptr<cn::pnp::LossFunction> huber = boost::make_shared<cn::pnp::HuberLoss>();
    const boost::shared_ptr<cn::pnp::LossFunction> tukey = boost::make_shared<cn::pnp::TukeyLoss>();
    for (bool regularized : {false, true}) {
        for (bool svd : {false, true}) {
            const std::string name = std::string(regularized ? "regularised" : "dense") + (svd ? " svd" : " direct");
            // All three fits start from zero so they can be compared.
            std::vector<double> plain(6, 0.0), huberOnly(6, 0.0), bundle(6, 0.0);
            ASSERT_TRUE(solveAlignment(data, {none}, regularized, svd, plain)) << name;
            ASSERT_TRUE(solveAlignment(data, {huber}, regularized, svd, huberOnly)) << name;
            ASSERT_TRUE(solveAlignment(data, {huber, tukey}, regularized, svd, bundle)) << name;
            // The outliers pull a plain fit away; Huber bounds their pull, Tukey then drops them.
            EXPECT_GT(maxDeviation(plain, truth), 0.05) << name;
            EXPECT_LT(maxDeviation(huberOnly, truth), 0.5 * maxDeviation(plain, truth)) << name;
            // The Huber-then-Tukey run must land within 1e-4 of the true pose on every parameter.
            EXPECT_LT(maxDeviation(bundle, truth), 1e-4) << name;
            // Tukey alone from the plain fit also discards the outliers.
            std::vector<double> tukeyFromPlain = plain;
            ASSERT_TRUE(solveAlignment(data, {tukey}, regularized, svd, tukeyFromPlain)) << name;
            EXPECT_LT(maxDeviation(tukeyFromPlain, truth), 1e-4) << name;
        }
    }
}

// Records the damping factor of every attempt: the solver multiplies the diagonal by f = 1 + 10^k and
// then by 1 / f, so the factors at even calls are the attempts' f.
struct RecordingTraits {
    using Base = cn::pnp::DefaultMatrixTraits<MatrixCv<double>>;
    // Static storage shared by every solver built on these traits, so each test clears it before
    // its run.
    static std::vector<double>& calls() {
        static std::vector<double> values;
        return values;
    }
    static std::vector<double> attempts() {
        std::vector<double> f;
        // Keeps the values at indices 0, 2, 4 and on, the factor each attempt applies before it is
        // undone.
        for (std::size_t i = 0; i < calls().size(); i += 2) f.push_back(calls()[i]);
        return f;
    }
    static void transposeAndMul(const MatrixCv<double>& a, MatrixCv<double>& out) { Base::transposeAndMul(a, out); }
    static void transposeAndMulByVec(const MatrixCv<double>& a, const std::vector<double>& v,
                                     std::vector<double>& out) {
        Base::transposeAndMulByVec(a, v, out);
    }
    // The only operation that records; all others forward unchanged to the default traits.
    static void diagonalMulByScalar(MatrixCv<double>& a, double x) {
        calls().push_back(x);
        Base::diagonalMulByScalar(a, x);
    }
    static void solveLinearEquation(const MatrixCv<double>& a, const std::vector<double>& b, std::vector<double>& x,
                                    bool useSvd) {
        Base::solveLinearEquation(a, b, x, useSvd);
    }
};

// Computes 1 + 10^k the same way as the schedule expects, because the recorded factors are
// compared with exact equality. For k = -3 this is 1.001.
double dampingFactor(int k) { return std::exp(k * std::log(10.0)) + 1.0; }

TEST(LMSolver, DampingScheduleFallsToFloorAndRisesToForcedAcceptance) {
    using Recording = cn::pnp::LMSolver<MatrixCv<double>, RecordingTraits>;
    // r = p: every attempt is at least as good as the last, so k falls by one per step down to -16.
    FunctionObjective identity(
        1, 1,
        [](const std::vector<double>& p, std::vector<double>& r) {
            r[0] = p[0];
            return true;
        },
        [](const std::vector<double>&, MatrixCv<double>& j) { j(0, 0) = 1.0; });
    RecordingTraits::calls().clear();
    // A tolerance of zero never ends the run early, so all 20 steps run with one attempt each.
    Recording falling{20, 0.0, FLOAT_MAX};
    std::vector<double> p{1.0};
    ASSERT_TRUE(falling.run(p, identity, false));
    std::vector<double> expected;
    // k starts at -3 and falls by one per step: -3 at i = 0, -16 at i = 13, and it stays there.
    for (int i = 0; i < 20; ++i) expected.push_back(dampingFactor(std::max(-3 - i, -16)));
    EXPECT_EQ(RecordingTraits::attempts(), expected);
    // With r = p and J = 1, a damped step moves p by -p / f; at k = -16, 1 + 1e-16 rounds to
    // exactly 1.0 in double, so the step lands on exactly 0.
    EXPECT_EQ(p[0], 0.0);

    // Always worse: k climbs -3 .. 16 in the first step, the attempt at 10^16 is forced through, and the
    // second step starts (and is forced) at 16.
    auto worse = alwaysWorse();
    RecordingTraits::calls().clear();
    Recording rising{2, 1e-300, FLOAT_MAX};
    std::vector<double> q{0.0};
    ASSERT_TRUE(rising.run(q, *worse, false));
    expected.clear();
    // Twenty attempts from -3 to 16 in the first step, then one more at 16 in the second.
    for (int k = -3; k <= 16; ++k) expected.push_back(dampingFactor(k));
    expected.push_back(dampingFactor(16));
    EXPECT_EQ(RecordingTraits::attempts(), expected);
}

TEST(LMSolver, ZeroIterationsTakesOneStep) {
    auto objective = rosenbrock();
    cn::pnp::DenseLMSolver solver{0, 1e-12, FLOAT_MAX};
    std::vector<double> p{-1.2, 1.0};
    ASSERT_TRUE(solver.run(p, *objective, false));
    // The Jacobian is evaluated twice: at the start and at the point the single step accepted.
    EXPECT_EQ(objective->jacobianEvaluations, 2);
    EXPECT_NE(p, (std::vector<double>{-1.2, 1.0}));

    // Residuals already below the tolerance: one step, then stop.
    auto exact = exponentialFit();
    cn::pnp::DenseLMSolver settled{50, 1e-3, FLOAT_MAX};
    std::vector<double> q{2.0, -0.7};
    ASSERT_TRUE(settled.run(q, *exact, false));
    // Starting at the exact optimum still takes one step, so again two Jacobian evaluations.
    EXPECT_EQ(exact->jacobianEvaluations, 2);
}

TEST(LMSolver, NoFreeParameters) {
    FunctionObjective constant(
        0, 2,
        [](const std::vector<double>&, std::vector<double>& r) {
            r[0] = 3.0;
            r[1] = 4.0;
            return true;
        },
        [](const std::vector<double>&, MatrixCv<double>&) {});
    cn::pnp::DenseLMSolver solver{10, 1e-12, FLOAT_MAX};
    std::vector<double> none;
    ASSERT_TRUE(solver.run(none, constant, false));
    // Residuals 3 and 4 give lastError 5, the length of the residual vector, after a single
    // evaluation.
    EXPECT_EQ(solver.lastError, 5.0);
    EXPECT_EQ(constant.evaluations, 1);
}

TEST(LMSolver, ConstraintsClampStartAndSteps) {
    auto objective = rosenbrock();
    cn::pnp::DenseLMSolver solver{100, 1e-12, FLOAT_MAX};
    std::vector<double> p{-3.0, 5.0};
    // Each pair bounds one parameter, lower then upper. The start (-3, 5) must first be clamped to
    // (-2, 4), and every later point must stay inside the box.
    ASSERT_TRUE(solver.run(p, *objective, false, {{-2.0, 0.5}, {-1.0, 4.0}}));
    EXPECT_EQ(objective->points.front(), (std::vector<double>{-2.0, 4.0}));
    for (const auto& point : objective->points) {
        EXPECT_GE(point[0], -2.0);
        EXPECT_LE(point[0], 0.5);
        EXPECT_GE(point[1], -1.0);
        EXPECT_LE(point[1], 4.0);
    }
    EXPECT_LE(p[0], 0.5);

    // A constraint list of the wrong length leaves everything unclamped.
    auto free = rosenbrock();
    std::vector<double> q{-3.0, 5.0};
    // One pair for two parameters: the bounds are ignored, and the run reaches the true optimum at
    // x = 1.
    ASSERT_TRUE(solver.run(q, *free, false, {{0.0, 0.1}}));
    EXPECT_EQ(free->points.front(), (std::vector<double>{-3.0, 5.0}));
    EXPECT_NEAR(q[0], 1.0, 1e-6);
}

TEST(LMSolver, FailingEvaluationsReturnFalseAndKeepParams) {
    // First evaluation fails.
    FunctionObjective failing(
        1, 1, [](const std::vector<double>&, std::vector<double>&) { return false; },
        [](const std::vector<double>&, MatrixCv<double>&) {});
    // The third argument, 123, is what lastError keeps when even the start cannot be evaluated.
    cn::pnp::DenseLMSolver solver{10, 1e-12, 123.0};
    std::vector<double> p{4.0};
    EXPECT_FALSE(solver.run(p, failing, false));
    EXPECT_EQ(p, std::vector<double>{4.0});
    EXPECT_EQ(solver.lastError, 123.0);

    // A later evaluation fails: params still untouched, lastError holds the initial error.
    FunctionObjective laterFailing(
        1, 1,
        [](const std::vector<double>& x, std::vector<double>& r) {
            r[0] = x[0] - 1.0;
            // Succeeds only above 3: the start at 5 gives error 4, and any step toward the optimum
            // at 1 fails.
            return x[0] > 3.0;
        },
        [](const std::vector<double>&, MatrixCv<double>& j) { j(0, 0) = 1.0; });
    std::vector<double> q{5.0};
    EXPECT_FALSE(solver.run(q, laterFailing, false));
    EXPECT_EQ(q, std::vector<double>{5.0});
    EXPECT_EQ(solver.lastError, 4.0);
}

TEST(LMSolver, AlwaysWorseObjectiveIsForcedForward) {
    auto worse = alwaysWorse();
    cn::pnp::DenseLMSolver one{1, 1e-300, FLOAT_MAX};
    std::vector<double> p{0.0};
    ASSERT_TRUE(one.run(p, *worse, false));
    // Start, 20 rejected-then-forced attempts (k = -3 .. 16), the Jacobian at the accepted point.
    EXPECT_EQ(worse->evaluations, 1 + 20 + 1);

    // The next step starts from k = 16: a single attempt before the forced acceptance.
    auto worse2 = alwaysWorse();
    cn::pnp::DenseLMSolver two{2, 1e-300, FLOAT_MAX};
    std::vector<double> q{0.0};
    ASSERT_TRUE(two.run(q, *worse2, false));
    // The first step costs 22 evaluations as above; the second makes one attempt at k = 16, then
    // the Jacobian at its point.
    EXPECT_EQ(worse2->evaluations, 22 + 1 + 1);
    EXPECT_TRUE(std::isfinite(q[0]));
}

TEST(LMSolver, NonFiniteErrorsAreRejectedAttempts) {
    auto objective = logObjective();
    cn::pnp::DenseLMSolver solver{50, 1e-12, FLOAT_MAX};
    std::vector<double> p{1.0};
    ASSERT_TRUE(solver.run(p, *objective, false));
    EXPECT_NEAR(p[0], 0.01, 1e-8);
    EXPECT_TRUE(std::isfinite(solver.lastError));
    // The first full step was tried, found non-finite and not accepted.
    EXPECT_LT(objective->points[1][0], 0.0);
    // The next attempt, more strongly damped, moves less far and so lands at a larger x than the
    // rejected one.
    EXPECT_GT(objective->points[2][0], objective->points[1][0]);

    // Non-finite error at the start: false, nothing touched.
    cn::pnp::DenseLMSolver start{50, 1e-12, 7.0};
    std::vector<double> q{-1.0};
    // log(-1) is NaN, so the starting error is non-finite and the run refuses to start.
    EXPECT_FALSE(start.run(q, *logObjective(), false));
    EXPECT_EQ(q, std::vector<double>{-1.0});
    EXPECT_EQ(start.lastError, 7.0);
    std::vector<double> nanStart{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_FALSE(start.run(nanStart, *logObjective(), false));

    // Every attempt non-finite: the run keeps the (finite) start point.
    FunctionObjective island(
        1, 1,
        [](const std::vector<double>& x, std::vector<double>& r) {
            // Finite only at exactly 2, so every step away from the start gives a NaN residual.
            r[0] = x[0] == 2.0 ? 1.0 : std::numeric_limits<double>::quiet_NaN();
            return true;
        },
        [](const std::vector<double>&, MatrixCv<double>& j) { j(0, 0) = 1.0; });
    cn::pnp::DenseLMSolver stuck{10, 1e-12, FLOAT_MAX};
    std::vector<double> r{2.0};
    ASSERT_TRUE(stuck.run(r, island, false));
    EXPECT_EQ(r, std::vector<double>{2.0});
    // lastError stays at the start's error of 1.
    EXPECT_EQ(stuck.lastError, 1.0);

    // A non-finite Jacobian gives a non-finite step: rejected the same way.
    FunctionObjective badJacobian(
        1, 1,
        [](const std::vector<double>& x, std::vector<double>& r) {
            r[0] = x[0] - 1.0;
            return true;
        },
        [](const std::vector<double>&, MatrixCv<double>& j) { j(0, 0) = std::numeric_limits<double>::infinity(); });
    std::vector<double> b{3.0};
    ASSERT_TRUE(stuck.run(b, badJacobian, false));
    EXPECT_TRUE(std::isfinite(b[0]));
    EXPECT_TRUE(std::isfinite(stuck.lastError));
}

}  // namespace

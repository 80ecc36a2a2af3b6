/*
 * Tests runBasinHopping, its step-factor rule, its uniform draw and its box bounds, using NLopt
 * optimisers on small closed-form objectives. Objective adapts a std::function to NLopt's plain
 * callback and logs every evaluated point in order. With stayingOptimizer each local run is
 * exactly one logged entry, so entry 0 is the first local run and entry i+1 is hop i's trial
 * point. RecordingCriterion, AcceptNone, AcceptAsks and StopAt stand in for the termination
 * criterion, the acceptance bounds and the progress callback, and record what the search hands
 * them. The step-factor tests copy basinHoppingEngine() before a run and replay its draws
 * afterwards to recover each hop's displacement.
 */
#include "edges/basin_hopping.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlopt.hpp>

#include "utils/progress.h"

namespace edges::detail {
namespace {

// A one- or more-dimensional objective behind NLopt's plain function form; records the first point of
// every local run (the trial point, with the one-evaluation optimiser below).
struct Objective {
    explicit Objective(std::function<double(const std::vector<double>&, int call)> function) : f(std::move(function)) {}

    std::function<double(const std::vector<double>&, int call)> f;
    std::vector<std::vector<double>> evaluated;

    // The index passed to f is the number of points already logged, so it counts evaluations from
    // 0 across the whole search, not per local run; failure hooks in later tests key on it.
    static double call(unsigned n, const double* x, double* grad, void* data) {
        auto* self = static_cast<Objective*>(data);
        std::vector<double> point(x, x + n);
        const int index = static_cast<int>(self->evaluated.size());
        self->evaluated.push_back(point);
        // Gradient probes call f with index -1 and are not logged, so they never shift the
        // evaluation count or trip a hook keyed on a call number.
        if (grad) {
            // Central differences are enough for the smooth test functions.
            for (unsigned j = 0; j < n; ++j) {
                std::vector<double> lo(point), hi(point);
                lo[j] -= 1e-6;
                hi[j] += 1e-6;
                // Step 1e-6 on each side of the coordinate, so the difference is divided by the
                // full width 2e-6.
                grad[j] = (self->f(hi, -1) - self->f(lo, -1)) / 2e-6;
            }
        }
        return self->f(point, index);
    }
};

// A local optimiser that evaluates the start point once and stops there (a positive result code), so
// the hops' trial points are exactly the random displacements.
nlopt::opt stayingOptimizer(Objective& objective, unsigned n, bool minimize = true) {
    nlopt::opt opt(nlopt::LN_COBYLA, n);
    if (minimize) {
        opt.set_min_objective(&Objective::call, &objective);
    } else {
        opt.set_max_objective(&Objective::call, &objective);
    }
    // With one evaluation allowed, NLopt stops after evaluating the start and returns it
    // unchanged, so the hop's result is its random trial point.
    opt.set_maxeval(1);
    return opt;
}

nlopt::opt slsqp(Objective& objective, unsigned n, bool minimize) {
    nlopt::opt opt(nlopt::LD_SLSQP, n);
    if (minimize) {
        opt.set_min_objective(&Objective::call, &objective);
    } else {
        opt.set_max_objective(&Objective::call, &objective);
    }
    // An absolute tolerance this tight lets the tests check optimum positions to 1e-5.
    opt.set_xtol_abs(1e-9);
    opt.set_maxeval(200);
    return opt;
}

struct Call {
    std::size_t iteration;
    bool accepted;
    double value, best;
};

class RecordingCriterion : public TerminationCriterion {
public:
    // The default limit is the largest size_t, so in practice it never stops; a limit of 0 stops
    // on the first hop.
    explicit RecordingCriterion(std::size_t stopAt = std::numeric_limits<std::size_t>::max()) : m_stopAt(stopAt) {}
    void init(double value) override { inits.push_back(value); }
    bool shouldStop(std::size_t iteration, bool accepted, double value, double bestValue) override {
        calls.push_back({iteration, accepted, value, bestValue});
        return iteration >= m_stopAt;
    }
    std::vector<double> inits;
    std::vector<Call> calls;

private:
    std::size_t m_stopAt;
};

class AcceptNone : public Bounds {
public:
    bool shouldAccept(const std::vector<double>&) const override { return false; }
};

// Accepts the asks whose position is in the list.
class AcceptAsks : public Bounds {
public:
    explicit AcceptAsks(std::vector<bool> answers) : m_answers(std::move(answers)) {}
    bool shouldAccept(const std::vector<double>&) const override {
        // Each ask consumes the next answer in order, whatever the point; asks past the end of the
        // list are refused. The counter is mutable because shouldAccept is const.
        const std::size_t i = m_asked++;
        return i < m_answers.size() && m_answers[i];
    }

private:
    std::vector<bool> m_answers;
    mutable std::size_t m_asked = 0;
};

class StopAt : public utils::ProgressCallback {
public:
    explicit StopAt(double fraction) : m_fraction(fraction) {}
    bool setProgressAndCheckAbort(double progress) override {
        reported.push_back(progress);
        // A fraction of 0 aborts at the first report; a fraction above every reported value never
        // aborts.
        return progress >= m_fraction;
    }
    std::vector<double> reported;

private:
    double m_fraction;
};

TEST(BasinHoppingTest, ZeroIterationsRunsOnlyTheFirstLocalOptimisation) {
    Objective objective{[](const std::vector<double>& x, int) { return (x[0] - 2.0) * (x[0] - 2.0) + 1.5; }};
    nlopt::opt opt = slsqp(objective, 1, true);
    RecordingCriterion criterion;
    std::vector<double> x{-3.0};
    // Zero hops: only the first local run happens, init receives its optimum and shouldStop is
    // never asked.
    const double value =
        runBasinHopping(opt, x, LowerAndUpperBounds(-10, 10), 0, 1.0, 0.5, 8, true, &criterion, nullptr);
    EXPECT_NEAR(value, 1.5, 1e-9);
    EXPECT_NEAR(x[0], 2.0, 1e-5);
    ASSERT_EQ(criterion.inits.size(), 1u);
    EXPECT_NEAR(criterion.inits[0], 1.5, 1e-9);
    EXPECT_TRUE(criterion.calls.empty());
}

TEST(BasinHoppingTest, MaximisedOptimumIsSeenInTheObjectivesOwnUnits) {
    Objective objective{[](const std::vector<double>& x, int) {
        return 3.0 - (x[0] - 1.0) * (x[0] - 1.0) - (x[1] + 0.5) * (x[1] + 0.5);
    }};
    nlopt::opt opt = slsqp(objective, 2, false);
    RecordingCriterion criterion;
    std::vector<double> x{0.0, 0.0};
    // Maximising, so both the returned value and the criterion's values are +3 rather than a
    // negated minimum.
    const double value =
        runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 6, 1.0, 0.3, 2, false, &criterion, nullptr);
    EXPECT_NEAR(value, 3.0, 1e-9);
    EXPECT_NEAR(x[0], 1.0, 1e-5);
    EXPECT_NEAR(x[1], -0.5, 1e-5);
    ASSERT_EQ(criterion.inits.size(), 1u);
    EXPECT_NEAR(criterion.inits[0], 3.0, 1e-9);
    ASSERT_EQ(criterion.calls.size(), 6u);
    for (const Call& c : criterion.calls) {
        EXPECT_NEAR(c.value, 3.0, 1e-6);
        EXPECT_NEAR(c.best, 3.0, 1e-9);
    }
}

TEST(BasinHoppingTest, BetterTrialOutsideTheBoundsIsRejected) {
    // Minimising -x: every step to the right is better, but only points up to 0.5 are acceptable.
    Objective objective{[](const std::vector<double>& x, int) { return -x[0]; }};
    nlopt::opt opt = stayingOptimizer(objective, 1);
    RecordingCriterion criterion;
    std::vector<double> x{0.0};
    const double value =
        runBasinHopping(opt, x, LowerAndUpperBounds(-1.0, 0.5), 40, 1.0, 0.4, 8, true, &criterion, nullptr);
    // 41 entries = the start plus one trial per hop, because each local run evaluates only once.
    ASSERT_EQ(objective.evaluated.size(), 41u);
    ASSERT_EQ(criterion.calls.size(), 40u);
    int outside = 0;
    for (std::size_t i = 0; i < 40; ++i) {
        // Entry i + 1 is hop i's trial, matched against the criterion's i-th call.
        const double trial = objective.evaluated[i + 1][0];
        if (trial > 0.5) {
            ++outside;
            EXPECT_FALSE(criterion.calls[i].accepted) << i;
        }
    }
    EXPECT_GT(outside, 0);
    EXPECT_LE(x[0], 0.5);
    EXPECT_EQ(value, -x[0]);
}

// Replays the process-wide engine from a saved state: per hop one [-1, 1) draw per coordinate, then one
// [0, 1) draw when the hop reached the Metropolis test. Gives the step factor used by each hop of a
// one-dimensional run with step size 1.
std::vector<double> replayStepFactors(std::mt19937_64 engine, const Objective& objective,
                                      const std::vector<bool>& reachedMetropolis) {
    std::vector<double> factors;
    std::vector<double> current = objective.evaluated[0];
    // Entry 0 is the start; each later entry is one hop's trial.
    for (std::size_t i = 0; i + 1 < objective.evaluated.size(); ++i) {
        const double u = drawUniform(engine, -1.0, 1.0);
        const double trial = objective.evaluated[i + 1][0];
        // With step size 1 the trial is current + factor * u, so dividing the displacement by u
        // recovers the factor.
        factors.push_back((trial - current[0]) / u);
        if (reachedMetropolis[i]) {
            // The Metropolis draw happens only after the bounds accept; replaying it only for
            // those hops keeps the copy in step with the engine the search used.
            drawUniform(engine, 0.0, 1.0);
            current = objective.evaluated[i + 1];  // a flat objective accepts every tested hop
        }
    }
    return factors;
}

TEST(BasinHoppingTest, StepFactorFollowsTheCumulativeAcceptanceRate) {
    struct Case {
        const char* name;
        std::vector<bool> accept;  // the bounds' answers, hop by hop
        double factorAfter8, factorAfter16;
    };
    // 17 hops with interval 8: hops 0 to 7 use factor 1, the factor adapts after 8 and again after
    // 16 hops.
    const std::vector<bool> all(17, true), none(17, false);
    std::vector<bool> halfThenNone(17, false);
    for (int i = 0; i < 8; i += 2) halfThenNone[i] = true;
    const Case cases[] = {
        {"all accepted", all, 1 / 0.9, 1 / (0.9 * 0.9)},
        {"none accepted", none, 0.9, 0.9 * 0.9},
        {"4 of 8, then none", halfThenNone, 1.0, 0.9},  // rate 0.5 keeps the factor, then 4 / 16 shrinks it
    };
    for (const Case& c : cases) {
        Objective objective{[](const std::vector<double>&, int) { return 1.0; }};  // Metropolis always passes
        nlopt::opt opt = stayingOptimizer(objective, 1);
        const std::mt19937_64 saved = basinHoppingEngine();
        std::vector<double> x{0.0};
        // Flat objective, step size 1 and interval 8; no criterion or progress, so all 17 hops
        // run.
        runBasinHopping(opt, x, AcceptAsks(c.accept), 17, 1.0, 1.0, 8, true, nullptr, nullptr);
        const std::vector<double> factors = replayStepFactors(saved, objective, c.accept);
        ASSERT_EQ(factors.size(), 17u) << c.name;
        for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(factors[i], 1.0, 1e-12) << c.name << " hop " << i;
        for (std::size_t i = 8; i < 16; ++i) EXPECT_NEAR(factors[i], c.factorAfter8, 1e-12) << c.name << " hop " << i;
        EXPECT_NEAR(factors[16], c.factorAfter16, 1e-12) << c.name;
    }
}

TEST(BasinHoppingTest, StepFactorRuleByTable) {
    struct Case {
        std::size_t accepted, hopsDone, interval;
        double expected;
    };
    const Case cases[] = {
        {8, 8, 8, 1 / 0.9}, {0, 8, 8, 0.9},      {4, 8, 8, 1.0},     {5, 7, 8, 1.0},
        {4, 16, 8, 0.9},    {9, 16, 8, 1 / 0.9}, {1, 1, 1, 1 / 0.9},
    };
    for (const Case& c : cases) {
        // Adaptation happens when hopsDone is a multiple of the interval: a rate above one half
        // divides by 0.9, below multiplies by 0.9, exactly one half keeps it. With 5 of 7 hops and
        // interval 8 nothing changes.
        EXPECT_DOUBLE_EQ(adaptStepFactor(1.0, c.accepted, c.hopsDone, c.interval), c.expected)
            << c.accepted << "/" << c.hopsDone;
    }
}

TEST(BasinHoppingTest, UniformDrawMapsOneEngineOutput) {
    std::mt19937_64 engine(5489u), copy(5489u);
    for (int i = 0; i < 1000; ++i) {
        const double u = drawUniform(engine, -1.0, 1.0);
        // The raw 64-bit output divided by 2 to the 64th, scaled to width 2 and shifted by -1.
        const double expected = static_cast<double>(copy()) / 18446744073709551616.0 * 2.0 - 1.0;
        // Near the top of the range this double arithmetic can round to exactly 1.0; such draws
        // are not compared, but u must still stay below 1.
        if (expected < 1.0) {
            ASSERT_EQ(u, expected);
        }
        ASSERT_GE(u, -1.0);
        ASSERT_LT(u, 1.0);
    }
    // The process-wide engine starts from the standard seed.
    EXPECT_EQ(std::mt19937_64(5489u)(), std::mt19937_64()());
}

TEST(BasinHoppingTest, ProgressOrCriterionStopsAtTheFirstHop) {
    {
        Objective objective{[](const std::vector<double>& x, int) { return x[0] * x[0]; }};
        nlopt::opt opt = stayingOptimizer(objective, 1);
        // The abort comes at the first report (progress 0), before any trial, so the result is the
        // first run's 0.7 squared = 0.49 at the start point.
        StopAt progress(0.0);
        std::vector<double> x{0.7};
        const double value =
            runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 10, 1.0, 0.5, 8, true, nullptr, &progress);
        EXPECT_EQ(objective.evaluated.size(), 1u);  // no trial
        EXPECT_EQ(progress.reported, std::vector<double>{0.0});
        EXPECT_DOUBLE_EQ(value, 0.49);
        EXPECT_EQ(x[0], 0.7);
    }
    {
        Objective objective{[](const std::vector<double>& x, int) { return x[0] * x[0]; }};
        nlopt::opt opt = stayingOptimizer(objective, 1);
        // A criterion limit of 0 ends the search after hop 0, and progress was reported only once,
        // before that hop.
        RecordingCriterion criterion(0);
        StopAt progress(2.0);
        std::vector<double> x{0.7};
        runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 10, 1.0, 0.5, 8, true, &criterion, &progress);
        EXPECT_EQ(objective.evaluated.size(), 2u);  // exactly one trial
        EXPECT_EQ(criterion.calls.size(), 1u);
        EXPECT_EQ(progress.reported, std::vector<double>{0.0});
    }
}

TEST(BasinHoppingTest, RoundoffLimitedOrForcedStopLocalRunIsARejectedHop) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"roundoff", [] { throw nlopt::roundoff_limited(); }},
        {"forced stop", [] { throw nlopt::forced_stop(); }},
    };
    for (const Case& c : cases) {
        // The first hop's local run fails; the search goes on and keeps its best point.
        Objective objective{[&](const std::vector<double>& x, int call) {
            // With stayingOptimizer, call 1 is the first hop's only evaluation, so that hop's
            // local run fails.
            if (call == 1) c.fail();
            return (x[0] - 0.25) * (x[0] - 0.25);
        }};
        nlopt::opt opt = stayingOptimizer(objective, 1);
        RecordingCriterion criterion;
        std::vector<double> x{0.2};
        const double value =
            runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 5, 1.0, 0.5, 8, true, &criterion, nullptr);
        ASSERT_EQ(criterion.calls.size(), 5u) << c.name;
        EXPECT_FALSE(criterion.calls[0].accepted) << c.name;
        // 0.0025 = (0.2 - 0.25) squared, the first local run's value, is still the best after the
        // failed hop.
        EXPECT_NEAR(criterion.calls[0].best, 0.0025, 1e-12) << c.name;
        EXPECT_LE(value, 0.0025) << c.name;
        EXPECT_DOUBLE_EQ(value, (x[0] - 0.25) * (x[0] - 0.25)) << c.name;
    }
}

TEST(BasinHoppingTest, FirstLocalRunEndingRoundoffLimitedKeepsItsBestPoint) {
    // The first local run evaluates the start, then ends roundoff-limited: the search goes on from
    // the start and its value.
    Objective objective{[](const std::vector<double>& x, int call) {
        // With three evaluations allowed, call 1 is the first local run's second evaluation, so
        // the failure comes before any hop.
        if (call == 1) throw nlopt::roundoff_limited();
        return (x[0] - 0.25) * (x[0] - 0.25);
    }};
    nlopt::opt opt(nlopt::LN_COBYLA, 1);
    opt.set_min_objective(&Objective::call, &objective);
    opt.set_maxeval(3);
    RecordingCriterion criterion;
    std::vector<double> x{0.2};
    const double value = runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 4, 1.0, 0.5, 8, true, &criterion, nullptr);
    ASSERT_EQ(criterion.inits.size(), 1u);
    EXPECT_NEAR(criterion.inits[0], 0.0025, 1e-12);
    EXPECT_EQ(criterion.calls.size(), 4u);
    EXPECT_LE(value, 0.0025 + 1e-12);
    EXPECT_DOUBLE_EQ(value, (x[0] - 0.25) * (x[0] - 0.25));
}

TEST(BasinHoppingTest, HopsLeavingTheOptimisersBoxStartOnItsBorder) {
    // Steps of up to 3 from inside [-1, 1] leave the box most of the time; the optimiser would refuse
    // such a start.
    Objective objective{[](const std::vector<double>& x, int) { return (x[0] - 0.9) * (x[0] - 0.9) + x[1] * x[1]; }};
    nlopt::opt opt = slsqp(objective, 2, true);
    // The optimiser's own box matches LowerAndUpperBounds(-1, 1) passed to the search.
    opt.set_lower_bounds(-1.0);
    opt.set_upper_bounds(1.0);
    RecordingCriterion criterion;
    std::vector<double> x{0.0, 0.0};
    const double value =
        runBasinHopping(opt, x, LowerAndUpperBounds(-1, 1), 12, 1.0, 3.0, 4, true, &criterion, nullptr);
    EXPECT_EQ(criterion.calls.size(), 12u);
    // Every local run's start is logged, so any start left outside the box would fail here.
    for (const auto& point : objective.evaluated) {
        EXPECT_LE(std::abs(point[0]), 1.0);
        EXPECT_LE(std::abs(point[1]), 1.0);
    }
    EXPECT_NEAR(value, 0.0, 1e-9);
    EXPECT_NEAR(x[0], 0.9, 1e-5);
}

TEST(BasinHoppingTest, OtherOptimiserErrorsPropagateWithTheBestPointKept) {
    Objective objective{[](const std::vector<double>& x, int call) {
        // Call 3 is the third hop; its point is logged before f throws, so four entries exist.
        if (call == 3) throw std::runtime_error("objective failed");
        return x[0] * x[0];
    }};
    nlopt::opt opt = stayingOptimizer(objective, 1);
    std::vector<double> x{0.3};
    EXPECT_THROW(runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 10, 1.0, 0.5, 8, true, nullptr, nullptr),
                 std::runtime_error);
    // x is the best of the start and the two hops that ran before the failure: a hop better than the
    // best is better than the current point too, so it was accepted.
    ASSERT_EQ(objective.evaluated.size(), 4u);
    // 0.09 = 0.3 squared, the start's value; the loop then keeps the best of the two completed
    // hops.
    double best = 0.09;
    double expected = 0.3;
    for (int i = 1; i < 3; ++i) {
        const double v = objective.evaluated[i][0] * objective.evaluated[i][0];
        if (v < best) {
            best = v;
            expected = objective.evaluated[i][0];
        }
    }
    EXPECT_EQ(x[0], expected);
}

TEST(BasinHoppingTest, NotANumberFirstOptimumCanBeReplaced) {
    Objective objective{[](const std::vector<double>& x, int call) {
        // Call 0 is the first local run, so the first optimum is NaN and a finite later hop must
        // replace it.
        return call == 0 ? std::numeric_limits<double>::quiet_NaN() : x[0] * x[0];
    }};
    nlopt::opt opt = stayingOptimizer(objective, 1);
    std::vector<double> x{0.3};
    const double value = runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 3, 1.0, 0.5, 8, true, nullptr, nullptr);
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_NE(x[0], 0.3);
}

TEST(BasinHoppingTest, SearchesOnTwoThreadsAtOnceBothFindTheirOptimum) {
    const auto search = [](double centre, double& result, std::vector<double>& x) {
        Objective objective{[centre](const std::vector<double>& p, int) { return (p[0] - centre) * (p[0] - centre); }};
        nlopt::opt opt = slsqp(objective, 1, true);
        x = {0.0};
        result = runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 30, 1.0, 0.5, 8, true, nullptr, nullptr);
    };
    double a = 1.0, b = 1.0;
    std::vector<double> xa, xb;
    // Each thread builds its own objective and optimiser and writes its own outputs; the engine
    // returned by basinHoppingEngine() is shared.
    std::thread first(search, 0.7, std::ref(a), std::ref(xa)), second(search, -1.3, std::ref(b), std::ref(xb));
    first.join();
    second.join();
    EXPECT_NEAR(a, 0.0, 1e-9);
    EXPECT_NEAR(xa[0], 0.7, 1e-5);
    EXPECT_NEAR(b, 0.0, 1e-9);
    EXPECT_NEAR(xb[0], -1.3, 1e-5);
}

TEST(BasinHoppingTest, BoundsAreInclusiveAndLetNotANumberPass) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const LowerAndUpperBounds box(-1.0, 1.0);
    const LowerAndUpperBounds perCoordinate({-1.0, 0.0}, {1.0, 2.0});
    struct Case {
        std::vector<double> point;
        bool inBox, inPerCoordinate;
    };
    // Both ends are inclusive, and a NaN coordinate fails every comparison and so passes.
    const Case cases[] = {
        {{-1.0, 1.0}, true, true}, {{1.0, -1.0}, true, false}, {{1.0000001, 0.0}, false, false},
        {{0.0, 1.5}, false, true}, {{nan, 0.5}, true, true},   {{-1.0000001, 0.5}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(box.shouldAccept(c.point), c.inBox) << c.point[0] << ", " << c.point[1];
        EXPECT_EQ(perCoordinate.shouldAccept(c.point), c.inPerCoordinate) << c.point[0] << ", " << c.point[1];
    }
    // A point whose length differs from the bounds throws, as does constructing bounds whose lower
    // and upper lists differ in length.
    EXPECT_THROW(perCoordinate.shouldAccept({0.0}), BasinHoppingException);
    EXPECT_THROW(LowerAndUpperBounds({0.0}, {1.0, 2.0}), BasinHoppingException);
}

TEST(BasinHoppingTest, BadArgumentsAreReportedBeforeAnyWork) {
    Objective objective{[](const std::vector<double>& x, int) { return x[0] * x[0]; }};
    nlopt::opt opt = stayingOptimizer(objective, 1);
    std::vector<double> x{0.3};
    // An interval of 0, and a step vector of two for a one-dimensional x, both throw; the empty
    // log shows that no evaluation ran first.
    EXPECT_THROW(runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 3, 1.0, 0.5, 0, true, nullptr, nullptr),
                 BasinHoppingException);
    EXPECT_THROW(runBasinHopping(opt, x, LowerAndUpperBounds(-5, 5), 3, 1.0, {0.5, 0.5}, 8, true, nullptr, nullptr),
                 BasinHoppingException);
    EXPECT_TRUE(objective.evaluated.empty());
}

}  // namespace
}  // namespace edges::detail

#include "edges/criteria.h"

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace edges::detail {
namespace {

// The hop (from 0) at which the criterion first answers true when no hop is ever accepted, or none
// within `hops`.
std::optional<std::size_t> firstStop(TerminationCriterion& criterion, double bestValue, std::size_t hops) {
    for (std::size_t i = 0; i < hops; ++i) {
        if (criterion.shouldStop(i, false, bestValue, bestValue)) return i;
    }
    return std::nullopt;
}

TEST(CriteriaTest, IterationCriterionWaitsForMinimumIterationAndPatience) {
    struct Case {
        std::uint64_t minIteration, patience;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {40, 20, 40},  // the count passes 20 at hop 19, but the minimum holds it back
        {5, 20, 19},   // count 20 is reached at hop 19
        {0, 1, 0},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        IterBasedCriterion criterion(c.minIteration, c.patience);
        criterion.init(1.0);
        EXPECT_EQ(firstStop(criterion, 1.0, 100), c.expected) << c.minIteration << " " << c.patience;
    }
}

TEST(CriteriaTest, IterationCriterionRestartsPatienceOnImprovement) {
    IterBasedCriterion criterion(40, 20);
    criterion.init(0.0);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(criterion.shouldStop(i, false, 0.0, 0.0), i >= 40) << i;
    }
    EXPECT_FALSE(criterion.shouldStop(50, true, 2.0, 2.0));
    for (std::size_t i = 51; i < 80; ++i) {
        EXPECT_EQ(criterion.shouldStop(i, false, 1.0, 2.0), i >= 70) << i;
    }
}

TEST(CriteriaTest, OnlyAcceptedHopsThatChangeTheBestValueImprove) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {
        // Accepted, but the best value is unchanged: counts towards patience.
        IterBasedCriterion criterion(0, 3);
        criterion.init(5.0);
        EXPECT_FALSE(criterion.shouldStop(0, true, 5.0, 5.0));
        EXPECT_FALSE(criterion.shouldStop(1, true, 4.0, 5.0));
        EXPECT_TRUE(criterion.shouldStop(2, true, 5.0, 5.0));
    }
    {
        // A changed best value that was not accepted does not improve either.
        IterBasedCriterion criterion(0, 2);
        criterion.init(5.0);
        EXPECT_FALSE(criterion.shouldStop(0, false, 7.0, 7.0));
        EXPECT_TRUE(criterion.shouldStop(1, false, 7.0, 7.0));
    }
    {
        // NaN never equals the last best value: every accepted NaN resets the count.
        IterBasedCriterion criterion(0, 1);
        criterion.init(nan);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(criterion.shouldStop(i, true, nan, nan));
        KfBasedCriterion kf(10.0, 20.0);
        kf.init(25.0);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(kf.shouldStop(i, true, nan, nan));
    }
}

TEST(CriteriaTest, KeyframeCriterionStopsSoonerTheHigherTheBestValue) {
    struct Case {
        double bestValue;
        std::optional<std::size_t> expectedCount;  // the count at the first true answer
    };
    const Case cases[] = {
        {25.0, 2},            // above the upper threshold
        {20.0, 5},            // equal to the threshold is not above it; above 0.85 x reference
        {9.0, 5},             // above 8.5
        {8.5, 10},            // equal to 0.85 x reference is not above it
        {6.0, 10},            // above 5
        {5.0, std::nullopt},  // never
        {-30.0, std::nullopt},
    };
    for (const Case& c : cases) {
        KfBasedCriterion criterion(10.0, 20.0);
        criterion.init(c.bestValue);
        const auto hop = firstStop(criterion, c.bestValue, 50);
        const std::optional<std::size_t> count = hop ? std::optional<std::size_t>(*hop + 1) : std::nullopt;
        EXPECT_EQ(count, c.expectedCount) << c.bestValue;
    }
}

TEST(CriteriaTest, TimeCriterionStopsStrictlyAfterItsLimit) {
    TimeBasedCriterion zero(0.0);
    zero.init(0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(zero.shouldStop(0, false, 0.0, 0.0));

    TimeBasedCriterion hour(3600.0);
    hour.init(0.0);
    EXPECT_FALSE(hour.shouldStop(0, true, 0.0, 0.0));

    TimeBasedCriterion short_(0.02);
    short_.init(0.0);
    EXPECT_FALSE(short_.shouldStop(0, false, 0.0, 0.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(short_.shouldStop(1, false, 0.0, 0.0));
}

// Records the order of calls and answers a fixed value.
class Recorder : public TerminationCriterion {
public:
    Recorder(std::vector<int>& log, int id, bool answer) : m_log(log), m_id(id), m_answer(answer) {}
    void init(double value) override {
        m_log.push_back(-m_id);
        initValue = value;
    }
    bool shouldStop(std::size_t, bool, double, double) override {
        m_log.push_back(m_id);
        return m_answer;
    }
    double initValue = 0.0;

private:
    std::vector<int>& m_log;
    int m_id;
    bool m_answer;
};

TEST(CriteriaTest, CombinationsAskBothSidesSecondFirst) {
    struct Case {
        bool first, second, orExpected, andExpected;
    };
    const Case cases[] = {
        {false, false, false, false}, {true, false, true, false}, {false, true, true, false}, {true, true, true, true}};
    for (const Case& c : cases) {
        std::vector<int> log;
        Recorder a(log, 1, c.first), b(log, 2, c.second);
        DisjunctionOfCriteria disjunction(a, b);
        ConjunctionOfCriteria conjunction(a, b);
        disjunction.init(3.0);
        EXPECT_EQ(a.initValue, 3.0);
        EXPECT_EQ(b.initValue, 3.0);
        EXPECT_EQ(disjunction.shouldStop(0, false, 0.0, 0.0), c.orExpected);
        EXPECT_EQ(conjunction.shouldStop(0, false, 0.0, 0.0), c.andExpected);
        EXPECT_EQ(log, (std::vector<int>{-1, -2, 2, 1, 2, 1}));
    }
}

TEST(CriteriaTest, IterationCriterionKeepsCountingWhileTimeAlreadyStops) {
    IterBasedCriterion iterations(0, 3);
    TimeBasedCriterion time(0.0);
    DisjunctionOfCriteria either(iterations, time);
    ConjunctionOfCriteria both(iterations, time);
    either.init(1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(either.shouldStop(0, false, 1.0, 1.0));      // time alone; iterations counted 1
    EXPECT_TRUE(either.shouldStop(1, false, 1.0, 1.0));      // count 2
    EXPECT_TRUE(iterations.shouldStop(2, false, 1.0, 1.0));  // count 3 already reached
    // The nested form of the edge adjustment: neither side alone stops a conjunction.
    IterBasedCriterion patient(0, 100);
    ConjunctionOfCriteria gated(patient, time);
    EXPECT_FALSE(gated.shouldStop(0, false, 1.0, 1.0));
    EXPECT_FALSE(both.shouldStop(3, true, 2.0, 2.0));  // an improvement answers false
}

}  // namespace
}  // namespace edges::detail

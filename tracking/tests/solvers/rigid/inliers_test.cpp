#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "math/geometry.h"
#include "math/lmsolver/loss_function.h"
#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/inliers.h"

namespace {

using cn::pnp::PointPair;

TEST(ComputeMaxPnPErr, TwoPixelsUpToFourHundredThousandPixels) {
    struct Case {
        std::size_t width, height;
        float expected;
    };
    const Case cases[] = {
        {0, 0, 2.0f}, {640, 480, 2.0f}, {800, 500, 2.0f}, {1920, 1080, 4.5536799f}, {3840, 2160, 9.1073598f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(cn::computeMaxPnPErr(c.width, c.height), c.expected) << c.width << "x" << c.height;
    }
}

TEST(FindInliers, InclusiveThresholdAscendingIndicesAndNoNaN) {
    // The identity maps an object point (x, y, 0) onto the pixel (x, y).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<PointPair> pairs{
        {{0.0f, 0.0f}, {3.0f, 4.0f, 0.0f}},  // exactly 5 away
        {{1.0f, 1.0f}, {1.0f, 1.0f, 0.0f}},  // exact
        {{0.0f, 0.0f}, {3.0f, 4.1f, 0.0f}},  // just outside
        {{0.0f, 0.0f}, {nan, 0.0f, 0.0f}},   // not a number
        {{2.0f, 2.0f}, {2.0f, -1.0f, 0.0f}},
    };
    std::vector<std::size_t> inliers{42, 43};
    cn::findInliers(glm::mat4(1.0f), 5.0f, pairs, inliers);
    EXPECT_EQ(inliers, (std::vector<std::size_t>{0, 1, 4}));

    cn::findInliers(glm::mat4(1.0f), 5.0f, {}, inliers);
    EXPECT_TRUE(inliers.empty());
}

// Under a full projection (perspective division, points behind the camera, pairs placed on the threshold
// itself) a pair is an inlier exactly when the distance of math::transform's projection is within it.
TEST(FindInliers, AgreesWithThePointTransformUnderAnyProjection) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> entry(-2.0f, 2.0f);
    std::uniform_real_distribution<float> coordinate(-5.0f, 5.0f);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    std::size_t inlierCount = 0, pairCount = 0;
    for (int trial = 0; trial < 50; ++trial) {
        glm::mat4 m;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) m[c][r] = entry(rng);
        const float threshold = 3.0f;
        std::vector<PointPair> pairs;
        for (int i = 0; i < 60; ++i) {
            const glm::vec3 object(coordinate(rng), coordinate(rng), coordinate(rng));
            const glm::vec3 projected = math::transform(object, m);
            // A third near the circle of the threshold, the rest anywhere.
            const float distance = i % 3 == 0 ? threshold * (1.0f + (entry(rng) * 1e-6f)) : 4.0f * entry(rng);
            const float a = angle(rng);
            pairs.push_back({{projected.x + distance * std::cos(a), projected.y + distance * std::sin(a)}, object});
        }
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const glm::vec3 p = math::transform(pairs[i].objectPoint(), m);
            const float dx = p.x - pairs[i].imagePoint().x;
            const float dy = p.y - pairs[i].imagePoint().y;
            if (threshold * threshold >= dx * dx + dy * dy) expected.push_back(i);
        }
        std::vector<std::size_t> inliers;
        cn::findInliers(m, threshold, pairs, inliers);
        ASSERT_EQ(inliers, expected) << "trial " << trial;
        inlierCount += inliers.size();
        pairCount += pairs.size();
    }
    // Both verdicts are met often enough to mean something.
    EXPECT_GT(inlierCount, pairCount / 5);
    EXPECT_LT(inlierCount, pairCount * 4 / 5);
}

// The early-stopping count agrees with the full one whenever the pose beats the count to beat, and gives
// up otherwise, however the inliers are spread over the list.
TEST(FindInliersBeating, SameListWhenItBeatsFalseOtherwise) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> offset(0.0f, 10.0f);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<PointPair> pairs;
        const std::size_t n = 1 + static_cast<std::size_t>(trial % 23);
        for (std::size_t i = 0; i < n; ++i) {
            const float x = static_cast<float>(i);
            pairs.push_back({{x, 0.0f}, {x + offset(rng), 0.0f, 0.0f}});  // an inlier when within 5
        }
        std::vector<std::size_t> full;
        cn::findInliers(glm::mat4(1.0f), 5.0f, pairs, full);
        for (std::size_t toBeat = 0; toBeat <= n + 1; ++toBeat) {
            std::vector<std::size_t> early{99};
            const bool beats = cn::findInliersBeating(glm::mat4(1.0f), 5.0f, pairs, toBeat, early);
            ASSERT_EQ(beats, full.size() > toBeat) << trial << " " << toBeat;
            if (beats) {
                ASSERT_EQ(early, full) << trial << " " << toBeat;
            }
        }
    }
    std::vector<std::size_t> none{7};
    EXPECT_FALSE(cn::findInliersBeating(glm::mat4(1.0f), 5.0f, {}, 0, none));
}

// Every weight 1: the calculator gives the plain mean reprojection distance.
class UnitLoss : public cn::pnp::LossFunction {
public:
    std::vector<double> computeWeights(const cn::pnp::ConstResidualRange& r) const override {
        return std::vector<double>(r.size(), 1.0);
    }
    void compute(cn::pnp::ResidualRange&) const override {}
    void compute(cn::pnp::ResidualRange&, cn::pnp::ResidualRange&) const override {}
};

TEST(WeightedAvgErrorCalculator, MeanDistanceUnderUnitWeights) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const glm::vec3 a(0.1f, 0.2f, 0.3f), b(-0.4f, 0.5f, 0.0f);
    std::vector<PointPair> pairs{{rigid_test::project(mvp, a) + glm::vec2(3.0f, 4.0f), a},
                                 {rigid_test::project(mvp, b) + glm::vec2(0.0f, -1.0f), b}};
    const boost::shared_ptr<cn::pnp::LossFunction> unit(new UnitLoss);
    const cn::pnp::WeightedAvgErrorCalculator calculator(mvp.projection * mvp.view, pairs, unit);
    EXPECT_NEAR(calculator(mvp.model), 3.0, 1e-3);

    pairs.clear();  // the calculator holds its own copy
    EXPECT_NEAR(calculator(mvp.model), 3.0, 1e-3);

    EXPECT_EQ(cn::pnp::WeightedAvgErrorCalculator(mvp.view, {}, unit)(glm::mat4(1.0f)), 0.0);
}

TEST(WeightedAvgErrorCalculator, RobustLossSilencesOutliers) {
    std::mt19937 rng(2);
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    rigid_test::Pairs data = rigid_test::makePairs(mvp, rigid_test::randomObjectPoints(rng, 40), rng, 0.5f);
    data.pairs[3].m_imagePoint += glm::vec2(400.0f, 0.0f);
    data.pairs[9].m_imagePoint += glm::vec2(0.0f, -700.0f);
    const boost::shared_ptr<cn::pnp::LossFunction> tukey(new cn::pnp::TukeyLoss);
    const double robust = cn::pnp::WeightedAvgErrorCalculator(mvp.projection * mvp.view, data.pairs, tukey)(mvp.model);
    EXPECT_LT(robust, 1.0);
    const boost::shared_ptr<cn::pnp::LossFunction> unit(new UnitLoss);
    EXPECT_GT(cn::pnp::WeightedAvgErrorCalculator(mvp.projection * mvp.view, data.pairs, unit)(mvp.model), 25.0);

    // A lost track (not a number) is an outlier like any other, not a reason for a NaN measure.
    data.pairs[17].m_imagePoint.x = std::numeric_limits<float>::quiet_NaN();
    const double withLostTrack =
        cn::pnp::WeightedAvgErrorCalculator(mvp.projection * mvp.view, data.pairs, tukey)(mvp.model);
    EXPECT_TRUE(std::isfinite(withLostTrack));
    EXPECT_LT(withLostTrack, 1.0);
}

}  // namespace

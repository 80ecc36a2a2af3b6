#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "math/merging/merging.h"

namespace {

// Degrees between the rotations of two poses, in double precision.
double turnBetween(const glm::mat4& a, const glm::mat4& b) {
    const glm::dmat3 d = glm::dmat3(glm::mat3(a)) * glm::transpose(glm::dmat3(glm::mat3(b)));
    const glm::dvec3 v(d[1][2] - d[2][1], d[2][0] - d[0][2], d[0][1] - d[1][0]);
    return std::atan2(glm::length(v) / 2.0, (d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0) * 180.0 / M_PI;
}

// The refine between keyframes 0 and 30 of a box 5 units before the camera (which looks along -z),
// sliding sideways and turning a little every frame. One pass tracks it to frame 10 and then loses it,
// its poses thrown far off with median errors of 30 px; the other is trusted from frame 20 and drifts
// beyond, its median error 8 px and its pose a little further off each frame. Where both weigh nothing
// the blend takes half of each, and the drift it corrects at the far end of the crossing was taken
// from the lost pose: the refine followed that pose thousands of units away. The lost pass says
// nothing after frame 10, the drifting one nothing before frame 20: each holds the last pose it was
// trusted with, which the crossing then carries over to the other's.
TEST(Refine, APassThatLostTheBoxDoesNotPullTheMergeAway) {
    constexpr std::size_t N = 31;
    constexpr std::size_t LOST_AFTER = 10;
    constexpr std::size_t TRUSTED_FROM = 20;
    // 0.1 units and 1 degree a frame: held from its keyframe on instead of from where it was last
    // trusted, a pass would pull the merge half a unit and 5 degrees away after the loss.
    const auto truthAt = [](std::size_t i) {
        const float k = static_cast<float>(i);
        return glm::translate(glm::mat4(1.0f), glm::vec3(-1.3f + 0.1f * k, -0.1f, -5.0f)) *
               glm::rotate(glm::mat4(1.0f), 0.4f + glm::radians(1.0f) * k, glm::vec3(0.0f, 1.0f, 0.0f));
    };
    std::vector<glm::mat4> truth;
    for (std::size_t i = 0; i < N; ++i) truth.push_back(truthAt(i));
    const glm::mat4 turnedAway = glm::rotate(glm::mat4(1.0f), 2.6f, glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f)));
    struct Case {
        std::string name;
        bool forwardLost;
        glm::vec3 lostAt;  // where the lost pass puts the box
    };
    const Case cases[] = {{"forward pass lost behind the camera", true, glm::vec3(40.0f, -20.0f, 3000.0f)},
                          {"forward pass lost far ahead", true, glm::vec3(-60.0f, 30.0f, -4000.0f)},
                          {"backward pass lost behind the camera", false, glm::vec3(40.0f, -20.0f, 3000.0f)},
                          {"backward pass lost far ahead", false, glm::vec3(-60.0f, 30.0f, -4000.0f)}};
    for (const Case& c : cases) {
        // Built as the forward pass, with index 0 at its own keyframe; the backward case is its mirror.
        std::vector<glm::mat4> lost = truth;
        std::vector<glm::mat4> drifting = truth;
        std::vector<double> lostMeasures(N, 0.2);
        std::vector<double> driftingMeasures(N, 0.2);
        lostMeasures.front() = 0.0;
        driftingMeasures.back() = 0.0;
        for (std::size_t i = LOST_AFTER + 1; i + 1 < N; ++i) {
            lost[i] = glm::translate(glm::mat4(1.0f), c.lostAt) * turnedAway;
            lostMeasures[i] = 30.0;
        }
        for (std::size_t i = 1; i < TRUSTED_FROM; ++i) {
            const float off = 0.01f * static_cast<float>(TRUSTED_FROM - i);
            drifting[i] = glm::translate(glm::mat4(1.0f), glm::vec3(off, 0.0f, 0.0f)) * truth[i];
            driftingMeasures[i] = 8.0;
        }
        std::vector<glm::mat4> fSeries = lost;
        std::vector<glm::mat4> bSeries = drifting;
        std::vector<double> fMeasures = lostMeasures;
        std::vector<double> bMeasures = driftingMeasures;
        std::vector<glm::mat4> want = truth;
        if (!c.forwardLost) {
            fSeries.assign(drifting.rbegin(), drifting.rend());
            bSeries.assign(lost.rbegin(), lost.rend());
            fMeasures.assign(driftingMeasures.rbegin(), driftingMeasures.rend());
            bMeasures.assign(lostMeasures.rbegin(), lostMeasures.rend());
            want.assign(truth.rbegin(), truth.rend());
        }
        const double threshold = ot::merging::preprocessMeasures(fMeasures, bMeasures, 320 * 240);
        const std::vector<glm::mat4> merged =
            ot::merging::mergeModelMats(fSeries, fMeasures, bSeries, bMeasures, 0.0, threshold, true);
        ASSERT_EQ(merged.size(), N);
        for (std::size_t i = 0; i < N; ++i) {
            // No further than the drifting pass strays, and not turned.
            EXPECT_LT(glm::length(glm::vec3(merged[i][3]) - glm::vec3(want[i][3])), 0.2f) << c.name << ", frame " << i;
            EXPECT_LT(turnBetween(merged[i], want[i]), 0.5) << c.name << ", frame " << i;
        }
    }
}

}  // namespace

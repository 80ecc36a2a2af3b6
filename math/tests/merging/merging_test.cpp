/*
 * Checks how ot::merging combines a forward and a backward tracking pass, each with per-frame
 * trust weights, into one sequence. Rotations are converted to axis-angle and back.
 * makeLinearInterpolation moves a pose along the rotation geodesic with linear translation, and it
 * extrapolates when t is negative. preprocessMeasures turns raw measures into weights and a
 * threshold, and Merger picks the frame interval where trust passes from the forward to the
 * backward pass and blends there. The model-matrix, focal-length, face-argument and transform-set
 * mergers build on this, and the model mergers can blend the global transform about a bounding-box
 * centre.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <glm/gtc/matrix_transform.hpp>

#include "math/geometry.h"
#include "math/merging/merging.h"
#include "math/merging/rotation_blend.h"
#include "utils/base_exception.h"

namespace {

using namespace ot::merging;

// Three rotation parameters and a translation are handed to math::toMat4.
glm::mat4 pose(float rx, float ry, float rz, float tx, float ty, float tz) {
    return math::toMat4(glm::vec3(rx, ry, rz), glm::vec3(tx, ty, tz));
}

// glm matrices are column-major, so a[c][r] is row r of column c, and the message names the
// differing element.
void expectMatNear(const glm::mat4& a, const glm::mat4& b, float tol) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(a[c][r], b[c][r], tol) << "element [" << c << "][" << r << "]";
        }
    }
}

TEST(RotationBlend, AxisAngleRoundTripsAgainstGlmRotations) {
    // The fixed seed keeps the fifty random rotations the same on every run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Angles stay between 0.05 and 3 radians, away from the identity and half-turn branches tested
    // below.
    std::uniform_real_distribution<float> a(0.05f, 3.0f);
    for (int i = 0; i < 50; ++i) {
        const glm::vec3 axis = glm::normalize(glm::vec3(u(rng), u(rng), u(rng)));
        const float angle = a(rng);
        glm::vec3 gotAxis;
        float gotAngle = 0.0f;
        toAxisAngle(glm::mat3(glm::rotate(glm::mat4(1.0f), angle, axis)), gotAxis, gotAngle);
        EXPECT_NEAR(gotAngle, angle, 2e-3f);
        // The axis is normalised before the dot, so only its direction is checked.
        EXPECT_NEAR(glm::dot(glm::normalize(gotAxis), axis), 1.0f, 1e-3f);
        expectMatNear(glm::mat4(axisAngleMatrix(gotAxis, gotAngle)), glm::rotate(glm::mat4(1.0f), angle, axis), 1e-3f);
    }
    // The half turn and the identity take the special branches.
    glm::vec3 axis;
    float angle = 0.0f;
    toAxisAngle(glm::mat3(glm::rotate(glm::mat4(1.0f), static_cast<float>(M_PI), glm::vec3(0, 0, 1))), axis, angle);
    EXPECT_NEAR(angle, static_cast<float>(M_PI), 1e-6f);
    // Half turns about z and about −z are the same rotation, so only the magnitude of the z
    // component is checked.
    EXPECT_NEAR(std::abs(axis.z), 1.0f, 1e-3f);
    toAxisAngle(glm::mat3(1.0f), axis, angle);
    EXPECT_EQ(angle, 0.0f);
    // The identity has no defined axis; x comes back with angle 0.
    EXPECT_EQ(axis, glm::vec3(1, 0, 0));
}

TEST(RotationBlend, ExtrapolationAtConstantSpeed) {
    // 0.10 then 0.12 about one axis, x translation 10 then 12: the next is 0.14 and 14.
    const glm::mat4 older = pose(0.0f, 0.10f, 0.0f, 10.0f, 0.0f, 0.0f);
    const glm::mat4 last = pose(0.0f, 0.12f, 0.0f, 12.0f, 0.0f, 0.0f);
    // With the argument order (last, older) and t = −1 the pose steps one interval beyond last:
    // rotation 0.12 + 0.02 = 0.14 and translation 12 + 2 = 14.
    expectMatNear(makeLinearInterpolation(last, older, -1.0f), pose(0.0f, 0.14f, 0.0f, 14.0f, 0.0f, 0.0f), 1e-4f);
    // A slow turn is extrapolated as well; only an unchanged rotation, which the conversion sees as
    // rounding noise, keeps the last rotation exactly.
    const glm::mat4 slow = pose(0.0f, 0.102f, 0.0f, 0.0f, 0.0f, 0.0f);
    // 0.1 then 0.102 extrapolates to 0.104, checked to 1e-6.
    expectMatNear(makeLinearInterpolation(slow, pose(0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f), -1.0f),
                  pose(0.0f, 0.104f, 0.0f, 0.0f, 0.0f, 0.0f), 1e-6f);
    const glm::mat4 still = pose(0.3f, -0.2f, 0.1f, 2.0f, 0.0f, 0.0f);
    const glm::mat4 e = makeLinearInterpolation(still, pose(0.3f, -0.2f, 0.1f, 1.0f, 0.0f, 0.0f), -1.0f);
    // The rotations are equal, so the rotation comes back exactly while the translation still
    // extrapolates: 2 + (2 − 1) = 3.
    EXPECT_EQ(glm::mat3(e), glm::mat3(still));
    EXPECT_EQ(glm::vec3(e[3]), glm::vec3(3.0f, 0.0f, 0.0f));
    // Halfway.
    expectMatNear(makeLinearInterpolation(older, last, 0.5f), pose(0.0f, 0.11f, 0.0f, 11.0f, 0.0f, 0.0f), 1e-4f);
}

// Angle of the rotation taking b to a, from the antisymmetric part and the trace in double precision.
double angleBetween(const glm::mat3& a, const glm::mat3& b) {
    // d is the rotation taking b to a.
    const glm::dmat3 d = glm::dmat3(a) * glm::transpose(glm::dmat3(b));
    // v is d's axis scaled by 2 sin θ, and the trace is 1 + 2 cos θ. atan2 of the two halves
    // therefore keeps full precision near 0 and near π, where acos alone loses digits.
    const glm::dvec3 v(d[1][2] - d[2][1], d[2][0] - d[0][2], d[0][1] - d[1][0]);
    return std::atan2(glm::length(v) / 2.0, (d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0);
}

TEST(RotationBlend, FollowsTheGeodesicAtEverySize) {
    // m2 = rotation by `degrees` about `axis` after m1; the geodesic at t turns m1 by t times that.
    const glm::vec3 axes[] = {glm::vec3(1, 0, 0), glm::vec3(0, 1, 0), glm::vec3(0, 0, 1),
                              glm::normalize(glm::vec3(1, 1, 1)), glm::normalize(glm::vec3(0.3f, -0.8f, 0.52f))};
    // Angles run from 0.01 to 179.5 degrees, covering tiny turns and turns close to a half turn.
    const double degrees[] = {0.01, 0.1, 0.4, 1.0, 10.0, 90.0, 179.5};
    const float ts[] = {0.0f, 0.25f, 0.5f, 1.0f};
    const glm::mat4 m1 = pose(0.4f, -1.1f, 0.7f, 1.0f, -2.0f, 5.0f);
    for (const glm::vec3& axis : axes) {
        for (const double deg : degrees) {
            const double angle = deg * M_PI / 180.0;
            // The turn is applied after m1's rotation, so the geodesic from m1 to m2 is that turn
            // scaled by t. m2's translation is replaced on the next line.
            glm::mat4 m2 = glm::rotate(glm::mat4(1.0f), static_cast<float>(angle), axis) * glm::mat4(glm::mat3(m1));
            m2[3] = glm::vec4(3.0f, 0.0f, 4.0f, 1.0f);
            for (const float t : ts) {
                const glm::mat4 got = makeLinearInterpolation(m1, m2, t);
                // The expected rotation is rebuilt in double precision with angle t × angle.
                const glm::dmat3 want =
                    glm::dmat3(glm::rotate(glm::dmat4(1.0), t * angle, glm::dvec3(axis))) * glm::dmat3(glm::mat3(m1));
                // Allowed error is 1e-5 radians of remaining rotation.
                EXPECT_LT(angleBetween(glm::mat3(got), glm::mat3(want)), 1e-5)
                    << deg << " degrees about (" << axis.x << ", " << axis.y << ", " << axis.z << ") at t = " << t;
                const glm::vec3 wantT = glm::vec3(m1[3]) + t * (glm::vec3(m2[3]) - glm::vec3(m1[3]));
                EXPECT_LT(glm::length(glm::vec3(got[3]) - wantT), 1e-5f);
                // The bottom row must stay exactly (0, 0, 0, 1), keeping the result an affine
                // pose.
                EXPECT_EQ(glm::vec4(got[0][3], got[1][3], got[2][3], got[3][3]), glm::vec4(0, 0, 0, 1));
            }
        }
    }
}

TEST(RotationBlend, RotationsAwayFromTheIdentityConvertAsBefore) {
    // Outside the band around the identity the conversion gives what its formula always gave, the angle
    // of the trace and the normalised antisymmetric part as the axis (here in double precision: only
    // float rounding may differ), and the half turn keeps its axes.
    const glm::vec3 axes[] = {glm::vec3(1, 0, 0), glm::vec3(0, 0, 1), glm::normalize(glm::vec3(1, 1, 1)),
                              glm::normalize(glm::vec3(0.3f, -0.8f, 0.52f))};
    for (const glm::vec3& a : axes) {
        // Angles from 0.6 degrees up lie outside the band around the identity.
        for (const float deg : {0.6f, 1.0f, 10.0f, 90.0f, 150.0f, 179.0f}) {
            const glm::mat3 m(glm::rotate(glm::mat4(1.0f), glm::radians(deg), a));
            const glm::dmat3 d(m);
            const glm::dvec3 v(d[1][2] - d[2][1], d[2][0] - d[0][2], d[0][1] - d[1][0]);
            glm::vec3 axis;
            float angle = 0.0f;
            toAxisAngle(m, axis, angle);
            // The reference angle is acos of (trace − 1)/2, clamped to [−1, 1] so rounding cannot
            // leave acos's domain.
            EXPECT_NEAR(angle, std::acos(std::clamp((d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0, -1.0, 1.0)), 1e-5)
                << deg;
            EXPECT_NEAR(glm::length(glm::dvec3(axis)), 1.0, 1e-6) << deg;
            // A near-zero cross product makes the axis parallel to v, and the positive dot below
            // fixes its sign.
            EXPECT_LT(glm::length(glm::cross(glm::normalize(glm::dvec3(axis)), glm::normalize(v))), 1e-5) << deg;
            EXPECT_GT(glm::dot(glm::dvec3(axis), v), 0.0) << deg;
        }
    }
    struct HalfTurn {
        glm::vec3 axis;
        glm::vec3 want;
    };
    for (const HalfTurn& h :
         {HalfTurn{glm::vec3(1, 0, 0), glm::vec3(1, 0, 0)}, HalfTurn{glm::vec3(0, 1, 0), glm::vec3(0, 1, 0)},
          HalfTurn{glm::normalize(glm::vec3(1, 1, 0)), glm::normalize(glm::vec3(1, 1, 0))},
          HalfTurn{glm::normalize(glm::vec3(1, 2, 3)), glm::normalize(glm::vec3(1, 2, 3))}}) {
        glm::vec3 axis;
        float angle = 0.0f;
        toAxisAngle(glm::mat3(glm::rotate(glm::mat4(1.0f), static_cast<float>(M_PI), h.axis)), axis, angle);
        // The half-turn angle is exactly π in float, while the axis may come back with either
        // sign.
        EXPECT_EQ(angle, static_cast<float>(M_PI));
        EXPECT_NEAR(std::abs(glm::dot(axis, h.want)), 1.0f, 1e-5f);
    }
    // Tiny turns near the identity: the angle is the turn's own, down to rounding noise.
    for (const float rad : {1e-5f, 1e-4f, 2e-3f, 4e-3f}) {
        glm::vec3 axis;
        float angle = 0.0f;
        toAxisAngle(glm::mat3(glm::rotate(glm::mat4(1.0f), rad, glm::normalize(glm::vec3(1, -2, 2)))), axis, angle);
        // The tolerance is 1e-7 plus 1e-4 of the angle, so even 1e-5 radians must be recovered
        // almost exactly.
        EXPECT_NEAR(angle, rad, 1e-7f + rad * 1e-4f);
        EXPECT_NEAR(glm::dot(axis, glm::normalize(glm::vec3(1, -2, 2))), 1.0f, 1e-4f);
    }
}

TEST(Merging, MeasuresToWeights) {
    const double d = 9.0 / 15.2;
    std::vector<double> fw{0.3, 1.0, 0.5};
    std::vector<double> bw{7.2, 9.0};
    // fw and bw are rewritten in place as weights and the threshold is returned. The third
    // argument here is 640 × 480.
    const double threshold = preprocessMeasures(fw, bw, 640 * 480);
    EXPECT_DOUBLE_EQ(fw[0], 1.0);
    EXPECT_NEAR(fw[1], 1.0, 1e-12);
    // The third forward measure weighs above 1.
    EXPECT_NEAR(fw[2], (9.0 / 8.5 - d) / (1.0 - d), 1e-12);
    EXPECT_GT(fw[2], 1.0);
    EXPECT_EQ(bw, (std::vector<double>{0.0, 0.0}));
    EXPECT_NEAR(threshold, (9.0 / 9.2 - d) / (1.0 - d), 1e-12);

    std::vector<double> f2{0, 2, 4};
    std::vector<double> b2{4, 2, 0};
    // Traced: forward 0, 2, 4 becomes 1, 0.5, 0 and backward 4, 2, 0 becomes 0, 0.5, 1, with
    // threshold 0.5.
    EXPECT_DOUBLE_EQ(preprocessMeasures(f2, b2), 0.5);
    EXPECT_EQ(f2, (std::vector<double>{1, 0.5, 0}));
    EXPECT_EQ(b2, (std::vector<double>{0, 0.5, 1}));

    // Equal measures, or none, weigh alike instead of dividing zero by zero.
    std::vector<double> f3{2, 2};
    std::vector<double> b3{2, 2};
    // Equal measures weigh 1 each with threshold 1.
    EXPECT_EQ(preprocessMeasures(f3, b3), 1.0);
    EXPECT_EQ(f3, (std::vector<double>{1, 1}));
    std::vector<double> none;
    // Three forward frames against two backward ones are refused with BaseException.
    EXPECT_THROW(mergeFocalLengths({1, 2, 3}, {1, 1, 1}, {1, 2}, {1, 1}, 0.0, 0.5), utils::BaseException);
    std::vector<double> none2;
    // Empty measures give threshold 1.
    EXPECT_EQ(preprocessMeasures(none, none2), 1.0);
}

// Forward trustworthy up to lastGood, backward from firstGood; every value 0 forward and 1 backward.
Merger<float> stepMerger(std::size_t n, std::size_t lastGood, std::size_t firstGood) {
    Merger<float> m;
    m.forwardValues.assign(n, 0.0f);
    m.backwardValues.assign(n, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        // The forward weight is 1 up to lastGood inclusive and 0 after it.
        m.forwardWeights.push_back(i <= lastGood ? 1.0 : 0.0);
        // The backward weight is 1 from firstGood inclusive and 0 before it.
        m.backwardWeights.push_back(i >= firstGood ? 1.0 : 0.0);
    }
    // A threshold of 0.5 sits between the 0 and 1 weights.
    m.threshold = 0.5;
    return m;
}

TEST(Merging, TheBlendIntervalWidensTowardsTheRoomierSide) {
    struct Case {
        std::size_t lastGood, firstGood, s, e;
    };
    // Traced rows: a switch at 10/11 of 30 frames widens to [10, 14] towards the roomier later
    // side, and one at 25/26 widens to [22, 26] towards the earlier side. A gap already spanning
    // 10 to 14 is kept, and trust from 0 and from 29 gives the whole sequence.
    for (const Case& c : {Case{10, 11, 10, 14}, Case{25, 26, 22, 26}, Case{10, 14, 10, 14}, Case{0, 29, 0, 29}}) {
        Merger<float> merged = stepMerger(30, c.lastGood, c.firstGood);
        // The copy lets merge and mergeOnInterval start from identical inputs.
        Merger<float> direct = merged;
        const std::vector<float> got = merged.merge();
        EXPECT_EQ(got, direct.mergeOnInterval(ClosedInterval{c.s, c.e})) << c.lastGood << " " << c.firstGood;
        EXPECT_EQ(got.front(), 0.0f);
        EXPECT_EQ(got.back(), 1.0f);
        // Frames up to s − 2 must be pure forward and frames from e + 2 on pure backward, allowing
        // one frame of margin on each side.
        for (std::size_t k = 0; k + 1 < c.s; ++k) {
            EXPECT_EQ(got[k], 0.0f) << "before the blend the forward pass holds";
        }
        for (std::size_t k = c.e + 2; k < 30; ++k) {
            EXPECT_EQ(got[k], 1.0f) << "after the blend the backward pass holds";
        }
    }
}

TEST(Merging, BothPassesChangingTrustAtOneFrameMeetHalfway) {
    Merger<float> m = stepMerger(9, 4, 4);
    m.forwardValues = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    m.backwardValues = {2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<float> got = m.merge();
    // Both passes switch at frame 4, so the value there is the midpoint of forward 4 and backward
    // 6.
    EXPECT_FLOAT_EQ(got[4], 5.0f);
    EXPECT_FLOAT_EQ(got[0], 0.0f);
    EXPECT_FLOAT_EQ(got[8], 10.0f);
    for (std::size_t k = 1; k < 9; ++k) {
        // The output must rise strictly, so the stitch adds no backward step.
        EXPECT_GT(got[k], got[k - 1]) << "no jump back at the stitch";
    }
}

TEST(Merging, IdenticalPassesGiveTheInputBackAndEndsStayPinned) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> w(0.0, 1.0);
    std::uniform_real_distribution<float> r(-0.4f, 0.4f);
    for (int trial = 0; trial < 5; ++trial) {
        const std::size_t n = 12;
        std::vector<double> fw;
        std::vector<double> bw;
        std::vector<glm::mat4> mats;
        std::vector<float> focals;
        std::vector<std::vector<double>> args;
        for (std::size_t i = 0; i < n; ++i) {
            // The first frame is fully trusted forward and the last fully trusted backward,
            // pinning the ends to those keyframes.
            fw.push_back(i == 0 ? 1.0 : w(rng));
            bw.push_back(i + 1 == n ? 1.0 : w(rng));
            mats.push_back(pose(r(rng), r(rng), r(rng), r(rng), r(rng), 5.0f + r(rng)));
            focals.push_back(800.0f + 100.0f * r(rng));
            args.push_back({r(rng), r(rng)});
        }
        // Both passes carry the same poses, so the blend must return them whatever the random
        // weights.
        const std::vector<glm::mat4> m = mergeModelMats(mats, fw, mats, bw, 0.0, 0.5);
        for (std::size_t i = 0; i < n; ++i) {
            expectMatNear(m[i], mats[i], 1e-4f);
        }
        const std::vector<float> f = mergeFocalLengths(focals, fw, focals, bw, 0.0, 0.5);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(f[i], focals[i], 1e-3f);
        }
        // The face-argument merger takes both value lists first and the weights after them.
        const auto a = mw::mergeFaceModelArgs(args, args, fw, bw, 0.0, 0.5);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(a[i][0], args[i][0], 1e-6);
        }

        // Different passes: the ends are the passes' own keyframes.
        std::vector<float> other(focals);
        for (float& v : other) {
            v += 30.0f;
        }
        const std::vector<float> g = mergeFocalLengths(focals, fw, other, bw, 0.0, 0.5);
        // With the backward pass shifted by 30, the first frame is still exactly the forward value
        // and the last the backward one.
        EXPECT_EQ(g.front(), focals.front());
        EXPECT_EQ(g.back(), other.back());
    }
}

TEST(Merging, FixingAboutTheBoxCentre) {
    const std::vector<glm::mat4> fwd{pose(0, 0, 0, 0, 0, 5), pose(0, 0.2f, 0, 0, 0, 5), pose(0, 0.4f, 0, 0, 0, 5)};
    const std::vector<glm::mat4> bwd{pose(0, 0.05f, 0, 0, 0, 5), pose(0, 0.25f, 0, 0.1f, 0, 5),
                                     pose(0, 0.4f, 0, 0, 0, 5)};
    const std::vector<double> w{1, 1, 1};
    bool fixing = false;
    // A box from 1 to 2 on each axis, with centre 1.5, sets the fixing flag.
    const auto far = mergeModelMatsWithFixing(glm::vec3(1), glm::vec3(2), fwd, w, bwd, w, 0.0, 0.5, &fixing);
    EXPECT_TRUE(fixing);
    // A box around the origin leaves the flag false, and the result then equals mergeModelMats
    // exactly (tolerance 0).
    const auto plain =
        mergeModelMatsWithFixing(glm::vec3(-1, 0, -1), glm::vec3(1, 2, 1), fwd, w, bwd, w, 0.0, 0.5, &fixing);
    EXPECT_FALSE(fixing);
    expectMatNear(plain[1], mergeModelMats(fwd, w, bwd, w, 0.0, 0.5)[1], 0.0f);
    // Passes that differ by a turn about the box centre keep that centre where both put it; blending
    // about the far-away origin instead would swing it off.
    const glm::vec3 centre(1.5f);
    // turn rotates 0.3 radians about y around centre, so centre itself stays in place.
    const glm::mat4 turn = glm::translate(glm::mat4(1.0f), centre) *
                           glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 1, 0)) *
                           glm::translate(glm::mat4(1.0f), -centre);
    std::vector<glm::mat4> turned;
    for (const glm::mat4& m : fwd) {
        // Multiplying on the right applies turn in model space, so every turned pose maps centre
        // to the same point as fwd.
        turned.push_back(m * turn);
    }
    // The first frames agree, keeping the forward keyframe unchanged.
    turned.front() = fwd.front();
    const auto fixedMerge = mergeModelMatsWithFixing(glm::vec3(1), glm::vec3(2), fwd, w, turned, w, 0.0, 0.5, &fixing);
    const auto originMerge = mergeModelMats(fwd, w, turned, w, 0.0, 0.5);
    const glm::vec4 c(centre, 1.0f);
    // Blending about the centre keeps it within 1e-4 of where both passes put it, while blending
    // about the origin moves it by more than 0.01.
    EXPECT_LT(glm::length(glm::vec3(fixedMerge[1] * c) - glm::vec3(fwd[1] * c)), 1e-4f);
    EXPECT_GT(glm::length(glm::vec3(originMerge[1] * c) - glm::vec3(fwd[1] * c)), 1e-2f);
    // Even with fixing, the first frame stays the forward keyframe.
    expectMatNear(far.front(), fwd.front(), 1e-5f);

    // mergeTransforms: the global transform with fixing, bones without; no transforms leave the flag.
    bool flag = false;
    // Each frame set holds two transforms. The first is the global one, merged with fixing, which
    // sets the flag.
    const auto all = mergeTransforms({fwd, fwd}, {bwd, bwd}, w, w, 0.5, glm::vec3(1), glm::vec3(2), &flag);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(flag);
    // The second transform is merged without fixing and equals mergeModelMats exactly.
    expectMatNear(all[1][1], mergeModelMats(fwd, w, bwd, w, 0.0, 0.5)[1], 0.0f);
    bool untouched = true;
    // No transforms give an empty result and leave the flag as it was, here true.
    EXPECT_TRUE(mergeTransforms({}, {}, w, w, 0.5, glm::vec3(1), glm::vec3(2), &untouched).empty());
    EXPECT_TRUE(untouched);
}

}  // namespace

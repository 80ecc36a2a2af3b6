/*
 * Exercises Tackmark on a unit cube or a flat quad seen through the 640 x 480 test camera. Pins
 * are placed at the image projections of known surface points at a known pose. Solving from a
 * disturbed pose should therefore land back on that pose, and pins followed to another frame
 * should land where the projection puts them. Archive checks compare exact texts, and a sweep over
 * damaged texts checks that the tool can still be saved, reread and solved.
 */
#include "zantrope_cpp/tackmark.h"

#include <gtest/gtest.h>

#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "support/api_scene.h"
#include "support/archive_damage.h"
#include "zantrope_cpp/detail/animated_pins_storage.h"
#include "zantrope_cpp/exceptions.h"

namespace zp {
namespace {

using testing::knownPose;
using testing::projectPoint;
using testing::testProjection;

// Keyframe that holds the known pose and the pins in the cube tests; FRAME + 1 serves as a second
// keyframe at the same pose.
constexpr int FRAME = 7;

// Drops the 29-character header and the one final character, the newline, so one archive's body
// can be spliced into another expected text. For example, "22 serialization::archive 10 0 0\n"
// gives "0 0". The text must start with that header and end in a single newline.
std::string withoutHeader(const std::string& archive) {
    const std::string header = "22 serialization::archive 10 ";
    return archive.substr(header.size(), archive.size() - header.size() - 1);
}

// A tool with the cube at the known pose on FRAME and pins under the given image points.
Tackmark cubeTool(const std::vector<glm::vec2>& imagePoints) {
    // Order matters: geometry comes first, since addPin throws AbsentGeoException without it, then
    // projection and pose, since a pin is found by looking through them at the given image point.
    Tackmark tool;
    tool.setGeo(testing::cubeGeo());
    tool.setProjectionMat(testProjection());
    tool.setModelMat(FRAME, knownPose(4.0f));
    for (const glm::vec2& p : imagePoints) {
        EXPECT_TRUE(tool.addPin(FRAME, p)) << p.x << " " << p.y;
    }
    return tool;
}

// Image points of points spread over the faces the camera sees at the known pose.
std::vector<glm::vec2> cubeImagePoints(std::size_t count) {
    // Each point has one coordinate at ±0.5, so it lies on a face of the unit cube: two on +z, two
    // on +x and two on -y. count may be at most six.
    const std::vector<glm::vec3> points = {{0.3f, 0.2f, 0.5f},   {-0.3f, -0.25f, 0.5f}, {0.5f, 0.3f, -0.2f},
                                           {0.5f, -0.3f, 0.25f}, {-0.2f, -0.5f, 0.3f},  {0.25f, -0.5f, -0.3f}};
    std::vector<glm::vec2> result;
    for (std::size_t i = 0; i < count; ++i) {
        result.push_back(projectPoint(testProjection(), knownPose(4.0f), points[i]));
    }
    return result;
}

TEST(Tackmark, FreshArchive) {
    Tackmark tool;
    // An empty tool saves two zeros, then the body of an empty pins storage, then a fixed run of
    // numbers; a frame never posed reads back as identity.
    const std::string expected = "22 serialization::archive 10 0 0 " +
                                 withoutHeader(detail::AnimatedPinsStorage().serialize()) +
                                 " 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 0 0 0\n";
    EXPECT_EQ(tool.serialize(), expected);
    EXPECT_EQ(tool.modelMat(3), glm::mat4(1.0f));
    EXPECT_TRUE(tool.keyframes().empty());
    EXPECT_EQ(tool.pinsCount(), 0u);
}

TEST(Tackmark, KeyframesAndModelMatrices) {
    Tackmark tool;
    // setKeyframe adds a keyframe at identity, and setModelMat adds one too; keyframes() lists
    // them in ascending order, because 5 was set before 3.
    tool.setKeyframe(3);
    EXPECT_EQ(tool.keyframes(), std::vector<int>{3});
    EXPECT_EQ(tool.modelMat(3), glm::mat4(1.0f));
    const glm::mat4 m = knownPose(2.0f);
    tool.setModelMat(5, m);
    tool.setModelMat(3, m);
    EXPECT_EQ(tool.keyframes(), (std::vector<int>{3, 5}));
    tool.removeKeyframe(3);
    EXPECT_EQ(tool.modelMat(3), glm::mat4(1.0f));
    EXPECT_EQ(tool.modelMat(5), m);
    EXPECT_EQ(tool.keyframesCount(), 1u);
}

TEST(Tackmark, WithoutGeometryRefusesWhatNeedsIt) {
    Tackmark tool;
    // Each call that needs geometry throws the same exception with a fixed message, and none of
    // the failed calls leaves a keyframe behind.
    EXPECT_THROW(tool.geo(), AbsentGeoException);
    EXPECT_THROW(tool.addPin(0, {1, 1}), AbsentGeoException);
    EXPECT_THROW(tool.solveForCurrentPins(0), AbsentGeoException);
    EXPECT_THROW(tool.centerModelMat(0), AbsentGeoException);
    try {
        tool.geo();
    } catch (const AbsentGeoException& e) {
        EXPECT_STREQ(e.what(), "the operation requires geo");
    }
    EXPECT_TRUE(tool.keyframes().empty());
}

TEST(Tackmark, PinsOnAndOffTheModel) {
    Tackmark tool = cubeTool(cubeImagePoints(2));
    // (2, 2) lies near the image corner, off the cube, so addPin refuses it and the count stays at
    // two.
    EXPECT_FALSE(tool.addPin(FRAME, {2.0f, 2.0f}));
    EXPECT_EQ(tool.pinsCount(), 2u);
    // Away from its keyframe a pin follows the projection of its surface point.
    tool.setModelMat(FRAME + 1, knownPose(4.0f));
    const glm::vec2 expected = cubeImagePoints(1)[0];
    const glm::vec2 followed = tool.pin(FRAME + 1, 0).imgPos();
    EXPECT_NEAR(followed.x, expected.x, 1e-3f);
    EXPECT_NEAR(followed.y, expected.y, 1e-3f);

    EXPECT_THROW(tool.pin(FRAME, 2), InvalidArgumentException);
    EXPECT_THROW(tool.removePin(2), InvalidArgumentException);
    EXPECT_THROW(tool.movePin(FRAME, 5, {0, 0}), InvalidArgumentException);
    EXPECT_THROW(tool.pinEnable(FRAME, 5, false), InvalidArgumentException);
    tool.removePin(0);
    EXPECT_EQ(tool.pinsCount(), 1u);
}

TEST(Tackmark, NoPinOnAFaceSeenFromBehind) {
    Tackmark tool;
    tool.setGeo(testing::quadGeo(1.0f));
    tool.setProjectionMat(testProjection());
    const glm::vec2 centre(testing::IMAGE_WIDTH / 2.0f, testing::IMAGE_HEIGHT / 2.0f);
    // The quad of side 2, three units down -z and facing +z, faces the camera, so the image centre
    // hits its middle.
    tool.setModelMat(FRAME, glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -3.0f)));
    EXPECT_TRUE(tool.addPin(FRAME, centre));
    // After half a turn about y, the centre pixel sees the quad's back face, so addPin refuses;
    // the earlier pin stays.
    tool.setModelMat(FRAME, glm::rotate(tool.modelMat(FRAME), 3.14159265f, glm::vec3(0.0f, 1.0f, 0.0f)));
    EXPECT_FALSE(tool.addPin(FRAME, centre));
    EXPECT_EQ(tool.pinsCount(), 1u);
}

TEST(Tackmark, RecoversAKnownPoseFromSixPins) {
    Tackmark tool = cubeTool(cubeImagePoints(6));
    ASSERT_EQ(tool.pinsCount(), 6u);
    std::vector<glm::vec2> placed;
    for (std::size_t i = 0; i < 6; ++i) {
        placed.push_back(tool.pin(FRAME, i).imgPos());
    }
    // The start is off by 0.3, -0.2, 0.4 in model space and by 0.15 rad about the (1, 1, 0) axis,
    // which glm::rotate normalizes.
    glm::mat4 start = glm::translate(knownPose(4.0f), glm::vec3(0.3f, -0.2f, 0.4f));
    start = glm::rotate(start, 0.15f, glm::vec3(1.0f, 1.0f, 0.0f));
    tool.setModelMat(FRAME, start);
    tool.solveForCurrentPins(FRAME);

    // Projected at the solved pose, each pin's surface point lands on its image point.
    tool.springPinsBack(FRAME);
    for (std::size_t i = 0; i < 6; ++i) {
        const glm::vec2 projected = tool.pin(FRAME, i).imgPos();
        EXPECT_NEAR(projected.x, placed[i].x, 1e-3f) << i;
        EXPECT_NEAR(projected.y, placed[i].y, 1e-3f) << i;
    }
    const glm::mat4 solved = tool.modelMat(FRAME);
    // Only the top three rows are compared, which hold rotation and translation; the bottom row of
    // these poses is 0, 0, 0, 1.
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(solved[c][r], knownPose(4.0f)[c][r], 1e-3f);
        }
    }
}

TEST(Tackmark, FocalLengthNeedsFourEnabledPins) {
    // With three pins the projection must stay exactly as set. With four, only the two focal
    // entries [0][0] and [1][1] may move, and they move together to one value.
    for (std::size_t pins : {3u, 4u}) {
        Tackmark tool = cubeTool(cubeImagePoints(pins));
        // The pins were placed under a longer lens than the tool now assumes.
        const glm::mat4 projection = testProjection(600.0f);
        tool.setProjectionMat(projection);
        tool.setFocalLengthEstimation(true);
        tool.solveForCurrentPins(FRAME);
        const glm::mat4 after = tool.projectionMat();
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                if (pins == 3 || !(c == r && c < 2)) {
                    EXPECT_EQ(after[c][r], projection[c][r]) << pins << " pins, " << c << r;
                }
            }
        }
        if (pins == 4) {
            EXPECT_NE(after[0][0], projection[0][0]);
            EXPECT_FLOAT_EQ(after[1][1], after[0][0]);
        }
    }
}

TEST(Tackmark, SolvingWithoutEnabledPinsKeepsThePose) {
    Tackmark tool = cubeTool(cubeImagePoints(2));
    // With every pin disabled, the solve leaves the pose bit for bit. With no pins at all, solving
    // on frame 2 still creates keyframe 2 at identity, listed before FRAME.
    tool.pinEnable(FRAME, 0, false);
    tool.pinEnable(FRAME, 1, false);
    tool.solveForCurrentPins(FRAME);
    EXPECT_EQ(tool.modelMat(FRAME), knownPose(4.0f));
    tool.removePins();
    tool.solveForCurrentPins(2);
    EXPECT_EQ(tool.modelMat(2), glm::mat4(1.0f));
    EXPECT_EQ(tool.keyframes(), (std::vector<int>{2, FRAME}));
}

TEST(Tackmark, ArchiveRoundTripKeepsTheGeometry) {
    Tackmark tool = cubeTool(cubeImagePoints(3));
    tool.movePin(FRAME, 1, {100.0f, 120.0f});
    tool.setKeyframe(11);
    tool.setFocalLengthEstimation(true);
    const std::string text = tool.serialize();

    Tackmark restored;
    // The archive holds no geometry: the restored tool keeps the one-face quad it was given, while
    // pins and keyframes come from the text.
    restored.setGeo(testing::quadGeo(2.0f));
    ASSERT_TRUE(restored.deserialize(text));
    EXPECT_EQ(restored.serialize(), text);
    EXPECT_EQ(restored.geo().facesCount(), 1u);
    EXPECT_EQ(restored.pin(FRAME, 1).imgPos(), glm::vec2(100.0f, 120.0f));

    // A fresh tool refuses each of these: empty text, a header followed by too few fields, a text
    // cut in half, and non-numeric text.
    for (const std::string& bad : {std::string(), std::string("22 serialization::archive 10 0 0 0 0"),
                                   text.substr(0, text.size() / 2), std::string("garbage")}) {
        Tackmark target;
        EXPECT_FALSE(target.deserialize(bad));
    }
}

// Whatever a damaged archive does to a tool, the tool stays usable and saveable: the geometry stays,
// a text whose header cannot be read changes nothing, a text read without complaint replaces
// everything, and what the tool then holds, pins whose keyframes no longer agree included, saves into
// a text that reads back without complaint to the same state.
TEST(Tackmark, DamagedArchivesLeaveAUsableTool) {
    Tackmark source = cubeTool(cubeImagePoints(2));
    source.movePin(FRAME, 1, {100.0f, 120.0f});
    // State of the target's own that a failed read may keep: a third pin, a second keyframe and
    // focal-length estimation, off in the source.
    Tackmark target = cubeTool(cubeImagePoints(3));
    target.setKeyframe(11);
    target.setFocalLengthEstimation(true);
    const std::string before = target.serialize();
    const std::size_t faces = target.geo().facesCount();
    const std::string header = "22 serialization::archive 10 ";
    const auto fresh = [] {
        Tackmark tool;
        tool.setGeo(testing::cubeGeo());
        return tool;
    };
    testing::forEachDamagedText(source.serialize(), [&](const std::string& text) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(target.deserialize(before));
        const bool read = target.deserialize(text);
        const std::string after = target.serialize();
        EXPECT_EQ(target.geo().facesCount(), faces);
        // rfind at position 0 is a starts-with test: a text lacking the full header must leave the
        // saved text unchanged.
        if (text.rfind(header, 0) != 0) {
            EXPECT_EQ(after, before);
        }
        if (read) {
            // A successful read must give what a fresh tool gets from the same text, so nothing of
            // the target's earlier state, such as its third pin or keyframe 11, survives it.
            Tackmark other = fresh();
            ASSERT_TRUE(other.deserialize(text));
            EXPECT_EQ(other.serialize(), after);
        }
        Tackmark reread = fresh();
        EXPECT_TRUE(reread.deserialize(after));
        EXPECT_EQ(reread.serialize(), after);
        for (std::size_t i = 0; i < target.pinsCount(); ++i) {
            for (int frame : target.keyframes()) {
                EXPECT_NO_THROW(target.pin(frame, i));
            }
        }
        target.solveForCurrentPins(FRAME);
        EXPECT_EQ(target.geo().facesCount(), faces);
    });
}

}  // namespace
}  // namespace zp

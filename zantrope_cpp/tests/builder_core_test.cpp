/*
 * Tests detail::BuilderImpl through CubeBuilder, a subclass over a fixed cube that records every
 * call to solveForMatchings. CubeBuilder answers keyframe i of a fit with a translation of 10 + i
 * along -z, so a test can tell which keyframes entered a fit and in what order. pinFrame places
 * the cube at a known pose and pins front points at their projections. The tests then cover
 * solving, per-keyframe pin bookkeeping, focal length and the archive. Three pins on the solved
 * keyframe solve it alone, while four send every keyframe with an enabled pin to the joint fit.
 */
#include "zantrope_cpp/detail/builder_impl.h"

#include <gtest/gtest.h>

#include <sstream>

#include <glm/gtc/matrix_transform.hpp>

#include "math/geometry.h"
#include "support/api_scene.h"
#include "zantrope_cpp/detail/convert.h"
#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/detail/serialize.h"
#include "zantrope_cpp/exceptions.h"

namespace zp {
namespace {

using testing::knownPose;
using testing::projectPoint;
using testing::testProjection;

// The builder core over a fixed cube whose fit to all keyframes is recorded and answered with
// recognisable matrices: keyframe i of a fit is placed 10 + i along -z.
class CubeBuilder : public detail::BuilderImpl {
public:
    // One recorded joint fit: the keyframes it received and the position of the solved keyframe
    // among them.
    struct Fit {
        std::vector<mw::solver::KeyFrameMatchings> keyframes;
        std::size_t currentIndex;
    };

    std::string serialize() const override {
        std::ostringstream out;
        detail::serialize(out, *this);
        return out.str();
    }
    bool deserialize(const std::string& text) override {
        std::istringstream in(text);
        return detail::deserialize(in, *this);
    }
    void unmorph() override {}
    const rg::Geo& appliedArgsModelRg() const override { return m_geo; }
    std::string currentArgs() const override { return m_args; }
    // Accepts any text, so args read from an archive are always restored.
    bool setArgs(const std::string& text) override {
        m_args = text;
        return true;
    }
    // Records the call and returns fitted(i) for each keyframe in order. The builder then writes
    // these matrices back, and the tests read them through modelMat.
    std::vector<glm::mat4> solveForMatchings(const std::vector<mw::solver::KeyFrameMatchings>& keyframes,
                                             std::size_t currentIndex) override {
        fits.push_back({keyframes, currentIndex});
        std::vector<glm::mat4> result;
        for (std::size_t i = 0; i < keyframes.size(); ++i) {
            result.push_back(fitted(i));
        }
        return result;
    }

    // Only the BuilderImpl base goes to and from the archive, so the recorded fits are never part
    // of the text.
    void save(detail::TextOArchive& ar) const { ar.save(static_cast<const detail::BuilderImpl&>(*this)); }
    void load(detail::TextIArchive& ar, unsigned) { ar.load(static_cast<detail::BuilderImpl&>(*this)); }

    // For example, fitted(1) moves the cube to z = -11.
    static glm::mat4 fitted(std::size_t i) {
        return glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -10.0f - static_cast<float>(i)));
    }

    std::vector<Fit> fits;

private:
    // appliedArgsModelRg returns this cube unchanged, because unmorph and setArgs never touch it.
    rg::Geo m_geo = detail::convert(testing::cubeGeo());
    std::string m_args = "args";
};

// Points on the cube that the tests expect addPin to hit when projected at knownPose(4.0f).
const std::vector<glm::vec3> FRONT_POINTS = {
    {0.3f, 0.2f, 0.5f}, {-0.3f, -0.25f, 0.5f}, {0.5f, 0.3f, -0.2f}, {0.5f, -0.3f, 0.25f}, {-0.2f, -0.5f, 0.3f}};

// Places the cube at the known pose on the keyframe and pins `count` points seen there.
void pinFrame(CubeBuilder& builder, int keyframe, std::size_t count) {
    builder.setModelMat(keyframe, knownPose(4.0f));
    for (std::size_t i = 0; i < count; ++i) {
        // ASSERT in this void helper stops only the helper, so the calling test continues even
        // when a pin misses.
        ASSERT_TRUE(builder.addPin(keyframe, projectPoint(testProjection(), knownPose(4.0f), FRONT_POINTS[i])));
    }
}

TEST(BuilderCore, FreshBuilder) {
    CubeBuilder builder;
    EXPECT_TRUE(builder.keyframes().empty());
    EXPECT_EQ(builder.modelMat(4), glm::mat4(1.0f));
    // With no pins, solving does nothing and creates no keyframe.
    builder.solveForCurrentPins(4);
    EXPECT_TRUE(builder.keyframes().empty());
    // The text of a fresh builder, ending with the builder's args string.
    EXPECT_EQ(builder.serialize(),
              "22 serialization::archive 10 0 0 0 0 0 1 0 0 0 0 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 0 0 "
              "4 args\n");
}

TEST(BuilderCore, ThreePinsSolveTheirKeyframeAlone) {
    CubeBuilder builder;
    builder.setProjectionMat(testProjection());
    pinFrame(builder, 1, 3);
    pinFrame(builder, 2, 1);
    // Shifts the start pose away from the pinned one, so a solve that did nothing would fail the
    // checks below.
    const glm::mat4 start = glm::translate(knownPose(4.0f), glm::vec3(0.2f, 0.1f, 0.3f));
    builder.setModelMat(1, start);
    builder.solveForCurrentPins(1);
    EXPECT_TRUE(builder.fits.empty());
    EXPECT_NE(builder.modelMat(1), start);
    EXPECT_EQ(builder.modelMat(2), knownPose(4.0f));
    // Each pin's surface point, projected with the solved pose, must land within 0.05 pixel of
    // where the pin was placed.
    for (std::size_t i = 0; i < 3; ++i) {
        const glm::vec2 expected = projectPoint(testProjection(), knownPose(4.0f), FRONT_POINTS[i]);
        glm::vec3 point;
        ASSERT_TRUE(rg::getSurfacePoint(builder.appliedArgsModelRg(), detail::convert(builder.pin(1, i).surfacePoint()),
                                        point));
        const glm::vec2 solved = projectPoint(testProjection(), builder.modelMat(1), point);
        EXPECT_NEAR(solved.x, expected.x, 0.05f);
        EXPECT_NEAR(solved.y, expected.y, 0.05f);
    }
}

TEST(BuilderCore, FourPinsFitEveryUsedKeyframe) {
    CubeBuilder builder;
    builder.setProjectionMat(testProjection());
    pinFrame(builder, 1, 2);
    pinFrame(builder, 3, 1);
    pinFrame(builder, 5, 4);
    pinFrame(builder, 8, 2);
    builder.pinEnable(3, 0, false);  // keyframe 3 has no enabled pin left
    builder.removeKeyframe(8);
    // With zero pins, pinFrame only sets the model matrix, which makes 9 a keyframe until it is
    // removed two lines below.
    pinFrame(builder, 9, 0);
    builder.addPin(9, projectPoint(testProjection(), knownPose(4.0f), FRONT_POINTS[0]));
    builder.removeKeyframe(9);
    builder.addPin(9, projectPoint(testProjection(), knownPose(4.0f), FRONT_POINTS[0]));  // pins off the keyframes

    builder.solveForCurrentPins(5);
    ASSERT_EQ(builder.fits.size(), 1u);
    const CubeBuilder::Fit& fit = builder.fits[0];
    ASSERT_EQ(fit.keyframes.size(), 2u);
    // Keyframe 5 comes second among the fitted keyframes 1 and 5, which are taken in ascending
    // order.
    EXPECT_EQ(fit.currentIndex, 1u);
    EXPECT_EQ(fit.keyframes[0].matchings.size(), 2u);
    EXPECT_EQ(fit.keyframes[1].matchings.size(), 4u);
    // fitted(0) and fitted(1) land on keyframes 1 and 5 in that order. Keyframe 3, left out of the
    // fit, keeps its pose.
    EXPECT_EQ(builder.modelMat(1), CubeBuilder::fitted(0));
    EXPECT_EQ(builder.modelMat(5), CubeBuilder::fitted(1));
    EXPECT_EQ(builder.modelMat(3), knownPose(4.0f));

    // Each keyframe enters the fit with its pose split as the solvers split it.
    const auto [angles, translation] = math::toEulerAnglesAndTranslation(knownPose(4.0f));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(fit.keyframes[0].eulerAngles[i], angles[i], 1e-5f);
        EXPECT_NEAR(fit.keyframes[0].translation[i], translation[i], 1e-5f);
    }
    EXPECT_EQ(fit.keyframes[1].mvp.model, knownPose(4.0f));
    EXPECT_EQ(fit.keyframes[1].mvp.projection, testProjection());
}

TEST(BuilderCore, KeyframesPinsAndFocalLength) {
    CubeBuilder builder;
    builder.setProjectionMat(testProjection());
    pinFrame(builder, 2, 2);
    // No face of the cube lies under (1, 1), so no pin is added and the count stays at 2.
    EXPECT_FALSE(builder.addPin(2, {1.0f, 1.0f}));
    EXPECT_EQ(builder.pinsCount(2), 2u);
    // removePins empties the keyframe but keeps it a keyframe; removeKeyframe below removes both
    // the pins and the keyframe.
    builder.removePins(2);
    EXPECT_EQ(builder.keyframes(), std::vector<int>{2});
    pinFrame(builder, 2, 2);
    builder.removeKeyframe(2);
    EXPECT_EQ(builder.pinsCount(2), 0u);
    EXPECT_TRUE(builder.keyframes().empty());

    EXPECT_THROW(builder.pin(2, 0), InvalidArgumentException);
    pinFrame(builder, 2, 1);
    EXPECT_THROW(builder.pin(2, 1), InvalidArgumentException);
    EXPECT_THROW(builder.removePin(2, 1), InvalidArgumentException);
    EXPECT_THROW(builder.movePin(3, 0, {0, 0}), InvalidArgumentException);
    EXPECT_THROW(builder.pinEnable(2, 4, true), InvalidArgumentException);
    // Moving the disabled pin enables it again, as the check below shows.
    builder.pinEnable(2, 0, false);
    builder.movePin(2, 0, {5.0f, 6.0f});
    EXPECT_TRUE(builder.pin(2, 0).enabled());

    glm::mat4 p = testProjection(1000.0f);
    builder.setProjectionMat(p);
    // Both focal entries of the diagonal end at 2000 here.
    builder.setFocalLength(2000.0f);
    EXPECT_EQ(builder.projectionMat()[0][0], 2000.0f);
    EXPECT_EQ(builder.projectionMat()[1][1], 2000.0f);

    EXPECT_EQ(builder.appliedArgsModelVertices().size(), 8u);
    EXPECT_EQ(builder.appliedArgsModel().facesCount(), 6u);
    EXPECT_THROW(builder.buildTexture({}, {2}, 16, 16, 1.0f, 0.0f, true, false, false), InvalidArgumentException);
}

TEST(BuilderCore, ArchiveRoundTrip) {
    CubeBuilder builder;
    builder.setProjectionMat(testProjection());
    pinFrame(builder, 2, 3);
    // A keyframe without pins must survive the round trip alongside keyframe 2.
    builder.setKeyframe(6);
    builder.setArgs("shape 1 2 3");
    const std::string text = builder.serialize();

    CubeBuilder restored;
    ASSERT_TRUE(restored.deserialize(text));
    EXPECT_EQ(restored.currentArgs(), "shape 1 2 3");
    EXPECT_EQ(restored.serialize(), text);
    EXPECT_EQ(restored.keyframes(), (std::vector<int>{2, 6}));
    EXPECT_EQ(restored.currentPins(), builder.currentPins());

    CubeBuilder damaged;
    // Dropping the last six characters, or giving a header-only text, must make the read fail.
    EXPECT_FALSE(damaged.deserialize(text.substr(0, text.size() - 6)));
    EXPECT_FALSE(damaged.deserialize("22 serialization::archive 10 0 0 0 0 0 0"));
}

}  // namespace
}  // namespace zp

/*
 * Tests the face-fitting builder, through both the public Likener and detail::LikenerImpl, against
 * synthetic face data that is written once per suite into a temporary folder. Shared helpers give
 * a pixel projection centred on (640, 480) and head poses 60 units in front of the camera, and
 * argsText builds the argument text that setArgs accepts. The tests cover refused face-data
 * versions, fresh defaults and masks, the archive round trip and what it refuses, a solve that
 * recovers known arguments from three synthetic photos, and builders that must stay usable after
 * damaged archives.
 */
#include "zantrope_cpp/likener.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include <glm/gtc/matrix_transform.hpp>

#include "math/geometry.h"
#include "rigged_geo/scene/mvp.h"
#include "support/api_scene.h"
#include "support/archive_damage.h"
#include "synth/face_data.h"
#include "synth/temp_folder.h"
#include "utils/build_time.h"
#include "zantrope_cpp/detail/likener_impl.h"
#include "zantrope_cpp/detail/pins_storage.h"
#include "zantrope_cpp/exceptions.h"
#include "zantrope_cpp/model_args_animated_storage.h"
#include "zantrope_cpp/version.h"

namespace zp {
namespace {

// Face-data version passed to every builder in this file; FreshDefaultsAndMasks also expects
// latestFaceVersion to report 4.
constexpr int VERSION = 4;

class LikenerTest : public ::testing::Test {
protected:
    // Runs once before the first LikenerTest, so every test reads the same folder. The folder is
    // deleted only in TearDownTestSuite, which also resets the pointer to null.
    static void SetUpTestSuite() {
        s_folder = new synth::TempFolder();
        synth::writeFaceData(s_folder->path(), 1);
    }
    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }
    static const std::string& dataPath() { return s_folder->path(); }

    static synth::TempFolder* s_folder;
};

synth::TempFolder* LikenerTest::s_folder = nullptr;

// The text records count as its argument count. Passing a count that differs from the builder's is
// how the tests feed in arguments of another model.
std::string argsText(std::size_t count, const std::vector<double>& args) {
    mw::tm::ModelArgsAnimatedStorage store(count, VERSION);
    store.setModelArgs(args);
    return store.serialize();
}

// A photograph of the head, about 330 pixels tall, 60 units in front of a 1000-pixel lens.
glm::mat4 photoProjection() { return cn::scene::pixelProjection(1000.0f, 640.0f, 480.0f, 1.0f, 1000.0f); }

// The first vector holds pitch, then yaw, with no roll. The translation puts the head 60 units
// down negative z and half a unit off centre on x and y.
glm::mat4 photoPose(float yaw, float pitch) {
    return math::toMat4(glm::vec3(pitch, yaw, 0.0f), glm::vec3(0.5f, -0.5f, -60.0f));
}

TEST(Version, Texts) {
    EXPECT_EQ(versionString(), "1.5.6");
    EXPECT_EQ(version(), std::make_tuple(1, 5, 6));
    // The build's own moment in the documented form ("Nov 13 2019, 11:36:51"; a day below 10 is
    // padded by a space), the same moment the plug-in's help texts give.
    const std::string stamp = buildTimestampString();
    // "[ 123][0-9]" accepts a space-padded day below 10, and the hour part accepts only 00 to 23.
    const std::regex form(
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}, "
        "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]");
    EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
    // Ties the stamp to the BUILD_DATE and BUILD_TIME macros joined by ", ".
    EXPECT_EQ(stamp, std::string(utils::BUILD_DATE) + ", " + utils::BUILD_TIME);
}

// Version 5 lies above the last version in the table and version 0 below the first, and each
// throws with its own exact message. ADD_FAILURE runs only if a constructor returns instead of
// throwing.
TEST_F(LikenerTest, VersionsTheTableLacks) {
    struct Case {
        int version;
        std::string text;
    };
    const Case cases[] = {
        {5,
         "Failed to load face data for version 5. Most likely your build is outdated. The last version available in "
         "this build is 4."},
        {0, "Failed to load face data for obsolete version 0. You should use an older build to load this version"}};
    for (const Case& c : cases) {
        try {
            Likener builder(c.version, dataPath());
            ADD_FAILURE() << c.version;
        } catch (const ModelLoadingException& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    synth::TempFolder empty;
    // A valid version in a folder with no face data also fails to load.
    EXPECT_THROW(Likener(VERSION, empty.path()), ModelLoadingException);
}

TEST_F(LikenerTest, FreshDefaultsAndMasks) {
    Likener builder(VERSION, dataPath());
    EXPECT_EQ(builder.currentRigidity(), 1.0 / 600.0);
    EXPECT_TRUE(builder.autoRigidity());
    EXPECT_FALSE(builder.focalLengthEstimation());
    EXPECT_EQ(Likener::latestFaceVersion(), 4);
    const std::vector<bool> masks = builder.masks();
    ASSERT_FALSE(masks.empty());
    EXPECT_EQ(masks, std::vector<bool>(masks.size(), true));
    EXPECT_EQ(builder.masksNames().size(), masks.size());

    const std::size_t points = builder.appliedArgsModelVertices().size();
    EXPECT_EQ(points, synth::headMeshPointsCount(true));
    // Switching every mask off removes every face from the applied model but keeps every vertex,
    // so vertex indices do not depend on the masks.
    for (std::size_t i = 0; i < masks.size(); ++i) {
        builder.setMask(i, false);
    }
    EXPECT_EQ(builder.appliedArgsModel().facesCount(), 0u);
    EXPECT_EQ(builder.appliedArgsModelVertices().size(), points);
    // An index equal to the mask count is one past the end and throws. A rigidity of 0 is refused,
    // and pin(0, 0) throws on a builder that has no pins.
    EXPECT_THROW(builder.setMask(masks.size(), true), InvalidArgumentException);
    EXPECT_THROW(builder.setRigidity(0.0), InvalidArgumentException);
    EXPECT_THROW(builder.pin(0, 0), InvalidArgumentException);

    const std::size_t sets = builder.uvSetsList().size();
    ASSERT_GE(sets, 2u);
    builder.selectUvSet(1);
    // sets is one past the last UV set, and the expectation below shows the call is ignored,
    // leaving set 1 selected.
    builder.selectUvSet(sets);
    EXPECT_EQ(builder.selectedUvSet(), 1u);
}

TEST_F(LikenerTest, ArchiveRoundTrip) {
    detail::LikenerImpl builder(VERSION, dataPath());
    const std::size_t count = builder.modelArgs().size();
    builder.setProjectionMat(photoProjection());
    builder.setModelMat(3, photoPose(0.3f, 0.1f));
    builder.setKeyframe(8);
    ASSERT_TRUE(builder.addPin(3, {640.0f, 500.0f}));
    ASSERT_TRUE(builder.setArgs(argsText(count, std::vector<double>(count, 0.25))));
    builder.setRigidity(0.123456789012345678);
    builder.setAutoRigidity(false);
    builder.setFocalLengthEstimation(true);
    builder.selectUvSet(1);
    builder.setMask(0, false);
    const std::string text = builder.serialize();
    // The rigidity is written with 17 significant digits, which is enough to restore this double
    // exactly. The check also pins the " 1" that follows it.
    EXPECT_NE(text.find(" 0.12345678901234568 1\n"), std::string::npos) << text;

    detail::LikenerImpl restored(VERSION, dataPath());
    ASSERT_TRUE(restored.deserialize(text));
    EXPECT_EQ(restored.serialize(), text);
    EXPECT_EQ(restored.currentRigidity(), 0.123456789012345678);
    EXPECT_EQ(restored.modelArgs(), std::vector<double>(count, 0.25));
    EXPECT_EQ(restored.selectedUvSet(), 1u);
    // Mask 0 was switched off before serialize yet reads back as on, so masks are not carried by
    // the archive.
    EXPECT_EQ(restored.masks()[0], true);
    EXPECT_EQ(restored.currentPins(), builder.currentPins());

    // Arguments of another model, or not numbers, are refused and the shape stays.
    EXPECT_FALSE(restored.setArgs(argsText(count + 1, std::vector<double>(count + 1, 0.1))));
    // A vector of the right length but holding NaN is refused just as a wrong length or
    // non-numeric text is.
    EXPECT_FALSE(restored.setArgs(argsText(count, std::vector<double>(count, std::nan("")))));
    EXPECT_FALSE(restored.setArgs("not arguments"));
    EXPECT_EQ(restored.modelArgs(), std::vector<double>(count, 0.25));

    std::string nan = text;
    // 19 is the length of "0.12345678901234568", so the rigidity field alone becomes "nan". The
    // failed read keeps the earlier rigidity.
    nan.replace(nan.find("0.12345678901234568"), 19, "nan");
    EXPECT_FALSE(restored.deserialize(nan));
    EXPECT_EQ(restored.currentRigidity(), 0.123456789012345678);
    // The first 40 characters form a cut archive, which the read must refuse.
    EXPECT_FALSE(restored.deserialize(text.substr(0, 40)));

    builder.unmorph();
    EXPECT_EQ(builder.modelArgs(), std::vector<double>(count, 0.0));
}

TEST_F(LikenerTest, RecoversAKnownIdentityFromThreePhotos) {
    detail::LikenerImpl truth(VERSION, dataPath());
    const std::size_t count = truth.modelArgs().size();
    // Six known arguments; the ASSERT below guarantees the face data has exactly six.
    const std::vector<double> trueArgs = {0.6, -0.5, 0.4, 0.7, -0.3, 0.5};
    ASSERT_EQ(count, trueArgs.size());
    ASSERT_TRUE(truth.setArgs(argsText(count, trueArgs)));
    const rg::Geo& trueHead = truth.appliedArgsModelRg();

    const glm::mat4 poses[] = {photoPose(0.0f, 0.05f), photoPose(0.5f, -0.05f), photoPose(-0.5f, 0.1f)};
    detail::PinsStorage pins;
    for (int k = 0; k < 3; ++k) {
        // Every fifteenth point of the head, pinned where the true head shows it.
        for (std::size_t i = 0; i < trueHead.pointsCount(); i += 15) {
            SurfacePoint sp;
            sp.barycentric = {1.0f, 0.0f, 0.0f};
            sp.pointIdx = glm::uvec3(static_cast<unsigned>(i));
            pins.addPin(k,
                        Pin(testing::projectPoint(photoProjection(), poses[k], rg::getPoint(trueHead, i)), sp, true));
        }
    }
    detail::LikenerImpl builder(VERSION, dataPath());
    builder.setProjectionMat(photoProjection());
    ASSERT_TRUE(builder.setPins(pins.serialize()));
    for (int k = 0; k < 3; ++k) {
        // glm::translate multiplies on the right, so each starting pose is the true pose moved by
        // (0.5, 0.3, -1) in model space. The solver has to undo that offset.
        builder.setModelMat(k, glm::translate(poses[k], glm::vec3(0.5f, 0.3f, -1.0f)));
    }
    builder.solveForCurrentPins(1);

    const std::vector<double> fitted = builder.modelArgs();
    for (std::size_t j = 0; j < count; ++j) {
        EXPECT_NEAR(fitted[j], trueArgs[j], 0.05) << j;
    }
    for (int k = 0; k < 3; ++k) {
        const glm::vec3 t = builder.modelMat(k)[3];
        // Column 3 of each fitted model matrix must lie within 0.5 units of the true translation.
        EXPECT_LT(glm::distance(t, glm::vec3(poses[k][3])), 0.5f) << k;
    }
    // Auto rigidity is on by default, so the solve has to move the rigidity away from its starting
    // value of 1/600.
    EXPECT_NE(builder.currentRigidity(), 1.0 / 600.0);
}

TEST_F(LikenerTest, PinsOnTheHeadThroughThePublicClass) {
    Likener builder(VERSION, dataPath());
    builder.setProjectionMat(photoProjection());
    builder.setModelMat(0, photoPose(0.0f, 0.0f));
    // (640, 480) is the projection's centre, which falls on the head placed straight ahead, so the
    // pin is accepted. (5, 5) misses the head and is refused.
    EXPECT_TRUE(builder.addPin(0, {640.0f, 480.0f}));
    EXPECT_FALSE(builder.addPin(0, {5.0f, 5.0f}));
    EXPECT_EQ(builder.pinsCount(0), 1u);
    builder.solveForCurrentPins(0);
    EXPECT_EQ(builder.keyframes(), std::vector<int>{0});
}

TEST_F(LikenerTest, DamagedArchivesLeaveAUsableBuilder) {
    detail::LikenerImpl builder(VERSION, dataPath());
    const std::size_t count = builder.modelArgs().size();
    builder.setProjectionMat(photoProjection());
    builder.setModelMat(3, photoPose(0.3f, 0.1f));
    ASSERT_TRUE(builder.addPin(3, {640.0f, 500.0f}));
    ASSERT_TRUE(builder.setArgs(argsText(count, std::vector<double>(count, 0.25))));
    detail::LikenerImpl target(VERSION, dataPath());
    // Each damaged text may be read or refused. Either way, the rigidity must stay finite, the
    // argument count unchanged, and building and serializing the model must not throw.
    testing::forEachDamagedText(builder.serialize(), [&](const std::string& text) {
        target.deserialize(text);
        EXPECT_TRUE(std::isfinite(target.currentRigidity()));
        EXPECT_EQ(target.modelArgs().size(), count);
        target.appliedArgsModelRg();
        target.serialize();
    });
}

}  // namespace
}  // namespace zp

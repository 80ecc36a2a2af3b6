/*
 * Checks Torsowright on a synthetic rigged body of seven boxes on seven bones, written once per
 * suite to a temporary folder. Tests find the left arm by its bind offset and raise it. They then
 * check posed vertices, archive round trips, fitting the bones back to pins placed on the raised
 * pose, model arguments that leave the mesh alone, and damaged archives.
 */
#include "zantrope_cpp/torsowright.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "support/api_scene.h"
#include "support/archive_damage.h"
#include "synth/body_file.h"
#include "synth/face_data.h"
#include "synth/temp_folder.h"
#include "zantrope_cpp/detail/convert.h"
#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/detail/torsowright_impl.h"
#include "zantrope_cpp/exceptions.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace zp {
namespace {

constexpr int POSED_FRAME = 4;

class TorsowrightTest : public ::testing::Test {
protected:
    // The body file is written once for the whole suite; the folder is held by pointer so it is
    // created here and removed, with its contents, in TearDownTestSuite.
    static void SetUpTestSuite() {
        s_folder = new synth::TempFolder();
        synth::writeBodyFile(s_folder->path() + "/" + synth::BODY_FILE_NAME);
    }
    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }
    static const std::string& dataPath() { return s_folder->path(); }

    static synth::TempFolder* s_folder;
};

synth::TempFolder* TorsowrightTest::s_folder = nullptr;

// Uses the same offset as the left arm's bind transform, turned 0.35 rad about z, which lifts
// points at positive x.
glm::mat4 raisedArm() {
    return glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, 0.3f, 0.0f)), 0.35f, glm::vec3(0, 0, 1));
}

// The bone whose bind transform moves it by `offset` from its parent: bones come in the file's order.
std::size_t boneAt(const Torsowright& builder, const glm::vec3& offset) {
    // Matches the translation column of each bone transform within 1e-5 and returns the first
    // match, so it must run before that bone is edited. With no match it records a failure and
    // returns 0 so the test goes on.
    for (std::size_t i = 0; i < builder.bonesCount(); ++i) {
        if (glm::distance(glm::vec3(builder.boneMat(i)[3]), offset) < 1e-5f) {
            return i;
        }
    }
    ADD_FAILURE() << "no such bone";
    return 0;
}

std::size_t leftArm(const Torsowright& builder) { return boneAt(builder, glm::vec3(0.3f, 0.3f, 0.0f)); }

// Two points inside every quad that faces +z.
std::vector<glm::vec3> frontPoints(const Geo& geo) {
    std::vector<glm::vec3> points;
    const Mesh mesh = geo.mesh(0);
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        glm::vec3 c[4];
        for (std::size_t k = 0; k < 4; ++k) {
            c[k] = mesh.point(mesh.facePoint(f, k));
        }
        // The normal comes from two edges of the quad, and only faces whose unit normal has z of
        // at least 0.9 are kept. This reads four corners per face and looks only at mesh 0.
        if (glm::normalize(glm::cross(c[1] - c[0], c[2] - c[1])).z < 0.9f) {
            continue;
        }
        for (float s : {0.3f, 0.7f}) {
            // Bilinear weights along the diagonal, summing to one: at s = 0.3 they are 0.49, 0.21,
            // 0.09 and 0.21, giving a point inside the quad.
            points.push_back((1 - s) * (1 - s) * c[0] + s * (1 - s) * c[1] + s * s * c[2] + (1 - s) * s * c[3]);
        }
    }
    return points;
}

// Moves the body, which stands on y = 0, one unit lower and 4.5 units out along -z, in front of
// the camera.
glm::mat4 bodyPose() { return glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, -1.0f, -4.5f)); }

TEST_F(TorsowrightTest, MissingBodyFileRaisesTheLoadingError) {
    synth::TempFolder empty;
    try {
        Torsowright builder(empty.path());
        FAIL() << "a body was loaded from an empty folder";
    } catch (const ModelLoadingException& e) {
        EXPECT_NE(std::string(e.what()).find("mh_rigged_man.fbx"), std::string::npos) << e.what();
    }
}

// The folder the synthetic-data tool writes is complete: the body builder loads on it as on a real one.
TEST_F(TorsowrightTest, LoadsOnASyntheticFaceDataFolder) {
    const synth::TempFolder folder;
    synth::writeFaceData(folder.path(), 1);
    const Torsowright builder(folder.path());
    // Seven boxes of eight corners give 56 vertices.
    EXPECT_EQ(builder.bonesCount(), 7u);
    EXPECT_EQ(builder.appliedArgsModelVertices().size(), 56u);
}

TEST_F(TorsowrightTest, BoneEditsPoseTheBodyAndRoundTrip) {
    Torsowright builder(dataPath());
    ASSERT_EQ(builder.bonesCount(), 7u);
    const std::vector<glm::vec3> rest = builder.appliedArgsModelVertices();
    ASSERT_EQ(rest.size(), 56u);
    // 42 faces: six per box.
    EXPECT_EQ(builder.appliedArgsModel().facesCount(), 42u);

    const std::size_t arm = leftArm(builder);
    builder.setBoneMat(arm, raisedArm());
    const std::vector<glm::vec3> raised = builder.appliedArgsModelVertices();
    // The far end of the left arm goes up; everything right of the left shoulder stays.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i].x > 0.85f) {
            EXPECT_GT(raised[i].y, rest[i].y + 0.1f) << i;
        } else if (rest[i].x < 0.29f) {
            EXPECT_EQ(raised[i], rest[i]) << i;
        }
    }

    const std::string text = builder.serialize();
    Torsowright restored(dataPath());
    ASSERT_TRUE(restored.deserialize(text));
    EXPECT_EQ(restored.boneMat(arm), raisedArm());
    EXPECT_EQ(restored.serialize(), text);

    builder.unmorph();
    EXPECT_EQ(builder.appliedArgsModelVertices(), rest);

    EXPECT_THROW(builder.boneMat(7), InvalidArgumentException);
    EXPECT_THROW(builder.setBoneMat(7, glm::mat4(1.0f)), InvalidArgumentException);
    // An archive with the transforms of a body of another size is refused.
    const std::string bones = " 0 0 7 0 ";
    std::string otherBody = text;
    otherBody.replace(otherBody.find(bones), bones.size(), " 0 0 6 0 ");
    EXPECT_FALSE(restored.deserialize(otherBody));
    EXPECT_EQ(restored.boneMat(6), builder.boneMat(6));
}

TEST_F(TorsowrightTest, FitTurnsTheBonesToThePins) {
    Torsowright builder(dataPath());
    const glm::mat4 projection = testing::testProjection();
    builder.setProjectionMat(projection);
    builder.setModelMat(POSED_FRAME, bodyPose());
    const std::size_t arm = leftArm(builder);
    builder.setBoneMat(arm, raisedArm());
    const std::vector<glm::vec3> posed = frontPoints(builder.appliedArgsModel());
    // Fourteen points: two on the one +z face of each of the seven boxes.
    ASSERT_EQ(posed.size(), 14u);
    for (const glm::vec3& p : posed) {
        ASSERT_TRUE(builder.addPin(POSED_FRAME, testing::projectPoint(projection, bodyPose(), p)));
    }
    // Pins were placed on the raised pose and unmorph now resets the bones, so the solve has to
    // find the raised arm again.
    builder.unmorph();
    builder.solveForCurrentPins(POSED_FRAME);

    const rg::Geo fitted = detail::convert(builder.appliedArgsModel());
    for (std::size_t i = 0; i < builder.pinsCount(POSED_FRAME); ++i) {
        const Pin pin = builder.pin(POSED_FRAME, i);
        glm::vec3 point;
        ASSERT_TRUE(rg::getSurfacePoint(fitted, detail::convert(pin.surfacePoint()), point));
        const glm::vec2 projected = testing::projectPoint(projection, builder.modelMat(POSED_FRAME), point);
        EXPECT_LT(glm::distance(projected, pin.imgPos()), 0.5f) << i;
    }
    // The body fit changes no placement, and lifts the arm again.
    EXPECT_EQ(builder.modelMat(POSED_FRAME), bodyPose());
    // Entry [0][1] of a turn about z is its sine, so 0.35 rad gives about 0.343.
    EXPECT_NEAR(builder.boneMat(arm)[0][1], raisedArm()[0][1], 0.01f);
}

TEST_F(TorsowrightTest, ModelArgumentsLeaveTheGeometryAlone) {
    detail::TorsowrightImpl impl(dataPath());
    const std::vector<glm::vec3> before = impl.appliedArgsModelVertices();
    // Any argument values are accepted and echoed back by currentArgs, while the vertices stay bit
    // for bit as before.
    mw::tm::ModelArgsAnimatedStorage args(100, 1);
    args.setModelArgs(std::vector<double>(100, 0.5));
    ASSERT_TRUE(impl.setArgs(args.serialize()));
    EXPECT_EQ(impl.currentArgs(), args.serialize());
    EXPECT_EQ(impl.appliedArgsModelVertices(), before);
    impl.unmorph();
    EXPECT_EQ(impl.currentArgs(), "1 100");
}

TEST_F(TorsowrightTest, DamagedArchivesLeaveAUsableBuilder) {
    Torsowright builder(dataPath());
    builder.setProjectionMat(testing::testProjection());
    builder.setModelMat(POSED_FRAME, bodyPose());
    builder.setBoneMat(leftArm(builder), raisedArm());
    ASSERT_TRUE(
        builder.addPin(POSED_FRAME, testing::projectPoint(testing::testProjection(), bodyPose(), {0.0f, 1.4f, 0.15f})));
    Torsowright target(dataPath());
    // There are no expectations here: each damaged text passes if no call throws or crashes. The
    // target is not reset, so each read starts from whatever the one before left.
    testing::forEachDamagedText(builder.serialize(), [&](const std::string& text) {
        target.deserialize(text);
        target.appliedArgsModelVertices();
        for (int frame : target.keyframes()) {
            for (std::size_t i = 0; i < target.pinsCount(frame); ++i) {
                target.pin(frame, i);
            }
        }
        target.serialize();
    });
}

}  // namespace
}  // namespace zp

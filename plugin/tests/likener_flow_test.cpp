// The head builder as a user works with it: a plate of a head at three known poses, pins dragged
// onto it at three keyframes, the shape and poses solved; its output, its keyframes, its texture
// in the viewer, its errors, and saving and loading.

#include <sstream>

#include "DDImage/GeoOp.h"
#include "likener_fixture.h"

namespace likener_test {
namespace {

std::uint64_t matrixHash(hostsim::Session& s, Node* node) {
    auto* geo = dynamic_cast<DD::Image::GeoOp*>(s.op(node));
    EXPECT_NE(geo, nullptr);
    s.geometryAt(node, s.frame());
    return geo ? geo->hash(DD::Image::Group_Matrix).value() : 0;
}

Node* findLikener(hostsim::Session& s) {
    for (Node* n : s.nodes())
        if (std::string(s.op(n)->Class()) == "Likener") return n;
    return nullptr;
}

class LikenerFlow : public LikenerSession {};

TEST_F(LikenerFlow, PinsAtThreeKeyframesRecoverTheShapeAndThePoses) {
    Node* plate = makePlate();
    Node* lk = makeLikener(plate);
    ASSERT_NE(lk, nullptr);
    for (int frame = 1; frame <= 3; ++frame) {
        s.setFrame(frame);
        ASSERT_TRUE(s.press(lk, "center_geo"));
        for (std::size_t k = 0; k < landmarks.size(); ++k) dragLandmark(lk, k, frame);
    }
    EXPECT_EQ(s.logCount('X'), 0u);
    EXPECT_EQ(s.knobText(lk, "keyframes"), "1 2 3");
    // With the rigidity in force by default the shape prior holds the arguments back a little (by
    // up to 0.08 here, width and height trading against depth) while the pins sit within 0.15 px.
    for (int frame = 1; frame <= 3; ++frame) EXPECT_LT(worstError(lk, frame), 0.5) << "frame " << frame;
    std::vector<double> args = shapeArgs(lk);
    ASSERT_EQ(args.size(), truthArgs.size());
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_NEAR(args[i], truthArgs[i], 0.1) << "argument " << i;
    // The pins carry no noise beyond float rounding, so with the prior at its weakest the solve
    // that the slider starts gives the shape back to the solver's tolerance.
    ASSERT_TRUE(s.setKnob(lk, "auto_rigidity", 0));
    ASSERT_TRUE(s.setKnob(lk, "model_rigidity", 0.001));
    for (int frame = 1; frame <= 3; ++frame) EXPECT_LT(worstError(lk, frame), 0.01) << "frame " << frame;
    args = shapeArgs(lk);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_NEAR(args[i], truthArgs[i], 1e-3) << "argument " << i;

    // One shape for every frame: the head in model space is the same at a keyframe and between.
    EXPECT_EQ(pointsOf(s.geometryAt(lk, 1)), pointsOf(s.geometryAt(lk, 7)));

    // Transformed: each object carries the frame's pose; untransformed: the identity, and a matrix
    // hash that no solve moves.
    const glm::mat4 posed = cn::toGlm(s.geometryAt(lk, 2)[0].matrix);
    EXPECT_NE(posed, glm::mat4(1.0f));
    EXPECT_NE(matrixHash(s, lk), 10823u);
    const std::vector<float> points = pointsOf(s.geometryAt(lk, 2));
    ASSERT_TRUE(s.setKnob(lk, "output_transformed_geo", 0));
    const DD::Image::GeometryList untransformed = s.geometryAt(lk, 2);
    for (unsigned i = 0; i < untransformed.objects(); ++i)
        EXPECT_EQ(cn::toGlm(untransformed[i].matrix), glm::mat4(1.0f));
    EXPECT_EQ(pointsOf(untransformed), points);
    EXPECT_EQ(matrixHash(s, lk), 10823u);
    s.setFrame(3);
    EXPECT_EQ(matrixHash(s, lk), 10823u);
    ASSERT_TRUE(s.setKnob(lk, "output_transformed_geo", 1));
    EXPECT_EQ(cn::toGlm(s.geometryAt(lk, 2)[0].matrix), posed);

    // Saved and loaded, the shape, the pins and the poses are exactly as they were.
    const std::string text = s.saveScript();
    const std::string pins = s.knobText(lk, "pins_storage"), shape = s.knobText(lk, "ModelArgsStorageKnob");
    const DD::Image::GeometryList before = s.geometryAt(lk, 2);
    s.loadScript(text);
    lk = findLikener(s);
    ASSERT_NE(lk, nullptr);
    EXPECT_EQ(s.saveScript(), text);
    EXPECT_EQ(s.knobText(lk, "pins_storage"), pins);
    EXPECT_EQ(s.knobText(lk, "ModelArgsStorageKnob"), shape);
    const DD::Image::GeometryList after = s.geometryAt(lk, 2);
    EXPECT_EQ(pointsOf(after), pointsOf(before));
    EXPECT_EQ(cn::toGlm(after[0].matrix), cn::toGlm(before[0].matrix));
}

TEST_F(LikenerFlow, RemovingAKeyframeTakesItsPoseKeysAndPinsInOneStep) {
    Node* lk = makeLikener();
    ASSERT_NE(lk, nullptr);
    for (int frame = 1; frame <= 2; ++frame) {
        s.setFrame(frame);
        ASSERT_TRUE(s.press(lk, "center_geo"));
        for (std::size_t k = 0; k < 4; ++k) dragLandmark(lk, k, frame);
    }
    ASSERT_EQ(s.knobText(lk, "keyframes"), "1 2");
    const glm::vec3 at2 = rotationAt(lk, 2);
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.metaKey(lk, "meta_keyframes", 1, 2));
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(s.knobText(lk, "keyframes"), "1");
    EXPECT_EQ(pinsAt(lk, 2), 0u);
    EXPECT_EQ(pinsAt(lk, 1), 4u);
    EXPECT_EQ(rotationAt(lk, 2), rotationAt(lk, 1)) << "only frame 1's pose is keyed";
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.knobText(lk, "keyframes"), "1 2");
    EXPECT_EQ(pinsAt(lk, 2), 4u);
    EXPECT_EQ(rotationAt(lk, 2), at2);
}

TEST_F(LikenerFlow, TheViewerDrawsTheDefaultTexturesUvsUntilATextureIsConnected) {
    Node* plate = makePlate();
    Node* lk = makeLikener(plate);
    ASSERT_NE(lk, nullptr);
    s.setFrame(1);
    ASSERT_TRUE(s.press(lk, "center_geo"));
    ASSERT_TRUE(s.setKnob(lk, "textured_wireframe", 1));
    DefaultTexture texture;
    ASSERT_NO_FATAL_FAILURE(makeDefaultTextureImage(texture));
    auto& v = viewer(lk);
    const hostsim::RgbaImage byDefault = drawn(v);
    // The same picture connected as an image is drawn with the head's selected UV set.
    s.connect(lk, 0, texture.image);
    const hostsim::RgbaImage connected = drawn(v);
    ASSERT_TRUE(s.setKnob(lk, "selected_uv_set", texture.uvSet));
    const hostsim::RgbaImage sameUvs = drawn(v);
    EXPECT_GT(difference(byDefault, connected), 5 * difference(byDefault, sameUvs));
}

TEST_F(LikenerFlow, AFailedSolveIsShownAndLeavesNoUndoGroupOpen) {
    Node* lk = makeLikener();
    ASSERT_NE(lk, nullptr);
    s.setFrame(1);
    ASSERT_TRUE(s.press(lk, "center_geo"));
    for (std::size_t k = 0; k < 4; ++k) dragLandmark(lk, k, 1);
    // A script of another model version brings a head shape of another length.
    mw::tm::ModelArgsAnimatedStorage foreign(argsCount + 2, 999);
    foreign.setModelArgs(std::vector<double>(argsCount + 2, 0.1));
    ASSERT_TRUE(s.setKnobText(lk, "ModelArgsStorageKnob", foreign.serialize()));
    s.clearLog();
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.setKnob(lk, "auto_rigidity", 0));
    EXPECT_EQ(s.logCount('X'), 0u);
    EXPECT_EQ(s.logCount('!'), 1u);
    EXPECT_FALSE(s.lastLog('!').empty());
    // The next action is one step of its own: nothing of the failed one stayed open.
    const std::size_t afterFailure = s.undoSteps();
    EXPECT_LE(afterFailure, steps + 1);
    ASSERT_TRUE(s.press(lk, "unmorph"));
    EXPECT_EQ(s.undoSteps(), afterFailure + 1);
    EXPECT_EQ(shapeArgs(lk), std::vector<double>(argsCount, 0.0));
}

}  // namespace
}  // namespace likener_test

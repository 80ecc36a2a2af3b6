// The head tracker node's own behaviour in the host stand-in: its panel, its output with and
// without the transform, the keys its keyframe toolbar and its clear buttons write and remove, and
// the head drawn with the texture input or the face model's default texture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/GeoOp.h"
#include "DDImage/GeometryList.h"
#include "math/geometry.h"
#include "mienwatch_fixture.h"
#include "zantrope_cpp/detail/animated_pins_storage.h"

namespace mienwatch_test {
namespace {

constexpr int ADD_KEY = 0;
constexpr int REMOVE_KEY = 1;

class MienwatchNode : public MienwatchSession {
protected:
    void SetUp() override {
        MienwatchSession::SetUp();
        makeTracker();
    }
    std::uint64_t groupHash(int group) {
        s.geometryAt(mwNode, s.frame());
        auto* geo = dynamic_cast<DD::Image::GeoOp*>(s.op(mwNode));
        EXPECT_NE(geo, nullptr);
        return geo ? geo->hash(group).value() : 0;
    }
    // Whether the expression pins hold a keyframe at frame.
    bool pinsKeyedAt(int frame) {
        zp::detail::AnimatedPinsStorage pins;
        EXPECT_TRUE(pins.deserialize(s.knobText(mwNode, "animated_pins_storage")));
        const std::vector<int> frames = pins.keyframes();
        return std::find(frames.begin(), frames.end(), frame) != frames.end();
    }
};

TEST_F(MienwatchNode, PanelInputsAndHelp) {
    std::vector<std::string> names;
    for (const auto& k : mwNode->knobs) names.push_back(k->name());
    const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    for (const char* name :
         {"HotkeysManagerKnob", "unmorph", "keyframes", "model_rigidity", "copy_expression", "paste_expression"})
        EXPECT_LT(at(name), static_cast<long>(names.size())) << name;
    EXPECT_EQ(std::count(names.begin(), names.end(), "solid_trail_toolbar"), 2);
    // The order a user meets in the panel.
    const std::vector<const char*> order = {"_mienwatch_key_value_storage",
                                            "track_to_end",
                                            "mask3d",
                                            "center_geo",
                                            "controls",
                                            "meta_keyframes",
                                            "warning_message",
                                            "scene_holder",
                                            "analysis_file_name",
                                            "auto_rigidity",
                                            "track_blinking",
                                            "focal_length_mode",
                                            "track_with_focal_length_estimation",
                                            "ignore_mask",
                                            "textured_wireframe",
                                            "helpers_color",
                                            "surface_mask_color",
                                            "pins_color",
                                            "wireframe_color",
                                            "z_translation_smoothing",
                                            "face_model_smoothing",
                                            "bones_translations_smoothing",
                                            "helpers",
                                            "focal_length",
                                            "scale",
                                            "ModelEmotionsStorageKnob",
                                            "output_transformed_geo",
                                            "export"};
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
    // No bone colours: the head has no bones.
    EXPECT_EQ(at("bone_pivots_color"), static_cast<long>(names.size()));
    EXPECT_EQ(at("bone_joining_color"), static_cast<long>(names.size()));
    // The head builder's two focal-length modes only, and no focal-length estimation to switch on.
    ASSERT_NE(s.knob(mwNode, "focal_length_mode")->enumerationKnob(), nullptr);
    EXPECT_EQ(s.knob(mwNode, "focal_length_mode")->enumerationKnob()->menu().size(), 2u);
    EXPECT_FALSE(s.knob(mwNode, "track_with_focal_length_estimation")->isVisible());
    EXPECT_EQ(s.knob(mwNode, "output_transformed_geo")->get_value(), 1.0);

    DD::Image::Op* op = s.op(mwNode);
    EXPECT_EQ(op->minimum_inputs(), 5);
    EXPECT_EQ(op->maximum_inputs(), 5);
    EXPECT_EQ(op->optional_input(), 4);
    const char* labels[] = {"bg", "geo", "cam", "tex", "mask"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(op->input_label(i, nullptr), std::string(labels[i])) << i;
    EXPECT_FALSE(op->test_input(1, s.op(plate))) << "an image is no built head";
    EXPECT_FALSE(op->test_input(2, s.op(plate)));
    EXPECT_TRUE(op->test_input(3, s.op(plate)));
    EXPECT_NE(std::string(op->node_help()).find("Mienwatch"), std::string::npos) << op->node_help();
}

// With "output_transformed_geo" off the head stays in model space: the same points, the identity
// matrix on every object, and a matrix group hash of its own.
TEST_F(MienwatchNode, OutputTransformedGeoOnlyDecidesTheMatrix) {
    ASSERT_TRUE(s.press(mwNode, "center_geo"));
    const DD::Image::GeometryList on = s.geometryAt(mwNode, FIRST);
    ASSERT_GE(on.objects(), 1u);
    const glm::mat4 posed = cn::toGlm(on[0].matrix);
    ASSERT_NE(posed, glm::mat4(1.0f));
    const std::uint64_t matrixOn = groupHash(DD::Image::Group_Matrix);
    const std::uint64_t pointsOn = groupHash(DD::Image::Group_Points);

    ASSERT_TRUE(s.setKnob(mwNode, "output_transformed_geo", 0));
    const DD::Image::GeometryList off = s.geometryAt(mwNode, FIRST);
    ASSERT_EQ(off.objects(), on.objects());
    for (unsigned i = 0; i < off.objects(); ++i) EXPECT_EQ(cn::toGlm(off[i].matrix), glm::mat4(1.0f)) << i;
    EXPECT_EQ(pointsOf(off), pointsOf(on));
    EXPECT_NE(groupHash(DD::Image::Group_Matrix), matrixOn);
    EXPECT_EQ(groupHash(DD::Image::Group_Points), pointsOn);

    ASSERT_TRUE(s.undo());
    EXPECT_EQ(cn::toGlm(s.geometryAt(mwNode, FIRST)[0].matrix), posed);
    EXPECT_EQ(groupHash(DD::Image::Group_Matrix), matrixOn);
}

// An expression keyed at a frame deforms the output there and nowhere else it is not keyed; a head
// disconnected leaves the output empty.
TEST_F(MienwatchNode, TheOutputFollowsTheExpressionOfTheFrameAndNeedsAHead) {
    const std::vector<float> neutral = pointsOf(s.geometryAt(mwNode, 2));
    ASSERT_FALSE(neutral.empty());
    mw::tm::ModelArgsAnimatedStorage keyed(expressionCount, mw::LATEST_FACE_VERSION.id);
    keyed.setModelArgsAt(3, expressions[2]);
    keyed.setModelArgsAt(4, std::vector<double>(expressionCount, 0.0));
    ASSERT_TRUE(s.setKnobText(mwNode, "ModelEmotionsStorageKnob", keyed.serialize()));
    const std::vector<float> smiling = pointsOf(s.geometryAt(mwNode, 3));
    const rg::Geo truth = headWithExpression(3);
    ASSERT_EQ(smiling.size(), 3 * truth.pointsCount());
    float worst = 0;
    for (std::size_t i = 0; i < truth.pointsCount(); ++i)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(smiling[3 * i + c] - truth.point(i)[c]));
    EXPECT_LT(worst, 1e-3f);
    EXPECT_EQ(pointsOf(s.geometryAt(mwNode, 4)), neutral);

    s.connect(mwNode, 1, nullptr);
    EXPECT_EQ(s.geometryAt(mwNode, 3).objects(), 0u);
    EXPECT_EQ(s.logCount('X'), 0u) << s.lastLog('X');
}

// The keyframe toolbar keys the pose and the expression, never the focal length in this node's
// modes; clearing a solved frame's results drops its focal key in any mode.
TEST_F(MienwatchNode, KeyframesKeyPoseAndExpressionAndClearingDropsTheFocalKey) {
    DD::Image::Knob* focal = s.knob(mwNode, "focal_length");
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // A solved frame with a focal key, as an old script may hold it: keyed while the focal
        // length is the node's own, then the mode under test chosen.
        ASSERT_TRUE(s.setKnob(mwNode, "focal_length_mode", 1));
        ASSERT_TRUE(s.setKnob(mwNode, "translate.x", 0.5, 5));
        ASSERT_TRUE(s.setKnob(mwNode, "focal_length", 31.0, 5));
        if (mode != 1) {
            ASSERT_TRUE(s.setKnob(mwNode, "focal_length_mode", mode));
        }
        ASSERT_TRUE(focal->is_key_at(5));
        ASSERT_TRUE(s.metaKey(mwNode, "meta_keyframes", ADD_KEY, 3));
        EXPECT_TRUE(s.knob(mwNode, "translate")->is_key_at(3));
        EXPECT_TRUE(expressionKeys().isKeyAt(3));
        EXPECT_FALSE(focal->is_key_at(3));
        s.setFrame(1);
        s.answer(true);
        ASSERT_TRUE(s.press(mwNode, "clear_all"));
        EXPECT_FALSE(focal->is_key_at(5));
        EXPECT_FALSE(s.knob(mwNode, "translate")->is_key_at(5));
        EXPECT_FALSE(s.knob(mwNode, "translate")->is_key_at(3));
        EXPECT_FALSE(expressionKeys().isKeyAt(3));
        EXPECT_EQ(s.knobText(mwNode, "keyframes"), "");
    }
}

// Removing a keyframe takes its pose, its expression and its expression pins, in one step.
TEST_F(MienwatchNode, RemovingAKeyframeTakesItsExpressionAndItsPins) {
    for (int f : {1, 2}) {
        s.setFrame(f);
        ASSERT_TRUE(s.press(mwNode, "center_geo"));
        for (std::size_t k = 0; k < 5; ++k) dragOntoPlate(k);
    }
    ASSERT_EQ(s.knobText(mwNode, "keyframes"), "1 2");
    ASSERT_TRUE(expressionKeys().isKeyAt(2));
    ASSERT_TRUE(pinsKeyedAt(2));
    const std::string before = s.saveNode(mwNode);
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.metaKey(mwNode, "meta_keyframes", REMOVE_KEY, 2));
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(s.knobText(mwNode, "keyframes"), "1");
    EXPECT_FALSE(expressionKeys().isKeyAt(2));
    EXPECT_TRUE(expressionKeys().isKeyAt(1));
    EXPECT_FALSE(s.knob(mwNode, "translate")->is_key_at(2));
    // The expression pins are one set for every frame: removing a keyframe takes them at all frames.
    EXPECT_FALSE(pinsKeyedAt(2));
    EXPECT_FALSE(pinsKeyedAt(1));
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(mwNode), before);
}

// The engine reads the mask of each frame it solves while the node still stands at the frame before:
// the mask input asked for at another frame must give that frame's mask. Frame 4's mask hides the
// lower half of the plate (the mouth), the others nothing: with the mask in force frames 2 and 3 come
// out as without it, frame 4's expression differs. A frame's mask read at the node's own frame moves
// nothing: the node's inputs are set up again only for the read that brings it to a new frame.
TEST_F(MienwatchNode, TheMaskIsReadAtEachSolvedFrame) {
    writeAnalysis();
    for (int f = FIRST; f <= LAST; ++f) {
        cv::Mat mask(HEIGHT, WIDTH, CV_8UC4, cv::Scalar(0, 0, 0, 0));
        if (f == 4) mask.rowRange(HEIGHT / 2, HEIGHT).setTo(cv::Scalar(0, 0, 0, 255));
        ASSERT_TRUE(synth::codecs::imwrite(folder + "/mask_" + std::to_string(f) + ".png", mask));
    }
    Node* mask = s.createNode(
        "ReadImages",
        {{"file", folder + "/mask_#.png"}, {"first", std::to_string(FIRST)}, {"last", std::to_string(LAST)}});
    s.connect(mwNode, 4, mask);
    const auto rt = math::toEulerAnglesAndTranslation(poses[0]);
    for (int c = 0; c < 3; ++c) {
        const std::string axis(1, "xyz"[c]);
        ASSERT_TRUE(s.setKnob(mwNode, "rotate." + axis, glm::degrees(rt.first[c]), FIRST));
        ASSERT_TRUE(s.setKnob(mwNode, "translate." + axis, rt.second[c], FIRST));
    }
    mw::tm::ModelArgsAnimatedStorage keyed(expressionCount, mw::LATEST_FACE_VERSION.id);
    keyed.setModelArgsAt(FIRST, expressions[0]);
    ASSERT_TRUE(s.setKnobText(mwNode, "ModelEmotionsStorageKnob", keyed.serialize()));
    ASSERT_TRUE(s.metaKey(mwNode, "meta_keyframes", ADD_KEY, FIRST));
    const std::string posed = s.saveNode(mwNode);
    // How often a track run from the first frame sets the mask input up at each frame.
    auto maskSetUpsOfRun = [&] {
        std::vector<long> setUps;
        for (int f = FIRST; f <= LAST; ++f) setUps.push_back(s.inputSetUps(mask, f));
        s.setFrame(FIRST);
        EXPECT_TRUE(s.press(mwNode, "track_to_end"));
        for (int f = FIRST; f <= LAST; ++f) setUps[f - FIRST] = s.inputSetUps(mask, f) - setUps[f - FIRST];
        return setUps;
    };

    const std::vector<long> unmaskedSetUps = maskSetUpsOfRun();
    ASSERT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    const mw::tm::ModelArgsAnimatedStorage unmasked = expressionKeys();
    ASSERT_TRUE(s.undo());
    ASSERT_EQ(s.saveNode(mwNode), posed);

    // "mask alpha": ignore the plate where the mask input's alpha is set.
    ASSERT_TRUE(s.setKnob(mwNode, "ignore_mask", 3));
    const std::vector<long> maskedSetUps = maskSetUpsOfRun();
    ASSERT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    // The engine reads each solved frame's mask three times (for the keyframe's, the target keyframe's
    // and the frame's own features), the first while the node still stands at the frame before: that
    // read moves the node, the other two find it at its own frame. One move more than without the
    // mask, where each move sets every input up again.
    for (int f = FIRST + 1; f <= LAST; ++f)
        EXPECT_EQ(maskedSetUps[f - FIRST] - unmaskedSetUps[f - FIRST], 1) << "frame " << f;
    const mw::tm::ModelArgsAnimatedStorage masked = expressionKeys();
    auto largest = [&](int f) {
        double d = 0;
        const std::vector<double> a = masked.modelArgsAt(f), b = unmasked.modelArgsAt(f);
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
        return d;
    };
    EXPECT_LT(largest(2), 1e-6);
    EXPECT_LT(largest(3), 1e-6);
    EXPECT_GT(largest(4), 1e-3);
    std::printf("frame 4's expression with its mouth masked differs by %.4f\n", largest(4));
}

// Without a texture the single-mesh head is drawn with the default texture's UVs, with the texture
// connected with its own; switching back and forth redraws it each time. A head built in the
// texture's own UV set draws alike either way, which tells the UVs from the two readings of the
// picture apart.
TEST_F(MienwatchNode, TheDrawnHeadFollowsTheTextureInput) {
    ASSERT_TRUE(s.press(mwNode, "center_geo"));
    ASSERT_TRUE(s.setKnob(mwNode, "textured_wireframe", 1));
    DefaultTexture texture;
    ASSERT_NO_FATAL_FAILURE(makeDefaultTextureImage(texture));
    auto& v = viewer(mwNode);
    const hostsim::RgbaImage byDefault = drawn(v);
    EXPECT_EQ(difference(byDefault, drawn(v)), 0.0) << "a redraw of the same frame draws the same";
    // The same picture connected as an image.
    s.connect(mwNode, 3, texture.image);
    const hostsim::RgbaImage connected = drawn(v);
    s.connect(mwNode, 3, nullptr);
    EXPECT_EQ(difference(byDefault, drawn(v)), 0.0);
    s.connect(mwNode, 3, texture.image);
    EXPECT_EQ(difference(connected, drawn(v)), 0.0);

    ASSERT_TRUE(s.setKnob(lk, "selected_uv_set", texture.uvSet));
    const hostsim::RgbaImage sameUvsConnected = drawn(v);
    s.connect(mwNode, 3, nullptr);
    const hostsim::RgbaImage sameUvsByDefault = drawn(v);
    EXPECT_GT(difference(byDefault, connected), 5 * difference(sameUvsByDefault, sameUvsConnected));
}

}  // namespace
}  // namespace mienwatch_test

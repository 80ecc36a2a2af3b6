/*
 * Tests the camera input component in two ways. The direct tests wrap a FakeNode that implements
 * CameraInputI with a fixed context, a format and a map of global-transformation keys. The session
 * tests load a probe node from the plugin module, which exposes the component's matrices,
 * focal-length conversions and knob callbacks. The direct tests check that the projection follows
 * the camera's film back and the format width, and that a scale change moves keyed translations
 * about the camera position. The session tests drive knobs, frames, undo and answers to questions
 * through hostsim::Session, then read the results back through the probe and the knobs.
 */
#include "plugin/cn/camera_input.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>

#include "DDImage/CameraOp.h"
#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/Format.h"
#include "DDImage/Knob.h"
#include "DDImage/OutputContext.h"
#include "hostsim/session.h"
#include "probe/input_probe.h"
#include "plugin/cn/undo.h"

namespace {

using namespace DD::Image;

// Stands in for the node the component reads from. It hands back whichever Op is in camera, gives
// one OutputContext for both the output and UI contexts, and stores global transformations in
// keys.
class FakeNode : public CameraInputI {
public:
    Op* cameraInput() const override { return camera; }
    const OutputContext& outputContext() const override { return context; }
    const OutputContext& uiContext() const override { return context; }
    // Frame times come out in ascending order because keys is a std::map ordered by time.
    std::vector<double> globalTransformationKeyFrames() const override {
        std::vector<double> frames;
        for (const auto& key : keys) frames.push_back(key.first);
        return frames;
    }
    // Writes straight into keys and replaces any entry at t; the undo object is ignored, so the
    // direct tests check only values.
    void setGlobalTransformationAt(double t, const glm::vec3& r, const glm::vec3& tr, cn::Undo&) override {
        keys[t] = {r, tr};
    }
    // keys.at throws std::out_of_range for a time that has no entry, so asking for a frame that
    // globalTransformationKeyFrames did not list fails.
    std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const override { return keys.at(t); }
    const Format& imageFormat() const override { return format; }

    Op* camera = nullptr;
    OutputContext context{1};
    std::map<double, std::pair<glm::vec3, glm::vec3>> keys;
    // Every expected pixel value in the direct tests comes from this 320 x 240 format: its width
    // sets the pixels per millimetre and its half sizes give the centre (160, 120).
    Format format{320, 240};
};

// Pixel of a world point through a view-projection, y up from the format's bottom.
glm::vec2 pixelOf(const glm::mat4& viewProj, const glm::vec3& p) {
    const glm::vec4 h = viewProj * glm::vec4(p, 1);
    // Perspective divide: x and y are divided by w, and z is dropped.
    return glm::vec2(h) / h.w;
}

TEST(CameraInput, DefaultCameraProjectsThroughItsFilmBack) {
    hostsim::Session s;
    auto node = boost::make_shared<FakeNode>();
    node->camera = CameraOp::default_camera();
    CameraInput input(node);
    // The camera returned by default_camera is the one isDefaultCamera recognises.
    EXPECT_TRUE(input.isDefaultCamera());
    // 50 mm on a 24.576 mm film back over 320 px.
    const float f = 50.0f / 24.576f * 320;
    struct Case {
        double aspect;
        float p11;
    };
    // With a pixel aspect of 2, only p[1][1] doubles; the horizontal focal length and both unit
    // coefficients stay those of square pixels.
    for (const Case& c : {Case{1, f}, Case{2, 2 * f}}) {
        SCOPED_TRACE(c.aspect);
        node->format = Format(320, 240, c.aspect);
        const glm::mat4 p = input.cameraProjMatAt(1);
        EXPECT_NEAR(p[0][0], f, 1e-3);
        EXPECT_NEAR(p[1][1], c.p11, 1e-3);
        EXPECT_NEAR(input.cameraFocalLengthAt(1), f, 1e-3);
        // The px-to-mm coefficient is 24.576 / 320 = 0.0768 mm per px, so f times it returns 50
        // mm; the next check allows 1e-2 because it is made in the larger pixel units.
        EXPECT_NEAR(input.camerafocalLengthPxToMmCoefAt(1) * f, 50, 1e-4);
        EXPECT_NEAR(input.camerafocalLengthMmToPxCoefAt(1) * 50, f, 1e-2);
    }
    // Square pixels again, so the pixel checks below use f on both axes.
    node->format = Format(320, 240);
    const glm::mat4 inverseView = input.cameraInverseViewMatAt(1);
    // The default camera sits at the origin with no rotation.
    EXPECT_EQ(inverseView, glm::mat4(1.0f));
    // A point straight ahead lands on the format's centre; one to the side moves by f x / depth.
    const glm::vec2 centre = pixelOf(input.cameraViewProjMatAt(1), glm::vec3(0, 0, -2));
    EXPECT_NEAR(centre.x, 160, 1e-3);
    EXPECT_NEAR(centre.y, 120, 1e-3);
    const glm::vec2 side = pixelOf(input.cameraViewProjMatAt(1), glm::vec3(0.1f, 0.05f, -2));
    // Worked: x = 160 + 651.04 * 0.1 / 2, about 192.55, and y = 120 + 651.04 * 0.05 / 2, about
    // 136.28, with y counted up from the bottom.
    EXPECT_NEAR(side.x, 160 + f * 0.05f, 1e-2);
    EXPECT_NEAR(side.y, 120 + f * 0.025f, 1e-2);
}

TEST(CameraInput, ConnectedCameraPlacesAndScalesTheModel) {
    hostsim::Session s;
    Node* cam = s.createNode("Camera", {{"focal", "35"}, {"translate", "1 2 3"}});
    auto node = boost::make_shared<FakeNode>();
    node->camera = s.op(cam);
    CameraInput input(node);
    EXPECT_FALSE(input.isDefaultCamera());
    const glm::mat4 inverseView = input.cameraInverseViewMatAt(1);
    // Column 3 of the inverse view holds the camera position in world space, which here is the
    // Camera node's translate.
    EXPECT_EQ(glm::vec3(inverseView[3]), glm::vec3(1, 2, 3));
    // This only checks that the pixel and millimetre readings agree at 35 mm, whatever the film
    // back is.
    EXPECT_NEAR(input.camerafocalLengthPxToMmCoefAt(1) * input.cameraFocalLengthAt(1), 35, 1e-4);

    node->keys[1] = {glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(0, 0, -5)};
    node->keys[4] = {glm::vec3(0), glm::vec3(1, 1, 1)};
    const auto before = node->keys;
    cn::Undo undo;
    // An old scale of 0 leaves every key as it was, checked against the copy taken before the
    // call.
    input.onScaleChangeCallback(0, 2, undo);
    EXPECT_EQ(node->keys, before);
    // Old scale 1, new scale 2: each translation t becomes 2 t - c, which equals c + 2 (t - c),
    // the model scaled about the camera at c = (1, 2, 3). Worked: (0, 0, -5) becomes (-1, -2, -13)
    // and (1, 1, 1) becomes (1, 0, -1), while rotations stay as they were.
    input.onScaleChangeCallback(1, 2, undo);
    for (const auto& key : before) {
        EXPECT_EQ(node->keys[key.first].first, key.second.first);
        EXPECT_EQ(node->keys[key.first].second, 2.0f * key.second.second - glm::vec3(1, 2, 3));
    }
}

// The component inside the loaded module, on a probe node whose bg is a plain plate.
class CameraSession : public ::testing::Test {
protected:
    // Loads the probe module, builds a grey constant plate and a CnCameraProbe, and connects the
    // plate to input 0. Input 1 stays empty, so every test starts on the default camera.
    void SetUp() override {
        s.loadPlugin(ZP_CN_PROBE_PATH);
        bg = s.createNode("Constant", {{"color", "0.5 0.5 0.5 1"}});
        node = s.createNode("CnCameraProbe");
        // An assertion failure here ends SetUp, so no test body runs against a null node.
        ASSERT_NE(node, nullptr);
        s.connect(node, 0, bg);
    }
    // dynamic_cast to a reference throws std::bad_cast if the node's op does not implement
    // CameraProbeI.
    cnprobe::CameraProbeI& probe() { return dynamic_cast<cnprobe::CameraProbeI&>(*s.op(node)); }
    Knob* knob(const char* name) { return s.knob(node, name); }
    void setMode(int mode) { ASSERT_TRUE(s.setKnob(node, "focal_length_mode", mode)); }
    // Pixels per millimetre of the camera's film back over the 320 px format.
    static float pxPerMm(float apertureMm = 24.576f) { return 320 / apertureMm; }

    hostsim::Session s;
    Node* bg = nullptr;
    Node* node = nullptr;
};

TEST_F(CameraSession, KnobsCarryTheirMenusFlagsAndRange) {
    Knob* mode = knob("focal_length_mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->label(), " ");
    // The mask check passes as long as these bits are set; any other flag bits may vary.
    EXPECT_EQ(mode->flags() & 0x6100, 0x6100u);
    EXPECT_EQ(mode->tooltip().rfind("Specify focal length mode:<ul>", 0), 0u);
    ASSERT_NE(mode->enumerationKnob(), nullptr);
    EXPECT_EQ(mode->enumerationKnob()->menu(),
              (std::vector<std::string>{"focal length from camera", "custom constant focal length",
                                        "custom varying focal length"}));

    Knob* view = knob("focal_length_view");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->flags() & 0x2004000, 0x2004000u);
    EXPECT_EQ(view->tooltip(), "Current focal length.");

    Knob* focal = knob("focal_length");
    ASSERT_NE(focal, nullptr);
    EXPECT_EQ(focal->label(), "focal length");
    EXPECT_EQ(focal->flags() & 0x6000, 0x6000u);
    EXPECT_DOUBLE_EQ(focal->rangeMin(), 0.00001);
    EXPECT_DOUBLE_EQ(focal->rangeMax(), 200);
    // In mode 0 the focal_length knob is disabled, and switching to mode 1 enables it.
    EXPECT_FALSE(focal->isEnabled()) << "the camera's own focal length is in use";
    setMode(1);
    EXPECT_TRUE(focal->isEnabled());

    // The Lk probe has a two-entry menu and an empty tooltip, which shows that menus and tooltips
    // depend on the probe type.
    Node* lk = s.createNode("CnLkCameraProbe");
    ASSERT_NE(lk, nullptr);
    EXPECT_EQ(s.knob(lk, "focal_length_mode")->enumerationKnob()->menu(),
              (std::vector<std::string>{"focal length from camera", "estimate focal length"}));
    EXPECT_TRUE(s.knob(lk, "focal_length_mode")->tooltip().empty());
}

TEST_F(CameraSession, NothingConnectedMeansTheDefaultCameraAndItsMatrices) {
    EXPECT_TRUE(probe().isDefaultCamera());
    EXPECT_EQ(probe().inverseView(1), glm::mat4(1.0f));
    // Worked: 50 * 13.02 gives about 651.04 px for both axes at square pixels.
    const float f = 50 * pxPerMm();
    const glm::mat4 p = probe().projection(1);
    EXPECT_NEAR(p[0][0], f, 1e-3);
    EXPECT_NEAR(p[1][1], f, 1e-3);
    // The optical axis meets the format's centre.
    EXPECT_NEAR(p[2][0], -160, 1e-3);
    EXPECT_NEAR(p[2][1], -120, 1e-3);
    // In mode 0 focal_length_view shows the camera's focal length in millimetres, not in pixels.
    EXPECT_NEAR(knob("focal_length_view")->get_value(), 50, 1e-9) << "mode 0 shows the camera's millimetres";

    Node* cam = s.createNode("Camera", {{"focal", "35"}, {"translate", "1 2 3"}});
    // Connecting a camera to input 1 switches the existing probe to the camera's position and
    // focal length.
    s.connect(node, 1, cam);
    EXPECT_FALSE(probe().isDefaultCamera());
    EXPECT_EQ(glm::vec3(probe().inverseView(1)[3]), glm::vec3(1, 2, 3));
    EXPECT_NEAR(probe().focalPx(1), 35 * pxPerMm(), 1e-3);
    EXPECT_NEAR(knob("focal_length_view")->get_value(), 35, 1e-9);
}

TEST_F(CameraSession, PixelAspectStretchesTheVerticalFocalInEveryMode) {
    ASSERT_TRUE(s.setKnob(node, "pixel_aspect", 2));
    struct Case {
        int mode;
        float focalMm;  // what the mode uses
    };
    // Mode 0 takes the default camera's 50 mm, while modes 1 and 2 take the focal_length knob, set
    // to 35 in the loop.
    for (const Case c : {Case{0, 50}, Case{1, 35}, Case{2, 35}}) {
        SCOPED_TRACE(c.mode);
        setMode(c.mode);
        if (c.mode != 0) {
            ASSERT_TRUE(s.setKnob(node, "focal_length", c.focalMm));
        }
        const glm::mat4 p = probe().projection(1);
        // Worked: for mode 1, 35 * 13.02 gives about 455.7 px for p[0][0] and about 911.5 px for
        // p[1][1].
        EXPECT_NEAR(p[0][0], c.focalMm * pxPerMm(), 1e-3);
        EXPECT_NEAR(p[1][1], 2 * p[0][0], 1e-3);
        EXPECT_NEAR(probe().focalPx(1), p[0][0], 1e-6);
        // The unit conversion stays that of square pixels.
        EXPECT_NEAR(probe().pxToMm(1) * pxPerMm(), 1, 1e-6);
    }
}

TEST_F(CameraSession, FocalLengthSetInPixelsReadsBackInPixels) {
    setMode(1);
    // s.act runs the lambda as one undoable action. Setting 1000 px stores 1000 / 13.02, about
    // 76.8 mm, in an unanimated knob.
    ASSERT_TRUE(s.act([&] { probe().setFocalPx(1000, true); }));
    EXPECT_NEAR(probe().focalPx(1), 1000, 1e-2);
    EXPECT_NEAR(knob("focal_length")->get_value(), 1000 / pxPerMm(), 1e-4);
    EXPECT_FALSE(knob("focal_length")->is_animated());
    EXPECT_NEAR(knob("focal_length_view")->get_value(), 1000 / pxPerMm(), 1e-4);
    // In the constant mode a set "at" a frame is the constant, keyed nowhere.
    ASSERT_TRUE(s.act([&] { probe().setFocalPxAt(9, 800, true); }));
    EXPECT_FALSE(knob("focal_length")->is_animated());
    // Frame 3 reads the same constant, which shows that no key was made at 9.
    EXPECT_NEAR(probe().focalPx(3), 800, 1e-2);
    // One undo goes back to 1000 px.
    ASSERT_TRUE(s.undo());
    EXPECT_NEAR(probe().focalPx(1), 1000, 1e-2) << "the undo group holds the setter's write";

    // In the varying mode it keys the frame; keys can be set and removed.
    setMode(2);
    ASSERT_TRUE(s.act([&] { probe().setFocalPxAt(9, 800, true); }));
    // In the varying mode the same call keys frame 9, while frame 1 keeps the earlier value.
    EXPECT_TRUE(knob("focal_length")->is_key_at(9));
    EXPECT_NEAR(probe().focalPx(9), 800, 1e-2);
    EXPECT_NEAR(probe().focalPx(1), 1000, 1e-2);
    ASSERT_TRUE(s.act([&] { probe().setFocalKeyAt(5, true); }));
    EXPECT_TRUE(knob("focal_length")->is_key_at(5));
    ASSERT_TRUE(s.act([&] { probe().removeFocalKeyAt(9, true); }));
    EXPECT_FALSE(knob("focal_length")->is_key_at(9));
    // Keying 5 and then removing 9 leaves two keys, one of them at 5.
    EXPECT_EQ(knob("focal_length")->getNumKeys(), 2);
}

TEST_F(CameraSession, LeavingTheVaryingModeAsksOnlyWhenKeysWouldBeLost) {
    Knob* focal = knob("focal_length");
    // One key: its value becomes the constant, without a question.
    setMode(2);
    ASSERT_TRUE(s.setKnob(node, "focal_length", 40));
    ASSERT_EQ(focal->getNumKeys(), 1);
    setMode(1);
    EXPECT_EQ(probe().mode(), 1);
    EXPECT_FALSE(focal->is_animated());
    EXPECT_NEAR(focal->get_value(), 40, 1e-5);

    // Three keys: "no" restores the varying mode with its keys; "yes" keeps the shown value.
    setMode(2);
    // The extra argument to setKnob is a frame, so these writes make keys at 5 and at 9.
    ASSERT_TRUE(s.setKnob(node, "focal_length", 30, 5.0));
    ASSERT_TRUE(s.setKnob(node, "focal_length", 20, 9.0));
    ASSERT_EQ(focal->getNumKeys(), 3);
    // s.answer queues a reply for the next question, and a pending count of 0 afterwards shows the
    // question was asked.
    s.answer(false);
    setMode(1);
    EXPECT_EQ(s.pendingAnswers(), 0u) << "the question was asked";
    EXPECT_EQ(probe().mode(), 2);
    EXPECT_EQ(focal->getNumKeys(), 3);
    EXPECT_NEAR(probe().customMm(9), 20, 1e-5);

    s.answer(true);
    setMode(1);
    EXPECT_EQ(probe().mode(), 1);
    EXPECT_FALSE(focal->is_animated());
    EXPECT_NEAR(probe().customMm(9), 40, 1e-5) << "the value at the shown frame, 1";
    // Erasing the keys is undoable.
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(focal->getNumKeys(), 3);
    EXPECT_NEAR(probe().customMm(9), 20, 1e-5);
}

TEST_F(CameraSession, AZeroFocalLengthStartsFromTheCamerasOwn) {
    struct Case {
        const char* name;
        const char* cameraFocal;  // null: nothing connected
        float mm;
    };
    for (const Case& c : {Case{"default camera", nullptr, 50}, Case{"connected camera", "35", 35}}) {
        SCOPED_TRACE(c.name);
        // Each case builds its own probe node, so the fixture's node stays in mode 0 for the last
        // check.
        Node* n = s.createNode("CnCameraProbe");
        s.connect(n, 0, bg);
        if (c.cameraFocal) s.connect(n, 1, s.createNode("Camera", {{"focal", c.cameraFocal}}));
        s.setFrame(7);
        // Leaving mode 0 with a zero focal length makes exactly one key at the current frame 7,
        // holding the camera's own millimetres.
        ASSERT_TRUE(s.setKnob(n, "focal_length_mode", 2));
        Knob* focal = s.knob(n, "focal_length");
        EXPECT_TRUE(focal->is_key_at(7));
        EXPECT_EQ(focal->getNumKeys(), 1);
        EXPECT_NEAR(focal->get_value_at(7), c.mm, 1e-4);
        // The constant mode keeps a value the knob already has.
        ASSERT_TRUE(s.setKnob(n, "focal_length_mode", 1));
        EXPECT_NEAR(focal->get_value(), c.mm, 1e-4);
        // Going back to frame 1 keeps the next case and the final check independent of frame 7.
        s.setFrame(1);
    }
    // Straight to the constant mode from 0 seeds the constant.
    setMode(1);
    EXPECT_FALSE(knob("focal_length")->is_animated());
    EXPECT_NEAR(knob("focal_length")->get_value(), 50, 1e-4);
}

TEST_F(CameraSession, ScaleChangeMovesKeyedTranslationsAboutTheCameraInOneGroup) {
    Node* cam = s.createNode("Camera", {{"translate", "1 2 3"}});
    s.connect(node, 1, cam);
    // Keys translate.x to 4 at frame 6, so the expected values below take c from the inverse view
    // at each key's own frame, not from a single camera position.
    ASSERT_TRUE(s.setKnob(cam, "translate.x", 4, 6.0)) << "the camera moves between the keys";
    const std::vector<std::pair<double, glm::vec3>> keys = {{1, {0, 0, -5}}, {6, {1, -1, -8}}};
    for (const auto& key : keys)
        for (int c = 0; c < 3; ++c)
            ASSERT_TRUE(s.setKnob(node, "translate." + std::to_string(c), key.second[c], key.first));
    // A rotation key at frame 6 shows that a scale change keeps rotations.
    ASSERT_TRUE(s.setKnob(node, "rotate.y", 0.5, 6.0));

    ASSERT_TRUE(s.act([&] { probe().scaleChange(0, 2); }));
    Knob* translate = knob("translate");
    EXPECT_EQ(translate->get_value_at(6, 0), 1) << "an old scale of 0 changes nothing";

    ASSERT_TRUE(s.act([&] { probe().scaleChange(1, 2); }));
    // The whole scale change is one knob change group, so a single undo step reverts it.
    EXPECT_EQ(s.knobChangeGroupsInLastAction(), 1);
    const std::size_t steps = s.undoSteps();
    for (const auto& key : keys) {
        const glm::vec3 c = glm::vec3(probe().inverseView(key.first)[3]);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(translate->get_value_at(key.first, i), 2 * key.second[i] - c[i], 1e-5) << key.first;
    }
    EXPECT_NEAR(knob("rotate")->get_value_at(6, 1), 0.5, 1e-6) << "rotations stay";
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.undoSteps(), steps - 1);
    // After the undo, the frame-6 z translation is back to -8.
    EXPECT_NEAR(translate->get_value_at(6, 2), -8, 1e-6);
}

TEST_F(CameraSession, PreviousFocalLengthIsTheValueBeforeTheLastStore) {
    setMode(1);
    ASSERT_TRUE(s.setKnob(node, "focal_length", 50));
    ASSERT_TRUE(s.setKnob(node, "focal_length", 35));
    // The previous focal length is the one before the last store: 50 mm, about 651 px.
    EXPECT_NEAR(probe().prevFocalPx(), 50 * pxPerMm(), 1e-3);
    s.setFrame(2);  // the host stores the knobs again
    EXPECT_NEAR(probe().prevFocalPx(), 35 * pxPerMm(), 1e-3);
}

TEST_F(CameraSession, KnobChangesReachTheCallbacksAndAnEmptyOneThrows) {
    ASSERT_TRUE(s.setKnob(node, "focal_length_mode", 1));
    ASSERT_TRUE(s.setKnob(node, "focal_length", 42));
    EXPECT_EQ(probe().modeChangedCalls(), 1);
    // Setting focal_length records one call to the focal-length callback; changing pixel_aspect
    // afterwards does not call the mode callback again.
    EXPECT_EQ(probe().focalChangedCalls(), (std::vector<std::pair<bool, bool>>{{true, false}}));
    ASSERT_TRUE(s.setKnob(node, "pixel_aspect", 1.5));
    EXPECT_EQ(probe().modeChangedCalls(), 1);

    // After the callbacks are dropped, the next focal change calls an empty std::function. It
    // throws std::bad_function_call, the host logs it under 'X', and setKnob returns false.
    probe().dropCallbacks();
    EXPECT_FALSE(s.setKnob(node, "focal_length", 43));
    EXPECT_NE(s.lastLog('X').find("bad_function_call"), std::string::npos) << s.lastLog('X');
}

TEST_F(CameraSession, TheVaryingModeKeysTheFocalLengthAtEveryKeyframe) {
    // The keyframe component runs after the camera input, which has made the knob animated by then.
    for (double t : {3.0, 8.0}) ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 0, t));
    s.setFrame(5);
    setMode(2);
    Knob* focal = knob("focal_length");
    ASSERT_EQ(focal->getNumKeys(), 2);
    EXPECT_EQ(focal->getKeyTime(0), 3);
    EXPECT_EQ(focal->getKeyTime(1), 8);
    EXPECT_NEAR(probe().customMm(8), 50, 1e-4) << "the camera's own focal length";
    // A keyframe added in the varying mode keys the focal length too; removing it unkeys it.
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 0, 5));
    EXPECT_TRUE(focal->is_key_at(5));
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 1, 3));
    EXPECT_FALSE(focal->is_key_at(3));
    // Adding 5 and removing 3 leaves keys at 5 and 8.
    EXPECT_EQ(focal->getNumKeys(), 2);
}

}  // namespace

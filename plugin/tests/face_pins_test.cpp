// The head builder's face pins as a user drags them: when the rigid pose alone is solved and when
// the head shape joins, which keyframes shape the head, the focal length, the buttons "unmorph" and
// "remove_pins", the rigidity knobs, and a fractional current time.

#include "likener_fixture.h"

namespace likener_test {
namespace {

// Each test starts from a new node at frame 1 whose geometry was centred by pressing center_geo,
// so every pin is dragged onto a head in the same starting place.
class LikenerPins : public LikenerSession {
protected:
    void SetUp() override {
        LikenerSession::SetUp();
        lk = makeLikener();
        ASSERT_NE(lk, nullptr);
        s.setFrame(1);
        ASSERT_TRUE(s.press(lk, "center_geo"));
    }
    // Puts landmark k as a pin on the given frame of the fixture's node; a landmark index counts
    // as one pin.
    void drag(std::size_t k, int frame) { dragLandmark(lk, k, frame); }

    Node* lk = nullptr;
};

// The threshold is the pin count at which the shape first leaves zero: four with up to three fixed
// axes, three with all rotations and tz fixed, two with all rotations plus tx and ty, one with all
// six. For the case of three rotations and tz, pins 1 and 2 must leave every shape argument zero
// and pin 3 must make one non-zero.
TEST_F(LikenerPins, TheShapeJoinsTheSolveFromThePinThresholdOfTheFixedAxes) {
    struct Case {
        std::vector<const char*> fixed;
        std::size_t threshold;
    };
    const std::vector<Case> cases = {
        {{}, 4},
        {{"global_fixed_rz"}, 4},
        {{"global_fixed_rz", "global_fixed_tz"}, 4},
        {{"global_fixed_rx", "global_fixed_ry", "global_fixed_rz"}, 4},
        {{"global_fixed_rx", "global_fixed_ry", "global_fixed_rz", "global_fixed_tz"}, 3},
        {{"global_fixed_rx", "global_fixed_ry", "global_fixed_rz", "global_fixed_tx", "global_fixed_ty"}, 2},
        {{"global_fixed_rx", "global_fixed_ry", "global_fixed_rz", "global_fixed_tx", "global_fixed_ty",
          "global_fixed_tz"},
         1},
    };
    for (const Case& c : cases) {
        // A new node for each case keeps the previous case's fixed axes and pins out of it; it is
        // deleted once the case ends.
        Node* node = makeLikener();
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(s.press(node, "center_geo"));
        for (const char* knob : c.fixed) ASSERT_TRUE(s.setKnob(node, knob, 1));
        // Landmark pins - 1 is added each round, so the loop checks each count below the threshold
        // and the threshold itself, but no count above it.
        for (std::size_t pins = 1; pins <= c.threshold; ++pins) {
            dragLandmark(node, pins - 1, 1);
            EXPECT_EQ(anyNonZero(shapeArgs(node)), pins >= c.threshold)
                << c.fixed.size() << " fixed, " << pins << " pins";
        }
        s.deleteNode(node);
    }
    // Counted once over all cases, so a single 'X' entry from any case fails the test.
    EXPECT_EQ(s.logCount('X'), 0u);
}

// Four fixed axes put the shape threshold at three, so the three pins below already solve the
// shape, yet the focal length at frame 1 must stay put until the fourth pin.
TEST_F(LikenerPins, TheFocalLengthIsEstimatedOnlyFromFourPins) {
    ASSERT_TRUE(s.setKnob(lk, "focal_length_mode", 1));
    for (const char* knob : {"global_fixed_rx", "global_fixed_ry", "global_fixed_rz", "global_fixed_tz"})
        ASSERT_TRUE(s.setKnob(lk, knob, 1));
    const double focal = s.knob(lk, "focal_length")->get_value_at(1);
    for (std::size_t k = 0; k < 3; ++k) drag(k, 1);
    EXPECT_TRUE(anyNonZero(shapeArgs(lk))) << "three pins with four fixed axes fit the shape";
    EXPECT_EQ(s.knob(lk, "focal_length")->get_value_at(1), focal);
    drag(3, 1);
    EXPECT_NE(s.knob(lk, "focal_length")->get_value_at(1), focal);
}

// Frames 1 and 3 get four pins each, frame 2 only two. Frame 3's pins solve frame 1 again, while
// frame 2's pose stays exactly as its own two pins left it, although frame 2 is still listed among
// the keyframes.
TEST_F(LikenerPins, KeyframesWithThreePinsShapeTheHeadTogether) {
    for (std::size_t k = 0; k < 4; ++k) drag(k, 1);
    s.setFrame(2);
    ASSERT_TRUE(s.press(lk, "center_geo"));
    for (std::size_t k = 0; k < 2; ++k) drag(k, 2);
    // Read before frame 3 gets any pins, so any later change to these values would come from frame
    // 3's solve.
    const glm::vec3 second = rotationAt(lk, 2), secondT = translationAt(lk, 2);
    const glm::vec3 first = rotationAt(lk, 1);
    s.setFrame(3);
    ASSERT_TRUE(s.press(lk, "center_geo"));
    for (std::size_t k = 0; k < 4; ++k) drag(k, 3);
    EXPECT_EQ(rotationAt(lk, 2), second) << "two pins at frame 2 leave it out";
    EXPECT_EQ(translationAt(lk, 2), secondT);
    EXPECT_NE(rotationAt(lk, 1), first) << "frame 1 is solved again with the shape";
    EXPECT_EQ(s.knobText(lk, "keyframes"), "1 2 3");
}

// remove_pins clears frame 2 only, leaves frame 1's four pins, adds exactly one undo step, and a
// single undo brings back both pins of frame 2.
TEST_F(LikenerPins, RemovePinsTakesTheCurrentFramesOnlyAsOneStep) {
    for (std::size_t k = 0; k < 4; ++k) drag(k, 1);
    s.setFrame(2);
    for (std::size_t k = 0; k < 2; ++k) drag(k, 2);
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.press(lk, "remove_pins"));
    EXPECT_EQ(pinsAt(lk, 2), 0u);
    EXPECT_EQ(pinsAt(lk, 1), 4u);
    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(pinsAt(lk, 2), 2u);
}

// Five pins give a non-zero shape at frame 1; frame 4 has no pins. Pressing unmorph there zeroes
// every shape argument, adds 4 to the keyframes, keeps frame 4's pose and costs one undo step.
TEST_F(LikenerPins, UnmorphMakesTheShapeNeutralAndKeysTheFrameWithoutMovingTheHead) {
    for (std::size_t k = 0; k < 5; ++k) drag(k, 1);
    ASSERT_TRUE(anyNonZero(shapeArgs(lk)));
    s.setFrame(4);
    const glm::vec3 rotation = rotationAt(lk, 4), translation = translationAt(lk, 4);
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.press(lk, "unmorph"));
    EXPECT_EQ(shapeArgs(lk), std::vector<double>(argsCount, 0.0));
    EXPECT_EQ(s.knobText(lk, "keyframes"), "1 4");
    EXPECT_EQ(rotationAt(lk, 4), rotation);
    EXPECT_EQ(translationAt(lk, 4), translation);
    EXPECT_EQ(s.undoSteps(), steps + 1);
}

// The knob starts disabled at 0.6, and a rigid-only fit with three pins leaves it there; only the
// fourth pin's shape fit sets it.
TEST_F(LikenerPins, AutoRigidityShowsOneThousandthOfTheHeadsSizeInPixels) {
    EXPECT_FALSE(s.knob(lk, "model_rigidity")->isEnabled());
    EXPECT_EQ(s.knob(lk, "model_rigidity")->get_value(), 0.6);
    for (std::size_t k = 0; k < 3; ++k) drag(k, 1);
    EXPECT_EQ(s.knob(lk, "model_rigidity")->get_value(), 0.6) << "a rigid fit leaves the rigidity";
    drag(3, 1);
    // The fit measured the head as it stood before its last step; the head hardly moves by then.
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    // The head's pixel bounds at frame 1 come from projecting each point through its object
    // matrix. For a head 400 px wide and 300 px tall the expected rigidity is 0.001 * 400 = 0.4,
    // checked within 2 percent.
    const DD::Image::GeometryList list = s.geometryAt(lk, 1);
    for (const auto& p : *list[0].point_list()) {
        const glm::vec2 q = pixel(cn::toGlm(list[0].matrix), glm::vec3(p.x, p.y, p.z));
        minX = std::min(minX, q.x), maxX = std::max(maxX, q.x), minY = std::min(minY, q.y), maxY = std::max(maxY, q.y);
    }
    const double expected = 0.001 * std::max(maxX - minX, maxY - minY);
    EXPECT_NEAR(s.knob(lk, "model_rigidity")->get_value(), expected, expected * 0.02);

    // Switched off, the slider takes over; a stiffer head gives a smaller shape.
    ASSERT_TRUE(s.setKnob(lk, "auto_rigidity", 0));
    // With auto_rigidity off the slider becomes editable, and its value drives the solve.
    EXPECT_TRUE(s.knob(lk, "model_rigidity")->isEnabled());
    const std::vector<double> soft = shapeArgs(lk);
    ASSERT_TRUE(s.setKnob(lk, "model_rigidity", 50));
    const std::vector<double> stiff = shapeArgs(lk);
    // Squared norms of the shape arguments: a larger rigidity must give a smaller norm.
    double softNorm = 0, stiffNorm = 0;
    for (std::size_t i = 0; i < argsCount; ++i) softNorm += soft[i] * soft[i], stiffNorm += stiff[i] * stiff[i];
    EXPECT_LT(stiffNorm, softNorm);
    // One undo takes back the slider change and its solve together, so the shape arguments equal
    // the soft ones exactly.
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(shapeArgs(lk), soft) << "the slider's solve is undone with it";
}

// At time 1.5 the fifth pin still lands on frame 1, taking it to five pins and changing the shape,
// while 1.5 is added to the keyframes without any log entry of kind 'X' or '!'.
TEST_F(LikenerPins, AFractionalCurrentTimeSolvesTheFramesPins) {
    for (std::size_t k = 0; k < 4; ++k) drag(k, 1);
    const std::vector<double> before = shapeArgs(lk);
    s.setFrame(1.5);
    drag(4, 1);
    EXPECT_EQ(s.logCount('X'), 0u);
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(pinsAt(lk, 1), 5u) << "the pin belongs to frame 1";
    EXPECT_NE(shapeArgs(lk), before);
    EXPECT_EQ(s.knobText(lk, "keyframes"), "1 1.5");
}

}  // namespace
}  // namespace likener_test

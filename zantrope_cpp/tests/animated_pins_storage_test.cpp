/*
 * Tests AnimatedPinsStorage, which keeps each pin with per-frame keys and a set of keyed pin
 * indices for each keyframe. Each key holds an optional image position and an enabled flag. A
 * projector callback gives the image point wherever a pin holds no position, so reads at unkeyed
 * frames never interpolate between keys. Tests build small stores through addPin, movePin,
 * pinEnable and springPinsBack. They then check literal archive texts, round trips, the older pin
 * layout and damaged input, and they confirm after each change that isValidState still holds.
 */
#include "zantrope_cpp/detail/animated_pins_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/function.hpp>

#include "support/pin_fixtures.h"

namespace {

using zp::Pin;
using zp::SurfacePoint;
using zp::detail::AnimatedPinsStorage;
using zp::testing::examplePin;
using zp::testing::exampleSurfacePoint;
using zp::testing::surfacePoint;

// The exact text of a store with no pins. The reader table and removePins both compare against it.
const char EMPTY_TEXT[] = "22 serialization::archive 10 0 1 0 0 0 1 0 0 0 0\n";
// The exact text written by a store holding examplePin() keyed at frame 5. The reader table edits
// its tail to build damaged variants.
const char FRAME_5_TEXT[] =
    "22 serialization::archive 10 0 1 0 0 1 1 0 1 0 0 0 0 0.25 0.25 0.5 0 0 10 11 12 0 0 1 0 0 0 5 0 0 0 0 1 0 0 "
    "320 240 1 0 0 1 0 0 0 5 1 0 0\n";

// A stand-in for the model's projection at one frame: each surface point lands at a spot of its own.
glm::vec2 project(const SurfacePoint& sp) {
    // Distinct surface points land on distinct spots because x grows with the first point index
    // and y with the first barycentric weight. For example, a point with index 3 and weight 1
    // lands at (103, 60).
    return {100.0f + float(sp.pointIdx[0]), 50.0f + sp.barycentric[0] * 10.0f};
}

// Pin 0 is keyed at frames 1 and 2, and pins 1 and 2 at frame 2 only, with pin 2 disabled there.
// Later tests depend on this layout, for example removing pin 0 empties frame 1.
AnimatedPinsStorage threePins() {
    AnimatedPinsStorage store;
    store.addPin(1, Pin({1, 1}, surfacePoint(1, 0, 0, 0, 1, 2), true));
    store.addPin(2, Pin({2, 2}, surfacePoint(1, 0, 0, 3, 4, 5), true));
    store.addPin(2, Pin({3, 3}, surfacePoint(1, 0, 0, 6, 7, 8), false));
    // Gives pin 0 a position at frame 2 as well, so frame 2's set names all three pins.
    store.movePin(2, 0, {4, 4});
    return store;
}

TEST(AnimatedPinsStorage, EmptyAndFrame5Texts) {
    AnimatedPinsStorage store;
    EXPECT_EQ(store.serialize(), EMPTY_TEXT);
    // With no pins, every pin is disabled at any frame.
    EXPECT_TRUE(store.allPinsDisabled(3));
    EXPECT_TRUE(store.keyframes().empty());

    store.addPin(5, examplePin());
    EXPECT_EQ(store.serialize(), FRAME_5_TEXT);

    AnimatedPinsStorage read;
    ASSERT_TRUE(read.deserialize(FRAME_5_TEXT));
    EXPECT_EQ(read.keyframes(), (std::vector<int>{5}));
    EXPECT_TRUE(zp::testing::samePin(read.pin(5, 0, project), examplePin()));
    // Reading replaces the store's content, so this second read must clear both the pins and the
    // keyframes.
    ASSERT_TRUE(read.deserialize(EMPTY_TEXT));
    EXPECT_EQ(read.pinsCount(), 0u);
    EXPECT_EQ(read.keyframesCount(), 0u);
}

TEST(AnimatedPinsStorage, WriteReadWriteIsIdentical) {
    AnimatedPinsStorage store = threePins();
    // Adds a fourth pin with no keys. Disabling it at 7 and springing back at 1 then leaves keys
    // without a position in the text before the round trip.
    store.addPinNoKeyframes(surfacePoint(0.5f, 0.5f, 0, 9, 10, 11));
    store.pinEnable(7, 3, false);
    store.springPinsBack(1);
    const std::string text = store.serialize();

    AnimatedPinsStorage read;
    ASSERT_TRUE(read.deserialize(text));
    EXPECT_TRUE(read.isValidState());
    EXPECT_EQ(read.serialize(), text);
}

TEST(AnimatedPinsStorage, PinsWithoutPositionFollowTheProjection) {
    AnimatedPinsStorage store;
    store.addPinNoKeyframes(exampleSurfacePoint());
    EXPECT_EQ(store.keyframesCount(), 0u);
    // A pin without keys reads the same at every frame, negative frames included, and it is
    // enabled.
    for (int frame : {-3, 0, 40}) {
        const Pin pin = store.pin(frame, 0, project);
        EXPECT_EQ(pin.imgPos(), project(exampleSurfacePoint()));
        EXPECT_TRUE(pin.enabled());
    }

    // Disabling keys the pin without a position: it stays at its projection, disabled there only.
    store.pinEnable(8, 0, false);
    EXPECT_EQ(store.keyframes(), (std::vector<int>{8}));
    EXPECT_EQ(store.getImgPoint(0, 8, project), project(exampleSurfacePoint()));
    EXPECT_TRUE(store.allPinsDisabled(8));
    // Frame 9 has no key for the pin, so the pin is enabled there.
    EXPECT_FALSE(store.allPinsDisabled(9));

    // Moving keeps the flag of that frame.
    store.movePin(8, 0, {7, 7});
    EXPECT_EQ(store.getImgPoint(0, 8, project), glm::vec2(7, 7));
    EXPECT_FALSE(store.pin(8, 0, project).enabled());
    EXPECT_EQ(store.getImgPoint(0, 9, project), project(exampleSurfacePoint()));  // never interpolated
    EXPECT_TRUE(store.isValidState());
}

TEST(AnimatedPinsStorage, SpringPinsBackKeepsFlagsAndKeyframes) {
    AnimatedPinsStorage store = threePins();
    // Springing back drops the positions at frame 2 but keeps each key. Frame 2 therefore stays a
    // keyframe and pin 2 stays disabled.
    store.springPinsBack(2);
    EXPECT_EQ(store.keyframes(), (std::vector<int>{1, 2}));
    for (std::size_t i = 0; i < 3; ++i) {
        const Pin pin = store.pin(2, i, project);
        EXPECT_EQ(pin.imgPos(), project(pin.surfacePoint())) << i;
    }
    EXPECT_FALSE(store.pin(2, 2, project).enabled());
    EXPECT_EQ(store.getImgPoint(0, 1, project), glm::vec2(1, 1));  // other frames untouched
    EXPECT_TRUE(store.isValidState());
}

TEST(AnimatedPinsStorage, FixateTwiceEqualsOnce) {
    AnimatedPinsStorage store = threePins();
    int calls = 0;
    // Counts projector calls, which shows that fixate projects only the pins lacking a position at
    // the frame.
    const AnimatedPinsStorage::Projector counting = [&calls](const SurfacePoint& sp) {
        ++calls;
        return project(sp);
    };
    store.fixate(1, counting);
    EXPECT_EQ(calls, 2);  // pin 0 already holds a position at frame 1
    EXPECT_EQ(store.getImgPoint(0, 1, counting), glm::vec2(1, 1));
    const std::string once = store.serialize();
    // After the first fixate every pin holds a position at frame 1, so the second call neither
    // changes the text nor calls the projector.
    store.fixate(1, counting);
    EXPECT_EQ(store.serialize(), once);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(store.isValidState());

    AnimatedPinsStorage empty;
    // With no pins, the empty projector is never called and no keyframe appears.
    empty.fixate(1, AnimatedPinsStorage::Projector());
    EXPECT_EQ(empty.keyframesCount(), 0u);
}

TEST(AnimatedPinsStorage, EmptyProjectorThrowsAndLeavesAValidStore) {
    AnimatedPinsStorage store = threePins();
    // At frame 9 no pin holds a position, so fixate must call the empty projector. The store must
    // still be consistent after the throw.
    EXPECT_THROW(store.fixate(9, AnimatedPinsStorage::Projector()), boost::bad_function_call);
    EXPECT_TRUE(store.isValidState());
    EXPECT_THROW(store.getImgPoint(0, 9, AnimatedPinsStorage::Projector()), boost::bad_function_call);
}

TEST(AnimatedPinsStorage, RemovingAPinRenumbersTheKeyframeSets) {
    AnimatedPinsStorage store = threePins();
    store.removePin(0);
    EXPECT_EQ(store.keyframes(), (std::vector<int>{2}));  // frame 1 was keyed by pin 0 alone
    EXPECT_EQ(store.keyframeSets().at(2), (std::set<std::size_t>{0, 1}));
    EXPECT_EQ(store.pin(2, 0, project).imgPos(), glm::vec2(2, 2));
    EXPECT_TRUE(store.isValidState());

    store.removePins();
    EXPECT_EQ(store.pinsCount(), 0u);
    EXPECT_EQ(store.serialize(), EMPTY_TEXT);
}

TEST(AnimatedPinsStorage, LegacyPinLayoutReads) {
    // Pins of class version 0: one position per frame, one enabled flag for the whole pin.
    const char legacy[] =
        "22 serialization::archive 10 0 1 0 0 2 0 0 0 0 0 0 0 0.25 0.25 0.5 0 0 10 11 12 0 0 2 0 0 0 3 0 0 1 2 "
        "7 3 4 0 0.5 0.5 0 1 2 3 0 0 1 0 0 2 0 0 0 3 1 0 0 7 1 0 0\n";
    AnimatedPinsStorage store;
    ASSERT_TRUE(store.deserialize(legacy));
    ASSERT_EQ(store.pinsCount(), 2u);
    // pins() exposes each pin's per-frame keys directly, so the test can check what the legacy
    // reader produced.
    const auto& frames = store.pins()[0].frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(*frames.at(3).imgPos(), glm::vec2(1, 2));
    EXPECT_EQ(*frames.at(7).imgPos(), glm::vec2(3, 4));
    // The old pin-wide flag is copied onto each of the pin's frames.
    EXPECT_FALSE(frames.at(3).enabled());
    EXPECT_FALSE(frames.at(7).enabled());
    EXPECT_TRUE(store.pins()[1].frames().empty());  // an empty map drops the flag
    // Without keys, the pin falls back to enabled.
    EXPECT_TRUE(store.pin(3, 1, project).enabled());
    EXPECT_EQ(store.keyframes(), (std::vector<int>{3, 7}));

    // Written again in today's layout, which reads back to the same text.
    const std::string today = store.serialize();
    AnimatedPinsStorage again;
    ASSERT_TRUE(again.deserialize(today));
    EXPECT_EQ(again.serialize(), today);
}

TEST(AnimatedPinsStorage, ReaderTable) {
    const std::string good = threePins().serialize();
    // firstPinOnly is the store that a read cut inside the second pin is expected to leave: the
    // first pin with both of its keys.
    AnimatedPinsStorage firstPinOnly;
    firstPinOnly.addPin(1, Pin({1, 1}, surfacePoint(1, 0, 0, 0, 1, 2), true));
    firstPinOnly.movePin(2, 0, {4, 4});
    // previous is the content each case starts from. A header the reader rejects must leave it
    // exactly as it was.
    AnimatedPinsStorage previous;
    previous.addPin(40, examplePin());

    const std::string frame5 = FRAME_5_TEXT;
    // The same store with its keyframe set naming a pin it does not have.
    std::string strayIndex = frame5;
    // Overwrites the character just before the final line feed, which is the last index of the
    // last keyframe set.
    strayIndex.replace(strayIndex.size() - 2, 1, "3");
    // A duplicate index in a set is stored once.
    std::string duplicateIndex = frame5.substr(0, frame5.size() - 6) + "2 0 0 0\n";

    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string expected;
    };
    // Failed reads differ in what they leave behind. A bad header keeps previous, a cut keeps what
    // was read before it, and a stray index keeps the read store without that index. Duplicates
    // and a missing final line feed still read successfully.
    const std::vector<Case> cases = {
        {"store version 0", "22 serialization::archive 10 0 0 0 0 0 1 0 0 0 0\n", false, previous.serialize()},
        {"empty text", "", false, previous.serialize()},
        {"other signature", "22 serialization::ARCHIVE 10 0 1 0 0 0 1 0 0 0 0\n", false, previous.serialize()},
        {"cut in the second pin", good.substr(0, good.find(" 3 4 5") + 4), false, firstPinOnly.serialize()},
        {"cut in the keyframe sets", good.substr(0, good.size() - 4), false, threePins().serialize()},
        {"keyframe set naming a missing pin", strayIndex, false, FRAME_5_TEXT},
        {"duplicate index", duplicateIndex, true, FRAME_5_TEXT},
        {"no final line feed", frame5.substr(0, frame5.size() - 1), true, FRAME_5_TEXT},
    };
    for (const Case& c : cases) {
        // Starting each case from a copy of previous shows what a failed read leaves in a store
        // that already held content.
        AnimatedPinsStorage store = previous;
        EXPECT_EQ(store.deserialize(c.text), c.ok) << c.name;
        EXPECT_TRUE(store.isValidState()) << c.name;
        EXPECT_EQ(store.serialize(), c.expected) << c.name;
    }
}

}  // namespace

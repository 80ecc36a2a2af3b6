/*
 * Tests PinsStorage, which holds pins per frame with frames listed in ascending order and pins in
 * insertion order. It also tests its archive text: a header with a 22-character signature and
 * library version, a store version, then frames with their pins. Once a header is accepted, a read
 * replaces the whole store and keeps only the entries it read completely.
 */
#include "zantrope_cpp/detail/pins_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pin_fixtures.h"

namespace {

using zp::Pin;
using zp::detail::PinsStorage;
using zp::testing::examplePin;
using zp::testing::samePin;
using zp::testing::surfacePoint;

// The 1 after "10 0" is the store version. The reader refuses 0 and accepts higher values such as
// 7.
const char EMPTY_TEXT[] = "22 serialization::archive 10 0 1 0 0 0 0\n";
const char ONE_PIN_TEXT[] =
    "22 serialization::archive 10 0 1 0 0 1 0 0 0 12 0 0 1 0 0 0 0 0 320 240 0 0 0 0 0.25 0.25 0.5 0 0 10 11 12 1\n";

Pin secondPin() { return Pin({1.5f, -2.0f}, surfacePoint(1.0f / 3.0f, 0.5f, 1e-5f, 1, 2, 3), false); }

TEST(PinsStorage, EmptyStoreText) {
    PinsStorage store;
    EXPECT_EQ(store.serialize(), EMPTY_TEXT);

    PinsStorage read;
    read.addPin(3, examplePin());
    ASSERT_TRUE(read.deserialize(EMPTY_TEXT));
    EXPECT_EQ(read.keyframesCount(), 0u);
    EXPECT_TRUE(read.keyframes().empty());
}

// A second pin in the same frame adds only its own fields. Floats are written with 8 significant
// digits, so 1/3 and 1e-5 appear as 0.33333334 and 9.9999997e-06.
TEST(PinsStorage, GoldenTextsAddOnlyTheValuesOfLaterObjects) {
    PinsStorage store;
    store.addPin(12, examplePin());
    EXPECT_EQ(store.serialize(), ONE_PIN_TEXT);

    store.addPin(12, secondPin());
    EXPECT_EQ(store.serialize(),
              "22 serialization::archive 10 0 1 0 0 1 0 0 0 12 0 0 2 0 0 0 0 0 320 240 0 0 0 0 0.25 0.25 0.5 0 0 10 "
              "11 12 1 1.5 -2 0.33333334 0.5 9.9999997e-06 1 2 3 0\n");

    // A frame emptied of its pins stays a keyframe; the class information of a pin then stands before
    // the first pin of a later frame.
    PinsStorage withEmptyFrame;
    withEmptyFrame.addPin(3, secondPin());
    // Frame 3 keeps an entry with zero pins. That is why class information moves to the first pin
    // of frame 12.
    withEmptyFrame.removePin(3, 0);
    withEmptyFrame.addPin(12, examplePin());
    EXPECT_EQ(withEmptyFrame.keyframes(), (std::vector<int>{3, 12}));
    EXPECT_EQ(withEmptyFrame.serialize(),
              "22 serialization::archive 10 0 1 0 0 2 0 0 0 3 0 0 0 0 12 1 0 0 0 0 0 320 240 0 0 0 0 0.25 0.25 0.5 0 "
              "0 10 11 12 1\n");
    withEmptyFrame.removePins(3);
    // removePins drops frame 3 entirely, so the text equals the single-pin golden text.
    EXPECT_EQ(withEmptyFrame.serialize(), ONE_PIN_TEXT);
}

TEST(PinsStorage, OperationsKeepFramesAndOrder) {
    PinsStorage store;
    EXPECT_EQ(store.pinsCount(7), 0u);
    EXPECT_EQ(store.keyframesCount(), 0u);  // asking creates no entry
    store.removePins(7);

    store.addPin(20, examplePin());
    // Added in the order 20, 5, yet listed as 5, 20.
    store.addPin(5, secondPin());
    store.addPin(20, secondPin());
    EXPECT_EQ(store.keyframes(), (std::vector<int>{5, 20}));

    store.movePin(5, 0, {9.0f, 8.0f});  // disabled before: a moved pin is always enabled
    EXPECT_TRUE(samePin(store.pin(5, 0), Pin({9.0f, 8.0f}, secondPin().surfacePoint(), true)));
    store.pinEnable(20, 0, false);
    EXPECT_FALSE(store.pin(20, 0).enabled());

    // Removing index 0 shifts the later pin down, so secondPin is now at index 0.
    store.removePin(20, 0);
    ASSERT_EQ(store.pinsCount(20), 1u);
    EXPECT_TRUE(samePin(store.pin(20, 0), secondPin()));

    // The copy keeps its own frames, so removing frame 20 afterwards leaves the copy's pin in
    // place.
    const PinsStorage copy = store;
    store.removePins(20);
    EXPECT_EQ(copy.pinsCount(20), 1u);
    EXPECT_EQ(store.keyframes(), (std::vector<int>{5}));
}

TEST(PinsStorage, WrittenTextReadsBackTokenForToken) {
    PinsStorage store;
    store.addPin(-4, secondPin());
    store.addPin(1000000, examplePin());
    // A negative frame and a 4000000000 index that still fits in 32 bits must both read back
    // unchanged.
    store.addPin(1000000, Pin({1919.75f, 0.125f}, surfacePoint(0.2f, 0.3f, 0.5f, 4000000000u, 0, 1), true));
    const std::string text = store.serialize();

    PinsStorage read;
    ASSERT_TRUE(read.deserialize(text));
    EXPECT_EQ(read.serialize(), text);
    EXPECT_TRUE(samePin(read.pin(1000000, 1), store.pin(1000000, 1)));
}

TEST(PinsStorage, ReaderTable) {
    PinsStorage twoFrames;
    twoFrames.addPin(12, examplePin());
    twoFrames.addPin(20, secondPin());
    twoFrames.addPin(20, examplePin());
    const std::string twoFramesText = twoFrames.serialize();

    PinsStorage firstFrameOnly;
    firstFrameOnly.addPin(12, examplePin());

    PinsStorage previous;
    previous.addPin(99, secondPin());

    std::string lineBreaks = ONE_PIN_TEXT;
    for (char& c : lineBreaks) {
        c = c == ' ' ? '\n' : c;
    }
    const std::string oneText = ONE_PIN_TEXT;
    // Cut inside the weights of the second pin of frame 20.
    const std::string cutMidPin = twoFramesText.substr(0, twoFramesText.find("0.33333334") + 5);

    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string expected;  // the store's text after the read
    };
    // Header errors leave the previous store untouched. "serialization::archive" is exactly 22
    // characters, so a second space breaks the length check. Errors past the header clear the
    // store and keep only whole frames. A flag must be exactly 0 or 1, stricter than the Pin
    // stream reader. Line breaks work as separators, trailing text is ignored, a repeated frame
    // keeps its first entry, and library version 3 texts omit item version fields.
    const std::vector<Case> cases = {
        {"store version 0", "22 serialization::archive 10 0 0 0 0 0 0\n", false, previous.serialize()},
        {"empty text", "", false, previous.serialize()},
        {"other signature", "22 serialization::archivX 10 0 1 0 0 0 0\n", false, previous.serialize()},
        {"newer library", "22 serialization::archive 11 0 1 0 0 0 0\n", false, previous.serialize()},
        {"two spaces after the length", "22  serialization::archive 10 0 1 0 0 0 0\n", false, previous.serialize()},
        {"cut mid-pin keeps whole entries", cutMidPin, false, firstFrameOnly.serialize()},
        {"cut before the last flag", oneText.substr(0, oneText.size() - 3), false, EMPTY_TEXT},
        {"flag other than 0 or 1", oneText.substr(0, oneText.size() - 2) + "2\n", false, EMPTY_TEXT},
        {"tracked class", "22 serialization::archive 10 0 1 1 0 0 0\n", false, previous.serialize()},
        {"no final line feed", oneText.substr(0, oneText.size() - 1), true, ONE_PIN_TEXT},
        {"line breaks for spaces", lineBreaks, true, ONE_PIN_TEXT},
        {"trailing text ignored", oneText + "garbage", true, ONE_PIN_TEXT},
        {"newer store version", "22 serialization::archive 10 0 7 0 0 0 0\n", true, EMPTY_TEXT},
        {"duplicate frame keeps the first",
         "22 serialization::archive 10 0 1 0 0 2 0 0 0 12 0 0 1 0 0 0 0 0 320 240 0 0 0 0 0.25 0.25 0.5 0 0 10 "
         "11 12 1 12 1 0 1 2 0.5 0.5 0 4 5 6 0\n",
         true, ONE_PIN_TEXT},
        {"library version 3 has no item versions",
         "22 serialization::archive 3 0 1 0 0 1 0 0 12 0 0 1 0 0 0 0 320 240 0 0 0 0 0.25 0.25 0.5 0 0 10 11 12 1",
         true, ONE_PIN_TEXT},
    };
    for (const Case& c : cases) {
        // Each case starts from a copy holding one pin at frame 99, so any change the read makes
        // shows in the resulting text.
        PinsStorage store = previous;
        EXPECT_EQ(store.deserialize(c.text), c.ok) << c.name;
        EXPECT_EQ(store.serialize(), c.expected) << c.name;
    }

    PinsStorage store;
    ASSERT_TRUE(store.deserialize(twoFramesText.c_str()));
    ASSERT_TRUE(store.deserialize(ONE_PIN_TEXT));  // a second read replaces the first
    EXPECT_EQ(store.serialize(), ONE_PIN_TEXT);
    // A null pointer is refused.
    EXPECT_FALSE(store.deserialize(static_cast<const char*>(nullptr)));
}

}  // namespace

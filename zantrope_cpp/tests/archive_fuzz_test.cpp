// Damaged texts, as a hand-edited or truncated script gives them: every reader must fail cleanly or
// read a store whose own text reads back to itself, and the animated store must stay consistent.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/pin_fixtures.h"
#include "zantrope_cpp/detail/animated_pins_storage.h"
#include "zantrope_cpp/detail/pins_storage.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace {

using zp::Pin;
using zp::testing::surfacePoint;

// Number of damaged variants tried for each source text.
constexpr int MUTATIONS_PER_TEXT = 1500;

// Kind 0 truncates to a random length below the full size, so it always shortens the text. Kind 1
// overwrites one to three characters with characters from REPLACEMENTS, and kind 2 overwrites them
// with arbitrary bytes.
std::string mutate(const std::string& text, std::mt19937& rng) {
    static const char REPLACEMENTS[] = "0123456789 -.eE+xnaAF\n\t{}";
    std::string result = text;
    const int kind = std::uniform_int_distribution<int>(0, 2)(rng);
    const auto position = [&] { return std::uniform_int_distribution<std::size_t>(0, result.size() - 1)(rng); };
    if (kind == 0) {
        result.resize(position());
    } else {
        const int flips = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int i = 0; i < flips && !result.empty(); ++i) {
            char replacement = kind == 1 ? REPLACEMENTS[rng() % (sizeof(REPLACEMENTS) - 1)]
                                         : static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
            result[position()] = replacement;
        }
    }
    return result;
}

// A successful read must write a text that reads back and rewrites to itself exactly.
template <class Store>
void expectStableText(const Store& store) {
    const std::string text = store.serialize();
    Store again;
    ASSERT_TRUE(again.deserialize(text)) << text;
    EXPECT_EQ(again.serialize(), text);
}

TEST(ArchiveFuzz, PinStoresSurviveTruncationsAndFlippedBytes) {
    zp::detail::PinsStorage pins;
    zp::detail::AnimatedPinsStorage animated;
    for (int i = 0; i < 4; ++i) {
        // Alternating enabled flags, fractional coordinates and distinct surface points make every
        // field of the text carry a non-trivial value.
        const Pin pin({10.5f * i, 1920.0f - i}, surfacePoint(0.2f, 0.3f, 0.5f, i, i + 1, i + 2), i % 2 == 0);
        pins.addPin(i % 3, pin);
        animated.addPin(i, pin);
        animated.movePin(7, i, {float(i), 0.125f});
    }
    animated.pinEnable(9, 2, false);
    const std::string pinsText = pins.serialize();
    const std::string animatedText = animated.serialize();

    std::mt19937 rng(20261213);
    for (int i = 0; i < MUTATIONS_PER_TEXT; ++i) {
        const std::string damagedPins = mutate(pinsText, rng);
        // Each read goes into a copy of the filled store. The animated store must stay consistent
        // even when the read fails, while PinsStorage is only checked after a successful read.
        zp::detail::PinsStorage readPins = pins;
        if (readPins.deserialize(damagedPins)) {
            expectStableText(readPins);
        }

        const std::string damagedAnimated = mutate(animatedText, rng);
        zp::detail::AnimatedPinsStorage readAnimated = animated;
        const bool ok = readAnimated.deserialize(damagedAnimated);
        ASSERT_TRUE(readAnimated.isValidState()) << damagedAnimated;
        if (ok) {
            expectStableText(readAnimated);
        }
    }
}

TEST(ArchiveFuzz, ModelArgumentReadersSurviveTruncationsAndFlippedBytes) {
    mw::tm::ModelArgsAnimatedStorage store(3, 4);
    store.setModelArgsAt(0.0, {0.1, -2.0, 3e10});
    store.setModelArgsAt(17.5, {1.0, 2.0, 3.0});
    // The store's own text plus two hand-built texts with other headers, each followed by a
    // serialized vector.
    const std::string texts[] = {store.serialize(),
                                 "lk100 24 " + mw::tm::ModelArgsAnimatedStorage::serialize({1, 2, 3}),
                                 "mw101 4 " + mw::tm::ModelArgsAnimatedStorage::serialize({1, 2, 3})};
    const std::string vectorHex = mw::tm::ModelArgsAnimatedStorage::serialize({0.5, 0.25, 4.0});

    std::mt19937 rng(7);
    for (const std::string& text : texts) {
        for (int i = 0; i < MUTATIONS_PER_TEXT; ++i) {
            mw::tm::ModelArgsAnimatedStorage read(3, 4);
            if (read.deserialize(mutate(text, rng))) {
                // A store built with (0, 0) must still read whatever text a successful read writes
                // back.
                mw::tm::ModelArgsAnimatedStorage again(0, 0);
                ASSERT_TRUE(again.deserialize(read.serialize()));
                EXPECT_EQ(again.serialize(), read.serialize());
                // A damaged text must not yield more than 65536 arguments at frame 5.
                EXPECT_LE(read.modelArgsAt(5.0).size(), 1u << 16);
            }
            std::vector<double> out(3, 0.0);
            // The static vector reader must leave the output at its original length of 3, whether
            // or not the damaged text reads.
            mw::tm::ModelArgsAnimatedStorage::deserialize(mutate(vectorHex, rng), out);
            EXPECT_EQ(out.size(), 3u);
        }
    }
}

}  // namespace

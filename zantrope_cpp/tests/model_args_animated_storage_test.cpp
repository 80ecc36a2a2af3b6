/*
 * Tests ModelArgsAnimatedStorage, which keeps argument vectors keyed by frame, blends linearly
 * between keys and clamps outside them. Its text form is a version, an argument count, then pairs
 * of frame and hex-encoded vector. The reader also accepts texts that begin with the prefixes
 * "mw101" and "lk100", giving them version 1 and fixed counts. Static serialize and deserialize
 * handle a single vector in the same hex form.
 */
#include "zantrope_cpp/model_args_animated_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mw::tm::ModelArgsAnimatedStorage;

// Scrambled little-endian doubles, as saved scripts hold them.
const char HEX_1_MINUS_2_5[] = "72746E5A2949620A7400046343312127";  // {1.0, -2.5}
const char HEX_0_25[] = "72746E5A2949420A";                         // {0.25}
const char HEX_0_5_3[] = "72746E5A2949720A7400046343312DA7";        // {0.5, 3.0}

// Compares the bit patterns, so -0.0 differs from 0.0 and NaN payloads are compared, which == on
// doubles cannot do.
std::uint64_t bits(double value) {
    std::uint64_t result;
    std::memcpy(&result, &value, sizeof(result));
    return result;
}

TEST(ModelArgsAnimatedStorage, BlendTable) {
    ModelArgsAnimatedStorage store(1, 4);
    // With no keys, every frame yields zeros of the declared count. setKeyAt then stores that
    // value as a key.
    EXPECT_EQ(store.modelArgsAt(3.0), std::vector<double>{0.0});
    store.setKeyAt(5.0);  // freezes the zeros
    EXPECT_TRUE(store.isKeyAt(5.0));
    EXPECT_EQ(store.modelArgsAt(5.0), std::vector<double>{0.0});
    store.clear();

    store.setModelArgsAt(10.0, {0.0});
    store.setModelArgsAt(20.0, {1.0});
    struct Case {
        double frame, value;
    };
    // Between key 10 (0) and key 20 (1), frame 15 gives 0.5 and frame 12 gives 0.2. Frames before
    // the first key or after the last take that key's value.
    const Case cases[] = {{15.0, 0.5}, {12.0, 0.2}, {5.0, 0.0}, {25.0, 1.0}, {10.0, 0.0}, {20.0, 1.0}};
    for (const Case& c : cases) {
        EXPECT_EQ(store.modelArgsAt(c.frame), std::vector<double>{c.value}) << c.frame;
    }
    // A key lookup needs the exact frame, so 10.0000001 is not a key.
    EXPECT_FALSE(store.isKeyAt(10.0000001));
    store.setKeyAt(12.0);
    EXPECT_EQ(store.keyFrames(), (std::vector<double>{10.0, 12.0, 20.0}));
    store.removeKeyAt(12.0);
    // Removing frame 13, which holds no key, changes nothing.
    store.removeKeyAt(13.0);
    EXPECT_EQ(store.keyFrames(), (std::vector<double>{10.0, 20.0}));

    // Keys of different lengths blend over what both have.
    store.setModelArgsAt(20.0, {1.0, 7.0});
    // The first value blends to 0.5. The second exists only in the longer key, so it is taken as
    // 7.0. The declared count stays 1 even though key 20 now holds two values.
    EXPECT_EQ(store.modelArgsAt(15.0), (std::vector<double>{0.5, 7.0}));
    EXPECT_EQ(store.argsCount(), 1u);
}

TEST(ModelArgsAnimatedStorage, GoldenText) {
    ModelArgsAnimatedStorage store(2, 4);
    // An empty store writes only its version and its count.
    EXPECT_EQ(store.serialize(), "4 2");
    store.setModelArgsAt(12.0, {1.0, -2.5});
    store.setModelArgsAt(2.0 / 3.0, {1.0, -2.5});
    EXPECT_EQ(store.serialize(),
              std::string("4 2 0.66666666666666662966 ") + HEX_1_MINUS_2_5 + " 12 " + HEX_1_MINUS_2_5);
    std::ostringstream braced;
    store.serialize(braced, true);
    // The braced form is the plain text wrapped in "{" and "}".
    EXPECT_EQ(braced.str(), "{" + store.serialize() + "}");
    EXPECT_EQ(ModelArgsAnimatedStorage::serialize({0.25}), HEX_0_25);
}

TEST(ModelArgsAnimatedStorage, RoundTripIsBitExact) {
    const std::vector<double> awkward = {
        -0.0,      std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
        1.0 / 3.0, -std::numeric_limits<double>::infinity(),  std::nan("0x5a5")};
    // The frames include a tiny 1e-300 and 1e15 + 0.5, and the values include -0, a denormal, the
    // largest double, minus infinity and a NaN with a payload. Every one of them must survive the
    // text unchanged.
    const double frames[] = {0.0, 1.0 / 3.0, -7.25, 1e-300, 123456.789012345678, 1e15 + 0.5};
    ModelArgsAnimatedStorage store(awkward.size(), 3);
    for (double frame : frames) {
        std::vector<double> args = awkward;
        // Makes each key's vector different, so a mix-up between keys shows.
        args[3] += frame;
        store.setModelArgsAt(frame, args);
    }
    // Starts from count 1 and version 1, so the expectations below prove that both come from the
    // text.
    ModelArgsAnimatedStorage read(1, 1);
    ASSERT_TRUE(read.deserialize(store.serialize()));
    EXPECT_EQ(read.argsCount(), awkward.size());
    EXPECT_EQ(read.version(), 3);
    ASSERT_EQ(read.keyFrames(), store.keyFrames());
    for (double frame : frames) {
        const std::vector<double> a = store.modelArgsAt(frame), b = read.modelArgsAt(frame);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(bits(a[i]), bits(b[i])) << frame << " " << i;
        }
    }
    EXPECT_EQ(read.serialize(), store.serialize());
}

TEST(ModelArgsAnimatedStorage, ReaderTable) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        int version;
        std::size_t argsCount;
        std::vector<double> keyFrames;
        std::vector<double> argsAt0;  // the vector in force at frame 0
    };
    const std::string hex1 = HEX_1_MINUS_2_5;
    const std::string hex2 = HEX_0_5_3;
    const std::vector<double> zeros(2, 0.0);  // the count of the store before the read
    // A successful read takes version and count from the text and replaces all keys. Frame or
    // vector errors stop at the first unreadable frame or a cut record and keep the records
    // already read. Bad hex or a partial value refuses the whole text. A refusal keeps the earlier
    // version and count but leaves no keys. "lk100 24" asks for 24 bytes, which is 48 hex digits,
    // but hex2 holds 32. 12 bytes is not a whole number of 8-byte doubles.
    const std::vector<Case> cases = {
        {"empty text", "", true, 9, 2, {}, zeros},
        {"version alone", "5", true, 5, 2, {}, zeros},
        {"version and count", "5 7", true, 5, 7, {}, std::vector<double>(7, 0.0)},
        {"current records", "4 2 0 " + hex1 + " 3.5 " + hex2, true, 4, 2, {0.0, 3.5}, {1.0, -2.5}},
        {"lower-case hex", "4 2 -1 72746e5a2949620a7400046343312127", true, 4, 2, {-1.0}, {1.0, -2.5}},
        {"same frame twice keeps the first", "4 2 0 " + hex1 + " 0 " + hex2, true, 4, 2, {0.0}, {1.0, -2.5}},
        {"legacy expressions", "mw101 3 " + std::string(HEX_0_25) + " 7.5 " + hex2, true, 1, 18, {3.0, 7.5}, {0.25}},
        {"legacy shape", "lk100 16 " + hex2 + " 16 " + hex1, true, 1, 115, {0.0}, {0.5, 3.0}},
        {"record cut after its frame", "4 2 0 " + hex1 + " 8", true, 4, 2, {0.0}, {1.0, -2.5}},
        {"unreadable frame ends the records", "4 2 0 " + hex1 + " x " + hex2, true, 4, 2, {0.0}, {1.0, -2.5}},
        {"word that is no version", "abc 2", false, 9, 2, {}, zeros},
        {"text still in braces", "{4 2}", false, 9, 2, {}, zeros},
        {"malformed count", "4 2x", false, 9, 2, {}, zeros},
        {"absurd count", "4 99999999999", false, 9, 2, {}, zeros},
        {"non-hex digit", "4 2 0 " + hex1 + " 1 " + hex2.substr(0, 31) + "G", false, 9, 2, {}, zeros},
        {"odd digit count", "4 2 0 " + hex1.substr(0, 31), false, 9, 2, {}, zeros},
        {"partial value", "4 2 0 " + hex1.substr(0, 24), false, 9, 2, {}, zeros},
        {"legacy byte count larger than its hex", "lk100 24 " + hex2, false, 9, 2, {}, zeros},
        {"legacy byte count not whole doubles", "lk100 12 " + hex2.substr(0, 24), false, 9, 2, {}, zeros},
    };
    for (const Case& c : cases) {
        // Every case starts from count 2, version 9 and a key at frame 40, so each expectation
        // shows what the read changed.
        ModelArgsAnimatedStorage store(2, 9);
        store.setModelArgsAt(40.0, {6.0, 6.0});
        EXPECT_EQ(store.deserialize(c.text), c.ok) << c.name;
        EXPECT_EQ(store.version(), c.version) << c.name;
        EXPECT_EQ(store.argsCount(), c.argsCount) << c.name;
        EXPECT_EQ(store.keyFrames(), c.keyFrames) << c.name;
        EXPECT_EQ(store.modelArgsAt(0.0), c.argsAt0) << c.name;
    }
    ModelArgsAnimatedStorage store(2, 9);
    EXPECT_FALSE(store.deserialize(static_cast<const char*>(nullptr)));
}

TEST(ModelArgsAnimatedStorage, OneVectorHexForCopyAndPaste) {
    const std::string hex = ModelArgsAnimatedStorage::serialize({1.0, -2.5});
    EXPECT_EQ(hex, HEX_1_MINUS_2_5);

    std::vector<double> out(2, 0.0);
    ASSERT_TRUE(ModelArgsAnimatedStorage::deserialize(hex, out));
    EXPECT_EQ(out, (std::vector<double>{1.0, -2.5}));

    const std::vector<double> before = {8.0, 9.0};
    // The hex must hold exactly 16 digits for each slot in out. 31 and 33 digits, a non-hex
    // character, one double for two slots and empty text are all refused, and each refusal leaves
    // out untouched.
    const std::string refused[] = {hex.substr(1), hex + "0", hex.substr(0, 31) + "Z", HEX_0_25, ""};
    for (const std::string& text : refused) {
        out = before;
        EXPECT_FALSE(ModelArgsAnimatedStorage::deserialize(text, out)) << text;
        EXPECT_EQ(out, before) << text;
    }
    EXPECT_FALSE(ModelArgsAnimatedStorage::deserialize(static_cast<const char*>(nullptr), out));
    std::vector<double> none;
    // Empty text fills an empty vector successfully.
    EXPECT_TRUE(ModelArgsAnimatedStorage::deserialize("", none));
}

}  // namespace

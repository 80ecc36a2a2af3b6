/*
 * Pins down the text archive format. Floats are written at eight significant digits and read back
 * exactly, NaN included, and each token is parsed strictly, as a whole, by type and range. Further
 * checks cover the class-information prefix of a matrix, a header checked token by token, and an
 * exception when the output stream fails.
 */
#include "zantrope_cpp/detail/text_archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "zantrope_cpp/detail/serialize.h"

namespace {

using zp::detail::ArchiveException;
using zp::detail::TextIArchive;
using zp::detail::TextOArchive;

// Gives the header, the values separated by spaces and a closing newline, as the expected texts
// below show.
std::string archiveOf(const std::vector<float>& values) {
    std::ostringstream out;
    TextOArchive ar(out);
    for (float v : values) {
        ar.writeFloat(v);
    }
    ar.close();
    return out.str();
}

TEST(TextArchive, FloatsAreWrittenAsEightSignificantDigits) {
    struct Case {
        float value;
        const char* text;
    };
    // Trailing zeros are dropped, and exponent form starts where eight digits no longer fit:
    // 123456789 becomes 1.2345679e+08. Neither 1e-5f nor 0.0001f is exact in binary, so their
    // nearest floats print as 9.9999997e-06 and 9.9999997e-05.
    const Case cases[] = {
        {1.0f / 3.0f, "0.33333334"},
        {0.5f, "0.5"},
        {1920.0f, "1920"},
        {1e-5f, "9.9999997e-06"},
        {-0.0f, "-0"},
        {123456789.0f, "1.2345679e+08"},
        {0.0001f, "9.9999997e-05"},
        {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(archiveOf({c.value}), std::string("22 serialization::archive 10 ") + c.text + "\n") << c.text;
    }
}

TEST(TextArchive, EveryWrittenFloatReadsBackExactly) {
    const float values[] = {1.0f / 3.0f,
                            1e-5f,
                            -1e30f,
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::infinity()};
    for (float value : values) {
        std::istringstream in(archiveOf({value}));
        TextIArchive ar(in);
        EXPECT_EQ(ar.readFloat(), value);
    }
    // A pin placed from a degenerate projection must not make the whole store unreadable.
    std::istringstream in(archiveOf({std::nanf(""), -std::nanf("")}));
    TextIArchive ar(in);
    EXPECT_TRUE(std::isnan(ar.readFloat()));
    EXPECT_TRUE(std::isnan(ar.readFloat()));
}

TEST(TextArchive, TokensMustBeWhollyTheExpectedNumber) {
    struct Case {
        const char* token;
        bool asInt, asUnsigned, asFlag, asFloat;
    };
    // The whole token must be the number, so "12abc" fails every reader. 4294967296 is UINT32_MAX
    // + 1, so it fails both integer readers but is a valid float. 1e50 lies beyond float range and
    // fails all four readers. Of these tokens only "1" reads as a flag; "2" does not.
    const Case cases[] = {
        {"12", true, true, false, true},
        {"-3", true, false, false, true},
        {"1", true, true, true, true},
        {"0.25", false, false, false, true},
        {"12abc", false, false, false, false},
        {"2", true, true, false, true},
        {"4294967296", false, false, false, true},
        {"1e50", false, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("22 serialization::archive 10 ") + c.token;
        auto readsAs = [&](auto read) {
            std::istringstream in(text);
            TextIArchive ar(in);
            try {
                read(ar);
                return true;
            } catch (const ArchiveException&) {
                return false;
            }
        };
        EXPECT_EQ(readsAs([](TextIArchive& ar) { ar.readInt(INT32_MIN, INT32_MAX); }), c.asInt) << c.token;
        EXPECT_EQ(readsAs([](TextIArchive& ar) { ar.readUnsigned(UINT32_MAX); }), c.asUnsigned) << c.token;
        EXPECT_EQ(readsAs([](TextIArchive& ar) { ar.readBool(); }), c.asFlag) << c.token;
        EXPECT_EQ(readsAs([](TextIArchive& ar) { ar.readFloat(); }), c.asFloat) << c.token;
    }
}

TEST(TextArchive, MatrixIsFourColumnsWithClassInformationOnce) {
    glm::mat4 m(1.0f);
    m[3] = glm::vec4(5.0f, 6.0f, 7.0f, 1.0f);
    std::ostringstream out;
    zp::detail::serialize(out, m);
    // Two class-information zeros come first, then the columns in order, so the translation 5 6 7
    // 1 closes the text.
    EXPECT_EQ(out.str(), "22 serialization::archive 10 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 5 6 7 1\n");

    // The reader starts from a zero matrix, so equality shows that all sixteen values were read.
    glm::mat4 read(0.0f);
    std::istringstream in(out.str());
    ASSERT_TRUE(zp::detail::deserialize(in, read));
    EXPECT_EQ(read, m);
}

TEST(TextArchive, HeaderIsCheckedCharacterByCharacter) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Tokens may be split by a newline as well as a space, but two spaces fail. Version 9 is
    // accepted and 11 refused, and a number too large to read is refused.
    const Case cases[] = {
        {"22 serialization::archive 10", true},
        {"22\nserialization::archive\n9", true},
        {"22  serialization::archive 10", false},
        {"22 serialization::archivX 10", false},
        {"21 serialization::archiv 10", false},
        {"22 serialization::archive 11", false},
        {"", false},
        {"22 serialization::arch", false},
        {"99999999999999999999999 x", false},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        bool ok = true;
        try {
            TextIArchive ar(in);
        } catch (const ArchiveException&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.text;
    }
}

TEST(TextArchive, FailingOutputStreamRaisesArchiveException) {
    std::ostringstream out;
    // The stream is failed before anything is written, so serialize must report the failure by
    // throwing.
    out.setstate(std::ios::badbit);
    EXPECT_THROW(zp::detail::serialize(out, glm::vec2(1.0f, 2.0f)), ArchiveException);
}

}  // namespace

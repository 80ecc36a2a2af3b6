/*
 * Tests the script word splitter, the word quoting that must read back through it, the strict
 * decimal parser and the hash. Script_List splits text into words, treating brace groups (nested)
 * and double-quoted runs as single words, and gives size -1 when a brace or quote is left
 * unbalanced. quoteWord must give text that Script_List returns unchanged, even inside one more
 * brace level. to_double takes a whole word only and leaves its output alone when it refuses. Hash
 * is held to fixed values and to order and type sensitivity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "DDImage/Hash.h"
#include "DDImage/Knob.h"

using DD::Image::Hash;
using DD::Image::Knob;

namespace {

// Collects each word of a split into strings; for unbalanced text the size is negative, so the
// loop runs no times and the vector is empty.
std::vector<std::string> words(const char* text) {
    Knob::Script_List list(text);
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
    return out;
}

TEST(ScriptList, SplitsNestsAndUnquotes) {
    struct Case {
        const char* text;
        int count;
        std::vector<std::string> words;
    };
    // A count of -1 marks unbalanced text, whose words are not compared; "x{a}" shows an opening
    // brace right after a word still starts a new word.
    const Case cases[] = {
        {"", 0, {}},
        {"  \t\n ", 0, {}},
        {"1 30", 2, {"1", "30"}},
        {"{a b} c", 2, {"a b", "c"}},
        {"{a {b c}} d", 2, {"a {b c}", "d"}},
        {"{}", 1, {""}},
        {"\"x y\" z", 2, {"x y", "z"}},
        {R"("a\"b" "c\\d" "e\nf")", 3, {"a\"b", "c\\d", "e\nf"}},
        {R"({"}" x})", 1, {R"("}" x)"}},
        {R"({a \} b})", 1, {R"(a \} b)"}},
        {"x{a}", 2, {"x", "a"}},
        {"{a", -1, {}},
        {"a}", -1, {}},
        {"}", -1, {}},
        {"\"abc", -1, {}},
        {"{\"}", -1, {}},
        {"{{a} b", -1, {}},
    };
    for (const auto& c : cases) {
        Knob::Script_List list(c.text);
        EXPECT_EQ(list.size(), c.count) << c.text;
        if (c.count >= 0) {
            EXPECT_EQ(words(c.text), c.words) << c.text;
        }
    }
}

TEST(ScriptList, QuotedWordsReadBackUnchanged) {
    const std::vector<std::string> samples = {
        "plain", "two words", "", "{", "}", "\"", "\\", "a\nb\tc\r", "{unbalanced", "end}", "{\"}\"}", "user 1",
    };
    std::string line;
    // Every sample is quoted and followed by a space on one line, so the empty, brace, quote and
    // backslash words must each come back exactly.
    for (const auto& s : samples) line += Knob::quoteWord(s) + " ";
    EXPECT_EQ(words(line.c_str()), samples);
    // The same words inside a brace group survive one more level of nesting.
    const std::string nested = "{" + line + "} tail";
    const auto outer = words(nested.c_str());
    ASSERT_EQ(outer.size(), 2u);
    EXPECT_EQ(words(outer[0].c_str()), samples);
}

TEST(ScriptList, RandomTextNeverCrashesAndReadsBackWhenBalanced) {
    // The fixed seed makes the 3000 trials the same each run: texts of up to 23 characters, drawn
    // from an alphabet rich in braces, quotes and backslashes.
    std::mt19937 rng(1234);
    const std::string alphabet = "ab {}\"\\ \n\t01.x";
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text;
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
        Knob::Script_List list(text.c_str());
        // Unbalanced text only has to be split without crashing; balanced text's words, quoted
        // again, must split back to the same words.
        if (list.size() < 0) continue;
        std::string again;
        for (int i = 0; i < list.size(); ++i) again += Knob::quoteWord(list[i]) + " ";
        EXPECT_EQ(words(again.c_str()), list.words()) << text;
    }
}

TEST(ToDouble, TakesWholeDecimalWordsOnly) {
    struct Case {
        const char* word;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"1", true, 1},          {"-2.5", true, -2.5},   {"+.5", true, 0.5},      {"1e3", true, 1000},
        {"1.5E-2", true, 0.015}, {"7.", true, 7},        {"inf", true, INFINITY}, {"-inf", true, -INFINITY},
        {"", false, 0},          {" 1", false, 0},       {"1 ", false, 0},        {"1x", false, 0},
        {"x", false, 0},         {"0x10", false, 0},     {"1e", false, 0},        {".", false, 0},
        {"--1", false, 0},       {"infinity", false, 0}, {"1,5", false, 0},
    };
    for (const auto& c : cases) {
        // Starting at 42 shows that a refused word leaves the output untouched.
        double v = 42;
        EXPECT_EQ(Knob::to_double(c.word, v), c.ok) << c.word;
        EXPECT_EQ(v, c.ok ? c.value : 42) << c.word;
    }
    double v = 0;
    // NaN never equals itself, so it is checked apart from the table with isnan.
    ASSERT_TRUE(Knob::to_double("nan", v));
    EXPECT_TRUE(std::isnan(v));
    EXPECT_FALSE(Knob::to_double(nullptr, v));
}

// Golden values checked against an independent script of FNV-1a followed by the SplitMix64 finaliser.
TEST(Hash, GoldenValuesHoldOnEveryMachine) {
    EXPECT_EQ(Hash().value(), 0xcbf29ce484222325ull);
    struct Case {
        const char* what;
        Hash hash;
        unsigned long long golden;
    };
    // Builds each case's Hash from a fresh start in one expression, letting the lambda do the
    // appends.
    auto make = [](auto f) {
        Hash h;
        f(h);
        return h;
    };
    const Case cases[] = {
        {"int 1", make([](Hash& h) { h.append(1); }), 0xde9c7b03a9c84fc0ull},
        {"float 1", make([](Hash& h) { h.append(1.0f); }), 0x83d24d59b4bb4415ull},
        {"double 1", make([](Hash& h) { h.append(1.0); }), 0x11352d0100ff07d5ull},
        {"bool true", make([](Hash& h) { h.append(true); }), 0xaa1093e3c79ab7f9ull},
        {"text", make([](Hash& h) { h.append("Solidtrail"); }), 0x6bb129705073d784ull},
        {"int 1 then 2", make([](Hash& h) {
             h.append(1);
             h.append(2);
         }),
         0x7afa008e99f4d6e6ull},
        {"hash of int 1", make([](Hash& h) {
             Hash inner;
             inner.append(1);
             h.append(inner);
         }),
         0xc0312d11425bda35ull},
    };
    // A failing case prints the hash in hex, next to the golden value it missed.
    for (const auto& c : cases) EXPECT_EQ(c.hash.value(), c.golden) << c.what << std::hex << " 0x" << c.hash.value();
}

TEST(Hash, OrderAndTypeMatter) {
    Hash a, b, c, d;
    a.append(1);
    a.append(2);
    b.append(2);
    b.append(1);
    c.append(1.0f);
    d.append(1u);
    EXPECT_NE(a, b);
    EXPECT_NE(c, d);  // same width, different bits
    Hash e;
    e.append(1u);
    EXPECT_EQ(d, e);
    // Sizes hash as 64-bit values, whatever their type is called.
    Hash f, g;
    f.append(std::size_t{5});
    g.append(5ull);
    EXPECT_EQ(f, g);
    EXPECT_TRUE(Hash(1) < Hash(2));
}

}  // namespace

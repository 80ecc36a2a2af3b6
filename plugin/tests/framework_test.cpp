/*
 * Checks the framework helpers exposed through the probe node: icon labels built from the module
 * path, entry padding, the progress bridge under cancel and abort, parsing of id cells, and the
 * key-value store. Progress and id round trips run inside s.act, which the cancel counter is tied
 * to.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "framework_fixture.h"

namespace {

using Framework = FrameworkSession;

// The label points at an icons folder beside the module's folder. A backslash path is split at its
// last backslash, and a name without a separator is kept whole as the folder.
TEST_F(Framework, IconLabelPointsBesideThePluginFolder) {
    const std::string module = ZP_CN_PROBE_PATH;
    const std::string folder = module.substr(0, module.rfind('/'));
    EXPECT_EQ(probe().iconLabel("ZantropeWarning.png"), "<img src =\"" + folder + "/../icons/ZantropeWarning.png\">");
    struct Case {
        const char* path;
        const char* label;
    };
    for (Case c : {Case{"/p/lib/x.so", "<img src =\"/p/lib/../icons/a.png\">"},
                   Case{"C:\\p\\lib\\x.dll", "<img src =\"C:\\p\\lib/../icons/a.png\">"},
                   Case{"x.so", "<img src =\"x.so/../icons/a.png\">"}}) {
        EXPECT_EQ(probe().iconLabelFor(c.path, "a.png"), c.label) << c.path;
    }
}

// Each entry gets nine spaces appended, so "a" becomes ten characters and an empty entry becomes
// nine spaces.
TEST_F(Framework, ExtraSpacesWidenEveryEntry) {
    EXPECT_TRUE(probe().withExtraSpaces({}).empty());
    EXPECT_EQ(probe().withExtraSpaces({"a", ""}), (std::vector<std::string>{"a         ", "         "}));
}

TEST_F(Framework, ProgressBridgeStopsOnCancelOrAbortAndReportsOnlyWhenAsked) {
    std::vector<bool> answers;
    ASSERT_TRUE(s.act([&] { answers = probe().runProgress(true, "Tracking", {0.25, 0.5}); }));
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_EQ(s.progressMessages().back(), "Tracking");
    EXPECT_EQ(s.progressFractions(), (std::vector<double>{0.25, 0.5}));

    // Cancelled after the first report: the second call stops and reports nothing.
    s.cancelAfterProgressCalls(1);  // counted per action
    ASSERT_TRUE(s.act([&] { answers = probe().runProgress(true, "", {0.1, 0.2, 0.3}); }));
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_EQ(s.progressFractions().back(), 0.1);
    s.cancelAfterProgressCalls(-1);

    const auto reported = s.progressFractions().size();
    // An abort before the run makes the first answer true. A run with reporting off answers false
    // and adds no fraction or message.
    ASSERT_TRUE(s.act([&] {
        s.op(node)->abort();
        answers = probe().runProgress(true, "", {0.7});
    }));
    EXPECT_EQ(answers, std::vector<bool>{true});
    ASSERT_TRUE(s.act([&] { answers = probe().runProgress(false, "Silent", {0.7}); }));
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(s.progressFractions().size(), reported);
    EXPECT_NE(s.progressMessages().back(), "Silent");
}

// Only plain digits up to SIZE_MAX - 1 parse. Anything else, including values from 2^64 upward,
// reads as SIZE_MAX, so SIZE_MAX itself can never be a real id.
TEST_F(Framework, IdCellsHoldDigitsOnlyAndBadCellsReadAsMissing) {
    constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
    constexpr std::size_t MISSING = MAX;
    struct Case {
        const char* text;
        std::size_t id;
    };
    for (Case c : {Case{"0", 0}, Case{"42", 42}, Case{"007", 7}, Case{"18446744073709551614", MAX - 1},
                   Case{"18446744073709551616", MISSING}, Case{"99999999999999999999", MISSING}, Case{"", MISSING},
                   Case{"12a", MISSING}, Case{"-1", MISSING}, Case{" 1", MISSING}, Case{"1.0", MISSING}}) {
        EXPECT_EQ(probe().parseId(c.text), c.id) << '"' << c.text << '"';
    }
    ASSERT_TRUE(s.act([&] {
        for (std::size_t id : {std::size_t{0}, std::size_t{1234567890123}, MAX - 1})
            EXPECT_EQ(probe().idRoundTrip(id), id);
    }));
    EXPECT_EQ(probe().idColumnState(), "hidden,readonly");
}

// Reading a missing key inserts it and returns -1; later sets overwrite, and the saved node text
// holds no "kv".
TEST_F(Framework, KeyValueStoreInsertsEmptyForMissingKeysAndIsNeverSaved) {
    EXPECT_FALSE(probe().kvContains("renderer"));
    EXPECT_EQ(probe().kvGetInt("renderer"), -1);
    EXPECT_TRUE(probe().kvContains("renderer"));
    probe().kvSetInt("renderer", 7);
    probe().kvSetInt("renderer", 8);
    EXPECT_EQ(probe().kvGetInt("renderer"), 8);
    EXPECT_EQ(s.saveNode(node).find("kv"), std::string::npos);
}

}  // namespace

/*
 * Presses buttons on the fixture's node and counts host undo steps to see how recorded undo groups
 * become host steps. One gesture that records the same group twice stays one step, and a change of
 * group within a gesture starts a new step. The probe's undo token stays put for an empty group
 * and comes back to the same value every 65536 groups.
 */
#include <gtest/gtest.h>

#include "framework_fixture.h"
#include "hostsim/gl/leak_suppressions.h"

// libpython and the OpenGL driver keep their allocations to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11\n" HOSTSIM_GL_LEAK_SUPPRESSIONS; }

namespace {

using UndoGroups = FrameworkSession;

TEST_F(UndoGroups, OneGestureIsOneHostStepWhateverItRecordsTwice) {
    const auto before = s.undoSteps();
    ASSERT_TRUE(s.press(node, "undo_same_twice"));
    EXPECT_EQ(value("a"), 2);
    EXPECT_EQ(s.undoSteps(), before + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(value("a"), 0);
}

TEST_F(UndoGroups, NestedGroupsEndTheHostStepWhereTheyOpenOrClose) {
    const auto before = s.undoSteps();
    ASSERT_TRUE(s.press(node, "undo_nested"));  // G1(a, b) G2(c) G1(d)
    EXPECT_EQ(s.undoSteps(), before + 3);
    struct Case {
        double a, b, c, d;
    };
    // Each undo removes the last host step: d first, then c, then a and b together, so each row
    // holds the values left after one more undo.
    for (Case expected : {Case{1, 1, 1, 0}, Case{1, 1, 0, 0}, Case{0, 0, 0, 0}}) {
        ASSERT_TRUE(s.undo());
        EXPECT_EQ(value("a"), expected.a);
        EXPECT_EQ(value("b"), expected.b);
        EXPECT_EQ(value("c"), expected.c);
        EXPECT_EQ(value("d"), expected.d);
    }
}

TEST_F(UndoGroups, EmptyGroupLeavesTheTokenAndTokensRepeatAfter65536Steps) {
    const void* first = probe().undoToken();
    ASSERT_TRUE(s.press(node, "undo_empty"));
    EXPECT_EQ(probe().undoToken(), first);
    ASSERT_TRUE(s.act([&] { probe().recordGroups(1); }));
    const void* second = probe().undoToken();
    EXPECT_NE(second, first);
    // The 1 + 65535 = 65536 groups since first bring the token back to first, and one more group
    // gives second again.
    ASSERT_TRUE(s.act([&] { probe().recordGroups(65535); }));
    EXPECT_EQ(probe().undoToken(), first);
    ASSERT_TRUE(s.act([&] { probe().recordGroups(1); }));
    EXPECT_EQ(probe().undoToken(), second);
}

}  // namespace

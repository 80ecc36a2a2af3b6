/*
 * Drives probe operators through a simulated host Session and checks the promises the host makes
 * to them: how knobs are made, stored, edited, animated and saved, and when knob_changed,
 * progress, questions, cancelling and redraws reach an operator. The fixture loads the probe
 * module, creates one KnobProbe node, and reads that operator's recorded probe::State by casting
 * its Op to probe::ProbeI. Each test then works through Session calls such as setKnob,
 * setKnobText, press, setFrame and act, and compares the recorded state, the knob objects and the
 * session log. Session edits report a refused action as false and log it under a letter, while
 * direct knob calls are wrapped in s.act so they run inside an action. A standalone test checks
 * the rule for keeping secondary operators, and a death test checks that host calls made off the
 * user-interface thread abort.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "DDImage/ArrayKnobI.h"
#include "DDImage/Axis_KnobI.h"
#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/Knob.h"
#include "DDImage/MetaKeyFrame_KnobI.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "kit/runtime.h"
#include "probe/probe.h"

using DD::Image::Knob;
using DD::Image::Node;
using DD::Image::OutputContext;
using DD::Image::Table_KnobI;
using hostsim::Session;

namespace {

// Each test gets a fresh Session holding the probe module and one KnobProbe node; SetUp stops the
// test at once if the node is not made, so every test body may use node.
class ProbeSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The module must be loaded before createNode, since the class is found through what the
        // module registers on load.
        s.loadPlugin(HOST_PROBE_MODULE);
        node = s.createNode("KnobProbe");
        ASSERT_NE(node, nullptr);
    }
    // A null n means the fixture's node; the reference dynamic_cast throws std::bad_cast for an
    // operator that is not a ProbeI, so this suits probe classes only.
    probe::State& state(Node* n = nullptr) { return dynamic_cast<probe::ProbeI&>(*s.op(n ? n : node)).state(); }
    Knob* knob(const char* name) { return s.knob(node, name); }
    // Lists knob names in the order the probe recorded knob_changed calls, which is how tests
    // check which calls reach it.
    std::vector<std::string> changedKnobs() {
        std::vector<std::string> out;
        for (const auto& c : state().changes) out.push_back(c.knob);
        return out;
    }

    Session s;
    Node* node = nullptr;
};

// Class lookup reports an unknown name as null, while Session's loadPlugin and createNode throw
// SessionError; a new node is named after its class with a counter from 1, and is made in one pass
// and stored in two.
TEST_F(ProbeSession, ModuleRegistersThroughItsDescriptions) {
    for (const char* cls : {"KnobProbe", "SequenceProbe", "ThrowingProbe"})
        EXPECT_NE(DD::Image::Op::Description::find(cls), nullptr) << cls;
    EXPECT_EQ(DD::Image::Op::Description::find("NoSuchClass"), nullptr);
    EXPECT_THROW(s.loadPlugin("/nonexistent/module.so"), hostsim::SessionError);
    EXPECT_THROW(s.createNode("NoSuchClass"), hostsim::SessionError);
    EXPECT_EQ(std::string(s.op(node)->Class()), "KnobProbe");
    EXPECT_EQ(s.op(node)->node_name(), "KnobProbe1");
    EXPECT_EQ(state().makePasses, 1);
    EXPECT_EQ(state().storePasses, 2);  // early knobs, then the rest

    // A module that registers nothing is most likely the wrong one; one loaded before registered then.
    const std::size_t warnings = s.logCount('W');
    s.loadPlugin(HOST_PROBE_MODULE);
    EXPECT_EQ(s.logCount('W'), warnings) << s.lastLog('W');
    s.loadPlugin(HOST_EMPTY_MODULE);
    EXPECT_EQ(s.lastLog('W'), std::string("plug-in ") + HOST_EMPTY_MODULE + " registers no node class");
    // The first load, the repeat and the empty module each count; the missing path threw and is
    // not counted, so the total is 3.
    EXPECT_EQ(s.pluginsLoaded(), 3u);
}

// One knob of each kind: made from its bound member's value, written back by store passes only.
TEST_F(ProbeSession, EveryKindMakesFromAndStoresIntoItsMember) {
    // A null initialText skips the saved-text check; stored must be false before the edit and true
    // after it, so each newText must change the member the lambda looks at.
    struct Case {
        const char* knob;
        int kind;
        const char* initialText;
        const char* newText;
        std::function<bool(const probe::Members&)> stored;
    };
    // For mode, "custom varying" selects enumeration index 2, and for color a single 0.5 fills
    // every channel, as the check of channels 0 and 2 shows.
    const Case cases[] = {
        {"integer", DD::Image::INT_KNOB, "3", "7", [](auto& m) { return m.integer == 7; }},
        {"mode", DD::Image::ENUMERATION_KNOB, "\"custom constant\"", "custom varying",
         [](auto& m) { return m.enumeration == 2; }},
        {"boolean", DD::Image::BOOL_KNOB, "true", "false", [](auto& m) { return !m.boolean; }},
        {"fl", DD::Image::FLOAT_KNOB, "0.5", "1.25", [](auto& m) { return m.fl == 1.25f; }},
        {"dbl", DD::Image::DOUBLE_KNOB, "2.5", "0.1", [](auto& m) { return m.dbl == 0.1; }},
        {"xy", DD::Image::XY_KNOB, "{1 2}", "3 4", [](auto& m) { return m.xy[0] == 3 && m.xy[1] == 4; }},
        {"translate", DD::Image::XYZ_KNOB, "{0 0 0}", "{curve x1 1 2} 0 0", [](auto& m) { return m.xyz[0] == 1; }},
        {"color", DD::Image::COLOR_KNOB, "{0.10000000149011612 0.20000000298023224 0.30000001192092896}", "0.5",
         [](auto& m) { return m.color[0] == 0.5f && m.color[2] == 0.5f; }},
        {"acolor", DD::Image::ACOLOR_KNOB, nullptr, "0 0 0 0.5", [](auto& m) { return m.acolor[3] == 0.5f; }},
        {"range", DD::Image::RANGE_KNOB, "{0 10}", "2 8", [](auto& m) { return m.range[1] == 8; }},
        {"array", DD::Image::ARRAY_KNOB, "{0 0}", "5 6", [](auto& m) { return m.array[1] == 6; }},
        {"str", DD::Image::STRING_KNOB, "hello", "two words",
         [](auto& m) { return std::string(m.str) == "two words"; }},
        {"file", DD::Image::FILE_KNOB, "\"\"", "/tmp/a.png",
         [](auto& m) { return std::string(m.file) == "/tmp/a.png"; }},
        {"format", DD::Image::FORMAT_KNOB, "{320 240 0 0 320 240 1}", "640 480 0 0 640 480 2",
         [](auto& m) { return m.format.format.width() == 640 && m.format.format.pixel_aspect() == 2; }},
        {"channels", DD::Image::INPUT_CHANNELSET_KNOB, "7", "15", [](auto& m) { return m.channels.value() == 15u; }},
        {"axis", DD::Image::AXIS_KNOB, "{0 0 0 0 0 0 1 1 1}", "0 0 0 1 2 3 1 1 1",
         [](auto& m) { return m.axis[3][0] == 1 && m.axis[3][1] == 2 && m.axis[3][2] == 3; }},
    };
    // One stream serves every case; emptying it with str("") before each to_script keeps earlier
    // knobs' text out of the comparison.
    std::ostringstream text;
    for (const auto& c : cases) {
        Knob* k = knob(c.knob);
        ASSERT_NE(k, nullptr) << c.knob;
        EXPECT_EQ(k->kind(), c.kind) << c.knob;
        if (c.initialText) {
            text.str("");
            // With the last argument true, texts with several values or spaces come out braced or
            // quoted, as the expected initial texts show.
            k->to_script(text, nullptr, true);
            EXPECT_EQ(text.str(), c.initialText) << c.knob;
        }
        // Checking before the edit keeps a case from passing because the member already held the
        // new value.
        EXPECT_FALSE(c.stored(state().m)) << c.knob;
        // setKnobText is a user edit followed by a store pass, so the member holds the new value
        // as soon as it returns.
        ASSERT_TRUE(s.setKnobText(node, c.knob, c.newText)) << c.knob;
        EXPECT_TRUE(c.stored(state().m)) << c.knob;
        EXPECT_TRUE(k->not_default()) << c.knob;
    }
    // Kinds without values are made, found by name, and write nothing.
    for (const char* name : {"press_me", "py_button", "tab", "toolbar", "meta_keyframes"}) {
        // These knobs hold no value, so each one's saved text is empty.
        ASSERT_NE(knob(name), nullptr) << name;
        EXPECT_EQ(s.knobText(node, name), "") << name;
    }
    // The typed accessors return an interface only for knobs of the matching kind.
    EXPECT_NE(knob("table")->tableKnob(), nullptr);
    EXPECT_TRUE(knob("axis")->axisKnob() && knob("mode")->enumerationKnob() && knob("array")->arrayKnob());
    // The enumeration still shows the value set in the loop above.
    EXPECT_EQ(knob("mode")->enumerationKnob()->getSelectedItemString(), "custom varying");
    EXPECT_EQ(std::string(knob("keys")->Class()), "KeysKnob");
}

// A flag set while knobs are made lands on the knob made just before it, so fl has a forced range
// and dbl has none.
TEST_F(ProbeSession, FlagsApplyToTheKnobMadeLastAndChangeAtRunTime) {
    Knob* fl = knob("fl");
    EXPECT_TRUE(fl->flag(Knob::FORCE_RANGE));
    EXPECT_FALSE(knob("dbl")->flag(Knob::FORCE_RANGE));
    EXPECT_TRUE(knob("view")->flag(Knob::NO_RERENDER));
    // A forced range clamps what the user types.
    ASSERT_TRUE(s.setKnob(node, "fl", 25));
    // 25 is clamped to 10, the top of fl's forced range.
    EXPECT_EQ(fl->get_value(), 10);
    fl->visible(false);
    EXPECT_FALSE(fl->isVisible());
    fl->visible(true);
    EXPECT_TRUE(fl->isVisible());
    fl->disable();
    EXPECT_FALSE(s.setKnob(node, "fl", 1));  // a disabled knob takes no user edit
    fl->enable();
    fl->set_flag(Knob::MODIFIES_GEOMETRY);  // bit 32 survives
    // flags() is 64 bits wide, and the mask picks bit 32, which a 32-bit flag word could not hold.
    EXPECT_EQ(fl->flags() & 0x100000000ull, 0x100000000ull);
}

// Only user edits and presses reach knob_changed; C++ writes and script loading never do.
TEST_F(ProbeSession, KnobChangedComesForUserEditsAndPressesOnly) {
    ASSERT_TRUE(s.setKnob(node, "dbl", 1));
    ASSERT_TRUE(s.setKnobText(node, "str", "x"));
    ASSERT_TRUE(s.press(node, "press_me"));
    ASSERT_TRUE(s.press(node, "write_float"));
    // The meta keyframe edit succeeds but adds no entry to the change list checked next.
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 0, 12));
    EXPECT_EQ(changedKnobs(), (std::vector<std::string>{"dbl", "str", "press_me", "write_float"}));
    // None of these changes is marked as coming from undo or redo.
    for (const auto& c : state().changes) EXPECT_FALSE(c.undoRedo);

    // Knob texts passed to createNode are loaded as a script, which sets values without any
    // knob_changed call.
    Node* loaded = s.createNode("KnobProbe", {{"dbl", "4"}, {"keys", "1 2"}});
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(state(loaded).changes.empty());
    EXPECT_EQ(state(loaded).m.dbl, 4);
    EXPECT_EQ(s.knobText(loaded, "keys"), "1 2");
}

// A C++ write changes the knob's value, but the bound member only follows at the next store pass.
TEST_F(ProbeSession, BoundMembersChangeOnlyInStorePasses) {
    ASSERT_TRUE(s.setKnob(node, "fl", 2));
    EXPECT_EQ(state().changes.back().boundFloat, 2.f);  // stored before knob_changed
    ASSERT_TRUE(s.press(node, "write_float"));
    EXPECT_EQ(state().flAfterCppWrite, 2.f);  // the C++ write left the member alone
    EXPECT_EQ(knob("fl")->get_value(), 9);
    EXPECT_EQ(state().m.fl, 2.f);
    // A frame move stores the knobs again, so the member picks up the 9 that write_float put into
    // the knob.
    s.setFrame(3);
    EXPECT_EQ(state().m.fl, 9.f);
}

// Pressing nest leads to nested presses; the host stops at depth 8, fails the whole press and logs
// an 'X' entry, and a later press still works, so the depth count is released.
TEST_F(ProbeSession, NestedPressesStopAtTheDepthLimit) {
    EXPECT_FALSE(s.press(node, "nest"));
    EXPECT_EQ(state().nested, 8);
    EXPECT_NE(s.lastLog('X').find("nested deeper than 8"), std::string::npos) << s.lastLog('X');
    EXPECT_TRUE(s.press(node, "press_me"));
}

// Editing extra on a SequenceProbe makes its knob sequence differ from the first one at index 1;
// the host fails that edit and logs where the sequences part.
TEST_F(ProbeSession, AChangedKnobSequenceFailsTheAction) {
    Node* seq = s.createNode("SequenceProbe");
    ASSERT_NE(seq, nullptr);
    EXPECT_FALSE(s.setKnob(seq, "extra", 1));
    EXPECT_NE(s.lastLog('X').find("knob sequence changed at index 1"), std::string::npos) << s.lastLog('X');
}

// An exception thrown by an operator is caught at the end of the action, logged under 'X' as its
// type and message and tagged with the node's name, and the node stays usable.
TEST_F(ProbeSession, ExceptionsAreLoggedAtTheActionBoundary) {
    EXPECT_FALSE(s.press(node, "throw"));
    EXPECT_EQ(s.lastLog('X'), "std::runtime_error: probe failure");
    EXPECT_EQ(s.log().back().node, "KnobProbe1");
    EXPECT_TRUE(s.press(node, "press_me"));
    EXPECT_EQ(changedKnobs().back(), "press_me");

    // Unlike an unknown class, which throws, a factory that throws gives a null node, a '!' entry
    // and an 'X' entry, and no name is taken.
    EXPECT_EQ(s.createNode("ThrowingProbe"), nullptr);  // a throwing factory makes no node
    EXPECT_EQ(s.lastLog('!'), "There is no node named \"ThrowingProbe\"");
    EXPECT_EQ(s.lastLog('X'), "std::runtime_error: factory refused");
    EXPECT_EQ(s.node("ThrowingProbe1"), nullptr);
}

// Each question uses up one queued answer; with none left the press throws UnansweredQuestion
// carrying the question text instead of returning false.
TEST_F(ProbeSession, QuestionsTakeQueuedAnswersAndFailWithoutOne) {
    s.answer(true);
    ASSERT_TRUE(s.press(node, "ask"));
    EXPECT_TRUE(state().answer);
    EXPECT_EQ(s.lastLog('?'), "Replace all keys?");
    s.answer(false);
    ASSERT_TRUE(s.press(node, "ask"));
    EXPECT_FALSE(state().answer);
    try {
        s.press(node, "ask");
        FAIL() << "an unanswered question must fail";
    } catch (const hostsim::UnansweredQuestion& q) {
        EXPECT_STREQ(q.what(), "Replace all keys?");
    }
}

TEST_F(ProbeSession, CancelSwitchesResetAtEachAction) {
    // The third progress call cancels the run, so only 3 steps are taken.
    s.cancelAfterProgressCalls(3);
    ASSERT_TRUE(s.press(node, "progress"));
    EXPECT_EQ(state().progressSteps, 3);
    s.cancelAfterProgressCalls(-1);
    ASSERT_TRUE(s.press(node, "progress"));
    // Steps add up across presses: 3 from the cancelled press and 10 from a full one give 13, and
    // each step left one fraction report.
    EXPECT_EQ(state().progressSteps, 13);
    EXPECT_EQ(s.progressFractions().size(), 13u);

    // Only a frame move to 5 cancels; setFrame(4) does not.
    s.cancelWhenFrame(5);
    s.setFrame(4);
    EXPECT_FALSE(s.op(node)->cancelled());
    s.act([&] {
        s.op(node)->gotoContext(OutputContext(5), false);
        EXPECT_TRUE(s.op(node)->cancelled());
    });
    // A frame move made by the operator inside an action moves the session's frame too.
    EXPECT_EQ(s.frame(), 5);
    ASSERT_TRUE(s.press(node, "progress"));  // the next action starts uncancelled
    // 23 is 13 plus a full run of 10, so the cancel set by the frame move did not carry into the
    // new action.
    EXPECT_EQ(state().progressSteps, 23);
}

TEST_F(ProbeSession, CurvesAreLinearBetweenKeysAndConstantOutside) {
    Knob* k = knob("dbl");
    s.act([&] {
        k->set_value(5);  // not animated: no key
        EXPECT_FALSE(k->is_animated());
        // set_value_at takes the value first and the time second, so these put 0 at frame 1 and 10
        // at frame 11, as the saved text shows.
        k->set_value_at(0, 1);
        k->set_value_at(10, 11);
    });
    EXPECT_TRUE(k->is_animated());
    struct Case {
        double t, v;
    };
    // The slope between the keys is (10 - 0) / (11 - 1) = 1, so frame 3.5 reads 2.5 and frame 6
    // reads 5, while before frame 1 and after frame 11 the end values hold.
    for (Case c : {Case{-5, 0}, Case{1, 0}, Case{3.5, 2.5}, Case{6, 5}, Case{11, 10}, Case{40, 10}})
        EXPECT_DOUBLE_EQ(k->get_value_at(c.t), c.v) << c.t;
    EXPECT_EQ(s.knobText(node, "dbl"), "curve x1 0 x11 10");
    s.setFrame(4);
    ASSERT_TRUE(s.setKnob(node, "dbl", 7));  // animated: keys the frame
    EXPECT_EQ(k->getNumKeys(), 3);
    EXPECT_TRUE(k->is_key_at(4));
    double four = 4;
    // value_stuff with IS_KEY_AT asks the same question, taking the time through a pointer.
    EXPECT_TRUE(k->value_stuff(DD::Image::ValueStuffI::IS_KEY_AT, &four));
    // The extra argument is a time, so only y is keyed, at frame 20, and x and z stay plain values
    // in the saved text.
    ASSERT_TRUE(s.setKnob(node, "translate.y", 3, 20.0));
    EXPECT_EQ(s.knobText(node, "translate"), "0 {curve x20 3} 0");
    // A value without an x prefix goes on the frame after the previous key, so this text keys
    // frames 2, 3 and 10.
    ASSERT_TRUE(s.setKnobText(node, "dbl", "curve x2 1 2 x10 3"));
    EXPECT_EQ(k->getNumKeys(), 3);
    EXPECT_EQ(k->getKeyTime(1), 3);
    // Refused texts, a bad curve value or too many values for xy, leave the knob as it was, as the
    // next saved text shows.
    EXPECT_FALSE(s.setKnobText(node, "dbl", "curve x2 oops"));
    EXPECT_FALSE(s.setKnobText(node, "xy", "1 2 3"));
    EXPECT_EQ(s.knobText(node, "dbl"), "curve x2 1 2 x10 3");
    // Clearing animation keeps the curve's value at the current frame 4; on the segment from 2 at
    // frame 3 to 3 at frame 10 that is 2 + 1/7, and every frame then reads it.
    s.act([&] { k->clear_animated(); });
    EXPECT_FALSE(k->is_animated());
    EXPECT_DOUBLE_EQ(k->get_value(), 2 + 1.0 / 7);  // the curve's value at the frame it was cleared at (4)
    EXPECT_DOUBLE_EQ(k->get_value_at(10), 2 + 1.0 / 7);
}

// A value that is not a finite number would reach every output computed from the knob and the
// saved script; no way in takes one, and a forced range does not let NaN through either.
TEST_F(ProbeSession, KnobsHoldingNumbersRefuseNanAndInfinity) {
    // Setting values and adding a table row first makes the saved script hold more than defaults
    // before the snapshot.
    ASSERT_TRUE(s.setKnobText(node, "translate", "1 2 3"));
    ASSERT_TRUE(s.setKnob(node, "fl", 4));
    s.act([&] { knob("table")->tableKnob()->addRow(); });
    const std::string before = s.saveNode(node);
    struct Case {
        const char* knob;
        const char* text;
    };
    // Each text holds a non-finite number somewhere, in a plain value, inside braces or inside a
    // curve.
    for (const Case& c : {Case{"dbl", "nan"}, Case{"dbl", "inf"}, Case{"dbl", "-inf"}, Case{"translate", "nan"},
                          Case{"translate", "{nan 0 0}"}, Case{"translate", "0 {curve x1 0 nan} 0"},
                          Case{"dbl", "curve x1 1 x2 inf"}, Case{"fl", "nan"}, Case{"integer", "nan"},
                          Case{"boolean", "nan"}, Case{"mode", "nan"}, Case{"color", "{1 nan 1}"}}) {
        EXPECT_FALSE(s.setKnobText(node, c.knob, c.text)) << c.knob << " " << c.text;
    }
    // HUGE_VAL is positive infinity for double.
    const double nan = std::nan(""), inf = HUGE_VAL;
    for (const char* path : {"dbl", "fl", "translate.x", "translate"}) {
        EXPECT_FALSE(s.setKnob(node, path, nan)) << path;
        EXPECT_FALSE(s.setKnob(node, path, -inf, 3.0)) << path;
    }
    // Columns 1 and 3 take numbers; table cells refuse non-finite text like the knobs do.
    EXPECT_FALSE(s.editCell(node, "table", 0, 1, "nan"));
    EXPECT_FALSE(s.editCell(node, "table", 0, 3, "inf"));
    s.act([&] {
        EXPECT_FALSE(knob("dbl")->set_value(nan));
        EXPECT_FALSE(knob("dbl")->set_value_at(inf, 2));
    });
    // An unchanged save shows that no refused write changed anything, not even the finite parts of
    // a text such as "{nan 0 0}".
    EXPECT_EQ(s.saveNode(node), before);
    // A script holding one fails that knob, and the node keeps its value.
    s.act([&] { EXPECT_FALSE(knob("dbl")->from_script("nan")); });
    EXPECT_FALSE(std::isnan(knob("dbl")->get_value()));
}

TEST_F(ProbeSession, TableRowsCellsAndUserEdits) {
    Knob* k = knob("table");
    Table_KnobI* t = k->tableKnob();
    // The table has six columns and the last one is hidden.
    EXPECT_EQ(t->getColumnCount(), 6);
    EXPECT_TRUE(t->isColumnHidden(5));
    s.act([&] {
        for (int r = 0; r < 3; ++r) {
            t->addRow();
            t->setCellString(r, 0, "track " + std::to_string(r));
            t->setCellString(r, 5, std::to_string(100 + r));
        }
        // addRow(1) inserts at row 1, so "track 1" moves to row 2 and row 1 is empty.
        t->addRow(1);  // inserted rows shift the later ones
    });
    EXPECT_EQ(t->getRowCount(), 4);
    EXPECT_EQ(t->getCellString(2, 0), "track 1");
    EXPECT_EQ(t->getCellString(1, 0), "");

    s.setFrame(10);
    ASSERT_TRUE(s.editCell(node, "table", 2, 1, "4.5"));  // animated column: a key at the frame
    EXPECT_EQ(t->getLastChangeType(), Table_KnobI::AnimatedCellEdit);
    EXPECT_EQ(t->getKeyCount(2, 1), 1);
    EXPECT_EQ(t->getKeyTime(2, 1, 0), 10);
    // Column 3 is not animated, so this is a plain cell edit, and the edited cells hold only this
    // last edit.
    ASSERT_TRUE(s.editCell(node, "table", 0, 3, "7"));
    EXPECT_EQ(t->getLastChangeType(), Table_KnobI::CellEdit);
    EXPECT_EQ((t->getEditedCells()), (std::vector<std::pair<int, int>>{{0, 3}}));
    EXPECT_DOUBLE_EQ(t->getCellFloat(0, 3), 7);
    // Row 3 is the row that held "track 2" before the insert; column 2 takes the text "true".
    ASSERT_TRUE(s.editCell(node, "table", 3, 2, "true"));
    EXPECT_TRUE(t->getCellBool(3, 2));
    EXPECT_FALSE(s.editCell(node, "table", 0, 3, "seven"));
    EXPECT_FALSE(s.editCell(node, "table", 0, 5, "9"));  // not editable
    // Each of the three accepted edits made one knob_changed call on the table; the refused edits
    // made none.
    EXPECT_EQ(changedKnobs(), (std::vector<std::string>{"table", "table", "table"}));

    s.act([&] {
        // setValueAt takes row, column, time and value here, which puts keys at frames 1 and 5 in
        // row 0, column 4.
        t->setValueAt(0, 4, 1, 1);
        t->setValueAt(0, 4, 5, 0);  // a per-frame column holds keys too
        t->selectRow(1);
        t->selectRow(3, true);
        // Rows 1 and 3 are selected, the second with the add flag, and deleted, leaving row 0 and
        // the row that held "track 1".
        t->deleteAllSelectedRows();
    });
    EXPECT_EQ(t->getRowCount(), 2);
    EXPECT_EQ(t->getCellString(1, 0), "track 1");
    EXPECT_TRUE(t->getSelectedRows().empty());
    std::set<int> keys;
    k->get_key_list(keys);
    // The key list joins the keys of every cell: frames 1 and 5 from column 4, and frame 10 from
    // the animated edit, which moved up with its row.
    EXPECT_EQ(keys, (std::set<int>{1, 5, 10}));
    EXPECT_EQ(s.linkableKnobs(node, DD::Image::XY_KNOB).size(), 2u);
    EXPECT_TRUE(s.linkableKnobs(node, DD::Image::FLOAT_KNOB).empty());
    // Out-of-range cells read empty and ignore writes.
    EXPECT_EQ(t->getCellString(9, 0), "");
    EXPECT_FALSE(t->setCellString(0, 9, "x"));
}

TEST_F(ProbeSession, CustomKnobsKeepTheirObjectAndReportParseErrors) {
    Knob* keys = knob("keys");
    // The keys knob sorts its frames and drops the duplicate, so "30 1 30" is kept as "1 30".
    ASSERT_TRUE(s.setKnobText(node, "keys", "30 1 30"));
    s.setFrame(2);  // more store passes hand back the same object
    EXPECT_EQ(knob("keys"), keys);
    EXPECT_EQ(s.knobText(node, "keys"), "1 30");
    std::ostringstream quoted;
    keys->to_script(quoted, nullptr, true);
    EXPECT_EQ(quoted.str(), "{1 30}");
    struct Case {
        const char* text;
        const char* error;
    };
    // Each failed parse logs two entries, the knob's own error first and then the host's report of
    // the failed set.
    for (Case c : {Case{"1 x", "keys: Couldn't load keyframes"}, Case{"{1", "keys: Failed to load from script"}}) {
        s.clearLog();
        EXPECT_FALSE(s.setKnobText(node, "keys", c.text));
        const auto log = s.log();
        ASSERT_EQ(log.size(), 2u) << c.text;
        EXPECT_EQ(log[0].text, c.error);
        EXPECT_EQ(log[1].text, "Failed to set knob keys of KnobProbe1");
    }
    // Neither refused text replaced the keys.
    EXPECT_EQ(s.knobText(node, "keys"), "1 30");
}

TEST_F(ProbeSession, TimelineShowsDisplayedKeysOfOpenPanelsAndTheToolbarItsDelegate) {
    ASSERT_TRUE(s.setKnobText(node, "keys", "4 9.5"));
    // Keys are only shown for nodes whose panel is open.
    EXPECT_TRUE(s.timelineKeys().empty());  // panel closed
    s.openPanel(node);
    ASSERT_TRUE(s.setKnob(node, "translate.x", 1, 2.0));
    // The timeline holds whole frames, so 9.5 shows as 9, alongside the transform's key at 2.
    EXPECT_EQ(s.timelineKeys(), (std::set<int>{2, 4, 9}));  // with the transform's key
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", DD::Image::MetaKeyFrameDelegate::ADD, 12));
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", DD::Image::MetaKeyFrameDelegate::ADD, 3));
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", DD::Image::MetaKeyFrameDelegate::DELETE, 12));
    // Adding 12 and 3, then deleting 12, leaves only 3.
    EXPECT_EQ(knob("meta_keyframes")->metaKeyFrameKnob()->keyFrames(), (std::set<float>{3}));
    // An action code the host does not handle throws SessionError rather than returning false.
    EXPECT_THROW(s.metaKey(node, "meta_keyframes", 2, 1), hostsim::SessionError);
}

TEST_F(ProbeSession, OperatorHashFollowsRenderingKnobsInputsAndAnimation) {
    DD::Image::Op* op = s.op(node);
    const auto base = op->hash();
    // view has NO_RERENDER, so changing it leaves the hash alone.
    ASSERT_TRUE(s.setKnob(node, "view", 3));  // no re-render
    EXPECT_EQ(op->hash(), base);
    ASSERT_TRUE(s.setKnob(node, "dbl", 3));
    const auto changed = op->hash();
    EXPECT_NE(changed, base);
    Node* up = s.createNode("KnobProbe");
    // Connecting an input adds that input to the hash.
    s.connect(node, 0, up);
    EXPECT_NE(op->hash(), changed);
    EXPECT_THROW(s.connect(up, 0, node), hostsim::SessionError);  // a cycle
    // An animated hashed knob makes the hash depend on the frame.
    ASSERT_TRUE(s.setKnob(node, "dbl", 1, 1.0));
    s.setFrame(1);
    const auto at1 = op->hash();
    s.setFrame(2);
    EXPECT_NE(op->hash(), at1);
}

TEST_F(ProbeSession, DeletedNodesAreNeverReused) {
    Node* up = s.createNode("KnobProbe");
    s.connect(node, 0, up);
    EXPECT_EQ(s.op(node)->input(0), s.op(up));
    // Deleting a node clears the inputs that pointed to it.
    s.deleteNode(up);
    EXPECT_EQ(s.op(node)->input(0), nullptr);
    Node* again = s.createNode("KnobProbe");
    EXPECT_NE(again, up);
    EXPECT_THROW(s.press(up, "press_me"), hostsim::SessionError);
    // Names keep counting past deleted nodes: node 1, the deleted up 2, and this one 3.
    EXPECT_EQ(s.op(again)->node_name(), "KnobProbe3");
}

TEST_F(ProbeSession, ValueProvidersSupplyArrayValues) {
    struct Provider : DD::Image::ArrayKnobI::ValueProvider {
        bool provideValuesEnabled(const DD::Image::ArrayKnobI*, const OutputContext&) const override { return on; }
        std::vector<double> provideValues(const DD::Image::ArrayKnobI*, const OutputContext& c) const override {
            // At frame 6 this gives 12 for index 0 and 1 for index 1.
            return {c.frame() * 2, 1};
        }
        bool on = true;
    } provider;
    Knob* array = knob("array");
    array->arrayKnob()->setValueProvider(&provider);
    s.setFrame(6);
    EXPECT_EQ(array->get_value(0), 12);
    // The store pass run by the frame move put the provided value into the member.
    EXPECT_EQ(state().m.array[0], 12.f);
    EXPECT_EQ(s.knobText(node, "array"), "");  // provided values are not saved
    provider.on = false;
    // With the provider off, the knob's own value of 0 shows again.
    EXPECT_EQ(array->get_value(0), 0);
    // Removing the provider keeps the knob from pointing at this local after the test body ends.
    array->arrayKnob()->setValueProvider(nullptr);
}

TEST_F(ProbeSession, EarlyStoreKnobsAreStoredBeforeTheRest) {
    // Clearing drops the passes recorded while the node was made.
    state().earlyAtPassStart.clear();
    state().integerAtPassStart.clear();
    ASSERT_TRUE(s.setKnob(node, "early", 5));
    ASSERT_TRUE(s.setKnob(node, "integer", 6));
    // Each store is two passes: early knobs, then the rest.
    EXPECT_EQ(state().earlyAtPassStart, (std::vector<int>{0, 5, 5, 5}));
    // integer still reads 3 at the start of all four passes, since it is only written during the
    // last pass.
    EXPECT_EQ(state().integerAtPassStart, (std::vector<int>{3, 3, 3, 3}));
    EXPECT_EQ(state().m.integer, 6);
}

// Checked against rotations composed by hand: R = Rz * Ry * Rx, then T * R * S.
TEST_F(ProbeSession, AxisKnobMatrixRotatesAboutXFirst) {
    struct Case {
        const char* values;
        DD::Image::Vector3 in, out;
    };
    const Case cases[] = {
        {"0 0 90 1 2 3 2 2 2", {1, 0, 0}, {1, 4, 3}},
        {"90 0 90 0 0 0 1 1 1", {0, 1, 0}, {0, 0, 1}},
        {"0 90 0 0 0 0 1 1 1", {0, 0, 1}, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(s.setKnobText(node, "axis", c.values));
        const auto p = state().m.axis.transform(c.in);
        EXPECT_NEAR(p.x, c.out.x, 1e-6) << c.values;
        EXPECT_NEAR(p.y, c.out.y, 1e-6) << c.values;
        EXPECT_NEAR(p.z, c.out.z, 1e-6) << c.values;
    }
}

TEST_F(ProbeSession, ChangeGroupsCountOncePerOutermostGroup) {
    // batch opens two outermost change groups; a press that opens none reads 0, so the count
    // starts again with each action.
    ASSERT_TRUE(s.press(node, "batch"));
    EXPECT_EQ(s.knobChangeGroupsInLastAction(), 2);
    ASSERT_TRUE(s.press(node, "press_me"));
    EXPECT_EQ(s.knobChangeGroupsInLastAction(), 0);
}

// A viewer that follows frame moves redraws at every step a node shows, and the host's times count
// the steps, the redraws and the outermost change groups.
TEST_F(ProbeSession, AFollowingViewerRedrawsAtEveryShownFrameMoveAndTheHostTimesCountThem) {
    Node* walk = s.createNode("FrameWalkProbe");
    ASSERT_NE(walk, nullptr);
    hostsim::Viewer& following = s.viewer(walk, hostsim::View2D, {64, 48});
    following.setFollowsFrameMoves(true);
    // This second viewer does not follow, so each shown move gives one redraw, not two.
    s.viewer(walk, hostsim::View2D, {64, 48});  // one that does not follow
    struct Case {
        const char* button;
        long moves, redraws;
    };
    for (const Case& c : {Case{"walk", 10, 0}, Case{"walk_shown", 10, 10}}) {
        s.resetHostTimes();
        ASSERT_TRUE(s.press(walk, c.button));
        const hostsim::HostTimes t = s.hostTimes();
        EXPECT_EQ(t.contextMovesCount, c.moves) << c.button;
        EXPECT_EQ(t.redrawsCount, c.redraws) << c.button;
        // Redraw time is above zero exactly when there were redraws, and background time is part
        // of it.
        EXPECT_EQ(t.redraws > 0, c.redraws > 0) << c.button;
        EXPECT_GE(t.redraws, t.redrawBackgrounds) << c.button;
        EXPECT_EQ(t.keyWriteGroups, 0) << c.button;
    }
    // Once no viewer follows, shown moves cause no redraw.
    following.setFollowsFrameMoves(false);
    s.resetHostTimes();
    ASSERT_TRUE(s.press(walk, "walk_shown"));
    EXPECT_EQ(s.hostTimes().redrawsCount, 0);
    ASSERT_TRUE(s.press(node, "batch"));
    // Host times were not reset after the walk, which had no groups, so these 2 are batch's
    // groups.
    EXPECT_EQ(s.hostTimes().keyWriteGroups, 2);
}

TEST_F(ProbeSession, PanelsSelectionErrorsAndProgressReachTheOperator) {
    s.openPanel(node);
    s.select(node);
    ASSERT_TRUE(s.press(node, "look"));
    // The press of look records whether the panel was open and the node selected when it ran.
    EXPECT_TRUE(state().panelVisible && state().selected);
    s.closePanel(node);
    s.deselect(node);
    ASSERT_TRUE(s.press(node, "look"));
    EXPECT_FALSE(state().panelVisible || state().selected);

    DD::Image::Op* op = s.op(node);
    // The formatted error is logged under 'E' and leaves the operator in error until validate
    // clears it.
    s.act([&] { op->error("bad input %d", 3); });
    EXPECT_TRUE(op->hasError());
    EXPECT_EQ(s.lastLog('E'), "bad input 3");
    op->validate();
    EXPECT_FALSE(op->hasError());

    ASSERT_TRUE(s.press(node, "progress"));
    EXPECT_EQ(s.progressMessages().back(), "Tracking frame 40. 39/40 completed");
}

// A listener hears each report while the action runs, before the operator goes on, not after it.
TEST_F(ProbeSession, ProgressReachesItsListenerWhileTheActionRuns) {
    std::vector<std::string> heard;
    s.onProgress([&](const hostsim::ProgressReport& p) {
        // A fraction is cut to three characters, so 0.05 prints as 0.0.
        heard.push_back((p.isMessage ? p.message : std::to_string(p.fraction).substr(0, 3)) + " after " +
                        std::to_string(state().progressSteps) + " steps");
    });
    ASSERT_TRUE(s.press(node, "progress"));
    // Eleven reports: the message first, then ten fractions, each heard before the step it
    // precedes is counted.
    ASSERT_EQ(heard.size(), 11u);
    EXPECT_EQ(heard[0], "Tracking frame 40. 39/40 completed after 0 steps");
    EXPECT_EQ(heard[1], "0.0 after 0 steps");
    EXPECT_EQ(heard[10], "0.9 after 9 steps");
    // An empty callback removes the listener, so the next press adds nothing.
    s.onProgress({});
    ASSERT_TRUE(s.press(node, "progress"));
    EXPECT_EQ(heard.size(), 11u);
}

TEST_F(ProbeSession, ScriptButtonsRunTheirCommandThenKnobChanged) {
    // The runtime is a single shared object, so this hook must be reset at the end of the test; it
    // captures locals by reference.
    auto& rt = DD::Image::kit::Runtime::get();
    std::vector<std::string> ran;
    bool succeed = true;
    rt.scriptRunner = [&](DD::Image::Op&, const std::string& text, bool, bool, std::string& result) {
        ran.push_back(text);
        result = succeed ? "" : "NameError: boom";
        return succeed;
    };
    ASSERT_TRUE(s.press(node, "py_button"));
    EXPECT_EQ(ran, (std::vector<std::string>{"nuke.thisNode()['integer'].setValue(42)"}));
    EXPECT_EQ(changedKnobs().back(), "py_button");
    EXPECT_FALSE(rt.scriptLocked);  // released after the button's command

    succeed = false;
    const auto before = state().changes.size();
    // A failed command fails the press before knob_changed, and the error text is logged under
    // 'X'.
    EXPECT_FALSE(s.press(node, "py_button"));
    EXPECT_EQ(state().changes.size(), before);
    EXPECT_NE(s.lastLog('X').find("NameError: boom"), std::string::npos);

    // A command while the lock is held is reported, not refused.
    succeed = true;
    // The first command takes the lock, the second runs while it is held and is logged under 'P',
    // and script_unlock releases it.
    s.act([&] {
        EXPECT_TRUE(s.op(node)->script_command("1+1"));
        EXPECT_TRUE(s.op(node)->script_command("2+2"));
        DD::Image::Op::script_unlock();
    });
    EXPECT_NE(s.lastLog('P').find("2+2"), std::string::npos);
    rt.scriptRunner = nullptr;
}

// Operators at other frames are kept by count and by what their geometry holds: the most recently
// used always, then each while both bounds hold.
TEST(SecondaryOperators, KeptByCountAndByBytes) {
    struct Case {
        std::vector<std::size_t> bytesNewestFirst;
        std::size_t maxCount, maxBytes, keep;
    };
    const Case cases[] = {
        {{}, 4, 100, 0},           {{0, 0, 0, 0, 0, 0}, 4, 100, 4},  // images, cameras: the count alone
        {{10, 10, 10}, 4, 100, 3},                                   // within both
        {{40, 40, 40}, 4, 100, 2},                                   // the third would pass the bytes
        {{40, 60, 1}, 4, 100, 2},                                    // exactly at the bound stays
        {{40, 61, 1}, 4, 100, 1},                                    // the first beyond it goes, and all older ones
        {{500}, 4, 100, 1},                                          // the most recent, however large
        {{500, 0, 0}, 4, 100, 1},  {{1, 1, 1, 1, 1, 1}, 4, 100, 4},  // the count bound
        {{1, 1}, 1, 100, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DD::Image::kit::secondaryToKeep(c.bytesNewestFirst, c.maxCount, c.maxBytes), c.keep)
            << ::testing::PrintToString(c.bytesNewestFirst) << " count " << c.maxCount << " bytes " << c.maxBytes;
}

using ProbeSessionDeathTest = ProbeSession;

TEST_F(ProbeSessionDeathTest, HostCallsOffTheUserInterfaceThreadAbort) {
    // The threadsafe style reruns the test binary for each death check, which suits a test that
    // starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Knob* k = knob("dbl");
    // Any knob write made from another thread aborts with this message instead of changing the
    // value.
    EXPECT_DEATH(std::thread([k] { k->set_value(1); }).join(), "off the user-interface thread");
    // It writes the hash it keeps.
    const DD::Image::Op* op = s.op(node);
    EXPECT_DEATH(std::thread([op] { op->hash(); }).join(), "host call Op::hash made off the user-interface thread");
}

}  // namespace

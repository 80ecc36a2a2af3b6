#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DDImage/Knob.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/session.h"
#include "probe/probe.h"

using DD::Image::Knob;
using DD::Image::Node;
using hostsim::Session;

namespace {

// Undo groups as the plug-in makes them: one token per group, each knob recorded once, and the
// whole list flushed (changed, stop recording) whenever a group opens or closes.
class Groups {
public:
    void open() { flush(); }
    void close() { flush(); }
    void record(Knob& k) {
        for (Knob* r : m_list)
            if (r == &k) return;
        k.add_to_undo();
        k.new_undo(static_cast<const void*>(&m_tokens[m_counter]));
        m_list.push_back(&k);
    }

private:
    void flush() {
        if (m_list.empty()) return;
        for (auto it = m_list.rbegin(); it != m_list.rend(); ++it) {
            (*it)->changed();
            (*it)->stop_add_to_undo();
        }
        m_list.clear();
        m_counter = (m_counter + 1) % 16;
    }
    char m_tokens[16] = {};
    int m_counter = 0;
    std::vector<Knob*> m_list;
};

class UndoSession : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(HOST_PROBE_MODULE);
        node = s.createNode("KnobProbe");
        ASSERT_NE(node, nullptr);
    }

public:
    probe::State& state() { return dynamic_cast<probe::ProbeI&>(*s.op(node)).state(); }
    Knob* knob(const char* name) { return s.knob(node, name); }
    void write(Groups& g, const char* name, double v) {
        g.record(*knob(name));
        knob(name)->set_value(v);
    }

protected:
    Session s;
    Node* node = nullptr;
};

// Each gesture, then as many undos as steps, gives back the text before it; redo gives the text
// after it again.
TEST_F(UndoSession, GroupsBecomeStepsAsTheyOpenAndClose) {
    struct Case {
        const char* what;
        std::function<void(UndoSession&, Groups&)> gesture;
        std::size_t steps;
    };
    const Case cases[] = {
        {"two knobs in one group",
         [](UndoSession& t, Groups& g) {
             g.open();
             t.write(g, "dbl", 1);
             t.write(g, "integer", 2);
             g.close();
         },
         1},
        {"nested groups split the outer one",
         [](UndoSession& t, Groups& g) {
             g.open();
             t.write(g, "dbl", 1);
             t.write(g, "integer", 2);
             g.open();
             t.write(g, "fl", 3);
             g.close();
             t.write(g, "xy", 4);
             g.close();
         },
         3},
        {"one knob written twice in a group",
         [](UndoSession& t, Groups& g) {
             g.open();
             t.write(g, "dbl", 1);
             t.write(g, "dbl", 5);
             g.close();
         },
         1},
        {"a custom knob's own new_undo inside a group",
         [](UndoSession& t, Groups& g) {
             g.open();
             g.record(*t.knob("keys"));
             t.knob("keys")->from_script("4 8");  // calls new_undo() with no name
             t.write(g, "dbl", 2);
             g.close();
         },
         1},
        {"new_undo() outside any group",
         [](UndoSession& t, Groups&) {
             t.knob("bare")->from_script("first");
             t.knob("bare")->from_script("second");
         },
         2},
    };
    Groups groups;  // one for the process, as the plug-in keeps it
    for (const auto& c : cases) {
        const std::string before = s.saveNode(node);
        const std::size_t steps0 = s.undoSteps();
        ASSERT_TRUE(s.act([&] { c.gesture(*this, groups); })) << c.what;
        const std::string after = s.saveNode(node);
        ASSERT_EQ(s.undoSteps() - steps0, c.steps) << c.what;
        for (std::size_t i = 0; i < c.steps; ++i) ASSERT_TRUE(s.undo()) << c.what;
        EXPECT_EQ(s.saveNode(node), before) << c.what;
        for (std::size_t i = 0; i < c.steps; ++i) ASSERT_TRUE(s.redo()) << c.what;
        EXPECT_EQ(s.saveNode(node), after) << c.what;
    }
}

TEST_F(UndoSession, StepsNamingOneControllerMergeAcrossActions) {
    static const char controller = 0;
    const std::string before = s.saveNode(node);
    for (double v : {1.0, 2.0}) {
        s.act([&] {
            knob("dbl")->add_to_undo();
            knob("dbl")->new_undo(static_cast<const void*>(&controller));
            knob("dbl")->set_value(v);
            knob("integer")->new_undo(static_cast<const void*>(&controller));
            knob("integer")->set_value(v);
        });
    }
    EXPECT_EQ(s.undoSteps(), 1u);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(node), before);
    EXPECT_FALSE(s.undo());
}

TEST_F(UndoSession, UserEditsAreStepsAndReplayKnobChangedAsUndo) {
    const std::string before = s.saveNode(node);
    ASSERT_TRUE(s.setKnob(node, "dbl", 4));
    ASSERT_TRUE(s.setKnobText(node, "keys", "2 9"));
    s.knob(node, "table")->tableKnob();
    s.act([&] { knob("table")->tableKnob()->addRow(); });  // a C++ write outside any step
    EXPECT_NE(s.lastLog('U').find("table"), std::string::npos);
    ASSERT_TRUE(s.editCell(node, "table", 0, 0, "renamed"));
    const auto reports = s.logCount('U');
    ASSERT_TRUE(s.setKnob(node, "unsaved", 3));  // a no-undo knob makes no step, and is no stray write
    EXPECT_EQ(s.logCount('U'), reports);
    EXPECT_EQ(s.undoSteps(), 3u);
    const std::string after = s.saveNode(node);

    state().changes.clear();
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(knob("table")->tableKnob()->getCellString(0, 0), "");
    ASSERT_EQ(state().changes.size(), 1u);
    EXPECT_EQ(state().changes[0].knob, "table");
    EXPECT_TRUE(state().changes[0].undoRedo);
    ASSERT_TRUE(s.undo());
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(state().m.dbl, 2.5);  // stored before knob_changed came
    EXPECT_EQ(state().changes.back().knob, "dbl");
    for (const auto& c : state().changes) EXPECT_TRUE(c.undoRedo) << c.knob;

    // The unrecorded row stays: only recorded states come back.
    EXPECT_NE(s.saveNode(node), before);
    while (s.redo()) {
    }
    EXPECT_EQ(s.saveNode(node), after);
    // A new edit drops what could be redone.
    ASSERT_TRUE(s.undo());
    ASSERT_TRUE(s.setKnob(node, "integer", 1));
    EXPECT_FALSE(s.redo());
}

// Every user action of the layer, undone, gives back the saved text from before it exactly.
TEST_F(UndoSession, OneUndoRestoresTheScriptBeforeEachUserAction) {
    s.act([&] {
        auto* t = knob("table")->tableKnob();
        t->addRow();
        t->addRow();
    });
    s.setFrame(7);
    struct Case {
        const char* what;
        std::function<bool()> action;
    };
    const Case cases[] = {
        {"plain value", [&] { return s.setKnob(node, "dbl", 9); }},
        {"one channel", [&] { return s.setKnob(node, "color.g", 0.75); }},
        {"key at a frame", [&] { return s.setKnob(node, "xy.y", 3, 12.0); }},
        {"key on an animated knob", [&] { return s.setKnob(node, "xy.y", 4); }},
        {"curve text", [&] { return s.setKnobText(node, "translate", "{curve x1 0 x9 1} 2 3"); }},
        {"string", [&] { return s.setKnobText(node, "str", "a \"quoted\" {text}"); }},
        {"enumeration", [&] { return s.setKnobText(node, "mode", "from camera"); }},
        {"custom knob", [&] { return s.setKnobText(node, "keys", "3 1 2"); }},
        {"text cell", [&] { return s.editCell(node, "table", 1, 0, "renamed"); }},
        {"animated cell", [&] { return s.editCell(node, "table", 0, 1, "2.5"); }},
        {"flag cell", [&] { return s.editCell(node, "table", 1, 2, "true"); }},
        {"per-frame cell", [&] { return s.editCell(node, "table", 0, 4, "1"); }},
    };
    for (const auto& c : cases) {
        const std::string before = s.saveScript();
        ASSERT_TRUE(c.action()) << c.what;
        const std::string after = s.saveScript();
        ASSERT_NE(after, before) << c.what;
        ASSERT_TRUE(s.undo()) << c.what;
        EXPECT_EQ(s.saveScript(), before) << c.what;
        ASSERT_TRUE(s.redo()) << c.what;
        EXPECT_EQ(s.saveScript(), after) << c.what;
    }
}

// Keys set one at a time on a curve that already has many: each step holds only what it changed, so
// the stack grows by the same amount for the hundredth key as for the first, and undo and redo still
// give back every state exactly, whatever the edit did to the curve.
TEST_F(UndoSession, KeyEditsHoldWhatTheyChangedAndUndoExactly) {
    constexpr int KEYS = 120;
    std::vector<std::string> texts{s.saveNode(node)};
    std::vector<std::size_t> held{s.undoHeldBytes()};
    for (int f = 1; f <= KEYS; ++f) {
        ASSERT_TRUE(s.setKnob(node, "translate.x", 0.1 * f, double(f)));
        texts.push_back(s.saveNode(node));
        held.push_back(s.undoHeldBytes());
    }
    for (int f = 2; f <= KEYS; ++f) EXPECT_EQ(held[f] - held[f - 1], held[1] - held[0]) << "key " << f;

    const std::function<bool()> edits[] = {
        [&] { return s.setKnob(node, "translate.x", 5, 60.0); },     // a key replaced
        [&] { return s.setKnob(node, "translate.x", -0.0, 61.0); },  // -0 over 6.1
        [&] { return s.setKnob(node, "translate.x", 0.0, 61.0); },   // 0 over -0
        [&] { return s.setKnob(node, "translate.x", 7, 500.0); },    // a key after the last
        [&] { return s.setKnob(node, "translate.y", 2); },           // another channel, constant
        [&] { return s.setKnob(node, "translate.y", 3, 7.0); },      // ... then animated
        [&] { return s.setKnobText(node, "translate", "{curve x1 1 x3 2} 4 {curve x2 -0 0}"); },
        [&] { return s.setKnobText(node, "translate", "KnobProbe1.dbl 1 2"); },
        [&] { return s.setKnob(node, "translate.x", 9, 3.0); },  // keys again where a reference was
    };
    for (const auto& edit : edits) {
        ASSERT_TRUE(edit());
        ASSERT_NE(s.saveNode(node), texts.back());
        texts.push_back(s.saveNode(node));
    }
    for (std::size_t i = texts.size() - 1; i > 0; --i) {
        ASSERT_TRUE(s.undo()) << i;
        EXPECT_EQ(s.saveNode(node), texts[i - 1]) << "undoing edit " << i;
    }
    EXPECT_FALSE(s.undo());
    for (std::size_t i = 1; i < texts.size(); ++i) {
        ASSERT_TRUE(s.redo()) << i;
        EXPECT_EQ(s.saveNode(node), texts[i]) << "redoing edit " << i;
    }
    EXPECT_FALSE(s.redo());
}

TEST_F(UndoSession, AFailedActionClosesItsStep) {
    Groups groups;
    EXPECT_FALSE(s.act([&] {
        groups.open();
        write(groups, "dbl", 8);
        throw std::runtime_error("midway");
    }));
    ASSERT_TRUE(s.setKnob(node, "integer", 9));
    EXPECT_EQ(s.undoSteps(), 2u);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(knob("dbl")->get_value(), 8);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(knob("dbl")->get_value(), 2.5);
}

}  // namespace

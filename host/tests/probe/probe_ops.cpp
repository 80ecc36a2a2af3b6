// Probe operators: one knob of each kind and buttons that exercise the host's reactions.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iomanip>
#include <set>
#include <sstream>
#include <stdexcept>

#include "DDImage/GeometryList.h"
#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "DDImage/LinkableI.h"
#include "DDImage/MetaKeyFrame_KnobI.h"
#include "DDImage/Op.h"
#include "DDImage/Polygon.h"
#include "DDImage/SourceGeo.h"
#include "DDImage/Table_KnobI.h"
#include "kit/runtime.h"
#include "probe/probe.h"

using namespace DD::Image;

namespace {

// Keyframe times saved in a text of their own, like the plug-in's keyframe knob.
class KeysKnob : public Knob {
public:
    KeysKnob(Knob_Closure* f, const char* name) : Knob(f, name) {}
    const char* Class() const override { return "KeysKnob"; }

    // Writes each key time with 17 significant digits, separated by spaces, so a double read back
    // by from_script comes out equal; with quote the list is wrapped in braces, so keys 1 and 2.5
    // write "{1 2.5}" and an empty set writes "{}".
    bool to_script(std::ostream& out, const OutputContext*, bool quote) const override {
        std::ostringstream text;
        text << std::setprecision(17);
        bool first = true;
        for (double t : m_keys) {
            text << (first ? "" : " ") << t;
            first = false;
        }
        out << (quote ? "{" : "") << text.str() << (quote ? "}" : "");
        return true;
    }

    // Parses every word as a double into a sorted set, so order and repeats in the text vanish: "3
    // 1 3" loads as {1, 3}. One word that is not a number fails the whole load and leaves the keys
    // as they were.
    bool from_script(const char* text) override {
        Script_List words(text);
        if (words.size() < 0) {
            error("Failed to load from script");
            return false;
        }
        std::set<double> keys;
        for (int i = 0; i < words.size(); ++i) {
            double t;
            if (!to_double(words[i], t)) {
                error("Couldn't load keyframes");
                return false;
            }
            keys.insert(t);
        }
        // A text that parses to the keys already held returns false with no undo step, so loading
        // the same script again records nothing.
        if (keys == m_keys) return false;
        // The undo step opens while m_keys still holds the old set, and changed() comes only after
        // the new set is in place.
        new_undo();
        m_keys = keys;
        changed();
        return true;
    }

    // Reports a non-default value even with no keys.
    bool not_default() const override { return true; }
    void get_key_list(std::set<int>& keys) const override {
        keys.clear();
        // Each time is cut to an int toward zero, so 2.5 and 2.9 both list as key 2 and merge in
        // the set.
        for (double t : m_keys) keys.insert(static_cast<int>(t));
    }
    bool keyframesDisplayed() const override { return true; }
    bool value_stuff(int what, ValueStuffArg* arg) const override {
        // The argument is read as a double time and must match a stored key exactly: with 2.5
        // stored, 2.5 is a key and 2.4999 is not. Every other query goes to the base.
        if (what == IS_KEY_AT) return m_keys.count(*static_cast<const double*>(arg)) > 0;
        return ValueStuffI::value_stuff(what, arg);
    }

private:
    std::set<double> m_keys;
};

// A careless custom knob: writes its text as it is, whatever the host asks for.
class TextKnob : public Knob {
public:
    TextKnob(Knob_Closure* f, const char* name) : Knob(f, name) {}
    const char* Class() const override { return "TextKnob"; }
    bool to_script(std::ostream& out, const OutputContext*, bool) const override {
        out << m_text;
        return true;
    }
    // Same rule as KeysKnob: an unchanged text returns false and opens no undo step.
    bool from_script(const char* text) override {
        if (m_text == text) return false;
        new_undo();
        m_text = text;
        changed();
        return true;
    }
    // Only an empty text counts as default.
    bool not_default() const override { return !m_text.empty(); }

private:
    std::string m_text;
};

// Holds meta keyframe times as a float set: ADD inserts a time, any other key erases it, so
// erasing a time not held does nothing and adding one twice keeps one.
class Delegate : public MetaKeyFrameDelegate {
public:
    void getKeyFrames(const MetaKeyFrame_KnobI*, std::set<float>& keys) override { keys = m_keys; }
    void metaKeyFrameKeyPressed(const MetaKeyFrame_KnobI*, KeyPressed key, float t) override {
        if (key == ADD)
            m_keys.insert(t);
        else
            m_keys.erase(t);
    }

private:
    std::set<float> m_keys;
};

// Labels for the "mode" enumeration, ended by nullptr; the bound member holds the index, so its
// default of 1 selects "custom constant".
const char* const MODES[] = {"from camera", "custom constant", "custom varying", nullptr};

// Every reaction lands in m_s, which the tests read back through ProbeI::state().
class KnobProbe : public Op, public LinkableI, public probe::ProbeI {
public:
    // Sets both the format and the full-size format to 320 x 240.
    explicit KnobProbe(Node* node) : Op(node) { m_s.m.format.format = m_s.m.format.fullSizeFormat = Format(320, 240); }
    const char* Class() const override { return "KnobProbe"; }
    probe::State& state() override { return m_s; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 2; }

    void knobs(Knob_Callback f) override {
        // A make pass counts in makePasses, every other pass in storePasses. Store passes also
        // note early and integer as they begin, so a test can see whether the EARLY_STORE knob's
        // new value is already in its member before the pass starts.
        ++(f.makeKnobs() ? m_s.makePasses : m_s.storePasses);
        auto& m = m_s.m;
        if (!f.makeKnobs()) {
            m_s.earlyAtPassStart.push_back(m.early);
            m_s.integerAtPassStart.push_back(m.integer);
        }
        Int_knob(f, &m.integer, "integer");
        Enumeration_knob(f, &m.enumeration, MODES, "mode");
        Bool_knob(f, &m.boolean, "boolean");
        Float_knob(f, &m.fl, "fl");
        // SetRange and SetFlags act on the knob made just before, here fl: range 0 to 10, forced.
        SetRange(f, 0, 10);
        SetFlags(f, Knob::FORCE_RANGE);
        Double_knob(f, &m.dbl, "dbl");
        XY_knob(f, m.xy, "xy");
        XYZ_knob(f, m.xyz, "translate");
        Color_knob(f, m.color, "color");
        AColor_knob(f, m.acolor, "acolor");
        Range_knob(f, m.range, "range");
        Array_knob(f, m.array, 2, "array");
        String_knob(f, &m.str, "str");
        File_knob(f, &m.file, "file");
        Format_knob(f, &m.format, "format");
        Input_ChannelSet_knob(f, &m.channels, 0, "channels");
        Axis_knob(f, &m.axis, "axis");
        Int_knob(f, &m.early, "early");
        // EARLY_STORE applies to early, and NO_RERENDER below applies to view.
        SetFlags(f, Knob::EARLY_STORE);
        Double_knob(f, &m_view, "view");
        SetFlags(f, Knob::NO_RERENDER);
        Text_knob(f, "a note");
        Spacer(f, 10);
        Tab_knob(f, "tab");
        Toolbar_knob(f, "toolbar");
        Newline(f);
        Knob* table = Table_knob(f, "table");
        // Columns are added only in the make pass. Their indices are name 0, x 1, on 2, ref 3, e 4
        // and id 5, and id is hidden.
        if (f.makeKnobs()) {
            Table_KnobI* t = table->tableKnob();
            t->addStringColumn("name", "name", true, 100);
            t->addColumn("x", "x", Table_KnobI::AnimatedColumn, true);
            t->addColumn("on", "on", Table_KnobI::FlagColumn, true);
            t->addColumn("ref", "ref", Table_KnobI::NumberColumn, true);
            t->addColumn("e", "e", Table_KnobI::PerFrameColumn, true);
            t->addStringColumn("id", "id", false, 70, false);
            t->setColumnHidden(5, true);
        }
        Knob* meta = MetaKeyFrame_knob(f, "meta_keyframes");
        // The delegate is a member of this op, so the pointer the knob keeps stays valid for the
        // op's life.
        if (f.makeKnobs()) meta->metaKeyFrameKnob()->setDelegate(&m_delegate);
        CustomKnob<KeysKnob>(f, "keys");
        CustomKnob<TextKnob>(f, "bare");
        Int_knob(f, &m_unsaved, "unsaved");
        // unsaved is kept out of the script and out of undo.
        SetFlags(f, Knob::DO_NOT_WRITE | Knob::NO_UNDO);
        // Each button only makes knob_changed run with its name.
        for (const char* name :
             {"press_me", "nest", "throw", "ask", "write_float", "progress", "batch", "look", "alert", "inform"})
            Button(f, name);
        // Pressing it sets integer to 42 through the host's script.
        PyScript_knob(f, "nuke.thisNode()['integer'].setValue(42)", "py_button");
    }

    // Every change is logged first, with its undo/redo flag and fl as it stands at that moment,
    // before any button acts; 1 is returned for every knob.
    int knob_changed(Knob* k) override {
        m_s.changes.push_back({k->name(), k->doingUndoRedo(), m_s.m.fl});
        if (k->name() == "nest") {
            ++m_s.nested;
            // Presses the same button again from inside its own handler.
            kit::pressKnob(*k);
        } else if (k->name() == "throw") {
            // The change is already logged when this escapes.
            throw std::runtime_error("probe failure");
        } else if (k->name() == "alert") {
            message_f('!', "Nothing to do here.");
        } else if (k->name() == "inform") {
            message_f('i', "Done.");
        } else if (k->name() == "ask") {
            m_s.answer = message_f('?', "Replace all keys?");
        } else if (k->name() == "write_float") {
            // flAfterCppWrite shows whether set_value has reached the bound member by the time it
            // returns.
            knob("fl")->set_value(9);
            m_s.flAfterCppWrite = m_s.m.fl;
        } else if (k->name() == "batch") {
            {
                // Two groups nested in a block end together at its brace; the group below is alone
                // and ends with this branch.
                KnobChangeGroup outer;
                KnobChangeGroup inner;
            }
            KnobChangeGroup second;
        } else if (k->name() == "look") {
            m_s.panelVisible = panel_visible();
            m_s.selected = node_selected();
        } else if (k->name() == "progress") {
            // Reports up to ten fractions, 0.0 to 0.9, stopping early when cancelled;
            // progressSteps counts the steps taken.
            progressMessage("Tracking frame %d. %d/%d completed", 40, 39, 40);
            for (int i = 0; i < 10 && !cancelled(); ++i) {
                progressFraction(i / 10.0);
                ++m_s.progressSteps;
            }
        }
        return 1;
    }

    // Only XY knobs are offered: one entry per table row, named by that row's column 0 string. The
    // index r * 6 + 1 counts six columns per row and points at column 1, "x", so row 2 gives 13.
    std::vector<LinkableKnobInfo> getLinkableKnobs(int type) const override {
        std::vector<LinkableKnobInfo> out;
        if (type != XY_KNOB) return out;
        Knob* table = knob("table");
        for (int r = 0; r < table->tableKnob()->getRowCount(); ++r)
            out.push_back({table, table->tableKnob()->getCellString(r, 0), true, true, {r * 6 + 1}});
        return out;
    }
    // No new linkable knob can be made; the create call returns an empty info.
    bool canCreateNewLinkableKnob(int) const override { return false; }
    LinkableKnobInfo createNewLinkableKnob(int) const override { return {}; }

private:
    probe::State m_s;
    Delegate m_delegate;
    double m_view = 0;
    int m_unsaved = 0;
};

// Makes a knob only while "extra" is on, so switching it changes the knob sequence.
class SequenceProbe : public Op, public probe::ProbeI {
public:
    explicit SequenceProbe(Node* node) : Op(node) {}
    const char* Class() const override { return "SequenceProbe"; }
    probe::State& state() override { return m_s; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    // x exists only while extra is on, so y is the second knob with extra off and the third with
    // it on.
    void knobs(Knob_Callback f) override {
        Bool_knob(f, &m_s.extraKnob, "extra");
        if (m_s.extraKnob) Float_knob(f, &m_x, "x");
        Float_knob(f, &m_y, "y");
    }

private:
    probe::State m_s;
    float m_x = 0, m_y = 0;
};

class ThrowingProbe : public Op {
public:
    // Refuses as a pseudo-node does: tells the user why, then makes no node.
    explicit ThrowingProbe(Node* node) : Op(node) {
        // The message goes out before the throw, so the user hears why while the constructor never
        // completes and no op is built.
        message_f('!', "There is no node named \"%s\"", "ThrowingProbe");
        throw std::runtime_error("factory refused");
    }
    const char* Class() const override { return "ThrowingProbe"; }
};

// Steps the UI frame from 1 to 10 as a tracker does, stopping when cancelled; "walk_shown" asks the
// viewer to follow each step, as a track run does.
class FrameWalkProbe : public Op {
public:
    explicit FrameWalkProbe(Node* node) : Op(node) {}
    const char* Class() const override { return "FrameWalkProbe"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override {
        Button(f, "walk");
        Button(f, "walk_shown");
    }
    int knob_changed(Knob* k) override {
        // Other knobs return 0 untouched.
        if (k->name() != "walk" && k->name() != "walk_shown") return 0;
        int last = 0;
        for (int t = 1; t <= 10; ++t) {
            // The context moves before the cancel check, so a cancel seen at frame t leaves the UI
            // on t while last stays t - 1. A cancel at frame 1 reports "walked frames 1 to 0".
            gotoContext(OutputContext(t), k->name() == "walk_shown");
            if (cancelled()) break;
            last = t;
            progressFraction(t / 10.0);
        }
        message_f('i', "walked frames 1 to %d", last);
        return 1;
    }
};

// A triangle at x = its frame, in error from the frame "fail_from" on.
class FailingGeoProbe : public SourceGeo {
public:
    using SourceGeo::SourceGeo;
    const char* Class() const override { return "FailingGeoProbe"; }
    void knobs(Knob_Callback f) override {
        SourceGeo::knobs(f);
        Int_knob(f, &m_failFrom, "fail_from");
    }
    // Replaces whatever the list held with one object: a triangle at (x,0,0), (x+1,0,0), (x,1,0),
    // with x the frame, so frame 2.5 gives x = 2.5.
    void create_geometry(Scene&, GeometryList& out) override {
        const float x = static_cast<float>(frame());
        out.delete_objects();
        out.add_object(0);
        *out.writable_points(0) = {Vector3(x, 0, 0), Vector3(x + 1, 0, 0), Vector3(x, 1, 0)};
        auto* triangle = new Polygon(3);
        // Vertex v uses point v.
        for (unsigned v = 0; v < 3; ++v) triangle->vertex(v) = v;
        out.add_primitive(0, triangle);
    }

protected:
    void _validate(bool forReal) override {
        SourceGeo::_validate(forReal);
        // The error comes after the base validation, from the frame fail_from on; with the default
        // 1000 that is frame 1000 and later.
        if (frame() >= m_failFrom) error("no geometry at frame %g", frame());
    }

    // A double, so a frame between integers compares with the int knobs as it is.
    double frame() const { return outputContext().frame(); }

private:
    int m_failFrom = 1000;
};

// Geometry slow to make at one frame: it reads a file to its end there first, which a test makes a
// named pipe, so that it knows when the node waits and lets it go on when it likes. A signal does not
// end the wait, as it does not end a read from a slow disk.
class WaitingGeoProbe : public FailingGeoProbe {
public:
    using FailingGeoProbe::FailingGeoProbe;
    const char* Class() const override { return "WaitingGeoProbe"; }
    void knobs(Knob_Callback f) override {
        FailingGeoProbe::knobs(f);
        Int_knob(f, &m_waitAt, "wait_at");
        File_knob(f, &m_waitFor, "wait_for");
    }
    void create_geometry(Scene& scene, GeometryList& out) override {
        // Only a frame exactly equal to wait_at waits; a frame of 3.5 never matches.
        if (frame() == m_waitAt) {
            int fd;
            // Opening a FIFO for reading blocks until a writer opens it. An interrupted open is
            // retried, so a signal does not end the wait; any other failure leaves fd negative and
            // skips the read.
            while ((fd = ::open(m_waitFor, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
            }
            char buffer[256];
            // n starts at 1 only to enter the loop; it runs until end of file (n == 0), retries
            // reads cut by a signal and gives up on any other read error.
            for (ssize_t n = 1; fd >= 0 && n != 0;) {
                n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno != EINTR) break;
            }
            if (fd >= 0) ::close(fd);
        }
        // Once the wait ends, the geometry is the same as FailingGeoProbe's.
        FailingGeoProbe::create_geometry(scene, out);
    }

private:
    int m_waitAt = 0;
    const char* m_waitFor = "";
};

// Each builder makes a new op of its class; the ThrowingProbe builder throws from the constructor
// and returns nothing.
Op* buildKnobProbe(Node* node) { return new KnobProbe(node); }
Op* buildSequenceProbe(Node* node) { return new SequenceProbe(node); }
Op* buildThrowingProbe(Node* node) { return new ThrowingProbe(node); }
Op* buildFrameWalkProbe(Node* node) { return new FrameWalkProbe(node); }
Op* buildFailingGeoProbe(Node* node) { return new FailingGeoProbe(node); }
Op* buildWaitingGeoProbe(Node* node) { return new WaitingGeoProbe(node); }

// Registers each class name with its builder as the program's statics start.
const Op::Description knobProbe("KnobProbe", buildKnobProbe);
const Op::Description sequenceProbe("SequenceProbe", buildSequenceProbe);
const Op::Description throwingProbe("ThrowingProbe", buildThrowingProbe);
const Op::Description frameWalkProbe("FrameWalkProbe", buildFrameWalkProbe);
const Op::Description failingGeoProbe("FailingGeoProbe", buildFailingGeoProbe);
const Op::Description waitingGeoProbe("WaitingGeoProbe", buildWaitingGeoProbe);

}  // namespace

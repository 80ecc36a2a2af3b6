// A probe operator standing on the framework the way the plug-in's nodes do.

#include "probe/cn_probe.h"

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "plugin/cn/active_node_watcher.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/hotkeys_manager_knob.h"
#include "plugin/cn/key_value_storage_knob.h"
#include "plugin/cn/op_progress_callback.h"
#include "plugin/cn/table_holder.h"
#include "plugin/cn/text_utils.h"
#include "plugin/cn/undo.h"
#include "plugin/kf_managment.h"
#include "plugin/ui_strings.h"

using namespace DD::Image;

namespace {

class CnProbe;

// Adapter answers the keyframes component's questions by forwarding them to the probe: knob
// lookup, the UI context, the active state, the focal-length mode and keys, and keying of
// "translate". It holds only a reference, so it is usable only while that CnProbe exists.
class Adapter : public KFManagmentI {
public:
    explicit Adapter(CnProbe& op) : m_op(op) {}
    const OutputContext& uiContext() const override;
    Knob* knob(const char* name) const override;
    bool isNodeActive() const override;
    void setCameraFocalLengthKeyAt(double t) override;
    void removeCameraFocalLengthKeyAt(double t) override;
    int cameraFocalLengthMode() const override;
    void setKeysAt(double t, cn::Undo& undo) override;
    void removeKeysAt(double t, cn::Undo& undo) override;

private:
    CnProbe& m_op;
};

class CnProbe : public Op, public cnprobe::CnProbeI {
public:
    // m_watcher, m_kf and m_table are members, so they start in declaration order: watcher,
    // keyframes, table. The keyframes component gets an Adapter that refers back to this
    // half-built probe.
    explicit CnProbe(Node* node)
        : Op(node), m_watcher(*this), m_kf(boost::make_shared<Adapter>(*this)), m_table("helpers", "", true) {}

    const char* Class() const override { return "CnProbe"; }
    int doAnyHandles(DD::Image::ViewerContext*) override { return 3; }

    // The shortcut actions only append a character to m_fired, so firedKeys() shows which actions
    // ran and in what order. 'z' is registered twice with different actions, so the fired string
    // tells which of the two ran.
    void knobs(Knob_Callback f) override {
        Double_knob(f, &m_a, "a");
        Double_knob(f, &m_b, "b");
        Double_knob(f, &m_c, "c");
        Double_knob(f, &m_d, "d");
        XYZ_knob(f, m_translate, "translate");
        Double_knob(f, &m_focal, "focal_length");
        Enumeration_knob(f, &m_focalMode, ui_strings::FOCAL_LENGTH_MODES, "focal_length_mode");
        Button(f, "undo_same_twice");
        Button(f, "undo_nested");
        Button(f, "undo_empty");
        m_kf.processKeyFrameKnobs(f);
        m_kf.processMetaKeyFrameKnobs(f);
        m_hotkeys = cn::compat::makeCustomKnob<cn::HotkeysManagerKnob>(f, "HotkeysManagerKnob");
        // SetFlags applies to the knob made just before it, which here is the hotkeys knob.
        SetFlags(f, cn::compat::FLAG_NO_RERENDER);
        // The isInitialized() guard adds the shortcuts only once, although knobs() runs on every
        // knob pass. m_hotkeys is reassigned on every pass.
        if (m_hotkeys && !m_hotkeys->isInitialized()) {
            m_hotkeys->addShortcut('z', [this] { m_fired += 'z'; });
            m_hotkeys->addShortcut('z', [this] { m_fired += '!'; });
            m_hotkeys->addShortcut('v', [this] { m_fired += 'v'; });
        }
        m_kv = cn::compat::makeCustomKnob<cn::KeyValueStorageKnob>(f, "kv");
        // The callback declares the table's columns: a hidden size_t "id" column, which
        // idRoundTrip and idColumnState use, and a string "name" column.
        m_table.processTableKnobs(f, [](Table_KnobI& table) {
            cn::addHiddenSizeTColumn(table, "id", false);
            table.addStringColumn("name", "name", true, 100);
        });
    }

    // It returns 1 for the knobs handled here and 0 for any other knob. Each button runs one undo
    // pattern: the same knob written twice in one group, a group opened inside another, or a group
    // that records nothing.
    int knob_changed(Knob* k) override {
        const std::string name = k->name();
        if (name == "undo_same_twice") {
            cn::Undo undo;
            write(undo, "a", 1);
            write(undo, "a", 2);
        } else if (name == "undo_nested") {
            cn::Undo g1;
            write(g1, "a", 1);
            write(g1, "b", 1);
            {
                // g2 exists only inside the braces, so it is destroyed after "c" is written and
                // before "d" goes into g1, which is still open.
                cn::Undo g2;
                write(g2, "c", 1);
            }
            write(g1, "d", 1);
        } else if (name == "undo_empty") {
            cn::Undo undo;
        } else if (name == "focal_length_mode") {
            // As the camera input does: varying mode animates the focal length, keyed where the user is.
            if (knob("focal_length_mode")->get_value() == KFManagment::VARYING_FOCAL_LENGTH_MODE) {
                // focal_length is keyed at the current UI frame with its current value, so the
                // curve keeps its value there.
                Knob* focal = knob("focal_length");
                focal->set_value_at(focal->get_value(), uiContext().frame());
            }
            m_kf.onCameraFocalLengthModeChangedCallback();
        } else {
            return 0;
        }
        return 1;
    }

    // CnProbeI
    const void* undoToken() const override { return cn::Undo::currentToken(); }
    // Each pass makes its own Undo, which is destroyed at the end of that pass, so n separate
    // groups follow one another. If n <= 0, nothing is recorded.
    void recordGroups(int n) override {
        for (int i = 0; i < n; ++i) {
            cn::Undo undo;
            undo.addKnob(*knob("a"));
        }
    }
    bool isActive() const override { return m_watcher.isActive(); }
    void buildHandles() override { m_kf.build_handles(nullptr); }
    // m_hotkeys is null until knobs() has run, so this call needs knobs() to have run first.
    bool keyPress(int event, unsigned int state, int key) override { return m_hotkeys->dispatch(event, state, key); }
    std::string firedKeys() const override { return m_fired; }
    bool hotkeysBuildHandle() override { return m_hotkeys->build_handle(nullptr); }
    // The answers list includes the first true answer and then stops. Example: with fractions
    // {0.1, 0.5, 0.9} and an abort at 0.5, the result is {false, true}. Empty fractions give an
    // empty result.
    std::vector<bool> runProgress(bool report, const std::string& message,
                                  const std::vector<double>& fractions) override {
        cn::OpProgressCallback progress(*this, report, message);
        std::vector<bool> answers;
        for (double f : fractions) {
            answers.push_back(progress.setProgressAndCheckAbort(f));
            if (answers.back()) break;
        }
        return answers;
    }
    std::string iconLabel(const std::string& file) const override { return cn::getIconLabelText(file); }
    std::string iconLabelFor(const std::string& path, const std::string& file) const override {
        return cn::iconLabelTextFor(path, file);
    }
    std::vector<std::string> withExtraSpaces(std::vector<std::string> items) const override {
        cn::addExtraSpaces(items);
        return items;
    }
    std::size_t parseId(const std::string& text) const override { return cn::parseSizeT(text); }
    // Each call adds a new row, so rows pile up across calls. The value is written and read
    // through the same "id" column index.
    std::size_t idRoundTrip(std::size_t id) override {
        Table_KnobI& table = *m_table.table();
        const int row = table.addRow();
        cn::setCellSizeT(table, row, table.findColumn("id"), id);
        return cn::getCellSizeT(table, row, table.findColumn("id"));
    }
    // The result reads "hidden" or "shown", then a comma, then "editable" or "readonly".
    std::string idColumnState() const override {
        const Table_KnobI& table = *m_table.table();
        const int id = table.findColumn("id");
        return std::string(table.isColumnHidden(id) ? "hidden" : "shown") + "," +
               (table.isColumnEditable(id) ? "editable" : "readonly");
    }
    bool kvContains(const std::string& key) const override { return m_kv->contains(key); }
    // A missing key gives -1, so a stored -1 can be told apart only through kvContains. A value
    // stored as a type other than int makes boost::any_cast throw bad_any_cast.
    int kvGetInt(const std::string& key) override {
        const boost::any& value = m_kv->get(key);
        return value.empty() ? -1 : boost::any_cast<int>(value);
    }
    void kvSetInt(const std::string& key, int value) override { m_kv->set(key, value); }

private:
    friend class Adapter;

    // The knob is added to the group before its value is changed.
    void write(cn::Undo& undo, const char* name, double value) {
        undo.addKnob(*knob(name));
        knob(name)->set_value(value);
    }

    double m_a = 0, m_b = 0, m_c = 0, m_d = 0;
    float m_translate[3] = {0, 0, 0};
    double m_focal = 50;
    int m_focalMode = 0;
    cn::ActiveNodeWatcher m_watcher;
    KFManagment m_kf;
    cn::TableHolder m_table;
    // Both pointers stay null until knobs() has created the custom knobs.
    cn::HotkeysManagerKnob* m_hotkeys = nullptr;
    cn::KeyValueStorageKnob* m_kv = nullptr;
    std::string m_fired;
};

const OutputContext& Adapter::uiContext() const { return m_op.uiContext(); }
Knob* Adapter::knob(const char* name) const { return m_op.knob(name); }
bool Adapter::isNodeActive() const { return m_op.isActive(); }
// The key is written at t with the curve's own value at t. This adds a key without moving the
// curve there.
void Adapter::setCameraFocalLengthKeyAt(double t) {
    Knob* focal = m_op.knob("focal_length");
    focal->set_value_at(focal->get_value_at(t), t);
}
void Adapter::removeCameraFocalLengthKeyAt(double t) { m_op.knob("focal_length")->remove_key_at(t); }
int Adapter::cameraFocalLengthMode() const { return static_cast<int>(m_op.knob("focal_length_mode")->get_value()); }
// The knob is recorded in the undo group first. Then each of the three channels is keyed at t with
// its current value.
void Adapter::setKeysAt(double t, cn::Undo& undo) {
    Knob* translate = m_op.knob("translate");
    undo.addKnob(*translate);
    for (int c = 0; c < 3; ++c) translate->set_value_at(translate->get_value_at(t, c), t, c);
}
void Adapter::removeKeysAt(double t, cn::Undo& undo) {
    Knob* translate = m_op.knob("translate");
    undo.addKnob(*translate);
    translate->remove_key_at(t);
}

Op* makeCnProbe(Node* node) { return new CnProbe(node); }
// The probe is registered as "CnProbe", the same name that Class() returns.
const Op::Description CN_PROBE_DESCRIPTION("CnProbe", &makeCnProbe);

}  // namespace

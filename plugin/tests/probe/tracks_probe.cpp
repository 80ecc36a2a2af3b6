// A probe operator with the knobs the tracker nodes offer to the embedded scripts: the user-track
// table "helpers" with its import buttons and the analysis knobs; and the older hidden table
// "handlers". Its import buttons follow the tracker nodes' protocol: one undo group from the
// first hidden press to the last, rows added under it, each imported row then given its
// reference frame and enabled over its range.

#include "probe/tracks_probe.h"

#include <memory>
#include <string>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/scripts.h"
#include "plugin/cn/table_holder.h"
#include "plugin/cn/undo.h"

using namespace DD::Image;

namespace {

// Column indices into the helpers table, in the order knobs() adds its columns. The cell accessors
// below address cells by these numbers, so the enum and the add calls must change together.
enum Column { ENABLED = 0, NAME = 1, X = 2, Y = 3, TOLERANCE = 4, REFERENCE_FRAME = 5, ID = 6 };

// Knobs with this mask are hidden from the panel, and changing them does not trigger a re-render.
const FlagMask HIDDEN_BUTTON = Knob::INVISIBLE | Knob::NO_RERENDER;

class TracksProbe : public Op, public cnprobe::TracksProbeI {
public:
    explicit TracksProbe(Node* node)
        : Op(node), m_helpers("helpers", "", true), m_handlers("handlers", "handlers", false) {}

    const char* Class() const override { return "CnTracksProbe"; }

    void knobs(Knob_Callback f) override {
        m_helpers.processTableKnobs(f, [](Table_KnobI& table) {
            table.addColumn("e", "e", Table_KnobI::PerFrameColumn, true, 20);
            table.addStringColumn("name", "name", true, 70);
            table.addColumn("x", "x", Table_KnobI::AnimatedColumn, true, 70);
            table.addColumn("y", "y", Table_KnobI::AnimatedColumn, true, 70);
            table.addColumn("tolerance", "tolerance", Table_KnobI::AnimatedColumn, true, 100);
            table.addColumn("reference_frame", "reference_frame", Table_KnobI::NumberColumn, true, 150);
            cn::addHiddenSizeTColumn(table, "id", false);
            table.setColumnList({X, Y});
        });
        // Each of the three hidden buttons gets HIDDEN_BUTTON right after it is made, because
        // SetFlags applies to the knob made last.
        for (const char* name : {"addUserTrack", "_begin_helpers_import_undo", "_end_helpers_import_undo"}) {
            Button(f, name);
            SetFlags(f, HIDDEN_BUTTON);
        }
        PyScript_knob(f, scripts::trackerImport().c_str(), "import_tracker", "import tracker");
        Button(f, "clear_helpers");
        Button(f, "add_two_helpers");

        m_handlers.processTableKnobs(f, [](Table_KnobI& table) {
            cn::addHiddenSizeTColumn(table, "id", true);
            table.addStringColumn("name", "name", true, 70);
        });

        PyScript_knob(f, scripts::analysis().c_str(), "analyse", "analyse");
        // The analysis frame range is held in these two hidden floats, and knob_changed reads them
        // back by knob name when "_run_analysis" is pressed.
        Float_knob(f, &m_first, "_analysis_first_frame");
        SetFlags(f, HIDDEN_BUTTON);
        Float_knob(f, &m_last, "_analysis_last_frame");
        SetFlags(f, HIDDEN_BUTTON);
        Button(f, "_run_analysis");
        SetFlags(f, HIDDEN_BUTTON);
    }

    // Returns 1 for each knob handled below and 0 for any other, so unrelated knobs fall through.
    int knob_changed(Knob* k) override {
        const std::string name = k->name();
        if (name == "_begin_helpers_import_undo") {
            // A repeated begin keeps the group that is already open rather than starting a second
            // one.
            if (!m_import) m_import = std::make_unique<cn::Undo>();
        } else if (name == "addUserTrack") {
            // Inside an import, each added row joins the open group. Outside one, each press gets
            // a local Undo that lives only for this branch.
            if (m_import) {
                addHelper(*m_import);
            } else {
                cn::Undo undo;
                addHelper(undo);
            }
        } else if (name == "_end_helpers_import_undo") {
            // An end without a begin finds no group and only resets the empty pointer. Otherwise
            // the imported rows are initialised under the same group before it is released.
            if (m_import) initializeImported(*m_import);
            m_import.reset();
        } else if (name == "clear_helpers") {
            cn::Undo undo;
            // The table is registered with the undo before it is cleared, so the step still holds
            // its earlier rows.
            m_helpers.addToUndo(undo);
            m_helpers.clearTable();
        } else if (name == "add_two_helpers") {
            cn::Undo undo;
            // Both rows are added under the one Undo object of this press.
            addHelper(undo);
            addHelper(undo);
        } else if (name == "_run_analysis") {
            // Each press appends the range as it stands at that moment, so analysisRuns() keeps
            // every run in press order.
            m_runs.emplace_back(knob("_analysis_first_frame")->get_value(), knob("_analysis_last_frame")->get_value());
        } else {
            return 0;
        }
        return 1;
    }

    std::vector<std::pair<double, double>> analysisRuns() const override { return m_runs; }

private:
    void addHelper(cn::Undo& undo) {
        m_helpers.addToUndo(undo);
        Table_KnobI& table = *m_helpers.table();
        const int row = table.addRow();
        // The new id is one more than the previous row's id: a last row with id 2 gives id 3 and
        // the name "user 3". Only the row just above is read.
        const std::size_t id = row == 0 ? 1 : cn::getCellSizeT(table, row - 1, ID) + 1;
        table.setCellString(row, NAME, "user " + std::to_string(id));
        cn::setCellSizeT(table, row, ID, id);
    }

    // The probe has no keyframes, so a track's reference frame is its first frame.
    void initializeImported(cn::Undo& undo) {
        m_helpers.addToUndo(undo);
        Table_KnobI& table = *m_helpers.table();
        const double now = uiContext().frame();
        for (int row = 0; row < table.getRowCount(); ++row) {
            // Any enabled key at the current frame is removed before the range keys are set.
            table.removeKeyAt(row, ENABLED, now);
            const int keys = table.getKeyCount(row, X);
            // Rows without x keys keep their enabled and reference-frame cells as they are.
            if (keys == 0) continue;
            // With x keys at 12 and 30, the reference frame is 12, enabled is 1 from frame 12, and
            // enabled is 0 from frame 31, one past the last key.
            const double first = table.getKeyTime(row, X, 0), last = table.getKeyTime(row, X, keys - 1);
            table.setCellFloat(row, REFERENCE_FRAME, first);
            table.setValueAt(row, ENABLED, first, 1);
            table.setValueAt(row, ENABLED, last + 1, 0);
        }
    }

    cn::TableHolder m_helpers;
    cn::TableHolder m_handlers;
    // Non-null only between the begin and end presses of an import.
    std::unique_ptr<cn::Undo> m_import;
    float m_first = 0, m_last = 0;
    std::vector<std::pair<double, double>> m_runs;
};

Op* makeTracksProbe(Node* node) { return new TracksProbe(node); }
// Registers the class name with the factory, so the host can create the probe as "CnTracksProbe".
const Op::Description TRACKS_PROBE_DESCRIPTION("CnTracksProbe", &makeTracksProbe);

}  // namespace

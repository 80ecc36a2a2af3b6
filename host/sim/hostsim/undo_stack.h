#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/runtime.h"

namespace hostsim {

// The host's undo stack. A step is a controller token and, per knob, its state before the step;
// the state after is taken when the step is undone. Steps naming the same controller merge; an
// empty step is dropped.
//
// A knob of values (a built-in knob with channels) is held as its values, references and keys;
// once its step closes, only as what the step changed (the keys it set, moved or dropped), so that
// the thousandth key set on a curve costs the stack what the first did. Any other knob is held as
// its unquoted script text.
class UndoStack : public DD::Image::kit::UndoSink {
public:
    void addToUndo(DD::Image::Knob& knob) override;
    void newUndo(DD::Image::Knob& knob, const void* controller) override;
    void newUndo(DD::Image::Knob& knob, const char* name) override;
    void stopAddToUndo(DD::Image::Knob& knob) override;
    void knobChanged(DD::Image::Knob& knob) override;

    // A user edit of the knob: a step of its own (none for a no-undo knob), closed by endUserEdit.
    void beginUserEdit(DD::Image::Knob& knob);
    void endUserEdit();
    void close();
    // Forgets every record of the node's knobs (the node is being deleted).
    void forget(const DD::Image::Node& node);

    // Restores the top step and returns its knobs in recording order; empty when there is none.
    std::vector<DD::Image::Knob*> undo();
    std::vector<DD::Image::Knob*> redo();
    std::size_t undoSteps() const { return m_undo.size() + (m_open && !m_open->records.empty() ? 1 : 0); }
    std::size_t redoSteps() const { return m_redo.size(); }
    bool inOpenStep(const DD::Image::Knob& knob) const;
    // What the steps, open or not, and the pending snapshots hold, in bytes (texts, values and
    // keys; not the containers' own overhead).
    std::size_t heldBytes() const;

    struct ChannelState {
        double value = 0;
        bool animated = false;
        std::string expression;
        // Whole: every key. Changed: the keys at the times the step touched, as they were before
        // it (none: no key there).
        std::vector<std::pair<double, std::optional<double>>> keys;
    };
    struct KnobState {
        enum Form { TEXT, WHOLE, CHANGED } form = TEXT;
        std::string text;
        std::vector<ChannelState> channels;
    };

private:
    struct Record {
        DD::Image::Knob* knob;
        KnobState state;
    };
    struct Step {
        const void* controller;  // null: a fresh step that never merges
        std::vector<Record> records;
    };

    void open(const void* controller);
    void attach(DD::Image::Knob& knob);
    std::vector<DD::Image::Knob*> swap(std::vector<Step>& from, std::vector<Step>& to);

    std::optional<Step> m_open;
    std::vector<Step> m_undo, m_redo;
    std::map<DD::Image::Knob*, KnobState> m_pending;
    std::set<DD::Image::Knob*> m_recording;
    DD::Image::Knob* m_userEdit = nullptr;
    DD::Image::Knob* m_unrecordedEdit = nullptr;  // a user edit of a no-undo knob
};

// A knob's restorable state and its restoration, with undo recording suspended.
std::string knobState(const DD::Image::Knob& knob);
void restoreKnobState(DD::Image::Knob& knob, const std::string& state);

}  // namespace hostsim

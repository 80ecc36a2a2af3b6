/*
 * Groups knob changes into host undo steps through one process-wide UndoManager. Undo objects
 * flush it when built and when destroyed, and addKnob records each knob once per step under the
 * current token.
 */
#include "plugin/cn/undo.h"

#include <algorithm>
#include <vector>

#include "DDImage/Knob.h"

namespace cn {

namespace {

class UndoManager {
public:
    static UndoManager& instance() {
        static UndoManager undoManager;
        return undoManager;
    }

    void flush() {
        if (m_recorded.empty()) return;
        // Knobs are marked changed and closed in the reverse order of their recording.
        for (auto it = m_recorded.rbegin(); it != m_recorded.rend(); ++it) {
            (*it)->changed();
            (*it)->stop_add_to_undo();
        }
        m_recorded.clear();
        // Each step moves to the next token address, wrapping after the last, so consecutive steps
        // name different controllers and are not merged by the host.
        m_counter = static_cast<unsigned>((m_counter + 1) % TOKEN_COUNT);
    }

    void add(DD::Image::Knob& knob) {
        if (std::count(m_recorded.begin(), m_recorded.end(), &knob) > 0) return;
        knob.add_to_undo();
        knob.new_undo(token());
        m_recorded.push_back(&knob);
    }

    const void* token() const { return &m_tokens[m_counter]; }

private:
    static constexpr unsigned TOKEN_COUNT = 65536;
    // Only the addresses matter: the host merges changes that name the same controller.
    char m_tokens[TOKEN_COUNT] = {};
    unsigned m_counter = 0;
    std::vector<DD::Image::Knob*> m_recorded;
};

}  // namespace

Undo::Undo() { UndoManager::instance().flush(); }

Undo::~Undo() { UndoManager::instance().flush(); }

void Undo::addKnob(DD::Image::Knob& knob) { UndoManager::instance().add(knob); }

const void* Undo::currentToken() { return UndoManager::instance().token(); }

}  // namespace cn

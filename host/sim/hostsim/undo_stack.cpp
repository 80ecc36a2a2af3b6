#include "hostsim/undo_stack.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "DDImage/OutputContext.h"
#include "kit/knob_data.h"
#include "kit/node.h"
#include "kit/runtime.h"

namespace hostsim {

namespace kit = DD::Image::kit;
using DD::Image::Knob;

std::string knobState(const Knob& knob) {
    std::ostringstream out;
    const DD::Image::OutputContext context(knob.data().frame());
    knob.to_script(out, &context, false);
    return out.str();
}

void restoreKnobState(Knob& knob, const std::string& state) {
    auto& rt = kit::Runtime::get();
    const bool was = rt.doingUndoRedo;
    rt.doingUndoRedo = true;
    try {
        // A text that reads back as nothing new leaves the knob as it is.
        knob.from_script(state.c_str());
    } catch (...) {
        rt.doingUndoRedo = was;
        throw;
    }
    rt.doingUndoRedo = was;
}

namespace {

using KnobState = UndoStack::KnobState;
using ChannelState = UndoStack::ChannelState;

// A knob whose script text is only its channels: it is held as values instead of text.
bool heldAsValues(const Knob& knob) {
    const kit::KnobData& d = knob.data();
    return !d.isCustom() && d.kind != DD::Image::TABLE_KNOB && !d.holdsText() && !d.channels.empty() &&
           !(d.array && d.array->valueProvider());
}

KnobState takeState(const Knob& knob) {
    KnobState s;
    if (!heldAsValues(knob)) {
        s.text = knobState(knob);
        return s;
    }
    s.form = KnobState::WHOLE;
    for (const kit::Channel& c : knob.data().channels) {
        ChannelState& h = s.channels.emplace_back();
        h.value = c.value;
        h.animated = c.animated;
        h.expression = c.expression;
        h.keys.assign(c.curve.keys.begin(), c.curve.keys.end());
    }
    return s;
}

// Equal to the bit: a key of -0 set over one of 0 is a change undo gives back.
bool sameNumber(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

// A whole state cut down to what differs from the knob as it is now.
void keepChanges(KnobState& s, const Knob& knob) {
    if (s.form != KnobState::WHOLE) return;
    const auto& channels = knob.data().channels;
    for (std::size_t i = 0; i < s.channels.size() && i < channels.size(); ++i) {
        const std::map<double, double>& now = channels[i].curve.keys;
        auto& keys = s.channels[i].keys;
        std::vector<std::pair<double, std::optional<double>>> changed;
        auto n = now.begin();
        for (const auto& [t, v] : keys) {
            for (; n != now.end() && n->first < t; ++n) changed.emplace_back(n->first, std::nullopt);
            if (n == now.end() || n->first != t)
                changed.emplace_back(t, v);
            else if (!sameNumber(n++->second, *v))
                changed.emplace_back(t, v);
        }
        for (; n != now.end(); ++n) changed.emplace_back(n->first, std::nullopt);
        keys = std::move(changed);
    }
    s.form = KnobState::CHANGED;
}

// Puts the state into the knob, undo suspended, and returns the knob's state it replaced, in the
// same form.
KnobState putState(Knob& knob, const KnobState& s) {
    if (s.form == KnobState::TEXT || !heldAsValues(knob)) {
        KnobState before;
        before.text = knobState(knob);
        restoreKnobState(knob, s.text);
        return before;
    }
    KnobState before;
    before.form = s.form;
    auto& channels = knob.data().channels;
    for (std::size_t i = 0; i < s.channels.size() && i < channels.size(); ++i) {
        kit::Channel& c = channels[i];
        const ChannelState& h = s.channels[i];
        ChannelState& b = before.channels.emplace_back();
        b.value = std::exchange(c.value, h.value);
        b.animated = std::exchange(c.animated, h.animated);
        b.expression = std::exchange(c.expression, h.expression);
        if (s.form == KnobState::WHOLE) {
            b.keys.assign(c.curve.keys.begin(), c.curve.keys.end());
            c.curve.keys.clear();
        }
        for (const auto& [t, v] : h.keys) {
            auto it = c.curve.keys.find(t);
            if (s.form == KnobState::CHANGED)
                b.keys.emplace_back(t, it == c.curve.keys.end() ? std::nullopt : std::optional<double>(it->second));
            if (v)
                c.curve.keys.insert_or_assign(it, t, *v);
            else if (it != c.curve.keys.end())
                c.curve.keys.erase(it);
        }
    }
    DD::Image::kit::knobWritten(knob.node());
    return before;
}

// A state of changes made whole again against the knob as it is now (a step reopened to merge).
void makeWhole(KnobState& s, const Knob& knob) {
    if (s.form != KnobState::CHANGED) return;
    const auto& channels = knob.data().channels;
    for (std::size_t i = 0; i < s.channels.size() && i < channels.size(); ++i) {
        std::map<double, double> keys = channels[i].curve.keys;
        for (const auto& [t, v] : s.channels[i].keys) {
            if (v)
                keys[t] = *v;
            else
                keys.erase(t);
        }
        s.channels[i].keys.assign(keys.begin(), keys.end());
    }
    s.form = KnobState::WHOLE;
}

std::size_t bytesOf(const KnobState& s) {
    std::size_t n = s.text.size();
    for (const ChannelState& c : s.channels)
        n += sizeof c.value + sizeof c.animated + c.expression.size() + c.keys.size() * sizeof c.keys[0];
    return n;
}

}  // namespace

bool UndoStack::inOpenStep(const Knob& knob) const {
    if (!m_open) return false;
    return std::any_of(m_open->records.begin(), m_open->records.end(),
                       [&](const Record& r) { return r.knob == &knob; });
}

std::size_t UndoStack::heldBytes() const {
    std::size_t n = 0;
    auto add = [&](const Step& step) {
        for (const Record& r : step.records) n += bytesOf(r.state);
    };
    if (m_open) add(*m_open);
    for (const Step& step : m_undo) add(step);
    for (const Step& step : m_redo) add(step);
    for (const auto& p : m_pending) n += bytesOf(p.second);
    return n;
}

void UndoStack::close() {
    if (m_open && !m_open->records.empty()) {
        for (Record& r : m_open->records) keepChanges(r.state, *r.knob);
        m_undo.push_back(std::move(*m_open));
        m_redo.clear();
    }
    m_open.reset();
}

void UndoStack::open(const void* controller) {
    close();
    if (controller && !m_undo.empty() && m_undo.back().controller == controller) {
        m_open = std::move(m_undo.back());
        m_undo.pop_back();
        for (Record& r : m_open->records) makeWhole(r.state, *r.knob);
        return;
    }
    m_open = Step{controller, {}};
}

void UndoStack::attach(Knob& knob) {
    if (inOpenStep(knob)) return;
    auto pending = m_pending.find(&knob);
    if (pending != m_pending.end()) {
        m_open->records.push_back({&knob, std::move(pending->second)});
        m_pending.erase(pending);
    } else {
        m_open->records.push_back({&knob, takeState(knob)});
    }
}

void UndoStack::addToUndo(Knob& knob) {
    m_recording.insert(&knob);
    if (inOpenStep(knob) || m_pending.count(&knob)) return;
    m_pending[&knob] = takeState(knob);
}

void UndoStack::newUndo(Knob& knob, const void* controller) {
    if (!m_open || m_open->controller != controller || !controller) open(controller);
    attach(knob);
}

void UndoStack::newUndo(Knob& knob, const char*) {
    if (inOpenStep(knob) && m_recording.count(&knob)) return;
    open(nullptr);
    attach(knob);
}

void UndoStack::stopAddToUndo(Knob& knob) { m_recording.erase(&knob); }

void UndoStack::knobChanged(Knob& knob) {
    if (inOpenStep(knob) || &knob == m_unrecordedEdit) return;
    // A knob that asked to be recorded (add_to_undo) joins the open step with its snapshot; with
    // none open (the edit of a no-undo knob, such as a manipulator), the write opens one.
    if (m_recording.count(&knob)) {
        if (!m_open) m_open = Step{nullptr, {}};
        attach(knob);
        return;
    }
    // What a node writes while it is made or evaluated (a table filled from the file it reads) is
    // derived state: the host records no undo for it, and undoing the user's own step derives it again.
    if (kit::Runtime::get().deriving > 0) return;
    const auto* node = knob.node();
    kit::Runtime::get().log('U', node, "write to " + knob.name() + " outside the open undo step");
}

void UndoStack::beginUserEdit(Knob& knob) {
    close();
    if (knob.flag(Knob::NO_UNDO)) {
        m_unrecordedEdit = &knob;
        return;
    }
    m_open = Step{nullptr, {}};
    attach(knob);
    // The knob's own undo calls while it takes the edit stay in this step.
    m_recording.insert(&knob);
    m_userEdit = &knob;
}

void UndoStack::endUserEdit() {
    if (m_userEdit) m_recording.erase(m_userEdit);
    m_userEdit = m_unrecordedEdit = nullptr;
    close();
}

void UndoStack::forget(const DD::Image::Node& node) {
    if (m_userEdit && m_userEdit->node() == &node) m_userEdit = nullptr;
    if (m_unrecordedEdit && m_unrecordedEdit->node() == &node) m_unrecordedEdit = nullptr;
    auto mine = [&](const Record& r) { return r.knob->node() == &node; };
    auto purge = [&](std::vector<Step>& steps) {
        for (auto& s : steps)
            s.records.erase(std::remove_if(s.records.begin(), s.records.end(), mine), s.records.end());
        steps.erase(std::remove_if(steps.begin(), steps.end(), [](const Step& s) { return s.records.empty(); }),
                    steps.end());
    };
    if (m_open)
        m_open->records.erase(std::remove_if(m_open->records.begin(), m_open->records.end(), mine),
                              m_open->records.end());
    purge(m_undo);
    purge(m_redo);
    for (auto it = m_pending.begin(); it != m_pending.end();)
        it = it->first->node() == &node ? m_pending.erase(it) : std::next(it);
    for (auto it = m_recording.begin(); it != m_recording.end();)
        it = (*it)->node() == &node ? m_recording.erase(it) : std::next(it);
}

std::vector<Knob*> UndoStack::swap(std::vector<Step>& from, std::vector<Step>& to) {
    close();
    if (from.empty()) return {};
    Step step = std::move(from.back());
    from.pop_back();
    Step reverse{step.controller, {}};
    // Restored last to first, so a knob recorded twice ends at its earliest state.
    for (auto it = step.records.rbegin(); it != step.records.rend(); ++it)
        reverse.records.insert(reverse.records.begin(), {it->knob, putState(*it->knob, it->state)});
    std::vector<Knob*> knobs;
    for (const auto& r : step.records) knobs.push_back(r.knob);
    to.push_back(std::move(reverse));
    return knobs;
}

std::vector<Knob*> UndoStack::undo() { return swap(m_undo, m_redo); }

std::vector<Knob*> UndoStack::redo() {
    close();  // an edit since the last undo has already dropped what could be redone
    return swap(m_redo, m_undo);
}

}  // namespace hostsim

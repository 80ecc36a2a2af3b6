/*
 * Connects the host's viewer-handle calls to a table of key actions. build_handle asks for a
 * handle only in the 2D viewer, and draw_handle then registers one keyboard handle. When a key is
 * pressed, the host calls the static callback, which recovers this knob and passes the viewer's
 * key state to dispatch. dispatch runs the action stored in m_shortcuts under that key code.
 * Before the lookup, dispatch folds upper-case ASCII letters to lower case, so shortcuts reached
 * by letters must be registered under their lower-case codes.
 */
#include "plugin/cn/hotkeys_manager_knob.h"

#include <cctype>

#include "plugin/cn/host_compat.h"

namespace cn {

HotkeysManagerKnob::HotkeysManagerKnob(DD::Image::Knob_Closure* closure, const char* name)
    : DD::Image::Knob(closure, name) {}

HotkeysManagerKnob::~HotkeysManagerKnob() = default;

const char* HotkeysManagerKnob::Class() const { return "HotkeysManagerKnob"; }

bool HotkeysManagerKnob::build_handle(DD::Image::ViewerContext* context) {
    // Without a viewer context the mode reads -1, so no handle is built.
    return compat::viewerKeyState(context).mode == compat::VIEWER_MODE_2D;
}

void HotkeysManagerKnob::draw_handle(DD::Image::ViewerContext* context) {
    compat::addKeyboardHandle(*this, context, &HotkeysManagerKnob::keyPressedCallbackCaller);
}

void HotkeysManagerKnob::addShortcut(unsigned int key, const boost::function0<void>& action) {
    // emplace leaves an existing entry in place, so registering 'a' twice keeps the first action.
    m_shortcuts.emplace(key, action);  // keeps an earlier action
}

void HotkeysManagerKnob::addShortcut(int key, const boost::function0<void>& action) {
    addShortcut(static_cast<unsigned int>(key), action);
}

void HotkeysManagerKnob::addShortcut(char key, const boost::function0<void>& action) {
    // The char is widened to int and then cast to unsigned, the same conversion dispatch applies
    // to the pressed key code.
    addShortcut(static_cast<int>(key), action);
}

bool HotkeysManagerKnob::keyPressedCallbackCaller(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int) {
    // The host passes only a base Knob pointer; for any other kind of knob the cast gives null and
    // the press is not consumed.
    auto* self = dynamic_cast<HotkeysManagerKnob*>(knob);
    return self && self->keyPressedCallback(context);
}

bool HotkeysManagerKnob::keyPressedCallback(DD::Image::ViewerContext* context) const {
    const compat::ViewerKeyState s = compat::viewerKeyState(context);
    return dispatch(s.event, s.state, s.key);
}

bool HotkeysManagerKnob::dispatch(int event, unsigned int state, int key) const {
    if (event != compat::VIEWER_EVENT_KEY_PRESS) return false;
    // Any modifier bit pushes the state above this bound; for example, Ctrl alone is 0x04000000,
    // which is greater than 0x1FFFFFF.
    if (state > compat::STATE_UNMODIFIED_MAX) return false;
    // The 0 to 127 bound keeps std::isupper within its defined range; 'A' (65) becomes 'a' (97).
    if (key >= 0 && key < 128 && std::isupper(key)) key = std::tolower(key);
    const auto code = static_cast<unsigned int>(key);
    // An empty action counts as no shortcut, so it is never called.
    if (!m_shortcuts.count(code) || !m_shortcuts.at(code)) return false;
    m_shortcuts.at(code)();
    return true;
}

}  // namespace cn

#pragma once

#include <map>

#include <boost/function.hpp>

#include "DDImage/Knob.h"

namespace cn {

// A node's viewer shortcuts: one keyboard handle in a 2D viewer runs the action of the pressed
// key. Letters answer both cases; a key held with a modifier is left to the host.
class HotkeysManagerKnob : public DD::Image::Knob {
public:
    HotkeysManagerKnob(DD::Image::Knob_Closure* closure, const char* name);
    ~HotkeysManagerKnob() override;
    const char* Class() const override;
    bool build_handle(DD::Image::ViewerContext* context) override;
    void draw_handle(DD::Image::ViewerContext* context) override;

    // The first action registered for a key stays.
    void addShortcut(unsigned int key, const boost::function0<void>& action);
    void addShortcut(int key, const boost::function0<void>& action);
    void addShortcut(char key, const boost::function0<void>& action);
    bool isInitialized() const { return !m_shortcuts.empty(); }

    static bool keyPressedCallbackCaller(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index);
    bool keyPressedCallback(DD::Image::ViewerContext* context) const;
    // True when the key press was consumed.
    bool dispatch(int event, unsigned int state, int key) const;

private:
    std::map<unsigned int, boost::function0<void>> m_shortcuts;
};

}  // namespace cn

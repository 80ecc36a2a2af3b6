#pragma once

namespace DD {
namespace Image {
class Knob;
}
}  // namespace DD

namespace cn {

// The scope of one user gesture: every knob recorded while any group lives goes into one host
// undo step, and opening or closing a group that finds recorded knobs ends that step. Groups may
// nest; they share one process-wide list, touched only from the host's user-interface thread.
class Undo {
public:
    Undo();
    ~Undo();
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    // Records the knob in the current step; call before changing its value. A knob already
    // recorded in this step is left alone.
    void addKnob(DD::Image::Knob& knob);

    // The host's undo controller of the current step: one of 65536 distinct addresses.
    static const void* currentToken();
};

}  // namespace cn

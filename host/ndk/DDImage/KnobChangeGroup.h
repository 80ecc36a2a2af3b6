#pragma once

namespace DD {
namespace Image {

// Batches the knob changes made while it lives into one change for the host; groups may nest,
// and only the outermost one counts.
class KnobChangeGroup {
public:
    KnobChangeGroup();
    ~KnobChangeGroup();
    KnobChangeGroup(const KnobChangeGroup&) = delete;
    KnobChangeGroup& operator=(const KnobChangeGroup&) = delete;
};

}  // namespace Image
}  // namespace DD

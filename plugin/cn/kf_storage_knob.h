/*
 * Declares the keyframe knob: host overrides for script reading and writing, key listing and key
 * questions, plus the editing calls a node uses on the times.
 */
#pragma once

#include <iosfwd>
#include <set>
#include <vector>

#include "DDImage/Knob.h"

namespace cn {

// A node's keyframe times, saved in the script as ascending numbers with 17 significant digits.
class KfStorageKnob : public DD::Image::Knob {
public:
    KfStorageKnob(DD::Image::Knob_Closure* closure, const char* name);
    ~KfStorageKnob() override;
    // Answers the host's is-key-at question from m_keys.
    bool value_stuff(int what, DD::Image::ValueStuffArg* arg) const override;
    const char* Class() const override;
    // Whole frames only: each time is truncated toward zero.
    void get_key_list(std::set<int>& out) const override;
    bool keyframesDisplayed() const override;
    bool from_script(const char* text) override;
    bool to_script(std::ostream& out, const DD::Image::OutputContext* context, bool quote) const override;
    bool not_default() const override;

    void addKey(double time);
    void removeKey(double time);
    void clear();
    bool isKeyAt(double time) const;
    std::vector<double> keys() const;  // ascending
    void setDisplayKeyFrames(bool display);

private:
    // Finite and without duplicates; isKeyAt needs an exact double match.
    std::set<double> m_keys;
    bool m_display = false;
};

}  // namespace cn

#pragma once

#include <cstddef>
#include <iosfwd>
#include <set>
#include <utility>
#include <vector>

#include "DDImage/Knob.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace cn {
class Undo;
}

namespace mw::tm {

// (argument count, face-model version id) a store is made for.
using ModelArgsFormat = std::pair<std::size_t, int>;

// The head shape of a head builder: one argument vector, kept at frame 0 of its store and written
// into the script as the store's text.
class ModelArgsStorageKnob : public DD::Image::Knob {
public:
    ModelArgsStorageKnob(DD::Image::Knob_Closure* closure, const char* name, ModelArgsFormat format);

    const char* Class() const override { return "ModelArgsStorageKnob"; }
    // A text that cannot be read is reported on the knob and leaves the arguments as they were.
    bool from_script(const char* text) override;
    bool to_script(std::ostream& out, const DD::Image::OutputContext* context, bool quote) const override;
    bool not_default() const override { return true; }

    // Marks the knob changed at once, not only when the undo group closes: a gesture's later steps
    // read the node before that.
    void setModelArgs(const std::vector<double>& args, cn::Undo& undo);
    std::vector<double> modelArgs() const { return m_storage.modelArgs(); }
    int argsVersion() const { return m_storage.version(); }

private:
    ModelArgsAnimatedStorage m_storage;
};

// The facial expression of a head tracker: argument vectors keyed at exact frames, with copy and
// paste of one expression through the host's Python module "ZantropeUtils".
class ModelArgsAnimatedStorageKnob : public DD::Image::Knob {
public:
    ModelArgsAnimatedStorageKnob(DD::Image::Knob_Closure* closure, const char* name, ModelArgsFormat format);

    const char* Class() const override { return "ModelArgsAnimatedStorageKnob"; }
    // The keys' frames truncated to integers.
    void get_key_list(std::set<int>& keys) const override;
    // Only while the expression buttons are shown.
    bool keyframesDisplayed() const override;
    bool value_stuff(int what, DD::Image::ValueStuffArg* arg) const override;
    bool from_script(const char* text) override;
    bool to_script(std::ostream& out, const DD::Image::OutputContext* context, bool quote) const override;
    bool not_default() const override { return true; }

    // Each marks the knob changed at once, as setModelArgs of the head shape does.
    void setModelArgsAt(double t, const std::vector<double>& args, cn::Undo& undo);
    void setKeyAt(double t, cn::Undo& undo);
    void removeKeyAt(double t, cn::Undo& undo);
    std::vector<double> modelArgsAt(double t) const { return m_storage.modelArgsAt(t); }
    bool isKeyAt(double t) const { return m_storage.isKeyAt(t); }
    std::vector<double> keyFrames() const { return m_storage.keyFrames(); }
    int argsVersion() const { return m_storage.version(); }
    std::size_t argsCount() const { return m_storage.argsCount(); }
    // An empty store of another model: every key goes, without an undo step.
    void switchToVersion(int version, std::size_t argsCount);

    // The expression section: a title, "copy_expression", "paste_expression" and the spacer whose
    // visibility tells whether the keys are displayed.
    void knobs(DD::Image::Knob_Callback f);
    // Copy and paste at the current frame; true for the two buttons.
    bool knob_changed(DD::Image::Knob* knob);
    void copyAt(double t);
    void pasteAt(double t);

private:
    ModelArgsAnimatedStorage m_storage;
    DD::Image::Knob* m_spacer = nullptr;
};

}  // namespace mw::tm

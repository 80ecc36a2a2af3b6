/*
 * Implements the two knobs that keep face-model arguments in a node's script: the head builder's
 * single argument vector and the head tracker's keyed expressions. Both knobs write their script
 * text through ModelArgsAnimatedStorage serialization and read it back through readStorage. Edits
 * go through cn::Undo: each one adds the knob, changes the store, then calls changed(). The
 * animated knob also builds an expression section whose copy and paste buttons call functions of a
 * Python module. That module is defined on the knob pass until one definition succeeds.
 */
#include "plugin/mw/tm/model_args_storage_knob.h"

#include <ostream>
#include <string>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/python_text.h"
#include "plugin/cn/scripts.h"
#include "plugin/cn/undo.h"

namespace mw::tm {

namespace {

// Whether "ZantropeUtils" still has to be defined in the host's Python; cleared by the first
// successful definition, so a failed one is tried again at the next knob pass.
bool s_defineUtilsModule = true;

const char* const COPY_KNOB = "copy_expression";
const char* const PASTE_KNOB = "paste_expression";
const char* const PASTE_FAILED = "Can't paste expression.";

// Reads text into a store of the same format; the store is replaced only when the text reads.
bool readStorage(DD::Image::Knob& knob, ModelArgsAnimatedStorage& storage, const char* text) {
    // The text is parsed into a fresh store of the same argument count and version. new_undo is
    // called only after a successful read, so a text that fails to read opens no undo step.
    ModelArgsAnimatedStorage read(storage.argsCount(), storage.version());
    if (!read.deserialize(text)) {
        knob.error("Couldn't load model arguments");
        return false;
    }
    knob.new_undo();
    storage = std::move(read);
    knob.changed();
    return true;
}

}  // namespace

ModelArgsStorageKnob::ModelArgsStorageKnob(DD::Image::Knob_Closure* closure, const char* name, ModelArgsFormat format)
    : DD::Image::Knob(closure, name), m_storage(format.first, format.second) {
    // The head builder starts neutral. A format (n, v) gives n zero arguments.
    m_storage.setModelArgs(std::vector<double>(format.first, 0.0));
}

bool ModelArgsStorageKnob::from_script(const char* text) { return readStorage(*this, m_storage, text); }

bool ModelArgsStorageKnob::to_script(std::ostream& out, const DD::Image::OutputContext*, bool quote) const {
    m_storage.serialize(out, quote);
    return true;
}

void ModelArgsStorageKnob::setModelArgs(const std::vector<double>& args, cn::Undo& undo) {
    // The knob is added to the undo before its store changes, then marked changed at once.
    undo.addKnob(*this);
    m_storage.setModelArgs(args);
    changed();
}

ModelArgsAnimatedStorageKnob::ModelArgsAnimatedStorageKnob(DD::Image::Knob_Closure* closure, const char* name,
                                                           ModelArgsFormat format)
    : DD::Image::Knob(closure, name), m_storage(format.first, format.second) {}

void ModelArgsAnimatedStorageKnob::get_key_list(std::set<int>& keys) const {
    // Truncation toward zero: a key at 12.7 shows at 12, and two keys at 12.2 and 12.8 give one
    // entry.
    for (double t : m_storage.keyFrames()) keys.insert(static_cast<int>(t));
}

// m_spacer is set only on the knob-making pass. Before that pass this is false.
bool ModelArgsAnimatedStorageKnob::keyframesDisplayed() const { return m_spacer && cn::compat::knobVisible(m_spacer); }

bool ModelArgsAnimatedStorageKnob::value_stuff(int what, DD::Image::ValueStuffArg* arg) const {
    // For this question the host's argument points at a double frame. Every other question goes to
    // the base knob.
    if (what == cn::compat::VALUE_QUESTION_IS_KEY_AT && arg) return isKeyAt(*static_cast<const double*>(arg));
    return DD::Image::Knob::value_stuff(what, arg);
}

bool ModelArgsAnimatedStorageKnob::from_script(const char* text) { return readStorage(*this, m_storage, text); }

bool ModelArgsAnimatedStorageKnob::to_script(std::ostream& out, const DD::Image::OutputContext*, bool quote) const {
    m_storage.serialize(out, quote);
    return true;
}

void ModelArgsAnimatedStorageKnob::setModelArgsAt(double t, const std::vector<double>& args, cn::Undo& undo) {
    undo.addKnob(*this);
    m_storage.setModelArgsAt(t, args);
    changed();
}

void ModelArgsAnimatedStorageKnob::setKeyAt(double t, cn::Undo& undo) {
    undo.addKnob(*this);
    m_storage.setKeyAt(t);
    changed();
}

void ModelArgsAnimatedStorageKnob::removeKeyAt(double t, cn::Undo& undo) {
    undo.addKnob(*this);
    m_storage.removeKeyAt(t);
    changed();
}

void ModelArgsAnimatedStorageKnob::switchToVersion(int version, std::size_t argsCount) {
    // The whole store is replaced, with every key and the old version gone, and no undo is
    // recorded.
    m_storage = ModelArgsAnimatedStorage(argsCount, version);
    changed();
}

void ModelArgsAnimatedStorageKnob::knobs(DD::Image::Knob_Callback f) {
    // The flag is cleared only when the script succeeds. A missing node or a failed definition is
    // tried again on the next pass.
    if (s_defineUtilsModule) {
        if (DD::Image::Op* node = op()) {
            if (scripts::runScript(*node, scripts::utils(), nullptr, false)) s_defineUtilsModule = false;
        }
    }
    cn::compat::makeTextKnob(f, "", "<b>Expression</b>", "");
    DD::Image::Button(f, COPY_KNOB, "copy");
    DD::Image::Tooltip(f, "copy face expression to clipboard");
    DD::Image::Button(f, PASTE_KNOB, "paste");
    DD::Image::Tooltip(f, "paste face expression from clipboard");
    DD::Image::Knob* spacer = DD::Image::Spacer(f, 0);
    // The spacer is kept only from the making pass, so later passes never overwrite it.
    if (cn::compat::makingKnobs(f)) m_spacer = spacer;
}

bool ModelArgsAnimatedStorageKnob::knob_changed(DD::Image::Knob* knob) {
    if (!knob) return false;
    const std::string& name = knob->name();
    if (name != COPY_KNOB && name != PASTE_KNOB) return false;
    DD::Image::Op* node = op();
    // Without a node the copy or paste happens at frame 0.
    const double t = node ? node->uiContext().frame() : 0.0;
    if (name == COPY_KNOB)
        copyAt(t);
    else
        pasteAt(t);
    return true;
}

void ModelArgsAnimatedStorageKnob::copyAt(double t) {
    DD::Image::Op* node = op();
    if (!node) return;
    const std::string text = ModelArgsAnimatedStorage::serialize(modelArgsAt(t));
    // The text is quoted for Python so it can sit inside the single-quoted argument.
    scripts::runScript(*node, "ZantropeUtils.copy_expression('" + cn::pythonQuoted(text) + "')", nullptr, true);
}

void ModelArgsAnimatedStorageKnob::pasteAt(double t) {
    cn::Undo undo;
    std::string pasted;
    DD::Image::Op* node = op();
    // A missing node or a failed script clears the text before it is parsed.
    if (!node || !scripts::runScript(*node, "ZantropeUtils.paste_expression()", &pasted, true)) pasted.clear();
    // The vector is pre-sized to the store's argument count, and deserialize fills it.
    std::vector<double> args(m_storage.argsCount(), 0.0);
    if (!ModelArgsAnimatedStorage::deserialize(pasted, args)) {
        // A paste that cannot be read is reported as a host message and changes no key.
        DD::Image::Op::message_f('!', "%s", PASTE_FAILED);
        return;
    }
    // The arguments are keyed at t within the undo created at the top of this method.
    setModelArgsAt(t, args, undo);
}

}  // namespace mw::tm

#pragma once

// The session's saved-script text: our own format, not the host's.
//
//   #! zp_host script 1
//   Root {
//    format {320 240 0 0 320 240 1}
//    first_frame 1
//    last_frame 40
//    frame 1
//   }
//   Camera {
//    name Camera1
//    translate {0 0 {curve x1 0 x40 0.5}}
//   }
//   Session {
//    open_panels {Camera1}
//   }
//
// Nodes come in creation order; "inputs" names them ("-" for none) and is resolved once every node
// exists. Each knob is one word: bare, "quoted" or {braced}; the reader strips one level of braces
// or quotes and hands the rest to the knob's from_script.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/base_exception.h"

namespace DD {
namespace Image {
class Node;
}
}  // namespace DD

namespace hostsim {

class ScriptError : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// A node of a class no loaded module offers: most often a plug-in that was not loaded.
class UnknownNodeClass : public ScriptError {
public:
    using ScriptError::ScriptError;
};

struct ScriptKnob {
    std::string name;
    std::string value;
    int line;
    bool quoted = false;  // written "..." in the script: a text, whatever it reads like
};

struct ScriptBlock {
    std::string className;
    int line;
    std::vector<ScriptKnob> knobs;
};

// Splits a script into its blocks; throws ScriptError "line N: ..." on a malformed text, a NUL byte
// among them. A UTF-8 byte order mark and CRLF line ends are taken.
std::vector<ScriptBlock> parseScript(const std::string& text);

// Looks at the start of a text as it is read (a runner::TextStartCheck): throws the ScriptError of
// parseScript for a text that is no script ("line 1: not a zp_host script ...") once the start tells,
// holding the end of the first line or more bytes than that line has; true once it tells a script,
// false while it cannot tell yet. whole: the start is the whole text.
bool checkScriptStart(std::string_view start, bool whole);

// What a parsed script asks of the session, found sound before anything is made. Root values the
// script leaves out stay as they are.
struct ScriptPlan {
    std::optional<int> width, height;
    std::optional<double> first, last, frame;
    std::vector<std::string> openPanels;
    std::vector<const ScriptBlock*> nodes;  // into the checked blocks, in their order
};

// The session's frame range before the script: what a Root block that leaves first_frame or
// last_frame out keeps.
struct FrameSpan {
    double first = 1;
    double last = 100;
};

// Throws ScriptError "line N: ..." for what cannot be loaded: a Root or Session value that is not
// what it must be (a frame an action could not go to, a range a print over it would refuse: a first
// frame after the last, too many frames), a node of a class classKnown does not know
// (UnknownNodeClass), a node without a name or with another's, an input naming no node, a knob value
// of numbers alone (curves' among them) one of which is not finite (nan, inf, 1e400). A quoted value,
// or one with other words, is a text: which knob takes which text is the nodes' business, left to
// loading.
ScriptPlan checkScript(const std::vector<ScriptBlock>& blocks,
                       const std::function<bool(const std::string& className)>& classKnown, FrameSpan kept = {});

// The value of a node's selected or disable: true or false, or a number as a true/false knob takes
// one (other than 0 is true); empty for anything else.
std::optional<bool> scriptBoolean(const std::string& value);

// True when a value written bare or braced is numbers alone, at any depth of braces (curves' words and
// x frames among them), one of which is not finite (nan, inf, 1e400): no knob takes it.
bool holdsNonFiniteNumber(const std::string& value);

// One node's block: class, name, inputs, selection and the knobs worth saving, at frame t.
std::string writeNodeBlock(const DD::Image::Node& node, double t);

// True when a knob of that kind and flags is ever written to a script.
bool knobIsSaved(const DD::Image::Node& node, std::size_t knobIndex);

}  // namespace hostsim

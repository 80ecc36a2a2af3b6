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

#include <string>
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

struct ScriptKnob {
    std::string name;
    std::string value;
    int line;
};

struct ScriptBlock {
    std::string className;
    int line;
    std::vector<ScriptKnob> knobs;
};

// Splits a script into its blocks; throws ScriptError "line N: ..." on a malformed text.
std::vector<ScriptBlock> parseScript(const std::string& text);

// One node's block: class, name, inputs, selection and the knobs worth saving, at frame t.
std::string writeNodeBlock(const DD::Image::Node& node, double t);

// True when a knob of that kind and flags is ever written to a script.
bool knobIsSaved(const DD::Image::Node& node, std::size_t knobIndex);

}  // namespace hostsim

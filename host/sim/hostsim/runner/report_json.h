#pragma once

// The runner's report as JSON:
//
//   {"ok": false, "script": "shot.zps", "actions_file": "do.txt",
//    "actions": [{"line": 3, "text": "press Probe1.ask", "ok": false, "error": "..."}],
//    "errors": ["line 3: ..."],
//    "prints": [{"line": 2, "knob": "Camera1.focal", "values": [{"frame": 1, "text": "35", "numbers": [35]}]}],
//    "outputs": ["out.zps"],
//    "log": [{"kind": "X", "node": "Probe1", "text": "..."}],
//    "progress": ["Tracking frame 40. 39/40 completed"],
//    "gl_issues": [{"text": "ViewerProbe1 handles draw_handle: ...", "error": true}],
//    "unused_answers": 0}
//
// Numbers that JSON cannot hold (NaN, infinities) are written as null; texts that are not UTF-8
// have their stray bytes replaced by U+FFFD.

#include <string>

#include "hostsim/runner/replay.h"

namespace hostsim {
namespace runner {

std::string reportJson(const Report& report, const std::string& script, const std::string& actionsFile);

// A JSON string literal of the text, quotes included.
std::string jsonString(const std::string& text);

}  // namespace runner
}  // namespace hostsim

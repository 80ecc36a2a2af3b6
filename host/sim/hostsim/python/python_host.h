#pragma once

// The host's Python: CPython embedded once per process, on the user-interface thread, with a
// small "nuke" module over the session's nodes and an audit hook that refuses network, processes
// and file writes outside the session's folder.

#include <string>
#include <vector>

namespace hostsim {

class Session;

namespace python {

// Makes the kit run script commands through Python for this session; the interpreter starts at
// the first command.
void install(Session& session);
void uninstall(Session& session);

// Has a running script stop with KeyboardInterrupt at its next step; nothing before the interpreter
// started. Safe in a signal handler.
void interruptScripts() noexcept;

// Frame ranges as the host's parser reads them: words "A", "A-B" or "A-BxS" (A and B may be
// negative: "-2--1"), separated by blanks or commas, expanded in order. Throws
// std::invalid_argument naming the bad word.
std::vector<int> parseFrameRanges(const std::string& text);

}  // namespace python
}  // namespace hostsim

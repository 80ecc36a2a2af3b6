#pragma once

// The zp_host command (see command_line.h), kept out of main so that tests run it in-process.
// Plug-in modules come from each --plugin, then from ZP_PLUGIN_PATH (colon-separated module
// files, or folders whose *.so files load in name order).

#include <iosfwd>
#include <string>
#include <vector>

#include "hostsim/runner/command_line.h"

namespace hostsim {
namespace runner {

// The modules to load: the options' own, then those ZP_PLUGIN_PATH names (envValue may be null).
std::vector<std::string> pluginModules(const RunOptions& options, const char* envValue);

// Runs one script with its actions; the session log and progress go to out, failures to err too.
int runScript(const RunOptions& options, std::ostream& out, std::ostream& err);

// The whole command: args are the words after the program name.
int zpHostMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace runner
}  // namespace hostsim

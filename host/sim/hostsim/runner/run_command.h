#pragma once

// The zp_host command (see command_line.h), kept out of main so that tests run it in-process.
// Plug-in modules come from each --plugin, then from ZP_PLUGIN_PATH (colon-separated), each a module
// file or a folder whose *.so files load in name order. A bare name (no "/") given with --plugin that
// names a file or folder of the current folder is that one; a bare name in ZP_PLUGIN_PATH goes to the
// dynamic loader's search.

#include <iosfwd>
#include <string>
#include <vector>

#include "hostsim/runner/command_line.h"

namespace hostsim {
namespace runner {

// The modules to load: the options' own, then those ZP_PLUGIN_PATH names (envValue may be null).
// Throws UsageError for an empty --plugin and for a folder given that holds no module.
std::vector<std::string> pluginModules(const RunOptions& options, const char* envValue);

// Runs one script with its actions; the session log and progress go to out, failures to err too.
int runScript(const RunOptions& options, std::ostream& out, std::ostream& err);

// The whole command: args are the words after the program name.
int zpHostMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace runner
}  // namespace hostsim

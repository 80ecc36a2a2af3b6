#pragma once

// The zp_host command line, kept out of main so that tests run it in-process:
//
//   zp_host run SCRIPT [--do ACTIONS] [--save OUT] [--report OUT.json] [--answer yes|no]...
//                      [--cancel-at-frame F] [--plugin PATH]... [--folder DIR] [--cache DIR]
//
// Plug-in modules come from each --plugin, then from ZP_PLUGIN_PATH (colon-separated module
// files, or folders whose *.so files load in name order). Exit status: 0 when every action ran,
// 1 when the script, an action or a plug-in failed, 2 for a command line that cannot be read.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "utils/base_exception.h"

namespace hostsim {
namespace runner {

class UsageError : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

struct RunOptions {
    std::string script;
    std::string actions;  // empty: the script is only loaded (and saved, reported)
    std::string save;
    std::string report;
    std::vector<bool> answers;  // yes = true, in the order questions take them
    std::optional<double> cancelAtFrame;
    std::vector<std::string> plugins;
    std::string folder;    // where the host's scripts may write; nowhere when empty
    std::string cacheDir;  // the disk cache; inactive when empty
};

// The words after "run"; throws UsageError.
RunOptions parseRunArguments(const std::vector<std::string>& args);

// The modules to load: the options' own, then those ZP_PLUGIN_PATH names (envValue may be null).
std::vector<std::string> pluginModules(const RunOptions& options, const char* envValue);

// Runs one script with its actions; the session log and progress go to out, failures to err too.
int runScript(const RunOptions& options, std::ostream& out, std::ostream& err);

// The whole command: args are the words after the program name.
int zpHostMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

const char* usageText();

}  // namespace runner
}  // namespace hostsim

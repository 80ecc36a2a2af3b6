#pragma once

#include <string>

namespace DD {
namespace Image {
class Op;
}
}  // namespace DD

namespace scripts {

// Runs Python text in the host for op. False when the command fails; otherwise the result text
// (eval: the value of the expression) goes to result when given.
bool runScript(DD::Image::Op& op, const std::string& script, std::string* result = nullptr, bool eval = false);

// The Python the plug-in installs into the host; each text lives for the whole process.
const std::string& utils();          // module "ZantropeUtils": expression copy and paste
const std::string& updating();       // module "zp_updater": the update check
const std::string& trackerImport();  // the user-track import command
const std::string& exportScript();   // module "ZantropeExportingUtils": export to host nodes
const std::string& analysis();       // the analysis command

}  // namespace scripts

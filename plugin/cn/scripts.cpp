#include "plugin/cn/scripts.h"

#include "DDImage/Op.h"
#include "plugin/cn/embedded_scripts.h"

namespace scripts {

bool runScript(DD::Image::Op& op, const std::string& script, std::string* result, bool eval) {
    if (!op.script_command(script.c_str(), true, eval)) return false;
    if (result) {
        const char* text = DD::Image::Op::script_result(true);
        *result = text ? text : "";
    }
    DD::Image::Op::script_unlock();
    return true;
}

// The scripts are kept as plain resources: a cipher whose key ships inside the same module would
// hide nothing from anyone who has the module.
const std::string& utils() {
    static const std::string text(embedded::UTILS);
    return text;
}
const std::string& updating() {
    static const std::string text(embedded::UPDATING);
    return text;
}
const std::string& trackerImport() {
    static const std::string text(embedded::TRACKER_IMPORT);
    return text;
}
const std::string& exportScript() {
    static const std::string text(embedded::EXPORT);
    return text;
}
const std::string& analysis() {
    static const std::string text(embedded::ANALYSIS);
    return text;
}

}  // namespace scripts

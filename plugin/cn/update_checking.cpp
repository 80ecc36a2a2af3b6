/*
 * Builds the update-check controls on a node's panel and calls into the update Python module.
 * initUpdateChecking makes the logo, the message and three buttons on each knob pass. Until that
 * script succeeds once, it also runs the script that defines the module. checkForUpdates then
 * evaluates the module's check call for the node. g_initialization tracks whether the script still
 * has to run, and resetting it forces another run.
 */
#include "plugin/cn/update_checking.h"

#include <map>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/python_text.h"
#include "plugin/cn/scripts.h"
#include "plugin/cn/text_utils.h"

using namespace DD::Image;

namespace cn {

namespace {

constexpr int VERSION[3] = {1, 5, 6};
bool g_initialization = true;

}  // namespace

std::string ScriptMaker::makeCallString(const std::string& method) const {
    // For a check call this gives zp_updater.check_for_updates(nuke.thisNode(), '<quoted class
    // name>', (1, 5, 6)), with the class name passed through pythonQuoted.
    return "zp_updater." + method + "(nuke.thisNode(), '" + pythonQuoted(m_className) + "', (" +
           std::to_string(VERSION[0]) + ", " + std::to_string(VERSION[1]) + ", " + std::to_string(VERSION[2]) + "))";
}

void setFlagsNoRerenderAndHidden(Knob_Closure& f, unsigned long long flags) {
    // The hidden and no-rerender flags are always added on top of the caller's flags.
    compat::setKnobFlags(f, flags | compat::FLAG_NO_RERENDER | compat::FLAG_HIDDEN);
}

void initUpdateChecking(Knob_Closure& f, Op& op, const std::string& className) {
    static const std::string LOGO = getIconLabelText("UpdaterZantropeLogo.png");
    const ScriptMaker maker(className);
    // The knobs keep pointers to their texts, so the call strings must outlive this pass.
    static std::map<std::string, std::string> calls;
    auto call = [&](const char* method) -> const char* {
        // The key combines class and method, so each node class gets its own string; it is built
        // once and reused on later passes.
        std::string& text = calls[className + "::" + method];
        if (text.empty()) text = maker.makeCallString(method);
        return text.c_str();
    };

    Button(f, "zantrope_logo_indent", " ");
    setFlagsNoRerenderAndHidden(f, compat::FLAG_NO_RERENDER);
    compat::makeTextKnob(f, "zantrope_logo", "", LOGO.c_str());
    setFlagsNoRerenderAndHidden(f, compat::FLAG_ENDLINE);
    compat::makeTextKnob(f, "update_message", "", "\n");
    setFlagsNoRerenderAndHidden(f, compat::FLAG_ENDLINE);
    compat::makePyScriptKnob(f, call("open_update_page"), "open_download_page", "download");
    Tooltip(f, "Go to download page");
    setFlagsNoRerenderAndHidden(f, compat::FLAG_NO_RERENDER);
    compat::makePyScriptKnob(f, call("show_update_later"), "remind_tomorrow", "remind tomorrow");
    Tooltip(f, "Remind me about the update tomorrow");
    setFlagsNoRerenderAndHidden(f, compat::FLAG_NO_RERENDER);
    compat::makePyScriptKnob(f, call("skip_update"), "skip_update", "skip update");
    Tooltip(f, "Skip this update. The message about the update won't be shown again");
    setFlagsNoRerenderAndHidden(f, compat::FLAG_ENDLINE);

    if (g_initialization) {
        const bool ok = op.script_command(scripts::updating().c_str(), true, false);
        // A failed run leaves the flag set, so the next knob pass tries again; the script lock is
        // released only after a successful command.
        g_initialization = !ok;
        if (ok) Op::script_unlock();
    }
}

void checkForUpdates(const std::string& className, Op& op) {
    const std::string call = ScriptMaker(className).makeCallString("check_for_updates");
    // As in initUpdateChecking, the lock is released only when the command succeeds.
    if (op.script_command(call.c_str(), true, true)) Op::script_unlock();
}

bool updateModulePending() { return g_initialization; }
void resetUpdateModulePending() { g_initialization = true; }

}  // namespace cn

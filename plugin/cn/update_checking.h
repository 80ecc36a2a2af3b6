#pragma once

#include <string>

namespace DD {
namespace Image {
class Op;
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace cn {

// Calls of the host-Python update module for one node class.
class ScriptMaker {
public:
    explicit ScriptMaker(std::string className) : m_className(std::move(className)) {}
    // zp_updater.<method>(nuke.thisNode(), '<class>', (1, 5, 6))
    std::string makeCallString(const std::string& method) const;

private:
    std::string m_className;
};

// The hidden update-banner knobs; installs the update module into the host until one install succeeds.
void initUpdateChecking(DD::Image::Knob_Closure& f, DD::Image::Op& op, const std::string& className);
// Asks the update module whether to show the banner; its answer is its own business.
void checkForUpdates(const std::string& className, DD::Image::Op& op);
// Adds no-rerender and hidden to flags on the knob just made.
void setFlagsNoRerenderAndHidden(DD::Image::Knob_Closure& f, unsigned long long flags);

// For tests: whether the next banner build installs the update module again.
bool updateModulePending();
void resetUpdateModulePending();

}  // namespace cn

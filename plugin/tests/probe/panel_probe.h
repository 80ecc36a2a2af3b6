#pragma once

// What the panel probe operator lets a test ask of the warning panel, the host-Python bridge and
// the update check inside the loaded module. Plain types only.

#include <string>
#include <vector>

namespace cnprobe {

class PanelProbeI {
public:
    virtual ~PanelProbeI() = default;

    virtual void showWarning(const std::string& key, const std::string& text, unsigned long timeout, bool modal) = 0;
    virtual void hideWarning(const std::string& key) = 0;
    virtual void statusWarning(bool show, const std::string& key, const std::string& text) = 0;
    virtual std::vector<std::string> activeKeys() const = 0;
    // Moves the panel's clock on.
    virtual void advanceClock(double seconds) = 0;
    virtual bool panelBuilt() const = 0;

    virtual std::string callString(const std::string& className, const std::string& method) const = 0;
    virtual bool runScript(const std::string& script, bool eval, std::string* result) = 0;
    virtual std::string script(const std::string& which) const = 0;
    virtual bool updateModulePending() const = 0;
    virtual void resetUpdateModulePending() = 0;
    virtual void checkForUpdates() = 0;
    virtual std::string quoted(const std::string& text) const = 0;
};

}  // namespace cnprobe

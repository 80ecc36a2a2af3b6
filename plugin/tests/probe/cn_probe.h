#pragma once

// What the framework probe operator lets a test ask of the framework inside the loaded module.
// Plain types only: the test program does not link the framework itself.

#include <cstddef>
#include <string>
#include <vector>

namespace cnprobe {

class CnProbeI {
public:
    virtual ~CnProbeI() = default;

    virtual const void* undoToken() const = 0;
    // n groups in a row, each recording knob "a".
    virtual void recordGroups(int n) = 0;

    virtual bool isActive() const = 0;
    // The node's handle building: the keyframes component's timeline display.
    virtual void buildHandles() = 0;

    virtual bool keyPress(int event, unsigned int state, int key) = 0;
    virtual std::string firedKeys() const = 0;
    virtual bool hotkeysBuildHandle() = 0;  // with no viewer at hand

    // Progress bridge: each fraction in turn, until one answers stop; what it answered each time.
    virtual std::vector<bool> runProgress(bool report, const std::string& message,
                                          const std::vector<double>& fractions) = 0;

    virtual std::string iconLabel(const std::string& file) const = 0;
    virtual std::string iconLabelFor(const std::string& pluginPath, const std::string& file) const = 0;
    virtual std::vector<std::string> withExtraSpaces(std::vector<std::string> items) const = 0;

    virtual std::size_t parseId(const std::string& text) const = 0;
    // Writes the id into a fresh row of the "helpers" table and reads it back.
    virtual std::size_t idRoundTrip(std::size_t id) = 0;
    virtual std::string idColumnState() const = 0;  // "hidden,readonly" and the like

    // Key/value store: whether the key was present, then the stored int (or -1 for none).
    virtual bool kvContains(const std::string& key) const = 0;
    virtual int kvGetInt(const std::string& key) = 0;
    virtual void kvSetInt(const std::string& key, int value) = 0;
};

}  // namespace cnprobe

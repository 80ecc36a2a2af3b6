// A probe operator with the warning panel and the update banner, as the plug-in's nodes build them.

#include "probe/panel_probe.h"

#include <boost/shared_ptr.hpp>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "plugin/cn/python_text.h"
#include "plugin/cn/scripts.h"
#include "plugin/cn/update_checking.h"
#include "plugin/cn/warnings_manager.h"

using namespace DD::Image;

namespace {

class PanelProbe : public Op, public cnprobe::PanelProbeI {
public:
    // The constructor fetches this node's warnings manager and swaps its clock for one that reads
    // m_now, so timed warnings expire only when a test calls advanceClock.
    explicit PanelProbe(Node* node) : Op(node), m_warnings(WarningsManager::getWarningsManagerForNode(*this)) {
        m_warnings->setClock([this] { return WarningsManager::TimePoint(std::chrono::nanoseconds(m_now)); });
    }

    const char* Class() const override { return "CnPanelProbe"; }

    // Knobs are made in a fixed order: the update-checking knobs first, then the warning panel's
    // knobs, then the double knob "a".
    void knobs(Knob_Callback f) override {
        cn::initUpdateChecking(f, *this, Class());
        m_warnings->knobs(f);
        Double_knob(f, &m_a, "a");
    }

    // Returns 1 only when the warnings manager handled the knob; any other knob change is reported
    // as not handled.
    int knob_changed(Knob* k) override { return m_warnings->knobChanged(k) ? 1 : 0; }

    void showWarning(const std::string& key, const std::string& text, unsigned long timeout, bool modal) override {
        m_warnings->showWarning(key, text, timeout, modal);
    }
    void hideWarning(const std::string& key) override { m_warnings->hideWarning(key); }
    void statusWarning(bool show, const std::string& key, const std::string& text) override {
        ::statusWarning(*m_warnings, show, key, text);
    }
    // Keeps only the key (the first element) of each active warning, in the order the manager
    // lists them.
    std::vector<std::string> activeKeys() const override {
        std::vector<std::string> keys;
        for (const auto& w : m_warnings->activeWarnings()) keys.push_back(w.first);
        return keys;
    }
    // Converts seconds to nanoseconds and truncates the fraction. For example, 0.5 adds 500000000.
    // Because m_now is static, every probe's manager sees the same move.
    void advanceClock(double seconds) override { m_now += static_cast<long long>(seconds * 1e9); }
    // True once the knobs pass has created the panel's "warning_message" knob; before knobs are
    // made, knob() finds nothing.
    bool panelBuilt() const override { return knob("warning_message") != nullptr; }

    std::string callString(const std::string& className, const std::string& method) const override {
        return cn::ScriptMaker(className).makeCallString(method);
    }
    bool runScript(const std::string& script, bool eval, std::string* result) override {
        return scripts::runScript(*this, script, result, eval);
    }
    // Maps a name to one of the scripts helpers; any other name gives an empty string.
    std::string script(const std::string& which) const override {
        if (which == "utils") return scripts::utils();
        if (which == "updating") return scripts::updating();
        if (which == "trackerImport") return scripts::trackerImport();
        if (which == "export") return scripts::exportScript();
        if (which == "analysis") return scripts::analysis();
        return {};
    }
    bool updateModulePending() const override { return cn::updateModulePending(); }
    void resetUpdateModulePending() override { cn::resetUpdateModulePending(); }
    void checkForUpdates() override { cn::checkForUpdates(Class(), *this); }
    std::string quoted(const std::string& text) const override { return cn::pythonQuoted(text); }

private:
    boost::shared_ptr<WarningsManager> m_warnings;
    // Shared by every operator of the process so that all managers see one time.
    static long long m_now;
    double m_a = 0;
};

// The counter starts at 1700000000 × 1000000000, which is 1.7e18 ns and fits in a long long, whose
// maximum is about 9.22e18.
long long PanelProbe::m_now = 1700000000LL * 1000000000LL;

Op* makePanelProbe(Node* node) { return new PanelProbe(node); }
const Op::Description PANEL_PROBE_DESCRIPTION("CnPanelProbe", &makePanelProbe);

}  // namespace

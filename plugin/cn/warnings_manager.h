#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace DD {
namespace Image {
class Op;
class Knob;
class Knob_Closure;
class Node;
}  // namespace Image
}  // namespace DD

// The warning panel of one host node: keyed warnings from any component, a "later" button for
// warnings that may come back after their timeout and an "ignore" button that silences the shown
// ones for the manager's life. All operators of one node share one manager. User-interface thread only.
class WarningsManager {
public:
    typedef std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> TimePoint;
    typedef std::function<TimePoint()> Clock;

    struct ActiveWarning {
        std::string text;  // as the user reads it; escaped only where it meets Python
        bool hasTimeout = false;
    };

    static boost::shared_ptr<WarningsManager> getWarningsManagerForNode(DD::Image::Op& op);

    void knobs(DD::Image::Knob_Closure& f);
    bool knobChanged(DD::Image::Knob* knob);

    void showWarning(const std::string& key, const std::string& text, unsigned long timeoutSeconds = 0,
                     bool modal = false);
    void hideWarning(const std::string& key);

    // For tests: where the deadlines read the time.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    const std::map<std::string, ActiveWarning>& activeWarnings() const { return m_active; }
    // The text the panel shows (already in Python's escaped form).
    std::string joinedMessage() const;

    static constexpr const char* LINE_BREAKER = "\\n";

private:
    explicit WarningsManager(DD::Image::Op& op);

    static void gcInstances();
    bool checkTimeout(const std::string& key, unsigned long timeoutSeconds);
    std::string modalWarningFullKey(const std::string& key) const;
    bool modalWarningWasShown(const std::string& key) const;
    void showModalWarning(const std::string& key, const std::string& text);
    void dismissActiveWarnings();
    void ignoreActiveWarnings();
    void renewUI();
    void setMessage(const std::string& joined);

    DD::Image::Op& m_op;
    std::map<std::string, TimePoint> m_deadlines;
    DD::Image::Knob* m_hideButton = nullptr;
    std::vector<DD::Image::Knob*> m_managedKnobs;
    std::map<std::string, ActiveWarning> m_active;
    Clock m_clock;

    static std::map<DD::Image::Node*, boost::weak_ptr<WarningsManager>> m_instances;
    static std::set<std::string> m_shownModalWarnings;
};

void statusWarning(WarningsManager& manager, bool show, const std::string& key, const std::string& text);

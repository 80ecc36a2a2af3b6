#pragma once

// Plays an actions file against a session as the user would, one action after another, and keeps
// what the runner reports: each action's outcome, the session log, printed values and the first
// error, after which nothing more runs.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/runner/actions.h"
#include "hostsim/runner/session_progress.h"
#include "hostsim/session.h"

namespace hostsim {
namespace runner {

struct ActionRecord {
    int line = 0;
    std::string text;
    bool ok = false;
    std::string error;  // empty when ok
};

struct PrintedValue {
    double frame = 0;
    std::string text;             // the values as the print shows them
    std::vector<double> numbers;  // one per channel printed; empty for a knob without values
};

struct PrintRecord {
    int line = 0;
    std::string knob;  // Node.knob[.channel]
    std::vector<PrintedValue> values;
};

struct GlIssueRecord {
    std::string text;  // "where: what"
    bool error = false;
};

struct Report {
    bool ok = true;
    std::vector<ActionRecord> actions;  // the actions that ran, the failing one last
    std::vector<std::string> errors;
    std::vector<PrintRecord> prints;
    std::vector<std::string> outputs;  // files written by save, geometry and snapshot
    std::vector<LogLine> log;
    std::vector<std::string> warnings;    // the log's warnings ("Node: text"), in order
    std::vector<std::string> progress;    // progress messages, in order
    std::vector<GlIssueRecord> glIssues;  // what the viewer's OpenGL state checker found
    std::size_t unusedAnswers = 0;
};

// How a log line is printed: "[kind] Node: text", or "[kind] text" without a node.
std::string formatLogLine(const LogLine& line);

// Writes the objects of a geometry list as OBJ faces with their points in world space (each
// object's matrix applied), named prefix_<object>. Indices continue from firstPoint; returns the
// number of points written.
std::size_t writeObjObjects(std::ostream& out, const DD::Image::GeometryList& geometry, const std::string& prefix,
                            std::size_t firstPoint);

class Replay {
public:
    // Log lines, printed values and errors go to out as they come, progress while an action runs.
    Replay(Session& session, std::ostream& out);
    ~Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    // Plays the actions in order and stops at the first that fails. False when one failed.
    bool run(const std::vector<Action>& actions);

    // Records an error that is not an action's (the script, a plug-in); the report is no longer ok.
    void fail(const std::string& error);
    // Takes the log lines and progress messages the session wrote since the last call into the
    // report and prints the log lines (the progress was shown as it came).
    void flushLog();

    // The report so far, with the session's count of answers still queued.
    Report report() const;

private:
    void perform(const Action& a);
    Node* requireNode(const std::string& name) const;
    // The first node error logged after the first errorsBefore ones, as an action's error; empty
    // when there is none.
    std::string nodeErrorSince(std::size_t errorsBefore) const;
    void print(const Action& a);
    // The values of the knob's channels over the range, printed and added to the record one by one.
    void printValues(const Action& a, Knob* k, const std::vector<int>& channels, const FrameRange& range,
                     PrintRecord& record);
    void setCell(Node* node, Knob* k, const Action& a);
    void geometry(const Action& a);
    void viewerAction(const Action& a);
    // Points a 3D view at the node's geometry so that its bounding box fills the window.
    void frameGeometry(Node* node, Viewer& viewer, int width, int height);
    // Prints and reports what the OpenGL state checker found since the last call; the first
    // error (an unbalanced stack, a changed framebuffer), if any.
    std::string flushGlIssues();

    Session& m_session;
    std::ostream& m_out;
    LiveProgress m_progress;
    Report m_report;
    std::size_t m_logSeen = 0;
    std::size_t m_progressSeen = 0;
    Viewer* m_viewer = nullptr;  // the latest viewer; the session owns it
};

}  // namespace runner
}  // namespace hostsim

#include "hostsim/runner/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/GeoInfo.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Knob.h"
#include "DDImage/OutputContext.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/interrupts.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/output_file.h"
#include "hostsim/runner/command_line.h"
#include "hostsim/script/script_io.h"
#include "kit/knob_data.h"
#include "kit/node.h"
#include "kit/runtime.h"
#include "kit/script_text.h"
#include "utils/file_writer.h"

namespace hostsim {
namespace runner {

namespace kit = DD::Image::kit;

namespace {

// A failed action; what() is the reason, the line is added by the replay.
class ActionFailed : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// Frames first to last in steps of one.
std::vector<double> framesOf(const FrameRange& range) {
    if (range.last - range.first >= MAX_RANGE_FRAMES)
        throw ActionFailed("the frame range " + kit::formatNumber(range.first) + "-" + kit::formatNumber(range.last) +
                           " holds more than " + kit::formatNumber(MAX_RANGE_FRAMES) + " frames");
    std::vector<double> frames;
    for (double t = range.first; t <= range.last; t += 1) frames.push_back(t);
    return frames;
}

// --cancel-at-frame: the runner's own frame loops take the user's cancel at the frame as a node's do.
bool cancelledAt(double frame) {
    const std::optional<double>& at = kit::Runtime::get().cancelWhenFrame;
    return at && *at == frame;
}

}  // namespace

std::string formatLogLine(const LogLine& line) {
    std::string text = std::string("[") + line.kind + "] ";
    if (!line.node.empty()) text += line.node + ": ";
    return text + line.text;
}

std::size_t writeObjObjects(std::ostream& out, const DD::Image::GeometryList& geometry, const std::string& prefix,
                            std::size_t firstPoint) {
    std::size_t written = 0;
    // Lines gather in a text written out by the chunk: a model has points by the hundred thousand,
    // and a line at a time through the stream costs more than making it.
    constexpr std::size_t CHUNK = 1 << 16;
    std::string text;
    text.reserve(CHUNK + 256);
    const auto flush = [&](std::size_t above) {
        if (text.size() <= above) return;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
    };
    for (unsigned o = 0; o < geometry.objects(); ++o) {
        const DD::Image::GeoInfo& info = geometry[o];
        text += "o " + prefix + "_" + std::to_string(o) + "\n";
        const DD::Image::PointList* points = info.point_list();
        const std::size_t count = points ? points->size() : 0;
        for (std::size_t p = 0; p < count; ++p) {
            const DD::Image::Vector3 w = info.matrix.transform((*points)[p]);
            text += "v ";
            kit::appendNumber(text, w.x);
            text += ' ';
            kit::appendNumber(text, w.y);
            text += ' ';
            kit::appendNumber(text, w.z);
            text += '\n';
            flush(CHUNK);
        }
        for (unsigned f = 0; f < info.primitives(); ++f) {
            const DD::Image::Primitive* prim = info.primitive(f);
            const std::size_t faceStart = text.size();
            bool valid = prim->vertices() >= 3;
            text += 'f';
            for (unsigned v = 0; v < prim->vertices() && valid; ++v) {
                valid = prim->vertex(v) < count;
                text += ' ';
                kit::appendNumber(text, static_cast<double>(firstPoint + written + prim->vertex(v) + 1));
            }
            text += '\n';
            // A face over points the object does not have cannot be written; it is left out.
            if (!valid) text.resize(faceStart);
            flush(CHUNK);
        }
        written += count;
    }
    flush(0);
    return written;
}

Replay::Replay(Session& session, std::ostream& out)
    : m_session(session), m_out(out), m_progress(out, "    [progress] ", LiveProgress::isTerminal(out)) {
    followProgress(m_progress, m_session);
}

Replay::~Replay() { m_session.onProgress({}); }

void Replay::fail(const std::string& error) {
    // Said once, by the runner's closing line: the log above already holds what the nodes reported.
    m_report.ok = false;
    m_report.errors.push_back(error);
}

void Replay::flushLog() {
    m_progress.finish();
    const std::vector<LogLine> log = m_session.log();
    // A node validated again and again within one action (each redraw, each consumer) says the same
    // thing each time: once is enough on the screen; the report keeps them all.
    std::set<std::string> printed;
    for (std::size_t i = m_logSeen; i < log.size(); ++i) {
        const std::string line = formatLogLine(log[i]);
        if (printed.insert(line).second) m_out << "    " << line << "\n";
        m_report.log.push_back(log[i]);
        if (log[i].kind == 'W')
            m_report.warnings.push_back((log[i].node.empty() ? "" : log[i].node + ": ") + log[i].text);
    }
    m_logSeen = log.size();
    const std::vector<std::string> progress = m_session.progressMessages();
    m_report.progress.insert(m_report.progress.end(), progress.begin() + static_cast<std::ptrdiff_t>(m_progressSeen),
                             progress.end());
    m_progressSeen = progress.size();
}

Report Replay::report() const {
    Report r = m_report;
    r.unusedAnswers = m_session.pendingAnswers();
    return r;
}

bool Replay::run(const std::vector<Action>& actions) {
    flushLog();
    // Known before anything runs, so that a replay never stops half-way for want of a viewer.
    bool viewing = false;
    for (const Action& a : actions) {
        if (isViewerVerb(a.verb) && a.verb != Verb::View && !viewing) {
            fail("line " + std::to_string(a.line) + ": no viewer yet: \"" + shownText(a.text) +
                 "\" needs a \"view Node MODE WIDTH HEIGHT\" before it");
            return false;
        }
        viewing = viewing || a.verb == Verb::View;
    }
    for (const Action& a : actions) {
        const std::string text = shownText(a.text);
        m_out << "[" << a.line << "] " << text << "\n";
        ActionRecord record{a.line, text, true, {}};
        const std::size_t exceptionsBefore = m_session.logCount('X');
        const std::size_t errorsBefore = m_session.logCount('E');
        try {
            try {
                perform(a);
            } catch (const UnansweredQuestion& q) {
                record.error =
                    std::string("unanswered question: \"") + q.what() + "\" (answer it with --answer yes|no)";
            } catch (const std::exception& e) {
                record.error = e.what();
            }
            // An exception the session caught is the cause of whatever else the action reported.
            if (m_session.logCount('X') > exceptionsBefore)
                record.error = "uncaught exception: " + m_session.lastLog('X');
            // A node the action left in error (a file it cannot read) gives no result worth keeping.
            if (record.error.empty()) record.error = nodeErrorSince(errorsBefore);
            flushLog();
            // Whatever an interrupted action reported, the interrupt stopped it.
            throwIfInterrupted();
        } catch (const Interrupted& interrupted) {
            // The report of a stopped run names the action the signal stopped.
            m_report.actions.push_back({a.line, text, false, interruptMessage(interrupted.signal)});
            throw;
        }
        const std::string glError = flushGlIssues();
        if (record.error.empty()) record.error = glError;
        record.error =
            withShownTexts(record.error, {a.text, a.word, a.node, a.knob.node, a.knob.knob, a.knob.channel, a.column});
        if (!record.error.empty()) {
            record.ok = false;
            m_report.actions.push_back(record);
            fail("line " + std::to_string(a.line) + ": " + record.error);
            return false;
        }
        m_report.actions.push_back(record);
    }
    return true;
}

std::string Replay::nodeErrorSince(std::size_t errorsBefore) const {
    if (m_session.logCount('E') <= errorsBefore) return {};
    const std::vector<LogLine> log = m_session.log();
    std::size_t seen = 0;
    for (const LogLine& line : log) {
        if (line.kind != 'E' || seen++ < errorsBefore) continue;
        return "node " + (line.node.empty() ? std::string("?") : line.node) + " is in error: " + line.text;
    }
    return {};
}

Node* Replay::requireNode(const std::string& name) const {
    Node* n = m_session.node(name);
    if (!n) throw ActionFailed("no node named \"" + name + "\"");
    return n;
}

void Replay::perform(const Action& a) {
    Node* node = a.node.empty() ? nullptr : requireNode(a.node);
    auto requireKnob = [&](const std::string& name) {
        Knob* k = m_session.knob(node, name);
        if (!k) throw ActionFailed("node " + a.node + " has no knob \"" + name + "\"");
        return k;
    };
    auto refused = [&](Knob* k, const std::string& what) {
        if (!k->isEnabled()) throw ActionFailed("knob " + a.node + "." + k->name() + " is disabled");
        throw ActionFailed(what);
    };
    switch (a.verb) {
        case Verb::Frame:
            m_session.setFrame(a.number);
            break;
        case Verb::Set: {
            Knob* k = requireKnob(a.knob.knob);
            if (a.cell) {
                setCell(node, k, a);
                break;
            }
            const bool numeric = a.value && k->channels() > 0;
            if (!numeric && (a.at || !a.knob.channel.empty()))
                throw ActionFailed("knob " + a.node + "." + k->name() + " holds no numbers");
            // A menu takes the number of an item it offers, as it takes an item's name.
            const bool offered = !k->enumerationKnob() || kit::builtinRefusal(k->data(), a.word).empty();
            const std::string path = a.knob.knob + (a.knob.channel.empty() ? "" : "." + a.knob.channel);
            const bool taken = offered && (numeric ? m_session.setKnob(node, path, *a.value, a.at)
                                                   : m_session.setKnobText(node, a.knob.knob, a.word));
            if (!taken) {
                const std::string why =
                    numeric && offered ? std::string() : kit::builtinRefusal(k->data(), a.word, shownText);
                refused(k,
                        "knob " + a.knob.text() + " did not take \"" + a.word + "\"" + (why.empty() ? "" : ": " + why));
            }
            // A link would read 0 without a word, as the script loader refuses it: the run ends here.
            if (!numeric) {
                const std::string broken = m_session.brokenLink(node, a.knob.knob);
                if (!broken.empty()) throw ActionFailed("knob " + a.knob.text() + " " + broken);
            }
            break;
        }
        case Verb::Press: {
            Knob* k = requireKnob(a.knob.knob);
            const std::size_t alertsBefore = m_session.logCount('!');
            if (!m_session.press(node, a.knob.knob)) refused(k, "pressing " + a.knob.text() + " failed");
            // The node told the user it could not do what was asked: the result is not worth keeping.
            if (m_session.logCount('!') > alertsBefore)
                throw ActionFailed("pressing " + a.knob.text() + " ended in an alert: " + m_session.lastLog('!'));
            break;
        }
        case Verb::Open:
            m_session.openPanel(node);
            break;
        case Verb::Close:
            m_session.closePanel(node);
            break;
        case Verb::Select:
            m_session.select(node);
            break;
        case Verb::Deselect:
            m_session.deselect(node);
            break;
        case Verb::Undo:
        case Verb::Redo: {
            const bool back = a.verb == Verb::Undo;
            const std::size_t steps = back ? m_session.undoSteps() : m_session.redoSteps();
            const bool done = back ? m_session.undo() : m_session.redo();
            if (!done && steps == 0) throw ActionFailed(back ? "nothing to undo" : "nothing to redo");
            break;
        }
        case Verb::MetaKey: {
            std::string name = a.knob.knob;
            if (name.empty()) {
                for (const auto& k : node->knobs)
                    if (k->metaKeyFrameKnob()) {
                        name = k->name();
                        break;
                    }
                if (name.empty()) throw ActionFailed("node " + a.node + " has no keyframe toolbar");
            } else if (!requireKnob(name)->metaKeyFrameKnob()) {
                throw ActionFailed("knob " + a.knob.text() + " is not a keyframe toolbar");
            }
            m_session.metaKey(node, name, a.add ? 0 : 1, a.number);
            break;
        }
        case Verb::Print:
            print(a);
            break;
        case Verb::Geometry:
            geometry(a);
            break;
        case Verb::Save:
            writeOutputFile(a.word, m_session.saveScript());
            m_report.outputs.push_back(a.word);
            break;
        case Verb::View:
        case Verb::Push:
        case Verb::Drag:
        case Verb::Release:
        case Verb::Move:
        case Verb::Key:
        case Verb::Redraw:
        case Verb::Snapshot:
            viewerAction(a);
            break;
    }
}

void Replay::setCell(Node* node, Knob* k, const Action& a) {
    DD::Image::Table_KnobI* table = k->tableKnob();
    if (!table) throw ActionFailed("knob " + a.knob.text() + " is not a table");
    int column = table->findColumn(a.column);
    double index;
    if (column < 0 && kit::parseNumber(a.column, index) && index >= 0 && index == std::floor(index) &&
        index < table->getColumnCount())
        column = static_cast<int>(index);
    if (column < 0) {
        std::string names;
        for (int c = 0; c < table->getColumnCount(); ++c)
            if (!table->isColumnHidden(c)) names += (names.empty() ? "" : ", ") + table->getColumnName(c);
        throw ActionFailed("table " + a.knob.text() + " has no column \"" + a.column + "\" (columns: " + names + ")");
    }
    // The host shows a node's panel validated: a table its input fills (the bones of a rig) has its
    // rows before the user's first edit, even where nothing has asked for the node's output yet.
    if (a.row >= table->getRowCount()) {
        const std::size_t errorsBefore = m_session.logCount('E');
        if (!m_session.validate(node)) {
            const std::string error = nodeErrorSince(errorsBefore);
            if (!error.empty()) throw ActionFailed(error);
        }
    }
    if (a.row >= table->getRowCount())
        throw ActionFailed("table " + a.knob.text() + " has " + std::to_string(table->getRowCount()) +
                           " rows, no row " + std::to_string(a.row));
    if (!table->isColumnEditable(column))
        throw ActionFailed("column " + a.column + " of " + a.knob.text() + " is not editable");
    if (!m_session.editCell(node, a.knob.knob, a.row, column, a.word)) {
        if (!k->isEnabled()) throw ActionFailed("knob " + a.knob.text() + " is disabled");
        throw ActionFailed("cell [" + std::to_string(a.row) + "," + a.column + "] of " + a.knob.text() +
                           " did not take \"" + a.word + "\"");
    }
}

void Replay::print(const Action& a) {
    Node* node = requireNode(a.node);
    Knob* k = m_session.knob(node, a.knob.knob);
    if (!k) throw ActionFailed("node " + a.node + " has no knob \"" + a.knob.knob + "\"");
    std::vector<int> channels;
    if (!a.knob.channel.empty()) {
        const int c = DD::Image::kit::channelIndex(k->data(), a.knob.channel);
        if (c < 0)
            throw ActionFailed("knob " + a.node + "." + a.knob.knob + " has no channel \"" + a.knob.channel +
                               "\" (its channels: " + DD::Image::kit::channelChoices(k->data()) + ")");
        channels.push_back(c);
    } else {
        for (int c = 0; c < k->channels(); ++c) channels.push_back(c);
    }
    const FrameRange range = a.framesGiven ? a.frames : FrameRange{m_session.frame(), m_session.frame()};
    PrintRecord record{a.line, shownText(a.knob.text()), {}};
    // What was printed before an interrupt is in the report too, as it is on the screen.
    try {
        printValues(a, k, channels, range, record);
    } catch (...) {
        if (!record.values.empty()) m_report.prints.push_back(std::move(record));
        throw;
    }
    m_report.prints.push_back(std::move(record));
}

void Replay::printValues(const Action& a, Knob* k, const std::vector<int>& channels, const FrameRange& range,
                         PrintRecord& record) {
    for (double t : framesOf(range)) {
        throwIfInterrupted();
        // A range is a frame loop; the current frame alone is not one.
        if (a.framesGiven && cancelledAt(t)) {
            m_out << "    cancelled at frame " << kit::formatNumber(t) << "\n";
            break;
        }
        PrintedValue value;
        value.frame = t;
        if (channels.empty()) {
            // A knob without numbers shows its script text, read at that frame.
            std::ostringstream text;
            const DD::Image::OutputContext context(t);
            if (k->to_script(text, &context, false)) value.text = text.str();
        } else {
            for (int c : channels) {
                value.numbers.push_back(k->get_value_at(t, c));
                value.text += (value.text.empty() ? "" : " ") + kit::formatNumber(value.numbers.back());
            }
            // A menu shows its choice by name, and what else it offers.
            if (DD::Image::Enumeration_KnobI* menu = k->enumerationKnob()) {
                const std::vector<std::string>& items = menu->menu();
                const double chosen = value.numbers.empty() ? -1 : value.numbers.front();
                std::string all;
                for (const auto& item : items) all += (all.empty() ? "" : ", ") + kit::quoteWord(item);
                if (chosen >= 0 && chosen < static_cast<double>(items.size()))
                    value.text += " " + kit::quoteWord(items[static_cast<std::size_t>(chosen)]);
                value.text += " (items: " + (all.empty() ? std::string("none") : all) + ")";
            }
        }
        m_out << "    " << record.knob << " @" << kit::formatNumber(t) << " = " << value.text << "\n";
        // The output shows the whole text, for a reader of the values; the report shows a long one as
        // its messages do.
        value.text = shownText(value.text);
        record.values.push_back(std::move(value));
    }
}

void Replay::geometry(const Action& a) {
    Node* node = requireNode(a.node);
    const std::vector<double> frames = framesOf(a.frames);
    // A path with a frame pattern ("####" or "%04d") makes one file per frame, else one file holds
    // every frame's objects.
    const bool perFrame = nodes::framePath(a.word, 0) != a.word;
    // One file for every frame takes each frame's text as it is made: a long clip of a large model
    // would otherwise hold all of it until the end. Opened first, so a path that cannot be written
    // fails before any frame is evaluated.
    std::optional<OutputFile> single;
    if (!perFrame) single.emplace(a.word);
    if (perFrame) {
        // What killed runs left beside the frames' files goes in one pass over each folder.
        std::vector<std::string> paths;
        for (double t : frames) paths.push_back(nodes::framePath(a.word, static_cast<int>(std::lround(t))));
        utils::removeLeftoverTemporaries(paths);
    }
    std::size_t points = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // An interrupt stops the range at its next frame: a file for every frame keeps the frames
        // done, one file for all of them is not written, and the file there before stays.
        throwIfInterrupted();
        const double t = frames[i];
        // Cancelled, as an interrupt stops it: the frames done are kept, one file for all is not written.
        if (cancelledAt(t)) {
            m_out << "    cancelled at frame " << kit::formatNumber(t)
                  << (perFrame ? "" : ": \"" + a.word + "\" is not written") << "\n";
            return;
        }
        // A long range shows how far it got, as the node's own progress shows.
        if (i > 0) {
            m_progress.message("Writing the geometry of " + a.node);
            m_progress.fraction(static_cast<double>(i) / static_cast<double>(frames.size()));
        }
        const std::size_t errorsBefore = m_session.logCount('E');
        const DD::Image::GeometryList geometry = m_session.geometryAt(node, t);
        // Geometry made while the interrupt cancelled its node may lack parts.
        throwIfInterrupted();
        // Checked before anything is written: an empty file would pass for the node's output.
        const std::string error = nodeErrorSince(errorsBefore);
        if (!error.empty()) throw ActionFailed(error + " (at frame " + kit::formatNumber(t) + ")");
        const std::string prefix = a.node + "_f" + kit::formatNumber(t);
        if (perFrame) {
            const std::string path = nodes::framePath(a.word, static_cast<int>(std::lround(t)));
            OutputFile file(path, true);
            writeObjObjects(file.out(), geometry, prefix, 0);
            file.commit();
            m_report.outputs.push_back(path);
        } else {
            points += writeObjObjects(single->out(), geometry, prefix, points);
        }
    }
    if (single) {
        single->commit();
        m_report.outputs.push_back(a.word);
    }
    if (frames.size() > 1) m_progress.fraction(1);
}

std::string Replay::flushGlIssues() {
    if (!m_viewer) return {};
    std::string firstError;
    for (const GlStateIssue& issue : m_viewer->stateIssues()) {
        const std::string text = issue.where + ": " + issue.what;
        m_out << "    [gl" << (issue.error ? " error" : "") << "] " << text << "\n";
        m_report.glIssues.push_back({text, issue.error});
        if (issue.error && firstError.empty()) firstError = "drawing left the OpenGL state broken: " + text;
    }
    m_viewer->clearStateIssues();
    return firstError;
}

void Replay::frameGeometry(Node* node, Viewer& viewer, int width, int height) {
    // A model in centimetres or far from the origin would fall outside a fixed camera: the view
    // looks at the middle of the node's geometry from where its bounding sphere fills the window.
    DD::Image::GeometryList geometry;
    try {
        geometry = m_session.geometryAt(node, m_session.frame());
    } catch (const SessionError&) {
        return;  // a node without geometry keeps the viewer's own camera
    }
    bool any = false;
    DD::Image::Vector3 lo, hi;
    for (unsigned o = 0; o < geometry.objects(); ++o) {
        const DD::Image::GeoInfo& info = geometry[o];
        const DD::Image::PointList* points = info.point_list();
        if (!points) continue;
        for (const auto& p : *points) {
            const DD::Image::Vector3 w = info.matrix.transform(p);
            if (!std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.z)) continue;
            lo = any ? DD::Image::Vector3(std::min(lo.x, w.x), std::min(lo.y, w.y), std::min(lo.z, w.z)) : w;
            hi = any ? DD::Image::Vector3(std::max(hi.x, w.x), std::max(hi.y, w.y), std::max(hi.z, w.z)) : w;
            any = true;
        }
    }
    if (!any) return;
    const DD::Image::Vector3 centre((lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2);
    const double dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const double radius = std::max(0.5 * std::sqrt(dx * dx + dy * dy + dz * dz), 1e-3);
    // The viewer's vertical field is 45 degrees; a narrow window is limited by its width instead.
    const double halfField = std::atan(std::tan(22.5 * M_PI / 180) * std::min(1.0, double(width) / double(height)));
    const double distance = radius / std::sin(halfField);
    // From the front and a little above, as the viewer's default camera looks.
    const double ux = 0, uy = 3 / std::sqrt(109.0), uz = 10 / std::sqrt(109.0);
    viewer.setCamera(
        DD::Image::Vector3(static_cast<float>(centre.x + ux * distance), static_cast<float>(centre.y + uy * distance),
                           static_cast<float>(centre.z + uz * distance)),
        centre);
}

void Replay::viewerAction(const Action& a) {
    if (a.verb == Verb::View) {
        Node* node = requireNode(a.node);
        // The runner looks through one viewer at a time, the latest; it redraws after every
        // action, as a viewer on the user's screen does.
        if (m_viewer) {
            flushGlIssues();
            m_viewer->setLive(false);
        }
        m_viewer = &m_session.viewer(node, a.mode, {a.width, a.height});
        if (a.mode != View2D) frameGeometry(node, *m_viewer, a.width, a.height);
        m_viewer->setLive(true);
        m_viewer->redraw();
        return;
    }
    Viewer& v = *m_viewer;
    const EventOptions options{a.button, a.modifiers, true};
    switch (a.verb) {
        case Verb::Push:
            v.push(a.x, a.y, options);
            break;
        case Verb::Drag:
            v.drag(a.x, a.y, options);
            break;
        case Verb::Release:
            v.release(a.x, a.y, options);
            break;
        case Verb::Move:
            v.move(a.x, a.y, options);
            break;
        case Verb::Key:
            v.key(a.keyCode, a.modifiers);
            break;
        case Verb::Redraw:
            v.redraw();
            break;
        case Verb::Snapshot:
            v.savePNG(a.word);
            m_report.outputs.push_back(a.word);
            break;
        default:
            break;
    }
}

}  // namespace runner
}  // namespace hostsim

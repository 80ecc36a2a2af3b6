#include "hostsim/runner/demo_session.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string_view>
#include <system_error>

#include "hostsim/interrupts.h"
#include "hostsim/output_file.h"
#include "hostsim/owned_temporaries.h"
#include "hostsim/runner/demo.h"
#include "hostsim/runner/run_command.h"
#include "hostsim/viewer.h"
#include "kit/node.h"
#include "synth/face_data.h"
#include "synth/image_codecs.h"
#include "utils/file_writer.h"
#include "utils/owned_temporaries.h"

namespace hostsim {
namespace runner {

namespace fs = std::filesystem;

double rotationErrorDeg(const float* a, const float* b) {
    // D = Ra^T Rb over the normalised columns; its angle from atan2 of the sine (half the norm of its
    // skew part) and the cosine ((trace - 1) / 2), which, unlike acos, keeps small angles.
    double ra[3][3], rb[3][3];
    for (int c = 0; c < 3; ++c) {
        double la = 0, lb = 0;
        for (int r = 0; r < 3; ++r) {
            la += double(a[4 * c + r]) * a[4 * c + r];
            lb += double(b[4 * c + r]) * b[4 * c + r];
        }
        for (int r = 0; r < 3; ++r) {
            ra[c][r] = a[4 * c + r] / std::sqrt(la);
            rb[c][r] = b[4 * c + r] / std::sqrt(lb);
        }
    }
    double d[3][3];  // d[i][j] = column i of Ra . column j of Rb
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d[i][j] = ra[i][0] * rb[j][0] + ra[i][1] * rb[j][1] + ra[i][2] * rb[j][2];
    const double sx = d[1][2] - d[2][1], sy = d[2][0] - d[0][2], sz = d[0][1] - d[1][0];
    const double sine = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
    const double cosine = 0.5 * (d[0][0] + d[1][1] + d[2][2] - 1);
    return std::atan2(sine, cosine) * 180.0 / M_PI;
}

namespace {

fs::path programPath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? fs::path(std::string(self, static_cast<std::size_t>(n))) : fs::path("zp_host");
}

// One word for the shell: as it is when the shell takes it so, else in single quotes.
std::string shellWord(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./+,:@%-") == std::string::npos;
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string systemReason(int error) { return std::error_code(error, std::generic_category()).message(); }

// The results of a demo, each complete in a temporary beside its place in the --out folder until all
// go in place together, as one batch. Given up, or when one cannot go in place, it leaves the folder as
// it was: the temporaries go, the files already in place are put back, and the folders the writer made
// go once empty.
class PendingResults {
public:
    explicit PendingResults(const fs::path& folder) : m_folder(folder) {}
    ~PendingResults() {
        if (m_placed) return;
        m_files.clear();
        // The deepest first, each only while empty: rmdir removes nothing else.
        std::sort(m_missing.begin(), m_missing.end(),
                  [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
        for (const fs::path& folder : m_missing) ::rmdir(folder.c_str());
    }
    PendingResults(const PendingResults&) = delete;
    PendingResults& operator=(const PendingResults&) = delete;

    void add(const std::string& name, const std::string& bytes) {
        OutputFile& file = open(name);
        file.write(bytes);
        file.finish();
    }
    void copy(const fs::path& from, const std::string& name) {
        std::ifstream in(from, std::ios::binary);
        if (!in) throw SessionError("cannot read \"" + from.string() + "\": " + systemReason(errno));
        OutputFile& file = open(name);
        std::string chunk(std::size_t(1) << 20, '\0');
        while (in.read(&chunk[0], static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            file.write(chunk.substr(0, static_cast<std::size_t>(in.gcount())));
        if (in.bad()) throw SessionError("cannot read \"" + from.string() + "\"");
        file.finish();
    }
    // The caller looked at the interrupt after the last result was finished.
    void putInPlace() {
        utils::FileBatch batch;
        for (const auto& file : m_files) batch.add(file->writer());
        batch.commit();
        m_placed = true;
    }

private:
    OutputFile& open(const std::string& name) {
        const fs::path path = m_folder / name;
        // The folders the writer is about to make, which a result given up must not leave behind.
        for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            std::error_code ec;
            if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) break;
            if (std::find(m_missing.begin(), m_missing.end(), folder) == m_missing.end()) m_missing.push_back(folder);
            if (folder == folder.root_path()) break;
        }
        m_files.push_back(std::make_unique<OutputFile>(path.string()));
        return *m_files.back();
    }

    fs::path m_folder;
    std::vector<std::unique_ptr<OutputFile>> m_files;
    std::vector<fs::path> m_missing;
    bool m_placed = false;
};

}  // namespace

void checkFolderCanBeMade(const std::string& folder) {
    try {
        utils::checkFolderCanBeMade(folder);
    } catch (const utils::FileWriteError& e) {
        throw SessionError(e.what());
    }
}

std::vector<std::string> demoModules(const DemoOptions& options) {
    RunOptions run;
    run.plugins = options.plugins;
    std::vector<std::string> modules = pluginModules(run, std::getenv("ZP_PLUGIN_PATH"));
    if (!modules.empty()) return modules;
    return {
        (programPath().parent_path() / ".." / "plugin" / "bin" / "libzantrope_plugin.so").lexically_normal().string()};
}

std::string loadCommand(const fs::path& script, const DemoOptions& options, const fs::path& dataFolder) {
    std::string command;
    if (!dataFolder.empty()) command = "ZANTROPE_DATA_PATH=" + shellWord(fs::absolute(dataFolder).string()) + " ";
    // A path is made absolute, to be found from any folder. A bare name went to the loader's search: it
    // stays as it was given, and goes there again through ZP_PLUGIN_PATH, as a --plugin would first look
    // for a file of that name in the folder the command is run from.
    std::string searched, given;
    for (const std::string& module : demoModules(options)) {
        if (module.find('/') == std::string::npos)
            searched += (searched.empty() ? "" : ":") + module;
        else
            given += " --plugin " + shellWord(fs::absolute(module).lexically_normal().string());
    }
    if (!searched.empty()) command += "ZP_PLUGIN_PATH=" + shellWord(searched) + " ";
    command += shellWord(programPath().string()) + " run " + shellWord(fs::absolute(script).string()) + given;
    return command;
}

const char* const TRACK_CUBE_ANALYSIS_NAME = "clip.precalc";

std::string headPhotoName(int photo) { return "head_photo_" + std::to_string(photo) + ".png"; }

const char* const LAST_FRAME_NAME = "last_frame.png";

const char* const FACE_DATA_NAME = "face_data";

std::vector<std::string> demoResultNames(const DemoOptions& options) {
    std::vector<std::string> names;
    if (options.name == "head-builder") {
        for (int photo = 1; photo <= options.frames; ++photo) names.push_back(headPhotoName(photo));
        for (const std::string& name : synth::faceDataFileNames()) names.push_back(FACE_DATA_NAME + ("/" + name));
        names.push_back("head_builder.zps");
    } else {
        names.push_back(TRACK_CUBE_ANALYSIS_NAME);
        names.push_back("track_cube.zps");
    }
    names.push_back(LAST_FRAME_NAME);
    names.push_back("exported_nodes.zps");
    return names;
}

std::unique_ptr<TemporaryFolder> makeDemoFolder() {
    std::set<std::string> written = {TRACK_CUBE_ANALYSIS_NAME, LAST_FRAME_NAME};
    for (int photo = 1; photo <= HEAD_BUILDER_MAX_PHOTOS; ++photo) written.insert(headPhotoName(photo));
    return std::make_unique<TemporaryFolder>(TemporaryFolder::base(), "zp_demo_", written);
}

std::unique_ptr<TemporaryFolder> makeFaceDataFolder() {
    std::set<std::string> written;
    for (const std::string& name : synth::faceDataFileNames()) written.insert(FACE_DATA_NAME + ("/" + name));
    return std::make_unique<TemporaryFolder>(TemporaryFolder::base(), "zp_demo_face_data_", written);
}

std::string withDemoFileNames(const std::string& message, const fs::path& base) {
    const std::string folder = (base / "").string();
    const long self = ::getpid();
    std::string named = message;
    for (std::size_t at = named.find(folder); at != std::string::npos; at = named.find(folder, at + 1)) {
        // The start of a path, not the end of a longer one that happens to end so.
        if (at > 0 && named[at - 1] != '"' && named[at - 1] != ' ') continue;
        const std::size_t start = at + folder.size();
        const std::size_t end = named.find_first_of("/\" \t\n", start);
        if (end == std::string::npos || named[end] != '/') continue;
        const std::string_view name = std::string_view(named).substr(start, end - start);
        if (utils::temporaryOwner("zp_demo_", "", name) == self ||
            utils::temporaryOwner("zp_demo_face_data_", "", name) == self)
            named.erase(at, end + 1 - at);
    }
    return named;
}

SessionOptions DemoSession::sessionOptions(const DemoOptions& options) {
    SessionOptions o;
    o.width = options.width;
    o.height = options.height;
    o.first = 1;
    o.last = options.frames;
    return o;
}

DemoSession::DemoSession(const DemoOptions& options, std::ostream& out, int steps)
    : m_options(options),
      m_out(out),
      m_progress(out, "      ", LiveProgress::isTerminal(out)),
      m_session(sessionOptions(options)),
      m_steps(steps) {
    followProgress(m_progress, m_session);
    // The head builder's photos are image files whatever it keeps, and the track-cube demo writes its
    // last frame with --out: without the codecs such a run is refused before its work.
    if (options.name == "head-builder" || !options.out.empty())
        if (const std::string why = synth::codecs::whyUnavailable(); !why.empty()) throw SessionError(why);
    if (!options.out.empty()) {
        // Said now rather than after the demo's work; the folder itself comes with the results.
        checkFolderCanBeMade(options.out);
        for (const std::string& name : demoResultNames(options)) {
            try {
                utils::checkFileCanBeWritten((fs::path(options.out) / name).string());
            } catch (const utils::FileWriteError& e) {
                throw SessionError(e.what());
            }
        }
        // Absolute, so that the saved script finds the demo's files from any folder.
        m_outDir = fs::absolute(options.out).lexically_normal();
    }
    m_temporary = makeDemoFolder();
    m_work = m_temporary->path();
}

DemoSession::~DemoSession() = default;

void DemoSession::step(const std::string& what) {
    throwIfInterrupted();
    m_out << "[" << ++m_step << "/" << m_steps << "] " << what << "\n";
    m_out.flush();
}

bool DemoSession::checked(bool ok, const std::string& what, std::ostream& err) {
    endProgress();
    // An interrupted action ends the demo, whatever else it reported.
    throwIfInterrupted();
    const fs::path base = TemporaryFolder::base();
    if (!ok) {
        err << "zp_host demo: " << what << " failed: " << withDemoFileNames(m_session.lastLog('X'), base) << "\n";
        return false;
    }
    if (m_session.logCount('!') > m_alertsSeen) {
        err << "zp_host demo: " << what << ": " << withDemoFileNames(m_session.lastLog('!'), base) << "\n";
        return false;
    }
    return true;
}

void DemoSession::loadPlugins() {
    for (const std::string& module : demoModules(m_options)) {
        m_out << "      " << module << "\n";
        m_session.loadPlugin(module);
    }
}

void DemoSession::keepWithResults(const fs::path& file, const std::string& name) { m_kept.emplace_back(file, name); }

std::string DemoSession::scriptForOutDir() const {
    std::string script = m_session.saveScript();
    const std::string work = m_work.string() + "/";
    for (Node* node : m_session.nodes()) {
        const std::string block = m_session.saveNode(node);
        std::string moved = block;
        for (const auto& knob : node->knobs) {
            if (knob->name().empty()) continue;
            const std::string text = m_session.knobText(node, knob->name());
            if (text.compare(0, work.size(), work) != 0) continue;
            const std::string name = " " + Knob::quoteWord(knob->name()) + " ";
            const std::string line = name + Knob::quoteWord(text) + "\n";
            const std::size_t at = moved.find(line);
            if (at == std::string::npos) continue;  // a knob the script does not save
            moved.replace(at, line.size(),
                          name + Knob::quoteWord((m_outDir / text.substr(work.size())).string()) + "\n");
        }
        if (moved == block) continue;
        const std::size_t at = script.find(block);
        if (at == std::string::npos) throw SessionError("the saved script lacks the node " + node->name);
        script.replace(at, block.size(), moved);
    }
    return script;
}

bool DemoSession::writeResults(Node* node, Viewer& viewer, const std::string& scriptName, std::ostream& err) {
    if (m_outDir.empty()) return true;
    // Saved before the export adds its nodes.
    const std::string script = scriptForOutDir();
    m_session.setFrame(m_options.frames);
    viewer.redraw();
    const fs::path picture = m_work / LAST_FRAME_NAME;
    viewer.savePNG(picture.string());
    // A baked export: the host nodes keep the result without the plug-in's node.
    const std::size_t before = m_session.nodes().size();
    m_session.setKnob(node, "link_output", 0);
    m_session.answer(false);  // keep the connected camera
    if (!checked(m_session.press(node, "export"), "exporting", err)) return false;
    std::string exported;
    const std::vector<Node*> all = m_session.nodes();
    for (std::size_t i = before; i < all.size(); ++i) exported += m_session.saveNode(all[i]);

    PendingResults results(m_outDir);
    for (const auto& [file, name] : m_kept) results.copy(file, name);
    results.add(scriptName, script);
    results.copy(picture, LAST_FRAME_NAME);
    results.add("exported_nodes.zps", exported);
    // A demo whose output was lost did not do what it was asked, as a run that lost it saves nothing:
    // its results stay out of the folder, and the program's end says why.
    m_out.flush();
    if (!m_out) return false;
    pauseForTest("placing");
    settleUnlessInterrupted();
    results.putInPlace();
    pauseForTest("placed");

    // The files of a kept folder are named by the folder, once.
    std::map<std::string, int> keptFolders;
    for (const auto& kept : m_kept) {
        const fs::path name(kept.second);
        if (name.has_parent_path())
            ++keptFolders[name.begin()->string()];
        else
            m_out << "      " << (m_outDir / name).string() << "\n";
    }
    for (const auto& [folder, files] : keptFolders)
        m_out << "      " << (m_outDir / folder).string() << " (" << files << " files)\n";
    m_out << "      " << (m_outDir / scriptName).string() << "\n";
    m_out << "      " << (m_outDir / LAST_FRAME_NAME).string() << "\n";
    m_out << "      " << (m_outDir / "exported_nodes.zps").string() << " (" << all.size() - before << " node(s))\n";
    return true;
}

int DemoSession::finish(Node* node, Viewer& viewer, const std::string& scriptName, const std::string& measuredWithVerb,
                        double meanErrorPx, std::ostream& err) {
    step(m_outDir.empty() ? "Nothing to write (no --out)" : "Writing the results into " + m_outDir.string());
    // Settled before the verdict, as before the results go in place: a signal from then on no longer
    // turns a demo that says PASS into one stopped.
    if (m_outDir.empty())
        settleUnlessInterrupted();
    else if (!writeResults(node, viewer, scriptName, err))
        return 1;

    const bool good = meanErrorPx <= DEMO_MEAN_ERROR_LIMIT_PX;
    char line[200];
    std::snprintf(line, sizeof line, "%s: %s off by %.3f px on average (limit %.1f px)\n", good ? "PASS" : "FAIL",
                  measuredWithVerb.c_str(), meanErrorPx, DEMO_MEAN_ERROR_LIMIT_PX);
    m_out << line;
    return good ? 0 : 1;
}

}  // namespace runner
}  // namespace hostsim

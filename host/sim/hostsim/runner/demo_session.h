#pragma once

// What every demo does around its own story: loads the plug-in, numbers and prints its steps with
// the progress the host showed, stops at the first failed action or alert, and works in a temporary
// folder removed at the end: the --out folder receives the results only once they are all complete,
// so that a demo stopped or failed before then leaves it as it was.

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/runner/command_line.h"
#include "hostsim/runner/session_progress.h"
#include "hostsim/session.h"

namespace hostsim {
class TemporaryFolder;
namespace runner {

// The angle in degrees between the rotations of two poses (column-major 4x4 matrices), any scale in
// them aside; exact to well below a thousandth of a degree.
double rotationErrorDeg(const float* a, const float* b);

// The modules a demo loads: the given ones, else the plug-in built beside this program.
std::vector<std::string> demoModules(const DemoOptions& options);

// The files the demos write in their folder: the track-cube demo's analysis, the head builder's
// photo t (from 1) and the viewer at the last frame; and the folder of the face data
// (synth::writeFaceData) in the head builder's.
extern const char* const TRACK_CUBE_ANALYSIS_NAME;
std::string headPhotoName(int photo);
extern const char* const LAST_FRAME_NAME;
extern const char* const FACE_DATA_NAME;

// Throws SessionError with the words of utils::checkFolderCanBeMade when the folder neither is one
// nor could be made (as `mkdir -p` makes it), or could not receive files; makes nothing.
void checkFolderCanBeMade(const std::string& folder);

// New folders in TMPDIR, or in /tmp without it, named after this process: "zp_demo_..." for a demo's
// files, "zp_demo_face_data_..." for the head builder's face data. The folders of demos killed before
// they could remove theirs go first, all but what a demo never writes there (see owned_temporaries.h).
std::unique_ptr<TemporaryFolder> makeDemoFolder();
std::unique_ptr<TemporaryFolder> makeFaceDataFolder();

// The message with every path inside those folders of this process, made in base, given from inside
// its folder, as the steps name the demo's files ("clip.precalc", "face_data/..."): the user chose no
// such folder, and it is gone once the demo ends.
std::string withDemoFileNames(const std::string& message, const std::filesystem::path& base);

// A shell command that loads a saved script with the demo's modules and, when dataFolder is not
// empty, that data folder (ZANTROPE_DATA_PATH). It runs as printed from any folder: every path in it
// is absolute, and quoted where the shell would split or expand it.
std::string loadCommand(const std::filesystem::path& script, const DemoOptions& options,
                        const std::filesystem::path& dataFolder = {});

// The names of the files a demo puts into its --out folder, checked there before any work.
std::vector<std::string> demoResultNames(const DemoOptions& options);

class DemoSession {
public:
    DemoSession(const DemoOptions& options, std::ostream& out, int steps);
    ~DemoSession();
    DemoSession(const DemoSession&) = delete;
    DemoSession& operator=(const DemoSession&) = delete;

    Session& session() { return m_session; }
    std::ostream& out() { return m_out; }
    const DemoOptions& options() const { return m_options; }

    // "[k/steps] what".
    void step(const std::string& what);
    // Ends the progress shown while the last action ran (see LiveProgress).
    void endProgress() { m_progress.finish(); }
    // False, with the reason in err, when the action failed or the node raised an alert.
    bool checked(bool ok, const std::string& what, std::ostream& err);
    // Loads the demo's modules, naming each.
    void loadPlugins();

    // The --out folder, absolute (empty when none was given), and the temporary folder the demo
    // works in, removed with the demo.
    const std::filesystem::path& outDir() const { return m_outDir; }
    const std::filesystem::path& work() const { return m_work; }

    // A file the demo made that goes into the --out folder with the results, by its name there.
    void keepWithResults(const std::filesystem::path& file, const std::string& name);

    // Puts the results into the --out folder, each through the writer: the files kept, the saved
    // script, the viewer at the last frame and, after a press of "export" on the node with
    // "link_output" off, the nodes it made (exported_nodes.zps). The saved script names the --out
    // folder's files where the session names the work folder's. All are complete before the first
    // goes in place, and none goes when the standard output could not be written (false) or an
    // interrupt was asked for by then (Interrupted); the demo is settled as they go in place
    // (settleUnlessInterrupted), as a run is. Nothing without --out.
    bool writeResults(Node* node, Viewer& viewer, const std::string& scriptName, std::ostream& err);

    // The demo's last step: writes the results (writeResults; without --out the demo is settled
    // all the same), then prints the verdict on the mean error in pixels of what was measured, named
    // with its verb ("the pinned points are" gives "PASS: the pinned points are off by ... px on
    // average (limit ... px)"). Returns the demo's exit status: 0 within the demos' limit, 1 beyond it
    // or when writing failed.
    int finish(Node* node, Viewer& viewer, const std::string& scriptName, const std::string& measuredWithVerb,
               double meanErrorPx, std::ostream& err);

private:
    static SessionOptions sessionOptions(const DemoOptions& options);
    // The saved script as it reads in the --out folder.
    std::string scriptForOutDir() const;

    const DemoOptions& m_options;
    std::ostream& m_out;
    LiveProgress m_progress;  // before the session: it outlives the session's reports
    Session m_session;
    int m_steps;
    int m_step = 0;
    std::size_t m_alertsSeen = 0;
    std::filesystem::path m_outDir;
    std::filesystem::path m_work;
    std::unique_ptr<TemporaryFolder> m_temporary;
    std::vector<std::pair<std::filesystem::path, std::string>> m_kept;
};

}  // namespace runner
}  // namespace hostsim

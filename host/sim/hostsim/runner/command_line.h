#pragma once

// The zp_host command line, read without any of the session's libraries, so that help and a
// mistyped command answer at once; only a run loads the session (Python, OpenGL, plug-ins).
//
//   zp_host run SCRIPT [--do ACTIONS] [--save OUT] [--report OUT.json] [--answer yes|no]...
//                      [--cancel-at-frame F] [--plugin PATH]... [--folder DIR] [--cache DIR]
//   zp_host demo track-cube|head-builder [--frames N] [--size WxH] [--out DIR] [--plugin PATH]...
//
// Exit status: 0 when every action ran, 1 when the script, an action or a plug-in failed, 2 for a
// command line that cannot be read.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "utils/base_exception.h"

namespace hostsim {
namespace runner {

class UsageError : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// A demo: a session built in code and played as a user plays it (see demo.h). "track-cube" plays
// 40 frames by default, "head-builder" 3 photos (at most 12).
constexpr int HEAD_BUILDER_DEFAULT_PHOTOS = 3;
constexpr int HEAD_BUILDER_MAX_PHOTOS = 12;
// The shapes of frame track-cube serves: a width from 1/TRACK_CUBE_MAX_TALLER to TRACK_CUBE_MAX_WIDER
// times the height. The box is framed by the narrower side, and the analysis's settings (feature
// spacing, flow window) follow the frame's pixel count: beyond these the box covers too little of the
// frame for them, and the track drifts off the truth.
constexpr int TRACK_CUBE_MAX_WIDER = 16;
constexpr int TRACK_CUBE_MAX_TALLER = 8;
struct DemoOptions {
    std::string name;
    int frames = 40;
    int width = 640;
    int height = 480;
    std::string out;  // where the results go; nowhere when empty
    std::vector<std::string> plugins;
    bool help = false;  // --help or -h among the words: the usage is all that is asked
};

struct RunOptions {
    std::string script;
    std::string actions;  // empty: the script is only loaded (and saved, reported)
    std::string save;
    std::string report;
    std::vector<bool> answers;  // yes = true, in the order questions take them
    std::optional<double> cancelAtFrame;
    std::vector<std::string> plugins;
    std::string folder;               // where the host's scripts may write; nowhere when empty
    std::string cacheDir;             // the disk cache; inactive when empty
    std::optional<DemoOptions> demo;  // set for "zp_host demo", which runs no script
    bool help = false;                // --help or -h among the words: the usage is all that is asked
};

// Frames a user may name: far enough for any shot, near enough that a step of one still moves a
// double (beyond 2^53 "t + 1" is t again and a frame walk never ends).
constexpr double MAX_ABS_FRAME = 1e6;
constexpr const char* SANE_FRAMES_TEXT = "-1000000 to 1000000";
bool isSaneFrame(double frame);
// Frames a range of frames may hold (a print's, a script's): one longer is a typing error, not a request.
constexpr double MAX_RANGE_FRAMES = 100000;

// The words after "run"; throws UsageError.
RunOptions parseRunArguments(const std::vector<std::string>& args);
// The words after "demo"; throws UsageError.
DemoOptions parseDemoArguments(const std::vector<std::string>& args);

const char* usageText();

// Answers what needs no session: help, and a command line that cannot be read (its status, 0 or
// 2), which is said in a line with a pointer to --help. For a run, fills options and answers -1.
int answerWithoutSession(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                         RunOptions& options);

}  // namespace runner
}  // namespace hostsim

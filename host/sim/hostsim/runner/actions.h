#pragma once

// The runner's actions file: one user action per line, in the order the user makes them.
//
//   # pose the camera, then look at it
//   frame 12
//   set Camera1.translate.x 1.5 @12
//   press Solidtrail1.track_to_end
//   print Camera1.translate 1-40
//
// Words are separated by white space; "..." and {...} group words as in scripts. A "#" that starts
// a word outside quotes and braces starts a comment running to the end of the line.

#include <optional>
#include <string>
#include <vector>

#include "utils/base_exception.h"

namespace hostsim {
namespace runner {

// A line of the actions file that cannot be read; what() starts with "line N: ".
class ActionError : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

enum class Verb {
    Frame,     // frame F
    Set,       // set Node.knob[.channel] VALUE [@F] | set Node.table[ROW,COLUMN] VALUE
    Press,     // press Node.knob
    Open,      // open Node
    Close,     // close Node
    Select,    // select Node
    Deselect,  // deselect Node
    Undo,      // undo
    Redo,      // redo
    MetaKey,   // metakey Node[.knob] add|delete F
    Print,     // print Node.knob[.channel] [RANGE]
    Geometry,  // geometry Node RANGE OUT.obj
    Save,      // save OUT
    View,      // view Node MODE W H
    Push,      // push X Y
    Drag,      // drag X Y
    Release,   // release X Y
    Move,      // move X Y
    Key,       // key K
    Redraw,    // redraw
    Snapshot,  // snapshot OUT.png
};

// Key and modifier codes as the viewer gives them to handles.
constexpr int ESCAPE_KEY = 16777216;
constexpr int SHIFT_MODIFIER = 0x02000000;
constexpr int CTRL_MODIFIER = 0x04000000;

// True for the actions that need a viewer.
bool isViewerVerb(Verb verb);

// The viewer mode of a name: 0 "2d", 1 "3d", then the orthographic views "right", "left", "top",
// "bottom", "front", "back" (2 to 7); -1 for any other name.
int viewerMode(const std::string& name);

// "v", "shift+v", "ctrl+escape", "space"; false when the text names no key.
bool parseKey(const std::string& text, int& keyCode, int& modifiers);

// Frames first to last, both included, in steps of one.
struct FrameRange {
    double first = 0;
    double last = 0;
};

// "12", "1-40" or "-5--1"; empty when the text is none of those or last comes before first.
std::optional<FrameRange> parseFrameRange(const std::string& text);

// "Node.knob.channel" split at its first two dots; node and knob are never empty.
struct KnobPath {
    std::string node;
    std::string knob;
    std::string channel;  // empty: the whole knob
    std::string text() const;
};
std::optional<KnobPath> parseKnobPath(const std::string& text, bool channelAllowed);

struct Action {
    int line = 0;
    std::string text;  // the line as written, without its comment
    Verb verb = Verb::Frame;

    std::string node;  // the node the action names, if any
    KnobPath knob;     // set, press, print; metakey's knob may be empty (the node's first toolbar)
    std::string word;  // set: the value as written; view: the mode; key: the key; save, snapshot, geometry: the path
    std::optional<double> value;  // set: the value when it is a number
    std::optional<double> at;     // set: the frame after "@"
    bool cell = false;            // set: one cell of a table knob, at the current frame
    int row = 0;                  // set: the cell's row, from 0
    std::string column;           // set: the cell's column, a name or an index from 0
    double number = 0;            // frame: the frame; metakey: the frame
    bool add = true;              // metakey: add or delete
    FrameRange frames;            // print, geometry
    bool framesGiven = false;     // print: a range was given (else the current frame)
    double x = 0, y = 0;          // push, drag, release, move: viewer coordinates
    int button = 1;               // push, drag, release, move: 1 left, 3 right
    int modifiers = 0;            // mouse and key: SHIFT_MODIFIER, CTRL_MODIFIER bits
    int keyCode = 0;              // key: a character code, or ESCAPE_KEY
    int width = 0, height = 0;    // view
    int mode = 0;                 // view: 0 2d, 1 3d, 2 to 7 right, left, top, bottom, front, back
};

// A user's text as a message or the echo of an action shows it: whole up to SHOWN_TEXT_BYTES, else its
// start and its length ("0 1 2 3 ... [2097152 bytes]"), cut between UTF-8 characters. A line of
// megabytes must not fill the terminal and the report. A NUL byte is shown "\x00": the message would
// end there where it is read as a C string.
constexpr std::size_t SHOWN_TEXT_BYTES = 200;
std::string shownText(const std::string& text);
// The message with every over-long one of the texts in it shown as shownText shows it.
std::string withShownTexts(std::string message, std::vector<std::string> texts);

// "line N: a NUL byte in \"LINE\"" for the first line of text that holds a NUL byte, its first line
// numbered firstLine, the line shown as shownText shows it; empty when no line holds one. No value of
// a script or an action may hold one: it reaches the knob as a C string, which ends there.
std::string nulByteRefusal(const std::string& text, int firstLine);

// Reads every line; throws ActionError naming the first malformed line.
std::vector<Action> parseActions(const std::string& text);

// One line; nothing when it holds only white space or a comment.
std::optional<Action> parseActionLine(const std::string& line, int lineNumber);

}  // namespace runner
}  // namespace hostsim

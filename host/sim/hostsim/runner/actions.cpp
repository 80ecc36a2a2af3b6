/*
 * Turns a text of runner actions, one per line, into Action records for the runner to carry out.
 * parseActions strips a leading UTF-8 byte order mark and hands each line, with its number from 1,
 * to parseActionLine. That function refuses NUL bytes, drops a trailing comment, splits the words
 * with the kit's splitter and looks the first word up in the verb table. A LineReader then checks
 * word counts, numbers, frames and knob paths, throwing ActionError with the line number and the
 * verb's usage text. Blank or comment-only lines give no action, and shownText and withShownTexts
 * keep long or NUL-bearing texts readable in messages.
 */
#include "hostsim/runner/actions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <sstream>

#include "hostsim/runner/command_line.h"
#include "hostsim/script/script_io.h"
#include "kit/script_text.h"
#include "utils/utf8.h"

namespace hostsim {
namespace runner {

namespace kit = DD::Image::kit;

namespace {

// One entry of the verb table: the verb, and the usage text that every error about that verb's
// line quotes.
struct VerbForm {
    Verb verb;
    const char* usage;
};

// Built once, on the first call, as a function-local static; lookup uses the exact first word, so
// the keys are case-sensitive and "Frame" is an unknown action.
const std::map<std::string, VerbForm>& verbs() {
    static const std::map<std::string, VerbForm> table = {
        {"frame", {Verb::Frame, "frame F"}},
        {"set", {Verb::Set, "set Node.knob[.channel] VALUE [@F] | set Node.table[ROW,COLUMN] VALUE"}},
        {"press", {Verb::Press, "press Node.knob"}},
        {"open", {Verb::Open, "open Node"}},
        {"close", {Verb::Close, "close Node"}},
        {"select", {Verb::Select, "select Node"}},
        {"deselect", {Verb::Deselect, "deselect Node"}},
        {"undo", {Verb::Undo, "undo"}},
        {"redo", {Verb::Redo, "redo"}},
        {"metakey", {Verb::MetaKey, "metakey Node[.knob] add|delete F"}},
        {"print", {Verb::Print, "print Node.knob[.channel] [F | F-L]"}},
        {"geometry", {Verb::Geometry, "geometry Node F-L OUT.obj"}},
        {"save", {Verb::Save, "save OUT"}},
        {"view", {Verb::View, "view Node 2d|3d|right|left|top|bottom|front|back WIDTH HEIGHT"}},
        {"push", {Verb::Push, "push X Y [right] [shift] [ctrl]"}},
        {"drag", {Verb::Drag, "drag X Y [right] [shift] [ctrl]"}},
        {"release", {Verb::Release, "release X Y [right] [shift] [ctrl]"}},
        {"move", {Verb::Move, "move X Y [shift] [ctrl]"}},
        {"key", {Verb::Key, "key [shift+][ctrl+]K"}},
        {"redraw", {Verb::Redraw, "redraw"}},
        {"snapshot", {Verb::Snapshot, "snapshot OUT.png"}},
    };
    return table;
}

// The line up to a "#" that starts a word outside quotes and braces.
std::string withoutComment(const std::string& line) {
    // Brace depth counts only outside quotes and never drops below zero, so a stray "}" cannot
    // hide a later comment.
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A backslash inside quotes skips the next character, so \" does not end the quote.
            // For example, in set A.b "x # y" the "#" stays, "frame 3 # go" becomes "frame 3 ",
            // and "a#b" is kept whole because its "#" does not follow white space.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            depth = depth > 0 ? depth - 1 : 0;
        } else if (c == '#' && depth == 0 && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
            return line.substr(0, i);
        }
    }
    return line;
}

// A text that is all white space gives an empty string, which parseActionLine takes as "no
// action".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// On failure value is left untouched; infinities and NaN are refused even where parseNumber reads
// them.
bool finiteNumber(const std::string& word, double& value) {
    double v;
    if (!kit::parseNumber(word, v) || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// "12", "1-40" or "-5--1", whichever of the two frames comes first.
std::optional<FrameRange> readFrameRange(const std::string& text) {
    // The separating dash is the first one after the first character, so "-5--1" reads as -5 to -1.
    const auto dash = text.find('-', 1);
    // The order of the two frames is not checked here; parseFrameRange and LineReader::frames
    // refuse a reversed range. For example, "1-40" splits at index 1, and "-5--1" at index 2 into
    // "-5" and "-1".
    FrameRange range;
    if (dash == std::string::npos) {
        if (!finiteNumber(text, range.first)) return std::nullopt;
        range.last = range.first;
        return range;
    }
    if (!finiteNumber(text.substr(0, dash), range.first) || !finiteNumber(text.substr(dash + 1), range.last))
        return std::nullopt;
    return range;
}

// Binds checks to one line, so each failure throws an ActionError that names the line number and
// the usage of its verb.
class LineReader {
public:
    LineReader(int line, const char* usage) : m_line(line), m_usage(usage) {}

    [[noreturn]] void fail(const std::string& why) const {
        throw ActionError("line " + std::to_string(m_line) + ": " + why + " (expected \"" + m_usage + "\")");
    }
    // words still holds the verb, so size() - 1 is the number of arguments that least and most
    // bound.
    void count(const std::vector<std::string>& words, std::size_t least, std::size_t most) const {
        if (words.size() - 1 < least) fail("too few words");
        if (words.size() - 1 > most) fail("too many words");
    }
    double number(const std::string& word, const char* what) const {
        double v;
        if (!finiteNumber(word, v)) fail(std::string(what) + " \"" + shownText(word) + "\" is not a number");
        return v;
    }
    // For example, "1920" gives 1920, while "0", "9000" and "2.5" fail.
    int size(const std::string& word, const char* what) const {
        const double v = number(word, what);
        if (v < 1 || v > 8192 || v != std::floor(v)) fail(std::string(what) + " must be a whole number from 1 to 8192");
        return static_cast<int>(v);
    }
    KnobPath knob(const std::string& word, bool channelAllowed) const {
        auto path = parseKnobPath(word, channelAllowed);
        if (!path) fail("\"" + shownText(word) + "\" is not " + (channelAllowed ? "Node.knob[.channel]" : "Node.knob"));
        return *path;
    }
    // A frame must be a finite number and also pass isSaneFrame.
    double frame(const std::string& word) const {
        const double t = number(word, "frame");
        if (!isSaneFrame(t)) fail("frame \"" + shownText(word) + "\" is outside " + SANE_FRAMES_TEXT);
        return t;
    }
    // The checks run in order: the word must read as F or F-L, then L must not come before F, then
    // both ends must be sane. "40-1" fails on the order.
    FrameRange frames(const std::string& word) const {
        const auto range = readFrameRange(word);
        if (!range) fail("\"" + shownText(word) + "\" is not a frame or a frame range F-L");
        if (range->last < range->first)
            fail("in \"" + shownText(word) + "\" the first frame, " + kit::formatNumber(range->first) +
                 ", is after the last, " + kit::formatNumber(range->last));
        if (!isSaneFrame(range->first) || !isSaneFrame(range->last))
            fail("the frames \"" + shownText(word) + "\" are outside " + SANE_FRAMES_TEXT);
        return *range;
    }

private:
    int m_line;
    const char* m_usage;
};

}  // namespace

// True for the eight verbs from view to snapshot in the verb table, and false for all others.
bool isViewerVerb(Verb verb) {
    switch (verb) {
        case Verb::View:
        case Verb::Push:
        case Verb::Drag:
        case Verb::Release:
        case Verb::Move:
        case Verb::Key:
        case Verb::Redraw:
        case Verb::Snapshot:
            return true;
        default:
            return false;
    }
}

// The index is the mode number in this list's order, so "top" gives 4; an unknown name gives -1.
int viewerMode(const std::string& name) {
    static const char* const NAMES[] = {"2d", "3d", "right", "left", "top", "bottom", "front", "back"};
    for (int i = 0; i < 8; ++i)
        if (name == NAMES[i]) return i;
    return -1;
}

// Strips "shift+" and "ctrl+" in any order, each at most once. "ctrl+shift+a" gives both bits and
// 'a', while in "shift+shift+a" the rest "shift+a" is no key and the call returns false. keyCode
// and modifiers are written only on success.
bool parseKey(const std::string& text, int& keyCode, int& modifiers) {
    std::string rest = text;
    int bits = 0;
    for (;;) {
        // A lone "+" is the key itself, not a modifier prefix.
        if (rest.size() > 6 && rest.compare(0, 6, "shift+") == 0 && !(bits & SHIFT_MODIFIER)) {
            bits |= SHIFT_MODIFIER;
            rest.erase(0, 6);
        } else if (rest.size() > 5 && rest.compare(0, 5, "ctrl+") == 0 && !(bits & CTRL_MODIFIER)) {
            bits |= CTRL_MODIFIER;
            rest.erase(0, 5);
        } else {
            break;
        }
    }
    int code;
    if (rest == "escape")
        code = ESCAPE_KEY;
    else if (rest == "space")
        code = ' ';
    else if (rest.size() == 1 && static_cast<unsigned char>(rest[0]) > 0x20 &&
             static_cast<unsigned char>(rest[0]) < 0x7F)
        code = static_cast<unsigned char>(rest[0]);
    else
        return false;
    keyCode = code;
    modifiers = bits;
    return true;
}

// Same reading as readFrameRange, but a reversed range such as "5-2" gives nullopt; no sanity
// range is checked.
std::optional<FrameRange> parseFrameRange(const std::string& text) {
    auto range = readFrameRange(text);
    if (range && range->last < range->first) return std::nullopt;
    return range;
}

// Texts up to SHOWN_TEXT_BYTES are shown whole. Longer ones are cut at a UTF-8 boundary before
// half that many bytes and end with their full byte count; each NUL is shown as \x00.
std::string shownText(const std::string& text) {
    const bool whole = text.size() <= SHOWN_TEXT_BYTES;
    const std::size_t cut = whole ? text.size() : utils::utf8CutBefore(text, SHOWN_TEXT_BYTES / 2);
    std::string shown;
    for (std::size_t i = 0; i < cut; ++i) {
        if (text[i] == '\0')
            shown += "\\x00";
        else
            shown += text[i];
    }
    if (!whole) shown += " ... [" + std::to_string(text.size()) + " bytes]";
    return shown;
}

std::string nulByteRefusal(const std::string& text, int firstLine) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string::npos) return {};
    const std::size_t start = text.rfind('\n', nul);
    const std::size_t lineStart = start == std::string::npos ? 0 : start + 1;
    const std::size_t end = text.find('\n', nul);
    const auto line = firstLine + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(lineStart), '\n');
    return "line " + std::to_string(line) + ": a NUL byte in \"" +
           shownText(trimmed(text.substr(lineStart, end == std::string::npos ? std::string::npos : end - lineStart))) +
           "\"";
}

// Replaces each long text in message with its shortened form. The texts are sorted longest first,
// so a line is replaced before a word inside it could break the line's match.
std::string withShownTexts(std::string message, std::vector<std::string> texts) {
    // The longest first: a word is part of its line.
    std::sort(texts.begin(), texts.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& text : texts) {
        // Every text after this one is no longer, so all of them would be shown whole and the loop
        // can stop.
        if (text.size() <= SHOWN_TEXT_BYTES) break;
        const std::string shown = shownText(text);
        // The search resumes after the inserted shown text, so it is never searched again.
        for (auto at = message.find(text); at != std::string::npos; at = message.find(text, at + shown.size()))
            message.replace(at, text.size(), shown);
    }
    return message;
}

// Gives "Node.knob", or "Node.knob.channel" when a channel is set.
std::string KnobPath::text() const { return node + "." + knob + (channel.empty() ? "" : "." + channel); }

// Splits at the first and second dots: the node and knob must not be empty, and the channel, when
// allowed, must be non-empty and free of dots. "Blur.size.w" gives Blur, size and w; "Blur..w" and
// "a.b.c.d" give nullopt.
std::optional<KnobPath> parseKnobPath(const std::string& text, bool channelAllowed) {
    const auto first = text.find('.');
    if (first == std::string::npos || first == 0) return std::nullopt;
    KnobPath path;
    path.node = text.substr(0, first);
    const auto second = text.find('.', first + 1);
    path.knob = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) {
        if (!channelAllowed) return std::nullopt;
        path.channel = text.substr(second + 1);
        if (path.channel.empty() || path.channel.find('.') != std::string::npos) return std::nullopt;
    }
    if (path.knob.empty()) return std::nullopt;
    return path;
}

std::optional<Action> parseActionLine(const std::string& line, int lineNumber) {
    // Checked before the comment is removed, so a NUL even inside a comment refuses the line.
    const std::string nul = nulByteRefusal(line, lineNumber);
    if (!nul.empty()) throw ActionError(nul);
    const std::string text = trimmed(withoutComment(line));
    if (text.empty()) return std::nullopt;
    std::vector<std::string> words;
    std::vector<bool> quoted;
    if (!kit::splitWords(text, words, &quoted))
        throw ActionError("line " + std::to_string(lineNumber) + ": unbalanced quotes or braces");
    const auto form = verbs().find(words[0]);
    if (form == verbs().end())
        throw ActionError("line " + std::to_string(lineNumber) + ": unknown action \"" + shownText(words[0]) + "\"");
    // Built only once the verb is known, so every later failure quotes that verb's usage.
    const LineReader r(lineNumber, form->second.usage);

    Action a;
    a.line = lineNumber;
    a.text = text;
    a.verb = form->second.verb;
    switch (a.verb) {
        case Verb::Frame:
            r.count(words, 1, 1);
            a.number = r.frame(words[1]);
            break;
        case Verb::Set: {
            r.count(words, 2, 3);
            // Any "[" in the first argument selects the table-cell form, so no knob path is read
            // from it.
            const auto open = words[1].find('[');
            if (open != std::string::npos) {
                // One cell of a table: Node.table[ROW,COLUMN], the value as the user types it in.
                const std::string& w = words[1];
                const auto comma = w.find(',', open);
                if (w.back() != ']' || comma == std::string::npos) r.fail("a cell is written Node.table[ROW,COLUMN]");
                a.knob = r.knob(w.substr(0, open), false);
                // For "Grade.table[3,name]" the row text is "3", and the column is "name", taken
                // between the comma and the final "]".
                const std::string row = w.substr(open + 1, comma - open - 1);
                const double rowNumber = r.number(row, "row");
                // The 1e9 limit keeps the row inside the int it is cast to.
                if (rowNumber < 0 || rowNumber != std::floor(rowNumber) || rowNumber > 1e9)
                    r.fail("row \"" + shownText(row) + "\" is not a row number from 0");
                a.row = static_cast<int>(rowNumber);
                a.column = w.substr(comma + 1, w.size() - comma - 2);
                if (a.column.empty()) r.fail("the column is empty");
                if (words.size() == 4) r.fail("a cell takes the current frame; go there with \"frame F\" first");
                a.cell = true;
                a.node = a.knob.node;
                a.word = words[2];
                break;
            }
            a.knob = r.knob(words[1], true);
            a.node = a.knob.node;
            a.word = words[2];
            // The knob would refuse it without saying why; a text that reads like one is written "nan".
            if (!quoted[2] && holdsNonFiniteNumber(words[2]))
                r.fail("the value \"" + shownText(words[2]) + "\" of " + shownText(a.knob.text()) +
                       " is not a finite number");
            double v;
            // a.value is set only for a finite number; otherwise only a.word carries the value, as
            // a text.
            if (finiteNumber(words[2], v)) a.value = v;
            if (words.size() == 4) {
                // The frame word needs "@" and at least one more character, so "@" alone fails.
                if (words[3].size() < 2 || words[3][0] != '@') r.fail("the frame is written @F");
                a.at = r.frame(words[3].substr(1));
            }
            // A channel holds a number; a value for a frame is a number, or a text of the whole knob.
            if (!a.value && !a.knob.channel.empty())
                r.fail("the value \"" + shownText(a.word) + "\" of " + shownText(a.knob.text()) + " is not a number");
            if (!a.value && a.at)
                r.fail("the value \"" + shownText(a.word) + "\" is not a number, and a text value \"" +
                       shownText(a.word) + "\" sets the whole knob at the current frame");
            break;
        }
        case Verb::Press:
            r.count(words, 1, 1);
            a.knob = r.knob(words[1], false);
            a.node = a.knob.node;
            break;
        case Verb::Open:
        case Verb::Close:
        case Verb::Select:
        case Verb::Deselect:
            r.count(words, 1, 1);
            a.node = words[1];
            break;
        case Verb::Undo:
        case Verb::Redo:
        case Verb::Redraw:
            r.count(words, 0, 0);
            break;
        // A dot selects the knob form Node.knob; without one the key applies to the whole node.
        case Verb::MetaKey:
            r.count(words, 3, 3);
            if (words[1].find('.') != std::string::npos) {
                a.knob = r.knob(words[1], false);
                a.node = a.knob.node;
            } else {
                a.node = words[1];
            }
            if (words[2] != "add" && words[2] != "delete")
                r.fail("\"" + shownText(words[2]) + "\" is neither add nor delete");
            a.add = words[2] == "add";
            a.number = r.frame(words[3]);
            break;
        case Verb::Print:
            r.count(words, 1, 2);
            a.knob = r.knob(words[1], true);
            a.node = a.knob.node;
            if (words.size() == 3) {
                a.frames = r.frames(words[2]);
                a.framesGiven = true;
            }
            break;
        case Verb::Geometry:
            r.count(words, 3, 3);
            a.node = words[1];
            a.frames = r.frames(words[2]);
            a.framesGiven = true;
            a.word = words[3];
            break;
        case Verb::Save:
        case Verb::Snapshot:
            r.count(words, 1, 1);
            a.word = words[1];
            break;
        case Verb::View:
            r.count(words, 4, 4);
            a.node = words[1];
            a.word = words[2];
            a.mode = viewerMode(words[2]);
            if (a.mode < 0) r.fail("\"" + shownText(words[2]) + "\" is no viewer mode");
            a.width = r.size(words[3], "width");
            a.height = r.size(words[4], "height");
            break;
        case Verb::Push:
        case Verb::Drag:
        case Verb::Release:
        case Verb::Move:
            r.count(words, 2, 5);
            a.x = r.number(words[1], "x");
            a.y = r.number(words[2], "y");
            // "right" is taken once and never for move, so a second "right", or "right" on move,
            // falls through to the failure. It leaves bit at 0, which passes the twice-given
            // check.
            for (std::size_t i = 3; i < words.size(); ++i) {
                int bit = 0;
                if (words[i] == "right" && a.verb != Verb::Move && a.button == 1)
                    a.button = 3;
                else if (words[i] == "shift")
                    bit = SHIFT_MODIFIER;
                else if (words[i] == "ctrl")
                    bit = CTRL_MODIFIER;
                else
                    r.fail("\"" + shownText(words[i]) + "\" is not right, shift or ctrl, or is given twice");
                if (a.modifiers & bit) r.fail("\"" + shownText(words[i]) + "\" is given twice");
                a.modifiers |= bit;
            }
            break;
        case Verb::Key:
            r.count(words, 1, 1);
            a.word = words[1];
            if (!parseKey(words[1], a.keyCode, a.modifiers))
                r.fail("\"" + shownText(words[1]) +
                       "\" is not a key (one character, space or escape, after shift+ or ctrl+)");
            break;
    }
    // Knob paths already refuse an empty node, but a plain node word such as a quoted "" can be
    // empty, so these verbs are checked here.
    if (a.node.empty() &&
        (a.verb == Verb::Open || a.verb == Verb::Close || a.verb == Verb::Select || a.verb == Verb::Deselect ||
         a.verb == Verb::Geometry || a.verb == Verb::View || a.verb == Verb::MetaKey))
        r.fail("the node name is empty");
    if (a.word.empty() && (a.verb == Verb::Save || a.verb == Verb::Snapshot || a.verb == Verb::Geometry))
        r.fail("the path is empty");
    return a;
}

// getline splits only at '\n'; the '\r' of a CRLF end is left to trimmed. Line numbers count every
// line from 1, blank ones included.
std::vector<Action> parseActions(const std::string& text) {
    std::vector<Action> actions;
    // An editor on another system may start the file with a byte order mark; CRLF line ends are white
    // space at the end of each line.
    std::istringstream in(text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (auto a = parseActionLine(line, number)) actions.push_back(std::move(*a));
    return actions;
}

}  // namespace runner
}  // namespace hostsim

#include "hostsim/script/script_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <sstream>

#include "DDImage/Knob.h"
#include "hostsim/runner/actions.h"
#include "hostsim/runner/command_line.h"
#include "kit/knob_data.h"
#include "kit/node.h"
#include "kit/script_text.h"

namespace hostsim {

namespace kit = DD::Image::kit;
using DD::Image::Knob;

namespace {

constexpr const char* MAGIC = "#! zp_host script 1";
constexpr const char* UTF8_BOM = "\xEF\xBB\xBF";

struct Word {
    std::string text;
    int line;
    bool bare;
    bool quoted;
};

// texts: the script's words the message names, which it shows as the runner's messages do: a long one
// by its start and its length.
[[noreturn]] void fail(int line, const std::string& what, std::vector<std::string> texts = {}) {
    throw ScriptError("line " + std::to_string(line) + ": " + runner::withShownTexts(what, std::move(texts)));
}

// The words of a text that starts at firstLine, each with its line; one level of braces or
// quotes stripped as Knob::Script_List strips them.
std::vector<Word> lineWords(const std::string& s, int firstLine) {
    std::vector<Word> out;
    int line = firstLine;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (true) {
        while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) {
            if (s[i] == '\n') ++line;
            ++i;
        }
        if (i >= n) return out;
        const int start = line;
        std::size_t j = i;
        if (s[i] == '{') {
            int depth = 0;
            bool quoted = false;
            int quoteLine = line;
            for (; j < n; ++j) {
                const char c = s[j];
                if (c == '\n') ++line;
                if (c == '\\') {
                    if (j + 1 < n && s[j + 1] == '\n') ++line;
                    ++j;
                    continue;
                }
                if (c == '"') {
                    quoted = !quoted;
                    quoteLine = line;
                }
                if (quoted) continue;
                if (c == '{') ++depth;
                if (c == '}' && --depth == 0) break;
            }
            if (j >= n) {
                if (quoted) fail(quoteLine, "unterminated quote");
                fail(start, "unbalanced braces");
            }
            ++j;
        } else if (s[i] == '"') {
            for (j = i + 1; j < n && s[j] != '"'; ++j) {
                if (s[j] == '\n') ++line;
                if (s[j] == '\\') {
                    if (j + 1 < n && s[j + 1] == '\n') ++line;
                    ++j;
                }
            }
            if (j >= n) fail(start, "unterminated quote");
            ++j;
        } else {
            for (; j < n && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '{' && s[j] != '"'; ++j) {
                if (s[j] == '}') fail(line, "unbalanced braces");
                if (s[j] == '\\') ++j;
            }
            if (j > n) j = n;
        }
        std::vector<std::string> one;
        if (!kit::splitWords(s.substr(i, j - i), one) || one.size() != 1) fail(start, "malformed word");
        out.push_back({one[0], start, s[i] != '{' && s[i] != '"', s[i] == '"'});
        i = j;
    }
}

// A knob's text as exactly one word of the script, so that the reader hands the same text back.
std::string oneWord(const std::string& v) {
    std::vector<std::string> words;
    if (!kit::splitWords(v, words)) return Knob::quoteWord(v);
    double number;
    // A text that reads as nan or inf goes quoted: the reader refuses such a number bare.
    if (words.size() == 1 && v == words[0] && kit::parseNumber(v, number) && !std::isfinite(number))
        return "\"" + v + "\"";
    if (words.size() == 1 && (v.front() == '{' || v.front() == '"' || v == words[0])) return v;
    return "{" + v + "}";
}

// Whether a value is numbers alone, at any depth of braces (curves' words and x frames among them),
// and whether one of those is not finite. A value with other words is a text or an expression.
struct NumberWords {
    bool onlyNumbers = true;
    bool nonFinite = false;
};

// The value's words are read as splitWords reads them, level after level of braces, but in one pass
// that counts the braces rather than calling itself and copying each level's text: a value nested
// thousands deep costs its length. A quoted word, or a bare one with backslashes, is read again from
// its unescaped text, as the level below would read it; each such reading drops a level of escapes,
// which halves the backslashes left, so there are few of them even in a long value.
void readNumberWords(const std::string& value, NumberWords& found) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::vector<std::string> pending{value};
    while (!pending.empty() && found.onlyNumbers) {
        const std::string text = std::move(pending.back());
        pending.pop_back();
        const std::size_t n = text.size();
        std::size_t depth = 0;
        std::size_t i = 0;
        while (i < n && found.onlyNumbers) {
            const char c = text[i];
            if (space(c)) {
                ++i;
                continue;
            }
            if (c == '{') {
                ++depth;
                ++i;
                continue;
            }
            if (c == '}') {
                if (depth == 0) {
                    found.onlyNumbers = false;
                    break;
                }
                --depth;
                ++i;
                continue;
            }
            const bool quoted = c == '"';
            bool escaped = false;
            std::size_t j = quoted ? i + 1 : i;
            for (; j < n; ++j) {
                const char d = text[j];
                if (quoted ? d == '"' : space(d) || d == '{' || d == '}' || d == '"') break;
                if (d == '\\' && j + 1 < n) {
                    escaped = true;
                    ++j;
                }
            }
            if (quoted) {
                if (j >= n) {
                    found.onlyNumbers = false;
                    break;
                }
                ++j;  // past the closing quote
            }
            const std::string word = text.substr(i, j - i);
            i = j;
            if (quoted || escaped) {
                std::vector<std::string> one;
                if (kit::splitWords(word, one) && one.size() == 1)
                    pending.push_back(std::move(one[0]));
                else
                    found.onlyNumbers = false;
            } else if (word != "curve") {
                double number;
                if (kit::parseNumber(word[0] == 'x' ? word.substr(1) : word, number))
                    found.nonFinite = found.nonFinite || !std::isfinite(number);
                else
                    found.onlyNumbers = false;
            }
        }
        if (depth != 0) found.onlyNumbers = false;
    }
}

bool isName(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    return true;
}

}  // namespace

bool holdsNonFiniteNumber(const std::string& value) {
    NumberWords found;
    readNumberWords(value, found);
    return found.onlyNumbers && found.nonFinite;
}

std::optional<bool> scriptBoolean(const std::string& value) {
    if (value == "true") return true;
    if (value == "false") return false;
    double number;
    if (kit::parseFiniteNumber(value, number)) return number != 0;
    return std::nullopt;
}

bool checkScriptStart(std::string_view text, bool whole) {
    // An editor on another system may save the script with a byte order mark and CRLF line ends: the
    // rest of the text reads them as white space, the first line must too.
    const std::size_t start = text.substr(0, 3) == UTF8_BOM ? 3 : 0;
    const std::size_t eol = text.find('\n', start);
    const std::string_view magic = MAGIC;
    if (eol == std::string_view::npos && !whole && text.size() <= 3 + magic.size() + 1) return false;
    std::size_t firstEnd = eol == std::string_view::npos ? text.size() : eol;
    if (firstEnd > start && text[firstEnd - 1] == '\r') --firstEnd;
    if (text.substr(start, firstEnd - start) != magic)
        fail(1, "not a zp_host script (first line must be \"" + std::string(MAGIC) + "\")");
    return true;
}

std::vector<ScriptBlock> parseScript(const std::string& text) {
    checkScriptStart(text, true);
    const std::size_t eol = text.find('\n');
    if (eol == std::string::npos) return {};
    // A value reaches its knob as a C string, which would end at the byte: the value's start would load.
    const std::string nul = runner::nulByteRefusal(text, 1);
    if (!nul.empty()) throw ScriptError(nul);
    const std::vector<Word> top = lineWords(text.substr(eol + 1), 2);
    std::vector<ScriptBlock> blocks;
    for (std::size_t i = 0; i < top.size(); i += 2) {
        if (!top[i].bare || !isName(top[i].text))
            fail(top[i].line, "expected a node class, found \"" + top[i].text + "\"", {top[i].text});
        if (i + 1 >= top.size()) fail(top[i].line, "block " + top[i].text + " has no body", {top[i].text});
        ScriptBlock block{top[i].text, top[i].line, {}};
        const std::vector<Word> body = lineWords(top[i + 1].text, top[i + 1].line);
        for (std::size_t k = 0; k < body.size(); k += 2) {
            if (!body[k].bare || !isName(body[k].text))
                fail(body[k].line, "expected a knob name, found \"" + body[k].text + "\"", {body[k].text});
            if (k + 1 >= body.size()) fail(body[k].line, "knob " + body[k].text + " has no value", {body[k].text});
            block.knobs.push_back({body[k].text, body[k + 1].text, body[k].line, body[k + 1].quoted});
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

ScriptPlan checkScript(const std::vector<ScriptBlock>& blocks,
                       const std::function<bool(const std::string& className)>& classKnown, FrameSpan kept) {
    ScriptPlan plan;
    // A frame an action could not go to, as the actions' frames are bounded.
    auto frame = [](const ScriptKnob& k) {
        double v = 0.0;
        if (!kit::parseFiniteNumber(k.value, v))
            fail(k.line, k.name + " is not a number: \"" + k.value + "\"", {k.value});
        if (!runner::isSaneFrame(v))
            fail(k.line, k.name + " " + k.value + " is outside " + runner::SANE_FRAMES_TEXT, {k.value});
        return v;
    };
    int rangeLine = 0;  // the line of the range's last word in the script
    std::set<std::string> names;
    for (const auto& b : blocks) {
        if (b.className == "Root") {
            for (const auto& k : b.knobs) {
                if (k.name == "first_frame") plan.first = frame(k);
                if (k.name == "last_frame") plan.last = frame(k);
                if (k.name == "frame") plan.frame = frame(k);
                if (k.name == "first_frame" || k.name == "last_frame") rangeLine = std::max(rangeLine, k.line);
                if (k.name == "format") {
                    std::vector<std::string> w;
                    double wv, hv;
                    if (!kit::splitWords(k.value, w) || w.size() < 2 || !kit::parseNumber(w[0], wv) ||
                        !kit::parseNumber(w[1], hv) || !(wv >= 1 && hv >= 1 && wv <= 1e6 && hv <= 1e6) ||
                        wv != std::floor(wv) || hv != std::floor(hv))
                        fail(k.line, "malformed format \"" + k.value + "\" (whole WIDTH HEIGHT from 1 to 1000000)",
                             {k.value});
                    plan.width = static_cast<int>(wv);
                    plan.height = static_cast<int>(hv);
                }
            }
            continue;
        }
        if (b.className == "Session") {
            for (const auto& k : b.knobs)
                if (k.name == "open_panels" && !kit::splitWords(k.value, plan.openPanels))
                    fail(k.line, "malformed open_panels");
            continue;
        }
        if (!classKnown(b.className))
            throw UnknownNodeClass("line " + std::to_string(b.line) + ": unknown node class " +
                                   runner::shownText(b.className));
        std::string name;
        for (const auto& k : b.knobs)
            if (k.name == "name") name = k.value;
        // Named as the node's other messages name it; a block without a name fails below.
        const std::string& node = name.empty() ? b.className : name;
        for (const auto& k : b.knobs) {
            if ((k.name == "selected" || k.name == "disable") && !scriptBoolean(k.value))
                fail(k.line, k.name + " of " + node + " is true, false or a number, not \"" + k.value + "\"",
                     {node, k.value});
            // The knob would refuse it and loading would go on without it, dropping the value at
            // the next save: as an action setting it, the script fails.
            if (k.name != "name" && k.name != "inputs" && !k.quoted && holdsNonFiniteNumber(k.value))
                fail(k.line, "knob " + k.name + " of " + node + " is not a finite number: " + k.value,
                     {k.name, node, k.value});
        }
        if (name.empty()) fail(b.line, "node has no name");
        if (names.count(name) > 0) fail(b.line, "second node named " + name, {name});
        names.insert(name);
        plan.nodes.push_back(&b);
    }
    // A range a print over it would refuse: the analysis would start on it all the same.
    if (rangeLine > 0) {
        const double first = plan.first.value_or(kept.first);
        const double last = plan.last.value_or(kept.last);
        if (first > last)
            fail(rangeLine,
                 "first_frame " + kit::formatNumber(first) + " is after last_frame " + kit::formatNumber(last));
        if (last - first >= runner::MAX_RANGE_FRAMES)
            fail(rangeLine, "the frame range " + kit::formatNumber(first) + "-" + kit::formatNumber(last) +
                                " holds more than " + kit::formatNumber(runner::MAX_RANGE_FRAMES) + " frames");
    }
    for (const auto* b : plan.nodes)
        for (const auto& k : b->knobs) {
            if (k.name != "inputs") continue;
            std::vector<std::string> ins;
            if (!kit::splitWords(k.value, ins)) fail(k.line, "malformed inputs");
            for (const auto& in : ins)
                if (in != "-" && names.count(in) == 0) fail(k.line, "no node named " + in, {in});
        }
    return plan;
}

bool knobIsSaved(const DD::Image::Node& node, std::size_t knobIndex) {
    const Knob& k = *node.knobs[knobIndex];
    switch (k.kind()) {
        case DD::Image::BUTTON_KNOB:
        case DD::Image::PYSCRIPT_KNOB:
        case DD::Image::TEXT_KNOB:
        case DD::Image::SPACER_KNOB:
        case DD::Image::TAB_KNOB:
        case DD::Image::TOOLBAR_KNOB:
        case DD::Image::LAYOUT_KNOB:
        case DD::Image::METAKEYFRAME_KNOB:
            return false;
        default:
            return !k.flag(Knob::DO_NOT_WRITE);
    }
}

std::string writeNodeBlock(const DD::Image::Node& node, double t) {
    std::ostringstream out;
    out << node.description->name() << " {\n";
    out << " name " << Knob::quoteWord(node.name) << "\n";
    bool anyInput = false;
    std::string inputs;
    for (const auto* in : node.inputs) {
        anyInput = anyInput || in;
        inputs += (inputs.empty() ? "" : " ") + (in ? Knob::quoteWord(in->name) : std::string("-"));
    }
    if (anyInput) out << " inputs {" << inputs << "}\n";
    if (node.selected) out << " selected true\n";
    if (node.disabled) out << " disable true\n";
    const DD::Image::OutputContext context(t);
    for (std::size_t i = 0; i < node.knobs.size(); ++i) {
        const Knob& k = *node.knobs[i];
        if (!knobIsSaved(node, i) || !k.not_default()) continue;
        std::ostringstream value;
        if (!k.to_script(value, &context, true) || value.str().empty()) continue;
        out << " " << Knob::quoteWord(k.name()) << " " << oneWord(value.str()) << "\n";
    }
    out << "}\n";
    return out.str();
}

}  // namespace hostsim

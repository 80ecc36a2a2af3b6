#include "hostsim/script/script_io.h"

#include <cctype>
#include <sstream>

#include "DDImage/Knob.h"
#include "kit/knob_data.h"
#include "kit/node.h"
#include "kit/script_text.h"

namespace hostsim {

namespace kit = DD::Image::kit;
using DD::Image::Knob;

namespace {

constexpr const char* MAGIC = "#! zp_host script 1";

struct Word {
    std::string text;
    int line;
    bool bare;
};

[[noreturn]] void fail(int line, const std::string& what) {
    throw ScriptError("line " + std::to_string(line) + ": " + what);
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
        out.push_back({one[0], start, s[i] != '{' && s[i] != '"'});
        i = j;
    }
}

// A knob's text as exactly one word of the script, so that the reader hands the same text back.
std::string oneWord(const std::string& v) {
    std::vector<std::string> words;
    if (!kit::splitWords(v, words)) return Knob::quoteWord(v);
    if (words.size() == 1 && (v.front() == '{' || v.front() == '"' || v == words[0])) return v;
    return "{" + v + "}";
}

bool isName(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    return true;
}

}  // namespace

std::vector<ScriptBlock> parseScript(const std::string& text) {
    const std::size_t eol = text.find('\n');
    if (text.compare(0, eol == std::string::npos ? text.size() : eol, MAGIC) != 0)
        fail(1, "not a zp_host script (first line must be \"" + std::string(MAGIC) + "\")");
    if (eol == std::string::npos) return {};
    const std::vector<Word> top = lineWords(text.substr(eol + 1), 2);
    std::vector<ScriptBlock> blocks;
    for (std::size_t i = 0; i < top.size(); i += 2) {
        if (!top[i].bare || !isName(top[i].text))
            fail(top[i].line, "expected a node class, found \"" + top[i].text + "\"");
        if (i + 1 >= top.size()) fail(top[i].line, "block " + top[i].text + " has no body");
        ScriptBlock block{top[i].text, top[i].line, {}};
        const std::vector<Word> body = lineWords(top[i + 1].text, top[i + 1].line);
        for (std::size_t k = 0; k < body.size(); k += 2) {
            if (!body[k].bare || !isName(body[k].text))
                fail(body[k].line, "expected a knob name, found \"" + body[k].text + "\"");
            if (k + 1 >= body.size()) fail(body[k].line, "knob " + body[k].text + " has no value");
            block.knobs.push_back({body[k].text, body[k + 1].text, body[k].line});
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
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

#include "hostsim/script/script_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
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
constexpr const char* UTF8_BOM = "\xEF\xBB\xBF";

struct Word {
    std::string text;
    int line;
    bool bare;
    bool quoted;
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

void readNumberWords(const std::string& value, NumberWords& found) {
    std::vector<std::string> words;
    if (!kit::splitWords(value, words)) {
        found.onlyNumbers = false;
        return;
    }
    if (words.size() != 1 || words[0] != value) {
        for (const auto& w : words) readNumberWords(w, found);
        return;
    }
    if (value == "curve") return;
    double number;
    if (kit::parseNumber(value[0] == 'x' ? value.substr(1) : value, number))
        found.nonFinite = found.nonFinite || !std::isfinite(number);
    else
        found.onlyNumbers = false;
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

std::vector<ScriptBlock> parseScript(const std::string& text) {
    // An editor on another system may save the script with a byte order mark and CRLF line ends: the
    // rest of the text reads them as white space, the first line must too.
    const std::size_t start = text.compare(0, 3, UTF8_BOM) == 0 ? 3 : 0;
    const std::size_t eol = text.find('\n', start);
    std::size_t firstEnd = eol == std::string::npos ? text.size() : eol;
    if (firstEnd > start && text[firstEnd - 1] == '\r') --firstEnd;
    if (text.compare(start, firstEnd - start, MAGIC) != 0)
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
            block.knobs.push_back({body[k].text, body[k + 1].text, body[k].line, body[k + 1].quoted});
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

ScriptPlan checkScript(const std::vector<ScriptBlock>& blocks,
                       const std::function<bool(const std::string& className)>& classKnown) {
    ScriptPlan plan;
    auto number = [](const ScriptKnob& k) {
        double v = 0.0;
        if (!kit::parseFiniteNumber(k.value, v)) fail(k.line, k.name + " is not a number: \"" + k.value + "\"");
        return v;
    };
    std::vector<std::string> names;
    for (const auto& b : blocks) {
        if (b.className == "Root") {
            for (const auto& k : b.knobs) {
                if (k.name == "first_frame") plan.first = number(k);
                if (k.name == "last_frame") plan.last = number(k);
                if (k.name == "frame") plan.frame = number(k);
                if (k.name == "format") {
                    std::vector<std::string> w;
                    double wv, hv;
                    if (!kit::splitWords(k.value, w) || w.size() < 2 || !kit::parseNumber(w[0], wv) ||
                        !kit::parseNumber(w[1], hv) || !(wv >= 1 && hv >= 1 && wv <= 1e6 && hv <= 1e6) ||
                        wv != std::floor(wv) || hv != std::floor(hv))
                        fail(k.line, "malformed format \"" + k.value + "\" (whole WIDTH HEIGHT from 1 to 1000000)");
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
            throw UnknownNodeClass("line " + std::to_string(b.line) + ": unknown node class " + b.className);
        std::string name;
        for (const auto& k : b.knobs)
            if (k.name == "name") name = k.value;
        // Named as the node's other messages name it; a block without a name fails below.
        const std::string& node = name.empty() ? b.className : name;
        for (const auto& k : b.knobs) {
            if ((k.name == "selected" || k.name == "disable") && !scriptBoolean(k.value))
                fail(k.line, k.name + " of " + node + " is true, false or a number, not \"" + k.value + "\"");
            // The knob would refuse it and loading would go on without it, dropping the value at
            // the next save: as an action setting it, the script fails.
            if (k.name != "name" && k.name != "inputs" && !k.quoted && holdsNonFiniteNumber(k.value))
                fail(k.line, "knob " + k.name + " of " + node + " is not a finite number: " + k.value);
        }
        if (name.empty()) fail(b.line, "node has no name");
        if (std::find(names.begin(), names.end(), name) != names.end()) fail(b.line, "second node named " + name);
        names.push_back(name);
        plan.nodes.push_back(&b);
    }
    for (const auto* b : plan.nodes)
        for (const auto& k : b->knobs) {
            if (k.name != "inputs") continue;
            std::vector<std::string> ins;
            if (!kit::splitWords(k.value, ins)) fail(k.line, "malformed inputs");
            for (const auto& in : ins)
                if (in != "-" && std::find(names.begin(), names.end(), in) == names.end())
                    fail(k.line, "no node named " + in);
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

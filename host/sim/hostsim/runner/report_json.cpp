#include "hostsim/runner/report_json.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "kit/script_text.h"

namespace hostsim {
namespace runner {

namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when the bytes there are not one.
std::size_t utf8Length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    std::size_t n;
    unsigned min;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, like any other malformed one.
    if (i + n > s.size()) return 0;
    // The lead byte keeps only its payload bits, 0x7F >> n of them. For C3 A9: n = 2, code = 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the length is 2.
    unsigned code = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

std::string jsonNumber(double v) { return std::isfinite(v) ? DD::Image::kit::formatNumber(v) : "null"; }

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else if (c >= 0x80) {
            const std::size_t n = utf8Length(text, i);
            // Only the bad byte is replaced, and scanning resumes at the next one. A cut-off
            // three-byte sequence therefore yields one U+FFFD per byte, because its continuation
            // bytes fail the lead-byte checks too.
            if (n == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            out.append(text, i, n);
            i += n;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

std::string reportJson(const Report& report, const std::string& script, const std::string& actionsFile) {
    std::ostringstream j;
    // An empty array is written as []. Otherwise each item goes on a new line indented by two
    // spaces, and the closing bracket sits on its own line indented by one space.
    const auto list = [&j](const auto& items, const auto& write) {
        j << "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            j << (i ? ",\n  " : "\n  ");
            write(items[i]);
        }
        j << (items.empty() ? "]" : "\n ]");
    };
    j << "{\n \"ok\": " << (report.ok ? "true" : "false") << ",\n \"script\": " << jsonString(script)
      << ",\n \"actions_file\": " << jsonString(actionsFile) << ",\n \"actions\": ";
    list(report.actions, [&j](const ActionRecord& a) {
        j << "{\"line\": " << a.line << ", \"text\": " << jsonString(a.text)
          << ", \"ok\": " << (a.ok ? "true" : "false");
        // The error field appears only for a failed action, since a successful record carries an
        // empty one.
        if (!a.ok) j << ", \"error\": " << jsonString(a.error);
        j << "}";
    });
    j << ",\n \"errors\": ";
    list(report.errors, [&j](const std::string& e) { j << jsonString(e); });
    j << ",\n \"prints\": ";
    list(report.prints, [&j](const PrintRecord& p) {
        j << "{\"line\": " << p.line << ", \"knob\": " << jsonString(p.knob) << ", \"values\": [";
        for (std::size_t i = 0; i < p.values.size(); ++i) {
            const PrintedValue& v = p.values[i];
            j << (i ? ", " : "") << "{\"frame\": " << jsonNumber(v.frame) << ", \"text\": " << jsonString(v.text)
              << ", \"numbers\": [";
            // Each channel's number goes through jsonNumber, so a NaN value is written as null
            // rather than breaking the JSON.
            for (std::size_t c = 0; c < v.numbers.size(); ++c) j << (c ? ", " : "") << jsonNumber(v.numbers[c]);
            j << "]}";
        }
        j << "]}";
    });
    j << ",\n \"outputs\": ";
    list(report.outputs, [&j](const std::string& o) { j << jsonString(o); });
    j << ",\n \"log\": ";
    list(report.log, [&j](const LogLine& l) {
        // The log kind is one character, written as a one-character string.
        j << "{\"kind\": " << jsonString(std::string(1, l.kind)) << ", \"node\": " << jsonString(l.node)
          << ", \"text\": " << jsonString(l.text) << "}";
    });
    j << ",\n \"warnings\": ";
    list(report.warnings, [&j](const std::string& w) { j << jsonString(w); });
    j << ",\n \"progress\": ";
    list(report.progress, [&j](const std::string& p) { j << jsonString(p); });
    j << ",\n \"gl_issues\": ";
    list(report.glIssues, [&j](const GlIssueRecord& g) {
        j << "{\"text\": " << jsonString(g.text) << ", \"error\": " << (g.error ? "true" : "false") << "}";
    });
    // The document always ends with a newline after its closing brace.
    j << ",\n \"unused_answers\": " << report.unusedAnswers << "\n}\n";
    return j.str();
}

}  // namespace runner
}  // namespace hostsim

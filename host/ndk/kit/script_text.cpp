/*
 * Converts knob values to and from script text. splitWords reads a line into words (braced, quoted
 * or bare), and quoteWord writes a word back so that splitWords reads it as one word again.
 * parseNumber, appendNumber, curveText and readCurve handle numbers and "curve" words.
 * builtinToScript and builtinFromScript map a KnobData to text and back by its kind.
 * builtinRefusal runs the same readers with a Refusal to get the reason text was refused, and
 * builtinNotDefault and builtinAppend serve saving and hashing.
 */
#include "kit/script_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kit/knob_data.h"

namespace DD {
namespace Image {
namespace kit {

namespace {

// The cast to unsigned char keeps std::isspace defined for chars above 0x7F.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char unescape(char c) {
    switch (c) {
        case 'n':
            return '\n';
        case 't':
            return '\t';
        case 'r':
            return '\r';
        default:
            return c;
    }
}

// Index just past the closing quote of the quoted part opening at i; npos when unterminated.
std::size_t skipQuoted(const std::string& s, std::size_t i) {
    // A backslash skips the character after it, so an escaped quote does not close the part: for s
    // = "a\"b" quoted and i = 0, the result is 6.
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '\\') {
            ++j;
            continue;
        }
        if (s[j] == '"') return j + 1;
    }
    return std::string::npos;
}

}  // namespace

// Three word forms: braced, kept raw with its inner braces, quotes and escapes; quoted, with
// escapes decoded and flagged true in quoted; and bare, with escapes decoded. False for a stray or
// unbalanced brace or an open quote; words is cleared first, so on false it holds only the words
// read before the fault.
bool splitWords(const std::string& s, std::vector<std::string>& words, std::vector<bool>* quoted) {
    words.clear();
    if (quoted) quoted->clear();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (true) {
        while (i < n && isSpace(s[i])) ++i;
        if (i >= n) return true;
        const char c = s[i];
        if (c == '}') return false;
        if (c == '{') {
            int depth = 1;
            std::size_t j = i + 1;
            // An escaped character is skipped whole and a quoted part is jumped over, so braces
            // inside either do not change the depth.
            while (j < n && depth > 0) {
                if (s[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (s[j] == '"') {
                    j = skipQuoted(s, j);
                    if (j == std::string::npos) return false;
                    continue;
                }
                if (s[j] == '{') ++depth;
                if (s[j] == '}') --depth;
                ++j;
            }
            // j passes n when a backslash is the last character. Otherwise j is one past the
            // closing brace, so the length drops both braces: "{a {b}}" ends at j = 7 and gives "a
            // {b}".
            if (depth > 0 || j > n) return false;
            words.push_back(s.substr(i + 1, j - i - 2));
            if (quoted) quoted->push_back(false);
            i = j;
        } else if (c == '"') {
            std::string word;
            std::size_t j = i + 1;
            for (; j < n && s[j] != '"'; ++j) {
                if (s[j] == '\\' && j + 1 < n)
                    word += unescape(s[++j]);
                else
                    word += s[j];
            }
            if (j >= n) return false;
            words.push_back(std::move(word));
            if (quoted) quoted->push_back(true);
            i = j + 1;
        } else {
            std::string word;
            std::size_t j = i;
            // A bare word ends at a brace or quote as well as at a space, so a"b" reads as the two
            // words a and b.
            for (; j < n && !isSpace(s[j]) && s[j] != '{' && s[j] != '"'; ++j) {
                if (s[j] == '}') return false;
                if (s[j] == '\\' && j + 1 < n)
                    word += unescape(s[++j]);
                else
                    word += s[j];
            }
            words.push_back(std::move(word));
            if (quoted) quoted->push_back(false);
            i = j;
        }
    }
}

// A word is left bare only when it is non-empty and holds nothing splitWords would split or
// decode. An empty word becomes "" so it still counts as a word. Control characters other than
// newline, tab and return go inside the quotes unescaped.
std::string quoteWord(const std::string& word) {
    bool bare = !word.empty();
    for (char c : word)
        if (isSpace(c) || c == '{' || c == '}' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            bare = false;
    if (bare) return word;
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// Only sign, digits, an optional fraction (at least one mantissa digit in all) and an exponent
// with at least one digit pass: "1.", ".5" and "2e-3" do, while ".", "1e" and "0x10" do not.
// Whatever strtod would accept beyond that never reaches it.
bool parseNumber(const std::string& w, double& value) {
    if (w == "inf" || w == "+inf") {
        value = std::numeric_limits<double>::infinity();
        return true;
    }
    if (w == "-inf") {
        value = -std::numeric_limits<double>::infinity();
        return true;
    }
    if (w == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::size_t i = 0;
    const std::size_t n = w.size();
    auto digits = [&] {
        std::size_t start = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(w[i]))) ++i;
        return i - start;
    };
    if (i < n && (w[i] == '+' || w[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < n && w[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < n && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < n && (w[i] == '+' || w[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    if (i != n) return false;
    // An overflowing word such as 1e999 gives infinity here; parseFiniteNumber refuses it.
    value = std::strtod(w.c_str(), nullptr);
    return true;
}

void appendNumber(std::string& text, double v) {
    if (std::isnan(v)) {
        text += "nan";
        return;
    }
    if (std::isinf(v)) {
        text += v > 0 ? "inf" : "-inf";
        return;
    }
    char buffer[32];
    // Whole numbers in plain digits ("1000000", not "1e+06"), which is exact below 1e15.
    const bool whole = v == std::floor(v) && std::fabs(v) < 1e15;
    // Fixed notation for whole values, else the shortest text that reads back as the same double.
    const std::to_chars_result r = whole ? std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed)
                                         : std::to_chars(buffer, buffer + sizeof buffer, v);
    text.append(buffer, r.ptr);
}

std::string formatNumber(double v) {
    std::string text;
    appendNumber(text, v);
    return text;
}

// value is written only on success, so the caller's value stays as it was for a refused word, an
// infinity or a NaN.
bool parseFiniteNumber(const std::string& word, double& value) {
    double v;
    if (!parseNumber(word, v) || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// Empty gives 0; before the first key or on a key gives that key's value; after the last, the last
// value; between keys, linear. With keys {1: 0, 3: 10}, t = 2 gives u = 0.5 and 5, t = 0 gives 0
// and t = 5 gives 10.
double Curve::eval(double t) const {
    if (keys.empty()) return 0.0;
    auto hi = keys.lower_bound(t);
    if (hi == keys.end()) return std::prev(hi)->second;
    if (hi->first == t || hi == keys.begin()) return hi->second;
    auto lo = std::prev(hi);
    const double u = (t - lo->first) / (hi->first - lo->first);
    return lo->second + u * (hi->second - lo->second);
}

std::string curveText(const Curve& curve) {
    std::string out = "curve";
    bool first = true;
    double previous = 0;
    for (const auto& key : curve.keys) {
        // A frame is written only where it breaks the step of one that readCurve assumes: keys {1:
        // 0, 2: 5, 5: 7} give "curve x1 0 5 x5 7".
        if (first || key.first != previous + 1) out += " x" + formatNumber(key.first);
        out += " " + formatNumber(key.second);
        previous = key.first;
        first = false;
    }
    return out;
}

namespace {

// Where the reason of a refusal goes, and how it shows the texts it quotes.
struct Refusal {
    std::string reason;
    ShownText shown = nullptr;
    // shown, when set, rewrites each quoted text before it goes into a reason.
    std::string quoted(const std::string& text) const { return "\"" + (shown ? shown(text) : text) + "\""; }
};

// why, when given, gets the reason of a refusal.
bool readCurve(const std::vector<std::string>& words, Curve& curve, Refusal* why) {
    // The frame starts at 1 and each value moves it on by one; an x word sets the frame of the
    // next value, and a later value at a frame replaces an earlier one. "curve 3 x10 4 5" gives
    // {1: 3, 10: 4, 11: 5}. curve is written only on success.
    auto refuse = [&](const std::string& reason) {
        if (why) why->reason = reason;
        return false;
    };
    // The quoted text is built only when a reason is wanted.
    const auto quoted = [&](const std::string& text) { return why ? why->quoted(text) : std::string(); };
    if (words.empty() || words[0] != "curve") return refuse("it is not a curve");
    Curve out;
    double frame = 1;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        double v;
        if (!w.empty() && w[0] == 'x') {
            if (!parseNumber(w.substr(1), frame) || !std::isfinite(frame))
                return refuse(quoted(w) + " is not a frame (x and a number)");
            continue;
        }
        if (!parseFiniteNumber(w, v)) return refuse(quoted(w) + " in the curve is not a number");
        out.keys[frame] = v;
        frame += 1;
    }
    if (out.keys.empty()) return refuse("the curve has no keys");
    curve = std::move(out);
    return true;
}

}  // namespace

bool parseCurve(const std::vector<std::string>& words, Curve& curve) { return readCurve(words, curve, nullptr); }

namespace {

Channel plain(double value, double defaultValue) {
    Channel c;
    c.value = value;
    c.defaultValue = defaultValue;
    return c;
}

// Knobs whose array has a value provider are not written or read as numbers.
bool hasValues(const KnobData& d) { return !d.channels.empty() && !(d.array && d.array->valueProvider()); }

// An expression wins over a curve and a value. A curve is braced when it sits among other channel
// words so that it stays one word.
std::string channelWord(const Channel& c, bool braced) {
    if (!c.expression.empty()) return c.expression;
    if (!c.animated || c.curve.keys.empty()) return formatNumber(c.value);
    const std::string text = curveText(c.curve);
    return braced ? "{" + text + "}" : text;
}

// A word reading as a curve makes the channel animated, leaving its value and expression
// untouched. A finite number makes it plain. Anything else is kept as an expression only if
// isReference accepts it.
bool parseChannel(const std::string& word, Channel& c, Refusal* why) {
    std::vector<std::string> inner;
    if (splitWords(word, inner) && !inner.empty() && inner[0] == "curve") {
        c.animated = true;
        return readCurve(inner, c.curve, why);
    }
    double v;
    if (!parseFiniteNumber(word, v)) {
        if (!isReference(word)) {
            if (why)
                why->reason = word.empty() ? "an empty word is not a number" : why->quoted(word) + " is not a number";
            return false;
        }
        c.expression = word;
        return true;
    }
    c.animated = false;
    c.curve.keys.clear();
    c.expression.clear();
    c.value = v;
    return true;
}

bool parseBool(const std::string& w, double& v) {
    if (w == "true") {
        v = 1;
        return true;
    }
    if (w == "false") {
        v = 0;
        return true;
    }
    return parseFiniteNumber(w, v);
}

}  // namespace

bool builtinToScript(const KnobData& d, double, bool quote, std::string& text) {
    switch (d.kind) {
        case STRING_KNOB:
        case FILE_KNOB:
            text = quote ? quoteWord(d.text) : d.text;
            return true;
        case TABLE_KNOB:
            return d.table && tableToScript(*d.table, quote, text);
        case ENUMERATION_KNOB: {
            const auto& items = d.enumeration->menu();
            const double v = d.channels[0].value;
            const std::string item = v >= 0 && v < static_cast<double>(items.size()) && v == std::floor(v)
                                         ? items[static_cast<std::size_t>(v)]
                                         : formatNumber(v);
            text = quote ? quoteWord(item) : item;
            return true;
        }
        case BOOL_KNOB:
            if (!d.channels[0].animated) {
                text = d.channels[0].value != 0 ? "true" : "false";
                return true;
            }
            break;
        default:
            break;
    }
    if (d.kind == CUSTOM_KNOB || !hasValues(d)) return false;
    if (d.channels.size() == 1) {
        text = channelWord(d.channels[0], quote);
        return true;
    }
    text.clear();
    for (std::size_t i = 0; i < d.channels.size(); ++i) text += (i ? " " : "") + channelWord(d.channels[i], true);
    if (quote) text = "{" + text + "}";
    return true;
}

namespace {

// The channels text gives a knob of values, or false with the reason in why (when given).
bool readChannels(const KnobData& d, const std::string& text, std::vector<Channel>& parsed, Refusal* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) why->reason = reason;
        return false;
    };
    std::vector<std::string> words;
    if (!splitWords(text, words)) return refuse("its braces or quotes are unbalanced");
    if (words.empty()) return refuse("it is empty");
    // parsed starts as a copy of the channels, so defaults and other fields survive.
    parsed = d.channels;
    // A curve over the whole text animates every channel with that one curve.
    if (words[0] == "curve") {
        Channel c;
        if (!parseChannel(text, c, why)) return false;
        for (auto& p : parsed) p.animated = true, p.curve = c.curve, p.expression.clear();
    } else if (words.size() == 1) {
        Channel c;
        if (!parseChannel(words[0], c, why)) return false;
        for (auto& p : parsed)
            p.value = c.value, p.animated = c.animated, p.curve = c.curve, p.expression = c.expression;
    } else if (words.size() == parsed.size()) {
        for (std::size_t i = 0; i < words.size(); ++i)
            if (!parseChannel(words[i], parsed[i], why)) return false;
    } else {
        const std::string count = std::to_string(parsed.size());
        return refuse("it holds " + std::to_string(words.size()) + " values; the knob takes " +
                      (parsed.size() == 1 ? std::string("one") : "one for all its channels or " + count));
    }
    return true;
}

// An enumeration's choice: an item by name, or the number of one it offers.
bool readItem(const KnobData& d, const std::string& text, double& index, Refusal* why) {
    // Names are matched first, so an item named 1 wins over the item numbered 1.
    const auto& items = d.enumeration->menu();
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i] == text) {
            index = static_cast<double>(i);
            return true;
        }
    double v;
    if (parseFiniteNumber(text, v) && v == std::floor(v) && v >= 0 && v < static_cast<double>(items.size())) {
        index = v;
        return true;
    }
    if (why) {
        std::string all;
        for (const auto& item : items) {
            const std::string word = quoteWord(item);
            all += (all.empty() ? "" : ", ") + (why->shown ? why->shown(word) : word);
        }
        why->reason = why->quoted(text) + " is neither an item of its menu (" +
                      (all.empty() ? std::string("none") : all) + ") nor an item's number";
    }
    return false;
}

// d changes only on success. A bool word that is neither true, false nor a number goes on to the
// channel readers, which take a curve or an expression.
bool readBuiltin(KnobData& d, const std::string& text, Refusal* why) {
    switch (d.kind) {
        case STRING_KNOB:
        case FILE_KNOB:
            d.text = text;
            return true;
        case TABLE_KNOB:
            return d.table && tableFromScript(*d.table, text);
        case ENUMERATION_KNOB: {
            double index;
            if (!readItem(d, text, index, why)) return false;
            d.channels[0] = plain(index, d.channels[0].defaultValue);
            return true;
        }
        case BOOL_KNOB: {
            double v;
            if (!parseBool(text, v)) break;
            d.channels[0] = plain(v != 0 ? 1.0 : 0.0, d.channels[0].defaultValue);
            return true;
        }
        default:
            break;
    }
    if (d.kind == CUSTOM_KNOB || !hasValues(d)) {
        if (why && d.kind != CUSTOM_KNOB) why->reason = "the knob holds no value";
        return false;
    }
    std::vector<Channel> parsed;
    if (!readChannels(d, text, parsed, why)) return false;
    d.channels = std::move(parsed);
    return true;
}

}  // namespace

bool builtinFromScript(KnobData& d, const std::string& text) { return readBuiltin(d, text, nullptr); }

// Empty when the text is accepted, or for kinds whose reading gives no reason (string, file,
// table, custom). It follows readBuiltin's order of checks, so the reason matches the refusal.
std::string builtinRefusal(const KnobData& d, const std::string& text, ShownText shown) {
    Refusal why{{}, shown};
    switch (d.kind) {
        case STRING_KNOB:
        case FILE_KNOB:
        case TABLE_KNOB:
        case CUSTOM_KNOB:
            return {};
        case ENUMERATION_KNOB: {
            double index;
            readItem(d, text, index, &why);
            return why.reason;
        }
        default:
            break;
    }
    double v;
    if (d.kind == BOOL_KNOB && parseBool(text, v)) return {};
    if (!hasValues(d)) return "the knob holds no value";
    std::vector<Channel> parsed;
    readChannels(d, text, parsed, &why);
    return why.reason;
}

// A NaN value counts as default when the default is NaN too. A table differs from its default as
// soon as it has a row.
bool builtinNotDefault(const KnobData& d) {
    if (d.kind == CUSTOM_KNOB) return false;
    if (d.kind == TABLE_KNOB) return d.table && tableRowCount(*d.table) > 0;
    if (d.holdsText()) return d.text != d.defaultText;
    for (const auto& c : d.channels)
        if (c.animated || !c.expression.empty() ||
            !(c.value == c.defaultValue || (std::isnan(c.value) && std::isnan(c.defaultValue))))
            return true;
    return false;
}

// Each channel goes in as the knob's value at t, not its stored value, followed by the kind, any
// text and any table. Custom knobs add nothing.
void builtinAppend(const KnobData& d, double t, Hash& hash) {
    if (d.kind == CUSTOM_KNOB) return;
    hash.append(d.kind);
    for (std::size_t i = 0; i < d.channels.size(); ++i) hash.append(d.self->get_value_at(t, static_cast<int>(i)));
    if (d.holdsText()) hash.append(d.text);
    if (d.table) tableAppend(*d.table, t, hash);
}

}  // namespace kit
}  // namespace Image
}  // namespace DD

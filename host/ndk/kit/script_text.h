#pragma once

// The word syntax of script texts and the script text of built-in knobs.

#include <set>
#include <string>
#include <vector>

#include "DDImage/Hash.h"
#include "DDImage/Table_KnobI.h"

namespace DD {
namespace Image {
namespace kit {

struct Curve;
struct KnobData;

// White space separates words; "{...}" nests (quoted parts inside it count no braces) and is kept
// verbatim without its outer braces; "..." takes backslash escapes (\n, \t, \r, else the next
// character). False on unbalanced braces or quotes.
// quoted, when given, says of each word whether it was written "..." (a text, whatever it reads like).
bool splitWords(const std::string& text, std::vector<std::string>& words, std::vector<bool>* quoted = nullptr);
// A bare word when it can be read back as one, else a quoted one.
std::string quoteWord(const std::string& word);
// Whole-word decimal (sign, digits, point, exponent), "inf", "-inf" or "nan".
bool parseNumber(const std::string& word, double& value);
// The same, refusing what is not a finite number: a knob's value is never NaN or infinite.
bool parseFiniteNumber(const std::string& word, double& value);
// The shortest decimal that reads back as the same double.
std::string formatNumber(double value);
// The same, appended to text (for long texts of numbers).
void appendNumber(std::string& text, double value);

// "curve x1 0 0.5 x10 2": an x word sets the frame of the next value, a value without one is one
// frame after the previous (frame 1 for the first).
std::string curveText(const Curve& curve);
bool parseCurve(const std::vector<std::string>& words, Curve& curve);

bool builtinToScript(const KnobData& data, double t, bool quote, std::string& text);
bool builtinFromScript(KnobData& data, const std::string& text);
// How a message shows a user's text: the runner shows a long one by its start and its length.
using ShownText = std::string (*)(const std::string& text);
// Why builtinFromScript refuses text, in words that follow the knob and the value ("\"35,5\" is not a
// number"), the texts in it as shown shows them (whole without it); empty when it takes the text, or
// when the knob keeps its own reasons (tables, custom knobs).
std::string builtinRefusal(const KnobData& data, const std::string& text, ShownText shown = nullptr);
bool builtinNotDefault(const KnobData& data);
void builtinAppend(const KnobData& data, double t, Hash& hash);

// Tables (implemented with the table knob).
void tableKeyList(const Table_KnobI& table, std::set<int>& keys);
void tableAppend(const Table_KnobI& table, double t, Hash& hash);
bool tableToScript(const Table_KnobI& table, bool quote, std::string& text);
bool tableFromScript(Table_KnobI& table, const std::string& text);
int tableRowCount(const Table_KnobI& table);

}  // namespace kit
}  // namespace Image
}  // namespace DD

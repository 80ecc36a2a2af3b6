/*
 * Escapes text, one character at a time, for use inside a single-quoted Python literal.
 */
#include "plugin/cn/python_text.h"

#include <cstdio>

namespace cn {

std::string pythonQuoted(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // A NUL byte becomes the four-character escape \x00; every other character, double
            // quotes included, is copied unchanged.
            case '\0':
                out += "\\x00";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace cn

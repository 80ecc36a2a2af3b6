#pragma once

#include <string>

namespace cn {

// The text as the inside of a single-quoted Python string literal: backslashes, quotes and line
// breaks are escaped, so that no text from a user, a file or a rig can end the literal early.
std::string pythonQuoted(const std::string& text);

}  // namespace cn

#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

// The last place at or before `at` where text may be cut without splitting a UTF-8 character: `at`
// itself unless a continuation byte (10xxxxxx) is there. Text that is not UTF-8 is cut as bytes where
// no such byte is. `at` past the end gives the end.
std::size_t utf8CutBefore(std::string_view text, std::size_t at);

}  // namespace utils

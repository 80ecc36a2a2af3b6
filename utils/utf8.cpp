/*
 * Steps back over UTF-8 continuation bytes so a cut never splits a character.
 */
#include "utils/utf8.h"

namespace utils {

std::size_t utf8CutBefore(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace utils

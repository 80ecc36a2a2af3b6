#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zp::testing {

// Hands `read` every damaged form of an archive text: cut short after each token, and each token in turn
// replaced by a word that is no number, a negative, a count too large, a NaN and a huge value.
template <class Read>
void forEachDamagedText(const std::string& text, Read read) {
    std::vector<std::string> tokens;
    std::istringstream in(text);
    for (std::string token; in >> token;) {
        tokens.push_back(token);
    }
    const auto join = [&](std::size_t count, std::size_t replaced, const std::string& with) {
        std::string joined;
        for (std::size_t i = 0; i < count; ++i) {
            joined += (i ? " " : "") + (i == replaced ? with : tokens[i]);
        }
        return joined;
    };
    for (std::size_t cut = 0; cut < tokens.size(); ++cut) {
        read(join(cut, tokens.size(), ""));
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        for (const char* bad : {"x", "-1", "4294967296", "nan", "1e30"}) {
            read(join(tokens.size(), i, bad));
        }
    }
}

}  // namespace zp::testing

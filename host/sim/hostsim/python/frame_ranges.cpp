/*
 * Turns frame-range text into the frames it names, in order and keeping duplicates. Words are
 * split on spaces and commas; each is a frame "7", a range "1-5" or a stepped range "1-10x2" (1,
 * 3, 5, 7, 9), and negative numbers are allowed, as in "-5--1".
 */
#include <cctype>
#include <stdexcept>

#include "hostsim/python/python_host.h"

namespace hostsim {
namespace python {

namespace {

// Reads an optionally negative integer at i; false when there are no digits.
bool readInt(const std::string& w, std::size_t& i, long long& v) {
    const std::size_t start = i;
    if (i < w.size() && w[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i;
    // At most nine digits, so stoll cannot overflow and the value fits an int; a lone "-" has no
    // digits and fails.
    if (i == digits || i - digits > 9) return false;
    v = std::stoll(w.substr(start, i - start));
    return true;
}

}  // namespace

std::vector<int> parseFrameRanges(const std::string& text) {
    // Bounds the list for all the words together, not per word.
    constexpr long long MAX_FRAMES = 1000000;
    std::vector<int> frames;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ',')) ++i;
        if (i >= text.size()) return frames;
        std::size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ',') ++end;
        const std::string word = text.substr(i, end - i);
        i = end;
        std::size_t p = 0;
        long long a = 0, b = 0, step = 1;
        const auto bad = [&word] { return std::invalid_argument("bad frame range \"" + word + "\""); };
        if (!readInt(word, p, a)) throw bad();
        b = a;
        if (p < word.size()) {
            if (word[p] != '-') throw bad();
            ++p;
            if (!readInt(word, p, b)) throw bad();
            if (p < word.size()) {
                if (word[p] != 'x') throw bad();
                ++p;
                if (!readInt(word, p, step) || step <= 0 || p != word.size()) throw bad();
            }
        }
        // A descending range such as "5-1" is refused, not reversed.
        if (b < a) throw bad();
        // (b - a) / step is the word's frame count less one, so the total may reach MAX_FRAMES but
        // not pass it; with 999990 frames held, "1-20" gives 19 + 999990, which is refused. The
        // check comes before any push.
        if ((b - a) / step + static_cast<long long>(frames.size()) >= MAX_FRAMES)
            throw std::invalid_argument("frame range \"" + word + "\" has too many frames");
        for (long long f = a; f <= b; f += step) frames.push_back(static_cast<int>(f));
    }
}

}  // namespace python
}  // namespace hostsim

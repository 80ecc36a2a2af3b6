// Writes a synthetic face data folder: make_face_data <folder> [seed]
// Point ZANTROPE_DATA_PATH at the folder's parent when the folder is named "face_data".

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <string>

#include "synth/face_data.h"

namespace {

const char* const USAGE = "usage: make_face_data <folder> [seed]\n";

// The seed as the user typed it: a whole number from 0 to 4294967295, nothing else.
bool parseSeed(const std::string& text, std::uint32_t& seed) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max()) return false;
    seed = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << USAGE;
        return 2;
    }
    std::uint32_t seed = 1u;
    if (argc == 3 && !parseSeed(argv[2], seed)) {
        std::cerr << "make_face_data: the seed \"" << argv[2] << "\" is not a whole number from 0 to 4294967295\n"
                  << USAGE;
        return 2;
    }
    try {
        synth::writeFaceData(argv[1], seed);
    } catch (const std::exception& e) {
        std::cerr << "make_face_data: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

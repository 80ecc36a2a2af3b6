// Writes a synthetic face data folder: make_face_data <folder> [seed]
// Point ZANTROPE_DATA_PATH at the folder's parent when the folder is named "face_data".

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "synth/face_data.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: make_face_data <folder> [seed]\n";
        return 2;
    }
    try {
        const std::uint32_t seed = argc == 3 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 1u;
        synth::writeFaceData(argv[1], seed);
    } catch (const std::exception& e) {
        std::cerr << "make_face_data: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

/*
 * Test helpers: a synthetic face data folder (seed 1) made once in a temporary folder that lasts
 * until the program exits, and byte-for-byte file writing and reading.
 */
#include "support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "synth/face_data.h"

namespace face_test {

const std::string& sharedFaceDataFolder() {
    // Declared before faceData so the folder already exists when the lambda writes into it, and it
    // lives until exit, keeping the returned path valid.
    static TempFolder folder;
    static const std::string faceData = [] {
        const std::string path = folder.file("face_data");
        synth::writeFaceData(path, 1);
        return path;
    }();
    return faceData;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace face_test

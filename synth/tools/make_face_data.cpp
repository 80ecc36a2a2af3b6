// Writes a synthetic face data folder: make_face_data [--] <folder> [seed]
// Point ZANTROPE_DATA_PATH at the folder's parent when the folder is named "face_data".

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "synth/face_data.h"
#include "utils/file_writer.h"
#include "utils/interrupts.h"
#include "utils/watched_output.h"

namespace {

const char* const USAGE =
    "usage: make_face_data [--] <folder> [seed]\n"
    "Writes a synthetic face data folder for every head-model version; the same seed (1 by default) gives\n"
    "the same bytes. Name the folder face_data and point ZANTROPE_DATA_PATH at its parent.\n";

// The seed as the user typed it: a whole number from 0 to 4294967295, nothing else.
bool parseSeed(const std::string& text, std::uint32_t& seed) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max()) return false;
    seed = static_cast<std::uint32_t>(value);
    return true;
}

int run(int argc, char** argv) {
    std::vector<std::string> words;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (options && word == "--") {
            options = false;
        } else if (options && (word == "-h" || word == "--help")) {
            std::cout << USAGE;
            return 0;
        } else if (options && word.size() > 1 && word[0] == '-') {
            // Not a folder to make: a folder of that name is given after "--" or as ./-name.
            std::cerr << "make_face_data: unknown option \"" << word << "\"\n" << USAGE;
            return 2;
        } else {
            words.push_back(word);
        }
    }
    if (words.empty() || words.size() > 2) {
        std::cerr << USAGE;
        return 2;
    }
    std::uint32_t seed = 1u;
    if (words.size() == 2 && !parseSeed(words[1], seed)) {
        std::cerr << "make_face_data: the seed \"" << words[1] << "\" is not a whole number from 0 to 4294967295\n"
                  << USAGE;
        return 2;
    }
    const std::string& folder = words[0];
    // No folder at all: the files would go nowhere.
    if (folder.empty()) {
        std::cerr << "make_face_data: the folder needs a non-empty name\n" << USAGE;
        return 2;
    }
    try {
        // Said before the work, in the writer's words: the folder, then each file in it.
        utils::checkFolderCanBeMade(folder);
        for (const std::string& name : synth::faceDataFileNames()) utils::checkFileCanBeWritten(folder + "/" + name);
        utils::NewFolders made(folder);
        try {
            synth::writeFaceData(folder, seed);
        } catch (...) {
            // A folder of its own keeps nothing of a run that failed: what it holds is this run's.
            if (made.any())
                for (const std::string& name : synth::faceDataFileNames()) ::unlink((folder + "/" + name).c_str());
            throw;
        }
        made.keep();
    } catch (const std::exception& e) {
        std::cerr << "make_face_data: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    utils::ignoreFileSizeSignal();
    utils::WatchedOutput out(std::cout), err(std::cerr);
    const int status = run(argc, argv);
    std::cout.flush();
    return utils::statusWithOutputs(status, "make_face_data", out, err);
}

// Writes the frames of a synthetic clip as binary PGM files, to look at what tests and benchmarks see.
// Usage: render_synthetic_clip <output prefix> [width height frames seed]

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "synth/clip.h"

namespace {

const char* const USAGE =
    "usage: render_synthetic_clip <output prefix> [width height frames seed]\n"
    "Writes the frames of a synthetic clip as <output prefix>0.pgm, <output prefix>1.pgm, ...; without the\n"
    "four numbers, the default clip (320x240, 10 frames, seed 1).\n";

// A whole number from least to most as the user typed it: plain decimal digits, nothing else.
bool parseWhole(const std::string& text, unsigned long long least, unsigned long long most, unsigned long long& value) {
    // Only digits pass, so a sign, spaces or a leading "+" are refused before strtoull sees them,
    // even though strtoull alone would accept some of them; "007" passes as 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    // A value past the range of unsigned long long sets errno to ERANGE and is refused; for the
    // seed, whose most is UINT64_MAX, that overflow is the only upper check that can fail.
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno != ERANGE && value >= least && value <= most;
}

struct Number {
    const char* name;
    unsigned long long least;
    unsigned long long most;
};

// width, height, frames, seed.
constexpr Number NUMBERS[] = {{"width", 1, 8192}, {"height", 1, 8192}, {"frames", 1, 100000}, {"seed", 0, UINT64_MAX}};

// Every usage error ends here with status 2, after the reason and the usage text; failures while
// rendering or writing return 1 instead.
int refuse(const std::string& why) {
    std::cerr << "render_synthetic_clip: " << why << "\n" << USAGE;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << USAGE;
        return 0;
    }
    if (argc < 2) {
        std::cerr << USAGE;
        return 2;
    }
    // Three, four or five arguments mean some of the numbers are missing: argc 4, for example,
    // reports "not 2 numbers".
    if (argc != 2 && argc != 6)
        return refuse("takes the output prefix alone or with all four numbers, not " + std::to_string(argc - 2) +
                      (argc == 3 ? " number" : " numbers"));
    // Not a prefix to write under: a prefix of that shape is given as ./-name.
    const std::string prefix = argv[1];
    // A lone "-" is not caught here, because only words longer than one character count as
    // options; it becomes the prefix of -0.pgm, -1.pgm and so on.
    if (prefix.size() > 1 && prefix[0] == '-') return refuse("unknown option \"" + prefix + "\"");
    if (prefix.empty()) return refuse("the output prefix is empty");
    synth::ClipSettings settings;
    if (argc == 6) {
        unsigned long long values[4];
        for (int i = 0; i < 4; ++i) {
            const Number& number = NUMBERS[i];
            if (!parseWhole(argv[i + 2], number.least, number.most, values[i]))
                return refuse(std::string("the ") + number.name + " \"" + argv[i + 2] +
                              "\" is not a whole number from " + std::to_string(number.least) + " to " +
                              std::to_string(number.most));
        }
        // Each cast fits, because width and height are at most 8192 and frames at most 100000.
        settings.width = static_cast<int>(values[0]);
        settings.height = static_cast<int>(values[1]);
        settings.frames = static_cast<std::size_t>(values[2]);
        settings.seed = values[3];
    }
    try {
        synth::SyntheticClip clip(settings);
        for (std::size_t i = 0; i < clip.frameCount(); ++i) {
            const cv::Mat frame = clip.frame(i);
            const std::string name = prefix + std::to_string(i) + ".pgm";
            std::ofstream out(name, std::ios::binary);
            // Binary PGM header: P5, the width and height, then 255 as the largest sample, so each
            // pixel takes one byte.
            out << "P5\n" << frame.cols << " " << frame.rows << "\n255\n";
            for (int r = 0; r < frame.rows; ++r) {
                // Each row is written on its own through ptr, so any padding between the Mat's
                // rows never reaches the file; each row gives frame.cols bytes.
                out.write(frame.ptr<char>(r), frame.cols);
            }
            // The stream is checked once per file, after all its writes. A file that failed to
            // open leaves the stream failed and every write does nothing, so that case is caught
            // here too; files written before the failure stay on disk.
            if (!out) {
                std::cerr << "could not write " << name << "\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "render_synthetic_clip: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

/*
 * Turns analysis data into text: a readable summary of an Info, a frame entry's name for either
 * pass, and the version-mismatch message.
 */
#include "precalc/file_format.h"

#include <cstdio>

namespace ot::precalc {

std::string makeString(const Info& info) {
    return "Image format: " + std::to_string(info.imageWidth) + "x" + std::to_string(info.imageHeight) +
           "\nFrame range: [" + std::to_string(info.firstFrame) + ", " + std::to_string(info.lastFrame) + "]";
}

namespace detail {

std::string makeFrameEntryName(double frame, bool forward) {
    char buffer[64];
    // With %.19g, frame 17.0 prints as "17" and distinct doubles get distinct names; the longest
    // output, exponent form included, fits the buffer.
    std::snprintf(buffer, sizeof(buffer), "%.19g", frame);
    std::string name(buffer);
    if (!forward) {
        name += "_backward";
    }
    return name;
}

}  // namespace detail

}  // namespace ot::precalc

namespace ui_strings {

std::string precalcWrongVersionError(std::uint64_t version, std::uint64_t expected) {
    return "the analysis version (" + std::to_string(version) + ") doesn't match the expected version (" +
           std::to_string(expected) + ")";
}

}  // namespace ui_strings

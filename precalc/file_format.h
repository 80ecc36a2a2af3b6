#pragma once

#include <cstdint>
#include <string>

#include "precalc/feature_info.h"

namespace ot::precalc::detail {

// Little-endian 64-bit number whose bytes are "STPC" and four zeros.
constexpr std::uint64_t PRECALC_MAGIC = 0x43505453ULL;
constexpr std::uint64_t PRECALC_VERSION = 7;
// Written last, after both passes, so that an interrupted analysis has none.
constexpr const char* PRECALC_HEADER_NAME = "HEADER";

// The whole "HEADER" entry.
struct MainHeader {
    std::uint64_t magic = PRECALC_MAGIC;
    std::uint64_t version = PRECALC_VERSION;
    std::uint64_t imageWidth = 0;
    std::uint64_t imageHeight = 0;
    std::int32_t firstFrame = 0;
    std::int32_t lastFrame = 0;

    MainHeader() = default;
    explicit MainHeader(const Info& info)
        : imageWidth(info.imageWidth),
          imageHeight(info.imageHeight),
          firstFrame(info.firstFrame),
          lastFrame(info.lastFrame) {}
};

// Opens every frame entry; the records follow at dataOffset from the entry's start.
struct FrameHeader {
    std::uint64_t magic = PRECALC_MAGIC;
    std::uint64_t version = PRECALC_VERSION;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;  // bytes, 28 per record

    FrameHeader() = default;
    FrameHeader(std::uint64_t offset, std::uint64_t size) : dataOffset(offset), dataSize(size) {}
};

static_assert(sizeof(MainHeader) == 40, "the header entry is 40 bytes");
static_assert(sizeof(FrameHeader) == 32, "a frame entry opens with 32 bytes");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the analysis file is written as raw little-endian memory"
#endif

// The frame number in printf's %.19g ("17", "-3", "12.5"), with "_backward" appended for the backward
// pass.
std::string makeFrameEntryName(double frame, bool forward);

}  // namespace ot::precalc::detail

namespace ui_strings {

// "the analysis version (6) doesn't match the expected version (7)"
std::string precalcWrongVersionError(std::uint64_t version, std::uint64_t expected);

}  // namespace ui_strings

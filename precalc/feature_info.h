#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace ot::precalc {

// What the analysis file says about the analysed clip: the frame size and the inclusive frame range.
struct Info {
    std::uint64_t imageWidth = 0;
    std::uint64_t imageHeight = 0;
    std::int32_t firstFrame = 0;
    std::int32_t lastFrame = 0;

    Info() = default;
    Info(std::uint64_t width, std::uint64_t height, std::int32_t first, std::int32_t last)
        : imageWidth(width), imageHeight(height), firstFrame(first), lastFrame(last) {}

    bool operator==(const Info& o) const {
        return imageWidth == o.imageWidth && imageHeight == o.imageHeight && firstFrame == o.firstFrame &&
               lastFrame == o.lastFrame;
    }
    bool operator!=(const Info& o) const { return !(*this == o); }
};

// How a feature was followed from the previous frame of its pass. A feature detected anew carries
// {0, 0, 1}.
struct FlowQuality {
    float forwardBackwardDistance = 0.0f;  // pixels: tracked forward, then back, against the start
    float trackerError = 0.0f;             // the optical-flow tracker's error of the forward step
    std::uint8_t valid = 1;                // both flow steps found the feature
};

// One feature of one frame. Its bytes in memory are its 28 bytes in the file (little-endian, the
// three bytes after `valid` are padding that the writer zeroes and readers ignore).
//
// Pixel convention: x is the image column and y the image row, in pixels, with the centre of the
// top-left pixel at (0, 0); the frames the analysis reads are stored top row first (see
// CalculationClient). The views of the geometry model (cn::scene::Mvp) follow the host: y counts up
// from the bottom edge and pixel (c, r) covers [c, c + 1] x [r, r + 1], its centre at (c + 0.5, r + 0.5).
// A record at (x, y) of a frame of height h is therefore the view point (x + 0.5, h - y - 0.5): toViewX
// and toViewY below. Whoever binds records to projections converts there.
struct FeatureInfo {
    std::uint32_t id = 0;
    float x = 0.0f;
    float y = 0.0f;
    float minEigenValue = 0.0f;  // of the image structure tensor at the feature
    FlowQuality flowQuality;
};

static_assert(sizeof(FlowQuality) == 12, "FlowQuality is 12 bytes, padding included");
static_assert(sizeof(FeatureInfo) == 28, "FeatureInfo is the 28-byte record of the analysis file");
static_assert(offsetof(FeatureInfo, minEigenValue) == 12 && offsetof(FeatureInfo, flowQuality) == 16,
              "FeatureInfo's layout is the file's");
static_assert(std::is_trivially_copyable<FeatureInfo>::value, "records are copied as raw bytes");

// Column and row of a record as a view's x and y (y up from the bottom edge), and back.
inline float toViewX(float column) { return column + 0.5f; }
inline float fromViewX(float viewX) { return viewX - 0.5f; }
inline float toViewY(float row, std::uint64_t imageHeight) { return static_cast<float>(imageHeight) - 0.5f - row; }
inline float fromViewY(float viewY, std::uint64_t imageHeight) {
    return static_cast<float>(imageHeight) - 0.5f - viewY;
}

// Two lines for the user: "Image format: 1920x1080" and "Frame range: [1, 250]".
std::string makeString(const Info& info);

}  // namespace ot::precalc

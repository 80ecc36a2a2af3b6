#pragma once

// The host's 8x13 bitmap font for viewer text.

namespace DD {
namespace Image {
namespace kit {

constexpr int FONT_WIDTH = 8;
constexpr int FONT_HEIGHT = 13;

// Thirteen rows of one byte each, bottom row first, most significant bit leftmost, as glBitmap
// takes them. Characters outside printable ASCII give a hollow box.
const unsigned char* fontGlyph(unsigned char c);

}  // namespace kit
}  // namespace Image
}  // namespace DD

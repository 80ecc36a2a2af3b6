#pragma once

namespace DD {
namespace Image {

// Image channels by number; 0 is no channel.
enum Channel { Chan_Black = 0, Chan_Red = 1, Chan_Green = 2, Chan_Blue = 3, Chan_Alpha = 4, Chan_U = 6, Chan_V = 7 };

}  // namespace Image
}  // namespace DD

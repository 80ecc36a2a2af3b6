#pragma once

namespace cn::pnp {

// Weights of the penalties that pull a rigid solve towards the pose it started from (the previous
// frame's pose). A weight of 0 switches its penalty off.
struct SmoothingConfig {
    SmoothingConfig() = default;
    SmoothingConfig(float depth, float xyTranslation, float rotation, float focalLength)
        : depth(depth), xyTranslation(xyTranslation), rotation(rotation), focalLength(focalLength) {}

    float depth = 0.0f;          // change of the model origin's camera-space z
    float xyTranslation = 0.0f;  // change of the model origin's camera-space x and y
    float rotation = 0.0f;       // rotation angle between the start and the current pose
    float focalLength = 0.0f;    // change of the focal value
};

}  // namespace cn::pnp

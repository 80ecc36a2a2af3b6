#pragma once

#include <vector>

namespace rg {

// Weights of the rigged-pose change penalties. A weight of exactly 0 switches its penalty off; a NaN weight
// counts as not 0.
struct SmoothingConfig {
    SmoothingConfig(float depth_, float xyTranslation_, float rotation_, float boneRotations_, float boneTranslations_)
        : depth(depth_),
          xyTranslation(xyTranslation_),
          rotation(rotation_),
          boneRotations(boneRotations_),
          boneTranslations(boneTranslations_) {}
    SmoothingConfig(const SmoothingConfig&) = default;
    SmoothingConfig& operator=(const SmoothingConfig&) = default;

    float depth;             // change of the global transform's view-space depth
    float xyTranslation;     // change of the global transform's view-space x and y
    float rotation;          // angle between the starting and the current global rotation
    float boneRotations;     // angles between the starting and the current bone rotations
    float boneTranslations;  // changes of the bone translations
};

// The weights with every penalty whose parameters are all fixed set to 0.
SmoothingConfig nullifyPointless(SmoothingConfig weights, const std::vector<bool>& fixedFlags);

}  // namespace rg

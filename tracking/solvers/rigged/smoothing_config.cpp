/*
 * Zeroes the smoothing weights whose parameters are all fixed, since such a penalty could only add
 * a constant row. Each weight is checked against the rotation or translation flags of the global
 * group or of every bone group.
 */
#include "tracking/solvers/rigged/smoothing_config.h"

#include "tracking/solvers/rigged/smoothing_rules.h"

#include <cstddef>

namespace rg {

namespace detail {

namespace {

bool allFixed(const std::vector<bool>& flags, size_t first, size_t count) {
    for (size_t i = first; i < first + count; ++i) {
        // An index past the flags counts as free, so empty flags never count as fixed here.
        if (i >= flags.size() || !flags[i]) {
            return false;
        }
    }
    return true;
}

// True also without bones.
bool everyBoneFixed(const std::vector<bool>& flags, size_t offset) {
    // The transform count comes from the flags' size and t = 1 skips the global group, so fewer
    // than twelve flags leave no bone to check.
    for (size_t t = 1; t < flags.size() / 6; ++t) {
        if (!allFixed(flags, 6 * t + offset, 3)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool boneRotationsSmothPointless(const std::vector<bool>& flags) { return everyBoneFixed(flags, 0); }

bool boneTranslationsSmothPointless(const std::vector<bool>& flags) { return everyBoneFixed(flags, 3); }

bool globalRotationFixed(const std::vector<bool>& flags) { return allFixed(flags, 0, 3); }

bool globalTranslationFixed(const std::vector<bool>& flags) { return allFixed(flags, 3, 3); }

}  // namespace detail

SmoothingConfig nullifyPointless(SmoothingConfig weights, const std::vector<bool>& fixedFlags) {
    // Depth and view-space xy both change only with the global translation.
    if (detail::globalTranslationFixed(fixedFlags)) {
        weights.depth = 0.0f;
        weights.xyTranslation = 0.0f;
    }
    if (detail::boneRotationsSmothPointless(fixedFlags)) {
        weights.boneRotations = 0.0f;
    }
    if (detail::boneTranslationsSmothPointless(fixedFlags)) {
        weights.boneTranslations = 0.0f;
    }
    if (detail::globalRotationFixed(fixedFlags)) {
        weights.rotation = 0.0f;
    }
    return weights;
}

}  // namespace rg

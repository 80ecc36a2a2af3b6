#pragma once

#include <vector>

// Which smoothing penalties have nothing to hold back: every parameter they act on is fixed.
namespace rg::detail {

bool boneRotationsSmothPointless(const std::vector<bool>& flags);
bool boneTranslationsSmothPointless(const std::vector<bool>& flags);
bool globalRotationFixed(const std::vector<bool>& flags);
bool globalTranslationFixed(const std::vector<bool>& flags);

}  // namespace rg::detail

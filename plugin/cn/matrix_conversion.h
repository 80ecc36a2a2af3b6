#pragma once

// The host's 4x4 matrices and GLM's are both column-major and indexed [column][row], so the
// conversion copies element by element with no transpose.

#include <glm/mat4x4.hpp>

#include "DDImage/Matrix4.h"

namespace cn {

inline glm::mat4 toGlm(const DD::Image::Matrix4& m) {
    glm::mat4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out[c][r] = m[c][r];
    return out;
}

inline DD::Image::Matrix4 toHost(const glm::mat4& m) {
    DD::Image::Matrix4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out[c][r] = m[c][r];
    return out;
}

}  // namespace cn

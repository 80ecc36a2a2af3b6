#pragma once

#include <algorithm>
#include <array>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

// The host's matrices and the viewer's GL state hold column-major float arrays; tests compare them
// with GLM matrices through this.
inline std::array<float, 16> array16(const glm::mat4& m) {
    std::array<float, 16> a{};
    std::copy(glm::value_ptr(m), glm::value_ptr(m) + 16, a.begin());
    return a;
}

#pragma once

#include <cstdint>

#include <glm/mat4x4.hpp>

#include "DDImage/Hash.h"

namespace cn::scene {

// What a view of a geometry depends on: the geometry's hash and a matrix (column-major). The default
// state matches no real one: every hash bit set, identity matrix.
class SceneState {
public:
    SceneState() : m_hash(~std::uint64_t{0}), m_matrix(1.0f) {}
    SceneState(const DD::Image::Hash& hash, const glm::mat4& matrix) : m_hash(hash), m_matrix(matrix) {}

    const DD::Image::Hash& hash() const { return m_hash; }
    const glm::mat4& matrix() const { return m_matrix; }

    // Element-wise float comparison, so a matrix holding a NaN never equals anything.
    bool operator==(const SceneState& other) const;
    bool operator!=(const SceneState& other) const { return !(*this == other); }

private:
    DD::Image::Hash m_hash;
    glm::mat4 m_matrix;
};

}  // namespace cn::scene

/*
 * Compares view states by the hash first, then by the sixteen matrix elements one at a time,
 * stopping at the first difference.
 */
#include "plugin/cn/render/scene_state.h"

namespace cn::scene {

bool SceneState::operator==(const SceneState& other) const {
    if (m_hash != other.m_hash) {
        return false;
    }
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (!(m_matrix[c][r] == other.m_matrix[c][r])) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace cn::scene

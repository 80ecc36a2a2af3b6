#include "scene_loader/convert.h"

namespace ald {

glm::mat4 convert(aiMatrix4x4 m) {
    const ai_real rows[4][4] = {
        {m.a1, m.a2, m.a3, m.a4}, {m.b1, m.b2, m.b3, m.b4}, {m.c1, m.c2, m.c3, m.c4}, {m.d1, m.d2, m.d3, m.d4}};
    glm::mat4 out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            out[c][r] = static_cast<float>(rows[r][c]);
        }
    }
    return out;
}

glm::vec3 convert(const aiVector3D& v) { return glm::vec3(v.x, v.y, v.z); }

glm::quat convert(const aiQuaternion& q) {
    // Members set by name: the argument order of GLM's quaternion constructor depends on its
    // configuration.
    glm::quat out;
    out.x = static_cast<float>(q.x);
    out.y = static_cast<float>(q.y);
    out.z = static_cast<float>(q.z);
    out.w = static_cast<float>(q.w);
    return out;
}

}  // namespace ald

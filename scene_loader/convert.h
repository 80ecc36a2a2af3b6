#pragma once

#include <assimp/matrix4x4.h>
#include <assimp/quaternion.h>
#include <assimp/vector3.h>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace ald {

// Assimp matrices are row-major (a1..a4 is the first row); GLM's m[c][r] is column c, row r. The
// mathematical matrix is kept.
glm::mat4 convert(aiMatrix4x4 m);
glm::vec3 convert(const aiVector3D& v);
// Assimp stores w, x, y, z; the quaternion itself is kept, sign included.
glm::quat convert(const aiQuaternion& q);

}  // namespace ald

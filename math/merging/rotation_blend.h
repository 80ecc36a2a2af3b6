#pragma once

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace ot::merging {

// Axis and angle of a rotation (upper 3x3 part of m). Rotations whose antisymmetric differences are all
// below 0.01 lie near 0 or 180 degrees: near the identity the angle comes from the antisymmetric part
// (angle 0 about (1, 0, 0) only when that part is rounding noise), near the half turn it is 180 degrees.
// Written here because the installed GLM's own conversion is wrong away from the identity.
void toAxisAngle(const glm::mat3& m, glm::vec3& axis, float& angle);

// Rotation of angle radians about axis (normalised here; a zero axis gives the identity).
glm::mat3 axisAngleMatrix(const glm::vec3& axis, float angle);

// Blend of two rigid matrices: the relative rotation rot(m2) rot(m1)^T scaled by t, applied to m1's
// rotation; translation m1 + t (m2 - m1). t = -1 with m2 the older pose extrapolates at constant speed.
glm::mat4 makeLinearInterpolation(const glm::mat4& m1, const glm::mat4& m2, float t);

}  // namespace ot::merging

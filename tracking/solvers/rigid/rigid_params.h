#pragma once

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

// Rigid pose parameters: rotation in entries 0-2 (a Rodrigues vector, or Euler angles x, y, z
// for R = Rz * Ry * Rx), the model translation in entries 3-5 and, when the focal length is
// estimated, the projection's [0][0] entry in entry 6. Angles in radians, focal in pixels.
namespace cn::pnp {

// Only Euler angles can hold single rotation axes fixed, so the Rodrigues form is used whenever
// all or none of the rotation entries are fixed. Missing flags count as free.
bool shouldUseRodrigues(const std::vector<bool>& fixedFlags);

namespace detail {

// The unbounded side of every parameter bound: the largest float.
inline constexpr double MAX_GLOBAL_PARAM_VALUE = std::numeric_limits<float>::max();
// Focal values outside this range are never tried, in pixels.
inline constexpr double MIN_FOCAL_LENGTH = 100.0;
inline constexpr double MAX_FOCAL_LENGTH = 400000.0;

// (lower, upper) per free parameter; with the focal length the last free parameter is the focal
// value and gets [MIN_FOCAL_LENGTH, MAX_FOCAL_LENGTH], every other one is unbounded.
std::vector<std::pair<double, double> > getConstraints(std::size_t count, bool withFocalLength);

// Entries 0-5 to a rigid model matrix; a seventh entry is ignored. Needs at least six entries.
glm::mat4 rotationTranslationVecToMatrix(const std::vector<double>& params, bool useRodrigues);

// The six parameters of a rigid model matrix. The Euler form keeps the angle about y in
// [-pi/2, pi/2].
std::vector<double> matrixToRotationTranslationVec(const glm::mat4& model, bool useRodrigues);

std::vector<double> convertToRotationTranslationVec(const double* rotation, const double* translation);

// The six pose parameters of `model` followed by `focal`.
std::vector<double> buildParamsWithFocalLength(bool useRodrigues, const glm::mat4& model, double focal);

}  // namespace detail
}  // namespace cn::pnp

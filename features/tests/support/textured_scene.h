#pragma once

// Synthetic frames and scenes for the feature tests: colour frames in the host's row order (row 0
// at the bottom, so a key point's (x, y) is a view pixel) and a textured box under known poses.

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"

namespace feature_test {

// A camera looking at the world origin from (0, 0, distance) with a pixel projection of the given size.
cn::scene::Mvp cameraAt(int width, int height, float distance, const glm::mat4& model);

glm::vec2 project(const cn::scene::Mvp& mvp, const glm::vec3& objectPoint);

// The largest pixel distance between the projections of the points under two model matrices.
float maxReprojectionGap(const cn::scene::Mvp& mvp, const glm::mat4& other, const std::vector<glm::vec3>& points);

// The eight corners of an axis-aligned box of that size centred at the origin.
std::vector<glm::vec3> boxCorners(const glm::vec3& size);

}  // namespace feature_test

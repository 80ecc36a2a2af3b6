#pragma once

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

namespace edges::testing {

// Pinhole projection from camera space (looking down -z, y up) to pixels: u = f x / -z + cx,
// v = f y / -z + cy.
glm::mat4 pinhole(float focal, float cx, float cy);

// Intensity rising by `slope` per column: its unnormalised Sobel gradient is (slope, 0) away from the
// first and last column.
cv::Mat_<float> rampImage(int rows, int cols, float slope);

}  // namespace edges::testing

#pragma once

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

namespace edges::detail {
struct Mesh;
}

namespace edges::testing {

// Edge meshes built once per test program, on first use, with coarse view precalculations (the full
// ones take seconds under the sanitizers): the cube [-1, 1]^3, and a closed prism whose two long
// sides meet at a 30 degree sharp apex along y at (0, y, 1), its base at z = -1.
const detail::Mesh& cubeEdgeMesh();
const detail::Mesh& wedgeEdgeMesh();

// Pinhole projection from camera space (looking down -z, y up) to pixels: u = f x / -z + cx,
// v = f y / -z + cy.
glm::mat4 pinhole(float focal, float cx, float cy);

// Intensity rising by `slope` per column: its unnormalised Sobel gradient is (slope, 0) away from the
// first and last column.
cv::Mat_<float> rampImage(int rows, int cols, float slope);

}  // namespace edges::testing

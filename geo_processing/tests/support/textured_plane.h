#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"

namespace test_support {

// A square of side 2 in the plane z = 0, centred at the origin, cut into n x n quads; its point UVs
// are ((x + 1) / 2, (y + 1) / 2).
rg::Geo texturedPlane(int n);

// The reference texture as a smooth function of the UV, colours in (0, 1).
glm::vec3 referenceColour(const glm::vec2& uv);

// A camera at `eye` looking at the origin, with the pixel projection of a width x height image.
cn::scene::Mvp lookAtOrigin(const glm::vec3& eye, int width, int height, float focal);

// Renders the textured plane into a width x height frame by casting a ray through every pixel
// centre (column x, row y at position (x + 0.5, y + 0.5), y up): colour `gain` * referenceColour(uv), alpha 1 where
// the plane is hit, all 0 elsewhere. Independent of the rasteriser under test.
cv::Mat_<cv::Vec4f> renderPlane(const cn::scene::Mvp& view, int width, int height, float gain = 1.0f);

}  // namespace test_support

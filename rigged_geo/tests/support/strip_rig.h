#pragma once

#include "rigged_geo/rigged/rigged_geo.h"

#include <glm/mat4x4.hpp>

#include <vector>

namespace rg::testing {

// A flat strip along x (sections at x = 0..6, y = ±0.5, point-based normals (1, 0, 0)) followed by a
// triangle mesh with vertex-based normals, skinned by a chain of three bones b0 (x = 0), b1 (x = 2) and
// b2 (x = 4) with non-bone nodes between them and a non-bone leaf at the end. The scene root lifts
// everything by one unit in y, so bone b1 sits at (2, 1, 0) in geometry space.
//
// Weights per strip section: x = 0, 1: b0; x = 2: b0 0.5 + b1 0.5; x = 3: b1; x = 4: b1 0.3 + b2 0.7;
// x = 5, 6: b2. The triangle is weighted by b2 alone.
struct StripRig {
    Geo geo;  // in the bind pose
    std::vector<Bone> bones;
    GeoNode nodes;
    std::vector<glm::mat4> bindLocals;
};

StripRig makeStripRig();
RiggedGeo makeStripRigged();

glm::mat4 translation(float x, float y, float z);
glm::mat4 rotationZ(float radians);

void expectNear(const glm::vec3& actual, const glm::vec3& expected, float tol = 1e-5f);
void expectNear(const glm::mat4& actual, const glm::mat4& expected, float tol = 1e-5f);

// Index of strip point (section s, side 0 for y = -0.5, 1 for y = +0.5).
inline size_t stripPoint(size_t section, size_t side) { return 2 * section + side; }

}  // namespace rg::testing

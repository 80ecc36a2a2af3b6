#pragma once

#include <glm/mat4x4.hpp>

#include "rigged_geo/geo.h"

namespace test_support {

// Pinhole projection to pixels (y up) with focal length f in pixels, principal point (cx, cy) and an
// OpenGL depth between near and far.
glm::mat4 pixelProjection(float f, float cx, float cy, float near, float far);

// UV sphere of the given radius around the origin: quads between latitude rings, triangles at the poles,
// counter-clockwise seen from outside.
rg::Mesh uvSphere(float radius, int rings, int segments);

// A mesh in which every face has corners of its own (no point is shared between faces), in the given order.
rg::Mesh separateFacesMesh(const std::vector<std::vector<glm::vec3>>& faces);

// A single-mesh geometry of one face through the given corners.
rg::Geo polygonGeo(const std::vector<glm::vec3>& corners);

}  // namespace test_support

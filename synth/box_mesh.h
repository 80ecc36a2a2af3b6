#pragma once

#include <glm/vec3.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/mesh.h"

namespace synth {

// An axis-aligned box centred at the origin with the given edge lengths (x, y, z), as six quads wound
// counter-clockwise seen from outside. Every face has four points of its own, so that its point-based
// UVs can map it onto its own cell of a 3 x 2 atlas of the texture: face k (in the order +x, -x, +y,
// -y, +z, -z) covers u in [(k % 3) / 3, (k % 3 + 1) / 3] and v in [(k / 3) / 2, (k / 3 + 1) / 2], so
// no two faces show the same texels. Edge lengths may be tiny (a thin slab is a flat object) but must be
// positive and finite; otherwise std::invalid_argument.
rg::Mesh makeBoxMesh(const glm::vec3& size);

// The box as a one-mesh geometry.
rg::Geo makeBoxGeo(const glm::vec3& size);

}  // namespace synth

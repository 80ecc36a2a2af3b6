#pragma once

#include "rigged_geo/geo.h"

namespace rg {
namespace detail {

// A copy of geo in which every face of four or more distinct corners is replaced, in place, by the
// fewest convex faces made of its own corners, with the source face's winding, and repeated corners
// are dropped. Points and per-point attributes stay as they are; per-corner normals and UVs travel
// with their corners. A face that cannot be split (flat, zero area, not simple) is kept whole.
Geo transformNonConvexFaces(const Geo& geo);

}  // namespace detail
}  // namespace rg

#pragma once

#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "face_core/geo/mesh_mask.h"
#include "rigged_geo/geo.h"

namespace mw::geo {

// The head mesh of a model version as read from the face data folder. UV set k is the mesh's own UV
// array for k = 0 and uvSets[k - 1] for k >= 1; every set has one UV per face corner.
struct HModelGeo {
    rg::Geo geo;                                 // one mesh
    std::vector<MeshMask> masks;                 // one per polygroup, in ascending byte order of names
    std::vector<std::vector<glm::vec2>> uvSets;  // UV sets 1, 2, ...
    std::vector<std::string> uvSetNames;         // display names of the UV sets

    std::size_t uvSetsCount() const { return 1 + uvSets.size(); }
    // UV set k as laid out above; k must be below uvSetsCount().
    const std::vector<glm::vec2>& uvSet(std::size_t k) const;
};

}  // namespace mw::geo

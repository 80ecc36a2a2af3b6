/*
 * Maps a UV set number to the mesh UVs or uvSets.
 */
#include "face_core/geo/h_model_geo.h"

namespace mw::geo {

const std::vector<glm::vec2>& HModelGeo::uvSet(std::size_t k) const {
    return k == 0 ? geo.mesh(0).uvs() : uvSets.at(k - 1);
}

}  // namespace mw::geo

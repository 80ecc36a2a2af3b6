#pragma once

#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/mesh.h"

namespace rg {
class Geo;
}

namespace geo_processing {

namespace scene {

// Model matrix (object to world) that centres the box (minimum corner first, object coordinates) on
// the camera's axis and moves it away until it fits the image in both directions; the box's face
// nearest the camera ends at that depth. projection maps camera space to image pixels (y up);
// viewInverse is camera to world. The object is never rotated relative to the camera.
glm::mat4 calcCenteringMat(std::pair<glm::vec3, glm::vec3> box, const glm::mat4& projection,
                           const glm::mat4& viewInverse);

// The axis-aligned box (minimum corner, maximum corner) of every point of every mesh. A geometry
// without points gives (FLT_MAX, FLT_MAX, FLT_MAX) and its negative: a box that contains nothing.
std::pair<glm::vec3, glm::vec3> calculateBbox(const rg::Geo& geo);

}  // namespace scene

// A copy of target (points, faces, normals) carrying UVs from uvSource: its per-point UVs as they
// are, its per-corner UVs when both meshes have the same faces, otherwise pointUvs (one per point of
// target). Throws rg::GeometryError when the UVs chosen do not fit target.
rg::Mesh replaceUvs(const rg::Mesh& uvSource, const rg::Mesh& target, const std::vector<glm::vec2>& pointUvs);

}  // namespace geo_processing

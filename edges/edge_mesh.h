#pragma once

// The read-only model of one geometry that every edge computation works on.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <glm/vec3.hpp>

#include "edges/face_type.h"
#include "edges/face_visibility.h"
#include "edges/mesh_geometry.h"
#include "math/geometry.h"

namespace rg {
class Geo;
class FaceIdSet;
}  // namespace rg

namespace utils {
class ProgressCallback;
}

namespace edges {
namespace detail {

// Face positions agree between triangles, facePlanes, faceTypeChecker and edgeInfos (the kept faces);
// visibilityChecker also knows the ignored faces, after the kept ones, as occluders.
struct Mesh {
    std::vector<glm::vec3> vertices;
    std::vector<glm::uvec3> triangles;
    std::vector<math::Plane> facePlanes;
    precalc::FaceVisibilityChecker visibilityChecker;
    precalc::FaceTypeCheckerComposition faceTypeChecker;
    std::vector<EdgeInfo> edgeInfos;
};

// Welds the geometry, leaves the ignored faces out of everything but occlusion and runs the view
// precalculations (first half of progress: visibility, second half: face types). Empty when progress
// asked to stop; other errors propagate.
std::optional<Mesh> createMesh(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                               utils::ProgressCallback& progress);

}  // namespace detail

// Null when progress asked to stop.
std::shared_ptr<detail::Mesh> createMesh(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                         utils::ProgressCallback& progress);

// A mesh with empty lists and default precalculations.
std::shared_ptr<detail::Mesh> createEmptyMesh();

}  // namespace edges

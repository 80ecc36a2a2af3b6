/*
 * Places geometry in front of a camera and rebuilds meshes with new UVs. calculateBbox yields the
 * object-space box that calcCenteringMat takes. calcCenteringMat builds translations only, in
 * camera space, and maps them to world space with viewInverse last. replaceUvs copies the target's
 * points, faces and normals and picks its UVs from the source mesh or the fallback list, by UV
 * kind and face topology.
 */
#include "geo_processing/placement.h"

#include <cmath>
#include <limits>

#include <glm/common.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "math/geometry.h"
#include "rigged_geo/geo.h"

namespace geo_processing {

namespace scene {

std::pair<glm::vec3, glm::vec3> calculateBbox(const rg::Geo& geo) {
    const float big = std::numeric_limits<float>::max();
    // Starts inside out so that the first point sets both corners; each later point can only widen
    // the box.
    std::pair<glm::vec3, glm::vec3> box(glm::vec3(big), glm::vec3(-big));
    for (auto p = geo.pBegin(); p != geo.pEnd(); ++p) {
        box.first = glm::min(box.first, *p);
        box.second = glm::max(box.second, *p);
    }
    return box;
}

glm::mat4 calcCenteringMat(std::pair<glm::vec3, glm::vec3> box, const glm::mat4& projection,
                           const glm::mat4& viewInverse) {
    const glm::vec3& lo = box.first;
    const glm::vec3& hi = box.second;
    const glm::vec3 centre = (lo + hi) * 0.5f;
    // Centred on the camera axis, the face nearest the camera (largest z) in the plane z = 0.
    glm::mat4 m = glm::translate(glm::mat4(1.0f), -centre);
    m = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, centre.z - hi.z)) * m;
    // The minimum corner after centring is (-half width, -half height, -depth); x and y are
    // negative for any box with extent.
    const glm::vec3 corner = math::transformNoDiv(lo, m);

    // Depths at which the box's left edge meets the image's left border and its bottom edge the
    // bottom border; both negative in front of the camera. The farther one fits both directions.
    const glm::mat4& p = projection;
    const float z1 = (-p[0][0] * corner.x) / p[2][0];
    const float z2 = (-p[1][1] * corner.y) / p[2][1];
    // The smaller depth is the farther one. Example: a 2 x 2 x 2 box at the origin, f 800 and
    // principal point (400, 300) give z1 = -2 and z2 = -2.67, so d = -2.67. A NaN in either depth
    // selects z1.
    const float d = (z1 <= z2 || std::isnan(z1) || std::isnan(z2)) ? z1 : z2;

    m = m * glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, d));
    return viewInverse * m;
}

}  // namespace scene

namespace {

bool sameFaces(const rg::Mesh& a, const rg::Mesh& b) {
    // Exact equality of both index arrays: the same face sizes in the same order and the same
    // point index at every corner.
    return a.faceOffsets() == b.faceOffsets() && a.facePoints() == b.facePoints();
}

}  // namespace

rg::Mesh replaceUvs(const rg::Mesh& uvSource, const rg::Mesh& target, const std::vector<glm::vec2>& pointUvs) {
    rg::MeshBuilder builder(target, rg::MeshBuilder::COPY_GEOMETRY | rg::MeshBuilder::COPY_NORMALS);
    if (uvSource.uvsAttribute() == rg::POINT_BASED) {
        if (uvSource.uvsCount() != target.pointsCount()) {
            throw rg::GeometryError("replaceUvs: the source has " + std::to_string(uvSource.uvsCount()) +
                                    " point UVs for " + std::to_string(target.pointsCount()) + " points");
        }
        builder.setUvsAttribute(rg::POINT_BASED, uvSource.uvs());
    } else if (uvSource.uvsAttribute() == rg::VERTEX_BASED && sameFaces(uvSource, target) &&
               uvSource.uvsCount() == target.verticesCount()) {
        builder.setUvsAttribute(rg::VERTEX_BASED, uvSource.uvs());
    } else {
        // Reached for sources without UVs and for per-corner UVs whose faces or count differ from
        // target's; those cases raise no error, only a pointUvs list of the wrong length does.
        if (pointUvs.size() != target.pointsCount()) {
            throw rg::GeometryError("replaceUvs: " + std::to_string(pointUvs.size()) + " point UVs for " +
                                    std::to_string(target.pointsCount()) + " points");
        }
        builder.setUvsAttribute(rg::POINT_BASED, pointUvs);
    }
    return builder.mesh();
}

}  // namespace geo_processing

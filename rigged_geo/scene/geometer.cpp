/*
 * Implements the two pickers declared for Geometer: one reads a face id from a face-id raster and
 * tests only that face and, on a miss, the faces of the neighbouring cells; the other tests every
 * face of the geometry. Both build a camera ray from the inverse projection and pass each
 * candidate face to intersectFace. That function checks that the image point falls inside the
 * face's projected polygon, then fans the face into triangles from its first corner to find the
 * hit point and its barycentric weights. Hits are compared by camera-space z, where larger (closer
 * to 0) is nearer, and the winner is carried into object coordinates by transformToWorldSpace.
 */
#include "rigged_geo/scene/geometer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace cn::scene {

namespace {

bool finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Drops consecutive repeats and a closing point equal to the first, keeping for every point the corner
// it came from.
void removeDuplicatesTracked(std::vector<glm::vec3>& points, std::vector<std::uint32_t>& corners) {
    // Compacts in place, writing the kept points to the front. Example: points A,A,B,C,A with
    // corners 0..4 become A,B,C with corners 0,2,3: the second A is a repeat, and the final A
    // equals the first.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (kept > 0 && points[i] == points[kept - 1]) {
            continue;
        }
        points[kept] = points[i];
        corners[kept] = corners[i];
        ++kept;
    }
    if (kept > 1 && points[kept - 1] == points[0]) {
        --kept;
    }
    points.resize(kept);
    corners.resize(kept);
}

}  // namespace

// The camera-to-object matrix is composed once here, so each hit needs only one matrix product.
Geometer::Geometer(const glm::mat4& projection, const glm::mat4& viewInverse, const glm::mat4& model,
                   bool skipBackFaces)
    : m_skipBackFaces(skipBackFaces),
      m_projection(projection),
      m_projectionInverse(glm::inverse(projection)),
      m_model(model),
      m_cameraToObject(glm::inverse(model) * viewInverse) {}

void Geometer::transformToWorldSpace(glm::vec3& p) const { p = glm::vec3(m_cameraToObject * glm::vec4(p, 1.0f)); }

bool Geometer::intersectFace(const math::Ray& ray, const glm::vec2& imagePoint, const Corners& corners,
                             const glm::vec3* cameraPoints, std::size_t pointsCount, const glm::vec2* projected,
                             glm::vec3& hit, rg::SurfacePoint& sp, std::size_t pointOffset, Scratch& scratch) const {
    std::vector<glm::vec2>& polygon = scratch.polygon;
    polygon.clear();
    for (const std::uint32_t idx : corners) {
        // Every index is checked here before any read, so the second pass over the corners below
        // needs no check.
        if (idx >= pointsCount) {
            return false;
        }
        // Uses the precomputed image positions when the caller has them; otherwise each corner is
        // projected on every test.
        polygon.push_back(projected ? projected[idx] : glm::vec2(math::transform(cameraPoints[idx], m_projection)));
    }
    if (m_skipBackFaces && math::isBackFace(polygon)) {
        return false;
    }
    // Faces with fewer than three corners cannot be fanned, so they are never hit.
    if (!math::isInside(imagePoint, polygon) || polygon.size() < 3) {
        return false;
    }

    std::vector<glm::vec3>& points = scratch.points;
    std::vector<std::uint32_t>& cornerIdx = scratch.cornerIdx;
    points.clear();
    cornerIdx.clear();
    for (const std::uint32_t idx : corners) {
        points.push_back(cameraPoints[idx]);
        cornerIdx.push_back(idx);
    }
    // Repeated corners would give zero-area fan triangles; cornerIdx moves with the points so that
    // pointIdx still names the face's own corners.
    removeDuplicatesTracked(points, cornerIdx);
    if (points.size() < 3) {
        return false;
    }

    bool anyHit = false;
    // Fan from the first point: a face of n points gives n - 2 triangles. For 4 points these are
    // (0,1,2) and (0,2,3).
    for (std::size_t k = 1; k + 1 < points.size(); ++k) {
        glm::vec3 candidate;
        if (!math::intersectTriangle(ray, points[0], points[k], points[k + 1], candidate)) {
            continue;
        }
        glm::vec3 weights;
        math::barycentric(candidate, points[0], points[k], points[k + 1], weights[0], weights[1], weights[2], nullptr);
        // A degenerate fan triangle (collinear corners, or a ray along its plane) gives no usable point.
        if (!finite(candidate) || !finite(weights)) {
            continue;
        }
        anyHit = true;
        hit = candidate;
        sp.barycentric = weights;
        sp.pointIdx = {pointOffset + cornerIdx[0], pointOffset + cornerIdx[k], pointOffset + cornerIdx[k + 1]};
        // A triangle whose weights lie inside it ends the search. Otherwise the outputs keep the
        // last fan triangle that gave a finite hit.
        if (rg::barIsInsideTriangle(weights)) {
            break;
        }
    }
    return anyHit;
}

IdsMaskGeometer::IdsMaskGeometer(const rg::Geo& geo, const Mvp& mvp, const render::IdsRenderer::IdsMat& ids)
    : Geometer(mvp.projection, mvp.viewInverse, mvp.model, false), m_geo(geo), m_ids(&ids) {
    // The copy is moved into camera space once, so hitsFace can read its points as camera points
    // and pass no projected array.
    rg::transformInPlace(m_geo, mvp.view * mvp.model);
}

bool IdsMaskGeometer::hitsFace(const math::Ray& ray, const glm::vec2& imagePoint, std::size_t face, glm::vec3& hit,
                               rg::SurfacePoint& sp, Scratch& scratch) const {
    // A raster from another geometry may name faces this one lacks.
    if (face == rg::NO_FACE || face >= m_geo.facesCount()) {
        return false;
    }
    // The geometry-wide face index splits into a mesh and a face within it; the mesh's cumulative
    // point count turns mesh-local corners back into geometry-wide point indices.
    const auto [m, local] = m_geo.locateFace(face);
    const rg::Mesh& mesh = m_geo.mesh(m);
    return intersectFace(ray, imagePoint, mesh.face(local), mesh.points().data(), mesh.pointsCount(), nullptr, hit, sp,
                         m_geo.cumulativePointsCount(m), scratch);
}

std::size_t IdsMaskGeometer::unproject(const glm::vec2& imagePoint, glm::vec3* point, rg::SurfacePoint* sp) const {
    std::size_t face = m_ids->findFaceId(imagePoint);
    if (face == rg::NO_FACE) {
        return rg::NO_FACE;
    }
    const math::Ray ray = math::createCameraRayFromInverse(m_projectionInverse, imagePoint);
    glm::vec3 hit(0.0f);
    rg::SurfacePoint found;
    // Reused across calls on the same thread, so its vectors keep their capacity and, after
    // warm-up, unproject allocates nothing.
    thread_local Scratch scratch;
    if (!hitsFace(ray, imagePoint, face, hit, found, scratch)) {
        // The cell holds the face seen through its centre; a point elsewhere in the cell may lie on a
        // neighbour of that face, which then holds a cell next to it. The nearest such hit wins, as it
        // would for a ray tested against every face.
        face = rg::NO_FACE;
        // The 3x3 block of cells around the floored image point, skipping cells outside the
        // raster. Each distinct face is tested once, so at most 9 faces are tried.
        const long cx = static_cast<long>(std::floor(imagePoint.x)), cy = static_cast<long>(std::floor(imagePoint.y));
        std::size_t tried[9];
        std::size_t triedCount = 0;
        for (long dy = -1; dy <= 1; ++dy) {
            for (long dx = -1; dx <= 1; ++dx) {
                const long x = cx + dx, y = cy + dy;
                if (x < 0 || y < 0 || x >= long(m_ids->width()) || y >= long(m_ids->height())) {
                    continue;
                }
                const std::size_t candidate = m_ids->data[std::size_t(y) * m_ids->width() + std::size_t(x)];
                if (candidate == rg::NO_FACE || std::find(tried, tried + triedCount, candidate) != tried + triedCount) {
                    continue;
                }
                tried[triedCount++] = candidate;
                glm::vec3 candidateHit(0.0f);
                rg::SurfacePoint candidateSp;
                if (hitsFace(ray, imagePoint, candidate, candidateHit, candidateSp, scratch) &&
                    (face == rg::NO_FACE || candidateHit.z > hit.z)) {
                    face = candidate;
                    hit = candidateHit;
                    found = candidateSp;
                }
            }
        }
        if (face == rg::NO_FACE) {
            return rg::NO_FACE;
        }
    }
    if (sp) {
        *sp = found;
    }
    if (point) {
        *point = hit;
        transformToWorldSpace(*point);
    }
    return face;
}

BruteForceGeometer::BruteForceGeometer(const rg::Geo& geo, const Mvp& mvp, bool skipBackFaces)
    : Geometer(mvp.projection, mvp.viewInverse, mvp.model, skipBackFaces), m_geo(geo), m_view(mvp.view) {}

std::size_t BruteForceGeometer::unproject(const glm::vec2& imagePoint, glm::vec3* point, rg::SurfacePoint* sp) const {
    const glm::mat4 mv = m_view * m_model;
    // When the model-view has no projective part, w stays 1 and the division is skipped.
    const bool affine = math::detail::noProjectionTransformation(mv);
    std::vector<glm::vec3> cameraPoints;
    std::vector<glm::vec2> projected;
    cameraPoints.reserve(m_geo.pointsCount());
    projected.reserve(m_geo.pointsCount());
    // Every point is transformed and projected once per call, since faces share points;
    // pointOffset then indexes these flat arrays per mesh.
    for (auto it = m_geo.pBegin(); it != m_geo.pEnd(); ++it) {
        const glm::vec4 q = mv * glm::vec4(*it, 1.0f);
        const glm::vec3 p = affine ? glm::vec3(q) : glm::vec3(q) / q.w;
        cameraPoints.push_back(p);
        projected.emplace_back(math::transform(p, m_projection));
    }

    const math::Ray ray = math::createCameraRayFromInverse(m_projectionInverse, imagePoint);
    Scratch scratch;
    float best = -FLT_MAX;
    std::size_t result = rg::NO_FACE;
    for (std::size_t m = 0; m < m_geo.meshesCount(); ++m) {
        const rg::Mesh& mesh = m_geo.mesh(m);
        const std::size_t pointOffset = m_geo.cumulativePointsCount(m);
        for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
            glm::vec3 hit(0.0f);
            rg::SurfacePoint found;
            if (!intersectFace(ray, imagePoint, mesh.face(f), cameraPoints.data() + pointOffset, mesh.pointsCount(),
                               projected.data() + pointOffset, hit, found, pointOffset, scratch)) {
                continue;
            }
            // Only hits in front of the camera (z < 0) count. The strict comparison keeps the
            // earlier face, which has the lower flat index, on a tie. The outputs are rewritten at
            // each nearer hit, so at the end they hold the nearest one.
            if (hit.z < 0.0f && hit.z > best) {
                best = hit.z;
                result = m_geo.flatFaceIdx(m, f);
                if (point) {
                    *point = hit;
                    transformToWorldSpace(*point);
                }
                if (sp) {
                    *sp = found;
                }
            }
        }
    }
    return result;
}

}  // namespace cn::scene

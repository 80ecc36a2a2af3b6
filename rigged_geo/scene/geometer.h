#pragma once

#include <cstddef>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "math/geometry.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/mvp.h"
#include "utils/range.h"

namespace cn::scene {

// Finds the point of a geometry's surface under an image point (pixels, y up, Mvp's convention).
// unproject returns the geometry-wide index of the face hit, or rg::NO_FACE; on a hit the optional
// outputs receive the point in the geometry's own object coordinates and the surface point. On a miss
// neither output is written. unproject keeps nothing between calls, so several threads may share one
// geometer.
class Geometer {
public:
    Geometer(const glm::mat4& projection, const glm::mat4& viewInverse, const glm::mat4& model, bool skipBackFaces);
    virtual ~Geometer() = default;

    virtual std::size_t unproject(const glm::vec2& imagePoint, glm::vec3* point, rg::SurfacePoint* sp) const = 0;

    const glm::mat4& model() const { return m_model; }

protected:
    using Corners = utils::Range<rg::Mesh::ConstIndexIt>;

    // Scratch of the face test; IdsMaskGeometer::unproject keeps one per thread, so that its calls allocate nothing.
    struct Scratch {
        std::vector<glm::vec2> polygon;
        std::vector<glm::vec3> points;
        std::vector<std::uint32_t> cornerIdx;
    };

    // Camera space to the geometry's object coordinates: inverse(model) * viewInverse, no division.
    void transformToWorldSpace(glm::vec3& p) const;

    // Whether the camera ray hits the face whose (mesh-local) corners are given: cameraPoints are the camera-space
    // points of the face's mesh, and pointOffset turns mesh-local point indices into geometry-wide ones. Non-finite
    // hits (degenerate fan triangles) are no hits. When projected is not null, the corners' image positions are
    // read from it (projected[i] is the projection of cameraPoints[i]). A face naming a point at or beyond
    // pointsCount (a mesh whose faces do not match its points) is never hit.
    bool intersectFace(const math::Ray& ray, const glm::vec2& imagePoint, const Corners& corners,
                       const glm::vec3* cameraPoints, std::size_t pointsCount, const glm::vec2* projected,
                       glm::vec3& hit, rg::SurfacePoint& sp, std::size_t pointOffset, Scratch& scratch) const;

    bool m_skipBackFaces;
    glm::mat4 m_projection;
    glm::mat4 m_projectionInverse;
    glm::mat4 m_model;
    glm::mat4 m_cameraToObject;  // inverse(model) * viewInverse
};

// Reads the face from a face-id raster rendered beforehand for the same geometry and view, then tests
// that face; a point of the cell that misses it (the raster names the face seen through the cell's
// centre) is tested against the faces of the neighbouring cells, the nearest hit winning. Built once per
// view for many image points. The raster is borrowed and must outlive the
// geometer; faces culled by that render are already missing from it, so no back-face test is made here.
class IdsMaskGeometer : public Geometer {
public:
    IdsMaskGeometer(const rg::Geo& geo, const Mvp& mvp, const render::IdsRenderer::IdsMat& ids);

    // Always tests the faces named by the raster, also when only a surface point is asked for.
    std::size_t unproject(const glm::vec2& imagePoint, glm::vec3* point, rg::SurfacePoint* sp) const override;

private:
    bool hitsFace(const math::Ray& ray, const glm::vec2& imagePoint, std::size_t face, glm::vec3& hit,
                  rg::SurfacePoint& sp, Scratch& scratch) const;

    rg::Geo m_geo;  // in camera space
    const render::IdsRenderer::IdsMat* m_ids;
};

// Tests the camera ray against every face and keeps the hit nearest the camera (largest camera-space z
// below 0; the lower face index on a tie). For single picks. The geometry is borrowed, neither copied nor
// owned, and must stay alive and unchanged while the geometer is used.
class BruteForceGeometer : public Geometer {
public:
    BruteForceGeometer(const rg::Geo& geo, const Mvp& mvp, bool skipBackFaces);

    std::size_t unproject(const glm::vec2& imagePoint, glm::vec3* point, rg::SurfacePoint* sp) const override;

private:
    const rg::Geo& m_geo;
    glm::mat4 m_view;
};

}  // namespace cn::scene

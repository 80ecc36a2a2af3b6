#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "rigged_geo/render/band_filing.h"
#include "rigged_geo/render/ids_renderer_impl.h"
#include "rigged_geo/render/set_aside.h"
#include "rigged_geo/render/triangle_setup.h"

namespace cn::render {

namespace detail {

namespace {

inline bool allFinite(const std::vector<glm::vec3>& polygon) {
    for (const glm::vec3& v : polygon) {
        // x - x is 0 for finite x and NaN for infinities and NaN.
        if (!(v.x - v.x == 0.0f && v.y - v.y == 0.0f && v.z - v.z == 0.0f)) {
            return false;
        }
    }
    return true;
}

// Whether every vertex lies inside the box, so that clipping would leave the polygon as it is.
inline bool allInside(const ClippingBox& box, const std::vector<glm::vec3>& polygon) {
    unsigned any = 0;
    for (const glm::vec3& v : polygon) {
        any |= outcode(box, v);
    }
    return any == 0;
}

}  // namespace

bool prepareTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces, int height,
                     PreparedTriangle& out) {
    if (skipBackFaces && !facesView(c0, c1, c2)) {
        return false;
    }
    for (glm::vec3* c : {&c0, &c1, &c2}) {
        if (!std::isfinite(c->x) || !std::isfinite(c->y) || !std::isfinite(c->z)) {
            return false;
        }
        *c = toSampling(*c);
    }
    return prepareSampled(faceIdx, c0, c1, c2, height, out);
}

}  // namespace detail

using detail::allFinite;
using detail::allInside;
using detail::BandLayout;
using detail::FaceBatch;
using detail::facesView;
using detail::PreparedTriangle;
using detail::prepareReadyTriangle;
using detail::SET_UP_BATCH;

void IdsRenderer::Impl::rasterisePolygon(detail::Run& run, std::size_t faceIdx, bool skipBackFaces) const {
    const std::vector<glm::vec3>& polygon = run.polygon;
    for (const glm::vec3& v : polygon) {
        run.bounds.widen(v);
    }
    PreparedTriangle triangle;
    for (std::size_t k = 2; k < polygon.size(); ++k) {
        if (detail::prepareTriangle(faceIdx, polygon[0], polygon[k - 1], polygon[k], skipBackFaces, m_height,
                                    triangle)) {
            detail::binBatch(run, layout(), &triangle, 1);
        }
    }
}

void IdsRenderer::Impl::setUpPolygon(detail::Run& run, const rg::Mesh& mesh, std::size_t faceIdx, std::size_t begin,
                                     std::size_t end, const ClippingBox& zBox, const ClippingBox& imageBox,
                                     const std::function<glm::vec3(const glm::vec3&)>& project,
                                     bool skipBackFaces) const {
    const std::size_t pointsCount = mesh.pointsCount();
    const std::vector<std::uint32_t>& indices = mesh.facePoints();
    // A corner naming a point the mesh lacks makes the face unusable rather than a stray read.
    bool inSlab = true, valid = true;
    for (std::size_t v = begin; v < end; ++v) {
        valid = valid && indices[v] < pointsCount;
        inSlab = valid && inSlab && m_inSlab[indices[v]];
    }
    if (!valid) {
        return;
    }
    std::vector<glm::vec3>& polygon = run.polygon;
    polygon.clear();
    if (inSlab) {
        // The near/far clip would leave this face as it is.
        for (std::size_t v = begin; v < end; ++v) {
            polygon.push_back(m_meshProjected[indices[v]]);
        }
    } else {
        for (std::size_t v = begin; v < end; ++v) {
            polygon.push_back(m_camPoints[indices[v]]);
        }
        clipPolygon(zBox, polygon, nullptr);
        for (glm::vec3& v : polygon) {
            v = project(v);
        }
    }
    // A degenerate projection can give non-finite corners; they would poison the raster bounds.
    if (polygon.empty() || !allFinite(polygon)) {
        return;
    }
    if (!allInside(imageBox, polygon)) {
        clipPolygon(imageBox, polygon, nullptr);
    }
    rasterisePolygon(run, faceIdx, skipBackFaces);
}

void IdsRenderer::Impl::setUpFaces(detail::Run& run, const rg::Mesh& mesh, std::size_t faceBase, std::size_t faceBegin,
                                   std::size_t faceEnd, const ClippingBox& zBox, const ClippingBox& imageBox,
                                   const std::function<glm::vec3(const glm::vec3&)>& project, bool skipBackFaces,
                                   detail::SetAside* hidden) const {
    const std::size_t pointsCount = mesh.pointsCount();
    const std::vector<std::uint32_t>& indices = mesh.facePoints();
    const std::vector<std::size_t>& offsets = mesh.faceOffsets();
    const std::uint8_t* const ready = m_ready.data();
    // Triangles of ready corners wait here to be filed together; a face that needs clipping files them
    // first, so that every band still receives its faces in order.
    PreparedTriangle batch[SET_UP_BATCH];
    std::size_t batched = 0;
    // The wide set-up takes the faces as they are and does the preparing itself.
    const bool wide = wideSetUpUsable();
    const detail::WideSetUp wideContext = wideSetUpContext();
    const BandLayout bands = layout();
    std::size_t wideFrom = 0;
    FaceBatch faces;
    const auto fileBatch = [&] {
        if (wide) {
            fileFaceBatch(run, faces, wideContext, skipBackFaces, hidden);
        }
        binBatch(run, bands, batch, batched);
        batched = 0;
    };
    for (std::size_t f = faceBegin; f < faceEnd; ++f) {
        // Runs of plain triangles eight at a time, without a branch per face; after a run ends, the next eight
        // faces go one by one, so that a mesh of other faces costs few attempts.
        if (wide && f >= wideFrom) {
            const std::size_t taken = batchReadyTrianglesWide(mesh, ready, m_allReady, faceBase, f, faceEnd, faces);
            if (faces.count == SET_UP_BATCH) {
                fileBatch();
            }
            if (taken > 0) {
                f += taken - 1;
                continue;
            }
            wideFrom = f + 8;
        }
        const std::size_t faceIdx = faceBase + f;
        const std::size_t begin = offsets[f];
        const std::size_t end = f + 1 < offsets.size() ? offsets[f + 1] : indices.size();
        if (begin == end) {
            continue;
        }
        if (end - begin == 3) {
            const std::uint32_t i0 = indices[begin], i1 = indices[begin + 1], i2 = indices[begin + 2];
            if (i0 < pointsCount && i1 < pointsCount && i2 < pointsCount && (ready[i0] & ready[i1] & ready[i2])) {
                if (wide) {
                    const std::size_t at = faces.count;
                    faces.corner[0][at] = i0;
                    faces.corner[1][at] = i1;
                    faces.corner[2][at] = i2;
                    faces.face[at] = std::uint32_t(faceIdx);
                    if (++faces.count == SET_UP_BATCH) {
                        fileBatch();
                    }
                } else if (hidden) {
                    PreparedTriangle& t = batch[batched];
                    if (!prepareReadyTriangle(m_meshProjected, m_height, faceIdx, i0, i1, i2, false, t)) {
                        continue;
                    }
                    if (facesView(m_meshProjected[i0], m_meshProjected[i1], m_meshProjected[i2]) == m_asideFacing) {
                        setAside(*hidden, t, m_tiles, m_width, m_height);
                    } else if (++batched == SET_UP_BATCH) {
                        fileBatch();
                    }
                } else if (prepareReadyTriangle(m_meshProjected, m_height, faceIdx, i0, i1, i2, skipBackFaces,
                                                batch[batched]) &&
                           ++batched == SET_UP_BATCH) {
                    fileBatch();
                }
                continue;
            }
        }
        fileBatch();
        setUpPolygon(run, mesh, faceIdx, begin, end, zBox, imageBox, project, skipBackFaces);
    }
    fileBatch();
}

}  // namespace cn::render

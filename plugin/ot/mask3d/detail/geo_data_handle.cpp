/*
 * Works out, for one view, which faces of a posed model a brush can hit and where each face shows
 * in the window. makeUpdating combines the node's and the viewer's matrices through
 * calcViewerMatrices and projects every point into window space. It then renders face ids into a
 * raster stretched over the model's clipped on-screen box and packs each visible face's raster
 * cell positions into one array indexed by begins. Last, it drops faces seen nearly edge-on.
 * createState reduces the same inputs to a ViewerState for the StateWatcher base to compare, and
 * clear empties the raster and face set when nothing is on screen.
 */
#include "plugin/ot/mask3d/detail/geo_data_handle.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/matrix.hpp>

#include "DDImage/Matrix4.h"
#include "math/geometry.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/cn/render/primitives.h"
#include "plugin/cn/render/stretching_projector.h"

namespace ot::mask3d::detail {

namespace {

using Projector = cn::render::StretchingProjector<cn::render::NukeProjector>;

// Near and far distances of an OpenGL-style projection. A zero divisor of far counts as -0, so an
// infinite far plane gives +infinity for the usual negative P[3][2].
void depthRange(const glm::mat4& p, float& near, float& far) {
    // For a projection with n = 1 and f = 100, P[2][2] = -101/99 and P[3][2] = -200/99, so near =
    // (-200/99) / (-200/99) = 1 and far = (-200/99) / (-2/99) = 100.
    near = p[3][2] / (p[2][2] - 1.0f);
    float d = p[2][2] + 1.0f;
    if (d == 0.0f) d = -0.0f;
    far = p[3][2] / d;
}

// Modes 0 and 1 point from the face towards the camera, and modes 2 to 7 use a fixed axis. The
// axis sign does not matter, because the caller takes the absolute dot product. Any other mode
// gives the zero vector, whose dot product 0 marks every face with a finite normal as edge-on.
glm::vec3 towardsViewer(int mode, const glm::vec3& cameraPosition, const glm::vec3& centroid) {
    switch (mode) {
        case 0:
        case 1:
            return glm::normalize(cameraPosition - centroid);
        case 2:
            return {1, 0, 0};
        case 3:
            return {-1, 0, 0};
        case 4:
            return {0, 1, 0};
        case 5:
            return {0, -1, 0};
        case 6:
            return {0, 0, 1};
        case 7:
            return {0, 0, -1};
        default:
            return {0, 0, 0};
    }
}

}  // namespace

// Each field is compared exactly, so any float change in the matrix counts as a new view, and a
// NaN anywhere keeps two states unequal.
bool ViewerState::operator==(const ViewerState& o) const {
    if (geoHash != o.geoHash || backFaceCulling != o.backFaceCulling) return false;
    for (int i = 0; i < 4; ++i) {
        if (viewport[i] != o.viewport[i]) return false;
    }
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (matrix[c][r] != o.matrix[c][r]) return false;
        }
    }
    return true;
}

void calcViewerMatrices(const glm::mat4& model, const glm::mat4& view, const glm::mat4& cameraProjection,
                        const glm::mat4& viewerModelView, const glm::mat4& viewerProjection, int viewerMode,
                        glm::mat4& modelView, glm::mat4& projection) {
    // In the 2D viewer, points go through the node camera into image pixels, and then through the
    // viewer's pan and zoom and its projection.
    if (viewerMode == 0) {
        modelView = view * model;
        projection = viewerProjection * viewerModelView * cameraProjection;
    } else {
        // 3D views ignore the node camera entirely.
        modelView = viewerModelView * model;
        projection = viewerProjection;
    }
}

// The raster is always RASTER_SIZE square, whatever the viewport size.
GeoDataHandle::GeoDataHandle() : m_raster(RASTER_SIZE, RASTER_SIZE) {}

// begins holds maxId + 2 entries, so a face above the highest visible id, or a handle never
// updated, gets an empty view. For begins {0, 3, 3, 7}, face 1 gives an empty run, face 2 gives
// points 3 to 6, and face 3 gives an empty view.
GeoDataHandle::VisiblePointsView GeoDataHandle::visiblePoints(std::size_t face) const {
    const std::vector<std::size_t>& begins = m_visiblePoints.begins;
    if (face + 1 >= begins.size()) return VisiblePointsView(nullptr, 0);
    return VisiblePointsView(m_visiblePoints.points.data() + begins[face], begins[face + 1] - begins[face]);
}

// Only the raster and the face set are reset; the projected mesh and the packed positions keep
// their last contents.
void GeoDataHandle::clear() {
    m_raster.reset();
    m_visibleFaces.clear();
}

ViewerState GeoDataHandle::createState(const GeoDataArgs& args) const {
    glm::mat4 mv, p;
    calcViewerMatrices(args.model, args.view, args.cameraProjection, args.viewerModelView, args.viewer.projection,
                       args.viewer.mode, mv, p);
    ViewerState state;
    state.geoHash = args.geoHash;
    // Only the product P * MV is kept, so argument sets whose matrices multiply to the same result
    // compare equal.
    state.matrix = p * mv;
    const DD::Image::Box& b = args.viewer.viewport;
    state.viewport[0] = b.x();
    state.viewport[1] = b.y();
    state.viewport[2] = b.r();
    state.viewport[3] = b.t();
    state.backFaceCulling = args.backFaceCulling;
    return state;
}

void GeoDataHandle::makeUpdating(const GeoDataArgs& args) {
    ++m_recomputations;
    const int mode = args.viewer.mode;
    glm::mat4 mv, p;
    calcViewerMatrices(args.model, args.view, args.cameraProjection, args.viewerModelView, args.viewer.projection, mode,
                       mv, p);
    const DD::Image::Box& viewport = args.viewer.viewport;
    // Maps model points straight to window x, y and depth within the viewer's viewport.
    const cn::render::NukeProjector full{cn::toHost(p * mv), viewport};

    // Every point's window position; the brush tests faces against these.
    m_projectedMesh = args.geo;
    // Starting from FLT_MAX, an empty geometry leaves the box inverted, so the size test below
    // clears the handle.
    float minX = FLT_MAX, minY = FLT_MAX, maxX = -FLT_MAX, maxY = -FLT_MAX;
    for (auto it = m_projectedMesh.pBegin(); it != m_projectedMesh.pEnd(); ++it) {
        *it = full(*it);
        minX = std::min(minX, it->x);
        minY = std::min(minY, it->y);
        maxX = std::max(maxX, it->x);
        maxY = std::max(maxY, it->y);
    }
    // The box is clamped to the viewport's pixels, whose last column and row are r - 1 and t - 1.
    // In a 1920-wide viewport, a model spanning x from -50 to 300 keeps 0 to 300.
    minX = std::max(minX, float(viewport.x()));
    minY = std::max(minY, float(viewport.y()));
    maxX = std::min(maxX, float(viewport.r() - 1));
    maxY = std::min(maxY, float(viewport.t() - 1));
    // Less than a pixel on screen (or off screen): nothing the brush could hit. The comparison is
    // written so that a NaN box lands here too.
    if (!(maxX - minX >= 1.0f) || !(maxY - minY >= 1.0f)) {
        clear();
        return;
    }

    float near = 0.0f, far = 0.0f;
    // Perspective modes clip to their own camera's depth range; orthographic views keep every
    // depth; any other mode leaves both at 0.
    if (mode == 0) {
        depthRange(args.cameraProjection, near, far);
    } else if (mode == 1) {
        depthRange(args.viewer.projection, near, far);
    } else if (mode >= 2 && mode <= 7) {
        near = -FLT_MAX;
        far = FLT_MAX;
    }
    // The rasteriser takes the geometry into MV's space first, so the inner projector needs P alone.
    const Projector projector{minX, minY,        maxX,
                              maxY, RASTER_SIZE, RASTER_SIZE,
                              near, far,         cn::render::NukeProjector{cn::toHost(p), viewport}};
    m_raster.render(args.geo, mv, projector, args.backFaceCulling);
    m_visibleFaces = m_raster.faceIdSet();

    // Window positions of every face's cells, packed face after face: count, then place. Only the
    // touched rectangle can hold faces.
    const std::size_t maxId = m_visibleFaces.empty() ? 0 : m_visibleFaces.findMax();
    // First pass: the cell count of face f goes to begins[f + 1], and the prefix sum then turns
    // counts into starts. Counts of 2 for face 0 and 3 for face 2 give {0, 2, 0, 3}, then {0, 2,
    // 2, 5}.
    m_visiblePoints.begins.assign(maxId + 2, 0);
    m_visiblePoints.points.clear();
    const cn::render::IdsRenderer::IdsMat& ids = m_raster.ids();
    const cn::render::IdsRenderer::Rect& rect = m_raster.touched();
    if (!rect.empty()) {
        const std::size_t width = ids.width();
        for (int i = rect.minY; i < rect.maxY; ++i) {
            const std::size_t* row = ids.data.data() + std::size_t(i) * width;
            for (int j = rect.minX; j < rect.maxX; ++j) {
                if (row[j] != rg::NO_FACE) ++m_visiblePoints.begins[row[j] + 1];
            }
        }
        for (std::size_t f = 1; f < m_visiblePoints.begins.size(); ++f) {
            m_visiblePoints.begins[f] += m_visiblePoints.begins[f - 1];
        }
        m_visiblePoints.points.resize(m_visiblePoints.begins.back());
        // Each face's next free slot, starting at its begin; the second pass fills cells row by
        // row, so each run is in raster order.
        std::vector<std::size_t> cursor(m_visiblePoints.begins.begin(), m_visiblePoints.begins.end() - 1);
        for (int i = rect.minY; i < rect.maxY; ++i) {
            const std::size_t* row = ids.data.data() + std::size_t(i) * width;
            const float y = projector.windowY(std::size_t(i));
            for (int j = rect.minX; j < rect.maxX; ++j) {
                if (row[j] != rg::NO_FACE) {
                    m_visiblePoints.points[cursor[row[j]]++] = glm::vec2(projector.windowX(std::size_t(j)), y);
                }
            }
        }
    }

    // The viewer's position in the geometry's own space.
    const glm::mat4 inverseModel = glm::inverse(args.model);
    glm::vec3 cameraPosition;
    if (mode == 0) {
        cameraPosition = math::transform(glm::vec3(0.0f), inverseModel * glm::inverse(args.view));
    } else {
        cameraPosition = math::transform(args.viewer.cameraPosition, inverseModel);
    }
    filterVisibleFaces(args.geo, cameraPosition, mode);
}

void GeoDataHandle::filterVisibleFaces(const rg::Geo& geo, const glm::vec3& cameraPosition, int viewerMode) {
    // Removal waits until the loop ends, because the loop walks m_visibleFaces itself.
    std::vector<std::size_t> edgeOn;
    for (const std::size_t face : m_visibleFaces) {
        if (face >= geo.facesCount()) continue;
        const auto located = geo.locateFace(face);
        const rg::Mesh& mesh = geo.mesh(located.first);
        const std::vector<std::size_t>& offsets = mesh.faceOffsets();
        const std::vector<std::uint32_t>& corners = mesh.facePoints();
        const std::size_t begin = offsets[located.second];
        // The last face of a mesh ends at the end of the corner list.
        const std::size_t end = located.second + 1 < offsets.size() ? offsets[located.second + 1] : corners.size();
        const std::size_t n = end - begin;
        // Faces with fewer than three corners have no normal and stay visible.
        if (n < 3) continue;
        const std::vector<glm::vec3>& points = mesh.points();
        const glm::vec3 a = points[corners[begin]];
        // Three corners spread around the polygon: for n = 3 corners 0, 1 and 2; for n = 4 corners
        // 0, 1 and 3; for n = 6 corners 0, 2 and 4.
        const glm::vec3 b = points[corners[begin + n / 3]];
        const glm::vec3 c = points[corners[begin + n - n / 3]];
        const glm::vec3 centroid = (a + b + c) / 3.0f;
        const glm::vec3 normal = glm::normalize(glm::cross(b - a, c - a));
        const glm::vec3 d = towardsViewer(viewerMode, cameraPosition, centroid);
        // A NaN (a degenerate face) keeps the face.
        if (std::fabs(glm::dot(normal, d)) <= EDGE_ON_COSINE) edgeOn.push_back(face);
    }
    for (const std::size_t face : edgeOn) m_visibleFaces.remove(face);
}

}  // namespace ot::mask3d::detail

/*
 * Turns posed geometry into GL draw calls and caches them. doVertexCalls emits the faces.
 * RenderableGeo records those calls once into a display list, or keeps a copy of the geometry to
 * replay when no list name is available. RenderableGeoHandle rebuilds its single RenderableGeo
 * whenever the combined hash of geometry and point colours changes. Rebuilds happen only through
 * the handle's update(); drawGeo() just replays what was built, so it draws nothing before the
 * first update.
 */
#include "plugin/cn/render/renderable_geo.h"

#include <GL/gl.h>

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "rigged_geo/geo.h"

namespace cn::render {

void doVertexCalls(const rg::Geo& geo, const PointColors& colors) {
    // Colours are indexed by geometry-wide point index, so a shorter list would run out; for
    // example, 100 colours for 120 points fall back to UVs or plain vertices.
    const bool useColors = colors && colors->size() >= geo.pointsCount();
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
        const rg::Mesh& mesh = geo.mesh(m);
        // Colours take precedence: a mesh with UVs gets no texture coordinates while colours are
        // used.
        const bool useUvs = !useColors && mesh.uvsAttribute() != rg::NOT_PRESENTED;
        for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
            const auto n = static_cast<std::size_t>(mesh.face(f).size());
            if (n < 3) {
                continue;
            }
            const glm::vec3& a = mesh.point(mesh.facePoint(f, 0));
            // The normal uses three corners spread around the face rather than the first three:
            // corners 0, 1, 2 for a triangle, 0, 1, 3 for a quad and 0, 2, 4 for a hexagon.
            const glm::vec3& b = mesh.point(mesh.facePoint(f, n / 3));
            const glm::vec3& c = mesh.point(mesh.facePoint(f, n - n / 3));
            const glm::vec3 normal = glm::normalize(glm::cross(b - a, c - a));
            glBegin(GL_POLYGON);
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint32_t p = mesh.facePoint(f, k);
                glNormal3fv(glm::value_ptr(normal));
                if (useColors) {
                    glColor4fv(glm::value_ptr((*colors)[geo.flatPointIdx(m, p)]));
                } else if (useUvs) {
                    glTexCoord2fv(glm::value_ptr(mesh.uv(f, k)));
                }
                glVertex3fv(glm::value_ptr(mesh.point(p)));
            }
            glEnd();
        }
    }
}

// When glGenLists yields 0, the geometry and colours are copied so that drawPolygons can issue the
// same vertex calls on every draw.
RenderableGeo::RenderableGeo(const rg::Geo& geo, const PointColors& colors) : m_list(glGenLists(1)) {
    if (m_list != 0) {
        glNewList(m_list, GL_COMPILE);
        doVertexCalls(geo, colors);
        glEndList();
    } else {
        m_geo = std::make_unique<rg::Geo>(geo);
        m_colors = colors;
    }
}

RenderableGeo::~RenderableGeo() {
    if (m_list != 0) {
        glDeleteLists(m_list, 1);
    }
}

void RenderableGeo::drawPolygons() const {
    if (m_list != 0) {
        glCallList(m_list);
    } else if (m_geo) {
        doVertexCalls(*m_geo, m_colors);
    }
}

RenderableGeoHandle::RenderableGeoHandle()
    : cn::StateWatcher<DD::Image::Hash, RenderableGeoHandleI&>(DD::Image::Hash(~std::uint64_t{0})) {}

void RenderableGeoHandle::drawGeo() const {
    for (const auto& drawable : m_drawables) {
        drawable->drawPolygons();
    }
}

void RenderableGeoHandle::clear() {
    m_drawables.clear();
    m_geoSize = 0;
}

void RenderableGeoHandle::makeUpdating(RenderableGeoHandleI& source) {
    clear();
    const rg::Geo& geo = source.transformedGeo();
    m_drawables.push_back(boost::shared_ptr<RenderableGeo>(new RenderableGeo(geo, source.genPointColors())));
    // The size estimate weighs each face five times a point: 1000 faces and 600 points give 5600.
    m_geoSize = 5 * geo.facesCount() + geo.pointsCount();
}

DD::Image::Hash RenderableGeoHandle::createState(RenderableGeoHandleI& source) const {
    // Either hash changing makes a new state, so a colour change alone also rebuilds the display
    // list.
    DD::Image::Hash hash = source.singleGeometryHash();
    hash.append(source.pointColorsHash());
    return hash;
}

}  // namespace cn::render

#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/vec4.hpp>

#include "DDImage/Hash.h"
#include "plugin/cn/render/state_watcher.h"

namespace rg {
class Geo;
}

namespace cn::render {

using PointColors = boost::optional<std::vector<glm::vec4>>;

// What a geometry handle draws: the posed geometry in object space and optional RGBA colours, one
// per geometry-wide point.
class RenderableGeoHandleI {
public:
    virtual DD::Image::Hash singleGeometryHash() = 0;
    virtual const rg::Geo& transformedGeo() = 0;
    virtual PointColors genPointColors() = 0;
    virtual DD::Image::Hash pointColorsHash() = 0;
    virtual ~RenderableGeoHandleI() = default;
};

// Emits every face of at least three corners as one GL_POLYGON with a flat face normal and, per
// corner, the point's colour when colours are given (texture coordinates otherwise, when the mesh
// has UVs). Colours are used only when there is one for every point.
void doVertexCalls(const rg::Geo& geo, const PointColors& colors);

// One geometry compiled into a display list; when the driver gives no list name, a copy of the
// geometry is kept and drawn in immediate mode instead. Needs the GL context current at construction,
// drawing and destruction.
class RenderableGeo {
public:
    RenderableGeo(const rg::Geo& geo, const PointColors& colors);
    ~RenderableGeo();
    RenderableGeo(const RenderableGeo&) = delete;
    RenderableGeo& operator=(const RenderableGeo&) = delete;

    void drawPolygons() const;
    unsigned int listName() const { return m_list; }

private:
    unsigned int m_list = 0;
    std::unique_ptr<rg::Geo> m_geo;  // only without a list
    PointColors m_colors;            // only without a list
};

// The drawables of a geometry source, rebuilt when the geometry hash or the colours' hash changes.
class RenderableGeoHandle : public cn::StateWatcher<DD::Image::Hash, RenderableGeoHandleI&> {
public:
    RenderableGeoHandle();

    void drawGeo() const;
    // 5 faces + points of the last geometry: the load estimate behind the model-size warning.
    std::size_t geoSize() const { return m_geoSize; }
    void clear();

protected:
    void makeUpdating(RenderableGeoHandleI& source) override;
    DD::Image::Hash createState(RenderableGeoHandleI& source) const override;

private:
    std::vector<boost::shared_ptr<RenderableGeo>> m_drawables;
    std::size_t m_geoSize = 0;
};

}  // namespace cn::render

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "DDImage/Box.h"
#include "DDImage/Hash.h"
#include "plugin/cn/render/state_watcher.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/render/ids_renderer.h"

namespace ot::mask3d::detail {

// What the brush needs of the viewer it paints in: its mode (0 the 2D viewer, 1 the 3D perspective
// view, 2 to 7 the orthographic views), its own projection, its viewport box (left, bottom, right,
// top in window pixels) and, in 3D views, its camera position in world space.
struct ViewerView {
    int mode = 0;
    glm::mat4 projection{1.0f};
    DD::Image::Box viewport{0, 0, 1, 1};
    glm::vec3 cameraPosition{0.0f};
};

// The view a paint stroke starts in, as the node and the viewer describe it.
struct GeoDataArgs {
    const rg::Geo& geo;          // posed, without the global transform
    DD::Image::Hash geoHash;     // changes whenever geo does
    glm::mat4 model;             // the object's global transform
    glm::mat4 view;              // the node camera's world-to-camera matrix
    glm::mat4 cameraProjection;  // the node camera's projection to image pixels
    glm::mat4 viewerModelView;   // the viewer's own model-view
    const ViewerView& viewer;
    bool backFaceCulling;
};

// Two views that give the same picture of the same geometry: the brush then paints the same faces.
struct ViewerState {
    DD::Image::Hash geoHash{~std::uint64_t(0)};
    glm::mat4 matrix{1.0f};
    int viewport[4] = {0, 0, 1, 1};
    bool backFaceCulling = false;

    bool operator==(const ViewerState& o) const;
    bool operator!=(const ViewerState& o) const { return !(*this == o); }
};

// Which faces of the model the user sees in a viewer, where every model point lands in the window,
// and at which window positions each visible face shows. Face ids are rendered into a raster
// stretched over the model's on-screen box, so that even a model of a few pixels or one filling
// the window gets the raster's full resolution; faces seen nearly edge-on are left out, as a brush
// cannot meaningfully hit them. Recomputes only when the view changes.
class GeoDataHandle : public cn::StateWatcher<ViewerState, const GeoDataArgs&> {
public:
    static constexpr int RASTER_SIZE = 2048;
    // |normal . direction to the viewer| at or below this is edge-on (about 3.4 degrees).
    static constexpr float EDGE_ON_COSINE = 0.06f;

    // The window positions of one face's raster cells.
    class VisiblePointsView {
    public:
        VisiblePointsView(const glm::vec2* first, std::size_t count) : m_first(first), m_count(count) {}
        std::size_t size() const { return m_count; }
        const glm::vec2& operator[](std::size_t i) const { return m_first[i]; }
        const glm::vec2* begin() const { return m_first; }
        const glm::vec2* end() const { return m_first + m_count; }

    private:
        const glm::vec2* m_first;
        std::size_t m_count;
    };

    GeoDataHandle();

    const rg::FaceIdSet& visibleFaces() const { return m_visibleFaces; }
    // The geometry with every point replaced by (window x, window y, window depth); its faces are
    // the geometry's.
    const rg::Geo& projectedMesh() const { return m_projectedMesh; }
    // Valid for the faces of visibleFaces(); empty for any other.
    VisiblePointsView visiblePoints(std::size_t face) const;
    void clear();

    // How many times the view analysis ran.
    std::size_t recomputations() const { return m_recomputations; }

protected:
    void makeUpdating(const GeoDataArgs& args) override;
    ViewerState createState(const GeoDataArgs& args) const override;

private:
    // Per face, the window positions of its raster cells, packed: face f's run from begins[f] to
    // begins[f + 1].
    struct VisiblePointsStorage {
        std::vector<std::size_t> begins;
        std::vector<glm::vec2> points;
    };

    void filterVisibleFaces(const rg::Geo& geo, const glm::vec3& cameraPosition, int viewerMode);

    cn::render::IdsRenderer m_raster;
    rg::FaceIdSet m_visibleFaces;
    VisiblePointsStorage m_visiblePoints;
    rg::Geo m_projectedMesh;
    std::size_t m_recomputations = 0;
};

// The model-view and projection that take model points to the viewer's clip space: in the 2D viewer
// through the node's camera and then the viewer's pan and zoom, in 3D views through the viewer's own
// camera.
void calcViewerMatrices(const glm::mat4& model, const glm::mat4& view, const glm::mat4& cameraProjection,
                        const glm::mat4& viewerModelView, const glm::mat4& viewerProjection, int viewerMode,
                        glm::mat4& modelView, glm::mat4& projection);

}  // namespace ot::mask3d::detail

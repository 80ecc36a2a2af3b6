#pragma once

#include "DDImage/Attribute.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Hash.h"
#include "DDImage/Op.h"
#include "DDImage/Scene.h"

namespace DD {
namespace Image {

// Rebuild mask bits, one per group.
enum {
    Mask_No_Geometry = 0,
    Mask_Primitives = 1 << Group_Primitives,
    Mask_Vertices = 1 << Group_Vertices,
    Mask_Points = 1 << Group_Points,
    Mask_Object = 1 << Group_Object,
    Mask_Matrix = 1 << Group_Matrix,
    Mask_Attributes = 1 << Group_Attributes,
    Mask_All_Geometry = (1 << Group_Last) - 1
};

// An operator that outputs geometry. The host seeds each group's hash (with the class, and for a
// modifier with its input's hash), then calls get_geometry_hash(), which appends what changes
// each group; groups whose hash moved since the last evaluation are rebuilt.
class GeoOp : public Op {
public:
    explicit GeoOp(Node* node);

    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 1; }
    bool test_input(int input, Op* op) const override;
    Op* default_input(int input) const override;
    // "display", "selectable", "render_mode".
    void knobs(Knob_Callback f) override;
    int knob_changed(Knob* k) override;
    // In 3D views the base draws the output's faces as grey outlines.
    int doAnyHandles(ViewerContext* context) override;
    void build_handles(ViewerContext* context) override;

    Hash& hash(int group) { return m_hashes[group]; }
    const Hash& hash(int group) const { return m_hashes[group]; }
    using Op::hash;
    virtual void get_geometry_hash();
    // Builds this operator's geometry into the list.
    virtual void geometry_engine(Scene& scene, GeometryList& out);
    // Validates, rebuilds what changed, and copies the result into out.
    virtual void get_geometry(Scene& scene, GeometryList& out);

    // The groups to rebuild at the current evaluation (bit 1 << group).
    int rebuild_mask() const { return m_rebuildMask; }
    bool rebuild(int mask) const { return (m_rebuildMask & mask) != 0; }
    // 0: nothing drawn in 3D.
    int display3d() const { return m_display; }
    // The operator's own list, as last built.
    const GeometryList& geometryList() const { return m_list; }

    // Seeds and computes the group hashes and the rebuild mask; rebuilds when any group moved.
    void updateGeometry(Scene& scene);

protected:
    void _validate(bool forReal) override;
    // The seed of each group before get_geometry_hash(); by default the class and frame-free knobs.
    virtual void seedHashes();
    void appendGeometryKnobs();

    Hash m_hashes[Group_Last];
    int m_display = 1;
    bool m_selectable = true;
    int m_renderMode = 1;

private:
    Hash m_lastHashes[Group_Last];
    bool m_built = false;
    int m_rebuildMask = Mask_All_Geometry;
    GeometryList m_list;
};

}  // namespace Image
}  // namespace DD

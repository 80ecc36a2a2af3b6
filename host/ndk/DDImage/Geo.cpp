/*
 * Implements attribute storage, geometry objects and the build cycle of geometry operators.
 * Copying a GeoInfo gives the copy its own points and primitives, while GeometryList grows its
 * object array on demand and keeps every attribute context it hands out. GeoOp::_validate calls
 * updateGeometry. That seeds one hash per group, appends the knobs that modify geometry, and marks
 * the groups whose hashes changed; when any group changed, or nothing was built yet,
 * geometry_engine reruns into the operator's own list. get_geometry validates and then copies that
 * list out, SourceGeo creates objects and initialises each one, and ModifyGeo starts from its
 * input's geometry and hashes and then modifies each object.
 */
#include <algorithm>
#include <iterator>

#include "DDImage/GeoOp.h"
#include "DDImage/Knobs.h"
#include "DDImage/ModifyGeo.h"
#include "DDImage/Polygon.h"
#include "DDImage/SourceGeo.h"
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"
#include "kit/node.h"

namespace DD {
namespace Image {

std::size_t Attribute::size() const {
    switch (m_type) {
        case FLOAT_ATTRIB:
            return m_floats.size();
        case VECTOR4_ATTRIB:
            return m_vector4s.size();
        case NORMAL_ATTRIB:
            return m_normals.size();
        case INT_ATTRIB:
            return m_ints.size();
        case STD_STRING_ATTRIB:
            return m_strings.size();
        case MATRIX4_ATTRIB:
            return m_matrices.size();
    }
    // Reached only for a type value outside the listed enumerators.
    return 0;
}

void Attribute::resize(std::size_t n) {
    switch (m_type) {
        case FLOAT_ATTRIB:
            m_floats.resize(n);
            break;
        case VECTOR4_ATTRIB:
            m_vector4s.resize(n);
            break;
        case NORMAL_ATTRIB:
            m_normals.resize(n);
            break;
        case INT_ATTRIB:
            m_ints.resize(n);
            break;
        case STD_STRING_ATTRIB:
            m_strings.resize(n);
            break;
        case MATRIX4_ATTRIB:
            m_matrices.resize(n);
            break;
    }
}

bool Attribute::operator==(const Attribute& o) const {
    return m_name == o.m_name && m_type == o.m_type && m_floats == o.m_floats && m_vector4s == o.m_vector4s &&
           m_normals == o.m_normals && m_ints == o.m_ints && m_strings == o.m_strings && m_matrices == o.m_matrices;
}

// Copy construction goes through assignment, so both share one copy path.
GeoInfo::GeoInfo(const GeoInfo& o) { *this = o; }

GeoInfo& GeoInfo::operator=(const GeoInfo& o) {
    if (this == &o) return *this;
    matrix = o.matrix;
    // The points are copied into a new list rather than shared, so editing one object's points
    // leaves the other's alone.
    m_points = o.m_points ? std::make_shared<PointList>(*o.m_points) : nullptr;
    m_primitives.clear();
    // Each primitive is duplicated, so the copy owns primitives of its own.
    for (const auto& p : o.m_primitives) m_primitives.emplace_back(p->duplicate());
    m_vertexPoints = o.m_vertexPoints;
    m_attributes = o.m_attributes;
    return *this;
}

// A null name matches nothing; otherwise the first entry in the given group with that name is
// returned.
const Attribute* GeoInfo::get_group_attribute(GroupType group, const char* name) const {
    for (const auto& a : m_attributes)
        if (a.group == group && name && a.attribute.name() == name) return &a.attribute;
    return nullptr;
}

// The group is ignored, so when one name appears in several groups the earliest entry wins.
const Attribute* GeoInfo::get_attribute(const char* name) const {
    for (const auto& a : m_attributes)
        if (name && a.attribute.name() == name) return &a.attribute;
    return nullptr;
}

void GeoInfo::appendVertices(Primitive& primitive) {
    // Records where this primitive's vertices start in the object's flat vertex list, then appends
    // its point indices. Example: a triangle added after one triangle gets offset 3 and fills
    // slots 3 to 5.
    primitive.vertex_offset(static_cast<unsigned>(m_vertexPoints.size()));
    for (unsigned v = 0; v < primitive.vertices(); ++v) m_vertexPoints.push_back(primitive.vertex(v));
}

namespace kit {

namespace {

std::size_t elementBytes(const Attribute& a) {
    switch (a.type()) {
        case VECTOR4_ATTRIB:
            return sizeof(Vector4);
        case NORMAL_ATTRIB:
            return sizeof(Vector3);
        case INT_ATTRIB:
            return sizeof(int);
        case STD_STRING_ATTRIB:
            return sizeof(std::string);
        case MATRIX4_ATTRIB:
            return sizeof(Matrix4);
        // Float attributes, and any type not listed above, count as sizeof(float) per element.
        default:
            return sizeof(float);
    }
}

}  // namespace

std::size_t heldBytes(const GeoInfo& object) {
    // Each primitive is its own allocation with its own vertex list beside the object's; an
    // allocation costs about ALLOCATION_BYTES more than it asks for.
    constexpr std::size_t ALLOCATION_BYTES = 16;
    std::size_t bytes = sizeof(GeoInfo) + object.points() * sizeof(Vector3) + object.vertices() * sizeof(unsigned);
    for (const auto& primitive : object.m_primitives)
        bytes += sizeof(primitive) + sizeof(Polygon) + 2 * ALLOCATION_BYTES + primitive->vertices() * sizeof(unsigned);
    for (const auto& entry : object.m_attributes) {
        const Attribute& a = entry.attribute;
        bytes += sizeof(entry) + ALLOCATION_BYTES + a.name().capacity() + a.size() * elementBytes(a);
        // String contents live outside the vector, so each string's capacity is added on top of
        // sizeof(std::string).
        if (a.type() == STD_STRING_ATTRIB)
            for (std::size_t i = 0; i < a.size(); ++i) bytes += a.stdstring(i).capacity();
    }
    return bytes;
}

}  // namespace kit

void GeometryList::add_object(unsigned i) {
    // Only ever grows the list. Example: add_object(4) on 2 objects makes 5, while an index below
    // the count changes nothing.
    if (m_objects.size() <= i) m_objects.resize(i + 1);
}

PointList* GeometryList::writable_points(unsigned obj) {
    add_object(obj);
    auto& points = m_objects[obj].m_points;
    // Created on first request, so an object whose points were never written has a null point
    // list.
    if (!points) points = std::make_shared<PointList>();
    return points.get();
}

void GeometryList::add_primitive(unsigned obj, Primitive* primitive) {
    // Ownership is taken first, so the primitive is freed if growing the list throws. A null
    // primitive still creates the object.
    std::unique_ptr<Primitive> owned(primitive);
    add_object(obj);
    if (!owned) return;
    GeoInfo& info = m_objects[obj];
    info.appendVertices(*owned);
    info.m_primitives.push_back(std::move(owned));
}

void GeometryList::delete_primitives(unsigned obj) {
    if (obj >= m_objects.size()) return;
    // Primitives and the flat vertex list are cleared together so that offsets stay consistent;
    // points and attributes are kept.
    m_objects[obj].m_primitives.clear();
    m_objects[obj].m_vertexPoints.clear();
}

AttribContext* GeometryList::writable_attribcontext(unsigned obj, GroupType group, const char* name, AttribType type) {
    add_object(obj);
    GeoInfo& info = m_objects[obj];
    std::size_t count = 1;
    // The attribute is sized to the group's count at this call and does not follow later growth.
    // Object, matrix and other groups hold a single value.
    switch (group) {
        case Group_Primitives:
            count = info.primitives();
            break;
        case Group_Vertices:
            count = info.vertices();
            break;
        case Group_Points:
            count = info.points();
            break;
        default:
            break;
    }
    const std::string attributeName = name ? name : "";
    auto found = std::find_if(info.m_attributes.begin(), info.m_attributes.end(),
                              [&](const auto& a) { return a.group == group && a.attribute.name() == attributeName; });
    // A same-named attribute of another type is removed and recreated empty, so its values are
    // lost.
    if (found != info.m_attributes.end() && found->attribute.type() != type) {
        info.m_attributes.erase(found);
        found = info.m_attributes.end();
    }
    if (found == info.m_attributes.end()) {
        info.m_attributes.push_back({group, Attribute(attributeName, type)});
        found = std::prev(info.m_attributes.end());
    }
    // An existing attribute of the matching type keeps its values up to the new count.
    found->attribute.resize(count);
    auto context = std::make_unique<AttribContext>();
    context->name = attributeName;
    context->group = group;
    context->type = type;
    context->attribute = &found->attribute;
    // Every call adds a new context, even for an attribute already in use. The list owns the
    // contexts, so the returned pointer lives as long as they do.
    m_contexts.push_back(std::move(context));
    return m_contexts.back().get();
}

Attribute* GeometryList::writable_attribute(unsigned obj, GroupType group, const char* name, AttribType type) {
    return writable_attribcontext(obj, group, name, type)->attribute;
}

namespace {

// The host's geometry for an input with nothing usable connected: none.
class EmptyGeo : public GeoOp {
public:
    EmptyGeo() : GeoOp(nullptr) {}
    const char* Class() const override { return "EmptyGeo"; }
    int maximum_inputs() const override { return 0; }
};

const char* const RENDER_MODES[] = {"off", "wireframe", "solid", "textured", nullptr};
const char* const DISPLAY_MODES[] = {"off", "wireframe", "solid", "textured", nullptr};

}  // namespace

GeoOp::GeoOp(Node* node) : Op(node) {}

bool GeoOp::test_input(int, Op* op) const { return dynamic_cast<GeoOp*>(op) != nullptr; }

Op* GeoOp::default_input(int) const {
    // One empty operator is shared by every caller; it is created once and never deleted.
    static auto* empty = new EmptyGeo;
    return empty;
}

void GeoOp::knobs(Knob_Callback f) {
    Enumeration_knob(f, &m_display, DISPLAY_MODES, "display");
    SetFlags(f, Knob::NO_RERENDER);
    Bool_knob(f, &m_selectable, "selectable");
    SetFlags(f, Knob::NO_RERENDER);
    Enumeration_knob(f, &m_renderMode, RENDER_MODES, "render_mode");
}

int GeoOp::knob_changed(Knob*) { return 0; }

namespace {

// The host's own 3D drawing of a geometry operator: its faces as grey outlines.
void drawWireframe(void* data, ViewerContext* context) {
    // Draws only during the line-drawing pass.
    if (context->event() != DRAW_LINES) return;
    auto* op = static_cast<GeoOp*>(data);
    // Validates first, so the drawing reflects the current knobs.
    op->validate(true);
    const GeometryList& list = op->geometryList();
    glPushAttrib(GL_CURRENT_BIT);
    glColor4f(0.7f, 0.7f, 0.7f, 1);
    for (unsigned o = 0; o < list.objects(); ++o) {
        const GeoInfo& info = list[o];
        const PointList* points = info.point_list();
        if (!points) continue;
        glPushMatrix();
        // Each object's matrix is applied around its own primitives and then popped.
        glMultMatrixf(info.matrix.array());
        for (unsigned p = 0; p < info.primitives(); ++p) {
            const Primitive* prim = info.primitive(p);
            glBegin(GL_LINE_LOOP);
            for (unsigned v = 0; v < prim->vertices(); ++v) {
                const unsigned i = prim->vertex(v);
                // Vertex indices beyond the point list are skipped rather than drawn.
                if (i < points->size()) glVertex3f((*points)[i].x, (*points)[i].y, (*points)[i].z);
            }
            glEnd();
        }
        glPopMatrix();
    }
    glPopAttrib();
}

}  // namespace

int GeoOp::doAnyHandles(ViewerContext*) { return 2; }

void GeoOp::build_handles(ViewerContext* context) {
    // Upstream geometry is drawn too, as in the host, unless the operator leaves an input out.
    Op::build_handles(context);
    // The wireframe is added only in 3D viewers, and only when display is not off.
    if (context && context->viewer_mode() != VIEWER_2D && display3d() != 0)
        context->add_draw_handle(&drawWireframe, this, node(), 16);
}

void GeoOp::seedHashes() {
    // Each group's hash starts from the class name alone.
    for (auto& h : m_hashes) {
        h.reset();
        h.append(Class());
    }
}

void GeoOp::appendGeometryKnobs() {
    if (!node()) return;
    // Every knob flagged as modifying geometry feeds every group's hash, so changing any such knob
    // marks all groups changed.
    for (const auto& k : node()->knobs)
        if (k->flag(Knob::MODIFIES_GEOMETRY))
            for (auto& h : m_hashes) k->append(h, &outputContext());
}

void GeoOp::get_geometry_hash() { appendGeometryKnobs(); }

void GeoOp::geometry_engine(Scene&, GeometryList& out) { out.delete_objects(); }

void GeoOp::updateGeometry(Scene& scene) {
    seedHashes();
    get_geometry_hash();
    m_rebuildMask = 0;
    for (int g = 0; g < Group_Last; ++g)
        if (!m_built || m_hashes[g] != m_lastHashes[g]) m_rebuildMask |= 1 << g;
    if (m_rebuildMask) geometry_engine(scene, m_list);
    // Hashes are saved after building, so the next update compares against this build.
    std::copy(std::begin(m_hashes), std::end(m_hashes), std::begin(m_lastHashes));
    m_built = true;
}

void GeoOp::_validate(bool) {
    Scene scene;
    scene.frame = outputContext().frame();
    updateGeometry(scene);
}

void GeoOp::get_geometry(Scene&, GeometryList& out) {
    validate(true);
    // The operator keeps its own list for the next update; out receives a copy.
    out = m_list;
}

void SourceGeo::geometry_engine(Scene& scene, GeometryList& out) {
    create_geometry(scene, out);
    for (unsigned i = 0; i < out.objects(); ++i) init_geoinfo_parms(out[i]);
}

void ModifyGeo::seedHashes() {
    auto* in = dynamic_cast<GeoOp*>(input(0));
    if (in && in != this) {
        // The input is validated before its hashes are read, so they describe its current
        // geometry. Taking them over means an upstream change marks this operator's groups changed
        // too.
        in->validate(true);
        for (int g = 0; g < Group_Last; ++g) {
            m_hashes[g] = in->hash(g);
            m_hashes[g].append(Class());
        }
    } else {
        GeoOp::seedHashes();
    }
}

void ModifyGeo::geometry_engine(Scene& scene, GeometryList& out) {
    auto* in = dynamic_cast<GeoOp*>(input(0));
    // With no usable input, the operator starts from an empty list.
    if (in && in != this)
        in->get_geometry(scene, out);
    else
        out.delete_objects();
    // modify_geometry runs once for each object, with its index, after the input's geometry has
    // been copied in.
    for (unsigned i = 0; i < out.objects(); ++i) modify_geometry(static_cast<int>(i), scene, out);
}

}  // namespace Image
}  // namespace DD

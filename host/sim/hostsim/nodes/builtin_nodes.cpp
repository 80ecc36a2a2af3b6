/*
 * Defines the host's built-in Op classes, Axis, Camera, TransformGeo, Cube, Card, Constant and
 * Tracker, and registers each by name through static Op::Description objects. Cube and Card share
 * buildMesh, which writes one object of polygons with per-vertex "uv" and "N" attributes. Free
 * functions read knobs back by name: transformAt composes a matrix from "translate", "rotate",
 * "scaling" and "matrix", and the camera helpers read "focal" and "haperture" with fallbacks.
 * trackerTracks and addTrack move Track values in and out of the Tracker's table. TransformGeoOp
 * calls transformAt on its own node, so the geometry and the matrix read back always agree.
 */
#include "hostsim/nodes/builtin_nodes.h"

#include <algorithm>

#include "DDImage/AxisOp.h"
#include "DDImage/CameraOp.h"
#include "DDImage/Iop.h"
#include "DDImage/Knobs.h"
#include "DDImage/ModifyGeo.h"
#include "DDImage/Op.h"
#include "DDImage/Polygon.h"
#include "DDImage/SourceGeo.h"
#include "DDImage/Table_KnobI.h"
#include "kit/knob_data.h"
#include "kit/node.h"
#include "kit/runtime.h"

namespace hostsim {
namespace nodes {

using namespace DD::Image;

namespace {

// Adds only a class name to AxisOp.
class AxisNode : public AxisOp {
public:
    explicit AxisNode(Node* node) : AxisOp(node) {}
    const char* Class() const override { return "Axis"; }
};

class CameraNode : public DD::Image::CameraOp {
public:
    explicit CameraNode(Node* node) : DD::Image::CameraOp(node) {}
    const char* Class() const override { return "Camera"; }
    // A camera built here takes no inputs.
    int maximum_inputs() const override { return 0; }
};

// Places its input's geometry: each object's matrix goes under T * R * S and then its "matrix".
class TransformGeoOp : public ModifyGeo {
public:
    explicit TransformGeoOp(Node* node) : ModifyGeo(node) {}
    const char* Class() const override { return "TransformGeo"; }
    // The knob names must match those transformAt looks up; a rename breaks both the geometry and
    // external readers.
    void knobs(Knob_Callback f) override {
        XYZ_knob(f, m_translate, "translate");
        XYZ_knob(f, m_rotate, "rotate");
        f(XYZ_KNOB, FLOAT_STORE, m_scaling, "scaling");
        Array_knob(f, m_matrix, 16, "matrix");  // column by column, applied after T * R * S
        GeoOp::knobs(f);
    }
    // Hashes the composed matrix at the output frame into Group_Matrix, so any change of the
    // resulting transform changes that hash.
    void get_geometry_hash() override {
        GeoOp::get_geometry_hash();
        // Identity when the op has no node.
        const Matrix4 m = node() ? transformAt(*node(), outputContext().frame()) : Matrix4();
        hash(Group_Matrix).append(m.array(), sizeof(float) * 16);
    }
    void modify_geometry(int obj, Scene&, GeometryList& out) override {
        const Matrix4 m = node() ? transformAt(*node(), outputContext().frame()) : Matrix4();
        GeoInfo& info = out[static_cast<unsigned>(obj)];
        // Left-multiplies, so the object's own matrix applies first and this transform after it.
        info.matrix = m * info.matrix;
    }

private:
    float m_translate[3] = {0, 0, 0};
    float m_rotate[3] = {0, 0, 0};
    float m_scaling[3] = {1, 1, 1};
    float m_matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// Faces with texture coordinates per vertex ("uv") and normals per vertex ("N").
struct Face {
    std::vector<unsigned> points;
    std::vector<Vector4> uvs;
    Vector3 normal;
};

// Writes object 0 only. Primitives and vertex attributes are rebuilt when the mask asks or the
// primitive count differs, and points likewise. Vertex v counts corners across faces in order:
// face k's corner i sits after all corners of earlier faces, so the cube's third face starts at
// vertex 8. Each face needs as many uvs as points.
void buildMesh(GeometryList& out, int rebuildMask, const std::vector<Vector3>& points, const std::vector<Face>& faces) {
    out.add_object(0);
    if (rebuildMask & (Mask_Primitives | Mask_Vertices) || out[0].primitives() != faces.size()) {
        out.delete_primitives(0);
        for (const auto& f : faces) {
            auto* poly = new Polygon(static_cast<unsigned>(f.points.size()), true);
            for (unsigned i = 0; i < f.points.size(); ++i) poly->vertex(i) = f.points[i];
            out.add_primitive(0, poly);
        }
        Attribute* uv = out.writable_attribute(0, Group_Vertices, "uv", VECTOR4_ATTRIB);
        Attribute* n = out.writable_attribute(0, Group_Vertices, "N", NORMAL_ATTRIB);
        std::size_t v = 0;
        for (const auto& f : faces)
            for (std::size_t i = 0; i < f.points.size(); ++i, ++v) {
                uv->vector4(v) = f.uvs[i];
                n->normal(v) = f.normal;
            }
    }
    // Replaces the whole point list.
    if (rebuildMask & Mask_Points || out[0].points() != points.size()) *out.writable_points(0) = points;
}

// An axis-aligned box from its two corners ("cube": x, y, n, r, t, f).
class CubeOp : public SourceGeo {
public:
    // m_box holds x0, y0, z0, x1, y1, z1.
    explicit CubeOp(Node* node) : SourceGeo(node) {}
    const char* Class() const override { return "Cube"; }
    void knobs(Knob_Callback f) override {
        Array_knob(f, m_box, 6, "cube");
        GeoOp::knobs(f);
    }
    void get_geometry_hash() override {
        GeoOp::get_geometry_hash();
        // Only the corners feed the hash, in Group_Points; the topology never changes.
        hash(Group_Points).append(m_box, sizeof m_box);
    }
    void create_geometry(Scene&, GeometryList& out) override {
        const float x0 = m_box[0], y0 = m_box[1], z0 = m_box[2], x1 = m_box[3], y1 = m_box[4], z1 = m_box[5];
        // Points 0 to 3 lie on z0 going (x0,y0), (x1,y0), (x1,y1), (x0,y1); points 4 to 7 repeat
        // that order on z1.
        const std::vector<Vector3> points = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0},
                                             {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
        const std::vector<Vector4> quadUv = {{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 0, 1}};
        // Counter-clockwise seen from outside.
        const std::vector<Face> faces = {{{4, 5, 6, 7}, quadUv, {0, 0, 1}}, {{1, 0, 3, 2}, quadUv, {0, 0, -1}},
                                         {{5, 1, 2, 6}, quadUv, {1, 0, 0}}, {{0, 4, 7, 3}, quadUv, {-1, 0, 0}},
                                         {{7, 6, 2, 3}, quadUv, {0, 1, 0}}, {{0, 1, 5, 4}, quadUv, {0, -1, 0}}};
        // With the default box, the +z face 4, 5, 6, 7 runs (-0.5,-0.5,0.5), (0.5,-0.5,0.5),
        // (0.5,0.5,0.5), (-0.5,0.5,0.5), which is counter-clockwise seen from +z.
        buildMesh(out, rebuild_mask(), points, faces);
    }

private:
    float m_box[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
};

// A flat rectangle in the z = 0 plane, centred on the origin.
class CardOp : public SourceGeo {
public:
    explicit CardOp(Node* node) : SourceGeo(node) {}
    const char* Class() const override { return "Card"; }
    void knobs(Knob_Callback f) override {
        Float_knob(f, &m_width, "width");
        Float_knob(f, &m_height, "height");
        GeoOp::knobs(f);
    }
    void get_geometry_hash() override {
        GeoOp::get_geometry_hash();
        hash(Group_Points).append(m_width);
        hash(Group_Points).append(m_height);
    }
    void create_geometry(Scene&, GeometryList& out) override {
        // For a width of 2 and a height of 1, the corners are (-1,-0.5,0), (1,-0.5,0), (1,0.5,0)
        // and (-1,0.5,0).
        const float w = m_width / 2, h = m_height / 2;
        buildMesh(out, rebuild_mask(), {{-w, -h, 0}, {w, -h, 0}, {w, h, 0}, {-w, h, 0}},
                  {{{0, 1, 2, 3}, {{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 0, 1}}, {0, 0, 1}}});
    }

private:
    float m_width = 1, m_height = 1;
};

// A flat colour over the root format.
class ConstantOp : public Iop {
public:
    explicit ConstantOp(Node* node) : Iop(node) {}
    const char* Class() const override { return "Constant"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override { AColor_knob(f, m_color, "color"); }
    // Appends the output frame to the hash.
    void append(Hash& h) override { h.append(outputContext().frame()); }
    // Channels 1 to 4 take m_color[0] to [3] in order, writing r - x values from x; other
    // requested channels are left as they are.
    void engine(int, int x, int r, ChannelSet channels, Row& row) override {
        for (int c = 1; c <= 4; ++c)
            if (channels.contains(static_cast<Channel>(c)))
                std::fill_n(row.writable(static_cast<Channel>(c)) + x, r - x, m_color[c - 1]);
    }

protected:
    // The output info comes from kit::setRootPlateInfo.
    void _validate(bool) override { kit::setRootPlateInfo(m_info); }

private:
    float m_color[4] = {0, 0, 0, 0};
};

class TrackerOp : public Op {
public:
    explicit TrackerOp(Node* node) : Op(node) {}
    const char* Class() const override { return "Tracker"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 1; }
    // The knob callback runs on every pass. Columns are added only while knobs are being made,
    // which fixes column indices 0 to 3 for trackerTracks and addTrack.
    void knobs(Knob_Callback f) override {
        Knob* k = Table_knob(f, "tracks");
        if (f.makeKnobs()) {
            Table_KnobI* t = k->tableKnob();
            t->addStringColumn("name", "name", true, 100);
            t->addColumn("enable", "e", Table_KnobI::FlagColumn, true, 20);
            t->addColumn("track_x", "x", Table_KnobI::AnimatedColumn, true, 80);
            t->addColumn("track_y", "y", Table_KnobI::AnimatedColumn, true, 80);
        }
    }
};

// Factory passed to Op::Description; the caller owns the new op.
template <class T>
Op* build(Node* node) {
    return new T(node);
}

// The fallback fills all three values when the knob is missing or has fewer than three channels; a
// missing "scaling" gives (1, 1, 1).
Vector3 triple(const Knob* k, double t, float fallback) {
    if (!k || k->channels() < 3) return {fallback, fallback, fallback};
    return {static_cast<float>(k->get_value_at(t, 0)), static_cast<float>(k->get_value_at(t, 1)),
            static_cast<float>(k->get_value_at(t, 2))};
}

// Reads channel 0 only.
double valueAt(const Node& node, const char* knob, double t, double fallback) {
    const Knob* k = node.findKnob(knob);
    return k ? k->get_value_at(t, 0) : fallback;
}

}  // namespace

// The static Descriptions are constructed on the first call only. The Tracker is described after
// the plate and file readers are registered.
void registerBuiltinNodes() {
    static const Op::Description camera("Camera", build<CameraNode>);
    static const Op::Description axis("Axis", build<AxisNode>);
    static const Op::Description transformGeo("TransformGeo", build<TransformGeoOp>);
    static const Op::Description cube("Cube", build<CubeOp>);
    static const Op::Description card("Card", build<CardOp>);
    static const Op::Description constant("Constant", build<ConstantOp>);
    registerSyntheticPlate();
    registerFileReaders();
    static const Op::Description tracker("Tracker", build<TrackerOp>);
}

// Without "translate" the result is the identity, even if "rotate" or "scaling" exist. A missing
// rotate reads 0 and a missing scaling reads 1.
Matrix4 transformAt(const Node& node, double t) {
    const Knob* translate = node.findKnob("translate");
    if (!translate) return Matrix4();
    Matrix4 m = kit::composeTRS(triple(translate, t, 0), triple(node.findKnob("rotate"), t, 0),
                                triple(node.findKnob("scaling"), t, 1));
    // Used only with exactly 16 channels. Channel c*4+r fills column c, row r, so channel 12 is
    // column 3, row 0. It multiplies on the right: T * R * S * e.
    if (const Knob* extra = node.findKnob("matrix"); extra && extra->channels() == 16) {
        Matrix4 e;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) e[c][r] = static_cast<float>(extra->get_value_at(t, c * 4 + r));
        m = m * e;
    }
    return m;
}

// Fallbacks of 50 and 24.576 apply only when the knob is missing.
double cameraFocalAt(const Node& node, double t) { return valueAt(node, "focal", t, 50); }
double cameraApertureAt(const Node& node, double t) { return valueAt(node, "haperture", t, 24.576); }

// Frames come from the keys of track_x (column 2); y is sampled at those frames, so keys only on y
// are not listed. A node without the table gives no tracks.
std::vector<Track> trackerTracks(const Node& node) {
    std::vector<Track> out;
    Knob* k = node.findKnob("tracks");
    Table_KnobI* t = k ? k->tableKnob() : nullptr;
    if (!t) return out;
    for (int r = 0; r < t->getRowCount(); ++r) {
        Track track;
        track.name = t->getCellString(r, 0);
        track.enabled = t->getCellBool(r, 1);
        for (int key = 0; key < t->getKeyCount(r, 2); ++key) {
            const double f = t->getKeyTime(r, 2, key);
            track.positions[f] = {t->getValueAt(r, 2, f), t->getValueAt(r, 3, f)};
        }
        out.push_back(std::move(track));
    }
    return out;
}

// Does nothing without the table. Each position sets x and y at its frame in the new row.
void addTrack(Node& node, const Track& track) {
    Knob* k = node.findKnob("tracks");
    Table_KnobI* t = k ? k->tableKnob() : nullptr;
    if (!t) return;
    const int r = t->addRow();
    t->setCellString(r, 0, track.name);
    t->setCellBool(r, 1, track.enabled);
    for (const auto& p : track.positions) {
        t->setValueAt(r, 2, p.first, p.second.first);
        t->setValueAt(r, 3, p.first, p.second.second);
    }
}

}  // namespace nodes
}  // namespace hostsim

/*
 * Tests geometry in the session. It checks the hash of each group and the rebuild mask of Cube and
 * TransformGeo as knobs change, and that TransformGeo places its input's points through the object
 * matrix at each frame. It also covers Card, nodes that have no geometry or make none, and how
 * GeometryList keeps primitive vertices and typed attributes across a copy. A test operator,
 * WeightedPoints, is registered under its own class name and gives geometry of known size per
 * frame, so the last test can check which frames' operators a node keeps under the runtime's count
 * and byte bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "DDImage/GeoOp.h"
#include "DDImage/Polygon.h"
#include "DDImage/SourceGeo.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "kit/node.h"
#include "kit/runtime.h"

using namespace DD::Image;
using hostsim::Session;
namespace nodes = hostsim::nodes;

namespace {

// One evaluation of a geometry operator: the hash of each group, indexed by group, and the rebuild
// mask it reported.
struct Hashes {
    Hash h[Group_Last];
    int mask;
};

// Validates the node, then reads its operator as a GeoOp, so the node must be one that makes
// geometry.
Hashes evaluate(Session& s, Node* n) {
    Hashes out{};
    EXPECT_TRUE(s.validate(n));
    auto* geo = dynamic_cast<GeoOp*>(s.op(n));
    for (int g = 0; g < Group_Last; ++g) out.h[g] = geo->hash(g);
    out.mask = geo->rebuild_mask();
    return out;
}

// Sets bit g for each group whose hash differs, so the result compares directly with masks such as
// Mask_Points, as the steps below do.
int changedGroups(const Hashes& a, const Hashes& b) {
    int mask = 0;
    for (int g = 0; g < Group_Last; ++g)
        if (a.h[g] != b.h[g]) mask |= 1 << g;
    return mask;
}

TEST(Geometry, GroupHashesMoveOnlyWithTheirContentAndTheRebuildMaskFollows) {
    Session s;
    Node* cube = s.createNode("Cube");
    Node* move = s.createNode("TransformGeo");
    s.connect(move, 0, cube);
    const Hashes first = evaluate(s, cube);
    // A first evaluation rebuilds every group, of the cube and of the transform alike.
    EXPECT_EQ(first.mask, Mask_All_Geometry);
    const Hashes firstMove = evaluate(s, move);
    EXPECT_EQ(firstMove.mask, Mask_All_Geometry);

    // One knob edit (none when node is null) and, for each node, the groups whose hashes should
    // move; these must also be that node's rebuild mask.
    struct Step {
        const char* what;
        Node* node;
        const char* knob;
        const char* text;
        int cubeGroups, moveGroups;
    };
    // The new corners move the cube's points and so the transform's points too; display touches no
    // hash; translate moves only the transform's matrix; setting the corners they already have
    // moves nothing.
    const Step steps[] = {
        {"nothing changed", nullptr, nullptr, nullptr, 0, 0},
        {"cube corners", cube, "cube", "-1 -1 -1 1 1 1", Mask_Points, Mask_Points},
        {"display only", cube, "display", "2", 0, 0},
        {"transform moves", move, "translate", "0 0 1", 0, Mask_Matrix},
        {"same corners again", cube, "cube", "-1 -1 -1 1 1 1", 0, 0},
    };
    Hashes cubeBefore = first, moveBefore = firstMove;
    for (const auto& step : steps) {
        if (step.node) {
            ASSERT_TRUE(s.setKnobText(step.node, step.knob, step.text)) << step.what;
        }
        // Both nodes are evaluated at every step and compared with the step before, so each mask
        // reflects only the latest edit.
        const Hashes c = evaluate(s, cube), m = evaluate(s, move);
        EXPECT_EQ(changedGroups(cubeBefore, c), step.cubeGroups) << step.what;
        EXPECT_EQ(c.mask, step.cubeGroups) << step.what;
        EXPECT_EQ(changedGroups(moveBefore, m), step.moveGroups) << step.what;
        EXPECT_EQ(m.mask, step.moveGroups) << step.what;
        cubeBefore = c;
        moveBefore = m;
    }
    // The same content gives the same hashes in a fresh session (no addresses in them).
    const std::string script = s.saveScript();
    s.loadScript(script);
    const Hashes again = evaluate(s, s.node("TransformGeo1"));
    // Compared with the last step's hashes, which were taken before the reload.
    EXPECT_EQ(changedGroups(again, moveBefore), 0);
}

TEST(Geometry, TransformGeoPlacesItsInputsPointsAtEveryFrame) {
    Session s;
    Node* cube = s.createNode("Cube", {{"cube", "0 0 0 2 1 0.5"}});
    Node* move =
        s.createNode("TransformGeo", {{"translate", "{curve x1 0 x5 4} 1 0"}, {"rotate", "0 {curve x1 0 x5 90} 0"}});
    s.connect(move, 0, cube);
    const GeometryList source = s.geometryAt(cube, 1);
    ASSERT_EQ(source.objects(), 1u);
    ASSERT_EQ(source[0].points(), 8u);
    EXPECT_EQ(source[0].primitives(), 6u);
    EXPECT_EQ(source[0].vertices(), 24u);
    for (int f = 1; f <= 5; ++f) {
        const GeometryList moved = s.geometryAt(move, f);
        const Matrix4 m = nodes::transformAt(*move, f);
        ASSERT_EQ(moved[0].points(), 8u);
        for (unsigned i = 0; i < 8; ++i) {
            // Points stay in object space; the object's matrix places them.
            EXPECT_EQ((*moved[0].point_list())[i], (*source[0].point_list())[i]);
            // want applies the matrix built from the node's knobs; got applies the matrix carried
            // on the object, and the two must agree.
            const Vector3 want = m.transform((*source[0].point_list())[i]);
            const Vector3 got = moved[0].matrix.transform((*moved[0].point_list())[i]);
            EXPECT_NEAR(got.x, want.x, 1e-5) << "frame " << f << " point " << i;
            EXPECT_NEAR(got.y, want.y, 1e-5) << "frame " << f << " point " << i;
            EXPECT_NEAR(got.z, want.z, 1e-5) << "frame " << f << " point " << i;
        }
    }
    // Independent check of one frame: at 3, x moves by 2 and a quarter turn's half about y.
    const GeometryList at3 = s.geometryAt(move, 3);
    const Vector3 corner = at3[0].matrix.transform((*at3[0].point_list())[1]);  // (2, 0, 0) of the cube
    // At frame 3 the turn is 45 degrees, so (2, 0, 0) turns to (2 cos 45, 0, -2 sin 45) and then
    // moves by (2, 1, 0).
    EXPECT_NEAR(corner.x, 2 + 2 * std::cos(0.25 * 3.14159265358979323846), 1e-5);
    EXPECT_NEAR(corner.y, 1, 1e-5);
    EXPECT_NEAR(corner.z, -2 * std::sin(0.25 * 3.14159265358979323846), 1e-5);
    // Topology and attributes come through unchanged.
    const GeometryList moved = s.geometryAt(move, 2);
    EXPECT_EQ(moved[0].vertex_to_point(), source[0].vertex_to_point());
    ASSERT_NE(moved[0].get_group_attribute(Group_Vertices, "uv"), nullptr);
    EXPECT_EQ(*moved[0].get_group_attribute(Group_Vertices, "uv"),
              *source[0].get_group_attribute(Group_Vertices, "uv"));
}

TEST(Geometry, CardIsAFlatQuadAndNothingConnectedGivesNoObjects) {
    Session s;
    Node* card = s.createNode("Card", {{"width", "4"}, {"height", "0.001"}});
    const GeometryList g = s.geometryAt(card, 1);
    ASSERT_EQ(g.objects(), 1u);
    ASSERT_EQ(g[0].points(), 4u);
    // Width 4 and height 0.001 give half-sizes 2 and 0.0005, so the card lies in the xy plane and
    // faces +z.
    EXPECT_EQ((*g[0].point_list())[2], Vector3(2, 0.0005f, 0));
    EXPECT_EQ(g[0].get_attribute("N")->normal(0), Vector3(0, 0, 1));
    Node* move = s.createNode("TransformGeo");
    // A TransformGeo with no input gives an empty list; a Constant makes no geometry, so asking it
    // for geometry throws.
    EXPECT_EQ(s.geometryAt(move, 1).objects(), 0u);
    EXPECT_THROW(s.geometryAt(s.createNode("Constant"), 1), hostsim::SessionError);
}

// Primitives of mixed sizes added one by one: each one's vertices follow the ones before it.
TEST(Geometry, AddedPrimitivesAppendTheirVertices) {
    GeometryList list;
    // Faces of 3, 4, 2 and 5 vertices, so their offsets should come to 0, 3, 7 and 9.
    const std::vector<std::vector<unsigned>> faces = {{0, 1, 2}, {2, 3, 4, 5}, {5, 0}, {1, 2, 3, 4, 5}};
    std::vector<unsigned> expected;
    for (const auto& face : faces) {
        auto* poly = new Polygon(static_cast<unsigned>(face.size()), true);
        for (unsigned i = 0; i < face.size(); ++i) poly->vertex(i) = face[i];
        // Adding to object 0 of an empty list creates that object, which list[0] below relies on.
        list.add_primitive(0, poly);
        expected.insert(expected.end(), face.begin(), face.end());
    }
    EXPECT_EQ(list[0].vertex_to_point(), expected);
    unsigned offset = 0;
    for (unsigned p = 0; p < list[0].primitives(); ++p) {
        EXPECT_EQ(list[0].primitive(p)->vertex_offset(), offset) << p;
        offset += list[0].primitive(p)->vertices();
    }
    list.delete_primitives(0);
    auto* single = new Polygon(3, true);
    single->vertex(0) = 7;
    list.add_primitive(0, single);
    // After the primitives are deleted the offsets start again from 0, and vertices left unset
    // read 0.
    EXPECT_EQ(list[0].vertex_to_point(), (std::vector<unsigned>{7, 0, 0}));
    EXPECT_EQ(list[0].primitive(0)->vertex_offset(), 0u);
}

TEST(Geometry, AttributesOfEveryTypeRoundTripThroughAList) {
    GeometryList list;
    // Adding object 1 also creates object 0, which stays without points, as the copy shows below.
    list.add_object(1);
    *list.writable_points(1) = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    auto* tri = new Polygon(3, true);
    for (unsigned i = 0; i < 3; ++i) tri->vertex(i) = 2 - i;
    list.add_primitive(1, tri);
    Matrix4 m;
    // The object's matrix differs from identity only at [3][0], so the copy's matrix check cannot
    // pass by default.
    m[3][0] = 5;
    list[1].matrix = m;

    struct Case {
        GroupType group;
        const char* name;
        AttribType type;
        std::size_t size;
    };
    // Sizes follow the group: three for the points and the vertices of the triangle, and one for
    // the object and for its single primitive.
    const Case cases[] = {{Group_Points, "weight", FLOAT_ATTRIB, 3},    {Group_Vertices, "uv", VECTOR4_ATTRIB, 3},
                          {Group_Vertices, "N", NORMAL_ATTRIB, 3},      {Group_Points, "id", INT_ATTRIB, 3},
                          {Group_Object, "name", STD_STRING_ATTRIB, 1}, {Group_Object, "xform", MATRIX4_ATTRIB, 1},
                          {Group_Primitives, "face", INT_ATTRIB, 1}};
    for (const auto& c : cases) {
        Attribute* a = list.writable_attribute(1, c.group, c.name, c.type);
        ASSERT_EQ(a->size(), c.size) << c.name;
        for (std::size_t i = 0; i < c.size; ++i) {
            // Entry i holds i + 0.5 in its type's form, while integers hold i times 7 minus 3, so
            // entry 2 holds 11.
            const float v = static_cast<float>(i) + 0.5f;
            switch (c.type) {
                case FLOAT_ATTRIB:
                    a->flt(i) = v;
                    break;
                case VECTOR4_ATTRIB:
                    a->vector4(i) = {v, -v, 2 * v, 1};
                    break;
                case NORMAL_ATTRIB:
                    a->normal(i) = {0, v, 0};
                    break;
                case INT_ATTRIB:
                    a->integer(i) = static_cast<int>(i) * 7 - 3;
                    break;
                case STD_STRING_ATTRIB:
                    a->stdstring(i) = "obj \"" + std::to_string(i) + "\"";
                    break;
                case MATRIX4_ATTRIB:
                    a->matrix4(i) = m;
                    break;
            }
        }
    }
    // The copy keeps its own data, since the original's objects are deleted before any check.
    const GeometryList copy = list;  // as a consumer receives it
    list.delete_objects();
    ASSERT_EQ(copy.objects(), 2u);
    EXPECT_EQ(copy[0].point_list(), nullptr);
    EXPECT_EQ(copy[1].matrix, m);
    EXPECT_EQ(copy[1].vertex_to_point(), (std::vector<unsigned>{2, 1, 0}));
    for (const auto& c : cases) {
        const Attribute* a = copy[1].get_group_attribute(c.group, c.name);
        ASSERT_NE(a, nullptr) << c.name;
        EXPECT_EQ(a->type(), c.type) << c.name;
        ASSERT_EQ(a->size(), c.size) << c.name;
        // Only the last entry is checked; for groups of one it is entry 0, which is why the string
        // reads obj "0".
        const std::size_t last = c.size - 1;
        const float v = static_cast<float>(last) + 0.5f;
        switch (c.type) {
            case FLOAT_ATTRIB:
                EXPECT_EQ(a->flt(last), v);
                break;
            case VECTOR4_ATTRIB:
                EXPECT_EQ(a->vector4(last), (Vector4{v, -v, 2 * v, 1}));
                break;
            case NORMAL_ATTRIB:
                EXPECT_EQ(a->normal(last), Vector3(0, v, 0));
                break;
            case INT_ATTRIB:
                EXPECT_EQ(a->integer(last), static_cast<int>(last) * 7 - 3);
                break;
            case STD_STRING_ATTRIB:
                EXPECT_EQ(a->stdstring(last), "obj \"0\"");
                break;
            case MATRIX4_ATTRIB:
                EXPECT_EQ(a->matrix4(last), m);
                break;
        }
    }
    // get_group_attribute looks only in the named group, while get_attribute finds uv among the
    // vertices; index 3 is past the three weights and throws.
    EXPECT_EQ(copy[1].get_group_attribute(Group_Points, "uv"), nullptr);  // wrong group
    EXPECT_EQ(copy[1].get_attribute("uv")->type(), VECTOR4_ATTRIB);
    EXPECT_THROW(copy[1].get_attribute("weight")->flt(3), std::out_of_range);
}

// Points at x = the operator's frame, each with a weight: an attribute of the operator's own naming,
// as plug-ins write (bone weights, offsets), beside its points.
class WeightedPoints : public SourceGeo {
public:
    static constexpr unsigned POINTS = 500;
    // The least such a frame's geometry holds: its points and their weights.
    static constexpr std::size_t LEAST_BYTES = POINTS * (sizeof(Vector3) + sizeof(float));

    using SourceGeo::SourceGeo;
    const char* Class() const override { return "TestWeightedPoints"; }
    void create_geometry(Scene&, GeometryList& out) override {
        out.delete_objects();
        out.add_object(0);
        // Every point sits at x equal to the frame asked for, so a frame's geometry shows which
        // frame made it; the weights run from 0 to 499.
        out.writable_points(0)->assign(POINTS, Vector3(static_cast<float>(outputContext().frame()), 0, 0));
        Attribute* weights = out.writable_attribute(0, Group_Points, "weight", FLOAT_ATTRIB);
        for (unsigned i = 0; i < POINTS; ++i) weights->flt(i) = static_cast<float>(i);
    }
};
Op* buildWeightedPoints(Node* node) { return new WeightedPoints(node); }
// Registers the class so that createNode can make it by that name.
const Op::Description WEIGHTED_POINTS("TestWeightedPoints", buildWeightedPoints);

// A node asked for its geometry at many frames keeps the operators of the most recently asked
// frames within the session's bounds, weighing all that their geometry holds; a frame let go is
// made again when asked for, with its own geometry.
TEST(Geometry, OperatorsAtOtherFramesAreKeptWithinTheBoundsMostRecentFirst) {
    // Bounds as {count, bytes}, and the frames expected in secondaryOrder, most recent first.
    struct Case {
        const char* what;
        kit::Runtime::SecondaryBounds bounds;
        std::vector<double> kept;
    };
    const std::size_t least = WeightedPoints::LEAST_BYTES;
    // Frames are asked for from 2 to 12, then 10 again, then 13, so most recent first runs 13, 10,
    // 12, 11, 9 and so on. Four and a half floors of bytes keep four frames, a count of 3 keeps
    // three, and half a floor still keeps 13.
    const Case cases[] = {
        {"by bytes: room for four", {100, 4 * least + least / 2}, {13, 10, 12, 11}},
        {"by count", {3, std::size_t(1) << 30}, {13, 10, 12}},
        {"the most recent, however large", {100, least / 2}, {13}},
    };
    for (const auto& c : cases) {
        Session s;
        // The bounds belong to the runtime rather than the session, so each case sets them before
        // it creates its node.
        kit::Runtime::get().secondaryBounds = c.bounds;
        Node* n = s.createNode("TestWeightedPoints");
        ASSERT_NE(n, nullptr);
        for (double t : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10, 13}) s.geometryAt(n, t);
        ASSERT_TRUE(s.validate(n));  // the next action trims
        EXPECT_EQ(std::vector<double>(n->secondaryOrder.begin(), n->secondaryOrder.end()), c.kept) << c.what;
        EXPECT_EQ(n->secondary.size(), c.kept.size()) << c.what;
        std::size_t held = 0;
        for (const auto& op : n->secondary) held += kit::geometryBytes(*op.second);
        // A lone most recent frame may exceed the byte bound, so the total is checked only when
        // more than one frame is kept.
        if (c.kept.size() > 1) {
            EXPECT_LE(held, c.bounds.bytes) << c.what;
        }

        // Frame 2 was let go in every case, so it is made again and must hold frame 2's points and
        // every weight.
        const GeometryList again = s.geometryAt(n, 2);
        ASSERT_EQ(again.objects(), 1u) << c.what;
        EXPECT_EQ(again[0].points(), WeightedPoints::POINTS) << c.what;
        EXPECT_EQ((*again[0].point_list())[0].x, 2.0f) << c.what;
        EXPECT_EQ(again[0].get_attribute("weight")->flt(WeightedPoints::POINTS - 1), WeightedPoints::POINTS - 1.0f)
            << c.what;
    }
}

}  // namespace

/*
 * Tests writing a rigged geometry of two meshes, three bones and a five-node tree into a host
 * GeometryList and parsing it back. In the written list, objects 0 and 1 are the meshes, objects 2
 * to 4 are pointless bone objects that carry only attributes, and object 5 holds the node tree.
 * The tests check that layout, a lossless round trip, and how per-mesh matrices become either the
 * global transform or point moves. They also check in-place rewrites, that broken or randomly
 * edited lists add problems without crashing, and that host matrices convert to GLM without a
 * transpose. Each test builds its own list from makeRig or makeGeo, so edits never leak between
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "DDImage/GeometryList.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/rg/geo_list.h"

namespace {

namespace ddi = DD::Image;

// Translation-only matrix, used for the bone locals and the node transforms so the two agree.
glm::mat4 shift(float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); }

// Mesh 0: a thin strip of two quads with per-point normals; mesh 1: an L hexagon standing in the
// x-z plane with per-corner UVs.
rg::Geo makeGeo() {
    // Points come in pairs at x = 0, 1, 2: even indices at y = 0, odd ones at y = 0.01, so point 2
    // is (1, 0, 0).
    rg::MeshBuilder strip;
    std::vector<glm::vec3> normals;
    for (int i = 0; i < 3; ++i) {
        strip.addPoint({float(i), 0.0f, 0.0f}).addPoint({float(i), 0.01f, 0.0f});
        // One normal per point keeps the point-based normals the same length as the six points.
        normals.insert(normals.end(), 2, glm::vec3(0, 0, 1));
    }
    // The two quads share the edge 2-3, which gives six points and two faces.
    strip.addFace(std::vector<unsigned>{0, 2, 3, 1}).addFace(std::vector<unsigned>{2, 4, 5, 3});
    strip.setNormalsAttribute(rg::POINT_BASED, normals);
    rg::MeshBuilder ell;
    // The L's corners in (x, z); each UV is the corner halved, so corner 1 at (2, 0) gets UV (1,
    // 0).
    const float flat[][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
    std::vector<glm::vec2> uvs;
    for (const auto& p : flat) {
        ell.addPoint({p[0], 0.0f, p[1]});
        uvs.emplace_back(p[0] / 2, p[1] / 2);
    }
    // One hexagonal face over all six corners in order, so vertex i takes the UV of corner i.
    ell.addFace(std::vector<unsigned>{0, 1, 2, 3, 4, 5});
    ell.setUvsAttribute(rg::VERTEX_BASED, uvs);
    rg::Geo geo;
    geo.addMesh(strip.mesh());
    geo.addMesh(ell.mesh());
    return geo;
}

// Three bones in a chain under a scene root that also holds an unrelated node: five nodes.
rg::RiggedGeo makeRig() {
    // Accumulated globals are root (0,0,0), mid (1,0,0) and tip (2,0,0); each offset is the
    // inverse of that global, once per mesh.
    const std::vector<glm::mat4> locals{shift(0, 0, 0), shift(1, 0, 0), shift(1, 0, 0)};
    std::vector<rg::Bone> bones(3);
    const char* names[] = {"root", "mid", "tip"};
    glm::mat4 global(1.0f);
    for (int b = 0; b < 3; ++b) {
        global = global * locals[b];
        bones[b].name = names[b];
        bones[b].offsets = {glm::inverse(global), glm::inverse(global)};
        // One weight list per mesh, holding {point, weight} pairs; bone 2's mesh-0 list stays
        // empty.
        bones[b].weights.resize(2);
    }
    bones[0].weights[0] = {{0, 1.0f}, {1, 1.0f}, {2, 0.5f}, {3, 0.5f}};
    bones[1].weights[0] = {{2, 0.5f}, {3, 0.5f}, {4, 1.0f}, {5, 1.0f}};
    bones[1].weights[1] = {{0, 1.0f}, {1, 1.0f}, {5, 1.0f}};
    bones[2].weights[1] = {{2, 1.0f}, {3, 1.0f}, {4, 1.0f}};
    // Written depth-first, the tree is scene, root, mid, tip, camera, with camera a second child
    // of scene.
    rg::GeoNode scene("scene", glm::mat4(1.0f));
    rg::GeoNode root("root", locals[0]), mid("mid", locals[1]), tip("tip", locals[2]);
    mid.addChild(tip);
    root.addChild(mid);
    scene.addChild(root);
    scene.addChild(rg::GeoNode("camera", shift(0, 0, 5)));
    return rg::RiggedGeo(makeGeo(), bones, scene, locals, false);
}

// Returns a fresh list per call, so each malformed case or random round edits its own copy.
ddi::GeometryList writtenRig() {
    ddi::GeometryList list;
    const rg::RiggedGeo rig = makeRig();
    rg::writeRiggedGeo(list, rig, rig.transformed());
    return list;
}

ddi::Attribute& attr(ddi::GeometryList& list, unsigned obj, const char* name) {
    // get_attribute hands back a const pointer; the cast lets tests overwrite values to break the
    // layout. The attribute must exist, since it is dereferenced unchecked.
    return const_cast<ddi::Attribute&>(*list.object(obj).get_attribute(name));
}

struct Parsed {
    // Starts as an empty rig with a nameless root, which is the tree a parse leaves when it
    // rejects the stored one.
    rg::RiggedGeo rig{rg::Geo(), {}, rg::GeoNode("", glm::mat4(1.0f)), {}, true};
    glm::mat4 global{1.0f};
    std::vector<std::string> problems;
};

Parsed parse(const ddi::GeometryList& list, bool split = false) {
    Parsed p;
    rg::parseGeometryList(list, split, p.rig, p.global, &p.problems);
    return p;
}

// The ASSERT on child counts returns before indexing children that b lacks.
void expectSameTree(const rg::GeoNode& a, const rg::GeoNode& b) {
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.transform(), b.transform());
    ASSERT_EQ(a.childrenCount(), b.childrenCount());
    for (std::size_t c = 0; c < a.childrenCount(); ++c) expectSameTree(a.child(c), b.child(c));
}

TEST(GeoList, LayoutOfMeshesBonesAndNodeTree) {
    ddi::GeometryList list = writtenRig();
    // Two meshes, three bones and one tree object.
    ASSERT_EQ(list.objects(), 6u);
    EXPECT_EQ(list.object(0).points(), 6u);
    EXPECT_EQ(list.object(0).primitives(), 2u);
    EXPECT_EQ(list.object(1).primitives(), 1u);
    EXPECT_TRUE(list.object(0).get_group_attribute(ddi::Group_Points, "N"));
    // Vertex 1 of the L is corner (2, 0), whose halved UV (1, 0) is stored with w = 1.
    EXPECT_EQ(list.object(1).get_group_attribute(ddi::Group_Vertices, "uv")->vector4(1), (ddi::Vector4{1, 0, 0, 1}));
    for (unsigned b = 2; b < 5; ++b) {
        EXPECT_EQ(list.object(b).points(), 0u);
        EXPECT_EQ(list.object(b).primitives(), 0u);
        EXPECT_EQ(attr(list, b, rg::OFFSETS_ATTRIB).size(), 2u);
    }
    EXPECT_EQ(attr(list, 3, rg::BONE_NAME_ATTRIB).stdstring(0), "mid");
    // Bone 2 only weights mesh 1 points 2, 3 and 4, so all three of its mesh indices are 1.
    const ddi::Attribute& meshIdx = attr(list, 4, rg::AF_M_ATTRIB);
    ASSERT_EQ(meshIdx.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(meshIdx.integer(j), 1);
    EXPECT_EQ(attr(list, 3, rg::AF_P_ATTRIB).integer(4), 0);  // mesh 1's pairs follow mesh 0's
    const ddi::Attribute& parents = attr(list, 5, rg::NODE_PARENTS_ATTRIB);
    ASSERT_EQ(parents.size(), 5u);
    EXPECT_EQ(attr(list, 5, rg::NODE_NAMES_ATTRIB).size(), 5u);
    // Parent indices for scene, root, mid, tip and camera in write order.
    const std::vector<int> expected{-1, 0, 1, 2, 0};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(parents.integer(i), expected[i]);
}

TEST(GeoList, WriteReadRoundTrip) {
    const rg::RiggedGeo rig = makeRig();
    ddi::GeometryList list;
    rg::writeRiggedGeo(list, rig, rig.transformed());
    const Parsed p = parse(list);
    EXPECT_TRUE(p.problems.empty());
    EXPECT_EQ(p.global, glm::mat4(1.0f));
    const rg::Geo& back = p.rig.transformed();
    const rg::Geo& sent = rig.transformed();
    ASSERT_EQ(back.meshesCount(), 2u);
    for (std::size_t m = 0; m < 2; ++m) {
        const rg::Mesh &a = back.mesh(m), &b = sent.mesh(m);
        EXPECT_EQ(a.facePoints(), b.facePoints());
        EXPECT_EQ(a.normalsAttribute(), b.normalsAttribute());
        EXPECT_EQ(a.uvsAttribute(), b.uvsAttribute());
        EXPECT_EQ(a.uvs(), b.uvs());
        ASSERT_EQ(a.pointsCount(), b.pointsCount());
        for (std::size_t i = 0; i < a.pointsCount(); ++i) EXPECT_LT(glm::length(a.point(i) - b.point(i)), 1e-5f);
    }
    ASSERT_EQ(p.rig.bonesCount(), 3u);
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(p.rig.getBones()[b].name, rig.getBones()[b].name);
        EXPECT_EQ(p.rig.getBones()[b].weights, rig.getBones()[b].weights);
        EXPECT_EQ(p.rig.getBones()[b].offsets, rig.getBones()[b].offsets);
    }
    EXPECT_EQ(p.rig.localTransforms(), rig.localTransforms());
    expectSameTree(p.rig.getNodesTree(), rig.getNodesTree());

    const Parsed split = parse(list, true);
    // With splitting on, the single hexagon of mesh 1 comes back as two faces while the two quads
    // of mesh 0 stay two.
    EXPECT_EQ(split.rig.transformed().mesh(1).facesCount(), 2u);
    EXPECT_EQ(split.rig.transformed().mesh(0).facesCount(), 2u);
}

TEST(GeoList, MeshMatricesGiveTheGlobalTransformOrMoveTheMeshes) {
    const glm::mat4 m = shift(1, 2, 3);
    ddi::GeometryList list;
    rg::writeGeo(list, makeGeo(), cn::compat::REBUILD_PRIMITIVES);
    // Every mesh object gets the same matrix m, so parse reports it as the global and leaves the
    // points as built: L corner 1 stays (2, 0, 0).
    rg::rewriteGlobalTransforms(m, list);
    Parsed same = parse(list);
    EXPECT_EQ(same.global, m);
    EXPECT_EQ(same.rig.transformed().mesh(1).point(1), glm::vec3(2, 0, 0));

    // Once the mesh matrices differ, the passed global stays untouched and each matrix moves its
    // own points: (1,0,0) + (1,2,3) = (2,2,3) and (2,0,0) + (10,2,3) = (12,2,3).
    list.object(1).matrix[3][0] = 10.0f;
    Parsed differ;
    differ.global = glm::mat4(2.0f);
    rg::parseGeometryList(list, false, differ.rig, differ.global, nullptr);
    EXPECT_EQ(differ.global, glm::mat4(2.0f));
    EXPECT_EQ(differ.rig.transformed().mesh(0).point(2), glm::vec3(2, 2, 3));
    EXPECT_EQ(differ.rig.transformed().mesh(1).point(1), glm::vec3(12, 2, 3));

    // NaN matrices also leave the caller's global as it was.
    list.object(1).matrix[3][0] = std::numeric_limits<float>::quiet_NaN();
    list.object(0).matrix[3][0] = std::numeric_limits<float>::quiet_NaN();
    Parsed nan;
    nan.global = glm::mat4(2.0f);
    rg::parseGeometryList(list, false, nan.rig, nan.global, nullptr);
    EXPECT_EQ(nan.global, glm::mat4(2.0f));

    Parsed none;
    none.global = glm::mat4(2.0f);
    // An empty list resets the global to identity and leaves no meshes and a nameless tree.
    rg::parseGeometryList(ddi::GeometryList(), true, none.rig, none.global, nullptr);
    EXPECT_EQ(none.global, glm::mat4(1.0f));
    EXPECT_EQ(none.rig.transformed().meshesCount(), 0u);
    EXPECT_EQ(none.rig.getNodesTree().name(), "");
}

TEST(GeoList, RewritesInPlace) {
    rg::Geo geo = makeGeo();
    ddi::GeometryList list;
    rg::writeGeo(list, geo, cn::compat::REBUILD_PRIMITIVES);
    // Normals in both groups: the point group wins.
    ddi::Attribute* cornerNormals = list.writable_attribute(0, ddi::Group_Vertices, "N", ddi::NORMAL_ATTRIB);
    // Vertex normals sized to the vertex count sit beside the point normals written from the
    // strip.
    cornerNormals->resize(list.object(0).vertices());
    EXPECT_EQ(parse(list).rig.transformed().mesh(0).normalsAttribute(), rg::POINT_BASED);

    // Mesh 0 gains a point-based UV; mesh 1 gets a new UV 0 and point 0 moved to (7, 7, 7).
    rg::MeshBuilder moved(geo.mesh(0), rg::MeshBuilder::COPY_ALL);
    std::vector<glm::vec2> pointUvs(geo.mesh(0).pointsCount(), glm::vec2(0.25f, 0.75f));
    moved.setUvsAttribute(rg::POINT_BASED, pointUvs);
    rg::Geo changed;
    changed.addMesh(moved.mesh());
    rg::MeshBuilder ell(geo.mesh(1), rg::MeshBuilder::COPY_ALL);
    rg::Mesh ellMesh = ell.mesh();
    ellMesh.uv(0) = glm::vec2(9, 9);
    ellMesh.point(0) = glm::vec3(7, 7, 7);
    changed.addMesh(ellMesh);
    // Adds the point UV attribute to object 0, which the list did not have before the rewrite.
    list.writable_attribute(0, ddi::Group_Points, "uv", ddi::VECTOR4_ATTRIB);
    rg::rewritePBUvs(changed, list);
    rg::rewritePoints(changed, list);
    // The rewritten point UV reaches object 0, while mesh 1's vertex UV 0 keeps its written (0,
    // 0); rewritePoints carries mesh 1's moved point 0 (checked on the next lines).
    EXPECT_EQ(list.object(0).get_group_attribute(ddi::Group_Points, "uv")->vector4(3),
              (ddi::Vector4{0.25f, 0.75f, 0, 1}));
    EXPECT_EQ(list.object(1).get_group_attribute(ddi::Group_Vertices, "uv")->vector4(0), (ddi::Vector4{0, 0, 0, 1}));
    EXPECT_EQ((*list.object(1).point_list())[0].x, 7.0f);

    // A list smaller than the geometry is left alone instead of written past its end.
    ddi::GeometryList small;
    rg::writeGeo(small, geo, cn::compat::REBUILD_PRIMITIVES);
    // Object 0 now has 2 points against the mesh's 6, and bigger adds a third mesh the list lacks.
    small.writable_points(0)->resize(2);
    rg::Geo bigger = geo;
    bigger.addMesh(geo.mesh(0));
    rg::rewritePoints(bigger, small);
    rg::rewritePBNormals(bigger, small);
    // Without REBUILD_PRIMITIVES the object count stays 2 and object 0 keeps its 2 points.
    rg::writeGeo(small, bigger, cn::compat::REBUILD_POINTS | cn::compat::REBUILD_ATTRIBUTES);
    EXPECT_EQ(small.objects(), 2u);
    EXPECT_EQ(small.object(0).points(), 2u);
}

// Each row breaks one limit of the layout on a freshly written rig.
TEST(GeoList, MalformedListsWarnAndNeverCrash) {
    // bones is how many bones survive the parse; treeKept says whether the scene tree survives.
    struct Case {
        const char* name;
        std::function<void(ddi::GeometryList&)> breakIt;
        std::size_t bones;
        bool treeKept;
    };
    // Builds an edit that sets one node's parent index.
    auto parentOf = [](std::size_t node, int parent) {
        return [=](ddi::GeometryList& l) { attr(l, 5, rg::NODE_PARENTS_ATTRIB).integer(node) = parent; };
    };
    const std::vector<Case> cases{
        {"cycle", [](ddi::GeometryList& l) { attr(l, 5, rg::NODE_PARENTS_ATTRIB).integer(1) = 2; }, 3, false},
        {"self-parent", parentOf(3, 3), 3, false},
        {"parent out of range", parentOf(4, 99), 3, false},
        {"negative parent", parentOf(2, -5), 3, false},
        {"node 0 not the root", parentOf(0, 1), 3, false},
        {"node transforms missing", [](ddi::GeometryList& l) { attr(l, 5, rg::NODE_TRANSFORMS_ATTRIB).resize(2); }, 3,
         false},
        {"empty node names", [](ddi::GeometryList& l) { attr(l, 5, rg::NODE_NAMES_ATTRIB).resize(0); }, 3, false},
        {"bone without weights", [](ddi::GeometryList& l) { attr(l, 3, rg::AF_M_ATTRIB).resize(1); }, 2, true},
        {"bone without a name value", [](ddi::GeometryList& l) { attr(l, 2, rg::BONE_NAME_ATTRIB).resize(0); }, 2,
         true},
        {"bone without its local transform",
         [](ddi::GeometryList& l) { attr(l, 2, rg::LOCAL_TRANSFORM_ATTRIB).resize(0); }, 2, true},
        {"mesh index beyond offsets", [](ddi::GeometryList& l) { attr(l, 4, rg::AF_M_ATTRIB).integer(0) = 7; }, 2,
         true},
        {"mesh index beyond the meshes",
         [](ddi::GeometryList& l) {
             // Growing the offsets to four lets index 3 pass the offsets bound but still exceed
             // the two meshes.
             attr(l, 4, rg::OFFSETS_ATTRIB).resize(4);
             attr(l, 4, rg::AF_M_ATTRIB).integer(0) = 3;
         },
         2, true},
        {"point index beyond the mesh", [](ddi::GeometryList& l) { attr(l, 2, rg::AF_P_ATTRIB).integer(1) = 6; }, 2,
         true},
        {"negative point index", [](ddi::GeometryList& l) { attr(l, 2, rg::AF_P_ATTRIB).integer(1) = -1; }, 2, true},
        {"uv too short",
         [](ddi::GeometryList& l) {
             // Two UVs left for a hexagon of six vertices.
             const_cast<ddi::Attribute*>(l.object(1).get_group_attribute(ddi::Group_Vertices, "uv"))->resize(2);
         },
         3, true},
        {"face naming a missing point",
         [](ddi::GeometryList& l) { const_cast<ddi::Primitive*>(l.object(0).primitive(1))->vertex(1) = 40; }, 3, true},
    };
    // Tree faults keep all three bones but drop the tree; bone faults drop one bone; UV and face
    // faults keep both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ddi::GeometryList list = writtenRig();
        c.breakIt(list);
        const Parsed p = parse(list, true);
        EXPECT_FALSE(p.problems.empty());
        EXPECT_EQ(p.rig.bonesCount(), c.bones);
        EXPECT_EQ(p.rig.getNodesTree().name(), c.treeKept ? "scene" : "");
    }
}

TEST(GeoList, RandomEditsOfAValidListNeverCrash) {
    // The fixed seed makes the 150 rounds of three edits repeat exactly from run to run.
    std::mt19937 rng(11);
    const char* ints[] = {rg::AF_M_ATTRIB, rg::AF_P_ATTRIB};
    for (int round = 0; round < 150; ++round) {
        ddi::GeometryList list = writtenRig();
        for (int edit = 0; edit < 3; ++edit) {
            const unsigned obj = 2 + rng() % 4;
            // Values from -3 to 9 land both inside and just outside the valid point, mesh and node
            // indices.
            std::uniform_int_distribution<int> value(-3, 9);
            if (obj == 5) {
                ddi::Attribute& a = attr(list, 5, rng() % 2 ? rg::NODE_PARENTS_ATTRIB : rg::NODE_NAMES_ATTRIB);
                // Only an integer attribute that has entries gets one value overwritten; any other
                // attribute is resized to 0 to 7 entries.
                if (a.type() == ddi::INT_ATTRIB && a.size() > 0)
                    a.integer(rng() % a.size()) = value(rng);
                else
                    a.resize(rng() % 8);
            } else if (rng() % 3 == 0) {
                // Offsets are resized to 0 to 3 entries, around the two that are valid.
                attr(list, obj, rg::OFFSETS_ATTRIB).resize(rng() % 4);
            } else {
                ddi::Attribute& a = attr(list, obj, ints[rng() % 2]);
                if (a.size() > 0 && rng() % 2)
                    a.integer(rng() % a.size()) = value(rng);
                else
                    a.resize(rng() % 12);
            }
        }
        // Only the bone bound is checked; reaching transformed() shows the parsed rig is usable.
        const Parsed p = parse(list, true);
        EXPECT_LE(p.rig.bonesCount(), 3u);
        (void)p.rig.transformed();
    }
}

// A rotation with a translation: a transposed copy would move points elsewhere, which the host's own
// transform shows independently of GLM.
TEST(GeoList, HostMatricesConvertWithoutTranspose) {
    // A rotation on top of a translation puts the translation where a transposed copy would
    // misplace it.
    const glm::mat4 m = glm::rotate(shift(1.0f, -2.0f, 3.0f), 0.7f, glm::vec3(0.3f, 0.5f, 0.8f));
    const ddi::Matrix4 host = cn::toHost(m);
    const glm::vec3 p(0.25f, -1.5f, 2.0f);
    // GLM's column-vector product gives the reference position.
    const glm::vec3 expected(m * glm::vec4(p, 1.0f));
    const ddi::Vector3 moved = host.transform(ddi::Vector3(p.x, p.y, p.z));
    EXPECT_NEAR(moved.x, expected.x, 1e-5f);
    EXPECT_NEAR(moved.y, expected.y, 1e-5f);
    EXPECT_NEAR(moved.z, expected.z, 1e-5f);
    // Converting back must give the exact matrix.
    EXPECT_EQ(cn::toGlm(host), m);
}

}  // namespace

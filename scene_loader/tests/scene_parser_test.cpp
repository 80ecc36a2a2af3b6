/*
 * Checks the scene parser against Assimp scenes built in memory from plain specs. It covers mesh
 * order, points and polygons, and point-based normals and UVs. It checks that static meshes move
 * into scene space while skinned ones stay in bind space, and how bones are numbered with one
 * offset and weight list per mesh. It also covers how a posed rig deforms points and how animation
 * keys become frames in per-bone tracks. Each test builds a SceneSpec, turns it into an aiScene
 * with buildScene, and reads the rg::RiggedGeo from ald::parceScene, whose transformed() gives the
 * posed geometry.
 */
#include <gtest/gtest.h>

#include <assimp/scene.h>
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <vector>

#include "scene_loader/convert.h"
#include "scene_loader/scene_parser.h"
#include "support/scene_fixture.h"

namespace {

using namespace scene_fixture;

// Copies the indices of face f into a vector, so whole faces can be compared with a single
// EXPECT_EQ.
std::vector<unsigned> faceIndices(const rg::Mesh& mesh, size_t f) {
    const auto view = mesh.face(f);
    return std::vector<unsigned>(view.begin(), view.end());
}

// A glm translation, to compare against the offsets and local transforms that the parser hands
// back in glm form.
glm::mat4 glmTranslation(float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); }

TEST(SceneParserTest, MeshesKeepTheirOrderPointsAndPolygons) {
    SceneSpec spec;
    MeshSpec mixed;
    // Point 4 is used only by the faces that get dropped and by the triangle, yet the test expects
    // all five points to be kept.
    mixed.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}};
    // A pentagon-free mix: a quad, a point, a line and a triangle; points and lines are dropped.
    mixed.faces = {{0, 1, 2, 3}, {4}, {0, 4}, {1, 4, 2}};
    MeshSpec lines;
    lines.points = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}};
    lines.faces = {{0, 1}, {1, 2}};
    MeshSpec empty;
    // The line-only mesh and the empty mesh still take slots 1 and 2, so quad(3, 0) must come out
    // at index 3. The root has the identity transform, so points come out unchanged.
    spec.meshes = {mixed, lines, empty, quad(3, 0)};
    spec.root = NodeSpec{"root", aiMatrix4x4(), {0, 1, 2, 3}, {}};

    const rg::RiggedGeo rigged = ald::parceScene(buildScene(spec).get());
    const rg::Geo& geo = rigged.transformed();
    ASSERT_EQ(geo.meshesCount(), 4u);

    const rg::Mesh& first = geo.mesh(0);
    ASSERT_EQ(first.pointsCount(), 5u);
    EXPECT_EQ(first.point(4), glm::vec3(2, 0, 0));
    // Two faces remain, the quad and the triangle, in their original order; the one-index and
    // two-index faces are gone.
    ASSERT_EQ(first.facesCount(), 2u);
    EXPECT_EQ(faceIndices(first, 0), (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_EQ(faceIndices(first, 1), (std::vector<unsigned>{1, 4, 2}));

    // A mesh of lines keeps its points and its place, without faces.
    EXPECT_EQ(geo.mesh(1).pointsCount(), 3u);
    EXPECT_EQ(geo.mesh(1).facesCount(), 0u);
    EXPECT_EQ(geo.mesh(2).pointsCount(), 0u);
    EXPECT_EQ(geo.mesh(3).point(0), glm::vec3(3, 0, 0));
    // No mesh has bones, so the rig has none.
    EXPECT_EQ(rigged.bonesCount(), 0u);
}

TEST(SceneParserTest, NormalsAndUvsArePointBasedWhenPresent) {
    struct Case {
        bool normals;
        bool uvs;
    };
    // Every combination, so each attribute is checked both with and without the other.
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "normals " << c.normals << " uvs " << c.uvs);
        SceneSpec spec;
        MeshSpec mesh = quad(0, 0, c.normals, c.uvs);
        if (c.normals) {
            // One normal differs from the quad's +z ones, so a mix-up of point indices would show
            // in normal(2) or normal(3).
            mesh.normals[2] = aiVector3D(0, 1, 0);
        }
        spec.meshes = {mesh};
        spec.root = NodeSpec{"root", aiMatrix4x4(), {0}, {}};
        const rg::RiggedGeo rigged = ald::parceScene(buildScene(spec).get());
        const rg::Mesh& out = rigged.transformed().mesh(0);
        if (c.normals) {
            EXPECT_EQ(out.normalsAttribute(), rg::AttributeType::POINT_BASED);
            ASSERT_EQ(out.normalsCount(), 4u);
            EXPECT_EQ(out.normal(2), glm::vec3(0, 1, 0));
            EXPECT_EQ(out.normal(3), glm::vec3(0, 0, 1));
        } else {
            EXPECT_EQ(out.normalsAttribute(), rg::AttributeType::NOT_PRESENTED);
        }
        if (c.uvs) {
            EXPECT_EQ(out.uvsAttribute(), rg::AttributeType::POINT_BASED);
            ASSERT_EQ(out.uvsCount(), 4u);
            // quad's UVs are each point's (x minus the offset, y), so point 2 at (1, 1, 0) has UV
            // (1, 1); the third component is dropped.
            EXPECT_EQ(out.uv(2), glm::vec2(1, 1));
        } else {
            EXPECT_EQ(out.uvsAttribute(), rg::AttributeType::NOT_PRESENTED);
        }
    }
}

TEST(SceneParserTest, StaticMeshesMoveIntoSceneSpaceSkinnedMeshesStayInBindSpace) {
    SceneSpec spec;
    // The bone sits under the rotated root; its offset undoes that, so its bind pose is the file's.
    aiMatrix4x4 unrotate = rotationZ(static_cast<float>(M_PI / 2));
    unrotate.Inverse();
    MeshSpec skinned = quad(0, 0);
    // All four points weigh fully on the bone, whose node has the identity transform under the
    // rotated root, so the offset cancels the root's rotation.
    skinned.bones = {{"bone", unrotate, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}}}};
    spec.meshes = {quad(0, 0), skinned};
    // Static mesh 0 sits under two transforms: its global transform is their product, parent on the left.
    NodeSpec holder{"holder", translation(0, 0, 2), {0, 1}, {}};
    // The root turns a quarter turn about z, and holder moves 2 along z and holds both meshes; the
    // bone node is a sibling of holder.
    spec.root =
        NodeSpec{"root", rotationZ(static_cast<float>(M_PI / 2)), {}, {holder, {"bone", aiMatrix4x4(), {}, {}}}};

    const rg::RiggedGeo rigged = ald::parceScene(buildScene(spec).get());
    const rg::Mesh& placed = rigged.transformed().mesh(0);
    // Worked example: holder first moves (1, 0, 0) to (1, 0, 2), then the quarter turn sends (x,
    // y) to (-y, x), giving (0, 1, 2). Likewise (1, 1, 0) ends at (-1, 1, 2).
    const glm::vec3 expected[] = {{0, 0, 2}, {0, 1, 2}, {-1, 1, 2}, {-1, 0, 2}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(placed.point(i).x, expected[i].x, 1e-6);
        EXPECT_NEAR(placed.point(i).y, expected[i].y, 1e-6);
        EXPECT_NEAR(placed.point(i).z, expected[i].z, 1e-6);
    }
    // Normals turn with the mesh (the rotation is about z, so +z normals stay).
    EXPECT_NEAR(placed.normal(0).z, 1.0f, 1e-6);
    // The skinned mesh keeps its bind coordinates; its bone alone places it.
    const rg::Mesh& bound = rigged.transformed().mesh(1);
    // Point 2 of the skinned quad is (1, 1, 0) in the file; neither holder's translation nor the
    // root's rotation is applied to it.
    EXPECT_LT(glm::length(bound.point(2) - glm::vec3(1, 1, 0)), 1e-6f);
}

TEST(SceneParserTest, StaticMeshHeldByTwoNodesIsPlacedByTheFirstOnly) {
    SceneSpec spec;
    spec.meshes = {quad(0, 0)};
    NodeSpec first{"first", translation(1, 0, 0), {0}, {}};
    NodeSpec second{"second", translation(0, 10, 0), {0}, {}};
    // first sits under group, one level deeper than second, yet it wins: the search for the
    // placing node goes depth-first in child order.
    spec.root = NodeSpec{"root", aiMatrix4x4(), {}, {{"group", aiMatrix4x4(), {}, {first}}, second}};

    const rg::RiggedGeo rigged = ald::parceScene(buildScene(spec).get());
    const rg::Mesh& mesh = rigged.transformed().mesh(0);
    // Only first's translation applies: (0, 0, 0) becomes (1, 0, 0) and (1, 1, 0) becomes (2, 1,
    // 0). Second's move of 10 along y never shows.
    EXPECT_EQ(mesh.point(0), glm::vec3(1, 0, 0));
    EXPECT_EQ(mesh.point(2), glm::vec3(2, 1, 0));
}

TEST(SceneParserTest, BoneSharedByTwoMeshesHasOneEntryPerMesh) {
    SceneSpec spec;
    MeshSpec a = quad(0, 0);
    a.bones = {{"root_bone", aiMatrix4x4(), {{0, 1.0f}}}, {"shared", translation(0, -1, 0), {{1, 0.25f}, {2, 0.75f}}}};
    MeshSpec b = quad(2, 0);
    b.bones = {{"shared", translation(-2, -1, 0), {{3, 1.0f}}}, {"tip", aiMatrix4x4(), {{0, 1.0f}}}};
    // The plain quad between a and b has no bones, yet it still takes a mesh slot in every bone's
    // per-mesh lists.
    spec.meshes = {a, quad(5, 0), b};
    NodeSpec tip{"tip", translation(0, 1, 0), {}, {}};
    NodeSpec shared{"shared", translation(0, 1, 0), {}, {tip}};
    NodeSpec rootBone{"root_bone", aiMatrix4x4(), {}, {shared}};
    spec.root = NodeSpec{"root", aiMatrix4x4(), {0, 1, 2}, {rootBone}};

    const rg::RiggedGeo rigged = ald::parceScene(buildScene(spec).get());
    const auto& bones = rigged.getBones();
    // Bone indices follow first appearance: meshes in order, bones in each mesh's order.
    ASSERT_EQ(bones.size(), 3u);
    EXPECT_EQ(bones[0].name, "root_bone");
    EXPECT_EQ(bones[1].name, "shared");
    EXPECT_EQ(bones[2].name, "tip");

    const rg::Bone& sharedBone = bones[1];
    // Each bone gets one offset and one weight list per mesh, three here, whether or not the mesh
    // uses that bone.
    ASSERT_EQ(sharedBone.offsets.size(), 3u);
    ASSERT_EQ(sharedBone.weights.size(), 3u);
    EXPECT_EQ(sharedBone.offsets[0], glmTranslation(0, -1, 0));
    // Mesh 1 has no bones, so its slot holds the identity and an empty weight list.
    EXPECT_EQ(sharedBone.offsets[1], glm::mat4(1.0f));
    EXPECT_EQ(sharedBone.offsets[2], glmTranslation(-2, -1, 0));
    using Weights = std::vector<std::pair<size_t, float>>;
    EXPECT_EQ(sharedBone.weights[0], (Weights{{1, 0.25f}, {2, 0.75f}}));
    EXPECT_TRUE(sharedBone.weights[1].empty());
    EXPECT_EQ(sharedBone.weights[2], (Weights{{3, 1.0f}}));
    // tip first appears in mesh 2, so its slot for mesh 0 is the identity with no weights.
    EXPECT_EQ(bones[2].offsets[0], glm::mat4(1.0f));
    EXPECT_TRUE(bones[2].weights[0].empty());

    // Local transforms come from the nodes named after the bones.
    EXPECT_EQ(rigged.localTransform(0), glm::mat4(1.0f));
    EXPECT_EQ(rigged.localTransform(1), glmTranslation(0, 1, 0));
    EXPECT_EQ(rigged.localTransform(2), glmTranslation(0, 1, 0));
    EXPECT_EQ(rigged.pointBoneAffectionsCount(2), 1u);
}

// The character's offsets match its bind pose, so the rig reproduces the file's points until a bone
// moves; bending the knee then moves the knee's points about the knee joint.
TEST(SceneParserTest, CharacterRigPosesLikeAnIndependentSkinning) {
    // At rest, the knee's global transform, one unit up y, times its offset, one unit down, is the
    // identity, so skinned points come out as in the file. The static prop is moved 5 along x by
    // its node.
    rg::RiggedGeo rigged = ald::parceScene(buildScene(character(30)).get());
    ASSERT_EQ(rigged.bonesCount(), 2u);
    EXPECT_EQ(rigged.boneName(0), "hip");
    EXPECT_EQ(rigged.boneName(1), "knee");
    EXPECT_EQ(rigged.transformed().mesh(0).point(5), glm::vec3(1, 2, 0));
    EXPECT_EQ(rigged.transformed().mesh(2).point(0), glm::vec3(5, 0, 0));

    // The node tree keeps the bone chain and drops the mesh holders.
    const rg::GeoNode& root = rigged.getNodesTree();
    // Armature is kept as the ancestor of the bones, while body and prop, which only hold meshes,
    // are dropped from the tree.
    EXPECT_EQ(root.name(), "Scene");
    ASSERT_EQ(root.childrenCount(), 1u);
    ASSERT_EQ(root.child(0).childrenCount(), 1u);
    EXPECT_EQ(root.child(0).child(0).name(), "hip");
    ASSERT_EQ(root.child(0).child(0).childrenCount(), 1u);
    EXPECT_EQ(root.child(0).child(0).child(0).name(), "knee");

    const float angle = 0.5f;
    // The rest translation with a 0.5 radian turn about z applied after it, so the joint itself
    // stays at (0, 1, 0).
    const glm::mat4 bent = glmTranslation(0, 1, 0) * glm::rotate(glm::mat4(1.0f), angle, glm::vec3(0, 0, 1));
    rigged.setLocalTransform(1, bent);
    const rg::Geo& posed = rigged.transformed();
    // Knee-only points: rotate about the joint at (0, 1, 0).
    const auto aboutKnee = [&](glm::vec3 p) {
        const glm::vec3 d = p - glm::vec3(0, 1, 0);
        return glm::vec3(0, 1, 0) + glm::vec3(std::cos(angle) * d.x - std::sin(angle) * d.y,
                                              std::sin(angle) * d.x + std::cos(angle) * d.y, d.z);
    };
    // Tolerance for float rounding in the rotation.
    const auto near = [](glm::vec3 a, glm::vec3 b) { return glm::length(a - b) < 1e-5f; };
    EXPECT_TRUE(near(posed.mesh(0).point(5), aboutKnee({1, 2, 0})));
    EXPECT_TRUE(near(posed.mesh(1).point(2), aboutKnee({1, 2, 0.5f})));
    // Half hip, half knee: the average of the unmoved and the rotated point.
    EXPECT_TRUE(near(posed.mesh(0).point(2), 0.5f * (glm::vec3(1, 1, 0) + aboutKnee({1, 1, 0}))));
    // Point 0 weighs only on the unmoved hip, and mesh 2 is static, so both stay exact.
    EXPECT_EQ(posed.mesh(0).point(0), glm::vec3(0, 0, 0));
    EXPECT_EQ(posed.mesh(2).point(0), glm::vec3(5, 0, 0));
}

TEST(SceneParserTest, KeyTimesBecomeHostFrames) {
    struct Case {
        double ticksPerSecond;
        double time;
        double frame;
    };
    // The cases fit one rule: seconds are time divided by the rate, with a zero, negative, NaN or
    // infinite rate counted as one tick per second, and the frame is 1 plus 24 per second. For
    // example, 12 ticks at 24 per second is half a second, which gives frame 13.
    const Case cases[] = {
        {30, 30, 25}, {0, 2, 49},  {24, 12, 13},          {1000, 500, 13},
        {30, 0, 1},   {-5, 1, 25}, {std::nan(""), 1, 25}, {std::numeric_limits<double>::infinity(), 1, 25}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ald::keyFrame(c.ticksPerSecond, c.time), c.frame)
            << "ticks per second " << c.ticksPerSecond << ", time " << c.time;
    }

    // With rate 30 and with rate 0, the character's second key sits one second in, so both must
    // land on frame 25.
    for (const double tps : {30.0, 0.0}) {
        SCOPED_TRACE(tps);
        auto scene = buildScene(character(tps));
        const auto animations = ald::parseAnimations(scene.get(), ald::parceScene(scene.get()));
        ASSERT_EQ(animations.size(), 1u);
        // positions is indexed by bone, and bone 1 is the knee.
        const auto& knee = animations[0].positions[1];
        ASSERT_EQ(knee.size(), 2u);
        EXPECT_DOUBLE_EQ(knee[0].second, 1.0);
        // The character's second key is one second in: 30 ticks at 30 per second, one tick without a rate.
        EXPECT_DOUBLE_EQ(knee[1].second, 25.0);
    }
}

TEST(SceneParserTest, AnimationsKeepBoneKeysAndSkipOtherNodes) {
    SceneSpec spec = character(30);
    // Both w and z are negative, to check that the parser keeps the quaternion's sign as given.
    const aiQuaternion negative(-0.8f, 0.0f, 0.0f, -0.6f);
    AnimationSpec second;
    second.name = "idle";
    second.ticksPerSecond = 30;
    // Two channels for one bone append; a channel of an unknown node is skipped.
    second.channels = {{"hip", {{60.0, aiVector3D(1, 2, 3)}}, {{30.0, negative}}},
                       {"ghost", {{0.0, aiVector3D(9, 9, 9)}}, {}},
                       {"hip", {{15.0, aiVector3D(4, 5, 6)}}, {}}};
    // An animation with no channels at all.
    AnimationSpec bare;
    bare.name = "bare";
    spec.animations.push_back(second);
    spec.animations.push_back(bare);
    auto scene = buildScene(spec);
    const rg::RiggedGeo rigged = ald::parceScene(scene.get());
    const auto animations = ald::parseAnimations(scene.get(), rigged);

    ASSERT_EQ(animations.size(), 3u);
    EXPECT_EQ(animations[0].name, "walk");
    // The prop's channel in "walk" belongs to no bone: nothing of it lands anywhere.
    EXPECT_TRUE(animations[0].positions[0].empty());
    EXPECT_EQ(animations[0].positions[1].size(), 2u);
    // The knee's second rotation key is the character's 0.5 radian bend about z, converted to glm.
    EXPECT_EQ(animations[0].rotations[1][1].first, ald::convert(aiQuaternion(aiVector3D(0, 0, 1), 0.5f)));

    const rg::Animation& idle = animations[1];
    EXPECT_EQ(idle.name, "idle");
    // There is one slot per bone, hip at 0 and knee at 1, whatever channels exist.
    ASSERT_EQ(idle.positions.size(), 2u);
    ASSERT_EQ(idle.positions[0].size(), 2u);
    EXPECT_EQ(idle.positions[0][0].first, glm::vec3(1, 2, 3));
    // 60 ticks at 30 per second is two seconds, frame 49. The appended key at 15 ticks is half a
    // second, frame 13, and stays after it, so keys are appended in channel order, not sorted by
    // time.
    EXPECT_DOUBLE_EQ(idle.positions[0][0].second, 49.0);
    EXPECT_EQ(idle.positions[0][1].first, glm::vec3(4, 5, 6));
    EXPECT_DOUBLE_EQ(idle.positions[0][1].second, 13.0);
    ASSERT_EQ(idle.rotations[0].size(), 1u);
    EXPECT_EQ(idle.rotations[0][0].first.w, -0.8f);
    EXPECT_EQ(idle.rotations[0][0].first.z, -0.6f);
    EXPECT_TRUE(idle.positions[1].empty());
    EXPECT_TRUE(idle.rotations[1].empty());

    const rg::Animation& empty = animations[2];
    EXPECT_EQ(empty.name, "bare");
    // bare has no channels, yet its lists are still sized to both bones.
    EXPECT_EQ(empty.positions.size(), 2u);
    EXPECT_EQ(empty.rotations.size(), 2u);
    EXPECT_TRUE(empty.positions[0].empty() && empty.rotations[1].empty());
}

TEST(SceneParserTest, InconsistentScenesAreRejected) {
    EXPECT_THROW(ald::parceScene(nullptr), ald::SceneParseException);
    // With no scene there are no animations, and no exception is thrown.
    EXPECT_TRUE(ald::parseAnimations(nullptr, ald::parceScene(buildScene(character(0)).get())).empty());

    struct Case {
        const char* what;
        void (*breakIt)(SceneSpec&);
    };
    // Each case breaks one index of the valid character. The body has six points, so index 6 is
    // out of range. The boot has four points, so vertex 4 is out of range. There are three meshes,
    // so mesh 3 does not exist; children[2] is the prop node.
    const Case cases[] = {
        {"face index beyond the vertices", [](SceneSpec& s) { s.meshes[0].faces[0][2] = 6; }},
        {"bone weight beyond the vertices", [](SceneSpec& s) { s.meshes[1].bones[0].weights[0].first = 4; }},
        {"node holding a missing mesh", [](SceneSpec& s) { s.root.children[2].meshes = {3}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SceneSpec spec = character(30);
        c.breakIt(spec);
        auto scene = buildScene(spec);
        EXPECT_THROW(ald::parceScene(scene.get()), ald::SceneParseException);
    }

    auto scene = buildScene(character(30));
    // The root is deleted and then nulled, so the scene's destructor does not free it a second
    // time.
    delete scene->mRootNode;
    scene->mRootNode = nullptr;
    EXPECT_THROW(ald::parceScene(scene.get()), ald::SceneParseException);
}

}  // namespace

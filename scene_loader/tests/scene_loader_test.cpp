#include <gtest/gtest.h>

#include <assimp/scene.h>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "scene_loader/scene_loader.h"
#include "scene_loader/scene_parser.h"
#include "support/scene_fixture.h"
#include "synth/blocking_inputs.h"

namespace {

using namespace scene_fixture;

std::string writeScene(const TempDir& dir, const std::string& name, const SceneSpec& spec,
                       const std::string& format = "assbin") {
    const std::string path = dir.file(name);
    const std::string error = exportScene(*buildScene(spec), format, path);
    EXPECT_EQ(error, "") << format;
    return path;
}

SceneSpec singleProp(float x) {
    SceneSpec spec;
    spec.meshes = {quad(x, 0)};
    spec.root = NodeSpec{"root", aiMatrix4x4(), {0}, {}};
    return spec;
}

TEST(SceneLoaderTest, NewLoaderHoldsAnEmptyRig) {
    ald::SceneLoader loader;
    EXPECT_FALSE(loader.isSceneLoaded());
    EXPECT_EQ(loader.getRedGeo().transformed().meshesCount(), 0u);
    EXPECT_EQ(loader.getRedGeo().bonesCount(), 0u);
    EXPECT_EQ(loader.getRedGeo().getNodesTree().name(), "");
    EXPECT_EQ(loader.getRedGeo().getNodesTree().childrenCount(), 0u);
    EXPECT_TRUE(loader.getAvailableAnimations().empty());
}

TEST(SceneLoaderTest, SamePathIsReadAgainOnlyWhenForced) {
    TempDir dir;
    const std::string path = writeScene(dir, "scene.assbin", character(30));
    ald::SceneLoader loader;
    std::string error = "untouched";
    ASSERT_TRUE(loader.loadScene(path, &error, false)) << error;
    EXPECT_TRUE(loader.isSceneLoaded());
    EXPECT_EQ(loader.getRedGeo().bonesCount(), 2u);
    ASSERT_EQ(loader.getAvailableAnimations().size(), 1u);

    // The file changes on disk; without force the loader keeps what it read.
    writeScene(dir, "scene.assbin", singleProp(7));
    EXPECT_FALSE(loader.loadScene(path, &error, false));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(loader.isSceneLoaded());
    EXPECT_EQ(loader.getRedGeo().bonesCount(), 2u);

    EXPECT_TRUE(loader.loadScene(path, &error, true));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(loader.getRedGeo().bonesCount(), 0u);
    EXPECT_TRUE(loader.getAvailableAnimations().empty());
    ASSERT_EQ(loader.getRedGeo().transformed().pointsCount(), 4u);
    EXPECT_EQ(loader.getRedGeo().transformed().point(0), glm::vec3(7, 0, 0));

    // Another spelling of the same file is another path.
    EXPECT_TRUE(loader.loadScene(dir.file("./scene.assbin"), nullptr, false));
}

TEST(SceneLoaderTest, FailedLoadKeepsThePreviousRigAndForgetsTheScene) {
    TempDir dir;
    const std::string good = writeScene(dir, "good.assbin", character(30));
    const std::string bad = dir.file("bad.fbx");
    std::ofstream(bad) << "Kaydara FBX Binary  but no scene follows";

    ald::SceneLoader loader;
    ASSERT_TRUE(loader.loadScene(good, nullptr, false));
    const size_t points = loader.getRedGeo().transformed().pointsCount();

    for (const std::string& path : {bad, dir.file("missing.fbx")}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(loader.loadScene(path, &error, false));
        EXPECT_FALSE(error.empty());
        // A file that is not there is said to be missing, not only unopened.
        if (path != bad) {
            EXPECT_EQ(error, "Cannot open \"" + path + "\": No such file or directory");
        }
        EXPECT_FALSE(loader.isSceneLoaded());
        EXPECT_EQ(loader.getRedGeo().bonesCount(), 2u);
        EXPECT_EQ(loader.getRedGeo().transformed().pointsCount(), points);
        EXPECT_EQ(loader.getAvailableAnimations().size(), 1u);
        // A failure without an error slot is still just false.
        EXPECT_FALSE(loader.loadScene(path, nullptr, true));
    }

    // The importer dropped the good scene with the failed read, so the good path is read again.
    EXPECT_TRUE(loader.loadScene(good, nullptr, false));
    EXPECT_TRUE(loader.isSceneLoaded());

    // What a read would wait on for ever (a FIFO nobody writes to) is refused before anything waits.
    for (const synth::BlockingInput::Kind kind : synth::BlockingInput::kinds()) {
        const synth::BlockingInput input(kind, dir.file("waiting.fbx"));
        SCOPED_TRACE(input.name());
        std::string error;
        EXPECT_FALSE(loader.loadScene(input.path(), &error, false));
        EXPECT_EQ(error, "Cannot open \"" + input.path() + "\": it is not a regular file");
        EXPECT_FALSE(input.wasOpened());
        EXPECT_FALSE(loader.isSceneLoaded());
        EXPECT_EQ(loader.getRedGeo().transformed().pointsCount(), points);
        EXPECT_TRUE(loader.loadScene(good, nullptr, false));
    }
}

// A failure always says something, and a relative path names the folder it was read from.
TEST(SceneLoaderTest, FailureTextNeverComesBackEmpty) {
    struct Case {
        const char* importerText;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "/shots/rig 01.fbx", "Failed to load file \"/shots/rig 01.fbx\""},
        {"", "/shots/rig 01.fbx", "Failed to load file \"/shots/rig 01.fbx\""},
        {"Unable to open file", "/shots/rig 01.fbx", "Unable to open file"},
        {"Unable to open file \"models/walker.fbx\".", "models/walker.fbx",
         "Unable to open file \"models/walker.fbx\". (a relative path, read from the current folder /home/me)"},
        {nullptr, "walker.fbx",
         "Failed to load file \"walker.fbx\" (a relative path, read from the current folder /home/me)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ald::detail::loadFailureText(c.importerText, c.path, "/home/me"), c.expected);
    }
}

TEST(SceneLoaderTest, AttributesFollowWhatTheFileCarries) {
    MeshSpec lines;
    lines.points = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}};
    lines.faces = {{0, 1}, {1, 2}};
    struct Case {
        const char* what;
        MeshSpec mesh;
        rg::AttributeType normals;
        rg::AttributeType uvs;
        size_t faces;
    };
    // Smooth normals are generated for surfaces that come without; lines have none.
    const Case cases[] = {
        {"quad with both", quad(0, 0, true, true), rg::AttributeType::POINT_BASED, rg::AttributeType::POINT_BASED, 1},
        {"bare quad", quad(0, 0, false, false), rg::AttributeType::POINT_BASED, rg::AttributeType::NOT_PRESENTED, 1},
        {"lines only", lines, rg::AttributeType::NOT_PRESENTED, rg::AttributeType::NOT_PRESENTED, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SceneSpec spec;
        spec.meshes = {c.mesh};
        spec.root = NodeSpec{"root", aiMatrix4x4(), {0}, {}};
        ald::SceneLoader loader;
        std::string error;
        ASSERT_TRUE(loader.loadScene(writeScene(dir, std::string(c.what) + ".assbin", spec), &error, false)) << error;
        const rg::Geo& geo = loader.getRedGeo().transformed();
        ASSERT_EQ(geo.meshesCount(), 1u);
        const rg::Mesh& mesh = geo.mesh(0);
        EXPECT_EQ(mesh.pointsCount(), c.mesh.points.size());
        ASSERT_EQ(mesh.facesCount(), c.faces);
        if (c.faces > 0) {
            // Polygons are not triangulated on the way in.
            EXPECT_EQ(mesh.face(0).end() - mesh.face(0).begin(), 4);
        }
        EXPECT_EQ(mesh.normalsAttribute(), c.normals);
        EXPECT_EQ(mesh.uvsAttribute(), c.uvs);
        if (c.normals == rg::AttributeType::POINT_BASED) {
            ASSERT_EQ(mesh.normalsCount(), mesh.pointsCount());
            EXPECT_LT(glm::length(mesh.normal(0) - glm::vec3(0, 0, 1)), 1e-6f);
        }
        if (c.uvs == rg::AttributeType::POINT_BASED) {
            EXPECT_EQ(mesh.uvsCount(), mesh.pointsCount());
        }
    }
}

// A rig described independently of how the file orders or splits its meshes: every point of the
// posed geometry with the names and weights of the bones that move it, as sorted text rounded to
// the precision files keep.
std::vector<std::string> describePoints(const rg::RiggedGeo& rigged) {
    const rg::Geo& geo = rigged.transformed();
    std::vector<std::string> out;
    for (size_t i = 0; i < geo.pointsCount(); ++i) {
        const glm::vec3 p = geo.point(i);
        char buffer[96];
        std::snprintf(buffer, sizeof(buffer), "%.3f %.3f %.3f", p.x + 0.0, p.y + 0.0, p.z + 0.0);
        std::string text = buffer;
        std::vector<std::string> influences;
        for (size_t k = 0; k < rigged.pointBoneAffectionsCount(i); ++k) {
            const rg::PointBoneAffection a = rigged.pointBoneAffection(i, k);
            // Formats with a fixed number of influences per point pad with zero weights.
            if (a.weight == 0.0f) {
                continue;
            }
            std::snprintf(buffer, sizeof(buffer), " %s:%.3f", rigged.boneName(a.boneIdx).c_str(), a.weight);
            influences.push_back(buffer);
        }
        std::sort(influences.begin(), influences.end());
        for (const auto& s : influences) {
            text += s;
        }
        // -0.000 and 0.000 are one place.
        for (size_t at = text.find("-0.000"); at != std::string::npos; at = text.find("-0.000")) {
            text.erase(at, 1);
        }
        out.push_back(text);
    }
    std::sort(out.begin(), out.end());
    return out;
}

float matrixDistance(const glm::mat4& a, const glm::mat4& b) {
    float d = 0.0f;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            d = std::max(d, std::abs(a[c][r] - b[c][r]));
        }
    }
    return d;
}

struct FormatCase {
    const char* format;
    const char* extension;
};

std::ostream& operator<<(std::ostream& out, const FormatCase& c) { return out << c.format; }

class SceneRoundTripTest : public testing::TestWithParam<FormatCase> {};

// Files written by the exporters go through the whole import: post-processing may reorder, split and
// merge meshes, so the rig is compared by what it does rather than by its layout.
TEST_P(SceneRoundTripTest, FileGivesTheSameRigAsTheSceneItWasWrittenFrom) {
    // One tick per second: the FBX writer stores tick values as seconds.
    const SceneSpec spec = character(1);
    auto scene = buildScene(spec);
    rg::RiggedGeo expected = ald::parceScene(scene.get());
    const auto expectedAnimations = ald::parseAnimations(scene.get(), expected);

    TempDir dir;
    const std::string path = dir.file(std::string("character.") + GetParam().extension);
    ASSERT_EQ(exportScene(*scene, GetParam().format, path), "");
    ald::SceneLoader loader;
    std::string error;
    ASSERT_TRUE(loader.loadScene(path, &error, false)) << error;
    rg::RiggedGeo loaded = loader.getRedGeo();

    ASSERT_EQ(loaded.bonesCount(), expected.bonesCount());
    for (size_t b = 0; b < expected.bonesCount(); ++b) {
        const std::string& name = expected.boneName(b);
        ASSERT_TRUE(loaded.boneExists(name)) << name;
        EXPECT_LT(matrixDistance(loaded.localTransform(loaded.boneIdx(name)), expected.localTransform(b)), 1e-5f)
            << name;
    }
    EXPECT_EQ(describePoints(loaded), describePoints(expected));

    // The same bend of the knee moves both rigs alike.
    const glm::mat4 bent =
        glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, 0)) * glm::rotate(glm::mat4(1.0f), 0.7f, glm::vec3(0, 0, 1));
    expected.setLocalTransform(expected.boneIdx("knee"), bent);
    loaded.setLocalTransform(loaded.boneIdx("knee"), bent);
    EXPECT_EQ(describePoints(loaded), describePoints(expected));

    const auto& animations = loader.getAvailableAnimations();
    ASSERT_EQ(animations.size(), 1u);
    const size_t knee = loaded.boneIdx("knee");
    const auto& positions = animations[0].positions[knee];
    const auto& rotations = animations[0].rotations[knee];
    const auto& expectedPositions = expectedAnimations[0].positions[expected.boneIdx("knee")];
    const auto& expectedRotations = expectedAnimations[0].rotations[expected.boneIdx("knee")];
    ASSERT_EQ(positions.size(), expectedPositions.size());
    ASSERT_EQ(rotations.size(), expectedRotations.size());
    for (size_t k = 0; k < positions.size(); ++k) {
        EXPECT_NEAR(positions[k].second, expectedPositions[k].second, 1e-6);
        EXPECT_LT(glm::length(positions[k].first - expectedPositions[k].first), 1e-5f);
        EXPECT_NEAR(rotations[k].second, expectedRotations[k].second, 1e-6);
        // Formats that store angles may hand back the other sign of the same rotation.
        EXPECT_NEAR(std::abs(glm::dot(rotations[k].first, expectedRotations[k].first)), 1.0f, 1e-5f);
    }
    EXPECT_DOUBLE_EQ(positions.back().second, 25.0);
    EXPECT_TRUE(animations[0].positions[loaded.boneIdx("hip")].empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, SceneRoundTripTest,
                         testing::Values(FormatCase{"assbin", "assbin"}, FormatCase{"fbxa", "fbx"},
                                         FormatCase{"glb2", "glb"}),
                         [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.format); });

bool anyNodeNameHolds(const rg::GeoNode& node, const std::string& part) {
    if (node.name().find(part) != std::string::npos) {
        return true;
    }
    for (size_t c = 0; c < node.childrenCount(); ++c) {
        if (anyNodeNameHolds(node.child(c), part)) {
            return true;
        }
    }
    return false;
}

// FBX keeps a joint's pre-rotation apart from its local rotation. It has to end up in the joint's own
// transform: split off into a helper node above the joint, it would be lost from the bone's local
// transform that poses and animation keys replace.
TEST(SceneLoaderTest, FbxPreRotationStaysInTheBoneLocalTransform) {
    TempDir dir;
    const std::string written = dir.file("written.fbx");
    ASSERT_EQ(exportScene(*buildScene(character(1)), "fbxa", written), "");
    std::stringstream text;
    text << std::ifstream(written).rdbuf();
    std::string fbx = text.str();
    const size_t knee = fbx.find("\"Model::knee\", \"LimbNode\" {");
    ASSERT_NE(knee, std::string::npos);
    const size_t translationLine = fbx.find("P: \"Lcl Translation\"", knee);
    ASSERT_LT(translationLine, fbx.find("\tModel: ", knee));
    fbx.insert(fbx.find('\n', translationLine) + 1,
               "\t\t\tP: \"PreRotation\", \"Vector3D\", \"Vector\", \"\", 0, 0, 90\n");
    const std::string path = dir.file("pre_rotation.fbx");
    std::ofstream(path) << fbx;

    ald::SceneLoader loader;
    std::string error;
    ASSERT_TRUE(loader.loadScene(path, &error, false)) << error;
    const rg::RiggedGeo& rigged = loader.getRedGeo();
    ASSERT_EQ(rigged.bonesCount(), 2u);
    ASSERT_TRUE(rigged.boneExists("knee"));
    const glm::mat4 expected = glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, 0)) *
                               glm::rotate(glm::mat4(1.0f), static_cast<float>(M_PI / 2), glm::vec3(0, 0, 1));
    EXPECT_LT(matrixDistance(rigged.localTransform(rigged.boneIdx("knee")), expected), 1e-5f);
    EXPECT_FALSE(anyNodeNameHolds(rigged.getNodesTree(), "$AssimpFbx$"));
}

}  // namespace

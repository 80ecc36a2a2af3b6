#pragma once

#include <assimp/matrix4x4.h>
#include <assimp/quaternion.h>
#include <assimp/vector3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "synth/temp_folder.h"

struct aiScene;

// Scenes described as plain values, turned into Assimp scenes in memory and written to files with
// Assimp's own exporter, so that the loader meets real files without any committed sample.
namespace scene_fixture {

struct BoneSpec {
    std::string name;
    aiMatrix4x4 offset;
    std::vector<std::pair<unsigned, float>> weights;  // (vertex index, weight)
};

struct MeshSpec {
    std::vector<aiVector3D> points;
    std::vector<std::vector<unsigned>> faces;
    std::vector<aiVector3D> normals;  // empty: the mesh has none
    std::vector<aiVector3D> uvs;      // empty: the mesh has no first UV channel
    std::vector<BoneSpec> bones;
};

struct NodeSpec {
    std::string name;
    aiMatrix4x4 transform;
    std::vector<unsigned> meshes;
    std::vector<NodeSpec> children;
};

struct ChannelSpec {
    std::string node;
    std::vector<std::pair<double, aiVector3D>> positions;    // (time in ticks, value)
    std::vector<std::pair<double, aiQuaternion>> rotations;  // (time in ticks, value)
};

struct AnimationSpec {
    std::string name;
    double ticksPerSecond = 0.0;
    double duration = 0.0;
    std::vector<ChannelSpec> channels;
};

struct SceneSpec {
    std::vector<MeshSpec> meshes;
    NodeSpec root;
    std::vector<AnimationSpec> animations;
};

aiMatrix4x4 translation(float x, float y, float z);
aiMatrix4x4 rotationZ(float radians);

// A unit quad in the plane z = `z`, offset by `x` along x, with normals along +z and UVs from x and y.
MeshSpec quad(float x, float z, bool withNormals = true, bool withUvs = true);

std::unique_ptr<aiScene> buildScene(const SceneSpec& spec);

// Writes `scene` with the exporter of `formatId` ("assbin", "fbxa", "gltf2", "collada"...). Returns
// the exporter's error text, empty on success.
std::string exportScene(const aiScene& scene, const std::string& formatId, const std::string& path);

// A small character: a skinned two-quad mesh on a hip-knee chain and a second skinned mesh sharing
// the knee, a static prop under a translated node, and one animation.
SceneSpec character(double ticksPerSecond);

using TempDir = synth::TempFolder;

}  // namespace scene_fixture

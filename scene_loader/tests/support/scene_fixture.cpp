/*
 * Turns the plain spec values into Assimp scene structures in memory. Every array is allocated
 * with new[] and owned by the returned aiScene, whose destructor frees the whole tree. buildScene
 * drives buildMesh, buildNode and buildAnimation, and each array comes from copyArray, which gives
 * null for an empty one. quad and character supply ready-made specs, and exportScene writes a
 * scene through Assimp's exporter and reports its error text.
 */
#include "support/scene_fixture.h"

#include <assimp/material.h>
#include <assimp/scene.h>
#include <assimp/Exporter.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace scene_fixture {

namespace {

// Copies values into a new[] array that the caller owns. An empty vector gives nullptr, so a zero
// count always goes with a null pointer.
template <typename T>
T* copyArray(const std::vector<T>& values) {
    if (values.empty()) {
        return nullptr;
    }
    T* out = new T[values.size()];
    std::copy(values.begin(), values.end(), out);
    return out;
}

// Every mesh refers to material 0, the single material that buildScene creates.
aiMesh* buildMesh(const MeshSpec& spec) {
    auto* mesh = new aiMesh;
    mesh->mMaterialIndex = 0;
    mesh->mNumVertices = static_cast<unsigned>(spec.points.size());
    mesh->mVertices = copyArray(spec.points);
    // Normals and UVs stay null when their spec vectors are empty, which is how a mesh without
    // them is told apart.
    if (!spec.normals.empty()) {
        mesh->mNormals = copyArray(spec.normals);
    }
    if (!spec.uvs.empty()) {
        mesh->mTextureCoords[0] = copyArray(spec.uvs);
        // Two UV components, so the third value of each UV vector is carried but not used.
        mesh->mNumUVComponents[0] = 2;
    }
    mesh->mNumFaces = static_cast<unsigned>(spec.faces.size());
    mesh->mFaces = spec.faces.empty() ? nullptr : new aiFace[spec.faces.size()];
    // The primitive types form a bit mask gathered over all faces: one index marks a point, two a
    // line, three a triangle, and any other count, zero or four and up, a polygon. For example, a
    // quad plus a single point sets POINT and POLYGON.
    unsigned types = 0;
    for (size_t f = 0; f < spec.faces.size(); ++f) {
        const auto& indices = spec.faces[f];
        mesh->mFaces[f].mNumIndices = static_cast<unsigned>(indices.size());
        mesh->mFaces[f].mIndices = copyArray(indices);
        switch (indices.size()) {
            case 1:
                types |= aiPrimitiveType_POINT;
                break;
            case 2:
                types |= aiPrimitiveType_LINE;
                break;
            case 3:
                types |= aiPrimitiveType_TRIANGLE;
                break;
            default:
                types |= aiPrimitiveType_POLYGON;
                break;
        }
    }
    mesh->mPrimitiveTypes = types;
    mesh->mNumBones = static_cast<unsigned>(spec.bones.size());
    mesh->mBones = spec.bones.empty() ? nullptr : new aiBone*[spec.bones.size()];
    for (size_t b = 0; b < spec.bones.size(); ++b) {
        auto* bone = new aiBone;
        bone->mName = spec.bones[b].name;
        bone->mOffsetMatrix = spec.bones[b].offset;
        bone->mNumWeights = static_cast<unsigned>(spec.bones[b].weights.size());
        // Each weight pairs a vertex index with its weight, and the index is copied as it stands,
        // so a spec can carry an out-of-range one.
        bone->mWeights = bone->mNumWeights ? new aiVertexWeight[bone->mNumWeights] : nullptr;
        for (unsigned w = 0; w < bone->mNumWeights; ++w) {
            bone->mWeights[w] = aiVertexWeight(spec.bones[b].weights[w].first, spec.bones[b].weights[w].second);
        }
        mesh->mBones[b] = bone;
    }
    return mesh;
}

// Builds a node and, recursively, its children in spec order; each node's transform is taken
// relative to its parent.
aiNode* buildNode(const NodeSpec& spec) {
    auto* node = new aiNode(spec.name);
    node->mTransformation = spec.transform;
    node->mNumMeshes = static_cast<unsigned>(spec.meshes.size());
    node->mMeshes = copyArray(spec.meshes);
    if (!spec.children.empty()) {
        std::vector<aiNode*> children;
        for (const auto& child : spec.children) {
            children.push_back(buildNode(child));
        }
        // The children are built first and then attached in one call, keeping their order.
        node->addChildren(static_cast<unsigned>(children.size()), children.data());
    }
    return node;
}

// Each channel gets copies of its position and rotation keys, with times in ticks, plus a single
// identity scale key.
aiAnimation* buildAnimation(const AnimationSpec& spec) {
    auto* animation = new aiAnimation;
    animation->mName = spec.name;
    animation->mTicksPerSecond = spec.ticksPerSecond;
    animation->mDuration = spec.duration;
    animation->mNumChannels = static_cast<unsigned>(spec.channels.size());
    animation->mChannels = spec.channels.empty() ? nullptr : new aiNodeAnim*[spec.channels.size()];
    for (size_t c = 0; c < spec.channels.size(); ++c) {
        const auto& channelSpec = spec.channels[c];
        auto* channel = new aiNodeAnim;
        channel->mNodeName = channelSpec.node;
        channel->mNumPositionKeys = static_cast<unsigned>(channelSpec.positions.size());
        channel->mPositionKeys = channel->mNumPositionKeys ? new aiVectorKey[channel->mNumPositionKeys] : nullptr;
        for (unsigned k = 0; k < channel->mNumPositionKeys; ++k) {
            channel->mPositionKeys[k] = aiVectorKey(channelSpec.positions[k].first, channelSpec.positions[k].second);
        }
        channel->mNumRotationKeys = static_cast<unsigned>(channelSpec.rotations.size());
        channel->mRotationKeys = channel->mNumRotationKeys ? new aiQuatKey[channel->mNumRotationKeys] : nullptr;
        for (unsigned k = 0; k < channel->mNumRotationKeys; ++k) {
            channel->mRotationKeys[k] = aiQuatKey(channelSpec.rotations[k].first, channelSpec.rotations[k].second);
        }
        // Exporters expect every channel to carry scaling keys; the loader ignores them.
        channel->mNumScalingKeys = 1;
        channel->mScalingKeys = new aiVectorKey[1];
        channel->mScalingKeys[0] = aiVectorKey(0.0, aiVector3D(1.0f, 1.0f, 1.0f));
        animation->mChannels[c] = channel;
    }
    return animation;
}

}  // namespace

// Assimp's static helpers fill an out-parameter; these two wrap them so the matrix is returned by
// value.
aiMatrix4x4 translation(float x, float y, float z) {
    aiMatrix4x4 m;
    aiMatrix4x4::Translation(aiVector3D(x, y, z), m);
    return m;
}

aiMatrix4x4 rotationZ(float radians) {
    aiMatrix4x4 m;
    aiMatrix4x4::RotationZ(radians, m);
    return m;
}

// The points run counterclockwise seen from +z, (x, 0), (x+1, 0), (x+1, 1) and (x, 1) at depth z,
// forming one four-index face.
MeshSpec quad(float x, float z, bool withNormals, bool withUvs) {
    MeshSpec mesh;
    mesh.points = {{x, 0, z}, {x + 1, 0, z}, {x + 1, 1, z}, {x, 1, z}};
    mesh.faces = {{0, 1, 2, 3}};
    if (withNormals) {
        mesh.normals.assign(4, aiVector3D(0, 0, 1));
    }
    if (withUvs) {
        for (const auto& p : mesh.points) {
            // Each UV is the point's position relative to the quad's corner, so UVs span 0 to 1
            // and point 2 gets (1, 1).
            mesh.uvs.emplace_back(p.x - x, p.y, 0.0f);
        }
    }
    return mesh;
}

// Meshes keep their spec order, so the mesh indices held by nodes are positions in spec.meshes.
std::unique_ptr<aiScene> buildScene(const SceneSpec& spec) {
    auto scene = std::make_unique<aiScene>();
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial*[1];
    scene->mMaterials[0] = new aiMaterial;
    scene->mNumMeshes = static_cast<unsigned>(spec.meshes.size());
    scene->mMeshes = spec.meshes.empty() ? nullptr : new aiMesh*[spec.meshes.size()];
    for (size_t m = 0; m < spec.meshes.size(); ++m) {
        scene->mMeshes[m] = buildMesh(spec.meshes[m]);
    }
    scene->mRootNode = buildNode(spec.root);
    scene->mNumAnimations = static_cast<unsigned>(spec.animations.size());
    scene->mAnimations = spec.animations.empty() ? nullptr : new aiAnimation*[spec.animations.size()];
    for (size_t a = 0; a < spec.animations.size(); ++a) {
        scene->mAnimations[a] = buildAnimation(spec.animations[a]);
    }
    return scene;
}

// Returns an empty string on success. When the exporter fails but gives no text, a message naming
// the format stands in, so a failure never returns empty.
std::string exportScene(const aiScene& scene, const std::string& formatId, const std::string& path) {
    Assimp::Exporter exporter;
    if (exporter.Export(&scene, formatId, path) == aiReturn_SUCCESS) {
        return {};
    }
    const std::string error = exporter.GetErrorString();
    return error.empty() ? "export to " + formatId + " failed" : error;
}

SceneSpec character(double ticksPerSecond) {
    SceneSpec scene;

    // Two quads stacked along y: the lower pair of points follows the hip, the upper the knee, the
    // middle row both by half.
    MeshSpec body;
    // Points 0 and 1 form the bottom row, 2 and 3 the middle row at y = 1, and 4 and 5 the top row
    // at y = 2. The UVs halve y so they stay within 0 to 1.
    body.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 2, 0}, {1, 2, 0}};
    body.faces = {{0, 1, 2, 3}, {3, 2, 5, 4}};
    body.normals.assign(6, aiVector3D(0, 0, 1));
    for (const auto& p : body.points) {
        body.uvs.emplace_back(p.x, p.y / 2, 0.0f);
    }
    // The hip's offset is the identity. The knee's offset, one unit down, undoes its global rest
    // transform, one unit up, so the bind pose leaves points in place.
    body.bones = {{"hip", aiMatrix4x4(), {{0, 1.0f}, {1, 1.0f}, {2, 0.5f}, {3, 0.5f}}},
                  {"knee", translation(0, -1, 0), {{2, 0.5f}, {3, 0.5f}, {4, 1.0f}, {5, 1.0f}}}};

    // A boot in front of the shin, moved by the knee alone.
    MeshSpec boot;
    boot.points = {{0, 1, 0.5f}, {1, 1, 0.5f}, {1, 2, 0.5f}, {0, 2, 0.5f}};
    boot.faces = {{0, 1, 2, 3}};
    boot.normals.assign(4, aiVector3D(0, 0, 1));
    boot.bones = {{"knee", translation(0, -1, 0), {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}}}};

    scene.meshes = {body, boot, quad(0, 0)};

    // hip sits at the origin under Armature, and knee sits one unit up y under hip. body holds
    // meshes 0 and 1, and prop holds mesh 2, moved 5 along x.
    NodeSpec knee{"knee", translation(0, 1, 0), {}, {}};
    NodeSpec hip{"hip", aiMatrix4x4(), {}, {knee}};
    NodeSpec armature{"Armature", aiMatrix4x4(), {}, {hip}};
    NodeSpec bodyNode{"body", aiMatrix4x4(), {0, 1}, {}};
    NodeSpec prop{"prop", translation(5, 0, 0), {2}, {}};
    scene.root = NodeSpec{"Scene", aiMatrix4x4(), {}, {armature, bodyNode, prop}};

    const double tps = ticksPerSecond;
    // With a rate of zero or less, the second key goes at one tick, which still falls one second
    // in when the loader counts one tick per second.
    const double second = tps > 0 ? tps : 1.0;
    AnimationSpec walk;
    walk.name = "walk";
    walk.ticksPerSecond = tps;
    walk.duration = second;
    const aiQuaternion bent(aiVector3D(0, 0, 1), 0.5f);
    // The knee channel moves and bends between its two keys. The prop channel targets a node that
    // is not a bone.
    walk.channels = {{"knee",
                      {{0.0, aiVector3D(0, 1, 0)}, {second, aiVector3D(0, 1.5f, 0)}},
                      {{0.0, aiQuaternion()}, {second, bent}}},
                     {"prop", {{0.0, aiVector3D(5, 0, 0)}, {second, aiVector3D(6, 0, 0)}}, {{0.0, aiQuaternion()}}}};
    scene.animations = {walk};
    return scene;
}

}  // namespace scene_fixture

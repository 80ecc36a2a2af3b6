/*
 * Turns an imported scene into one rigged geometry and its animations. parceScene works in two
 * passes. The mesh pass copies points, normals, first-channel UVs and polygon faces, and gathers
 * bones into one list shared by name through a BoneMap. The node pass then copies the node tree
 * depth first, records the local transform of each node named like a bone, and moves meshes
 * without bones into scene space. Every inconsistency found in either pass throws
 * SceneParseException through fail. parseAnimations needs the finished geometry so it can map
 * channels onto bone indices by name.
 */
#include "scene_loader/scene_parser.h"

#include <assimp/scene.h>

#include <cmath>
#include <map>
#include <string>

#include "scene_loader/convert.h"

namespace ald {

namespace {

using BoneMap = std::map<std::string, size_t>;

// Frames per second of the host timeline, the numerator of keyFrame's factor.
const double HOST_FRAMES_PER_SECOND = 24.0;

// Every structural check ends here, so all parse errors share the "Malformed scene: " prefix;
// noreturn lets callers go on as if the check passed.
[[noreturn]] void fail(const std::string& what) { throw SceneParseException("Malformed scene: " + what); }

// "mesh \"Body\"", or "mesh 2" for a mesh the file leaves unnamed.
std::string meshName(const aiMesh& mesh, size_t index) {
    // A null-terminated copy of the file's name; only the empty string falls back to the index.
    const std::string name = mesh.mName.C_Str();
    return name.empty() ? "mesh " + std::to_string(index) : "mesh \"" + name + "\"";
}

// Bones are merged across meshes by name: each holds one offset and one weight list per scene
// mesh, sized on creation so any mesh index fits. Example: a bone used by meshes 0 and 2 of three
// keeps offsets[1] as identity and weights[1] empty. Called only for meshes that list bones.
void loadMeshBones(const aiScene* scene, size_t meshIdx, std::vector<rg::Bone>& bones, BoneMap& boneMap) {
    const aiMesh& mesh = *scene->mMeshes[meshIdx];
    if (!mesh.mBones) {
        fail("mesh " + std::to_string(meshIdx) + " lists bones it does not hold");
    }
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone* sceneBone = mesh.mBones[b];
        if (!sceneBone || (sceneBone->mNumWeights > 0 && !sceneBone->mWeights)) {
            fail("bone " + std::to_string(b) + " of mesh " + std::to_string(meshIdx) + " is missing");
        }
        const std::string name = sceneBone->mName.C_Str();
        auto found = boneMap.find(name);
        if (found == boneMap.end()) {
            rg::Bone bone;
            bone.name = name;
            bone.offsets.assign(scene->mNumMeshes, glm::mat4(1.0f));
            bone.weights.resize(scene->mNumMeshes);
            bones.push_back(std::move(bone));
            found = boneMap.emplace(name, bones.size() - 1).first;
        }
        rg::Bone& bone = bones[found->second];
        // A bone name repeated within one mesh overwrites the offset and appends its weights to
        // the same list.
        bone.offsets[meshIdx] = convert(sceneBone->mOffsetMatrix);
        auto& weights = bone.weights[meshIdx];
        weights.reserve(weights.size() + sceneBone->mNumWeights);
        for (unsigned w = 0; w < sceneBone->mNumWeights; ++w) {
            const aiVertexWeight& weight = sceneBone->mWeights[w];
            // Weights index this mesh's own points, so ids are checked against its vertex count,
            // not the scene's.
            if (weight.mVertexId >= mesh.mNumVertices) {
                fail("bone \"" + name + "\" weights a vertex beyond mesh " + std::to_string(meshIdx));
            }
            weights.emplace_back(static_cast<size_t>(weight.mVertexId), static_cast<float>(weight.mWeight));
        }
    }
}

// Meshes are added in scene order, so geometry mesh i is scene mesh i; meshHasBones records which
// ones are skinned so the node pass leaves those in bind space.
void parseMeshesAndBones(const aiScene* scene, rg::Geo& geo, std::vector<rg::Bone>& bones, BoneMap& boneMap,
                         std::vector<bool>& meshHasBones) {
    if (scene->mNumMeshes > 0 && !scene->mMeshes) {
        fail("the mesh list is missing");
    }
    for (size_t i = 0; i < scene->mNumMeshes; ++i) {
        const aiMesh* mesh = scene->mMeshes[i];
        if (!mesh || (mesh->mNumVertices > 0 && !mesh->mVertices) || (mesh->mNumFaces > 0 && !mesh->mFaces)) {
            fail("mesh " + std::to_string(i) + " is missing its data");
        }
        // A point that is not finite leaves nothing usable: bounds, normals and poses computed from
        // the mesh come out as nan, and the model would be drawn nowhere without a word.
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            const aiVector3D& p = mesh->mVertices[v];
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                fail(meshName(*mesh, i) + " has points that are not finite");
            }
        }
        rg::MeshBuilder builder;
        // Only the first UV channel is read, and its third component is dropped.
        const aiVector3D* uvs = mesh->mTextureCoords[0];
        std::vector<glm::vec3> normals;
        std::vector<glm::vec2> uvValues;
        normals.reserve(mesh->mNormals ? mesh->mNumVertices : 0);
        uvValues.reserve(uvs ? mesh->mNumVertices : 0);
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            builder.addPoint(convert(mesh->mVertices[v]));
            if (mesh->mNormals) {
                normals.push_back(convert(mesh->mNormals[v]));
            }
            if (uvs) {
                uvValues.emplace_back(uvs[v].x, uvs[v].y);
            }
        }
        // The attributes are set only when the file carries the data and the mesh has points; an
        // empty vector is never handed to the builder.
        if (mesh->mNormals && mesh->mNumVertices > 0) {
            builder.setNormalsAttribute(rg::AttributeType::POINT_BASED, normals);
        }
        if (uvs && mesh->mNumVertices > 0) {
            builder.setUvsAttribute(rg::AttributeType::POINT_BASED, uvValues);
        }

        // Reused for every face; assign replaces its contents each time.
        std::vector<unsigned int> indices;
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            // Points and lines carry no surface.
            if (face.mNumIndices <= 2) {
                continue;
            }
            if (!face.mIndices) {
                fail("face " + std::to_string(f) + " of mesh " + std::to_string(i) + " has no indices");
            }
            indices.assign(face.mIndices, face.mIndices + face.mNumIndices);
            // All indices are checked before the face is added, so the builder never receives a
            // partial face.
            for (unsigned idx : indices) {
                if (idx >= mesh->mNumVertices) {
                    fail("face " + std::to_string(f) + " of mesh " + std::to_string(i) + " names a missing vertex");
                }
            }
            builder.addFace(indices);
        }

        // Bones are read after the faces and before the mesh is added, so a failure here leaves
        // geo without this mesh.
        if (mesh->mNumBones > 0) {
            loadMeshBones(scene, i, bones, boneMap);
            meshHasBones[i] = true;
        }
        geo.addMesh(builder.mesh());
    }
}

// `placed` marks static meshes already moved into scene space: a mesh that several nodes hold is
// shared data, so it is placed by the first of them only instead of accumulating every placement.
void parseNodesTree(const aiNode* node, const glm::mat4& parentGlobal, const std::vector<bool>& meshHasBones,
                    const BoneMap& boneMap, rg::GeoNode& out, std::vector<glm::mat4>& localTransforms, rg::Geo& geo,
                    std::vector<bool>& placed) {
    // The placeholder that out held is replaced by a node carrying this node's name and local
    // transform.
    const glm::mat4 local = convert(node->mTransformation);
    rg::GeoNode filled(node->mName.C_Str(), local);
    out.swap(filled);

    // The parent's transform is applied after the local one. Example: a parent that translates by
    // (0,1,0) and a local rotation give a global transform that rotates first, then lifts.
    const glm::mat4 global = parentGlobal * local;
    // If two nodes carry a bone's name, the later one in depth-first order sets its local
    // transform.
    const auto bone = boneMap.find(out.name());
    if (bone != boneMap.end()) {
        localTransforms[bone->second] = local;
    }

    if (node->mNumMeshes > 0 && !node->mMeshes) {
        fail("node \"" + out.name() + "\" lists meshes it does not hold");
    }
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
        const unsigned meshIdx = node->mMeshes[k];
        // Mesh indices are checked against the scene's mesh count, which is the size of
        // meshHasBones.
        if (meshIdx >= meshHasBones.size()) {
            fail("node \"" + out.name() + "\" holds a missing mesh");
        }
        // Skinned meshes are never moved here; their placement comes from the bones.
        if (!meshHasBones[meshIdx] && !placed[meshIdx]) {
            rg::transformInPlace(geo.mesh(meshIdx), global);
            placed[meshIdx] = true;
        }
    }

    if (node->mNumChildren > 0 && !node->mChildren) {
        fail("node \"" + out.name() + "\" lists children it does not hold");
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c) {
        if (!node->mChildren[c]) {
            fail("a child of node \"" + out.name() + "\" is missing");
        }
        // The child is appended empty and filled in place: appending a filled subtree would copy it
        // once per level above it.
        out.addChild(rg::GeoNode("", glm::mat4(1.0f)));
        // The reference is taken only after addChild, to the child just appended at the last
        // index.
        parseNodesTree(node->mChildren[c], global, meshHasBones, boneMap, out.child(out.childrenCount() - 1),
                       localTransforms, geo, placed);
    }
}

}  // namespace

double keyFrame(double ticksPerSecond, double time) {
    const bool knownRate = std::isfinite(ticksPerSecond) && ticksPerSecond > 0.0;
    // Example: 30 ticks per second and time 15 give 1 + 0.8 * 15 = 13; a rate of 0 with time 2
    // gives 1 + 24 * 2 = 49.
    const double factor = knownRate ? HOST_FRAMES_PER_SECOND / ticksPerSecond : HOST_FRAMES_PER_SECOND;
    return 1.0 + factor * time;
}

// Meshes come first because the node pass needs boneMap to recognise bone nodes and meshHasBones
// to choose placement. localTransforms is sized only after that pass, and it stays identity for
// any bone that no node names.
rg::RiggedGeo parceScene(const aiScene* scene) {
    if (!scene) {
        fail("no scene");
    }
    if (!scene->mRootNode) {
        fail("the scene has no root node");
    }
    rg::Geo geo;
    std::vector<rg::Bone> bones;
    BoneMap boneMap;
    std::vector<bool> meshHasBones(scene->mNumMeshes, false);
    parseMeshesAndBones(scene, geo, bones, boneMap, meshHasBones);

    rg::GeoNode root("", glm::mat4(1.0f));
    std::vector<glm::mat4> localTransforms(bones.size(), glm::mat4(1.0f));
    std::vector<bool> placed(scene->mNumMeshes, false);
    parseNodesTree(scene->mRootNode, glm::mat4(1.0f), meshHasBones, boneMap, root, localTransforms, geo, placed);

    rg::RiggedGeo rigged(std::move(geo), bones, std::move(root), localTransforms, false);
    rigged.optimizeNodesTree();
    return rigged;
}

std::vector<rg::Animation> parseAnimations(const aiScene* scene, const rg::RiggedGeo& geo) {
    std::vector<rg::Animation> animations;
    // A null scene or one without animations yields an empty list rather than throwing, unlike
    // parceScene.
    if (!scene || scene->mNumAnimations == 0) {
        return animations;
    }
    if (!scene->mAnimations) {
        fail("the animation list is missing");
    }
    animations.reserve(scene->mNumAnimations);
    for (unsigned a = 0; a < scene->mNumAnimations; ++a) {
        const aiAnimation* sceneAnimation = scene->mAnimations[a];
        if (!sceneAnimation || (sceneAnimation->mNumChannels > 0 && !sceneAnimation->mChannels)) {
            fail("animation " + std::to_string(a) + " is missing its data");
        }
        rg::Animation animation;
        animation.name = sceneAnimation->mName.C_Str();
        // Every bone gets a track, so bones without a channel keep empty position and rotation
        // lists.
        animation.positions.resize(geo.bonesCount());
        animation.rotations.resize(geo.bonesCount());
        const double tps = sceneAnimation->mTicksPerSecond;
        for (unsigned c = 0; c < sceneAnimation->mNumChannels; ++c) {
            const aiNodeAnim* channel = sceneAnimation->mChannels[c];
            if (!channel || (channel->mNumPositionKeys > 0 && !channel->mPositionKeys) ||
                (channel->mNumRotationKeys > 0 && !channel->mRotationKeys)) {
                fail("channel " + std::to_string(c) + " of animation " + std::to_string(a) + " is missing its keys");
            }
            const std::string nodeName = channel->mNodeName.C_Str();
            if (!geo.boneExists(nodeName)) {
                continue;
            }
            const size_t boneIdx = geo.boneIdx(nodeName);
            // Several channels naming the same bone append their keys to one track, in channel
            // order.
            auto& positions = animation.positions[boneIdx];
            auto& rotations = animation.rotations[boneIdx];
            positions.reserve(positions.size() + channel->mNumPositionKeys);
            rotations.reserve(rotations.size() + channel->mNumRotationKeys);
            for (unsigned k = 0; k < channel->mNumPositionKeys; ++k) {
                const aiVectorKey& key = channel->mPositionKeys[k];
                // Each key is stored as a value paired with its frame number; scaling keys are not
                // read.
                positions.emplace_back(convert(key.mValue), keyFrame(tps, key.mTime));
            }
            for (unsigned k = 0; k < channel->mNumRotationKeys; ++k) {
                const aiQuatKey& key = channel->mRotationKeys[k];
                rotations.emplace_back(convert(key.mValue), keyFrame(tps, key.mTime));
            }
        }
        animations.push_back(std::move(animation));
    }
    return animations;
}

}  // namespace ald

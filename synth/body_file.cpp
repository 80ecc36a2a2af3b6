/*
 * Builds a small skinned box figure as an assimp scene in memory and writes it out as ASCII FBX
 * text. buildMesh makes a single mesh holding, for each entry of PARTS, eight box corners, six
 * quad faces and one bone that weights those eight corners at 1. buildBoneNode turns the parent
 * names of PARTS into a node tree, placing each node at its joint minus its parent's joint.
 * writeBodyFile hangs the bone tree under an "Armature" node and the mesh under a "body" node,
 * exports the scene to a blob, and fixes the creation stamp so every run writes the same bytes.
 */
#include "synth/body_file.h"

#include <assimp/material.h>
#include <assimp/scene.h>
#include <assimp/Exporter.hpp>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace synth {

namespace {

// One box of the figure and the bone it hangs on. Children are found by matching their parent's
// name, so bone names must be unique, because jointOf takes the first match.
struct Part {
    const char* bone;
    // The empty name matches no bone, so jointOf gives the root a zero parent joint and its node
    // sits at its absolute joint.
    const char* parent;  // empty for the root bone
    aiVector3D joint;    // the bone's position in the bind pose
    aiVector3D lo, hi;   // the box bound to it
};

// The order matters: entry p owns vertices 8p to 8p + 7 and faces 6p to 6p + 5, and entry 0 is
// taken as the root of the bone tree.
const Part PARTS[] = {
    {"hips", "", {0.0f, 1.0f, 0.0f}, {-0.25f, 0.9f, -0.15f}, {0.25f, 1.2f, 0.15f}},
    {"spine", "hips", {0.0f, 1.2f, 0.0f}, {-0.3f, 1.2f, -0.15f}, {0.3f, 1.6f, 0.15f}},
    {"head", "spine", {0.0f, 1.6f, 0.0f}, {-0.12f, 1.6f, -0.12f}, {0.12f, 1.9f, 0.12f}},
    {"arm_l", "spine", {0.3f, 1.5f, 0.0f}, {0.3f, 1.4f, -0.07f}, {0.9f, 1.55f, 0.07f}},
    {"arm_r", "spine", {-0.3f, 1.5f, 0.0f}, {-0.9f, 1.4f, -0.07f}, {-0.3f, 1.55f, 0.07f}},
    {"leg_l", "hips", {0.15f, 1.0f, 0.0f}, {0.05f, 0.0f, -0.1f}, {0.25f, 0.9f, 0.1f}},
    {"leg_r", "hips", {-0.15f, 1.0f, 0.0f}, {-0.25f, 0.0f, -0.1f}, {-0.05f, 0.9f, 0.1f}},
};
// Seven entries, so the mesh has 56 vertices, 42 faces and 7 bones.
constexpr unsigned PARTS_COUNT = sizeof(PARTS) / sizeof(PARTS[0]);

// Quads of a box whose corner i has x, y, z from bits 0, 1, 2, wound outwards.
const unsigned BOX_FACES[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};

// aiMatrix4x4::Translation writes into its out argument, so this wrapper turns it into a value.
aiMatrix4x4 translation(const aiVector3D& t) {
    aiMatrix4x4 m;
    aiMatrix4x4::Translation(t, m);
    return m;
}

// The caller takes ownership of the mesh. Every array is allocated with new[], which is the form
// assimp's destructors release. The primitive type is POLYGON because every face is a quad.
aiMesh* buildMesh() {
    auto* mesh = new aiMesh;
    mesh->mMaterialIndex = 0;
    mesh->mPrimitiveTypes = aiPrimitiveType_POLYGON;
    mesh->mNumVertices = 8 * PARTS_COUNT;
    mesh->mVertices = new aiVector3D[mesh->mNumVertices];
    mesh->mTextureCoords[0] = new aiVector3D[mesh->mNumVertices];
    mesh->mNumUVComponents[0] = 2;
    mesh->mNumFaces = 6 * PARTS_COUNT;
    mesh->mFaces = new aiFace[mesh->mNumFaces];
    mesh->mNumBones = PARTS_COUNT;
    mesh->mBones = new aiBone*[PARTS_COUNT];
    for (unsigned p = 0; p < PARTS_COUNT; ++p) {
        const Part& part = PARTS[p];
        for (unsigned i = 0; i < 8; ++i) {
            // Bits 0, 1 and 2 of i pick hi or lo for x, y and z. For example, i = 5 gives (hi.x,
            // lo.y, hi.z).
            const aiVector3D corner((i & 1) ? part.hi.x : part.lo.x, (i & 2) ? part.hi.y : part.lo.y,
                                    (i & 4) ? part.hi.z : part.lo.z);
            mesh->mVertices[8 * p + i] = corner;
            // Maps x from [-1, 1] and y from [0, 2] into [0, 1]. For example, the head corner
            // (0.12, 1.9) gets UV (0.56, 0.95), and the right arm's lo.x of -0.9 gets u = 0.05.
            mesh->mTextureCoords[0][8 * p + i] = aiVector3D((corner.x + 1.0f) / 2.0f, corner.y / 2.0f, 0.0f);
        }
        for (unsigned f = 0; f < 6; ++f) {
            aiFace& face = mesh->mFaces[6 * p + f];
            face.mNumIndices = 4;
            face.mIndices = new unsigned[4];
            for (unsigned k = 0; k < 4; ++k) {
                // Adding 8p turns a box-local corner number into an index into the whole mesh's
                // vertex array.
                face.mIndices[k] = 8 * p + BOX_FACES[f][k];
            }
        }
        auto* bone = new aiBone;
        bone->mName = part.bone;
        // Moves bind-pose points into the bone's space at its joint. For example, the top of the
        // head at y = 1.9 becomes y = 0.3 relative to the head joint at 1.6.
        bone->mOffsetMatrix = translation(-part.joint);
        bone->mNumWeights = 8;
        bone->mWeights = new aiVertexWeight[8];
        for (unsigned i = 0; i < 8; ++i) {
            // Each vertex gets exactly one weight, of 1, so it follows its box's bone alone.
            bone->mWeights[i] = aiVertexWeight(8 * p + i, 1.0f);
        }
        mesh->mBones[p] = bone;
    }
    return mesh;
}

// Linear search by name. A name with no match, including the root's empty parent, gives the zero
// vector.
aiVector3D jointOf(const std::string& bone) {
    for (const Part& part : PARTS) {
        if (bone == part.bone) {
            return part.joint;
        }
    }
    return {};
}

// Recursive, and depth-first in PARTS order. The local translation is joint minus parent joint:
// for example, head (0, 1.6, 0) minus spine (0, 1.2, 0) gives (0, 0.4, 0), and these compose back
// to the absolute joint. Only parts reachable from the starting part end up in the tree.
aiNode* buildBoneNode(const Part& part) {
    auto* node = new aiNode(part.bone);
    node->mTransformation = translation(part.joint - jointOf(part.parent));
    std::vector<aiNode*> children;
    for (const Part& child : PARTS) {
        if (std::string(child.parent) == part.bone) {
            children.push_back(buildBoneNode(child));
        }
    }
    if (!children.empty()) {
        // Only called when there are children, so leaf nodes keep an empty child list.
        node->addChildren(static_cast<unsigned>(children.size()), children.data());
    }
    return node;
}

}  // namespace

// The aiScene lives on the stack and owns everything allocated into it, including the material,
// the mesh and the node tree.
void writeBodyFile(const std::string& path) {
    aiScene scene;
    scene.mNumMaterials = 1;
    scene.mMaterials = new aiMaterial*[1];
    scene.mMaterials[0] = new aiMaterial;
    scene.mNumMeshes = 1;
    scene.mMeshes = new aiMesh*[1];
    scene.mMeshes[0] = buildMesh();

    // The body node refers to mesh 0 and sits beside the armature, not inside it.
    auto* bodyNode = new aiNode("body");
    bodyNode->mNumMeshes = 1;
    bodyNode->mMeshes = new unsigned[1]{0};
    auto* armature = new aiNode("Armature");
    aiNode* hips = buildBoneNode(PARTS[0]);
    armature->addChildren(1, &hips);
    scene.mRootNode = new aiNode("Scene");
    aiNode* children[] = {armature, bodyNode};
    scene.mRootNode->addChildren(2, children);

    Assimp::Exporter exporter;
    // The "fbxa" id selects assimp's ASCII FBX exporter. The returned blob belongs to the
    // exporter, and null means the export failed.
    const aiExportDataBlob* blob = exporter.ExportToBlob(&scene, "fbxa");
    if (blob == nullptr) {
        throw std::runtime_error(std::string("cannot write the body file: ") + exporter.GetErrorString());
    }
    std::string text(static_cast<const char*>(blob->data), blob->size);
    // The exporter stamps the wall-clock time; a fixed stamp gives the same bytes on every run.
    const std::size_t stamp = text.find("CreationTimeStamp:");
    // When the stamp is missing, stampEnd stays npos and the text is written unchanged. Otherwise
    // the span from the key through its closing brace is replaced.
    const std::size_t stampEnd = stamp == std::string::npos ? stamp : text.find('}', stamp);
    if (stampEnd != std::string::npos) {
        text.replace(stamp, stampEnd + 1 - stamp,
                     "CreationTimeStamp:  {\n\t\tVersion: 1000\n\t\tYear: 2000\n\t\tMonth: 1\n\t\tDay: 1\n\t\tHour: "
                     "0\n\t\tMinute: 0\n\t\tSecond: 0\n\t\tMillisecond: 0\n\t}");
    }
    // Binary mode keeps the exporter's line endings byte for byte. The stream state is checked
    // only after the write.
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("cannot write the body file " + path);
    }
}

}  // namespace synth

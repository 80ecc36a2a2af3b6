#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace synth {

// One polygon mesh as a binary FBX file stores it: control points and polygons over them, with
// optional per-corner normals and per-corner UV channels.
struct FbxMeshData {
    std::vector<glm::dvec3> controlPoints;
    std::vector<std::vector<std::uint32_t>> polygons;
    std::vector<glm::dvec3> normals;       // one per corner, or none
    std::vector<glm::dvec3> pointNormals;  // one per control point ("ByVertice"), used when normals is empty
    // (channel number, one UV per corner); a channel without UVs is written as a layer without its
    // UV array, as some writers leave one.
    std::vector<std::pair<int, std::vector<glm::dvec2>>> uvChannels;
};

struct FbxWriteOptions {
    std::uint32_t version = 7400;  // 7500 and up write 64-bit node records
    bool compressArrays = false;   // zlib-compressed arrays
    bool indexedUvs = false;       // UVs as IndexToDirect with an index array instead of Direct
    // When set, the model gets a "Shading" child whose one property has this type: 'C' as most writers
    // store a char, 'c' as some others do.
    char shadingType = 0;
};

// A minimal binary FBX document: one mesh model with its geometry and the connection between them.
std::string fbxBytes(const FbxMeshData& mesh, const FbxWriteOptions& options = {});
// Throws std::runtime_error when the file cannot be written.
void writeFbx(const std::string& path, const FbxMeshData& mesh, const FbxWriteOptions& options = {});

}  // namespace synth

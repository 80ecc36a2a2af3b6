#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "utils/base_exception.h"

namespace mw::geo::fbx {

// A binary FBX file that cannot be read; what() tells why.
class ParseError : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

constexpr std::size_t MAX_UV_CHANNELS = 16;

// The first mesh of an FBX file as stored: control points in file order, the polygon-vertex index
// list with the last corner of every polygon stored as its bitwise complement, and per-polygon-vertex
// normals and UV channels (empty when absent). Nothing is triangulated or merged.
struct MeshGeometry {
    std::vector<glm::dvec3> controlPoints;
    std::vector<std::int32_t> polygonVertexIndex;
    std::vector<glm::dvec3> normals;
    std::array<std::vector<glm::dvec2>, MAX_UV_CHANNELS> uvs;
    std::array<bool, MAX_UV_CHANNELS> hasUvChannel{};
};

// Reads the geometry of the first mesh model of a binary FBX 7.x document (32- and 64-bit node
// records, raw or zlib-compressed arrays). Every offset, length and index is checked against its
// buffer; anything else, an ASCII file included, throws ParseError, as does a control point that is
// not finite. A UV layer without its UV array gives no UVs for that channel.
MeshGeometry readFirstMesh(const std::string& bytes);

// The magic at the start of every binary FBX file, its terminating zero and two further bytes.
constexpr char BINARY_MAGIC[] = "Kaydara FBX Binary  ";
constexpr std::size_t BINARY_HEADER_SIZE = 27;  // magic (21 bytes with its zero), 0x1a, 0x00, version
constexpr std::uint32_t FIRST_WIDE_RECORD_VERSION = 7500;

}  // namespace mw::geo::fbx

#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "face_core/geo/h_model_geo.h"

namespace mw::geo {

// The head mesh readers. Each returns its whole result or throws; no partial result survives.

// An OBJ mesh: "v", "vn", "vt", "g"/"o" and "f" lines; one mask per group that received faces.
// Throws mw::HModelException when the file cannot be opened, when a face has fewer than 3 corners or a
// coordinate is not a finite number (the message names the line) and when an index names no entry;
// boost::bad_lexical_cast for a face index that is not an unsigned number.
HModelGeo readObj(const std::string& path);

// The first mesh of a binary FBX file (7.x), polygons as stored, its control point numbering kept.
// Throws mw::HModelException.
HModelGeo readFbx(const std::string& path);

// "face number,group name" lines, faces counted from 1; one mask per group in ascending byte order.
// Throws mw::HModelException.
std::vector<MeshMask> readPolygroups(const std::string& path, std::size_t facesCount);

// One display name per UV set of geo, from a "key,name" file whose keys are UV hashes or ordinals of
// the sets without a hash entry; unnamed sets become "custom 1", "custom 2", ... Never throws: a
// missing or malformed file names every set by the fallback rules.
std::vector<std::string> readUvSetNames(const std::string& path, const HModelGeo& geo);

// The key to name map of a UV set names file; empty (with a logged warning) when the file is missing
// or any line does not split into exactly two fields.
std::map<std::string, std::string> readPredefinedNames(const std::string& path);

// The CRC-32 (start value UV_HASH_START) of the first maxCount UVs quantised to
// trunc(value * 10^(precision - 1)), as decimal text.
std::string calculateUvHash(std::vector<glm::vec2>::const_iterator first, std::vector<glm::vec2>::const_iterator last,
                            std::size_t maxCount, std::size_t precision);

constexpr unsigned long UV_HASH_START = 431121;
constexpr std::size_t UV_HASH_MAX_COUNT = 50000;
constexpr std::size_t UV_HASH_PRECISION = 3;

// Appends one mask per entry, in map order.
void buildMeshMasks(const std::map<std::string, std::vector<std::size_t>>& groups, std::size_t facesCount,
                    std::vector<MeshMask>& out);

}  // namespace mw::geo

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/geo.h"

namespace synth {

// A synthetic head: a closed, head-shaped mesh (about 2,600 points, triangle fans at the crown and
// the neck, quads elsewhere; y up, the face looking along +z, about 20 units tall) with per-corner
// normals and UV sets and a group name per face. The extended form appends two small closed eyeballs
// (points and faces) behind the head's own, as a later mesh version extends an earlier one.
struct HeadMesh {
    std::vector<glm::vec3> points;
    std::vector<std::vector<std::uint32_t>> faces;
    std::vector<glm::vec3> normals;                // one per corner, in flat corner order
    std::vector<std::vector<glm::vec2>> uvSets;    // set 0 "default" (spherical), set 1 "legacy" (frontal)
    std::vector<std::vector<std::string>> groups;  // per face: the polygroups it belongs to (one or two)
    std::vector<std::string> objGroups;            // per face: its group in an OBJ file
};

HeadMesh makeHeadMesh(bool extended);

// The head mesh's points and faces as a one-mesh geometry, its points scaled by `scale` (0.1 gives a
// head about 2 units tall).
rg::Geo makeHeadGeo(const HeadMesh& mesh, float scale = 1.0f);

// Smooth, distinct modifier offsets over a head mesh: one list per point, one offset per argument.
// Identity: width, height, nose, jaw, forehead, cheeks (the first argsCount of them, at most 6).
// Expressions: the first argsCount - 2 of mouth open, smile, brow raise, cheek puff, then the left and
// right blinks, which move the upper eyelids down (argsCount from 2 to 6). The eyeballs of the
// extended mesh follow the identity's width and height and no expression.
std::vector<std::vector<glm::dvec3>> makeIdentityMods(const HeadMesh& mesh, std::size_t argsCount);
std::vector<std::vector<glm::dvec3>> makeExpressionMods(const HeadMesh& mesh, std::size_t argsCount);

// The bytes of a modifier model file ("LK02") holding those offsets: compressed within the model's
// accuracy, enciphered, header values scrambled.
std::string lkModelFileBytes(const std::vector<std::vector<glm::dvec3>>& offsets);
void writeLKModelFile(const std::string& path, const std::vector<std::vector<glm::dvec3>>& offsets);

// Writes a complete face data folder (created when missing) for every version of the model table:
// head meshes 102 (OBJ) and 103 (binary FBX, with the "legacy" UV set), polygroups and UV set names,
// identity and expression modifier files with their options, the texture, and the rigged body
// (body_file.h) the body builder loads. The same seed gives
// the same bytes. Throws std::runtime_error when a file cannot be written.
void writeFaceData(const std::string& folder, std::uint32_t seed = 1);
// The names of the files writeFaceData writes in its folder, and nothing else.
std::vector<std::string> faceDataFileNames();

// Points of the synthetic meshes 102 and 103.
std::size_t headMeshPointsCount(bool extended);

}  // namespace synth

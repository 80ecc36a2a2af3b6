#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mw {

// One version of the head model: which files of the face data folder make it up. Versions compare
// by id only.
struct FaceModelVersion {
    FaceModelVersion(int id, int meshNumber, int textureNumber, std::string textureUvSetName, int faceModsNumber,
                     int emotionsModsNumber);

    int id;
    int meshNumber;                // head mesh, polygroups and UV set names files
    int textureNumber;             // default texture file
    std::string textureUvSetName;  // UV set of the default texture (ids 3 and up)
    int faceModsNumber;            // identity modifier files ("lk")
    int emotionsModsNumber;        // expression modifier files ("mw")
};

inline bool operator==(const FaceModelVersion& a, const FaceModelVersion& b) { return a.id == b.id; }
inline bool operator!=(const FaceModelVersion& a, const FaceModelVersion& b) { return a.id != b.id; }
inline bool operator<(const FaceModelVersion& a, const FaceModelVersion& b) { return a.id < b.id; }

constexpr std::size_t ALL_FACE_VERSIONS_COUNT = 4;
// In ascending id order.
extern const std::array<FaceModelVersion, ALL_FACE_VERSIONS_COUNT> ALL_FACE_VERSIONS;
// The default version of new heads: the last row of the table.
extern const FaceModelVersion LATEST_FACE_VERSION;

// The row with that id; empty when there is none.
std::optional<FaceModelVersion> getFaceModelVersion(int id);
// The last row whose head mesh has that many points; empty when none has. Loads every version's mesh
// from the face data folder on first use (mw::HModelException when one cannot be read; the next call
// tries again).
std::optional<FaceModelVersion> getFaceModelVersion(std::size_t pointsCount);
std::size_t getLatestFaceVersionMeshPointsCount();
// Every mask name of every version's head mesh, each once, in ascending byte order.
std::vector<std::string> getMaskNames();

// The face data folder: "face_data" under the data folder (ZANTROPE_DATA_PATH), read at every call.
std::string defaultModifiersPath();

// File names inside a face data folder; the number is the version's field named in each.
std::string meshFbxFileName(int meshNumber);
std::string meshObjFileName(int meshNumber);
std::string polygroupsFileName(int meshNumber);
std::string uvSetNamesFileName(int meshNumber);
std::string textureFileName(int textureNumber);
// prefix "lk" (identity, faceModsNumber) or "mw" (expressions, emotionsModsNumber).
std::string modsFileName(const std::string& prefix, int number);
std::string modsOptionsFileName(const std::string& prefix, int number);
std::string modsTrackingOptionsFileName(const std::string& prefix, int number);
constexpr const char* IDENTITY_MODS_PREFIX = "lk";
constexpr const char* EXPRESSION_MODS_PREFIX = "mw";

}  // namespace mw

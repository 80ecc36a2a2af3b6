/*
 * Defines the fixed table of head-model versions and maps each version's numbers to file names
 * inside a face data folder. Lookups by id scan the table. Lookups by mesh point count and the
 * list of mask names rely on faceVersionsInfo, which loads every row's mesh from the default face
 * data folder once and caches the counts and names behind a mutex.
 */
#include "face_core/model/face_model_version.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "face_core/model/face_model.h"
#include "utils/module_paths.h"

namespace mw {

FaceModelVersion::FaceModelVersion(int id, int meshNumber, int textureNumber, std::string textureUvSetName,
                                   int faceModsNumber, int emotionsModsNumber)
    : id(id),
      meshNumber(meshNumber),
      textureNumber(textureNumber),
      textureUvSetName(std::move(textureUvSetName)),
      faceModsNumber(faceModsNumber),
      emotionsModsNumber(emotionsModsNumber) {}

// Rows with the same mesh number read the same mesh, polygroups and UV set names files: ids 1 and
// 2 both use mesh 102, and ids 3 and 4 use mesh 103. The empty UV set name of ids 1 and 2 is never
// looked up, since getTextureInfo searches by name only from id 3.
const std::array<FaceModelVersion, ALL_FACE_VERSIONS_COUNT> ALL_FACE_VERSIONS = {{
    {1, 102, 100, "", 100, 101},
    {2, 102, 100, "", 100, 102},
    {3, 103, 100, "legacy", 101, 102},
    {4, 103, 100, "legacy", 102, 103},
}};

// This is copied from the table during static initialisation, which within one file follows
// definition order, so it must stay defined after ALL_FACE_VERSIONS.
const FaceModelVersion LATEST_FACE_VERSION = ALL_FACE_VERSIONS.back();

namespace {

struct FaceVersionsInfo {
    std::vector<std::size_t> meshPointsCounts;  // in table order
    std::vector<std::string> maskNames;         // ascending byte order
};

// Reads every version's mesh once; kept only when every row loaded, so a failure is retried.
const FaceVersionsInfo& faceVersionsInfo() {
    static std::optional<FaceVersionsInfo> info;
    static std::mutex mutex;
    // The lock is held across the loads, so concurrent first callers wait for a single load
    // instead of each reading every mesh.
    std::lock_guard<std::mutex> lock(mutex);
    if (!info) {
        const std::string basePath = defaultModifiersPath();
        // Results gather in a local and are stored only after the loop ends. A loadMesh exception
        // therefore leaves info empty and the next call loads every row again; once stored, info
        // is not reloaded.
        FaceVersionsInfo loaded;
        // The set drops mask names repeated across meshes and yields them in ascending byte order.
        std::set<std::string> names;
        for (const FaceModelVersion& version : ALL_FACE_VERSIONS) {
            // Rows sharing a mesh load the same files again, which keeps meshPointsCounts
            // index-aligned with ALL_FACE_VERSIONS.
            const geo::HModelGeo headGeo = loadMesh(version, basePath);
            loaded.meshPointsCounts.push_back(headGeo.geo.pointsCount());
            for (const geo::MeshMask& mask : headGeo.masks) {
                names.insert(mask.name);
            }
        }
        loaded.maskNames.assign(names.begin(), names.end());
        info = std::move(loaded);
    }
    return *info;
}

}  // namespace

std::optional<FaceModelVersion> getFaceModelVersion(int id) {
    for (const FaceModelVersion& version : ALL_FACE_VERSIONS) {
        if (version.id == id) {
            return version;
        }
    }
    return std::nullopt;
}

std::optional<FaceModelVersion> getFaceModelVersion(std::size_t pointsCount) {
    const std::vector<std::size_t>& counts = faceVersionsInfo().meshPointsCounts;
    // The scan runs from the last row so the newest match wins. Ids 3 and 4 share mesh 103, so
    // that mesh's points count returns the row with id 4.
    for (std::size_t i = counts.size(); i-- > 0;) {
        if (counts[i] == pointsCount) {
            return ALL_FACE_VERSIONS[i];
        }
    }
    return std::nullopt;
}

// The last count belongs to the last row, LATEST_FACE_VERSION; the table has a fixed four rows, so
// back() always exists.
std::size_t getLatestFaceVersionMeshPointsCount() { return faceVersionsInfo().meshPointsCounts.back(); }

std::vector<std::string> getMaskNames() { return faceVersionsInfo().maskNames; }

std::string defaultModifiersPath() {
    // For example, a data folder D gives D/face_data, joined with the platform's preferred
    // separator.
    return (std::filesystem::path(utils::getCurrentDataPath()) / "face_data").string();
}

std::string meshFbxFileName(int meshNumber) { return "mesh" + std::to_string(meshNumber) + ".fbx"; }
std::string meshObjFileName(int meshNumber) { return "mesh" + std::to_string(meshNumber) + ".obj"; }
std::string polygroupsFileName(int meshNumber) { return "polygroups" + std::to_string(meshNumber) + ".csv"; }
std::string uvSetNamesFileName(int meshNumber) { return "uv_set_names" + std::to_string(meshNumber) + ".csv"; }
std::string textureFileName(int textureNumber) { return "tex" + std::to_string(textureNumber) + ".ppm"; }
// For example, prefix "mw" with number 103 gives "mw_mods103.dat". The two options names insert
// "_options" or "_tracking_options" before ".dat".
std::string modsFileName(const std::string& prefix, int number) {
    return prefix + "_mods" + std::to_string(number) + ".dat";
}
std::string modsOptionsFileName(const std::string& prefix, int number) {
    return prefix + "_mods" + std::to_string(number) + "_options.dat";
}
std::string modsTrackingOptionsFileName(const std::string& prefix, int number) {
    return prefix + "_mods" + std::to_string(number) + "_tracking_options.dat";
}

}  // namespace mw

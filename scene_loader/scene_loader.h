#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rigged_geo/rigged/rigged_geo.h"
#include "scene_loader/animation.h"

namespace Assimp {
class Importer;
}

namespace ald {

// Reads scene files of any format the importer knows into one rigged geometry and its animations.
// The last successful load stays available until the next successful one; while the importer still
// holds that scene, asking for the same path again reads nothing unless forced.
class SceneLoader {
public:
    SceneLoader();
    ~SceneLoader();
    SceneLoader(const SceneLoader&) = delete;
    SceneLoader& operator=(const SceneLoader&) = delete;

    // True only when a file was read and parsed now. On failure returns false and, when `error` is
    // given, writes the importer's error text there (for a scene the importer read but that cannot be
    // used, the file's quoted path and what is wrong with it); the previous geometry and animations
    // stay, but the importer no longer holds a scene (isSceneLoaded() is false), so the next call reads
    // the file again. A skipped reload returns false and leaves `error` alone: isSceneLoaded() tells
    // the two apart.
    bool loadScene(const std::string& path, std::string* error, bool force);

    const rg::RiggedGeo& getRedGeo() const { return m_riggedGeo; }
    const std::vector<rg::Animation>& getAvailableAnimations() const { return m_animations; }
    bool isSceneLoaded() const;

private:
    std::unique_ptr<Assimp::Importer> m_importer;
    std::string m_path;
    rg::RiggedGeo m_riggedGeo;
    std::vector<rg::Animation> m_animations;
};

// Post-processing steps the loader asks of the importer. Faces are deliberately not triangulated:
// polygons stay polygons.
unsigned int sceneImportFlags();

namespace detail {

// What a failed load reports: the importer's text, or a message naming the file when it gives none;
// for a relative path also the folder it was read from, the current one.
std::string loadFailureText(const char* importerText, const std::string& path, const std::string& currentFolder);

// Why the file at path cannot be opened for reading, the system's reason; empty when it can. A path
// a read would wait on is not opened: it is not a regular file.
std::string whyNotOpened(const std::string& path);

}  // namespace detail

}  // namespace ald

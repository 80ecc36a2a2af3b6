#include "scene_loader/scene_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>

#include "scene_loader/scene_parser.h"
#include "utils/base_exception.h"
#include "utils/blocking_file.h"

namespace ald {

namespace {

rg::RiggedGeo emptyRiggedGeo() { return rg::RiggedGeo(rg::Geo(), {}, rg::GeoNode("", glm::mat4(1.0f)), {}, false); }

}  // namespace

unsigned int sceneImportFlags() {
    return aiProcess_JoinIdenticalVertices | aiProcess_RemoveComponent | aiProcess_GenSmoothNormals |
           aiProcess_ValidateDataStructure | aiProcess_GenUVCoords | aiProcess_OptimizeMeshes | aiProcess_OptimizeGraph;
}

namespace detail {

std::string loadFailureText(const char* importerText, const std::string& path, const std::string& currentFolder) {
    std::string text = importerText && *importerText ? importerText : "Failed to load file \"" + path + "\"";
    // Whoever wrote the path may have meant it from the script's folder or the data's.
    if (!path.empty() && path.front() != '/' && !currentFolder.empty()) {
        text += " (a relative path, read from the current folder " + currentFolder + ")";
    }
    return text;
}

std::string whyNotOpened(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return "it is a folder, not a file";
    if (std::string blocking = utils::blockingFileReason(path); !blocking.empty()) return blocking;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::strerror(errno);
    std::fclose(file);
    return {};
}

}  // namespace detail

SceneLoader::SceneLoader() : m_importer(std::make_unique<Assimp::Importer>()), m_riggedGeo(emptyRiggedGeo()) {
    // Pivots preserved as extra helper nodes would sit between bones and break the bone chains.
    m_importer->SetPropertyInteger("IMPORT_FBX_PRESERVE_PIVOTS", 0);
}

SceneLoader::~SceneLoader() = default;

bool SceneLoader::isSceneLoaded() const { return m_importer->GetScene() != nullptr; }

bool SceneLoader::loadScene(const std::string& path, std::string* error, bool force) {
    if (!force && isSceneLoaded() && path == m_path) {
        return false;
    }
    const char* failure = nullptr;
    std::string parseFailure;
    // The importer would open a FIFO and wait there for a writer that may never come.
    const aiScene* scene = nullptr;
    if (utils::blockingFileReason(path).empty()) {
        scene = m_importer->ReadFile(path, sceneImportFlags());
    } else {
        m_importer->FreeScene();
    }
    if (scene) {
        try {
            rg::RiggedGeo rigged = parceScene(scene);
            std::vector<rg::Animation> animations = parseAnimations(scene, rigged);
            m_riggedGeo = std::move(rigged);
            m_animations = std::move(animations);
            m_path = path;
            return true;
        } catch (const utils::BaseException& e) {
            // A scene the validation let through but that cannot be used counts as a failed read.
            m_importer->FreeScene();
            // The parser knows the scene, not the file: the user must learn which file is bad.
            parseFailure = "\"" + path + "\": " + e.what();
            failure = parseFailure.c_str();
        }
    } else {
        // The importer only says it could not open the file: the system says why.
        const std::string unopened = detail::whyNotOpened(path);
        if (!unopened.empty()) {
            parseFailure = "Cannot open \"" + path + "\": " + unopened;
            failure = parseFailure.c_str();
        } else {
            failure = m_importer->GetErrorString();
        }
    }
    if (error) {
        std::error_code ec;
        *error = detail::loadFailureText(failure, path, std::filesystem::current_path(ec).string());
    }
    return false;
}

}  // namespace ald

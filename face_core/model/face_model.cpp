/*
 * Loads one head-model version from a face data folder into a FaceModelData (the mesh, the default
 * texture UVs, and the identity and expression modifiers with their options) and hands it out
 * through FaceModel handles. instance looks up the (version id, folder) pair in a static map of
 * weak pointers under a mutex. The data therefore lives only while some handle holds it, and it is
 * loaded again after the last handle goes. Each handle keeps the cached data in m_sharedData and
 * what it shows in m_data. selectUv and changeScale move m_data to a private copy whenever the
 * scale is not 1 or a UV set other than 0 is selected, and back to the cached data otherwise.
 */
#include "face_core/model/face_model.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "face_core/geo/readers.h"
#include "face_core/model/h_model_exception.h"
#include "utils/logging.h"
#include "utils/module_paths.h"

namespace mw {

namespace {

std::string inFolder(const std::string& dataPath, const std::string& fileName) { return dataPath + "/" + fileName; }

bool isRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The modifier matrix is read first, because its argument count sizes the default options and
// bounds the option checks. A missing options file is replaced by argsCount identity activations
// with no regularisations; an options file that exists but fails to parse throws. Fewer activation
// types than arguments pass the check; more throw.
ModsData loadMods(const std::string& prefix, int number, const std::string& dataPath) {
    model::LKModel lkModel(inFolder(dataPath, modsFileName(prefix, number)));
    auto readOptions = [&](const std::string& fileName) {
        const std::string path = inFolder(dataPath, fileName);
        model::HModelOptions options =
            isRegularFile(path) ? model::readHModelOptions(path) : model::HModelOptions(lkModel.argsCount());
        // Caught here rather than as an out-of-range read in the middle of a fit.
        for (const model::RegularizationDescription& d : options.regularizations) {
            if (d.firstArg >= lkModel.argsCount() || d.secondArg >= lkModel.argsCount()) {
                throw HModelException("model options name an argument the model does not have");
            }
        }
        if (options.activationTypes.size() > lkModel.argsCount()) {
            throw HModelException("model options name an argument the model does not have");
        }
        return options;
    };
    // Both option sets go through the same checks against the same model. For example, prefix "lk"
    // with number 101 reads lk_mods101_options.dat and lk_mods101_tracking_options.dat.
    model::HModelOptions options = readOptions(modsOptionsFileName(prefix, number));
    model::HModelOptions trackingOptions = readOptions(modsTrackingOptionsFileName(prefix, number));
    return ModsData(lkModel, options, trackingOptions);
}

// Overwrites the head mesh's own UV array with another set of the same layout.
void copyUvSet(const std::vector<glm::vec2>& uvs, rg::Mesh& mesh) {
    // The source set must match the mesh's UV array entry for entry. A set of another length
    // throws before anything is written, so the mesh is never partly overwritten.
    if (uvs.size() != mesh.uvsCount()) {
        throw HModelException("uv sets of different sizes");
    }
    std::copy(uvs.begin(), uvs.end(), mesh.uvBegin());
}

}  // namespace

geo::HModelGeo loadMesh(const FaceModelVersion& version, const std::string& dataPath) {
    const std::string fbxPath = inFolder(dataPath, meshFbxFileName(version.meshNumber));
    const std::string objPath = inFolder(dataPath, meshObjFileName(version.meshNumber));
    // This throws only when neither file exists. The data path's origin is added to the message
    // only when the folder in use is the default one.
    if (!isRegularFile(fbxPath) && !isRegularFile(objPath)) {
        // Most often the data folder is not where the setting says: the message names both.
        const std::string origin = dataPath == defaultModifiersPath() ? "; " + utils::currentDataPathOrigin() : "";
        throw HModelException("no head model geometry (" + meshFbxFileName(version.meshNumber) + " or " +
                              meshObjFileName(version.meshNumber) + ") in \"" + dataPath + "\"" + origin);
    }
    // The FBX file is preferred when both exist; the OBJ is read only when the FBX is absent.
    geo::HModelGeo headGeo = isRegularFile(fbxPath) ? geo::readFbx(fbxPath) : geo::readObj(objPath);
    try {
        // A polygroups failure only logs a warning and the load goes on, whereas a failure to read
        // the UV set names propagates to the caller.
        headGeo.masks =
            geo::readPolygroups(inFolder(dataPath, polygroupsFileName(version.meshNumber)), headGeo.geo.facesCount());
    } catch (const HModelException& e) {
        logging::log(logging::Severity::warning, std::string("loading face Polygroups failed. ") + e.what());
    }
    headGeo.uvSetNames = geo::readUvSetNames(inFolder(dataPath, uvSetNamesFileName(version.meshNumber)), headGeo);
    return headGeo;
}

std::optional<TextureInfo> getTextureInfo(const FaceModelVersion& version, const std::string& dataPath,
                                          const geo::HModelGeo& headGeo) {
    // Versions with id below 3 always take UV set 0. From id 3 on, the set is found by name; a
    // name that is missing, or whose position lies past the sets the mesh actually has, gives no
    // texture info instead of throwing.
    std::size_t uvSet = 0;
    if (version.id >= 3) {
        const auto& names = headGeo.uvSetNames;
        const auto found = std::find(names.begin(), names.end(), version.textureUvSetName);
        if (found == names.end() || static_cast<std::size_t>(found - names.begin()) >= headGeo.uvSetsCount()) {
            return std::nullopt;
        }
        uvSet = static_cast<std::size_t>(found - names.begin());
    }
    TextureInfo info;
    info.path = inFolder(dataPath, textureFileName(version.textureNumber));
    info.uvs = headGeo.uvSet(uvSet);

    const rg::Mesh& mesh = headGeo.geo.mesh(0);
    // pointBasedUvs is filled only when the UV count equals the mesh's vertex count; otherwise
    // every point keeps (0, 0). Corner v names point corners[v], so a point shared by several
    // corners gets the UV of its last corner, and point indices past the points count are skipped.
    info.pointBasedUvs.assign(mesh.pointsCount(), glm::vec2(0.0f));
    if (info.uvs.size() == mesh.verticesCount()) {
        const std::vector<std::uint32_t>& corners = mesh.facePoints();
        for (std::size_t v = 0; v < corners.size(); ++v) {
            if (corners[v] < info.pointBasedUvs.size()) {
                info.pointBasedUvs[corners[v]] = info.uvs[v];
            }
        }
    }
    return info;
}

// The head geometry is not used; only the version's modifier number selects the files.
ModsData loadLKMods(const FaceModelVersion& version, const geo::HModelGeo& /*headGeo*/, const std::string& dataPath) {
    return loadMods(IDENTITY_MODS_PREFIX, version.faceModsNumber, dataPath);
}

ModsData loadMWMods(const FaceModelVersion& version, const geo::HModelGeo& /*headGeo*/, const std::string& dataPath) {
    return loadMods(EXPRESSION_MODS_PREFIX, version.emotionsModsNumber, dataPath);
}

// Members are initialised in declaration order, so headGeo is loaded before getTextureInfo reads
// it. An exception from any loader abandons the whole object.
FaceModel::FaceModelData::FaceModelData(const FaceModelVersion& version, const std::string& dataPath)
    : version(version),
      headGeo(loadMesh(version, dataPath)),
      defaultTextureInfo(getTextureInfo(version, dataPath, headGeo)),
      faceMods(loadLKMods(version, headGeo, dataPath)),
      emotionsMods(loadMWMods(version, headGeo, dataPath)) {}

// Scaling touches the head points and both matrices but not the UVs, so showUvSet can copy UVs
// from the unscaled cached data into a scaled copy.
void FaceModel::FaceModelData::applyScale(float s) {
    headGeo.geo.applyScale(s);
    faceMods.model.applyScale(s);
    emotionsMods.model.applyScale(s);
}

std::map<FaceModel::CacheKey, std::weak_ptr<FaceModel::FaceModelData>> FaceModel::m_faceModelDataCache;
std::mutex FaceModel::m_faceModelDataCacheMutex;

FaceModel FaceModel::instance(const FaceModelVersion& version, const std::string& dataPath) {
    // Held through the load, so that one key is never loaded twice at once.
    std::lock_guard<std::mutex> lock(m_faceModelDataCacheMutex);
    const CacheKey key(version.id, dataPath);
    std::shared_ptr<FaceModelData> data;
    if (const auto found = m_faceModelDataCache.find(key); found != m_faceModelDataCache.end()) {
        // An entry whose data every handle has released stays in the map. lock() then yields null,
        // so the data is loaded again and the entry is overwritten.
        data = found->second.lock();
    }
    if (!data) {
        data = std::make_shared<FaceModelData>(version, dataPath);
        m_faceModelDataCache[key] = data;
    }
    return FaceModel(data);
}

// Both pointers start on the same object, so a new handle shows the cached data at scale 1 with UV
// set 0.
FaceModel::FaceModel(const std::shared_ptr<FaceModelData>& data) : m_sharedData(data), m_data(data) {}

void FaceModel::selectUv(std::size_t index) {
    // An index equal to the current one returns before the range check.
    if (index == m_selectedUv) {
        return;
    }
    if (index >= uvsCount()) {
        throw HModelException("uv set index out of range");
    }
    // UV set 0 at scale 1 is exactly the cached data, so the handle drops its private copy instead
    // of writing set 0 into it.
    if (index == 0 && m_scale == 1.0f) {
        m_data = std::const_pointer_cast<FaceModelData>(m_sharedData);
        m_selectedUv = 0;
        return;
    }
    // Copy on write: neither the cached data nor a copy of this handle that shares its private data
    // may see the change.
    if (sharesCachedData() || m_data.use_count() > 1) {
        // A handle that already owns its copy alone writes into it in place. For example, after
        // changeScale(2) the scaled copy keeps its scale and only its UVs change.
        m_data = std::make_shared<FaceModelData>(*m_data);
    }
    showUvSet(index);
    m_selectedUv = index;
}

void FaceModel::changeScale(float scale) {
    if (scale == m_scale) {
        return;
    }
    if (!std::isfinite(scale)) {
        throw HModelException("invalid model scale");
    }
    m_scale = scale;
    if (scale == 1.0f && m_selectedUv == 0) {
        m_data = std::const_pointer_cast<FaceModelData>(m_sharedData);
        return;
    }
    // A fresh copy of the cached data, so that earlier copies of this handle keep what they show.
    m_data = std::make_shared<FaceModelData>(*m_sharedData);
    m_data->applyScale(scale);
    // The fresh copy holds UV set 0 from the cache, so a selected other set has to be written in
    // again.
    if (m_selectedUv != 0) {
        showUvSet(m_selectedUv);
    }
}

void FaceModel::showUvSet(std::size_t index) {
    // UVs are always taken from the cached data, never from m_data, so the source is set index
    // itself and not whatever set the private copy currently shows.
    copyUvSet(m_sharedData->headGeo.uvSet(index), m_data->headGeo.geo.mesh(0));
}

}  // namespace mw

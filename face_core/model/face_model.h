#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>

#include "face_core/geo/h_model_geo.h"
#include "face_core/model/face_model_version.h"
#include "face_core/model/h_model_options.h"
#include "face_core/model/lk_model.h"

namespace mw {

// The default texture of a version and its UV set.
struct TextureInfo {
    std::string path;
    std::vector<glm::vec2> uvs;            // one per face corner, like the head mesh's UV array
    std::vector<glm::vec2> pointBasedUvs;  // one per mesh point; the last corner of a point wins
};

// One modifier set with its options for head building and for per-frame tracking.
struct ModsData {
    ModsData() = default;
    ModsData(const model::LKModel& model, const model::HModelOptions& options,
             const model::HModelOptions& trackingOptions)
        : model(model), options(options), trackingOptions(trackingOptions) {}

    model::LKModel model;
    model::HModelOptions options;
    model::HModelOptions trackingOptions;
};

// Loaders of one version's parts from a face data folder (mw::HModelException on failure).
geo::HModelGeo loadMesh(const FaceModelVersion& version, const std::string& dataPath);
std::optional<TextureInfo> getTextureInfo(const FaceModelVersion& version, const std::string& dataPath,
                                          const geo::HModelGeo& headGeo);
ModsData loadLKMods(const FaceModelVersion& version, const geo::HModelGeo& headGeo, const std::string& dataPath);
ModsData loadMWMods(const FaceModelVersion& version, const geo::HModelGeo& headGeo, const std::string& dataPath);

// A user's handle on a version's data, shared through a process-wide cache keyed by version id and
// data folder, with its own scale and UV set choice. A handle that shows another scale or UV set than
// the cached data holds a private copy, so the cached data never changes. A handle is not
// synchronised; the cache is.
class FaceModel {
public:
    struct FaceModelData {
        // Loads the version from the folder.
        FaceModelData(const FaceModelVersion& version, const std::string& dataPath);

        // Scales the head points and both modifier matrices; 1 changes nothing.
        void applyScale(float s);

        FaceModelVersion version;
        geo::HModelGeo headGeo;
        std::optional<TextureInfo> defaultTextureInfo;  // empty when the texture's UV set is missing
        ModsData faceMods;                              // identity
        ModsData emotionsMods;                          // expressions
    };

    // A handle on the cached data of (version, dataPath), loading it when no handle holds it. Loader
    // errors propagate and leave the cache as it was.
    static FaceModel instance(const FaceModelVersion& version, const std::string& dataPath);

    explicit FaceModel(const std::shared_ptr<FaceModelData>& data);

    const FaceModelVersion& version() const { return m_data->version; }
    const rg::Geo& mesh() const { return m_data->headGeo.geo; }
    const rg::Geo& geo() const { return m_data->headGeo.geo; }
    const std::vector<geo::MeshMask>& masks() const { return m_data->headGeo.masks; }
    const ModsData& faceMods() const { return m_data->faceMods; }
    const ModsData& emotionsMods() const { return m_data->emotionsMods; }
    const std::optional<TextureInfo>& defaultTextureInfo() const { return m_data->defaultTextureInfo; }

    std::size_t uvsCount() const { return m_sharedData->headGeo.uvSetsCount(); }
    std::vector<std::string> uvSetNames() const { return m_sharedData->headGeo.uvSetNames; }
    float currentScale() const { return m_scale; }
    std::size_t currentSelectedUv() const { return m_selectedUv; }

    // Shows UV set index in the head mesh. Copies on write: neither the cached data nor another
    // handle's data changes. An index of uvsCount() or more throws mw::HModelException.
    void selectUv(std::size_t index);
    // Scales the head and the modifiers; the selected UV set stays shown. 1 returns to the cached data
    // when UV set 0 is selected. A scale that is not finite throws mw::HModelException.
    void changeScale(float scale);

    // True while this handle shows the cached data itself.
    bool sharesCachedData() const { return m_data == m_sharedData; }

private:
    using CacheKey = std::pair<int, std::string>;

    void showUvSet(std::size_t index);

    static std::map<CacheKey, std::weak_ptr<FaceModelData>> m_faceModelDataCache;
    static std::mutex m_faceModelDataCacheMutex;

    std::shared_ptr<const FaceModelData> m_sharedData;
    std::shared_ptr<FaceModelData> m_data;
    float m_scale = 1.0f;
    std::size_t m_selectedUv = 0;
};

}  // namespace mw

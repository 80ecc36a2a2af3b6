#include "plugin/mw/tm/face_geo_base.h"

#include <cmath>
#include <locale>

#include "face_core/model/h_model_exception.h"

namespace mw::tm {

const char* const MASKS_KNOBS_PREFIX = "geo_";
const char* const OLD_VERSION_WARNING_KEY = "FACEGEOBASE_OLD_VERSION";
const char* const WRONG_UV_SELECTED_WARNING_KEY = "FACEGEOBASE_UV_OUT_OF_BOUNDS";
// Held with its escapes: the warning panel hands it to the host's Python as it is.
const char* const OLD_VERSION_WARNING_TEXT =
    "You\\'re using old deformation model\\nnow, since this node was created\\nbefore we released a new "
    "one.\\nTo use our new deformation model\\nyou need to create a new node.";
const char* const WRONG_UV_SELECTED_WARNING_TEXT = "Non existing uv set selected.";
const char* const FACE_MODEL_LOADING_FAILED_TEXT = "failed to load the face model";

const std::vector<std::string>& maskKnobNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        const std::locale locale;
        for (const std::string& mask : mw::getMaskNames()) {
            std::string name = MASKS_KNOBS_PREFIX;
            for (char c : mask) name += std::tolower(c, locale);
            result.push_back(name);
        }
        return result;
    }();
    return names;
}

const std::map<std::string, std::size_t>& maskNameToIdx() {
    static const std::map<std::string, std::size_t> indices = [] {
        std::map<std::string, std::size_t> result;
        const std::vector<std::string> names = mw::getMaskNames();
        for (std::size_t i = 0; i < names.size(); ++i) result.emplace(names[i], i);
        return result;
    }();
    return indices;
}

namespace {

mw::FaceModel loadLatestModel() {
    try {
        return mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath());
    } catch (const mw::HModelException& e) {
        // The node is not made: the host says so with this text, which tells the cause and where the
        // data was looked for; an alert besides would say it again, without the cause.
        throw mw::HModelException(std::string(FACE_MODEL_LOADING_FAILED_TEXT) + ": " + e.what());
    }
}

}  // namespace

FaceGeoBase::FaceGeoBase(const boost::shared_ptr<FaceGeoBaseI>& face) : m_face(face), m_faceModel(loadLatestModel()) {}

FaceGeoBase::~FaceGeoBase() = default;

float FaceGeoBase::currentScale() const { return m_face->scale(); }

std::size_t FaceGeoBase::currentSelectedUv() const { return 0; }

void FaceGeoBase::onModelUpdated(const mw::FaceModel& model) {
    if (model.version() != mw::LATEST_FACE_VERSION)
        m_face->showWarning(OLD_VERSION_WARNING_KEY, OLD_VERSION_WARNING_TEXT);
}

mw::FaceModel& FaceGeoBase::faceModel() {
    const mw::FaceModelVersion version = currentFaceVersion();
    if (version != m_faceModel.version()) {
        m_faceModel = mw::FaceModel::instance(version, mw::defaultModifiersPath());
        onModelUpdated(m_faceModel);
    }
    // A scale that is no number (a degenerate input head) would poison every point; the model keeps
    // the scale it has.
    const float scale = currentScale();
    if (std::isfinite(scale) && scale != m_faceModel.currentScale()) m_faceModel.changeScale(scale);
    const std::size_t uv = currentSelectedUv();
    if (uv < m_faceModel.uvsCount())
        m_faceModel.selectUv(uv);
    else
        m_face->showWarning(WRONG_UV_SELECTED_WARNING_KEY, WRONG_UV_SELECTED_WARNING_TEXT);
    return m_faceModel;
}

}  // namespace mw::tm

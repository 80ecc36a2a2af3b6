/*
 * Implements the face-model builder on top of BuilderImpl. It loads a face model by version, and
 * keeps the model arguments, one enabled flag per model mask, and a cached copy of the
 * applied-args geometry. appliedArgsModelRg rebuilds that cache on every call, from the base
 * geometry, the current arguments and the enabled masks. solveForMatchings derives a residual
 * scale from the rigidity, runs the face solver over all keyframes, then stores the solved
 * arguments and, if enabled, the focal length. save and load extend the BuilderImpl archive with
 * the solver settings and the selected UV set.
 */
#include "zantrope_cpp/detail/likener_impl.h"

#include <cmath>
#include <sstream>

#include <boost/format.hpp>

#include "face_core/geo/mesh_mask.h"
#include "face_core/model/h_model_exception.h"
#include "math/geometry.h"
#include "tracking/solvers/face/face_solver.h"
#include "tracking/solvers/face/rigidity.h"
#include "zantrope_cpp/detail/serialize.h"
#include "zantrope_cpp/exceptions.h"

namespace zp::detail {

namespace {

// The version is looked up before any loading, so an unknown version throws ModelLoadingException
// with the version message. A model loading error is rethrown as the same exception type with its
// text.
mw::FaceModel loadFaceModel(int version, const std::string& dataPath) {
    const mw::FaceModelVersion row = getFaceModelVersionOrThrowError(version);
    try {
        return mw::FaceModel::instance(row, dataPath);
    } catch (const mw::HModelException& e) {
        throw ModelLoadingException(e.what());
    }
}

// NaN, infinities, zero and negative values are all rejected.
bool validRigidity(double rigidity) { return std::isfinite(rigidity) && rigidity > 0.0; }

}  // namespace

std::string likenerCannotFindVersionSpecified(int version, int latestVersion) {
    // A version above the latest gets the outdated-build message. Any other version without a row
    // gets the obsolete message. With latest 5, version 7 gives the first message and version 2
    // the second.
    if (latestVersion < version) {
        return (boost::format("Failed to load face data for version %d. Most likely your build is outdated. The "
                              "last version available in this build is %d.") %
                version % latestVersion)
            .str();
    }
    return (boost::format("Failed to load face data for obsolete version %d. You should use an older build to load "
                          "this version") %
            version)
        .str();
}

mw::FaceModelVersion getFaceModelVersionOrThrowError(int version) {
    const std::optional<mw::FaceModelVersion> row = mw::getFaceModelVersion(version);
    if (!row) {
        throw ModelLoadingException(likenerCannotFindVersionSpecified(version, LikenerImpl::latestFaceVersion()));
    }
    return *row;
}

int LikenerImpl::latestFaceVersion() { return mw::LATEST_FACE_VERSION.id; }

std::string LikenerImpl::defaultFaceDataPath() { return mw::defaultModifiersPath(); }

// The arguments store is sized from the loaded model's argument count, and one mask flag is
// created per model mask, each starting enabled.
LikenerImpl::LikenerImpl(int faceModelVersion, const std::string& dataPath)
    : m_faceModel(loadFaceModel(faceModelVersion, dataPath)),
      m_args(m_faceModel.faceMods().model.argsCount(), m_faceModel.version().id),
      m_masks(m_faceModel.masks().size(), true),
      m_appliedArgsModel(m_faceModel.mesh()) {}

const rg::Geo& LikenerImpl::appliedArgsModelRg() const {
    // The base geometry is copied on every call, so arguments are never applied twice. The
    // returned reference stays valid until the next call.
    m_appliedArgsModel = m_faceModel.geo();
    m_faceModel.faceMods().model.apply(m_args.modelArgs(), m_appliedArgsModel);
    // A model without masks skips this step, because masks.front() would not exist.
    if (!m_masks.empty()) {
        const std::vector<mw::geo::MeshMask>& masks = m_faceModel.masks();
        // Starts from an empty mask with the face count of the first mask and unions in each
        // enabled one. With every mask disabled, that empty mask is what gets applied.
        mw::geo::MeshMask kept(masks.front().facesCount());
        for (std::size_t i = 0; i < masks.size(); ++i) {
            if (m_masks[i]) {
                kept |= masks[i];
            }
        }
        kept.apply(m_appliedArgsModel);
    }
    return m_appliedArgsModel;
}

std::string LikenerImpl::currentArgs() const {
    std::ostringstream out;
    m_args.serialize(out, false);
    return out.str();
}

// With auto rigidity on and a regularization found, the stored rigidity is overwritten with the
// found value. Otherwise the stored rigidity is used as it is. Either way, the returned scale
// comes from the stored rigidity.
double LikenerImpl::getResidualsScale(const std::vector<mw::solver::KeyFrameMatchings>& keyframes) {
    double found = 0.0;
    if (m_autoRigidity && mw::reg::findRegularization(appliedArgsModelRg(), keyframes, found)) {
        m_rigidity = mw::reg::residualsScale2rigidityKnob(found);
    }
    return mw::reg::rigidityKnob2residualsScale(m_rigidity);
}

std::vector<glm::mat4> LikenerImpl::solveForMatchings(const std::vector<mw::solver::KeyFrameMatchings>& keyframes,
                                                      std::size_t currentIndex) {
    const double residualsScale = getResidualsScale(keyframes);
    const mw::ModsData& mods = m_faceModel.faceMods();
    // The solver starts from the unmodified geometry and the current arguments, so each fit builds
    // on the previous solved arguments.
    mw::solver::Solver solver(mods.model, m_faceModel.geo(), m_args.modelArgs(), residualsScale, mods.options, {}, {},
                              {}, mw::solver::SmoothingConfig());
    mw::solver::SolverArguments arguments;
    arguments.keyFrames = keyframes;
    arguments.focalKeyFrameIndex = currentIndex;
    arguments.fixedDoF.assign(6, false);
    arguments.estimateFocalLength = m_estimateFocalLength;
    const mw::solver::SolverResult result = solver.solve(arguments);

    // The solved arguments replace the current ones before the matrices are returned.
    m_args.setModelArgs(result.modelArgs);
    std::vector<glm::mat4> models;
    models.reserve(result.transforms.size());
    // The transforms are converted in the solver's order, which follows the order of the keyframes
    // it was given.
    for (const auto& transform : result.transforms) {
        models.push_back(math::toMat4(transform));
    }
    if (m_estimateFocalLength) {
        setFocalLength(result.focalLength);
    }
    return models;
}

void LikenerImpl::setRigidity(double rigidity) {
    if (!validRigidity(rigidity)) {
        throw InvalidArgumentException("rigidity must be a finite positive number");
    }
    m_rigidity = rigidity;
}

// An index outside the model's UV sets is ignored, and the current selection stays.
void LikenerImpl::selectUvSet(std::size_t index) {
    if (index < m_faceModel.uvsCount()) {
        m_faceModel.selectUv(index);
    }
}

// An out-of-range mask index throws, and the flags stay unchanged.
void LikenerImpl::setMask(std::size_t index, bool enabled) {
    if (index >= m_masks.size()) {
        throw InvalidArgumentException("mask " + std::to_string(index) + " is out of range (" +
                                       std::to_string(m_masks.size()) + " masks)");
    }
    m_masks[index] = enabled;
}

std::vector<std::string> LikenerImpl::masksNames() const {
    std::vector<std::string> names;
    for (const mw::geo::MeshMask& mask : m_faceModel.masks()) {
        names.push_back(mask.name);
    }
    return names;
}

std::string LikenerImpl::serialize() const {
    std::ostringstream out;
    detail::serialize(out, *this);
    return out.str();
}

bool LikenerImpl::deserialize(const std::string& text) {
    std::istringstream in(text);
    return detail::deserialize(in, *this);
}

// The order is the BuilderImpl part, the focal-length flag, the auto-rigidity flag, the rigidity,
// then the UV set index; load reads them in the same order.
void LikenerImpl::save(TextOArchive& ar) const {
    ar.save(static_cast<const BuilderImpl&>(*this));
    ar.writeBool(m_estimateFocalLength);
    ar.writeBool(m_autoRigidity);
    ar.writeDouble(m_rigidity);
    ar.writeUnsigned(selectedUvSet());
}

void LikenerImpl::load(TextIArchive& ar, unsigned) {
    ar.load(static_cast<BuilderImpl&>(*this));
    m_estimateFocalLength = ar.readBool();
    m_autoRigidity = ar.readBool();
    const double rigidity = ar.readDouble();
    // A rigidity that is not a finite positive number would make every later fit NaN.
    if (!validRigidity(rigidity)) {
        // A rejected rigidity throws before m_rigidity changes, so the previous value stays.
        throw ArchiveException("archive: rigidity must be a finite positive number");
    }
    m_rigidity = rigidity;
    // The UV set index may be any size_t value, and selectUvSet ignores one the model lacks.
    selectUvSet(static_cast<std::size_t>(ar.readUnsigned(std::numeric_limits<std::size_t>::max())));
}

}  // namespace zp::detail

/*
 * Fits a rigged body loaded from a data folder, holding the body, a modifier model made from its
 * points, model arguments and one local transform per bone. solveForMatchings, setBoneMat and
 * unmorph change the arguments and bones, and appliedArgsModelRg poses the body with the bones.
 * save writes the base builder state and then the bones, and load must read them back in that same
 * order.
 */
#include "zantrope_cpp/detail/torsowright_impl.h"

#include <sstream>

#include "face_core/model/face_model_version.h"
#include "scene_loader/scene_loader.h"
#include "tracking/solvers/body/body_solver.h"
#include "zantrope_cpp/detail/serialize.h"
#include "zantrope_cpp/exceptions.h"

namespace zp::detail {

namespace {

// The scene loader's own error text comes first; if it is empty, the message names the full path,
// such as "d/mh_rigged_man.fbx" for data folder "d".
rg::RiggedGeo loadBody(const std::string& dataPath) {
    ald::SceneLoader loader;
    std::string error;
    const std::string path = dataPath + "/" + TorsowrightImpl::BODY_FILE_NAME;
    if (!loader.loadScene(path, &error, false)) {
        throw ModelLoadingException(error.empty() ? "Failed to load file \"" + path + "\"" : error);
    }
    return loader.getRedGeo();
}

}  // namespace

// Makes one row of argsCount offsets per point, in point order. Each offset is (x, 0, 0) for that
// point's own x, so a point at x = 0.2 with 100 arguments gets 100 offsets of (0.2, 0, 0).
mw::model::LKModel loadBodyModifiers(const rg::Geo& body, std::size_t argsCount) {
    std::vector<std::vector<glm::dvec3>> offsets;
    offsets.reserve(body.pointsCount());
    for (auto it = body.pBegin(); it != body.pEnd(); ++it) {
        offsets.emplace_back(argsCount, glm::dvec3(it->x, 0.0, 0.0));
    }
    return mw::model::LKModel(offsets);
}

std::string TorsowrightImpl::defaultDataPath() { return mw::defaultModifiersPath(); }

// Members are built in their declaration order, and this list relies on it: the modifiers need the
// loaded body, and the arguments need the modifiers' argument count.
TorsowrightImpl::TorsowrightImpl(const std::string& dataPath)
    : m_body(loadBody(dataPath), glm::mat4(1.0f)),
      m_modifiers(loadBodyModifiers(m_body.transformedGeo(), BODY_ARGS_COUNT)),
      m_args(m_modifiers.argsCount(), 1),
      m_boneTransforms(m_body.getBoneLocalTransforms()) {}

void TorsowrightImpl::unmorph() {
    m_args.clear();
    m_boneTransforms = m_body.getBoneLocalTransforms();
}

// Poses a copy, so m_body keeps its own transforms; the returned reference points to a member that
// the next call overwrites.
const rg::Geo& TorsowrightImpl::appliedArgsModelRg() const {
    rg::RiggedGeo posed = m_body.riggedGeo();
    for (std::size_t i = 0; i < posed.bonesCount(); ++i) {
        posed.setLocalTransform(i, m_boneTransforms[i]);
    }
    m_appliedArgsModel = posed.transformed();
    return m_appliedArgsModel;
}

std::string TorsowrightImpl::currentArgs() const {
    std::ostringstream out;
    m_args.serialize(out, false);
    return out.str();
}

std::vector<glm::mat4> TorsowrightImpl::solveForMatchings(const std::vector<mw::solver::KeyFrameMatchings>& keyframes,
                                                          std::size_t currentIndex) {
    // The solver starts from the current arguments and bones. Both are replaced only after it
    // returns, so a solver that throws leaves them as they were.
    const body::BodySolveResult result =
        body::solveBodyPnP(m_body, m_modifiers, m_args.modelArgs(), m_boneTransforms, keyframes, currentIndex);
    m_args.setModelArgs(result.modelArgs);
    m_boneTransforms = result.boneTransforms;
    return result.modelMatrices;
}

void TorsowrightImpl::checkBone(std::size_t index) const {
    if (index >= bonesCount()) {
        throw InvalidArgumentException("bone " + std::to_string(index) + " is out of range (" +
                                       std::to_string(bonesCount()) + " bones)");
    }
}

glm::mat4 TorsowrightImpl::boneMat(std::size_t index) const {
    checkBone(index);
    return m_boneTransforms[index];
}

void TorsowrightImpl::setBoneMat(std::size_t index, const glm::mat4& local) {
    checkBone(index);
    m_boneTransforms[index] = local;
}

std::string TorsowrightImpl::serialize() const {
    std::ostringstream out;
    detail::serialize(out, *this);
    return out.str();
}

bool TorsowrightImpl::deserialize(const std::string& text) {
    std::istringstream in(text);
    return detail::deserialize(in, *this);
}

void TorsowrightImpl::save(TextOArchive& ar) const {
    ar.save(static_cast<const BuilderImpl&>(*this));
    ar.save(m_boneTransforms);
}

// The class version is ignored. Bones are read into a local vector so that a count mismatch throws
// before m_boneTransforms changes, though the base state read just before stays replaced.
void TorsowrightImpl::load(TextIArchive& ar, unsigned) {
    ar.load(static_cast<BuilderImpl&>(*this));
    std::vector<glm::mat4> bones;
    ar.load(bones);
    // Transforms of another body would leave bones without one.
    if (bones.size() != bonesCount()) {
        throw ArchiveException("archive: " + std::to_string(bones.size()) + " bone transforms for a body of " +
                               std::to_string(bonesCount()) + " bones");
    }
    m_boneTransforms = std::move(bones);
}

}  // namespace zp::detail

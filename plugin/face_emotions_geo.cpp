/*
 * Supplies face geometry from the input face, scaled and then deformed per frame by emotion
 * arguments stored in an animated custom knob. modelGeometry caches the scaled input by hash,
 * geometryAt applies the model to a copy, and geometryHashAt hashes the same inputs so the hash
 * changes whenever the geometry can. The stored arguments carry the model version, which decides
 * the face version once keys exist.
 */
#include "plugin/face_emotions_geo.h"

#include <cstdint>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "plugin/cn/host_compat.h"
#include "plugin/mw/tm/model_args_storage_knob.h"

namespace {

const char* const EMOTIONS_KNOB_NAME = "ModelEmotionsStorageKnob";
const char* const VERSION_MISMATCH = "input geometry version doesn't match emotions stored";

}  // namespace

FaceEmotionsGeo::FaceEmotionsGeo(const boost::shared_ptr<FaceEmotionsGeoI>& face)
    : mw::tm::FaceGeoBase(face), m_emotionsFace(face) {}

void FaceEmotionsGeo::processModelKnobs(DD::Image::Knob_Closure& f) {
    namespace compat = cn::compat;
    compat::makeTextKnob(f, "", " ", "");
    compat::makeBoolKnob(f, &m_blinking, "track_blinking", "track blinking");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
}

void FaceEmotionsGeo::processResultsKnobs(DD::Image::Knob_Closure& f) {
    const mw::FaceModel& model = faceModel();
    // The storage knob's format is set by the emotion model's argument count and the model version
    // id.
    const mw::tm::ModelArgsFormat format(model.emotionsMods().model.argsCount(), model.version().id);
    // The pointer is kept only when the knob is created, so later passes reuse it and then let it
    // add its own knobs.
    if (auto* knob = cn::compat::makeCustomKnob<mw::tm::ModelArgsAnimatedStorageKnob>(f, EMOTIONS_KNOB_NAME, format))
        m_argsKnob = knob;
    if (m_argsKnob) m_argsKnob->knobs(f);
}

bool FaceEmotionsGeo::knob_changed(DD::Image::Knob* knob) { return m_argsKnob && m_argsKnob->knob_changed(knob); }

mw::FaceModelVersion FaceEmotionsGeo::currentFaceVersion() const {
    // Keyed arguments fix the version they were stored with. Without keys, or if the stored id is
    // unknown, the input's suitable version is used, or else the latest one.
    if (m_argsKnob && !m_argsKnob->keyFrames().empty()) {
        if (const auto version = mw::getFaceModelVersion(m_argsKnob->argsVersion())) return *version;
    }
    return m_emotionsFace->appropriateFaceVersion().value_or(mw::LATEST_FACE_VERSION);
}

float FaceEmotionsGeo::currentScale() const { return m_emotionsFace->scale() * m_emotionsFace->inputFaceScale(); }

const mw::ModsData& FaceEmotionsGeo::mods() { return faceModel().emotionsMods(); }

const rg::Geo& FaceEmotionsGeo::modelGeometry() {
    DD::Image::Hash hash = m_emotionsFace->inputFaceHash();
    hash.append(currentScale());
    // The cache key combines the input face hash with the combined scale, so a change to either
    // rebuilds the copy.
    if (m_cachedHash && *m_cachedHash == hash) return m_cachedGeometry;
    m_cachedGeometry = m_emotionsFace->inputFaceGeometry();
    m_cachedGeometry.applyScale(m_emotionsFace->scale());
    m_cachedHash = hash;
    return m_cachedGeometry;
}

void FaceEmotionsGeo::onModelUpdated(const mw::FaceModel& model) {
    mw::tm::FaceGeoBase::onModelUpdated(model);
    // Only an unkeyed knob switches format, so keyed animation is never read again under another
    // model's layout.
    if (m_argsKnob && m_argsKnob->keyFrames().empty())
        m_argsKnob->switchToVersion(model.version().id, model.emotionsMods().model.argsCount());
}

void FaceEmotionsGeo::setModelArgsAt(double t, const std::vector<double>& args, cn::Undo& undo) {
    if (m_argsKnob) m_argsKnob->setModelArgsAt(t, args, undo);
}

std::vector<double> FaceEmotionsGeo::modelArgsAt(double t) const {
    return m_argsKnob ? m_argsKnob->modelArgsAt(t) : std::vector<double>();
}

void FaceEmotionsGeo::setModelArgsKeyAt(double t, cn::Undo& undo) {
    if (m_argsKnob) m_argsKnob->setKeyAt(t, undo);
}

void FaceEmotionsGeo::removeModelArgsKeyAt(double t, cn::Undo& undo) {
    if (m_argsKnob) m_argsKnob->removeKeyAt(t, undo);
}

bool FaceEmotionsGeo::isModelArgsKeyAt(double t) const { return m_argsKnob && m_argsKnob->isKeyAt(t); }

rg::Geo FaceEmotionsGeo::geometryAt(double t) {
    rg::Geo head = modelGeometry();
    // Empty geometry or a missing storage knob gives the undeformed head.
    if (head.pointsCount() == 0 || !m_argsKnob) return head;
    const std::vector<double> args = modelArgsAt(t);
    const mw::model::LKModel& model = mods().model;
    // The model is applied only when both the argument count and the vertex count match it.
    // Otherwise the head stays undeformed and the node, if there is one, gets an error.
    if (args.size() == model.argsCount() && head.pointsCount() == model.verticesCount()) {
        model.apply(args, head);
    } else if (DD::Image::Op* node = m_face->op()) {
        node->error("%s", VERSION_MISMATCH);
    }
    return head;
}

DD::Image::Hash FaceEmotionsGeo::geometryHashAt(double t) const {
    DD::Image::Hash hash(4415);
    hash.append(m_emotionsFace->inputFaceHash());
    hash.append(currentScale());
    const std::vector<double> args = modelArgsAt(t);
    // The count keeps argument lists of different lengths apart in the hash.
    hash.append(static_cast<std::uint32_t>(args.size()));
    for (double a : args) hash.append(a);
    return hash;
}

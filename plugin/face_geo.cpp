/*
 * Builds the head builder's head: the current face model's mesh, deformed by the head shape held
 * in a storage knob and cut by the masks the user keeps. processModelKnobs makes the mask toggles,
 * the shape knob and the UV menu, then calls onModelUpdated, which shows only the toggles and UV
 * sets the model has. geometry() copies the model mesh, applies the shape when its argument count
 * fits the model, then cuts the masks. geometryHash() appends each input that geometry() and the
 * UV choice read.
 */
#include "plugin/face_geo.h"

#include <cstdint>
#include <string>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "face_core/geo/mesh_mask.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/text_utils.h"
#include "plugin/mw/tm/model_args_storage_knob.h"

namespace {

const char* const ARGS_KNOB_NAME = "ModelArgsStorageKnob";
const char* const UV_KNOB_NAME = "selected_uv_set";
// The UV menu starts with no items; onModelUpdated fills it with the current model's UV set names.
const char* const NO_UV_ITEMS[] = {nullptr};

}  // namespace

// Both containers get one slot per mask knob name: every mask starts enabled and every knob
// pointer null until processModelKnobs makes the knobs.
FaceGeo::FaceGeo(const boost::shared_ptr<mw::tm::FaceGeoBaseI>& face)
    : mw::tm::FaceGeoBase(face),
      m_masksEnabled(mw::tm::maskKnobNames().size(), true),
      m_maskKnobs(mw::tm::maskKnobNames().size(), nullptr) {}

void FaceGeo::processModelKnobs(DD::Image::Knob_Closure& f) {
    namespace compat = cn::compat;
    compat::makeTextKnob(f, "", " ", "");
    const std::vector<std::string>& knobNames = mw::tm::maskKnobNames();
    static const std::vector<std::string> labels = mw::getMaskNames();
    for (std::size_t i = 0; i < knobNames.size(); ++i) {
        // Toggles are made hidden for every known mask name, and onModelUpdated later shows only
        // those the current model has. Only a non-null result replaces the stored pointer, so a
        // pass that makes no knob keeps the one found before.
        DD::Image::Knob* knob = compat::makeBoolKnob(f, &m_masksEnabled[i], knobNames[i].c_str(), labels[i].c_str());
        compat::setKnobFlags(f, compat::FLAG_HIDDEN | compat::FLAG_MODIFIES_GEOMETRY);
        if (knob) m_maskKnobs[i] = knob;
    }
    compat::makeTextKnob(f, "", " ", "");
    const mw::FaceModel& model = faceModel();
    // The shape knob is given the current model's argument count and version id;
    // currentFaceVersion reads the version back from it.
    const mw::tm::ModelArgsFormat format(model.faceMods().model.argsCount(), model.version().id);
    if (auto* knob = compat::makeCustomKnob<mw::tm::ModelArgsStorageKnob>(f, ARGS_KNOB_NAME, format)) m_argsKnob = knob;
    compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY);
    if (DD::Image::Knob* knob = compat::makeEnumerationKnob(f, &m_selectedUv, NO_UV_ITEMS, UV_KNOB_NAME, "uv"))
        m_uvKnob = knob;
    DD::Image::Tooltip(f, "Selected uv set");
    compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY);
    // Run last, after every toggle and the UV knob exist, so their visibility and menu items match
    // the model when the knobs are made.
    if (compat::makingKnobs(f)) onModelUpdated(faceModel());
}

mw::FaceModelVersion FaceGeo::currentFaceVersion() const {
    if (!m_argsKnob) return mw::LATEST_FACE_VERSION;
    // An id stored in a script that no known version matches falls back to the latest, as does a
    // node whose shape knob is not made yet.
    return mw::getFaceModelVersion(m_argsKnob->argsVersion()).value_or(mw::LATEST_FACE_VERSION);
}

std::size_t FaceGeo::currentSelectedUv() const {
    // A negative menu index is as far out of the model's UV sets as an index past them.
    return m_selectedUv < 0 ? SIZE_MAX : static_cast<std::size_t>(m_selectedUv);
}

const mw::ModsData& FaceGeo::mods() { return faceModel().faceMods(); }

const rg::Geo& FaceGeo::modelGeometry() { return faceModel().mesh(); }

// Every toggle is hidden first, so the toggle of a mask the previous model had and this one lacks
// does not stay visible; a model mask whose name has no index in maskNameToIdx gets no toggle.
void FaceGeo::onModelUpdated(const mw::FaceModel& model) {
    mw::tm::FaceGeoBase::onModelUpdated(model);
    for (DD::Image::Knob* knob : m_maskKnobs)
        if (knob) knob->visible(false);
    const auto& indices = mw::tm::maskNameToIdx();
    for (const mw::geo::MeshMask& mask : model.masks()) {
        const auto it = indices.find(mask.name);
        if (it != indices.end() && m_maskKnobs[it->second]) m_maskKnobs[it->second]->visible(true);
    }
    if (m_uvKnob) {
        m_uvKnob->visible(model.uvsCount() > 1);
        std::vector<std::string> items = model.uvSetNames();
        cn::addExtraSpaces(items);
        cn::compat::setMenuItems(m_uvKnob, items);
    }
}

void FaceGeo::setModelArgs(const std::vector<double>& args, cn::Undo& undo) {
    if (m_argsKnob) m_argsKnob->setModelArgs(args, undo);
}

std::vector<double> FaceGeo::modelArgs() const { return m_argsKnob ? m_argsKnob->modelArgs() : std::vector<double>(); }

rg::Geo FaceGeo::geometry() {
    rg::Geo head = modelGeometry();
    const std::vector<double> args = modelArgs();
    const mw::model::LKModel& model = mods().model;
    if (!m_argsKnob) {
        // Before the knobs are made there is no shape yet: the neutral head.
    } else if (args.size() == model.argsCount()) {
        model.apply(args, head);
    } else if (DD::Image::Op* node = m_face->op()) {
        // A script of an unknown model version falls back to the latest model, whose shape may
        // have another argument count: applying it would misplace every point.
        const std::string message = "head shape has " + std::to_string(args.size()) +
                                    " arguments but the face model needs " + std::to_string(model.argsCount());
        node->error("%s", message.c_str());
    }
    applyMasks(head);
    return head;
}

DD::Image::Hash FaceGeo::geometryHash() const {
    DD::Image::Hash hash(1254);
    hash.append(currentFaceVersion().id);
    hash.append(static_cast<std::uint64_t>(currentSelectedUv()));
    hash.append(currentScale());
    for (bool enabled : m_masksEnabled) hash.append(enabled);
    const std::vector<double> args = modelArgs();
    hash.append(static_cast<std::uint32_t>(args.size()));
    for (double a : args) hash.append(a);
    return hash;
}

// Without model masks the head stays whole. Otherwise the kept mask, sized to the head's face
// count, collects the union of every model mask whose toggle is on; masks whose name has no toggle
// index never join it.
void FaceGeo::applyMasks(rg::Geo& geo) const {
    const std::vector<mw::geo::MeshMask>& masks = m_faceModel.masks();
    if (masks.empty()) return;
    mw::geo::MeshMask kept(geo.facesCount());
    const auto& indices = mw::tm::maskNameToIdx();
    for (const mw::geo::MeshMask& mask : masks) {
        const auto it = indices.find(mask.name);
        if (it != indices.end() && m_masksEnabled[it->second]) kept |= mask;
    }
    kept.apply(geo);
}

/*
 * Keeps a node's keyframes in a hidden "keyframes" storage knob and presents them to the host's
 * keyframe toolbar through KeyFrameDelegate. Adding or removing a key first records the storage
 * knob in the caller's Undo, then edits it. It then asks the adapter to key or unkey the node's
 * result knobs at the same frame in that same Undo. build_handles switches the keys' timeline
 * display only when the node's active state changes. A toolbar press that adds an existing key, or
 * deletes a missing one, does nothing.
 */
#include "plugin/kf_managment.h"

#include <algorithm>

#include "DDImage/Knobs.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/kf_storage_knob.h"
#include "plugin/cn/undo.h"

// m_delegate keeps a reference to this object. That is why copying is deleted: a copy's delegate
// would point back at the original.
KFManagment::KFManagment(const boost::shared_ptr<KFManagmentI>& adapter) : m_adapter(adapter), m_delegate(*this) {}

void KFManagment::processKeyFrameKnobs(DD::Image::Knob_Closure& f) {
    cn::compat::makeCustomKnob<cn::KfStorageKnob>(f, "keyframes");
    DD::Image::SetFlags(f, cn::compat::FLAG_NO_RERENDER);
}

void KFManagment::processMetaKeyFrameKnobs(DD::Image::Knob_Closure& f) {
    DD::Image::Knob* toolbar = cn::compat::makeMetaKeyFrameKnob(f, "meta_keyframes", "");
    // Operators that only store values share the toolbar with the node's main operator and may
    // die before it: the delegate is the one of the operator that made the knobs.
    if (cn::compat::makingKnobs(f)) cn::compat::setKeyFrameDelegate(toolbar, &m_delegate);
    DD::Image::Tooltip(f, "Keyframes toolbar");
    DD::Image::SetFlags(f, cn::compat::FLAG_NO_RERENDER);
}

cn::KfStorageKnob* KFManagment::getKfStorageKnob() const {
    // Returns null when the knob is missing or of another class, and every caller treats null as
    // having no keyframes.
    return dynamic_cast<cn::KfStorageKnob*>(m_adapter->knob("keyframes"));
}

std::vector<double> KFManagment::allKeyFrames() const {
    const cn::KfStorageKnob* storage = getKfStorageKnob();
    return storage ? storage->keys() : std::vector<double>();
}

bool KFManagment::isKeyAt(double t) const {
    const cn::KfStorageKnob* storage = getKfStorageKnob();
    return storage && storage->isKeyAt(t);
}

void KFManagment::setKeyAt(double t, cn::Undo& undo) {
    cn::KfStorageKnob* storage = getKfStorageKnob();
    if (!storage) return;
    // The knob is recorded before it is changed, so undo restores the keys as they were before
    // this edit.
    undo.addKnob(*storage);
    storage->addKey(t);
    // The result knobs are keyed after the storage and in the same Undo, so the key and its values
    // undo as one step.
    m_adapter->setKeysAt(t, undo);
}

void KFManagment::removeKeyAt(double t, cn::Undo& undo) {
    cn::KfStorageKnob* storage = getKfStorageKnob();
    if (!storage) return;
    undo.addKnob(*storage);
    storage->removeKey(t);
    m_adapter->removeKeysAt(t, undo);
}

void KFManagment::build_handles(DD::Image::ViewerContext*) {
    const bool active = m_adapter->isNodeActive();
    // m_shownActive remembers the last state pushed to the timeline. It starts false, so nothing
    // is pushed until the node first becomes active.
    if (active == m_shownActive) return;
    cn::KfStorageKnob* storage = getKfStorageKnob();
    if (!storage) return;
    // The state is updated only after the knob is found, so a missing knob is retried on the next
    // call.
    m_shownActive = active;
    storage->setDisplayKeyFrames(active);
}

void KFManagment::onCameraFocalLengthModeChangedCallback() {
    if (m_adapter->cameraFocalLengthMode() != VARYING_FOCAL_LENGTH_MODE) return;
    const std::vector<double> keys = allKeyFrames();
    if (keys.empty()) return;
    // Every keyframe gets a focal-length key.
    for (double t : keys) m_adapter->setCameraFocalLengthKeyAt(t);
    // Making the focal length animated keyed the current frame; that key stays only on a keyframe.
    const double now = m_adapter->uiContext().frame();
    // binary_search relies on allKeyFrames being ascending. With keys {10, 20}, a current frame of
    // 15 loses its key, while a current frame of 20 keeps it.
    if (!std::binary_search(keys.begin(), keys.end(), now)) m_adapter->removeCameraFocalLengthKeyAt(now);
}

void KFManagment::KeyFrameDelegate::getKeyFrames(const DD::Image::MetaKeyFrame_KnobI*, std::set<float>& keys) {
    // The toolbar works in floats, so frame times are narrowed from double.
    for (double t : m_owner.allKeyFrames()) keys.insert(static_cast<float>(t));
}

void KFManagment::KeyFrameDelegate::metaKeyFrameKeyPressed(const DD::Image::MetaKeyFrame_KnobI*, KeyPressed pressed,
                                                           float t) {
    // The press is compared as an int against the compat constants. Any other kind of press is
    // ignored.
    const int press = static_cast<int>(pressed);
    if (press == cn::compat::META_KEY_ADD) {
        if (m_owner.isKeyAt(t)) return;
        // Each toolbar press is its own undo step.
        cn::Undo undo;
        m_owner.setKeyAt(t, undo);
    } else if (press == cn::compat::META_KEY_DELETE) {
        if (!m_owner.isKeyAt(t)) return;
        cn::Undo undo;
        m_owner.removeKeyAt(t, undo);
    }
}

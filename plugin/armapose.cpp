/*
 * Armapose connects a node, seen through ArmaposeI, to a SceneHolderKnob that the node creates in
 * processSceneHolderKnobs. Every later knob() call throws until that has run. recalculateSceneAt
 * rebuilds the rigged scene inside the knob from the node's input geometry whenever the input hash
 * plus scale changes, and tells scene-change callbacks. Getters read global and per-bone
 * transforms from the knob, and each setter that takes a cn::Undo registers the knob with it
 * before writing. The hash methods combine the input's group hashes, the bone table's matrices,
 * the scale and the global matrix.
 */
#include "plugin/armapose.h"

#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "math/geometry.h"
#include "plugin/ald/scene_holder_knob.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"

namespace {

namespace compat = cn::compat;

}  // namespace

ArmaposeI::~ArmaposeI() = default;

// An empty target that inputGeometryAt fills with the input's rig.
rg::RiggedGeo emptyRiggedGeo() {
    return rg::RiggedGeo(rg::Geo(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)), std::vector<glm::mat4>(), true);
}

Armapose::Armapose(boost::shared_ptr<ArmaposeI> node) : m_node(std::move(node)) {}

// Throws ArmaposeException while no knob has been created, rather than dereferencing null.
ald::SceneHolderKnob& Armapose::knob() const {
    if (!m_knob) throw ArmaposeException("the bone knob is asked for before the node's knobs exist");
    return *m_knob;
}

void Armapose::processSceneHolderKnobs(DD::Image::Knob_Closure& f) {
    m_knob = ald::SceneHolderKnob::processKnob(f, "scene_holder");
}

// m_previousScale is copied on passes that store values, before the float knob writes m_scale, so
// it still holds the value from before that store. This is how knob_changed gets both the old and
// the new scale.
void Armapose::processResultKnobs(DD::Image::Knob_Closure& f, bool fixed) {
    if (m_knob) m_knob->processResultKnobs(f, fixed);
    compat::makeTextKnob(f, nullptr, nullptr, " ");
    DD::Image::Button(f, "unbreak_rotation", "unbreak rotation");
    DD::Image::Tooltip(f, "\"Unbreaks\" rotation making it continious and removing 360 degrees jumps.");
    if (!compat::makingKnobs(f)) m_previousScale = m_scale;
    compat::makeFloatKnob(f, &m_scale, "scale", "scale");
    compat::setKnobRange(f, 0.01, 100);
    compat::setKnobFlags(f, compat::FLAG_FORCE_RANGE | compat::FLAG_LOG_SLIDER | compat::FLAG_NO_ANIMATION);
    DD::Image::Tooltip(f, "Specify scale for result.");
}

void Armapose::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
    if (m_knob) m_knob->processColorSetupKnobs(f);
}

// The scene holder knob handles the change first. A scale change calls the scale callback with the
// old and new values, except while the host is performing an undo or redo.
bool Armapose::knob_changed(DD::Image::Knob* changed) {
    if (m_knob && m_knob->knob_changed(changed)) return true;
    if (!changed) return false;
    if (changed->name() == "unbreak_rotation") {
        unbreakRotation();
        return true;
    }
    if (changed->name() == "scale") {
        if (!changed->doingUndoRedo()) {
            cn::Undo undo;
            if (m_scaleChangeCallback) m_scaleChangeCallback(m_previousScale, m_scale, undo);
        }
        return true;
    }
    return false;
}

// Scales translations by the ratio of the two scales: going from 2 to 4 doubles every keyed
// translation. An old scale of zero is skipped so the ratio is never divided by zero.
void Armapose::onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo) {
    if (oldScale == 0.0f) return;
    knob().multiplyAllTranslationsBy(newScale / oldScale, undo);
}

// Validates the input, then combines its hash for every group with the scale, so a scale change
// alone counts as a new input.
DD::Image::Hash Armapose::inputGeometryHashWithScaleAt(double frame) {
    m_node->validateInput();
    DD::Image::Hash hash;
    for (int group = 0; group < compat::GROUP_COUNT; ++group) hash.append(m_node->inputGeometryHashAt(frame, group));
    hash.append(m_scale);
    return hash;
}

void Armapose::recalculateSceneAt(double frame) {
    ald::SceneHolderKnob& k = knob();
    const DD::Image::Hash hash = inputGeometryHashWithScaleAt(frame);
    // The scene lives in the knob, which the node's operators at other frames share: whichever
    // of them built it last, it is built again when its source is not this frame's input. A hash
    // kept by this operator alone would take a scene another operator built at another frame (a
    // head with another frame's expression) for its own.
    if (k.sceneSource() != hash) {
        rg::RiggedGeo geometry = emptyRiggedGeo();
        glm::mat4 matrix(1.0f);
        m_node->inputGeometryAt(frame, geometry, matrix);
        // The scale is applied here unless the input geometry comes already scaled, in which case
        // the factor is 1.
        geometry.applyScale(m_node->inputGeoScaled() ? 1.0f : m_scale);
        k.onSceneReloaded(rg::SceneHolder(std::move(geometry), matrix), {}, hash);
    }
    // The callbacks run only when this operator's own last hash differs, so each operator reports
    // each new input once.
    if (hash == m_inputHash) return;
    m_inputHash = hash;
    for (const SceneChangeCallback& callback : m_sceneChangeCallbacks) callback(k.getScene());
}

// Rebuilds the scene if needed, then loads the knob's transforms at the frame into it before
// returning it.
rg::SceneHolder& Armapose::sceneHolderAt(double frame) {
    recalculateSceneAt(frame);
    knob().loadTransformsToSceneHolder(frame);
    return knob().getScene();
}

const rg::Geo& Armapose::transformedGeoAt(double frame) { return sceneHolderAt(frame).transformedGeo(); }

// Uses the node's default read frame, and loads no pose transforms.
rg::SceneHolder& Armapose::sceneHolder() {
    recalculateSceneAt(m_node->defaultSceneReadFrame());
    return knob().getScene();
}

Armapose::Transform Armapose::globalTransformationAt(double frame) const {
    return knob().getGlobalRotRadAndTrAt(frame);
}

glm::mat4 Armapose::globalTransformationMatAt(double frame) const {
    return math::toMat4(globalTransformationAt(frame));
}

void Armapose::setGlobalTransformationAt(double frame, const glm::vec3& rotation, const glm::vec3& translation) {
    knob().setGlobalRotAndTrAt(rotation, translation, frame);
}

void Armapose::setGlobalTransformationAt(double frame, const glm::vec3& rotation, const glm::vec3& translation,
                                         cn::Undo& undo) {
    knob().addToUndo(undo);
    setGlobalTransformationAt(frame, rotation, translation);
}

void Armapose::setGlobalTransformationMatAt(double frame, const glm::mat4& m) {
    const Transform rt = math::toEulerAnglesAndTranslation(m);
    setGlobalTransformationAt(frame, rt.first, rt.second);
}

void Armapose::setGlobalTransformationMatAt(double frame, const glm::mat4& m, cn::Undo& undo) {
    knob().addToUndo(undo);
    setGlobalTransformationMatAt(frame, m);
}

Armapose::Transform Armapose::boneTransformationAt(double frame, std::size_t bone) const {
    return knob().getBoneRotRadAndTrAt(bone, frame);
}

glm::mat4 Armapose::boneTransformationMatAt(double frame, std::size_t bone) const {
    return math::toMat4(boneTransformationAt(frame, bone));
}

void Armapose::setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& rotation,
                                       const glm::vec3& translation, cn::Undo& undo) {
    knob().addToUndo(undo);
    knob().setBoneRotAndTrAt(bone, rotation, translation, frame);
}

void Armapose::setBoneTransformationMatAt(double frame, std::size_t bone, const glm::mat4& m, cn::Undo& undo) {
    const Transform rt = math::toEulerAnglesAndTranslation(m);
    setBoneTransformationAt(frame, bone, rt.first, rt.second, undo);
}

// Index 0 holds the global transform and index i + 1 holds bone i, so the result has one entry
// more than the bone count.
std::vector<Armapose::Transform> Armapose::allTransformationsAt(double frame) {
    const std::size_t bones = sceneHolder().getBonesCount();
    std::vector<Transform> all;
    all.reserve(bones + 1);
    all.push_back(globalTransformationAt(frame));
    for (std::size_t bone = 0; bone < bones; ++bone) all.push_back(boneTransformationAt(frame, bone));
    return all;
}

// Writes each bone's initial local transform at the frame, all registered with the one undo.
void Armapose::loadInitialBoneTransforms(double frame, cn::Undo& undo) {
    recalculateSceneAt(frame);
    const rg::SceneHolder& scene = sceneHolderAt(frame);
    const std::size_t bones = scene.getBonesCount();
    for (std::size_t bone = 0; bone < bones; ++bone)
        setBoneTransformationMatAt(frame, bone, scene.getInitialBoneLocalTransform(bone), undo);
}

std::vector<double> Armapose::knobsKeyFrames() const { return knob().getAllKnobKeyFrames(); }

bool Armapose::isGlobalTransformationKeyAt(double frame) const { return knob().isGlobalTransformationKeyAt(frame); }

void Armapose::setGlobalTransformationKeyAt(double frame, cn::Undo& undo) {
    knob().addToUndo(undo);
    knob().setGlobalTransformationKeyAt(frame);
}

void Armapose::removeAllKeysAt(double frame, cn::Undo& undo) {
    knob().addToUndo(undo);
    knob().removeAllKeysAt(frame);
}

std::vector<bool> Armapose::fixedDoF() const { return knob().getTransformationsFixedFlags(); }

void Armapose::appendAt(double frame, DD::Image::Hash& hash) { knob().append(hash, frame); }

// The explicitly qualified call runs the table knob's append rather than an override, so only the
// bone matrices are hashed. They go into the points and attributes groups, and the scale goes into
// points.
void Armapose::applyGeometryTransformHash(double frame, const boost::function<DD::Image::Hash&(int)>& groupHash) {
    DD::Image::Hash table;
    knob().ald::TransformationsTableKnob::append(table, frame);
    groupHash(compat::GROUP_POINTS).append(table);
    groupHash(compat::GROUP_ATTRIBUTES).append(table);
    groupHash(compat::GROUP_POINTS).append(m_scale);
}

// Folds everything into one hash by giving every group the same target.
DD::Image::Hash Armapose::singleGeometryHashAt(double frame) {
    DD::Image::Hash hash = inputGeometryHashWithScaleAt(frame);
    applyGeometryTransformHash(frame, [&hash](int) -> DD::Image::Hash& { return hash; });
    return hash;
}

// Each group starts from the input's hash for that group. Points also depend on the input's matrix
// group, and the global matrix goes into the matrix group.
void Armapose::getGeometryHashAt(double frame) {
    m_node->validateInput();
    for (int group = 0; group < compat::GROUP_COUNT; ++group)
        m_node->hash(group) = m_node->inputGeometryHashAt(frame, group);
    m_node->hash(compat::GROUP_POINTS).append(m_node->inputGeometryHashAt(frame, compat::GROUP_MATRIX));
    applyGeometryTransformHash(frame, [this](int group) -> DD::Image::Hash& { return m_node->hash(group); });
    const glm::mat4 global = globalTransformationMatAt(frame);
    m_node->hash(compat::GROUP_MATRIX).append(&global[0][0], sizeof(float) * 16);
}

// Walks the keyed frames in the order knobsKeyFrames returns. Each frame's rotations go through
// math::unbreakRotation against the previous frame's already adjusted values, so adjustments carry
// forward along the sequence, and the first frame stays as it is. One undo and one change group
// cover the whole pass; with no keys nothing happens.
void Armapose::unbreakRotation() {
    cn::Undo undo;
    DD::Image::KnobChangeGroup group;
    const std::vector<double> frames = knobsKeyFrames();
    if (frames.empty()) return;
    std::vector<Transform> reference = allTransformationsAt(frames.front());
    for (std::size_t f = 1; f < frames.size(); ++f) {
        std::vector<Transform> current = allTransformationsAt(frames[f]);
        for (std::size_t i = 0; i < current.size() && i < reference.size(); ++i) {
            current[i].first = math::unbreakRotation(reference[i].first, current[i].first);
            if (i == 0)
                setGlobalTransformationAt(frames[f], current[i].first, current[i].second, undo);
            else
                setBoneTransformationAt(frames[f], i - 1, current[i].first, current[i].second, undo);
        }
        // The adjusted values become the reference for the next frame.
        reference = std::move(current);
    }
}

/*
 * BaseSceneHolderKnob keeps a rigged scene (rg::SceneHolder) next to the knobs that drive it:
 * global rotate and translate XYZ knobs, the per-bone table inherited from
 * TransformationsTableKnob, and a hidden animation menu with a load button. onSceneReloaded
 * replaces the scene and walks the bone forest depth-first. The walk assigns table rows, writes
 * tree-shaped labels and fills the bone-to-row map that every per-bone accessor goes through.
 * createGeometry pushes the table and global values at a frame into the scene before writing its
 * geometry, so the scene holds the last frame loaded. Undo, hashing and key queries each combine
 * the table's own handling with the two global knobs.
 */
#include "plugin/ald/base_scene_holder_knob.h"

#include <algorithm>
#include <set>

#include <glm/gtc/quaternion.hpp>
#include <glm/trigonometric.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/Hash.h"
#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "math/geometry.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"
#include "plugin/rg/geo_list.h"
#include "rigged_geo/rigged/rigged_geo.h"

namespace ald {

namespace {

namespace compat = cn::compat;

// These names are looked up again through knob() in refreshAnimationKnobs, knob_changed and the
// undo hooks, so they must match the names given at creation.
const char* const ANIMATION_NAME = "animation_name";
const char* const ANIMATION_LOAD = "animation_load";
const char* const ROTATE = "rotate";
const char* const TRANSLATE = "translate";

// An empty rig with identity transforms and no bones, used at construction and by clear().
rg::SceneHolder emptyScene() {
    return rg::SceneHolder(
        rg::RiggedGeo(rg::Geo(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)), std::vector<glm::mat4>(), true),
        glm::mat4(1.0f));
}

// A missing knob reads as zero; the three channel values are narrowed to float.
glm::vec3 knobTripleAt(const DD::Image::Knob* knob, double frame) {
    glm::vec3 v(0.0f);
    if (!knob) return v;
    for (int i = 0; i < 3; ++i) v[i] = static_cast<float>(compat::knobValueAt(*knob, frame, i));
    return v;
}

// Merges the knob's key frames into frames; the set drops duplicates across knobs.
void insertKeys(const DD::Image::Knob* knob, std::set<int>& frames) {
    if (!knob) return;
    std::set<int> keys;
    knob->get_key_list(keys);
    frames.insert(keys.begin(), keys.end());
}

}  // namespace

// The menu starts with no items and both knobs hidden until refreshAnimationKnobs fills and shows
// them. Neither knob is written out, and the menu index takes no undo.
void configureAnimationLoadingKnobs(DD::Image::Knob_Closure& f, int& animationIndex) {
    static const char* const NO_ITEMS[] = {nullptr};
    compat::makeEnumerationKnob(f, &animationIndex, NO_ITEMS, ANIMATION_NAME, "Animation:");
    compat::setKnobFlags(f, compat::FLAG_DO_NOT_WRITE | compat::FLAG_HIDDEN | compat::FLAG_NO_UNDO);
    DD::Image::Tooltip(f, "animation name");
    DD::Image::Button(f, ANIMATION_LOAD, "load");
    compat::setKnobFlags(f, compat::FLAG_DO_NOT_WRITE | compat::FLAG_HIDDEN);
    DD::Image::Tooltip(f, "Load bones transformation from the specified animation to the transformations table.");
}

BaseSceneHolderKnob::BaseSceneHolderKnob(DD::Image::Knob_Closure* closure, const char* name)
    : TransformationsTableKnob(closure, name), m_scene(emptyScene()) {}

// Global knobs are made animated only on the knob-making pass. In fixed mode, six flags are added
// in rx, ry, rz, tx, ty, tz order, and getTransformationsFixedFlags returns them first in that
// order.
void BaseSceneHolderKnob::processBaseSceneHolderKnobs(DD::Image::Knob_Closure& f, bool fixed) {
    const bool making = compat::makingKnobs(f);
    m_translate = compat::makeXyzKnob(f, m_translateValues, TRANSLATE, TRANSLATE);
    compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY | compat::FLAG_NO_HANDLES);
    if (making && m_translate) compat::animateKnob(*m_translate);
    m_rotate = compat::makeXyzKnob(f, m_rotateValues, ROTATE, ROTATE);
    compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY | compat::FLAG_NO_HANDLES);
    if (making && m_rotate) compat::animateKnob(*m_rotate);
    if (fixed) {
        compat::makeTextKnob(f, nullptr, nullptr, "Fixed:");
        const char* const names[6] = {"global_fixed_rx", "global_fixed_ry", "global_fixed_rz",
                                      "global_fixed_tx", "global_fixed_ty", "global_fixed_tz"};
        const char* const labels[6] = {"rx", "ry", "rz", "tx", "ty", "tz"};
        for (int i = 0; i < 6; ++i) {
            compat::makeBoolKnob(f, &m_globalFixed[i], names[i], labels[i]);
            compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
        }
    }
    compat::makeTextKnob(f, nullptr, nullptr, " ");
    processTransformationsTableKnobs(f, fixed);
    configureAnimationLoadingKnobs(f, m_animationIndex);
}

glm::mat4 BaseSceneHolderKnob::getBoneGlobalTransform(std::size_t bone) const {
    return m_scene.getBoneGlobalTransform(bone);
}

// rotation is given in radians and stored in the knob in degrees; getGlobalRotRadAndTrAt converts
// back. A missing knob skips its channels.
void BaseSceneHolderKnob::setGlobalRotAndTrAt(const glm::vec3& rotation, const glm::vec3& translation, double frame) {
    for (int i = 0; i < 3; ++i) {
        if (m_rotate) compat::setKnobValueAt(*m_rotate, glm::degrees(static_cast<double>(rotation[i])), frame, i);
    }
    for (int i = 0; i < 3; ++i) {
        if (m_translate) compat::setKnobValueAt(*m_translate, translation[i], frame, i);
    }
}

RotationAndTranslation BaseSceneHolderKnob::getGlobalRotRadAndTrAt(double frame) const {
    return {glm::radians(knobTripleAt(m_rotate, frame)), knobTripleAt(m_translate, frame)};
}

void BaseSceneHolderKnob::setGlobalTransformationKeyAt(double frame) {
    if (m_rotate) compat::setKnobKeyAt(*m_rotate, frame, -1);
    if (m_translate) compat::setKnobKeyAt(*m_translate, frame, -1);
}

// False when either knob is missing or either lacks a key at frame.
bool BaseSceneHolderKnob::isGlobalTransformationKeyAt(double frame) const {
    return m_rotate && m_translate && compat::isKnobKeyAt(*m_rotate, frame, -1) &&
           compat::isKnobKeyAt(*m_translate, frame, -1);
}

// Clears the keys of both global knobs and of the table at frame.
void BaseSceneHolderKnob::removeAllKeysAt(double frame) {
    if (m_rotate) compat::removeKnobKeyAt(*m_rotate, frame, -1);
    if (m_translate) compat::removeKnobKeyAt(*m_translate, frame, -1);
    removeTableKeyAt(frame);
}

// Returns −1 for any bone the last onSceneReloaded walk did not reach, and every per-bone method
// below checks for it.
int BaseSceneHolderKnob::boneRow(std::size_t bone) const {
    const auto found = m_boneRows.find(bone);
    return found == m_boneRows.end() ? -1 : found->second;
}

void BaseSceneHolderKnob::setBoneRotAndTrAt(std::size_t bone, const glm::vec3& rotation, const glm::vec3& translation,
                                            double frame) {
    const int row = boneRow(bone);
    if (row >= 0) writeBoneTransformAt(frame, row, rotation, translation);
}

// An unmapped bone reads as zero rotation and zero translation.
RotationAndTranslation BaseSceneHolderKnob::getBoneRotRadAndTrAt(std::size_t bone, double frame) const {
    const int row = boneRow(bone);
    if (row < 0) return {glm::vec3(0.0f), glm::vec3(0.0f)};
    return getTransformAt(frame, row);
}

// The scene does the move. When it throws RiggedGeoException, the table is left unwritten and
// false is returned. Otherwise the bone's resulting local transform is written to its row at the
// UI frame.
bool BaseSceneHolderKnob::moveBoneTo(std::size_t bone, const glm::mat4& sceneSpace) {
    const int row = boneRow(bone);
    if (row < 0) return false;
    try {
        m_scene.moveBoneTo(sceneSpace, bone);
    } catch (const rg::RiggedGeoException&) {
        return false;
    }
    writeBoneTransform(row, uiFrame(), m_scene.getBoneLocalTransform(bone));
    return true;
}

void BaseSceneHolderKnob::selectTableRowByBoneIdx(std::size_t bone) {
    const int row = boneRow(bone);
    if (row >= 0) selectTableRow(row);
}

// Six global flags come first, then each bone's row flags in bone-index order, not table row
// order. A bone with no row adds a default FixedFlags, so there is still one block per bone.
std::vector<bool> BaseSceneHolderKnob::getTransformationsFixedFlags() const {
    std::vector<bool> flags(m_globalFixed, m_globalFixed + 6);
    const std::size_t bones = m_scene.getBonesCount();
    for (std::size_t bone = 0; bone < bones; ++bone) {
        const int row = boneRow(bone);
        const FixedFlags rowFlags = row >= 0 ? getTransformationFixedFlags(row) : FixedFlags{};
        flags.insert(flags.end(), rowFlags.begin(), rowFlags.end());
    }
    return flags;
}

// The union of the global knobs' and the table's key frames, sorted ascending and free of
// duplicates through the set.
std::vector<double> BaseSceneHolderKnob::getAllKnobKeyFrames() const {
    std::set<int> frames;
    insertKeys(m_rotate, frames);
    insertKeys(m_translate, frames);
    const std::set<int> table = getTableKeyFrames();
    frames.insert(table.begin(), table.end());
    return std::vector<double>(frames.begin(), frames.end());
}

// Only the first min(bones, rowCount()) rows are read. Each row names its bone, which is checked
// against the bone count before it is applied. The global transform is set last, from the knobs at
// the same frame.
void BaseSceneHolderKnob::loadTransformsToSceneHolder(double frame) {
    const std::size_t bones = m_scene.getBonesCount();
    const int rows = std::min(static_cast<int>(bones), rowCount());
    for (int row = 0; row < rows; ++row) {
        const auto transform = getBoneTransform(frame, row);
        if (transform.first < bones) m_scene.setBoneTransformation(transform.first, transform.second);
    }
    m_scene.setGlobalTransform(math::toMat4(getGlobalRotRadAndTrAt(frame)));
}

// The scene holds one pose, so it is loaded for this frame before the geometry is written.
void BaseSceneHolderKnob::createGeometry(DD::Image::GeometryList& list, double frame) {
    loadTransformsToSceneHolder(frame);
    rg::writeRiggedGeo(list, m_scene.riggedGeo(), m_scene.transformedGeo());
}

void BaseSceneHolderKnob::onSceneReloaded(rg::SceneHolder scene, const std::vector<rg::Animation>& animations,
                                          std::optional<DD::Image::Hash> source) {
    m_scene = std::move(scene);
    m_sceneSource = source;
    m_animations = animations;
    m_boneRows.clear();
    const std::size_t bones = m_scene.getBonesCount();
    // Bone knobs are hidden when the new scene has no bones.
    setBoneKnobsVisible(bones != 0);
    {
        // The row rewrites happen inside one KnobChangeGroup scope, which closes before the
        // animation knobs are refreshed.
        DD::Image::KnobChangeGroup group;
        int counter = 0;
        const double frame = outputFrame();
        const std::vector<rg::BonesTree>& forest = m_scene.getBonesForest();
        for (std::size_t i = 0; i < forest.size(); ++i)
            rewriteBonesDataRec(forest[i], counter, frame, i + 1 == forest.size() ? "  " : " |");
        // counter is the number of rows written. removeRedundantRows is given that count and is
        // not called when it is 0.
        if (counter != 0) removeRedundantRows(counter);
    }
    refreshAnimationKnobs();
}

// Pre-order walk: each bone takes the next row number, so parents come before their children.
// Worked example: a last root gets prefix '  ', and the first of its two children gets '   |',
// giving the label '   |-name'. The last child turns the trailing '|' into a space, so the line
// ends.
void BaseSceneHolderKnob::rewriteBonesDataRec(const rg::BonesTree& tree, int& counter, double frame,
                                              const std::string& prefix) {
    const std::size_t bone = tree.boneIdx();
    const std::string label = prefix + "-" + m_scene.getBoneName(bone);
    const int row = counter;
    m_boneRows[bone] = row;
    // Rows that needRewriteRowData accepts get the bone's local transform from the new scene;
    // other rows keep their current values and keys.
    if (needRewriteRowData(row, label, bone))
        writeBoneNewRowTransform(label, row, bone, frame, m_scene.getBoneLocalTransform(bone));
    ++counter;
    for (std::size_t c = 0; c < tree.childrenCount(); ++c) {
        std::string childPrefix = prefix + " |";
        if (c + 1 == tree.childrenCount()) childPrefix.back() = ' ';
        rewriteBonesDataRec(tree.child(c), counter, frame, childPrefix);
    }
}

// With no animations both knobs are hidden and the menu is left as it is.
void BaseSceneHolderKnob::refreshAnimationKnobs() {
    DD::Image::Knob* name = knob(ANIMATION_NAME);
    DD::Image::Knob* load = knob(ANIMATION_LOAD);
    const bool any = !m_animations.empty();
    if (name) name->visible(any);
    if (load) load->visible(any);
    if (!any) return;
    std::vector<std::string> items;
    for (const rg::Animation& animation : m_animations) items.push_back(animation.name);
    // Every operator of the node reads the file for itself; when one brings back the same
    // animations, the user's choice stays.
    if (name && compat::menuItems(name) == items) return;
    // A new item list resets the selection to the first animation, both in the member and in the
    // knob.
    compat::setMenuItems(name, items);
    m_animationIndex = 0;
    compat::setMenuIndex(name, 0);
}

void BaseSceneHolderKnob::clear() { onSceneReloaded(emptyScene(), {}); }

// An index outside the animation list does nothing.
void BaseSceneHolderKnob::loadAnimation() {
    if (m_animationIndex < 0 || static_cast<std::size_t>(m_animationIndex) >= m_animations.size()) return;
    const rg::Animation& animation = m_animations[static_cast<std::size_t>(m_animationIndex)];
    DD::Image::KnobChangeGroup group;
    const std::size_t bones = m_scene.getBonesCount();
    for (std::size_t bone = 0; bone < bones; ++bone) {
        const int row = boneRow(bone);
        // A bone takes part only if it has a row and at least one non-empty track.
        const bool hasPositions = bone < animation.positions.size() && !animation.positions[bone].empty();
        const bool hasRotations = bone < animation.rotations.size() && !animation.rotations[bone].empty();
        if (row < 0 || (!hasPositions && !hasRotations)) continue;
        // Existing animation is removed only for the channels about to be written: rotation,
        // position or both.
        removeAnimation(row, hasRotations, hasPositions);
        if (hasPositions)
            for (const auto& key : animation.positions[bone]) writeBoneTranslationAt(key.second, row, key.first);
        if (hasRotations)
            for (const auto& key : animation.rotations[bone]) {
                // Quaternion keys are turned into Euler angles in double precision, then narrowed
                // to float for the table.
                const glm::dquat q(key.first);
                writeBoneRotationAt(key.second, row, glm::vec3(math::detail::quatToEuler(q)));
            }
        // Marked only once the keys are in: marking a cell without keys keys it at the current
        // frame with its old value, so an animation starting after that frame would begin from
        // the rest pose there instead of holding its first key.
        setAnimated(row);
    }
}

// Only a single-row edit is pushed into the scene at once, at the UI frame. Multi-row edits reach
// the scene at the next loadTransformsToSceneHolder.
void BaseSceneHolderKnob::onTableKnobModified(const std::set<int>& editedRows, const std::vector<int>&) {
    if (editedRows.size() != 1) return;
    const auto transform = getBoneTransform(uiFrame(), *editedRows.begin());
    if (transform.first < m_scene.getBonesCount()) m_scene.setBoneTransformation(transform.first, transform.second);
}

bool BaseSceneHolderKnob::knob_changed(DD::Image::Knob* changed) {
    // The load button is handled here and returns true even for an empty scene, where nothing
    // loads and no undo is opened. Every other knob goes to the table base.
    if (changed && changed->name() == ANIMATION_LOAD) {
        if (!m_scene.empty()) {
            // The table and global knobs are registered with undo before loadAnimation changes
            // them.
            cn::Undo undo;
            addToUndo(undo);
            loadAnimation();
        }
        return true;
    }
    return TransformationsTableKnob::knob_changed(changed);
}

// After the table's own data, the hash takes the global rotation (radians) and translation at
// frame as the raw bytes of six floats. A change to either global knob therefore changes the hash.
void BaseSceneHolderKnob::append(DD::Image::Hash& hash, double frame) {
    TransformationsTableKnob::append(hash, frame);
    const RotationAndTranslation global = getGlobalRotRadAndTrAt(frame);
    const float values[6] = {global.first.x,  global.first.y,  global.first.z,
                             global.second.x, global.second.y, global.second.z};
    hash.append(values, sizeof(values));
}

// There are two undo paths: this one records into a cn::Undo object, while the overload below uses
// each knob's own add_to_undo.
void BaseSceneHolderKnob::addToUndo(cn::Undo& undo) {
    TransformationsTableKnob::addToUndo(undo);
    if (m_rotate) undo.addKnob(*m_rotate);
    if (m_translate) undo.addKnob(*m_translate);
}

void BaseSceneHolderKnob::addToUndo() {
    TransformationsTableKnob::addToUndo();
    if (m_rotate) m_rotate->add_to_undo();
    if (m_translate) m_translate->add_to_undo();
    // A reload fills the animation menu of a node no evaluation has read its file for yet (one fresh
    // from a script): that write belongs to the user's step as much as the bone rows do.
    if (DD::Image::Knob* name = knob(ANIMATION_NAME)) name->add_to_undo();
}

// Releases in the reverse order of addToUndo(): menu, translate, rotate, then the table.
void BaseSceneHolderKnob::stopAddToUndo() {
    if (DD::Image::Knob* name = knob(ANIMATION_NAME)) name->stop_add_to_undo();
    if (m_translate) m_translate->stop_add_to_undo();
    if (m_rotate) m_rotate->stop_add_to_undo();
    TransformationsTableKnob::stopAddToUndo();
}

}  // namespace ald

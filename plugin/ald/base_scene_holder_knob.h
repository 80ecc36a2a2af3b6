#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DDImage/Hash.h"
#include "plugin/ald/transformations_table_knob.h"
#include "rigged_geo/rigged/bones_tree.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "scene_loader/animation.h"

namespace DD {
namespace Image {
class GeometryList;
}
}  // namespace DD

namespace ald {

// Creates the hidden animation menu "animation_name" bound to animationIndex and its "load" button.
void configureAnimationLoadingKnobs(DD::Image::Knob_Closure& f, int& animationIndex);

// The holder of a node's rigged scene: the posed scene, the animations that came with its file,
// the global transform knobs "translate" and "rotate", the optional global fixed flags and the
// bone table rows, which survive a reload of bones that did not change. Every operation takes and
// returns radians; the knobs hold degrees.
class BaseSceneHolderKnob : public TransformationsTableKnob {
public:
    BaseSceneHolderKnob(DD::Image::Knob_Closure* closure, const char* name);

    using TransformationsTableKnob::append;
    void append(DD::Image::Hash& hash, double frame) override;
    void addToUndo(cn::Undo& undo) override;
    void addToUndo() override;
    void stopAddToUndo() override;
    bool knob_changed(DD::Image::Knob* knob) override;
    void onTableKnobModified(const std::set<int>& editedRows, const std::vector<int>& selectedRows) override;

    void processBaseSceneHolderKnobs(DD::Image::Knob_Closure& f, bool fixed);

    rg::SceneHolder& getScene() { return m_scene; }
    const rg::SceneHolder& getScene() const { return m_scene; }
    const std::vector<rg::Animation>& animations() const { return m_animations; }
    glm::mat4 getBoneGlobalTransform(std::size_t bone) const;

    void setGlobalRotAndTrAt(const glm::vec3& rotation, const glm::vec3& translation, double frame);
    RotationAndTranslation getGlobalRotRadAndTrAt(double frame) const;
    void setGlobalTransformationKeyAt(double frame);
    bool isGlobalTransformationKeyAt(double frame) const;
    void removeAllKeysAt(double frame);
    void setBoneRotAndTrAt(std::size_t bone, const glm::vec3& rotation, const glm::vec3& translation, double frame);
    RotationAndTranslation getBoneRotRadAndTrAt(std::size_t bone, double frame) const;
    // Writes the bone's new local transform at the user-interface frame; false (nothing written)
    // when the bone's parent cannot be inverted.
    bool moveBoneTo(std::size_t bone, const glm::mat4& sceneSpace);
    void selectTableRowByBoneIdx(std::size_t bone);
    // The six global flags, then six per bone in bone-index order.
    std::vector<bool> getTransformationsFixedFlags() const;
    std::vector<double> getAllKnobKeyFrames() const;
    void loadTransformsToSceneHolder(double frame);
    void createGeometry(DD::Image::GeometryList& list, double frame);
    // source: what the scene was built from, as its builder hashes it (empty for a scene read from
    // a file or cleared).
    void onSceneReloaded(rg::SceneHolder scene, const std::vector<rg::Animation>& animations,
                         std::optional<DD::Image::Hash> source = std::nullopt);
    // The node's operators, each at its own frame, share this one scene: one that finds another
    // source here than the one its frame needs builds the scene again.
    const std::optional<DD::Image::Hash>& sceneSource() const { return m_sceneSource; }
    void clear();
    void loadAnimation();

    // The table row of a bone; -1 for a bone the scene does not hold.
    int boneRow(std::size_t bone) const;

protected:
    DD::Image::Knob* rotateKnob() const { return m_rotate; }
    DD::Image::Knob* translateKnob() const { return m_translate; }

private:
    void rewriteBonesDataRec(const rg::BonesTree& tree, int& counter, double frame, const std::string& prefix);
    void refreshAnimationKnobs();

    rg::SceneHolder m_scene;
    std::optional<DD::Image::Hash> m_sceneSource;
    std::vector<rg::Animation> m_animations;
    int m_animationIndex = 0;
    std::map<std::size_t, int> m_boneRows;
    DD::Image::Knob* m_rotate = nullptr;
    DD::Image::Knob* m_translate = nullptr;
    float m_rotateValues[3] = {0, 0, 0};
    float m_translateValues[3] = {0, 0, 0};
    bool m_globalFixed[6] = {false, false, false, false, false, false};
};

}  // namespace ald

#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "DDImage/Hash.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "utils/base_exception.h"

namespace DD {
namespace Image {
class Knob;
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}

namespace ald {
class SceneHolderKnob;
}

// What the Armapose component needs of the node that owns it.
class ArmaposeI {
public:
    virtual ~ArmaposeI();
    // The node's own geometry hash of a host geometry group (0 primitives to 5 attributes).
    virtual DD::Image::Hash& hash(int group) = 0;
    virtual void validateInput() = 0;
    virtual DD::Image::Hash inputGeometryHashAt(double frame, int group) = 0;
    // The rigged geometry on the input and the input's object matrix (identity when it gives none).
    virtual void inputGeometryAt(double frame, rg::RiggedGeo& riggedGeo, glm::mat4& matrix) = 0;
    virtual double defaultSceneReadFrame() = 0;
    // True when the input geometry already carries the node's scale.
    virtual bool inputGeoScaled() const { return false; }
};

// The component was asked for its scene before the node built its knobs.
class ArmaposeException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// A rigged geometry with no meshes, bones or nodes.
rg::RiggedGeo emptyRiggedGeo();

// Turns a node's input geometry into a posable rigged scene and keeps its pose per frame in the
// bone knob "scene_holder": a global transform and per-bone transforms, each (Euler angles in
// radians, translation) with the matrix T * Rz * Ry * Rx. The scene is rebuilt only when the
// input's hashes or "scale" change.
class Armapose {
public:
    using Transform = std::pair<glm::vec3, glm::vec3>;
    using ScaleChangeCallback = boost::function<void(float oldScale, float newScale, cn::Undo& undo)>;
    using SceneChangeCallback = boost::function<void(const rg::SceneHolder& scene)>;

    explicit Armapose(boost::shared_ptr<ArmaposeI> node);

    void processSceneHolderKnobs(DD::Image::Knob_Closure& f);
    void processResultKnobs(DD::Image::Knob_Closure& f, bool fixed);
    void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);
    void setScaleChangeCallback(ScaleChangeCallback callback) { m_scaleChangeCallback = std::move(callback); }
    void addSceneChangeCallback(SceneChangeCallback callback) { m_sceneChangeCallbacks.push_back(std::move(callback)); }
    void onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo);

    rg::SceneHolder& sceneHolderAt(double frame);
    const rg::Geo& transformedGeoAt(double frame);
    rg::SceneHolder& sceneHolder();
    float inputGeoScale() const { return m_scale; }

    Transform globalTransformationAt(double frame) const;
    glm::mat4 globalTransformationMatAt(double frame) const;
    void setGlobalTransformationAt(double frame, const glm::vec3& rotation, const glm::vec3& translation);
    void setGlobalTransformationAt(double frame, const glm::vec3& rotation, const glm::vec3& translation,
                                   cn::Undo& undo);
    void setGlobalTransformationMatAt(double frame, const glm::mat4& m);
    void setGlobalTransformationMatAt(double frame, const glm::mat4& m, cn::Undo& undo);
    Transform boneTransformationAt(double frame, std::size_t bone) const;
    glm::mat4 boneTransformationMatAt(double frame, std::size_t bone) const;
    void setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& rotation,
                                 const glm::vec3& translation, cn::Undo& undo);
    void setBoneTransformationMatAt(double frame, std::size_t bone, const glm::mat4& m, cn::Undo& undo);
    // The global transform first, then every bone in bone-index order.
    std::vector<Transform> allTransformationsAt(double frame);
    void loadInitialBoneTransforms(double frame, cn::Undo& undo);

    std::vector<double> knobsKeyFrames() const;
    bool isGlobalTransformationKeyAt(double frame) const;
    void setGlobalTransformationKeyAt(double frame, cn::Undo& undo);
    void removeAllKeysAt(double frame, cn::Undo& undo);
    std::vector<bool> fixedDoF() const;

    void appendAt(double frame, DD::Image::Hash& hash);
    DD::Image::Hash singleGeometryHashAt(double frame);
    void getGeometryHashAt(double frame);

    void unbreakRotation();
    ald::SceneHolderKnob* sceneHolderKnob() const { return m_knob; }

private:
    ald::SceneHolderKnob& knob() const;
    DD::Image::Hash inputGeometryHashWithScaleAt(double frame);
    void recalculateSceneAt(double frame);
    void applyGeometryTransformHash(double frame, const boost::function<DD::Image::Hash&(int)>& groupHash);

    boost::shared_ptr<ArmaposeI> m_node;
    ScaleChangeCallback m_scaleChangeCallback;
    std::vector<SceneChangeCallback> m_sceneChangeCallbacks;
    float m_scale = 1.0f;
    float m_previousScale = 1.0f;
    DD::Image::Hash m_inputHash{~0ull};  // the source of the scene this operator last told its callbacks of
    ald::SceneHolderKnob* m_knob = nullptr;
};

#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace DD {
namespace Image {
class Op;
class OutputContext;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}

namespace rg {
class Geo;
class SceneHolder;
}  // namespace rg

// What a node gives its pin tool. t is a host frame; rotations are Euler angles in radians,
// focal lengths pixels, matrices column-major; projections map camera space to image pixels.
class TackmarkI {
public:
    using Transform = std::pair<glm::vec3, glm::vec3>;  // (rotation, translation)

    virtual ~TackmarkI() = default;

    // Its frame is the current time.
    virtual const DD::Image::OutputContext& uiContext() const = 0;
    virtual DD::Image::Op* op() = 0;
    virtual const DD::Image::Op* op() const = 0;
    // Frames keyed on the transform knobs (global transform and bones).
    virtual std::vector<double> knobsKeyFrames() const = 0;
    virtual void setGlobalTransformationAt(double t, const glm::vec3& rotation, const glm::vec3& translation,
                                           cn::Undo& undo) = 0;
    virtual void setGlobalTransformationMatAt(double t, const glm::mat4& matrix, cn::Undo& undo) = 0;
    // The global transform first, then one per bone.
    virtual std::vector<Transform> allTransformationsAt(double t) = 0;
    virtual glm::mat4 globalTransformationMatAt(double t) const = 0;
    virtual void setBoneTransformationAt(double t, std::size_t bone, const glm::vec3& rotation,
                                         const glm::vec3& translation, cn::Undo& undo) = 0;
    virtual void loadInitialBoneTransforms(double t, cn::Undo& undo) = 0;
    virtual rg::SceneHolder& sceneHolder() = 0;
    // Skinned by the bones of t and placed by the input's own matrix, without the global transform.
    virtual const rg::Geo& transformedGeoAt(double t) = 0;
    // rx, ry, rz, tx, ty, tz of the global transform, then six per bone.
    virtual std::vector<bool> fixedDoF() const = 0;
    virtual float cameraFocalLengthAt(double t) const = 0;
    // The focal length before the last change of "focal_length".
    virtual float prevCameraFocalLength() const = 0;
    // The constant focal length, outside any undo group.
    virtual void setCameraFocalLength(float f) = 0;
    virtual void setCameraFocalLengthAt(double t, float f) = 0;
    virtual void setCameraFocalLengthAt(double t, float f, cn::Undo& undo) = 0;
    // 0 focal length from camera, 1 custom constant, 2 custom varying.
    virtual int cameraFocalLengthMode() const = 0;
    virtual glm::mat4 cameraViewMatAt(double t) const = 0;
    virtual glm::mat4 cameraInverseViewMatAt(double t) const = 0;
    virtual glm::mat4 cameraProjMatAt(double t) const = 0;
    // (min, max) of the posed geometry before the global transform.
    virtual std::pair<glm::vec3, glm::vec3> transformedGeoBBox() = 0;
    virtual bool backFaceCulling() const = 0;
    // Makes t a keyframe and keys the node's results there.
    virtual void setKeyAt(double t, cn::Undo& undo) = 0;
    virtual std::vector<double> allKeyFrames() const = 0;
    virtual void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) = 0;
};

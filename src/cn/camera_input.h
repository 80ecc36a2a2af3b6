#pragma once

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <utility>
#include <vector>

namespace DD {
namespace Image {
class CameraOp;
class Format;
class Op;
class OutputContext;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}  // namespace cn

// What a node gives its camera component.
class CameraInputI {
public:
    virtual ~CameraInputI() = default;
    // The operator connected to the camera input.
    virtual DD::Image::Op* cameraInput() const = 0;
    // The frame shown to the user.
    virtual const DD::Image::OutputContext& uiContext() const = 0;
    // Frames at which the object's global transformation is keyed.
    virtual std::vector<double> globalTransformationKeyFrames() const = 0;
    // Keys the object's global rotation (Euler angles, radians) and translation at frame t.
    virtual void setGlobalTransformationAt(double t, const glm::vec3& rotation, const glm::vec3& translation,
                                           cn::Undo& undo) = 0;
    // (rotation, translation) at frame t.
    virtual std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const = 0;
    // The format of the node's image input.
    virtual const DD::Image::Format& imageFormat() const = 0;
};

// The solving camera of a node. Matrices are column-major, the camera looks along -z, and
// projections map camera space to pixels of the image format with y up; focal lengths are in
// pixels unless a name says millimetres.
class CameraInput {
public:
    explicit CameraInput(const boost::shared_ptr<CameraInputI>& input);

    // Null when the camera input is no camera.
    DD::Image::CameraOp* camera() const;
    // Nothing connected: the host's default camera stands in.
    bool isDefaultCamera() const;
    int cameraFocalLengthMode() const;

    glm::mat4 cameraInverseViewMatAt(double t) const;
    glm::mat4 cameraViewMatAt(double t) const;
    glm::mat4 cameraUnchangedProjMatAt(double t) const;
    glm::mat4 cameraProjMatAt(double t) const;
    glm::mat4 cameraViewProjMatAt(double t) const;
    float cameraFocalLengthAt(double t) const;
    float customFocalLengthMmAt(double t) const;
    float camerafocalLengthPxToMmCoefAt(double t) const;
    float camerafocalLengthMmToPxCoefAt(double t) const;

    // Scales the model about the camera position at each key, so that it keeps its place in the image.
    void onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo);

private:
    // The camera that answers: the connected one, else the host's default.
    DD::Image::CameraOp* answeringCamera() const;

    boost::shared_ptr<CameraInputI> m_input;
    int m_focalLengthMode = 0;
    float m_focalLengthMm = 0;
    float m_prevFocalLengthMm = 0;
};

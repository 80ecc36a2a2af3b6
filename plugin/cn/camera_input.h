#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <utility>
#include <vector>

#include "DDImage/ArrayKnobI.h"

namespace DD {
namespace Image {
class CameraOp;
class Format;
class Knob;
class Knob_Closure;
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
    virtual const DD::Image::OutputContext& outputContext() const = 0;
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
// pixels unless a name says millimetres (the unit of the camera's film back, which the
// "focal_length" knob holds).
class CameraInput {
public:
    // Shows the focal length in use in "focal_length_view": the knob's in the custom modes, the
    // camera's own otherwise.
    class FocalLengthValueProvider : public DD::Image::ArrayKnobI::ValueProvider {
    public:
        explicit FocalLengthValueProvider(CameraInput& input) : m_input(input) {}
        bool provideValuesEnabled(const DD::Image::ArrayKnobI* knob,
                                  const DD::Image::OutputContext& context) const override;
        std::vector<double> provideValues(const DD::Image::ArrayKnobI* knob,
                                          const DD::Image::OutputContext& context) const override;

    private:
        CameraInput& m_input;
    };

    explicit CameraInput(const boost::shared_ptr<CameraInputI>& input);
    CameraInput(const CameraInput&) = delete;
    CameraInput& operator=(const CameraInput&) = delete;

    // Knobs: the mode menu of the trackers and the pin node, or of the head builder; the focal
    // length shown; the focal length the user or the solvers set.
    void processFocalLengthModeKnobs(DD::Image::Knob_Closure& f);
    void processLKFocalLengthModeKnobs(DD::Image::Knob_Closure& f);
    void processFocalLengthViewKnobs(DD::Image::Knob_Closure& f);
    void processResultKnobs(DD::Image::Knob_Closure& f, bool unused);
    // Runs the callback of "focal_length_mode" or "focal_length" and answers true; false for any
    // other knob. The node sets both callbacks before its first knob change.
    bool knob_changed(DD::Image::Knob* knob);
    void setCameraFocalLengthModeChangedCallback(const boost::function<void()>& callback);
    void setCameraFocalLengthChangedCallback(const boost::function<void(bool, bool)>& callback);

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
    // The focal length from before the host last stored the knobs, in pixels at the shown frame.
    float prevCameraFocalLength() const;

    // Setters take pixels; the forms with an undo group record "focal_length" in it first.
    void setCameraFocalLength(float px);
    void setCameraFocalLength(float px, cn::Undo& undo);
    // In the constant mode the same as setCameraFocalLength; otherwise keys t.
    void setCameraFocalLengthAt(double t, float px);
    void setCameraFocalLengthAt(double t, float px, cn::Undo& undo);
    void setCameraFocalLengthKeyAt(double t);
    void setCameraFocalLengthKeyAt(double t, cn::Undo& undo);
    void removeCameraFocalLengthKeyAt(double t);
    void removeCameraFocalLengthKeyAt(double t, cn::Undo& undo);

    // Reactions the node calls. The mode change runs before the keyframe component's, which
    // relies on the knob being animated already in the varying mode.
    void onCameraFocalLengthModeChangedCallback();
    void onCameraFocalLengthChangedCallback(bool, bool) {}
    // Scales the model about the camera position at each key, so that it keeps its place in the image.
    void onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo);

private:
    // The camera that answers: the connected one, else the host's default.
    DD::Image::CameraOp* answeringCamera() const;
    // The camera's own focal length in millimetres.
    float cameraFocalLengthMm() const;

    boost::shared_ptr<CameraInputI> m_input;
    boost::function<void()> m_focalLengthModeChanged;
    boost::function<void(bool, bool)> m_focalLengthChanged;
    DD::Image::Knob* m_focalLengthKnob = nullptr;
    DD::Image::Knob* m_focalLengthModeKnob = nullptr;
    float m_focalLengthView = 0;
    FocalLengthValueProvider m_valueProvider;
    int m_focalLengthMode = 0;
    float m_focalLengthMm = 0;
    float m_prevFocalLengthMm = 0;
};

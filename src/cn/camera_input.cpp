/*
 * Answers a node's questions about its solving camera: the view, projection and combined matrices
 * at a frame, focal-length conversions between millimetres and pixels, and rescaling of the keyed
 * global transform. The node's side comes through CameraInputI. The connected operator is read as
 * a CameraOp, and when a projection is needed but no camera is connected, the host's default
 * camera answers. Host matrices are copied into glm by toGlm, and focal modes and coefficients
 * come from the cn::focal helpers.
 */
#include "src/cn/camera_input.h"

#include <glm/matrix.hpp>

#include "DDImage/CameraOp.h"
#include "DDImage/Format.h"
#include "DDImage/KnobChangeGroup.h"
#include "DDImage/OutputContext.h"
#include "src/cn/focal_length.h"
#include "src/cn/host_compat.h"

namespace {

// Both sides use the same column-then-row indexing, so the layout carries over unchanged.
glm::mat4 toGlm(const DD::Image::Matrix4& m) {
    glm::mat4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out[c][r] = m[c][r];
    return out;
}

}  // namespace

CameraInput::CameraInput(const boost::shared_ptr<CameraInputI>& input) : m_input(input) {}

// dynamic_cast gives null when the connected operator is not a CameraOp.
DD::Image::CameraOp* CameraInput::camera() const { return dynamic_cast<DD::Image::CameraOp*>(m_input->cameraInput()); }

bool CameraInput::isDefaultCamera() const { return camera() == DD::Image::CameraOp::default_camera(); }

DD::Image::CameraOp* CameraInput::answeringCamera() const {
    DD::Image::CameraOp* cam = camera();
    return cam ? cam : DD::Image::CameraOp::default_camera();
}

int CameraInput::cameraFocalLengthMode() const { return m_focalLengthMode; }

// Without a connected camera the view is the identity; the default camera is not consulted here.
// The camera is validated before its matrix is read at frame t.
glm::mat4 CameraInput::cameraInverseViewMatAt(double t) const {
    DD::Image::CameraOp* cam = camera();
    if (!cam) return glm::mat4(1.0f);
    cam->validate(true);
    return toGlm(cam->matrixAt(DD::Image::OutputContext(t)));
}

glm::mat4 CameraInput::cameraViewMatAt(double t) const { return glm::inverse(cameraInverseViewMatAt(t)); }

glm::mat4 CameraInput::cameraUnchangedProjMatAt(double t) const {
    DD::Image::CameraOp* cam = answeringCamera();
    cam->validate(true);
    // The format's own pixel aspect is applied by the mode's projection, so the mapping here is square.
    DD::Image::Format format = m_input->imageFormat();
    cn::compat::setPixelAspect(format, 1.0);
    DD::Image::Matrix4 toFormat;
    DD::Image::CameraOp::to_format(toFormat, format);
    // The default camera's projection is taken without a frame, while a connected camera gives its
    // projection at t.
    const DD::Image::Matrix4 projection =
        cam == DD::Image::CameraOp::default_camera() ? cam->projection() : cn::compat::cameraProjectionAt(*cam, t);
    // to_format maps the projection into pixels of the square-pixel format.
    return toGlm(toFormat * projection);
}

glm::mat4 CameraInput::cameraProjMatAt(double t) const {
    const int mode = cameraFocalLengthMode();
    // In the from-camera mode no custom length applies; otherwise the custom length in millimetres
    // is turned into pixels with the coefficient at t.
    const float customPx =
        mode == cn::focal::MODE_FROM_CAMERA ? 0.0f : customFocalLengthMmAt(t) * camerafocalLengthMmToPxCoefAt(t);
    return cn::focal::modeProjection(cameraUnchangedProjMatAt(t), mode, customPx,
                                     cn::compat::pixelAspect(m_input->imageFormat()));
}

glm::mat4 CameraInput::cameraViewProjMatAt(double t) const { return cameraProjMatAt(t) * cameraViewMatAt(t); }

// Element [0][0] of the mode's projection, which is in pixels.
float CameraInput::cameraFocalLengthAt(double t) const { return cameraProjMatAt(t)[0][0]; }

float CameraInput::customFocalLengthMmAt(double) const { return m_focalLengthMm; }

// Both coefficients relate the answering camera's focal length in millimetres to [0][0] of the
// unchanged projection.
float CameraInput::camerafocalLengthPxToMmCoefAt(double t) const {
    return cn::focal::pxToMmCoef(static_cast<float>(answeringCamera()->focal_length()),
                                 cameraUnchangedProjMatAt(t)[0][0]);
}

float CameraInput::camerafocalLengthMmToPxCoefAt(double t) const {
    return cn::focal::mmToPxCoef(static_cast<float>(answeringCamera()->focal_length()),
                                 cameraUnchangedProjMatAt(t)[0][0]);
}

void CameraInput::onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo) {
    // A zero old scale would divide by zero in the ratio, so nothing changes.
    if (oldScale == 0) return;
    const float ratio = newScale / oldScale;
    // The group is held for the whole loop, so every key edit happens while it is alive.
    DD::Image::KnobChangeGroup group;
    for (double k : m_input->globalTransformationKeyFrames()) {
        // Column 3 of the inverse view is the camera's position at key k.
        const glm::vec3 cameraPosition(cameraInverseViewMatAt(k)[3]);
        const std::pair<glm::vec3, glm::vec3> rt = m_input->globalTransformationAt(k);
        // The rotation is kept as it is; only the translation is scaled by ratio about the camera
        // position.
        m_input->setGlobalTransformationAt(k, rt.first, cn::focal::scaledTranslation(rt.second, cameraPosition, ratio),
                                           undo);
    }
}

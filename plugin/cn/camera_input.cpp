/*
 * Gives a node its solving camera and its focal-length knobs: a mode menu, a read-only view of the
 * focal length in use, and a stored focal length in millimetres. Matrices come from the connected
 * camera, or from the host's default camera where a camera is required. Focal lengths cross
 * between pixels and millimetres through a coefficient built from the camera's own focal length
 * and the [0][0] of its unchanged projection. Getters and setters use the knob once it has been
 * made and fall back to the plain fields before that. Mode changes reach
 * onCameraFocalLengthModeChangedCallback through the callback the node sets, and that method
 * animates the knob or flattens it.
 */
#include "plugin/cn/camera_input.h"

#include <glm/matrix.hpp>

#include "DDImage/CameraOp.h"
#include "DDImage/Format.h"
#include "DDImage/Knob.h"
#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "plugin/cn/focal_length.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/cn/undo.h"
#include "plugin/ui_strings.h"

namespace compat = cn::compat;

namespace {

using cn::toGlm;

const char* const FOCAL_LENGTH_MODE_TOOLTIP =
    "Specify focal length mode:<ul>   <li><b>focal length from camera:</b> use focal length from the camera "
    "node.</li>   <li><b>custom constant focal length:</b> use constant focal length specified by the user. Also "
    "focal length can be estimated by object positioning with focal length estimation enabled.</li>   "
    "<li><b>custom varying focal length:</b> use varying focal length specified by the user. Focal length "
    "keyframes are set for each Tackmark keyframes.</li></ul>";
const char* const FOCAL_LENGTH_TOOLTIP =
    "Current focal length. It is not available in the focal length from camera mode. All the solved "
    "transformations will be recalculated when the focal length is changing.";
const char* const LEAVING_VARYING_MODE_QUESTION =
    "Going to the constant focal length mode will erase keyframes from varying mode!";

constexpr unsigned long long MODE_KNOB_FLAGS =
    compat::FLAG_NO_ANIMATION | compat::FLAG_ENDLINE | compat::FLAG_NO_RERENDER;
constexpr unsigned long long VIEW_KNOB_FLAGS = compat::FLAG_NO_RERENDER | compat::FLAG_SMALL_UI;
constexpr unsigned long long FOCAL_KNOB_FLAGS = compat::FLAG_ENDLINE | compat::FLAG_NO_RERENDER;

}  // namespace

// Answers true for every knob and context, so the view knob always takes its values from
// provideValues.
bool CameraInput::FocalLengthValueProvider::provideValuesEnabled(const DD::Image::ArrayKnobI*,
                                                                 const DD::Image::OutputContext&) const {
    return true;
}

std::vector<double> CameraInput::FocalLengthValueProvider::provideValues(
    const DD::Image::ArrayKnobI*, const DD::Image::OutputContext& context) const {
    // In the custom modes the view shows the stored knob's value at the frame asked for, which can
    // differ between frames in the varying mode.
    if (m_input.cameraFocalLengthMode() != cn::focal::MODE_FROM_CAMERA)
        return {m_input.customFocalLengthMmAt(context.frame())};
    DD::Image::CameraOp* cam = m_input.camera();
    // With no camera connected there is nothing to show in the camera mode, so the view reads 0.
    if (!cam) return {0.0};
    cam->validate(true);
    return {cam->focal_length()};
}

// The provider holds a reference back to this object, so it must not outlive it.
CameraInput::CameraInput(const boost::shared_ptr<CameraInputI>& input) : m_input(input), m_valueProvider(*this) {}

void CameraInput::processFocalLengthModeKnobs(DD::Image::Knob_Closure& f) {
    // Both mode-menu builders store the knob here and use the name "focal_length_mode", so
    // knob_changed and cameraFocalLengthMode work with either menu.
    m_focalLengthModeKnob = cn::compat::makeEnumerationKnob(f, &m_focalLengthMode, ui_strings::FOCAL_LENGTH_MODES,
                                                            "focal_length_mode", " ");
    DD::Image::Tooltip(f, FOCAL_LENGTH_MODE_TOOLTIP);
    DD::Image::SetFlags(f, MODE_KNOB_FLAGS);
}

// The head builder's variant uses a different item list and sets no tooltip.
void CameraInput::processLKFocalLengthModeKnobs(DD::Image::Knob_Closure& f) {
    m_focalLengthModeKnob = cn::compat::makeEnumerationKnob(f, &m_focalLengthMode, ui_strings::LK_FOCAL_LENGTH_MODES,
                                                            "focal_length_mode", " ");
    DD::Image::SetFlags(f, MODE_KNOB_FLAGS);
}

void CameraInput::processFocalLengthViewKnobs(DD::Image::Knob_Closure& f) {
    DD::Image::Knob* view = cn::compat::makeArrayKnob(f, &m_focalLengthView, 1, "focal_length_view", "");
    DD::Image::Tooltip(f, "Current focal length.");
    DD::Image::SetFlags(f, VIEW_KNOB_FLAGS);
    // Only the node's main operator, which makes the knobs, lives as long as the knob; the
    // operators the host makes for other frames share the knob and come and go.
    if (cn::compat::makingKnobs(f)) cn::compat::setArrayValueProvider(view, &m_valueProvider);
}

// The bool argument is ignored.
void CameraInput::processResultKnobs(DD::Image::Knob_Closure& f, bool) {
    // A store pass is about to overwrite the focal length: keep the value it replaces.
    if (!cn::compat::makingKnobs(f)) m_prevFocalLengthMm = m_focalLengthMm;
    m_focalLengthKnob = cn::compat::makeFloatKnob(f, &m_focalLengthMm, "focal_length", "focal length");
    // The range is in millimetres.
    DD::Image::SetRange(f, 0.00001, 200);
    DD::Image::Tooltip(f, FOCAL_LENGTH_TOOLTIP);
    DD::Image::SetFlags(f, FOCAL_KNOB_FLAGS);
    // The stored value is editable only in the custom modes; in the camera mode the focal length
    // comes from the camera.
    if (m_focalLengthKnob) m_focalLengthKnob->enable(cameraFocalLengthMode() != cn::focal::MODE_FROM_CAMERA);
}

// Only the knob name decides; a null knob is not handled and answers false. Calling an empty
// boost::function throws, which is why the callbacks must be set first.
bool CameraInput::knob_changed(DD::Image::Knob* knob) {
    if (!knob) return false;
    if (knob->name() == "focal_length_mode") {
        m_focalLengthModeChanged();
        return true;
    }
    if (knob->name() == "focal_length") {
        m_focalLengthChanged(true, false);
        return true;
    }
    return false;
}

void CameraInput::setCameraFocalLengthModeChangedCallback(const boost::function<void()>& callback) {
    m_focalLengthModeChanged = callback;
}

void CameraInput::setCameraFocalLengthChangedCallback(const boost::function<void(bool, bool)>& callback) {
    m_focalLengthChanged = callback;
}

// Null both when nothing is connected and when the connected operator is not a CameraOp.
DD::Image::CameraOp* CameraInput::camera() const { return dynamic_cast<DD::Image::CameraOp*>(m_input->cameraInput()); }

// True only when the connected operator is the host's default camera object itself.
bool CameraInput::isDefaultCamera() const { return camera() == DD::Image::CameraOp::default_camera(); }

DD::Image::CameraOp* CameraInput::answeringCamera() const {
    DD::Image::CameraOp* cam = camera();
    return cam ? cam : DD::Image::CameraOp::default_camera();
}

// Before the knob exists, the field set by the menu stands in.
int CameraInput::cameraFocalLengthMode() const {
    if (!m_focalLengthModeKnob) return m_focalLengthMode;
    return static_cast<int>(cn::compat::knobValue(*m_focalLengthModeKnob));
}

// matrixAt gives camera-to-world at t; without a camera the identity is returned.
glm::mat4 CameraInput::cameraInverseViewMatAt(double t) const {
    DD::Image::CameraOp* cam = camera();
    if (!cam) return glm::mat4(1.0f);
    cam->validate(true);
    return toGlm(cam->matrixAt(DD::Image::OutputContext(t)));
}

glm::mat4 CameraInput::cameraViewMatAt(double t) const { return glm::inverse(cameraInverseViewMatAt(t)); }

// answeringCamera never returns null here, so the validate call always has a camera. The format is
// a local copy, so forcing its pixel aspect to 1 leaves the node's format unchanged.
glm::mat4 CameraInput::cameraUnchangedProjMatAt(double t) const {
    DD::Image::CameraOp* cam = answeringCamera();
    cam->validate(true);
    // The format's own pixel aspect is applied by the mode's projection, so the mapping here is square.
    DD::Image::Format format = m_input->imageFormat();
    cn::compat::setPixelAspect(format, 1.0);
    DD::Image::Matrix4 toFormat;
    DD::Image::CameraOp::to_format(toFormat, format);
    const DD::Image::Matrix4 projection =
        cam == DD::Image::CameraOp::default_camera() ? cam->projection() : cn::compat::cameraProjectionAt(*cam, t);
    return toGlm(toFormat * projection);
}

glm::mat4 CameraInput::cameraProjMatAt(double t) const {
    const int mode = cameraFocalLengthMode();
    // In the camera mode the custom value is 0 and ignored. Otherwise the knob's millimetres at t
    // are turned into pixels with the coefficient at the same t.
    const float customPx =
        mode == cn::focal::MODE_FROM_CAMERA ? 0.0f : customFocalLengthMmAt(t) * camerafocalLengthMmToPxCoefAt(t);
    return cn::focal::modeProjection(cameraUnchangedProjMatAt(t), mode, customPx,
                                     cn::compat::pixelAspect(m_input->imageFormat()));
}

glm::mat4 CameraInput::cameraViewProjMatAt(double t) const { return cameraProjMatAt(t) * cameraViewMatAt(t); }

// The x scale of the final projection is read as the focal length in pixels.
float CameraInput::cameraFocalLengthAt(double t) const { return cameraProjMatAt(t)[0][0]; }

float CameraInput::customFocalLengthMmAt(double t) const {
    if (!m_focalLengthKnob) return m_focalLengthMm;
    return static_cast<float>(cn::compat::knobValueAt(*m_focalLengthKnob, t));
}

float CameraInput::cameraFocalLengthMm() const {
    DD::Image::CameraOp* cam = answeringCamera();
    cam->validate(true);
    return static_cast<float>(cam->focal_length());
}

// Both coefficients pair the camera's millimetres with the pixel scale of its unchanged projection
// at t, so they move together when the format or the camera changes.
float CameraInput::camerafocalLengthPxToMmCoefAt(double t) const {
    return cn::focal::pxToMmCoef(cameraFocalLengthMm(), cameraUnchangedProjMatAt(t)[0][0]);
}

float CameraInput::camerafocalLengthMmToPxCoefAt(double t) const {
    return cn::focal::mmToPxCoef(cameraFocalLengthMm(), cameraUnchangedProjMatAt(t)[0][0]);
}

float CameraInput::prevCameraFocalLength() const {
    // The old millimetres are converted at the shown frame, not at the output frame.
    return m_prevFocalLengthMm * camerafocalLengthMmToPxCoefAt(m_input->uiContext().frame());
}

void CameraInput::setCameraFocalLength(float px) {
    // The coefficient is taken at the output frame. Before the knob exists, only the field
    // changes.
    const float mm = px * camerafocalLengthPxToMmCoefAt(m_input->outputContext().frame());
    if (!m_focalLengthKnob) {
        m_focalLengthMm = mm;
        return;
    }
    cn::compat::setKnobValue(*m_focalLengthKnob, mm);
}

void CameraInput::setCameraFocalLength(float px, cn::Undo& undo) {
    // The knob is added to the undo group before it changes, so that undo can restore the earlier
    // value.
    if (m_focalLengthKnob) undo.addKnob(*m_focalLengthKnob);
    setCameraFocalLength(px);
}

void CameraInput::setCameraFocalLengthAt(double t, float px) {
    // In the constant mode t only picks nothing: the value goes through the output-frame
    // conversion. In the other modes t is keyed with the coefficient at t.
    if (cameraFocalLengthMode() == cn::focal::MODE_CUSTOM_CONSTANT) {
        setCameraFocalLength(px);
        return;
    }
    if (!m_focalLengthKnob) return;
    cn::compat::setKnobValueAt(*m_focalLengthKnob, px * camerafocalLengthPxToMmCoefAt(t), t);
}

void CameraInput::setCameraFocalLengthAt(double t, float px, cn::Undo& undo) {
    if (m_focalLengthKnob) undo.addKnob(*m_focalLengthKnob);
    setCameraFocalLengthAt(t, px);
}

void CameraInput::setCameraFocalLengthKeyAt(double t) {
    if (!m_focalLengthKnob) return;
    // Writing the curve's own value at t back as a key adds a key without changing the curve
    // there.
    cn::compat::setKnobValueAt(*m_focalLengthKnob, cn::compat::knobValueAt(*m_focalLengthKnob, t), t);
}

void CameraInput::setCameraFocalLengthKeyAt(double t, cn::Undo& undo) {
    if (m_focalLengthKnob) undo.addKnob(*m_focalLengthKnob);
    setCameraFocalLengthKeyAt(t);
}

void CameraInput::removeCameraFocalLengthKeyAt(double t) {
    if (m_focalLengthKnob) cn::compat::removeKnobKeyAt(*m_focalLengthKnob, t);
}

void CameraInput::removeCameraFocalLengthKeyAt(double t, cn::Undo& undo) {
    if (m_focalLengthKnob) undo.addKnob(*m_focalLengthKnob);
    removeCameraFocalLengthKeyAt(t);
}

void CameraInput::onCameraFocalLengthModeChangedCallback() {
    if (!m_focalLengthKnob) return;
    DD::Image::Knob& focal = *m_focalLengthKnob;
    const double t = m_input->uiContext().frame();
    // The camera's unchanged focal length, in millimetres, used as the starting value when the
    // knob holds 0.
    const float seedMm = camerafocalLengthPxToMmCoefAt(t) * cameraUnchangedProjMatAt(t)[0][0];
    const int mode = cameraFocalLengthMode();
    if (mode == cn::focal::MODE_CUSTOM_CONSTANT) {
        if (cn::compat::knobAnimated(focal)) {
            // A single key is flattened without asking. Only two or more keys, which would be
            // lost, lead to the question.
            if (cn::compat::knobKeyCount(focal) >= 2 &&
                !DD::Image::Op::message_f('?', "%s", LEAVING_VARYING_MODE_QUESTION)) {
                // Declined: back to the varying mode, keys kept. The menu write is no edit of the
                // user's, so it is not recorded; undoing the gesture lands in mode 2 either way.
                cn::compat::setMenuIndex(m_focalLengthModeKnob, cn::focal::MODE_CUSTOM_VARYING);
                return;
            }
            // Erasing keys is a step of its own, so that undo brings the varying keys back.
            cn::Undo undo;
            undo.addKnob(focal);
            // The value is read before the animation is cleared, then written back as the
            // constant, so the focal length in use does not jump.
            const double value = cn::compat::knobValue(focal);
            cn::compat::clearKnobAnimation(focal);
            cn::compat::setKnobValue(focal, value);
        } else if (cn::compat::knobValue(focal) == 0) {
            cn::Undo undo;
            undo.addKnob(focal);
            cn::compat::setKnobValue(focal, seedMm);
        }
    } else if (mode == cn::focal::MODE_CUSTOM_VARYING) {
        // Keys that already exist are left as they are. Otherwise the knob is animated and the
        // current value, or the seed when it is 0, is written as its first key.
        if (cn::compat::knobAnimated(focal)) return;
        cn::Undo undo;
        undo.addKnob(focal);
        const double value = cn::compat::knobValue(focal);
        cn::compat::animateKnob(focal);
        cn::compat::setKnobValue(focal, value == 0 ? seedMm : value);
    }
}

void CameraInput::onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo) {
    // A zero old scale would divide by zero, so nothing changes. For old 2 and new 3 the ratio is
    // 1.5.
    if (oldScale == 0) return;
    const float ratio = newScale / oldScale;
    // Groups the knob changes of the loop below while it is in scope.
    DD::Image::KnobChangeGroup group;
    for (double k : m_input->globalTransformationKeyFrames()) {
        // Column 3 of camera-to-world is the camera position at that key.
        const glm::vec3 cameraPosition(cameraInverseViewMatAt(k)[3]);
        const std::pair<glm::vec3, glm::vec3> rt = m_input->globalTransformationAt(k);
        // The rotation is kept; only the translation is scaled about the camera, so the object
        // keeps its place in the image.
        m_input->setGlobalTransformationAt(k, rt.first, cn::focal::scaledTranslation(rt.second, cameraPosition, ratio),
                                           undo);
    }
}

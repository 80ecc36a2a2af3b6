// Probe operators standing on the camera and image input components the way the plug-in's nodes do.

#include "probe/input_probe.h"

#include <boost/make_shared.hpp>

#include "DDImage/CameraOp.h"
#include "DDImage/Format.h"
#include "DDImage/Iop.h"
#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "plugin/cn/camera_input.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/kf_managment.h"
#include "probe/split_inputs_op.h"

using namespace DD::Image;

namespace {

// Declared ahead because both adapters keep a reference to the probe; their methods are defined
// out of line once CameraProbe is complete.
class CameraProbe;

// Lets the CameraInput component see the probe the way it sees a node: the camera comes from input
// 1, the global transformation from the "translate" and "rotate" knobs, and the image format from
// input 0.
class CameraAdapter : public CameraInputI {
public:
    explicit CameraAdapter(CameraProbe& op) : m_op(op) {}
    Op* cameraInput() const override;
    const OutputContext& outputContext() const override;
    const OutputContext& uiContext() const override;
    std::vector<double> globalTransformationKeyFrames() const override;
    void setGlobalTransformationAt(double t, const glm::vec3& rotation, const glm::vec3& translation,
                                   cn::Undo& undo) override;
    std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const override;
    const Format& imageFormat() const override;

private:
    CameraProbe& m_op;
    // imageFormat hands back a reference, so the format is kept here and rewritten on every call.
    // A reference from an earlier call therefore shows the latest call's values.
    mutable Format m_format;
};

// Gives the KFManagment component the probe's knobs by name and routes focal length keying back to
// the probe's CameraInput.
class KeyFramesAdapter : public KFManagmentI {
public:
    explicit KeyFramesAdapter(CameraProbe& op) : m_op(op) {}
    const OutputContext& uiContext() const override;
    Knob* knob(const char* name) const override;
    // The probe always reports itself as inactive to the keyframes component.
    bool isNodeActive() const override { return false; }
    void setCameraFocalLengthKeyAt(double t) override;
    void removeCameraFocalLengthKeyAt(double t) override;
    int cameraFocalLengthMode() const override;
    void setKeysAt(double t, cn::Undo& undo) override;
    void removeKeysAt(double t, cn::Undo& undo) override;

private:
    CameraProbe& m_op;
};

class CameraProbe : public Op, public cnprobe::CameraProbeI {
public:
    // The adapters are built in the initialiser list with a reference to the probe under
    // construction. Callbacks are installed only in the body, after m_camera and m_kf exist.
    CameraProbe(Node* node, bool headBuilder)
        : Op(node),
          m_headBuilder(headBuilder),
          m_camera(boost::make_shared<CameraAdapter>(*this)),
          m_kf(boost::make_shared<KeyFramesAdapter>(*this)) {
        setCallbacks();
    }

    // One class is registered under two names. headBuilder picks the class name and, in knobs, the
    // focal length mode knob set.
    const char* Class() const override { return m_headBuilder ? "CnLkCameraProbe" : "CnCameraProbe"; }
    int minimum_inputs() const override { return 2; }
    int maximum_inputs() const override { return 2; }
    // Input 0 must be an image and input 1 a camera. The adapters cast on this without checking.
    bool test_input(int n, Op* op) const override {
        return n == 0 ? dynamic_cast<Iop*>(op) != nullptr : dynamic_cast<CameraOp*>(op) != nullptr;
    }
    Op* default_input(int n) const override {
        return n == 0 ? Iop::default_input(outputContext()) : static_cast<Op*>(CameraOp::default_camera());
    }

    // "translate", "rotate" and "pixel_aspect" are looked up by name in both adapters, so renaming
    // any of them here breaks those lookups.
    void knobs(Knob_Callback f) override {
        if (m_headBuilder)
            m_camera.processLKFocalLengthModeKnobs(f);
        else
            m_camera.processFocalLengthModeKnobs(f);
        m_camera.processFocalLengthViewKnobs(f);
        m_camera.processResultKnobs(f, true);
        XYZ_knob(f, m_translate, "translate");
        XYZ_knob(f, m_rotate, "rotate");
        Double_knob(f, &m_pixelAspect, "pixel_aspect");
        m_kf.processKeyFrameKnobs(f);
        m_kf.processMetaKeyFrameKnobs(f);
    }

    // Only the camera input sees knob changes; the keyframes component is never handed them.
    int knob_changed(Knob* k) override { return m_camera.knob_changed(k) ? 1 : 0; }

    // CameraProbeI
    bool isDefaultCamera() const override { return m_camera.isDefaultCamera(); }
    int mode() const override { return m_camera.cameraFocalLengthMode(); }
    glm::mat4 inverseView(double t) const override { return m_camera.cameraInverseViewMatAt(t); }
    glm::mat4 unchangedProjection(double t) const override { return m_camera.cameraUnchangedProjMatAt(t); }
    glm::mat4 projection(double t) const override { return m_camera.cameraProjMatAt(t); }
    float focalPx(double t) const override { return m_camera.cameraFocalLengthAt(t); }
    float customMm(double t) const override { return m_camera.customFocalLengthMmAt(t); }
    float pxToMm(double t) const override { return m_camera.camerafocalLengthPxToMmCoefAt(t); }
    float prevFocalPx() const override { return m_camera.prevCameraFocalLength(); }

    // Without undo, the Undo-free overload is called. With undo, a local cn::Undo is passed in and
    // lives until the method returns. The three setters below follow the same pattern.
    void setFocalPx(float px, bool withUndo) override {
        if (!withUndo) return m_camera.setCameraFocalLength(px);
        cn::Undo undo;
        m_camera.setCameraFocalLength(px, undo);
    }
    void setFocalPxAt(double t, float px, bool withUndo) override {
        if (!withUndo) return m_camera.setCameraFocalLengthAt(t, px);
        cn::Undo undo;
        m_camera.setCameraFocalLengthAt(t, px, undo);
    }
    void setFocalKeyAt(double t, bool withUndo) override {
        if (!withUndo) return m_camera.setCameraFocalLengthKeyAt(t);
        cn::Undo undo;
        m_camera.setCameraFocalLengthKeyAt(t, undo);
    }
    void removeFocalKeyAt(double t, bool withUndo) override {
        if (!withUndo) return m_camera.removeCameraFocalLengthKeyAt(t);
        cn::Undo undo;
        m_camera.removeCameraFocalLengthKeyAt(t, undo);
    }
    // Unlike the setters, a scale change always goes through an undo.
    void scaleChange(float oldScale, float newScale) override {
        cn::Undo undo;
        m_camera.onScaleChangeCallback(oldScale, newScale, undo);
    }
    int modeChangedCalls() const override { return m_modeChangedCalls; }
    std::vector<std::pair<bool, bool> > focalChangedCalls() const override { return m_focalChangedCalls; }
    // After this, mode and focal changes no longer run any probe handler, so neither counter moves
    // and the keyframes component stops reacting.
    void dropCallbacks() override {
        m_camera.setCameraFocalLengthModeChangedCallback({});
        m_camera.setCameraFocalLengthChangedCallback({});
    }

private:
    friend class CameraAdapter;
    friend class KeyFramesAdapter;

    // As the nodes do: the keyframes component reacts last, after the camera input.
    void setCallbacks() {
        m_camera.setCameraFocalLengthModeChangedCallback([this] {
            ++m_modeChangedCalls;
            m_camera.onCameraFocalLengthModeChangedCallback();
            m_kf.onCameraFocalLengthModeChangedCallback();
        });
        m_camera.setCameraFocalLengthChangedCallback([this](bool a, bool b) {
            m_focalChangedCalls.emplace_back(a, b);
            m_camera.onCameraFocalLengthChangedCallback(a, b);
        });
    }

    // Fixed at construction; selects the class name and the mode knob set.
    bool m_headBuilder;
    CameraInput m_camera;
    KFManagment m_kf;
    float m_translate[3] = {0, 0, 0};
    float m_rotate[3] = {0, 0, 0};
    double m_pixelAspect = 1;
    int m_modeChangedCalls = 0;
    // One (a, b) entry per focal length change callback, in call order.
    std::vector<std::pair<bool, bool> > m_focalChangedCalls;
};

Op* CameraAdapter::cameraInput() const { return m_op.input(1); }
const OutputContext& CameraAdapter::outputContext() const { return m_op.outputContext(); }
const OutputContext& CameraAdapter::uiContext() const { return m_op.uiContext(); }
// Key times come from channel 0 of "translate" alone. For example, x keyed at frames 1 and 5 gives
// {1, 5}, whatever keys "rotate" or the other channels carry.
std::vector<double> CameraAdapter::globalTransformationKeyFrames() const {
    const Knob* translate = m_op.knob("translate");
    std::vector<double> frames;
    for (int k = 0; k < translate->getNumKeys(0); ++k) frames.push_back(translate->getKeyTime(k, 0));
    return frames;
}
// Both knobs are registered with the undo before any value is written. Each of the three channels
// is then set at frame t.
void CameraAdapter::setGlobalTransformationAt(double t, const glm::vec3& rotation, const glm::vec3& translation,
                                              cn::Undo& undo) {
    Knob* translate = m_op.knob("translate");
    Knob* rotate = m_op.knob("rotate");
    undo.addKnob(*translate);
    undo.addKnob(*rotate);
    for (int c = 0; c < 3; ++c) {
        translate->set_value_at(translation[c], t, c);
        rotate->set_value_at(rotation[c], t, c);
    }
}
// Returns (rotation, translation), the same order as the setter's arguments.
std::pair<glm::vec3, glm::vec3> CameraAdapter::globalTransformationAt(double t) const {
    const Knob* translate = m_op.knob("translate");
    const Knob* rotate = m_op.knob("rotate");
    glm::vec3 r, tr;
    for (int c = 0; c < 3; ++c) {
        r[c] = static_cast<float>(rotate->get_value_at(t, c));
        tr[c] = static_cast<float>(translate->get_value_at(t, c));
    }
    return {r, tr};
}
// Input 0 is cast and validated with no null check, so it must be an image. Its format is copied
// and given the knob's aspect. A 1920x1080 background with pixel_aspect 2 yields 1920x1080 at
// aspect 2.
const Format& CameraAdapter::imageFormat() const {
    auto* bg = dynamic_cast<Iop*>(m_op.input(0));
    bg->validate(true);
    m_format = bg->format();
    m_format.pixel_aspect(m_op.knob("pixel_aspect")->get_value());
    return m_format;
}

const OutputContext& KeyFramesAdapter::uiContext() const { return m_op.uiContext(); }
Knob* KeyFramesAdapter::knob(const char* name) const { return m_op.knob(name); }
void KeyFramesAdapter::setCameraFocalLengthKeyAt(double t) { m_op.m_camera.setCameraFocalLengthKeyAt(t); }
void KeyFramesAdapter::removeCameraFocalLengthKeyAt(double t) { m_op.m_camera.removeCameraFocalLengthKeyAt(t); }
int KeyFramesAdapter::cameraFocalLengthMode() const { return m_op.m_camera.cameraFocalLengthMode(); }
// Writing each channel's current value back at t keys "translate" there without moving it. The
// focal length is keyed too, but only in varying focal length mode.
void KeyFramesAdapter::setKeysAt(double t, cn::Undo& undo) {
    Knob* translate = m_op.knob("translate");
    undo.addKnob(*translate);
    for (int c = 0; c < 3; ++c) translate->set_value_at(translate->get_value_at(t, c), t, c);
    if (cameraFocalLengthMode() == KFManagment::VARYING_FOCAL_LENGTH_MODE)
        m_op.m_camera.setCameraFocalLengthKeyAt(t, undo);
}
// Mirrors setKeysAt: the "translate" key at t is removed, and the focal length key only in varying
// mode.
void KeyFramesAdapter::removeKeysAt(double t, cn::Undo& undo) {
    Knob* translate = m_op.knob("translate");
    undo.addKnob(*translate);
    translate->remove_key_at(t);
    if (cameraFocalLengthMode() == KFManagment::VARYING_FOCAL_LENGTH_MODE)
        m_op.m_camera.removeCameraFocalLengthKeyAt(t, undo);
}

Op* makeCameraProbe(Node* node) { return new CameraProbe(node, false); }
Op* makeLkCameraProbe(Node* node) { return new CameraProbe(node, true); }
const Op::Description CAMERA_PROBE_DESCRIPTION("CnCameraProbe", &makeCameraProbe);
const Op::Description LK_CAMERA_PROBE_DESCRIPTION("CnLkCameraProbe", &makeLkCameraProbe);

// Declared ahead because ImageAdapter keeps a reference to the probe.
class ImageProbe;

// Serves the ImageInput component input 0 at the current frame, input 0 at any frame t through
// inputAtOtherFrame, and the probe's warnings manager.
class ImageAdapter : public ImageInputI {
public:
    explicit ImageAdapter(ImageProbe& op) : m_op(op) {}
    Op* imageInput() const override;
    Op* imageInputAt(double t) const override;
    WarningsManager& warningsManager() override;

private:
    ImageProbe& m_op;
};

class ImageProbe : public cnprobe::SplitInputsOp, public cnprobe::ImageProbeI {
public:
    // m_warnings is declared before m_image, so it is set before the component and its adapter can
    // reach it through warningsManager.
    explicit ImageProbe(Node* node)
        : SplitInputsOp(node, 1),
          m_warnings(WarningsManager::getWarningsManagerForNode(*this)),
          m_image(boost::make_shared<ImageAdapter>(*this)) {}

    const char* Class() const override { return "CnImageProbe"; }

    // The warnings manager owns every knob and knob change here.
    void knobs(Knob_Callback f) override { m_warnings->knobs(f); }
    int knob_changed(Knob* k) override { return m_warnings->knobChanged(k) ? 1 : 0; }

    // ImageProbeI
    bool loadRgb(cv::Mat_<cv::Vec<float, 3> >& image) override { return m_image.loadBgRgbImage(image); }
    bool loadRgbAt(double t, cv::Mat_<cv::Vec<float, 3> >& image) override {
        return m_image.loadBgRgbImageAt(t, image);
    }
    bool loadAlpha(cv::Mat_<float>& alpha) override { return m_image.loadBGAlpfa(alpha); }
    bool loadAlphaAt(double t, cv::Mat_<float>& alpha) override { return m_image.loadBGAlpfaAt(t, alpha); }
    // The mask is taken as the bits of a ChannelSet, so bit c - 1 selects channel c.
    bool loadGrey(cv::Mat_<unsigned char>& image, unsigned mask) override {
        return m_image.loadBGGrayscaleEqualizedImage(image, ChannelSet(mask));
    }
    bool loadGreyAt(double t, cv::Mat_<unsigned char>& image, unsigned mask) override {
        return m_image.loadBGGrayscaleEqualizedImageAt(t, image, ChannelSet(mask));
    }
    unsigned long long hash() const override { return m_image.hash().value(); }
    unsigned long long hashAt(double t) const override { return m_image.hashAt(t).value(); }
    // With no format, the size is reported as (0, 0).
    std::pair<int, int> formatSize() const override {
        const Format* format = m_image.imageFormat();
        return format ? std::make_pair(format->width(), format->height()) : std::make_pair(0, 0);
    }
    std::pair<int, int> frameRange() const override { return {m_image.inputFirstFrame(), m_image.inputLastFrame()}; }
    // Warning keys come back in the order the manager's map iterates them.
    std::vector<std::string> activeWarnings() const override {
        std::vector<std::string> keys;
        for (const auto& w : m_warnings->activeWarnings()) keys.push_back(w.first);
        return keys;
    }
    // An inactive or unknown key gives an empty string.
    std::string warningText(const std::string& key) const override {
        const auto& active = m_warnings->activeWarnings();
        const auto it = active.find(key);
        return it == active.end() ? std::string() : it->second.text;
    }

private:
    friend class ImageAdapter;

    boost::shared_ptr<WarningsManager> m_warnings;
    ImageInput m_image;
};

Op* ImageAdapter::imageInput() const { return m_op.input(0); }
Op* ImageAdapter::imageInputAt(double t) const { return m_op.inputAtOtherFrame(0, t); }
WarningsManager& ImageAdapter::warningsManager() { return *m_op.m_warnings; }

Op* makeImageProbe(Node* node) { return new ImageProbe(node); }
const Op::Description IMAGE_PROBE_DESCRIPTION("CnImageProbe", &makeImageProbe);

}  // namespace

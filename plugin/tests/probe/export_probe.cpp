// A probe operator with the export component: an object transform in "translate" and "rotate",
// an optional camera, and a small rig whose first bone moves with the frame.

#include "probe/export_probe.h"

#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <memory>

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "plugin/cn/host_compat.h"
#include "plugin/exporting.h"
#include "rigged_geo/rigged/scene_holder.h"

using namespace DD::Image;

namespace {

class ExportProbe;

// Exporting calls back through this adapter. It keeps the scene-change callbacks and every script
// it is asked to run in public vectors, which ExportProbe reads directly.
class ExportAdapter : public ExportingI {
public:
    explicit ExportAdapter(ExportProbe& op) : m_op(op) {}
    glm::mat4 globalTransformationMatAt(double t) const override;
    glm::mat4 cameraInverseViewMatAt(double t) const override;
    bool isDefaultCameraOrNotConstantFL() override;
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_callbacks.push_back(callback);
    }
    void runPythonScriptInNuke(const std::string& script) override;
    std::vector<double> knobsKeyFrames() const override;
    const rg::SceneHolder& sceneHolder() override;
    const rg::SceneHolder& sceneHolderAt(double t) override;
    // A '?' message asks the user a yes/no question and returns the answer.
    bool showQuestionDialog(const std::string& question) override { return Op::message_f('?', "%s", question.c_str()); }

    std::vector<boost::function<void(const rg::SceneHolder&)>> m_callbacks;
    std::vector<std::string> m_runs;

private:
    ExportProbe& m_op;
    // m_at holds the scene from the most recent sceneHolderAt call. Each call replaces it, so a
    // reference returned earlier stops being valid after the next call.
    std::unique_ptr<rg::SceneHolder> m_at;
};

// The rig gets one bone per name. Each bone's local transform is one unit along +y, the nodes are
// chained under a root node named "scene", and the whole scene is offset by 0.5 in x. An empty
// list gives a rig with no bones and a root with no children.
rg::SceneHolder makeRig(const std::vector<std::string>& names) {
    std::vector<rg::Bone> bones;
    std::vector<glm::mat4> locals;
    rg::GeoNode root("scene", glm::mat4(1.0f));
    rg::GeoNode* parent = &root;
    std::vector<rg::GeoNode> chain;
    for (const std::string& name : names) {
        rg::Bone bone;
        bone.name = name;
        bones.push_back(bone);
        locals.push_back(glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, 0)));
        chain.emplace_back(name, glm::mat4(1.0f));
    }
    // A chain: each bone the child of the one before.
    for (size_t i = chain.size(); i-- > 1;) chain[i - 1].addChild(chain[i]);
    if (!chain.empty()) parent->addChild(chain[0]);
    return rg::SceneHolder(rg::RiggedGeo(rg::Geo(), bones, root, locals, false),
                           glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0, 0)));
}

// The focal length the node solves with: a zooming camera in mode 0, else the user's knob.
class FocalViewProvider : public ArrayKnobI::ValueProvider {
public:
    explicit FocalViewProvider(const Op& op) : m_op(op) {}
    bool provideValuesEnabled(const ArrayKnobI*, const OutputContext&) const override { return true; }
    std::vector<double> provideValues(const ArrayKnobI*, const OutputContext& context) const override {
        const double t = context.frame();
        if (m_op.knob("focal_length_mode")->get_value() == 0) return {30 + 0.5 * t};
        return {m_op.knob("focal_length")->get_value_at(t)};
    }

private:
    const Op& m_op;
};

class ExportProbe : public Op, public cnprobe::ExportProbeI {
public:
    // m_adapter is declared before m_export, so it is built first and can be handed to Exporting.
    // The rig starts with no bones.
    explicit ExportProbe(Node* node)
        : Op(node),
          m_adapter(boost::make_shared<ExportAdapter>(*this)),
          m_export(buildTrackerExportModes(), m_adapter),
          m_holder(makeRig({})),
          m_focalView(*this) {}

    const char* Class() const override { return "CnExportProbe"; }

    void knobs(Knob_Callback f) override {
        XYZ_knob(f, m_translate, "translate");
        XYZ_knob(f, m_rotate, "rotate");
        Double_knob(f, &m_focal, "focal_length");
        Int_knob(f, &m_focalMode, "focal_length_mode");
        Knob* view = cn::compat::makeArrayKnob(f, &m_focalViewValue, 1, "focal_length_view", "");
        // The provider is attached only on the pass that creates knobs, not on every knob
        // callback.
        if (cn::compat::makingKnobs(f)) cn::compat::setArrayValueProvider(view, &m_focalView);
        Bool_knob(f, &m_camera, "has_camera");
        m_export.processExportKnobs(f);
    }

    int knob_changed(Knob* k) override { return m_export.knob_changed(k) ? 1 : 0; }

    // The holder is replaced first, so every stored callback receives the new rig.
    void setRig(const std::vector<std::string>& bones) override {
        m_holder = makeRig(bones);
        for (auto& callback : m_adapter->m_callbacks) callback(m_holder);
    }
    std::vector<std::string> menu() const override { return knob("export_mode")->enumerationKnob()->menu(); }
    std::string tooltip() const override { return knob("export_mode")->tooltip(); }
    int exportMode() const override { return m_export.exportMode(); }
    int exportedBone() const override { return m_export.getExportedBoneIdx(); }
    // glm keeps matrices by column, so the 16 floats come out column by column.
    std::vector<float> boneMatrix(int bone, double t) override {
        const glm::mat4 m = m_adapter->sceneHolderAt(t).getBoneGlobalTransform(bone);
        return std::vector<float>(glm::value_ptr(m), glm::value_ptr(m) + 16);
    }
    std::vector<float> objectMatrix(double t) const override {
        const glm::mat4 m = m_adapter->globalTransformationMatAt(t);
        return std::vector<float>(glm::value_ptr(m), glm::value_ptr(m) + 16);
    }
    std::vector<double> cameraRelative(int mode, double t) const override {
        return m_export.cameraRelativeValuesAt(mode, t);
    }
    // Each inner vector supplies 16 floats, read column by column into a matrix.
    std::string animationText(const std::vector<std::vector<float>>& matrices, double first) const override {
        std::vector<glm::mat4> ms;
        for (const auto& m : matrices) ms.push_back(glm::make_mat4(m.data()));
        return Exporting::boneAnimationText(ms, first);
    }
    std::vector<std::string> pythonRuns() const override { return m_adapter->m_runs; }

    boost::shared_ptr<ExportAdapter> m_adapter;
    Exporting m_export;
    rg::SceneHolder m_holder;
    float m_translate[3] = {0, 0, 0};
    float m_rotate[3] = {0, 0, 0};
    double m_focal = 50;
    int m_focalMode = 0;
    bool m_camera = false;
    FocalViewProvider m_focalView;
    float m_focalViewValue = 0;
};

// The result is T·Rz·Ry·Rx, from angles in degrees. A point is rotated about x first, then y, then
// z, and then translated. Example: rotate (0,0,90) and translate (1,0,0) send (1,0,0) to (0,1,0)
// and then to (1,1,0).
glm::mat4 ExportAdapter::globalTransformationMatAt(double t) const {
    const Knob* tr = m_op.knob("translate");
    const Knob* rot = m_op.knob("rotate");
    glm::mat4 m = glm::translate(glm::mat4(1.0f),
                                 glm::vec3(tr->get_value_at(t, 0), tr->get_value_at(t, 1), tr->get_value_at(t, 2)));
    m = glm::rotate(m, glm::radians(static_cast<float>(rot->get_value_at(t, 2))), glm::vec3(0, 0, 1));
    m = glm::rotate(m, glm::radians(static_cast<float>(rot->get_value_at(t, 1))), glm::vec3(0, 1, 0));
    return glm::rotate(m, glm::radians(static_cast<float>(rot->get_value_at(t, 0))), glm::vec3(1, 0, 0));
}

// Without a camera this is the identity. With a camera it moves to z = 10 + 0.1·t (so t = 20 gives
// 12) and turns 0.3 radians about y.
glm::mat4 ExportAdapter::cameraInverseViewMatAt(double t) const {
    if (!m_op.m_camera) return glm::mat4(1.0f);
    return glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 10 + 0.1 * t)), 0.3f, glm::vec3(0, 1, 0));
}

// This is false only when a camera is present and the focal length mode is 0.
bool ExportAdapter::isDefaultCameraOrNotConstantFL() { return !m_op.m_camera || m_op.m_focalMode != 0; }

// The script is recorded even if it fails to run. When script_command succeeds, script_unlock
// releases the lock that call left held.
void ExportAdapter::runPythonScriptInNuke(const std::string& script) {
    m_runs.push_back(script);
    if (m_op.script_command(script.c_str(), true, false)) Op::script_unlock();
}

// Only the key times of translate's first channel (x) are returned.
std::vector<double> ExportAdapter::knobsKeyFrames() const {
    const Knob* tr = m_op.knob("translate");
    std::vector<double> keys;
    for (int k = 0; k < tr->getNumKeys(0); ++k) keys.push_back(tr->getKeyTime(k, 0));
    return keys;
}

const rg::SceneHolder& ExportAdapter::sceneHolder() { return m_op.m_holder; }

// The copy gets the object transform at t. When the rig has bones, bone 0 gets a transform that
// changes with time. At t = 0, a is about 0.3333, giving a translation of (0.333, 0.667, -0.048)
// and a turn of a radians about the normalized (1,2,3) axis.
const rg::SceneHolder& ExportAdapter::sceneHolderAt(double t) {
    m_at.reset(new rg::SceneHolder(m_op.m_holder));
    m_at->setGlobalTransform(globalTransformationMatAt(t));
    if (m_at->getBonesCount() > 0) {
        // Awkward values, so that writing them short would show.
        const float a = static_cast<float>(0.123456789 * t + 1.0 / 3.0);
        m_at->setBoneTransformation(0, glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(a, 2 * a, -a / 7)), a,
                                                   glm::normalize(glm::vec3(1, 2, 3))));
    }
    return *m_at;
}

Op* makeExportProbe(Node* node) { return new ExportProbe(node); }
// The probe is registered as "CnExportProbe", matching Class().
const Op::Description EXPORT_PROBE_DESCRIPTION("CnExportProbe", &makeExportProbe);

}  // namespace

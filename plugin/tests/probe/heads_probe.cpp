// Probe operators standing on the head components the way the head builder and the head tracker
// do: adapters that forward to the probe, the components owned by value, geometry through the
// host's geometry calls.

#include "probe/heads_probe.h"

#include <boost/make_shared.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/Iop.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/SourceGeo.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/kf_storage_knob.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/face_emotions_geo.h"
#include "plugin/face_geo.h"
#include "plugin/mw/tm/likener_input.h"
#include "plugin/mw/tm/texture_loader.h"
#include "plugin/rg/geo_list.h"

using namespace DD::Image;

namespace {

// This is the rebuild mask that both probes pass to rg::writeGeo, so primitives, points and
// attributes are all rebuilt on each write.
constexpr unsigned ALL_GEOMETRY =
    cn::compat::REBUILD_PRIMITIVES | cn::compat::REBUILD_POINTS | cn::compat::REBUILD_ATTRIBUTES;

// What both probes share: the warning panel, the scale knob and the texture.
class HeadProbeBase : public SourceGeo, public virtual cnprobe::HeadProbeI {
public:
    // textureInput is the input index the texture comes from: 0 for the builder and 1 for the
    // tracker. The warning manager is the one tied to this node.
    HeadProbeBase(Node* node, int textureInput)
        : SourceGeo(node),
          m_textureInput(textureInput),
          m_warnings(WarningsManager::getWarningsManagerForNode(*this)) {}

    virtual mw::tm::FaceGeoBase& faceGeo() = 0;
    float scale() const { return m_scale; }
    WarningsManager& warnings() { return *m_warnings; }
    Op* textureOp() const { return input(m_textureInput); }
    // This is true only when the texture input is the default input and the face model also has
    // default texture info.
    bool defaultTextureInput() {
        return input(m_textureInput) == default_input(m_textureInput) &&
               faceGeo().faceModel().defaultTextureInfo().has_value();
    }

    // HeadProbeI
    int modelVersion() override { return faceGeo().faceModel().version().id; }
    float modelScale() override { return faceGeo().faceModel().currentScale(); }
    std::size_t modelUv() override { return faceGeo().faceModel().currentSelectedUv(); }
    // The keys come in the iteration order of the manager's active-warning map.
    std::vector<std::string> activeWarnings() const override {
        std::vector<std::string> keys;
        for (const auto& w : m_warnings->activeWarnings()) keys.push_back(w.first);
        return keys;
    }
    // An unknown key gives an empty string rather than an error.
    std::string warningText(const std::string& key) const override {
        const auto& active = m_warnings->activeWarnings();
        const auto it = active.find(key);
        return it == active.end() ? std::string() : it->second.text;
    }
    cv::Mat_<cv::Vec<float, 3> > texture() override { return m_texture.textureImage(); }
    unsigned long long textureHash() override { return m_texture.textureHash().value(); }
    bool defaultTexture() override { return m_texture.isDefaultTextureInput(); }
    // A new callback replaces the old one. wrote() calls it after each setter, and calls nothing
    // while none is set.
    void onWrite(std::function<void()> f) override { m_onWrite = std::move(f); }

protected:
    // The texture loader asks this adapter for the texture input, the model's default texture path
    // (empty when the model has none), and whether the default is in use.
    class TextureAdapter : public mw::tm::TextureLoaderI {
    public:
        explicit TextureAdapter(HeadProbeBase& op) : m_op(op) {}
        Op* textureInput() const override { return m_op.textureOp(); }
        std::string getDefaultTexturePath() override {
            const auto& info = m_op.faceGeo().faceModel().defaultTextureInfo();
            return info ? info->path : std::string();
        }
        bool isDefaultTextureInput() const override { return m_op.defaultTextureInput(); }

    private:
        HeadProbeBase& m_op;
    };

    // The warning knobs are declared before "scale", so they come first in both probes.
    void commonKnobs(Knob_Callback f) {
        m_warnings->knobs(f);
        cn::compat::makeFloatKnob(f, &m_scale, "scale", "scale");
    }
    int commonKnobChanged(Knob* k) { return m_warnings->knobChanged(k) ? 1 : 0; }
    void wrote() const {
        if (m_onWrite) m_onWrite();
    }
    // Every group the head's shape decides.
    void foldIntoGeometryHashes(const Hash& head) {
        // The head hash is appended to each of the four groups, after GeoOp's own hashing. This
        // way a change of shape marks primitives, vertices, points and attributes as changed.
        for (int g : {Group_Primitives, Group_Vertices, Group_Points, Group_Attributes}) hash(g).append(head);
    }

    int m_textureInput;
    float m_scale = 1.0f;
    boost::shared_ptr<WarningsManager> m_warnings;
    // The loader gets a TextureAdapter that refers back to this probe during construction. The
    // adapter only stores that reference at this point.
    mw::tm::TextureLoader m_texture{boost::make_shared<TextureAdapter>(*this)};
    std::function<void()> m_onWrite;
};

// FaceAdapter works for any probe that offers scale() and warnings(). Warnings it receives go to
// that probe's warning panel.
template <class Probe>
class FaceAdapter : public mw::tm::FaceGeoBaseI {
public:
    explicit FaceAdapter(Probe& op) : m_op(op) {}
    Op* op() override { return &m_op; }
    float scale() override { return m_op.scale(); }
    void showWarning(const std::string& key, const std::string& text) override {
        m_op.warnings().showWarning(key, text);
    }

protected:
    Probe& m_op;
};

// The builder has one input, index 0, which is also its texture input. That input accepts only
// image ops.
class HeadBuilderProbe : public HeadProbeBase, public cnprobe::HeadBuilderProbeI {
public:
    explicit HeadBuilderProbe(Node* node)
        : HeadProbeBase(node, 0), m_faceGeo(boost::make_shared<FaceAdapter<HeadBuilderProbe> >(*this)) {}

    const char* Class() const override { return "HeadBuilderProbe"; }
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    bool test_input(int, Op* op) const override { return dynamic_cast<Iop*>(op) != nullptr; }
    Op* default_input(int) const override { return nullptr; }

    // Order of knobs: the shared knobs, a "keyframes" storage knob (its pointer is not kept), the
    // model knobs, and then GeoOp's own knobs.
    void knobs(Knob_Callback f) override {
        commonKnobs(f);
        cn::compat::makeCustomKnob<cn::KfStorageKnob>(f, "keyframes");
        m_faceGeo.processModelKnobs(f);
        GeoOp::knobs(f);
    }
    int knob_changed(Knob* k) override { return commonKnobChanged(k); }
    // The op hash includes the face geometry hash, so a change of model args counts as a change of
    // the op.
    void append(Hash& hash) override { hash.append(m_faceGeo.geometryHash()); }
    void get_geometry_hash() override {
        GeoOp::get_geometry_hash();
        foldIntoGeometryHashes(m_faceGeo.geometryHash());
    }
    void create_geometry(Scene&, GeometryList& out) override { rg::writeGeo(out, m_faceGeo.geometry(), ALL_GEOMETRY); }

    mw::tm::FaceGeoBase& faceGeo() override { return m_faceGeo; }

    // HeadBuilderProbeI
    void setModelArgs(const std::vector<double>& args) override {
        // The setter's changes are recorded in one undo group. onWrite runs after that, while the
        // group is still alive.
        cn::Undo undo;
        m_faceGeo.setModelArgs(args, undo);
        wrote();
    }
    std::vector<double> modelArgs() const override { return m_faceGeo.modelArgs(); }
    unsigned long long geometryHash() const override { return m_faceGeo.geometryHash().value(); }

private:
    FaceGeo m_faceGeo;
};

class HeadTrackerProbe;

// EmotionsAdapter forwards the face-emotions component's questions. Input-face data comes from the
// probe's LikenerInput, and scale and warnings come from the probe itself.
class EmotionsAdapter : public FaceEmotionsGeoI {
public:
    explicit EmotionsAdapter(HeadTrackerProbe& op) : m_op(op) {}
    Op* op() override;
    float scale() override;
    void showWarning(const std::string& key, const std::string& text) override;
    Hash inputFaceHash() override;
    std::optional<mw::FaceModelVersion> appropriateFaceVersion() override;
    const rg::Geo& inputFaceGeometry() override;
    float inputFaceScale() override;

private:
    HeadTrackerProbe& m_op;
};

class InputAdapter : public mw::tm::LikenerInputI {
public:
    explicit InputAdapter(HeadTrackerProbe& op) : m_op(op) {}
    Op* op() override;
    Op* geometryInput() const override;
    void showWarning(const std::string& key, const std::string& text) override;
    void hideWarning(const std::string& key) override;

private:
    HeadTrackerProbe& m_op;
};

// The tracker has two inputs. Input 0 is geometry, accepted only if LikenerInput accepts it, and
// input 1 is the texture image.
class HeadTrackerProbe : public HeadProbeBase, public cnprobe::HeadTrackerProbeI {
public:
    // m_input is declared before m_faceGeo, so it is constructed first.
    explicit HeadTrackerProbe(Node* node)
        : HeadProbeBase(node, 1),
          m_input(boost::make_shared<InputAdapter>(*this)),
          m_faceGeo(boost::make_shared<EmotionsAdapter>(*this)) {}

    const char* Class() const override { return "HeadTrackerProbe"; }
    int minimum_inputs() const override { return 2; }
    int maximum_inputs() const override { return 2; }
    bool test_input(int n, Op* op) const override {
        return n == 0 ? m_input.test_input(op) : dynamic_cast<Iop*>(op) != nullptr;
    }
    Op* default_input(int) const override { return nullptr; }

    void knobs(Knob_Callback f) override {
        commonKnobs(f);
        m_faceGeo.processModelKnobs(f);
        m_faceGeo.processResultsKnobs(f);
        GeoOp::knobs(f);
    }
    // The warning panel sees the knob first. If it handles the knob, the face component is not
    // asked.
    int knob_changed(Knob* k) override {
        if (commonKnobChanged(k)) return 1;
        return m_faceGeo.knob_changed(k) ? 1 : 0;
    }
    // Both hashing and geometry use the output frame, so each frame can give a different shape.
    void append(Hash& hash) override { hash.append(m_faceGeo.geometryHashAt(frame())); }
    void get_geometry_hash() override {
        GeoOp::get_geometry_hash();
        foldIntoGeometryHashes(m_faceGeo.geometryHashAt(frame()));
    }
    void create_geometry(Scene&, GeometryList& out) override {
        rg::writeGeo(out, m_faceGeo.geometryAt(frame()), ALL_GEOMETRY);
    }

    mw::tm::FaceGeoBase& faceGeo() override { return m_faceGeo; }
    mw::tm::LikenerInput& likenerInput() { return m_input; }

    // HeadTrackerProbeI
    void setModelArgsAt(double t, const std::vector<double>& args) override {
        // Each tracker setter uses one undo group and calls onWrite afterwards, the same as the
        // builder.
        cn::Undo undo;
        m_faceGeo.setModelArgsAt(t, args, undo);
        wrote();
    }
    void setKeyAt(double t) override {
        cn::Undo undo;
        m_faceGeo.setModelArgsKeyAt(t, undo);
        wrote();
    }
    void removeKeyAt(double t) override {
        cn::Undo undo;
        m_faceGeo.removeModelArgsKeyAt(t, undo);
        wrote();
    }
    std::vector<double> modelArgsAt(double t) const override { return m_faceGeo.modelArgsAt(t); }
    bool isKeyAt(double t) const override { return m_faceGeo.isModelArgsKeyAt(t); }
    unsigned long long geometryHashAt(double t) const override { return m_faceGeo.geometryHashAt(t).value(); }
    bool blinking() const override { return m_faceGeo.blinkingEnabled(); }
    // If no face version suits the input, the result is -1.
    int inputVersion() override {
        const auto& version = m_input.appropriateFaceVersion();
        return version ? version->id : -1;
    }
    float inputScale() override { return m_input.inputFaceScale(); }
    std::size_t inputPoints() override { return m_input.inputFaceGeometry().pointsCount(); }
    unsigned long long inputFaceHash() override { return m_input.inputFaceHash().value(); }
    unsigned long long inputFaceGroupHash(int group) override { return m_input.inputFaceHash(group).value(); }

private:
    double frame() const { return cn::compat::outputFrame(*this); }

    mw::tm::LikenerInput m_input;
    FaceEmotionsGeo m_faceGeo;
};

Op* EmotionsAdapter::op() { return &m_op; }
float EmotionsAdapter::scale() { return m_op.scale(); }
void EmotionsAdapter::showWarning(const std::string& key, const std::string& text) {
    m_op.warnings().showWarning(key, text);
}
Hash EmotionsAdapter::inputFaceHash() { return m_op.likenerInput().inputFaceHash(); }
std::optional<mw::FaceModelVersion> EmotionsAdapter::appropriateFaceVersion() {
    return m_op.likenerInput().appropriateFaceVersion();
}
const rg::Geo& EmotionsAdapter::inputFaceGeometry() { return m_op.likenerInput().inputFaceGeometry(); }
float EmotionsAdapter::inputFaceScale() { return m_op.likenerInput().inputFaceScale(); }

Op* InputAdapter::op() { return &m_op; }
// The geometry input is always input 0. The texture uses input 1.
Op* InputAdapter::geometryInput() const { return m_op.input(0); }
void InputAdapter::showWarning(const std::string& key, const std::string& text) {
    m_op.warnings().showWarning(key, text);
}
void InputAdapter::hideWarning(const std::string& key) { m_op.warnings().hideWarning(key); }

Op* makeHeadBuilderProbe(Node* node) { return new HeadBuilderProbe(node); }
Op* makeHeadTrackerProbe(Node* node) { return new HeadTrackerProbe(node); }
const Op::Description HEAD_BUILDER_PROBE_DESCRIPTION("HeadBuilderProbe", &makeHeadBuilderProbe);
// The probes are registered as "HeadBuilderProbe" and "HeadTrackerProbe", matching their Class()
// names.
const Op::Description HEAD_TRACKER_PROBE_DESCRIPTION("HeadTrackerProbe", &makeHeadTrackerProbe);

}  // namespace

// Probe operators with the pin tools: a stand-in node behind the pin knob's TackmarkI (on a box)
// and one behind the head tracker's face pin tool (on the face model's head), each with the pose in
// the rigged-geometry transform knobs (so gestures undo) and a fixed pinhole camera over a
// 640 x 480 image.

#include "probe/pins_probe.h"

#include <map>

#include <boost/shared_ptr.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/Hash.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "face_core/model/face_model.h"
#include "plugin/armapose.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/kf_storage_knob.h"
#include "plugin/cn/undo.h"
#include "plugin/mw/tm/face_tackmark.h"
#include "plugin/mw/tm/face_tackmark_i.h"
#include "plugin/mw/tm/face_tackmark_knob.h"
#include "plugin/mw/tm/pins_storage_knob.h"
#include "plugin/tackmark.h"
#include "plugin/tm/tackmark_knob_base.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/box_mesh.h"
#include "zantrope_cpp/detail/convert.h"

using namespace DD::Image;

namespace {

// The image size in pixels. Half of each gives the principal point (320, 240) that cameraProjMatAt
// uses.
constexpr float WIDTH = 640;
constexpr float HEIGHT = 480;

// The geometry a pin probe poses, behind its transform component.
class ProbeGeometry {
public:
    virtual ~ProbeGeometry() = default;
    virtual Hash geometryHash() const = 0;
    virtual rg::Geo geometry() const = 0;
    virtual const Op& probeOp() const = 0;

    // One hash slot per group, handed out by ProbeArmaposeAdapter::hash(group), so group must be 0
    // to 5.
    Hash hashes[6];
};

// Lets Armapose read the probe's geometry as its input: the hash and the mesh come from
// ProbeGeometry, the input matrix is identity, and validateInput does nothing.
class ProbeArmaposeAdapter : public ArmaposeI {
public:
    explicit ProbeArmaposeAdapter(ProbeGeometry& geometry) : m_geometry(geometry) {}
    Hash& hash(int group) override { return m_geometry.hashes[group]; }
    void validateInput() override {}
    Hash inputGeometryHashAt(double, int) override { return m_geometry.geometryHash(); }
    void inputGeometryAt(double, rg::RiggedGeo& riggedGeo, glm::mat4& matrix) override {
        // The rigged geometry has no bones and an unnamed identity root node, so the whole pose
        // comes from the transform knobs.
        riggedGeo = rg::RiggedGeo(m_geometry.geometry(), {}, rg::GeoNode("", glm::mat4(1.0f)), {}, false);
        matrix = glm::mat4(1.0f);
    }
    // Scene reads default to the probe op's output frame.
    double defaultSceneReadFrame() override { return cn::compat::outputFrame(m_geometry.probeOp()); }

private:
    ProbeGeometry& m_geometry;
};

// A stand-in node behind a pin tool (Tool, asking its node through ToolI) and the probe interface
// ProbeI a test reaches it by: the pose in the rigged-geometry transform knobs, keys in "keyframes",
// a pinhole camera over the 640 x 480 image. The probe is its own tool's node; the tool holds it
// without owning it.
template <class ToolI, class Tool, class ProbeI>
class PinToolProbe : public Op, public ToolI, public ProbeI, public ProbeGeometry {
public:
    // m_armapose owns its adapter. m_tool gets a shared_ptr to this probe with an empty deleter,
    // so releasing it never deletes the op. Members are built in declaration order, so m_armapose
    // exists before m_tool.
    PinToolProbe(Node* node, float far)
        : Op(node),
          m_far(far),
          m_armapose(boost::shared_ptr<ArmaposeI>(new ProbeArmaposeAdapter(*this))),
          m_tool(boost::shared_ptr<ToolI>(static_cast<ToolI*>(this), [](ToolI*) {})) {}

    // Returning 1 makes the viewer always ask this op for handles.
    int doAnyHandles(ViewerContext*) override { return 1; }

    // Knob order: scene-holder knobs, the "keyframes" store, the centering and pin knobs, the
    // subclass's toolKnobs, the result knobs, and finally the colour knobs.
    void knobs(Knob_Callback f) override {
        m_armapose.processSceneHolderKnobs(f);
        auto* kf = cn::compat::makeCustomKnob<cn::KfStorageKnob>(f, "keyframes");
        // The pointer is stored only on the pass that makes knobs and only when a knob came back,
        // so m_keyframes stays null until then.
        if (cn::compat::makingKnobs(f) && kf) m_keyframes = kf;
        m_tool.processCenteringKnobs(f);
        m_tool.processTackmarkKnobs(f);
        toolKnobs(f);
        m_armapose.processResultKnobs(f, true);
        m_tool.processColorsSetupKnobs(f);
    }
    // The tool sees each knob change first; Armapose gets the change only when the tool did not
    // handle it.
    int knob_changed(Knob* k) override {
        if (m_tool.knob_changed(k)) return 1;
        return m_armapose.knob_changed(k) ? 1 : 0;
    }

    // TackmarkI.
    const OutputContext& uiContext() const override { return Op::uiContext(); }
    Op* op() override { return this; }
    const Op* op() const override { return this; }
    std::vector<double> knobsKeyFrames() const override { return m_armapose.knobsKeyFrames(); }
    // Each global-transform write, with or without a matrix, counts toward transformWrites before
    // it is passed on.
    void setGlobalTransformationAt(double t, const glm::vec3& r, const glm::vec3& tr, cn::Undo& undo) override {
        ++m_transformWrites;
        m_armapose.setGlobalTransformationAt(t, r, tr, undo);
    }
    void setGlobalTransformationMatAt(double t, const glm::mat4& m, cn::Undo& undo) override {
        ++m_transformWrites;
        m_armapose.setGlobalTransformationMatAt(t, m, undo);
    }
    std::vector<typename ToolI::Transform> allTransformationsAt(double t) override {
        return m_armapose.allTransformationsAt(t);
    }
    glm::mat4 globalTransformationMatAt(double t) const override { return m_armapose.globalTransformationMatAt(t); }
    void setBoneTransformationAt(double t, std::size_t bone, const glm::vec3& r, const glm::vec3& tr,
                                 cn::Undo& undo) override {
        m_armapose.setBoneTransformationAt(t, bone, r, tr, undo);
    }
    void loadInitialBoneTransforms(double t, cn::Undo& undo) override { m_armapose.loadInitialBoneTransforms(t, undo); }
    rg::SceneHolder& sceneHolder() override { return m_armapose.sceneHolder(); }
    const rg::Geo& transformedGeoAt(double t) override { return m_armapose.transformedGeoAt(t); }
    std::vector<bool> fixedDoF() const override { return m_armapose.fixedDoF(); }
    // The focal length is one value for all frames; the time and undo arguments of the setters
    // below are ignored.
    float cameraFocalLengthAt(double) const override { return m_focal; }
    float prevCameraFocalLength() const override { return m_focal; }
    void setCameraFocalLength(float f) override { m_focal = f; }
    void setCameraFocalLengthAt(double, float f) override { m_focal = f; }
    void setCameraFocalLengthAt(double, float f, cn::Undo&) override { m_focal = f; }
    int cameraFocalLengthMode() const override { return m_focalMode; }
    // The camera sits at the origin with identity view and inverse view, so projections depend
    // only on the model matrix and the projection matrix.
    glm::mat4 cameraViewMatAt(double) const override { return glm::mat4(1.0f); }
    glm::mat4 cameraInverseViewMatAt(double) const override { return glm::mat4(1.0f); }
    // Pixel projection with focal m_focal, principal point (320, 240), near plane 0.1 and far
    // plane m_far (1000 for the box, 10000 for the head).
    glm::mat4 cameraProjMatAt(double) const override {
        return cn::scene::pixelProjection(m_focal, WIDTH / 2, HEIGHT / 2, 0.1f, m_far);
    }
    bool backFaceCulling() const override { return true; }
    // Keys the global transform at t first. Then the keyframes knob is registered with the undo
    // step before its key is added, so undoing removes the key. The subclass hook runs last.
    void setKeyAt(double t, cn::Undo& undo) override {
        ++m_keysSet;
        m_armapose.setGlobalTransformationKeyAt(t, undo);
        if (m_keyframes) {
            undo.addKnob(*m_keyframes);
            m_keyframes->addKey(t);
        }
        keySet(t);
    }
    // Empty until the knobs pass has made the "keyframes" knob.
    std::vector<double> allKeyFrames() const override {
        return m_keyframes ? m_keyframes->keys() : std::vector<double>();
    }
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_armapose.addSceneChangeCallback(callback);
    }

    // ProbeI.
    void placeAt(double t, const std::array<float, 16>& model) override {
        // Uses the overload without an undo argument, so the placement is not part of any undo
        // step and does not count toward transformWrites.
        m_armapose.setGlobalTransformationMatAt(t, glm::make_mat4(model.data()));
    }
    // Copies the matrix's 16 floats in glm's column-major order.
    std::array<float, 16> modelAt(double t) override {
        std::array<float, 16> a{};
        const glm::mat4 m = globalTransformationMatAt(t);
        std::copy(glm::value_ptr(m), glm::value_ptr(m) + 16, a.begin());
        return a;
    }

    const Op& probeOp() const override { return *this; }

protected:
    // Knobs of the tool beyond the pin tool's own, after the pin knobs.
    virtual void toolKnobs(Knob_Callback) {}
    // After the pose is keyed at t.
    virtual void keySet(double) {}

    // Focal length in pixels, 800 until setFocal or the tool changes it.
    float m_focal = 800.0f;
    int m_focalMode = 0;
    float m_far;
    int m_keysSet = 0;
    int m_transformWrites = 0;
    cn::KfStorageKnob* m_keyframes = nullptr;
    Armapose m_armapose;
    Tool m_tool;
};

// The pin tool on a box.
class PinsProbe : public PinToolProbe<TackmarkI, Tackmark, cnprobe::PinsProbeI> {
public:
    // A far plane of 1000.
    explicit PinsProbe(Node* node) : PinToolProbe(node, 1000.0f) {}

    const char* Class() const override { return "CnPinsProbe"; }
    // The box is centred on the origin and ignores the pose. For example, edges (2, 4, 6) give
    // (-1, -2, -3) to (1, 2, 3).
    std::pair<glm::vec3, glm::vec3> transformedGeoBBox() override { return {-m_box / 2.0f, m_box / 2.0f}; }
    Hash geometryHash() const override { return m_geoHash; }
    rg::Geo geometry() const override { return synth::makeBoxGeo(m_box); }

    // PinsProbeI.
    void setBox(float x, float y, float z) override {
        m_box = glm::vec3(x, y, z);
        // Bumping the hash (1 becomes 2) marks the geometry as changed for readers that compare
        // hashes.
        m_geoHash = Hash(m_geoHash.value() + 1);
    }
    void setFocal(float focal) override { m_focal = focal; }
    // Model point, then global transform, then projection (the view is identity), then the
    // perspective divide by w.
    std::array<float, 2> projectAt(double t, float x, float y, float z) override {
        const glm::vec4 q = cameraProjMatAt(t) * globalTransformationMatAt(t) * glm::vec4(x, y, z, 1.0f);
        return {q.x / q.w, q.y / q.w};
    }
    int keysSet() const override { return m_keysSet; }
    int transformWrites() const override { return m_transformWrites; }
    float focalAt(double) const override { return m_focal; }
    void setFocalMode(int mode) override { m_focalMode = mode; }
    // Empty when the tool has no knob yet. Each pin becomes (x, y, 1 if enabled else 0).
    std::vector<std::array<float, 3>> pinsAt(int frame) override {
        auto* knob = m_tool.knob();
        std::vector<zp::Pin> pins;
        if (knob) knob->pointTable().fillPointVectors(frame, tmk::detail::TMProjector(*knob, nullptr), pins);
        std::vector<std::array<float, 3>> out;
        for (const zp::Pin& p : pins) out.push_back({p.imgPos().x, p.imgPos().y, p.enabled() ? 1.0f : 0.0f});
        return out;
    }

private:
    glm::vec3 m_box{2.0f, 2.0f, 2.0f};
    Hash m_geoHash{1};
};

// Holds only the pin storage knobs: no pose, no camera and no tool.
class FacePinsProbe : public Op, public cnprobe::FacePinsProbeI {
public:
    explicit FacePinsProbe(Node* node) : Op(node) {}
    const char* Class() const override { return "CnFacePinsProbe"; }
    void knobs(Knob_Callback f) override { m_storage.processKnobs(f); }

    std::vector<int> keyframes() const override { return m_storage.pinsStorage().keyframes(); }
    // Reads pins 0 to pinsCount(frame) - 1 from the storage of that frame.
    std::vector<std::array<float, 3>> pinsAt(int frame) const override {
        std::vector<std::array<float, 3>> out;
        for (std::size_t i = 0; i < m_storage.pinsCount(frame); ++i) {
            const zp::Pin p = m_storage.pinsStorage().pin(frame, i);
            out.push_back({p.imgPos().x, p.imgPos().y, p.enabled() ? 1.0f : 0.0f});
        }
        return out;
    }

    mw::tm::PinsStorageKnobHolder m_storage;
};

Op* makeFacePinsProbe(Node* node) { return new FacePinsProbe(node); }
const Op::Description FACE_PINS_PROBE_DESCRIPTION("CnFacePinsProbe", &makeFacePinsProbe);

Op* makePinsProbe(Node* node) { return new PinsProbe(node); }
const Op::Description PINS_PROBE_DESCRIPTION("CnPinsProbe", &makePinsProbe);

// The head tracker's side of the face pin tool, without its tracking: the neutral head of the
// latest model, its expression modifiers, one expression per keyed frame.
// The model is made before the pin tool that asks for it: a base ahead of the probe base.
struct FaceModelHolder {
    // Built from the latest face version and the default modifiers path as soon as the holder is
    // constructed.
    mw::FaceModel m_model{mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath())};
};

// Listing FaceModelHolder as the first base builds m_model before PinToolProbe and its Tool.
class FaceEmotionsProbe
    : private FaceModelHolder,
      public PinToolProbe<mw::tm::FaceTackmarkI, mw::tm::FaceEmotions, cnprobe::FaceEmotionsProbeI> {
public:
    // A far plane of 10000, ten times the box probe's.
    explicit FaceEmotionsProbe(Node* node) : PinToolProbe(node, 10000.0f) {}

    const char* Class() const override { return "CnFaceEmotionsProbe"; }
    // Scans every model point starting from ±1e9. A mesh with no points returns lo (1e9) above hi
    // (-1e9).
    std::pair<glm::vec3, glm::vec3> transformedGeoBBox() override {
        glm::vec3 lo(1e9f), hi(-1e9f);
        for (auto p = m_model.geo().pBegin(); p != m_model.geo().pEnd(); ++p) {
            lo = glm::min(lo, glm::vec3((*p).x, (*p).y, (*p).z));
            hi = glm::max(hi, glm::vec3((*p).x, (*p).y, (*p).z));
        }
        return {lo, hi};
    }
    // A fixed hash, since the model geometry never changes after construction.
    Hash geometryHash() const override { return Hash(7); }
    rg::Geo geometry() const override { return m_model.geo(); }

    // FaceTackmarkI.
    const mw::ModsData& mods() override { return m_model.emotionsMods(); }
    const rg::Geo& modelGeometry() override { return m_model.geo(); }
    // Returns the expression keyed at exactly t. Otherwise it returns argsCount zeros, the neutral
    // expression.
    std::vector<double> modelArgsAt(double t) override {
        const auto it = m_expressions.find(t);
        return it != m_expressions.end() ? it->second
                                         : std::vector<double>(m_model.emotionsMods().model.argsCount(), 0.0);
    }
    // Overwrites any expression at t; the undo step is not used.
    void setModelArgsAt(double t, const std::vector<double>& args, cn::Undo&) override { m_expressions[t] = args; }
    std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const override {
        return m_armapose.globalTransformationAt(t);
    }

    // FaceEmotionsProbeI.
    std::array<float, 2> projectPointAt(double t, std::size_t point) override {
        const auto p = m_model.geo().point(point);
        // The same projection as PinsProbe::projectAt, applied to a mesh point of the head.
        const glm::vec4 q = cameraProjMatAt(t) * globalTransformationMatAt(t) * glm::vec4(p[0], p[1], p[2], 1.0f);
        return {q.x / q.w, q.y / q.w};
    }
    std::size_t pointsCount() override { return m_model.geo().pointsCount(); }
    // Unlike modelArgsAt, returns an empty vector rather than zeros when t has no key.
    std::vector<double> expressionAt(double t) const override {
        const auto it = m_expressions.find(t);
        return it != m_expressions.end() ? it->second : std::vector<double>();
    }
    // Frames come out ascending because std::map orders its keys.
    std::vector<double> expressionKeys() const override {
        std::vector<double> keys;
        for (const auto& e : m_expressions) keys.push_back(e.first);
        return keys;
    }
    // Zero when the tool has no knob yet.
    std::size_t pinsCount(int frame) override {
        auto* knob = m_tool.knob();
        return knob ? knob->pointTable().pinsCount(frame) : 0;
    }

private:
    // The model knobs go into the toolKnobs slot: after the pin knobs and before the result knobs.
    void toolKnobs(Knob_Callback f) override { m_tool.processModelKnobs(f); }
    // Stores an expression only when t has none, so re-keying keeps the existing one. A new key
    // stores modelArgsAt(t), which gives zeros here.
    void keySet(double t) override {
        if (!m_expressions.count(t)) m_expressions[t] = modelArgsAt(t);
    }

    // Keyed by exact frame value; a lookup at 1.0001 does not find 1.0.
    std::map<double, std::vector<double>> m_expressions;
};

Op* makeFaceEmotionsProbe(Node* node) { return new FaceEmotionsProbe(node); }
const Op::Description FACE_EMOTIONS_PROBE_DESCRIPTION("CnFaceEmotionsProbe", &makeFaceEmotionsProbe);

}  // namespace

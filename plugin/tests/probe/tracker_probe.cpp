// A probe operator with the tracking controller, the clip analysis section and the user tracks, as
// the tracker nodes build them, over a box seen by a still camera: "CnTrackerProbe".

#include "probe/tracker_probe.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/make_shared.hpp>

#include "DDImage/Format.h"
#include "DDImage/Iop.h"
#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/LinkableI.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/key_value_storage_knob.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/helpers_loader.h"
#include "plugin/kf_managment.h"
#include "plugin/precalc_calculation.h"
#include "plugin/solidtrail.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "synth/box_mesh.h"

using namespace DD::Image;

namespace {

class TrackerProbe;

// Each adapter implements one interface of the tracking code by forwarding to the single
// TrackerProbe it was built with, so that interface's calls land on that operator's knobs and
// private members.
template <class I>
class ProbeAdapterBase : public I {
public:
    // Only stores the reference: adapters are made in the operator's member initializers, before
    // most of its members exist, so a constructor here must not touch m_op.
    explicit ProbeAdapterBase(TrackerProbe& op) : m_op(op) {}

protected:
    // Private state of the operator is reached through the friend declarations in TrackerProbe.
    TrackerProbe& m_op;
};

// The controller's view of the operator: the pose goes to and from the "translate" and "rotate"
// knobs and the focal length to and from "focal_length". The camera view is the fixed one from the
// header. Bones, faces, masks, the colour image and edge data answer with identity, empty or false
// values.
class StAdapter : public ProbeAdapterBase<SolidtrailI> {
public:
    using ProbeAdapterBase::ProbeAdapterBase;
    Op* op() override;
    const OutputContext& uiContext() const override;
    void gotoContext(const OutputContext& context, bool update) override;
    Knob* knob(const char* name) const override;
    bool isGlobalTransformationKeyAt(double t) const override;
    std::vector<double> globalTransformationKeyFrames() const override;
    void setGlobalTransformationAt(double t, const glm::vec3& r, const glm::vec3& tr, cn::Undo& undo) override;
    void setGlobalTransformationMatAt(double t, const glm::mat4& m, cn::Undo& undo) override;
    Transform globalTransformationAt(double t) const override;
    std::vector<Transform> allTransformationsAt(double t) override;
    glm::mat4 globalTransformationMatAt(double t) const override;
    // Bone transforms are ignored and read back as identity, so every bone stays where the rig put
    // it.
    void setBoneTransformationAt(double, std::size_t, const glm::vec3&, const glm::vec3&, cn::Undo&) override {}
    void setBoneTransformationMatAt(double, std::size_t, const glm::mat4&, cn::Undo&) override {}
    glm::mat4 boneTransformationMatAt(double, std::size_t) const override { return glm::mat4(1.0f); }
    const rg::SceneHolder& sceneHolder() override;
    const rg::Geo& transformedGeoAt(double t) override;
    std::vector<bool> fixedDoF() const override { return {}; }
    const Format& imageFormat() const override;
    bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, ChannelSet channels) override;
    bool loadBgRgbImageAt(double, cv::Mat_<cv::Vec3f>&) override { return false; }
    float cameraFocalLengthAt(double t) const override;
    void setCameraFocalLengthAt(double t, float focal, cn::Undo& undo) override;
    int cameraFocalLengthMode() const override;
    // The frame is not used: the camera never moves.
    glm::mat4 cameraViewMatAt(double) const override { return cnprobe::trackerProbeView(); }
    glm::mat4 cameraInverseViewMatAt(double) const override { return glm::inverse(cnprobe::trackerProbeView()); }
    glm::mat4 cameraProjMatAt(double t) const override;
    // Projection times view, so a world point is first taken into camera space and then projected.
    glm::mat4 cameraViewProjMatAt(double t) const override { return cameraProjMatAt(t) * cameraViewMatAt(t); }
    Box3 transformedGeoBBox() override;
    cn::DrawingDisabler disableWireframeDrawing() override;
    bool backFaceCulling() const override { return true; }
    bool isKeyAt(double t) const override;
    void removeKeyAt(double t, cn::Undo& undo) override;
    void setKeyAt(double t, cn::Undo& undo) override;
    std::vector<double> allKeyFrames() const override;
    cn::DrawingDisabler disablePinsDrawing() override;
    cn::DrawingDisabler disable3dMaskDrawing() override;
    bool load2dMask(cv::Mat_<float>&, bool&, double) override { return false; }
    // Returns the empty member, so no face is ever ignored.
    const rg::FaceIdSet& getIgnorableFaceIds() const override { return m_noFaces; }
    std::string getAnalysisFilename() const override;
    ot::precalc::Info getPrecalcInfo() const override;
    cn::DrawingDisabler disableHelpersDrawing() override;
    std::vector<ot::Helper> calcHelperPointPairs(double t, double next) override;
    WarningsManager& warningsManager() override;
    void removeResultKeysAt(double t, cn::Undo& undo) override;
    bool faceTracking() const override { return false; }
    std::vector<double> faceModelArgsAt(double) const override { return {}; }
    void setFaceModelArgsAt(double, const std::vector<double>&, cn::Undo&) override {}
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() const override { return nullptr; }
    boost::any& getStored(const std::string& key, const boost::function<boost::any()>& factory) override;
    void addSceneChangeCallback(const SceneChangeCallback& callback) override;
    boost::shared_ptr<edges::detail::Mesh> loadEdjustingMesh() override { return {}; }
    boost::shared_ptr<const edges::KeyFrameData> loadEdjustingKeyFrameDataAt(double) override { return {}; }

private:
    // A member so that getIgnorableFaceIds can return a reference that outlives the call.
    rg::FaceIdSet m_noFaces;
};

// The analysis section's adapter. Its drawing disablers count on the same operator counters as the
// controller's adapter, so a disabler taken through either raises the same number.
class PcAdapter : public ProbeAdapterBase<PrecalcCalculationI> {
public:
    using ProbeAdapterBase::ProbeAdapterBase;
    const Format& imageFormat() const override;
    // The background clip is input 0, the operator's only input.
    int imageInputNumber() const override { return 0; }
    Op* op() override;
    Knob* knob(const char* name) const override;
    bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, ChannelSet channels) override;
    cn::DrawingDisabler disableWireframeDrawing() override;
    cn::DrawingDisabler disablePinsDrawing() override;
    cn::DrawingDisabler disable3dMaskDrawing() override;
};

// The user tracks' adapter. Pose and projection are computed straight from the knobs, and warnings
// go to the shared warnings manager.
class HlAdapter : public ProbeAdapterBase<HelpersLoaderI> {
public:
    using ProbeAdapterBase::ProbeAdapterBase;
    Op* op() override;
    Node* node() const override;
    const OutputContext& uiContext() const override;
    bool panel_visible() const override;
    Knob* knob(const char* name) const override;
    glm::mat4 globalTransformationMatAt(double t) const override;
    const rg::Geo& transformedGeoAt(double t) override;
    glm::mat4 cameraViewMatAt(double) const override { return cnprobe::trackerProbeView(); }
    glm::mat4 cameraProjMatAt(double t) const override;
    glm::mat4 cameraViewProjMatAt(double t) const override { return cameraProjMatAt(t) * cameraViewMatAt(t); }
    std::vector<double> allKeyFrames() const override;
    void showWarning(const std::string& key, const std::string& text) override;
    void hideWarning(const std::string& key) override;
    void showModalWarning(const std::string& text) override;
};

// The keyframe adapter. Keys are set and removed on "translate" and "rotate" only; focal-length
// keys have their own calls.
class KfAdapter : public ProbeAdapterBase<KFManagmentI> {
public:
    using ProbeAdapterBase::ProbeAdapterBase;
    const OutputContext& uiContext() const override;
    Knob* knob(const char* name) const override;
    bool isNodeActive() const override { return true; }
    void setCameraFocalLengthKeyAt(double t) override;
    void removeCameraFocalLengthKeyAt(double t) override;
    int cameraFocalLengthMode() const override;
    void setKeysAt(double t, cn::Undo& undo) override;
    void removeKeysAt(double t, cn::Undo& undo) override;
};

class ImAdapter : public ProbeAdapterBase<ImageInputI> {
public:
    using ProbeAdapterBase::ProbeAdapterBase;
    Op* imageInput() const override;
    // The frame is not used: every request gets input 0 as the operator sees it.
    Op* imageInputAt(double) const override { return imageInput(); }
    WarningsManager& warningsManager() override;
};

// The host asks the operator for links; the tracker nodes answer with their user tracks.
class TrackerProbe : public Op, public cnprobe::TrackerProbeI, public LinkableI {
public:
    // Members are built in declaration order, not list order: warnings, the four sections, the
    // scene callback list, the scene, then the controller. Each section is handed a fresh adapter
    // over this operator. The callback list therefore exists before the controller is built, in
    // case the controller registers a callback then.
    explicit TrackerProbe(Node* node)
        : Op(node),
          m_warnings(WarningsManager::getWarningsManagerForNode(*this)),
          m_image(boost::make_shared<ImAdapter>(*this)),
          m_kf(boost::make_shared<KfAdapter>(*this)),
          m_precalc(boost::make_shared<PcAdapter>(*this)),
          m_helpers(boost::make_shared<HlAdapter>(*this)),
          m_controller(boost::make_shared<StAdapter>(*this)) {}

    // The same name the Description at the end registers, so the host can create this class by
    // name.
    const char* Class() const override { return "CnTrackerProbe"; }
    // Exactly one input, the background clip.
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    // Only image operators are accepted as input.
    bool test_input(int, Op* op) const override { return dynamic_cast<Iop*>(op) != nullptr; }
    Op* default_input(int) const override { return Iop::default_input(outputContext()); }

    // The order of these calls sets the panel layout. The same function also runs when the host
    // only stores or reads values, which is when the last line acts.
    void knobs(Knob_Callback f) override {
        m_warnings->knobs(f);
        m_controller.processTrackingKnobs(f);
        cn::compat::makeEnumerationKnob(f, &m_focalMode, ui_strings::FOCAL_LENGTH_MODES, "focal_length_mode",
                                        "focal length mode");
        m_controller.processFocalLengthKnobs(f);
        cn::compat::makeFloatKnob(f, &m_focal, "focal_length", "focal length");
        XYZ_knob(f, m_translate, "translate");
        XYZ_knob(f, m_rotate, "rotate");
        m_kf.processKeyFrameKnobs(f);
        m_kf.processMetaKeyFrameKnobs(f);
        m_controller.processSmoothingKnobs(f);
        m_precalc.processAnalysisKnobs(f);
        m_helpers.processHelpersTableTabKnobs(f);
        m_helpers.processColorsSetupKnobs(f);
        cn::compat::makeFloatKnob(f, &m_boxSize, "box_size", "box size");
        cn::compat::makeBoolKnob(f, &m_rigged, "rigged", "rigged");
        Button(f, "debug_pass");
        // The storage knob pointer is kept for getStored; it stays null until this function has
        // run once.
        m_storage = cn::compat::makeCustomKnob<cn::KeyValueStorageKnob>(f, "_probe_key_value_storage");
        // Outside knob creation, the scene is rebuilt whenever box size or rigging differ from
        // what the present scene was built with. For example, with box_size 1 the first pass finds
        // m_sceneBoxSize at -1 and rebuilds; both are then 1, so later passes skip the rebuild.
        if (!cn::compat::makingKnobs(f) && (m_sceneBoxSize != m_boxSize || m_sceneRigged != m_rigged)) rebuildScene();
    }

    // The warnings, analysis and user-track sections get the change first, in that order; the
    // first one that claims it ends the dispatch. Only unclaimed knobs reach the probe's own names
    // and, last, the controller. A return of 1 means handled.
    int knob_changed(Knob* k) override {
        const std::string name = k->name();
        try {
            if (m_warnings->knobChanged(k)) return 1;
            if (m_precalc.knob_changed(k)) return 1;
            if (m_helpers.knob_changed(k)) return 1;
            if (name == "focal_length_mode") {
                // Only the notice is forwarded; both adapters read the new mode from m_focalMode.
                m_controller.onCameraFocalLengthModeChangedCallback();
                return 1;
            }
            if (name == "box_size" || name == "rigged") {
                // Rebuilds at once, which also runs the scene callbacks, instead of waiting for
                // the next storing pass of knobs().
                rebuildScene();
                return 1;
            }
            if (name == "debug_pass") {
                m_controller.doDebugRenderPass();
                // Counted so tests can read how many debug passes were run through extraPasses.
                ++m_extraPasses;
                return 1;
            }
            return m_controller.knob_changed(k) ? 1 : 0;
        } catch (const std::exception& e) {
            // As the tracker nodes do: the run's guards and undo group are gone by now.
            Op::message_f('!', "%s", e.what());
            // Reported as a host message and still answered as handled.
            return 1;
        }
    }

    // Always claims handles so build_handles runs and the user tracks can draw.
    int doAnyHandles(ViewerContext*) override { return 1; }
    void build_handles(ViewerContext* ctx) override {
        // The knobs' own handles go first, then the user tracks' on top.
        build_knob_handles(ctx);
        m_helpers.build_handles(ctx);
    }

    // All link queries are answered by the user tracks section.
    std::vector<LinkableKnobInfo> getLinkableKnobs(int type) const override { return m_helpers.getLinkableKnobs(type); }
    bool canCreateNewLinkableKnob(int type) const override { return m_helpers.canCreateNewLinkableKnob(type); }
    LinkableKnobInfo createNewLinkableKnob(int type) const override { return m_helpers.createNewLinkableKnob(type); }

    // TrackerProbeI
    cnprobe::DisablerCounts maxDisablers() const override { return m_maxCounts; }
    // Zeroes the maxima; noteDisablers only ever raises them, so reset before the step to be
    // measured.
    void resetDisablers() override { m_maxCounts = {}; }
    std::vector<std::pair<double, bool>> viewerMoves() const override { return m_moves; }
    void clearViewerMoves() override { m_moves.clear(); }
    // The same call the controller's adapter makes in calcHelperPointPairs, so a test sees what
    // the engine gets.
    std::vector<ot::Helper> helperPairs(double t, double next) override {
        return m_helpers.loadHelpersAtNextFrame(t, next);
    }
    // True only if both bone smoothing knobs are visible.
    bool boneSmoothingVisible() const override {
        return cn::compat::knobVisible(knob("bones_rotations_smoothing")) &&
               cn::compat::knobVisible(knob("bones_translations_smoothing"));
    }
    int extraPasses() const override { return m_extraPasses; }
    std::vector<std::pair<std::string, std::string>> warnings() const override {
        std::vector<std::pair<std::string, std::string>> out;
        // Keeps the key and text of each active warning and drops its other fields.
        for (const auto& w : m_warnings->activeWarnings()) out.emplace_back(w.first, w.second.text);
        return out;
    }
    // Holding emplaces a disabler from the user tracks section; releasing destroys it. A second
    // hold replaces the held disabler rather than adding another.
    void holdHelpersDisabled(bool hold) override {
        if (hold) {
            m_helpersHeld.emplace(m_helpers.disableHelpersDrawing());
        } else {
            m_helpersHeld.reset();
        }
    }
    bool refineMovesViewerAt(int lo, int hi, int f) const override {
        // A static query on the controller's refine client; none of the probe's state takes part.
        return Solidtrail::RefineTEClient::movesViewerAt(lo, hi, f);
    }

private:
    friend class StAdapter;
    friend class PcAdapter;
    friend class HlAdapter;
    friend class KfAdapter;
    friend class ImAdapter;

    // Records the parameters first so the comparison in knobs() sees them as current. The geometry
    // is a box of edge m_boxSize, or empty if the size is 0 or less. When rigged, one bone "b0"
    // carries every point of every mesh with weight 1 under an identity offset, and is added as a
    // child node of "root".
    void rebuildScene() {
        m_sceneBoxSize = m_boxSize;
        m_sceneRigged = m_rigged;
        // For example, box_size 0 gives an empty Geo with no meshes, so no bone is made even when
        // rigged is on.
        rg::Geo geo = m_boxSize > 0 ? synth::makeBoxGeo(glm::vec3(m_boxSize)) : rg::Geo();
        std::vector<rg::Bone> bones;
        std::vector<glm::mat4> locals;
        rg::GeoNode root("root", glm::mat4(1.0f));
        if (m_rigged && geo.meshesCount() > 0) {
            bones.resize(1);
            bones[0].name = "b0";
            // Offsets and weight lists are indexed by mesh, one entry per mesh.
            bones[0].offsets.assign(geo.meshesCount(), glm::mat4(1.0f));
            bones[0].weights.resize(geo.meshesCount());
            for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
                // Each weight is a pair of point index and weight, 1.0 for every point.
                for (std::size_t p = 0; p < geo.mesh(m).pointsCount(); ++p) bones[0].weights[m].emplace_back(p, 1.0f);
            }
            root.addChild(rg::GeoNode("b0", glm::mat4(1.0f)));
            // One local transform to match the one bone; unrigged scenes get none.
            locals.assign(1, glm::mat4(1.0f));
        }
        // Replaces the held scene whole, so references earlier taken from scene() do not outlive
        // this call.
        m_scene.emplace(rg::RiggedGeo(geo, bones, root, locals, false), glm::mat4(1.0f));
        // Callbacks run after the new scene is in place, in the order they were registered.
        for (const auto& callback : m_sceneCallbacks) callback(*m_scene);
    }
    const rg::SceneHolder& scene() {
        // Built lazily on first use if knobs() has not built it yet.
        if (!m_scene) rebuildScene();
        return *m_scene;
    }
    // Raises each maximum to the present counter. For example, with 2 pin disablers open at a move
    // and a maximum of 1, the maximum becomes 2; a later move with 0 open leaves it at 2.
    void noteDisablers() {
        m_maxCounts.pins = std::max(m_maxCounts.pins, m_pinsOff);
        m_maxCounts.helpers = std::max(m_maxCounts.helpers, m_helpersOffSeen);
        m_maxCounts.wireframe = std::max(m_maxCounts.wireframe, m_wireframeOff);
        m_maxCounts.mask3d = std::max(m_maxCounts.mask3d, m_mask3dOff);
    }
    Knob* k(const char* name) const { return knob(name); }
    // Validates input 0 and caches its format. Without an image input it returns the last cached
    // format, at first 320 by 240; the mutable cache lets const callers use it.
    const Format& format() const {
        auto* bg = dynamic_cast<Iop*>(const_cast<TrackerProbe*>(this)->input(0));
        if (bg) {
            bg->validate(true);
            m_format = bg->format();
        }
        return m_format;
    }

    // One warnings manager shared by the panel, the controller and the user tracks.
    boost::shared_ptr<WarningsManager> m_warnings;
    ImageInput m_image;
    KFManagment m_kf;
    PrecalcCalculation m_precalc;
    HelpersLoader m_helpers;
    // Filled by addSceneChangeCallback and run on every rebuild.
    std::vector<SolidtrailI::SceneChangeCallback> m_sceneCallbacks;
    // Empty until the first rebuild.
    std::optional<rg::SceneHolder> m_scene;
    Solidtrail m_controller;
    // Null until knobs() has created the storage knob.
    cn::KeyValueStorageKnob* m_storage = nullptr;
    // Index into FOCAL_LENGTH_MODES; read by both the controller and keyframe adapters.
    int m_focalMode = 1;
    float m_focal = cnprobe::TRACKER_PROBE_FOCAL;
    float m_translate[3] = {0, 0, 0};
    float m_rotate[3] = {0, 0, 0};
    float m_boxSize = 1.0f;
    bool m_rigged = false;
    // The parameters the present scene was built from; the -1 start forces a mismatch before the
    // first build.
    float m_sceneBoxSize = -1.0f;
    bool m_sceneRigged = false;
    // Live counters that the adapters' disablers are built over. m_helpersOffSeen instead copies
    // the user tracks' own count at each viewer move.
    unsigned long m_pinsOff = 0, m_wireframeOff = 0, m_mask3dOff = 0, m_helpersOffSeen = 0;
    cnprobe::DisablerCounts m_maxCounts;
    // One (frame, update) entry per gotoContext, in call order.
    std::vector<std::pair<double, bool>> m_moves;
    int m_extraPasses = 0;
    // Fallback format used while no image input is present.
    mutable Format m_format{320, 240};
    // The disabler held by holdHelpersDisabled, if any.
    std::optional<cn::DrawingDisabler> m_helpersHeld;
};

// ---- The controller's adapter ----

Op* StAdapter::op() { return &m_op; }
const OutputContext& StAdapter::uiContext() const { return m_op.uiContext(); }
// Records the move, samples the user-track count and updates the maxima before moving, so the
// counts are those open at the moment the viewer moves.
void StAdapter::gotoContext(const OutputContext& context, bool update) {
    m_op.m_moves.emplace_back(context.frame(), update);
    m_op.m_helpersOffSeen = m_op.m_helpers.drawingDisabledCount();
    m_op.noteDisablers();
    m_op.gotoContext(context, update);
}
Knob* StAdapter::knob(const char* name) const { return m_op.knob(name); }
bool StAdapter::isGlobalTransformationKeyAt(double t) const {
    // Only channel 0 of "translate" is checked: a key set on rotate alone, or on y or z alone, is
    // not seen.
    return cn::compat::isKnobKeyAt(*m_op.k("translate"), t, 0);
}
std::vector<double> StAdapter::globalTransformationKeyFrames() const {
    const Knob* translate = m_op.k("translate");
    std::vector<double> frames;
    // Key times are taken from translate channel 0 and returned in ascending order.
    for (int i = 0; i < cn::compat::knobKeyCount(*translate); ++i) frames.push_back(translate->getKeyTime(i, 0));
    std::sort(frames.begin(), frames.end());
    return frames;
}
void StAdapter::setGlobalTransformationAt(double t, const glm::vec3& r, const glm::vec3& tr, cn::Undo& undo) {
    Knob* translate = m_op.k("translate");
    Knob* rotate = m_op.k("rotate");
    // Both knobs are added to the undo before any value changes, so the undo can restore the old
    // values.
    undo.addKnob(*translate);
    undo.addKnob(*rotate);
    for (int c = 0; c < 3; ++c) {
        cn::compat::setKnobValueAt(*translate, tr[c], t, c);
        cn::compat::setKnobValueAt(*rotate, r[c], t, c);
    }
}
void StAdapter::setGlobalTransformationMatAt(double t, const glm::mat4& m, cn::Undo& undo) {
    // Splits the matrix into Euler angles (first) and translation (second), then writes through
    // the vector path above.
    const auto rt = math::toEulerAnglesAndTranslation(m);
    setGlobalTransformationAt(t, rt.first, rt.second, undo);
}
SolidtrailI::Transform StAdapter::globalTransformationAt(double t) const {
    glm::vec3 r, tr;
    for (int c = 0; c < 3; ++c) {
        r[c] = static_cast<float>(cn::compat::knobValueAt(*m_op.k("rotate"), t, c));
        tr[c] = static_cast<float>(cn::compat::knobValueAt(*m_op.k("translate"), t, c));
    }
    return {r, tr};
}
std::vector<SolidtrailI::Transform> StAdapter::allTransformationsAt(double t) {
    std::vector<Transform> all{globalTransformationAt(t)};
    // The global pose comes first, then one zero rotation and translation for each bone the scene
    // holder reports.
    for (std::size_t b = 0; b < sceneHolder().getBonesCount(); ++b) all.emplace_back(glm::vec3(0.0f), glm::vec3(0.0f));
    return all;
}
glm::mat4 StAdapter::globalTransformationMatAt(double t) const { return math::toMat4(globalTransformationAt(t)); }
const rg::SceneHolder& StAdapter::sceneHolder() { return m_op.scene(); }
// The frame is not used: the scene has one fixed pose.
const rg::Geo& StAdapter::transformedGeoAt(double) { return m_op.scene().transformedGeo(); }
const Format& StAdapter::imageFormat() const { return m_op.format(); }
bool StAdapter::loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, ChannelSet channels) {
    return m_op.m_image.loadBGGrayscaleEqualizedImage(image, channels);
}
float StAdapter::cameraFocalLengthAt(double t) const {
    // Reads the single-value knob at frame t.
    return static_cast<float>(cn::compat::knobValueAt(*m_op.k("focal_length"), t));
}
void StAdapter::setCameraFocalLengthAt(double t, float focal, cn::Undo& undo) {
    Knob* knob = m_op.k("focal_length");
    undo.addKnob(*knob);
    cn::compat::setKnobValueAt(*knob, focal, t);
}
int StAdapter::cameraFocalLengthMode() const { return m_op.m_focalMode; }
glm::mat4 StAdapter::cameraProjMatAt(double t) const {
    const Format& f = m_op.format();
    // Focal length at t with the principal point at the image centre. For example, a 320 by 240
    // image gives (159.5, 119.5).
    return cnprobe::trackerProbeProjection(cameraFocalLengthAt(t), f.width(), f.height());
}
// Grows a default Box3 over every transformed point; an empty geometry leaves it as built.
Box3 StAdapter::transformedGeoBBox() {
    Box3 box;
    const rg::Geo& geo = m_op.scene().transformedGeo();
    for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) cn::compat::expandBox(box, *it);
    return box;
}
// Built over the operator's counter, which noteDisablers samples at each viewer move.
cn::DrawingDisabler StAdapter::disableWireframeDrawing() { return cn::DrawingDisabler(m_op.m_wireframeOff); }
bool StAdapter::isKeyAt(double t) const { return m_op.m_kf.isKeyAt(t); }
void StAdapter::removeKeyAt(double t, cn::Undo& undo) { m_op.m_kf.removeKeyAt(t, undo); }
void StAdapter::setKeyAt(double t, cn::Undo& undo) { m_op.m_kf.setKeyAt(t, undo); }
std::vector<double> StAdapter::allKeyFrames() const { return m_op.m_kf.allKeyFrames(); }
cn::DrawingDisabler StAdapter::disablePinsDrawing() { return cn::DrawingDisabler(m_op.m_pinsOff); }
cn::DrawingDisabler StAdapter::disable3dMaskDrawing() { return cn::DrawingDisabler(m_op.m_mask3dOff); }
std::string StAdapter::getAnalysisFilename() const { return m_op.m_precalc.getAnalysisFilename(); }
ot::precalc::Info StAdapter::getPrecalcInfo() const { return m_op.m_precalc.getPrecalcInfo(); }
cn::DrawingDisabler StAdapter::disableHelpersDrawing() { return m_op.m_helpers.disableHelpersDrawing(); }
std::vector<ot::Helper> StAdapter::calcHelperPointPairs(double t, double next) {
    return m_op.m_helpers.loadHelpersAtNextFrame(t, next);
}
WarningsManager& StAdapter::warningsManager() { return *m_op.m_warnings; }
// Removes the keys at t from the pose and focal-length knobs, only on channels that have one
// there; all three knobs go into the undo first.
void StAdapter::removeResultKeysAt(double t, cn::Undo& undo) {
    for (const char* name : {"translate", "rotate", "focal_length"}) {
        Knob* knob = m_op.k(name);
        undo.addKnob(*knob);
        for (int c = 0; c < 3; ++c) {
            if (cn::compat::isKnobKeyAt(*knob, t, c)) cn::compat::removeKnobKeyAt(*knob, t, c);
        }
    }
}
// The factory runs only when the key is absent; later calls return the stored value by reference.
// Needs knobs() to have run, since m_storage is null before that.
boost::any& StAdapter::getStored(const std::string& key, const boost::function<boost::any()>& factory) {
    cn::KeyValueStorageKnob* storage = m_op.m_storage;
    if (!storage->contains(key)) storage->set(key, factory());
    return storage->get(key);
}
// A callback is only run on later rebuilds, not at once with the present scene.
void StAdapter::addSceneChangeCallback(const SceneChangeCallback& callback) {
    m_op.m_sceneCallbacks.push_back(callback);
}

// ---- The analysis section's adapter ----

const Format& PcAdapter::imageFormat() const { return m_op.format(); }
Op* PcAdapter::op() { return &m_op; }
Knob* PcAdapter::knob(const char* name) const { return m_op.knob(name); }
bool PcAdapter::loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, ChannelSet channels) {
    return m_op.m_image.loadBGGrayscaleEqualizedImage(image, channels);
}
cn::DrawingDisabler PcAdapter::disableWireframeDrawing() { return cn::DrawingDisabler(m_op.m_wireframeOff); }
cn::DrawingDisabler PcAdapter::disablePinsDrawing() { return cn::DrawingDisabler(m_op.m_pinsOff); }
cn::DrawingDisabler PcAdapter::disable3dMaskDrawing() { return cn::DrawingDisabler(m_op.m_mask3dOff); }

// ---- The user tracks' adapter ----

Op* HlAdapter::op() { return &m_op; }
Node* HlAdapter::node() const { return m_op.node(); }
const OutputContext& HlAdapter::uiContext() const { return m_op.uiContext(); }
bool HlAdapter::panel_visible() const { return m_op.panel_visible(); }
Knob* HlAdapter::knob(const char* name) const { return m_op.knob(name); }
// The same composition as StAdapter::globalTransformationMatAt, read straight from the knobs.
glm::mat4 HlAdapter::globalTransformationMatAt(double t) const {
    glm::vec3 r, tr;
    for (int c = 0; c < 3; ++c) {
        r[c] = static_cast<float>(cn::compat::knobValueAt(*m_op.k("rotate"), t, c));
        tr[c] = static_cast<float>(cn::compat::knobValueAt(*m_op.k("translate"), t, c));
    }
    return math::toMat4(r, tr);
}
const rg::Geo& HlAdapter::transformedGeoAt(double) { return m_op.scene().transformedGeo(); }
glm::mat4 HlAdapter::cameraProjMatAt(double t) const {
    const Format& f = m_op.format();
    // The same projection as StAdapter::cameraProjMatAt.
    return cnprobe::trackerProbeProjection(static_cast<float>(cn::compat::knobValueAt(*m_op.k("focal_length"), t)),
                                           f.width(), f.height());
}
std::vector<double> HlAdapter::allKeyFrames() const { return m_op.m_kf.allKeyFrames(); }
void HlAdapter::showWarning(const std::string& key, const std::string& text) {
    // Shown with 0 and false as the extra arguments.
    m_op.m_warnings->showWarning(key, text, 0, false);
}
void HlAdapter::hideWarning(const std::string& key) { m_op.m_warnings->hideWarning(key); }
// Sent as a host message rather than to the panel, so it never appears in warnings().
void HlAdapter::showModalWarning(const std::string& text) { Op::message_f('!', "%s", text.c_str()); }

// ---- Keyframes and image ----

const OutputContext& KfAdapter::uiContext() const { return m_op.uiContext(); }
Knob* KfAdapter::knob(const char* name) const { return m_op.knob(name); }
void KfAdapter::setCameraFocalLengthKeyAt(double t) {
    Knob* focal = m_op.k("focal_length");
    // Writes the knob's value at t back at t, turning an interpolated value into a key without
    // changing it.
    cn::compat::setKnobValueAt(*focal, cn::compat::knobValueAt(*focal, t), t);
}
// Done without an undo entry.
void KfAdapter::removeCameraFocalLengthKeyAt(double t) { cn::compat::removeKnobKeyAt(*m_op.k("focal_length"), t); }
int KfAdapter::cameraFocalLengthMode() const { return m_op.m_focalMode; }
void KfAdapter::setKeysAt(double t, cn::Undo& undo) {
    for (const char* name : {"translate", "rotate"}) {
        Knob* knob = m_op.k(name);
        undo.addKnob(*knob);
        // The same write-back as for focal length, on all three channels of each knob, after the
        // knob goes into the undo.
        for (int c = 0; c < 3; ++c) cn::compat::setKnobValueAt(*knob, cn::compat::knobValueAt(*knob, t, c), t, c);
    }
}
void KfAdapter::removeKeysAt(double t, cn::Undo& undo) {
    for (const char* name : {"translate", "rotate"}) {
        Knob* knob = m_op.k(name);
        undo.addKnob(*knob);
        for (int c = 0; c < 3; ++c) {
            // Removes keys only on channels that have one at t.
            if (cn::compat::isKnobKeyAt(*knob, t, c)) cn::compat::removeKnobKeyAt(*knob, t, c);
        }
    }
}

Op* ImAdapter::imageInput() const { return m_op.input(0); }
WarningsManager& ImAdapter::warningsManager() { return *m_op.m_warnings; }

Op* makeTrackerProbe(Node* node) { return new TrackerProbe(node); }
// Registers the factory under the class name, so the host can create the probe by
// "CnTrackerProbe".
const Op::Description TRACKER_PROBE_DESCRIPTION("CnTrackerProbe", &makeTrackerProbe);

}  // namespace

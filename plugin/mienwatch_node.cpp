// The head tracker node: a plate, a head built by the head builder, a camera, the head's texture and
// an optional mask in; the head out at the pose and with the expression tracked through the plate
// from the clip's analysis file. The node owns its components, routes its inputs and rewrites the
// head's points; tracking, analysis, user tracks, masks, expression pins and the expression keys are
// the components' own.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "DDImage/Format.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Knobs.h"
#include "DDImage/LinkableI.h"
#include "DDImage/ModifyGeo.h"
#include "DDImage/Scene.h"
#include "DDImage/ViewerContext.h"
#include "plugin/armapose.h"
#include "plugin/cn/camera_input.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/render/texture_handle.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/update_checking.h"
#include "plugin/exporting.h"
#include "plugin/face_emotions_geo.h"
#include "plugin/helpers_loader.h"
#include "plugin/kf_managment.h"
#include "plugin/masks.h"
#include "plugin/mw/tm/face_tackmark.h"
#include "plugin/mw/tm/likener_input.h"
#include "plugin/mw/tm/texture_loader.h"
#include "plugin/node_adapters.h"
#include "plugin/posed_node.h"
#include "plugin/precalc_calculation.h"
#include "plugin/rg/geo_list.h"
#include "plugin/solidtrail.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/rigged/geo_node.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "tracking/solvers/face/solver_face_model.h"

namespace {

using namespace node_adapters;

namespace compat = cn::compat;

// Also the name that update checking compares Class() against, and the name the description at the
// end registers.
const char* const CLASS_NAME = "Mienwatch";
const char* const KEY_VALUE_STORAGE_KNOB = "_mienwatch_key_value_storage";
// The head tracker shares the object tracker's toolbar name, so that one viewer toolbar serves both.
const char* const TOOLBAR_NAME = "solid_trail_toolbar";
// The input indices; INPUTS below lists them in this order with their labels and kinds.
constexpr int imageInputNumber = 0;
constexpr int geometryInputNumber = 1;
constexpr int cameraInputNumber = 2;
constexpr int textureInputNumber = 3;
constexpr int maskInputNumber = 4;
// The head and the texture have no default: without a head the output is empty, and without a
// texture the face model's default texture is drawn.
const posed_node::Input INPUTS[] = {{imageInputNumber, "bg", posed_node::InputKind::Plate},
                                    {geometryInputNumber, "geo", posed_node::InputKind::Head},
                                    {cameraInputNumber, "cam", posed_node::InputKind::Camera},
                                    {textureInputNumber, "tex", posed_node::InputKind::Texture},
                                    {maskInputNumber, "mask", posed_node::InputKind::Mask}};

// The transform component's side of the node: the built head deformed by the expression of the
// frame stands where an input would, already scaled.
template <class Node>
class APSWithEmotionsGeo : public ArmaposeI {
public:
    explicit APSWithEmotionsGeo(Node* node) : m_node(node) {}
    DD::Image::Hash& hash(int group) override { return m_node->hash(group); }
    void validateInput() override { m_node->m_likenerInput.validateInput(); }
    // The key joins the built head of the group with the expression-deformed geometry at t, so
    // both a new head and a changed expression at t change it.
    DD::Image::Hash inputGeometryHashAt(double t, int group) override {
        DD::Image::Hash hash = m_node->m_likenerInput.inputFaceHash(group);
        hash.append(m_node->m_faceGeo.geometryHashAt(t));
        return hash;
    }
    void inputGeometryAt(double t, rg::RiggedGeo& riggedGeo, glm::mat4& matrix) override {
        // The head arrives with no bones, an unnamed identity root node and no bone matrices. The
        // matrix is identity because inputGeoScaled reports the geometry as already scaled.
        riggedGeo = rg::RiggedGeo(m_node->m_faceGeo.geometryAt(t), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)),
                                  std::vector<glm::mat4>(), true);
        matrix = glm::mat4(1.0f);
    }
    // The node's output frame.
    double defaultSceneReadFrame() override { return compat::outputFrame(*m_node); }
    bool inputGeoScaled() const override { return true; }

private:
    Node* m_node;
};

// The head model the tracking engine fits expressions with.
template <class Node>
class FaceSolverAdapter : public mw::solver::SolverFaceModelI {
public:
    // Holds a reference to the node, so the adapter is usable only while the node lives; the node
    // keeps it in m_faceSolver.
    explicit FaceSolverAdapter(Node& node) : m_node(node) {}
    const mw::ModsData& mods() const override { return m_node.m_faceGeo.mods(); }
    const rg::Geo& modelGeometry() const override { return m_node.m_faceGeo.modelGeometry(); }
    // The per-frame weight of the fit's residuals, taken from the expression pins component.
    double residualsWeightScaleAt(double frame) const override {
        return m_node.m_tackmark.residualsWeightScaleAt(frame);
    }
    // Whether the fit models blinking is the expression geometry component's setting.
    bool blinkingEnabled() const override { return m_node.m_faceGeo.blinkingEnabled(); }

private:
    Node& m_node;
};

// A keyframe of the head tracker keys the pose and the expression; the focal length only in the
// varying mode, which this node does not offer but an old script may hold.
template <class Node>
class MienwatchKFManagmentAdapter : public KFManagmentAdapter<Node> {
public:
    using KFManagmentAdapter<Node>::KFManagmentAdapter;
    // Keys are set in this order, all into the same undo: the pose, then the focal length when the
    // mode is varying, then the expression arguments.
    void setKeysAt(double t, cn::Undo& undo) override {
        this->m_node->m_armapose.setGlobalTransformationKeyAt(t, undo);
        if (this->cameraFocalLengthMode() == KFManagment::VARYING_FOCAL_LENGTH_MODE)
            this->m_node->m_cameraInput.setCameraFocalLengthKeyAt(t, undo);
        this->m_node->m_faceGeo.setModelArgsKeyAt(t, undo);
    }
    // The pose, the expression and the expression pins of that frame.
    void removeKeysAt(double t, cn::Undo& undo) override {
        this->m_node->m_armapose.removeAllKeysAt(t, undo);
        if (this->cameraFocalLengthMode() == KFManagment::VARYING_FOCAL_LENGTH_MODE)
            this->m_node->m_cameraInput.removeCameraFocalLengthKeyAt(t, undo);
        this->m_node->m_faceGeo.removeModelArgsKeyAt(t, undo);
        // Unlike removeResultKeysAt below, this also drops the expression pins of t.
        this->m_node->m_tackmark.removeKeysAt(t, undo);
    }
};

// The head input's side: the built head is read from input m_input. Its warnings go through the
// node's warnings manager with a timeout of 0.
template <class Node>
class LikenerInputAdapter : public mw::tm::LikenerInputI {
public:
    LikenerInputAdapter(Node* node, int input) : m_node(node), m_input(input) {}
    DD::Image::Op* op() override { return m_node; }
    DD::Image::Op* geometryInput() const override { return m_node->getInput(m_input); }
    void showWarning(const std::string& key, const std::string& text) override {
        m_node->warningsManager().showWarning(key, text, 0, false);
    }
    void hideWarning(const std::string& key) override { m_node->warningsManager().hideWarning(key); }

private:
    Node* m_node;
    int m_input;
};

// The expression geometry's side of the node. Its scale is the transform component's input scale,
// while APSWithEmotionsGeo hands that component this same geometry back, already scaled. The built
// head, its version and its scale come from the head input component.
template <class Node>
class FaceEmotionsGeoAdapter : public FaceEmotionsGeoI {
public:
    explicit FaceEmotionsGeoAdapter(Node* node) : m_node(node) {}
    DD::Image::Op* op() override { return m_node; }
    float scale() override { return m_node->m_armapose.inputGeoScale(); }
    void showWarning(const std::string& key, const std::string& text) override {
        m_node->warningsManager().showWarning(key, text, 0, false);
    }
    DD::Image::Hash inputFaceHash() override { return m_node->m_likenerInput.inputFaceHash(); }
    std::optional<mw::FaceModelVersion> appropriateFaceVersion() override {
        return m_node->m_likenerInput.appropriateFaceVersion();
    }
    const rg::Geo& inputFaceGeometry() override { return m_node->m_likenerInput.inputFaceGeometry(); }
    float inputFaceScale() override { return m_node->m_likenerInput.inputFaceScale(); }

private:
    Node* m_node;
};

// The expression pins' view of the node: one expression keyed per frame.
template <class Node>
class LikenerEmotionsAdapter : public FaceTackmarkAdapter<Node> {
public:
    using FaceTackmarkAdapter<Node>::FaceTackmarkAdapter;
    // The expression is stored as one vector of model arguments per frame, in the expression
    // geometry component.
    std::vector<double> modelArgsAt(double t) override { return this->m_node->m_faceGeo.modelArgsAt(t); }
    void setModelArgsAt(double t, const std::vector<double>& args, cn::Undo& undo) override {
        this->m_node->m_faceGeo.setModelArgsAt(t, args, undo);
    }
};

// The tracking controller's side: it reports face tracking, fits with m_faceSolver, and reads and
// writes expressions through the expression geometry component.
template <class Node>
class MWSolidtrailAdapter : public SolidtrailAdapterBase<Node> {
public:
    using SolidtrailAdapterBase<Node>::SolidtrailAdapterBase;
    // Results go in every focal-length mode: a focal key left behind would bend the next track.
    void removeResultKeysAt(double t, cn::Undo& undo) override {
        // Pose, focal length and expression keys go; the expression pins of t stay.
        this->m_node->m_armapose.removeAllKeysAt(t, undo);
        this->m_node->m_cameraInput.removeCameraFocalLengthKeyAt(t, undo);
        this->m_node->m_faceGeo.removeModelArgsKeyAt(t, undo);
    }
    bool faceTracking() const override { return true; }
    std::vector<double> faceModelArgsAt(double t) const override { return this->m_node->m_faceGeo.modelArgsAt(t); }
    void setFaceModelArgsAt(double t, const std::vector<double>& args, cn::Undo& undo) override {
        this->m_node->m_faceGeo.setModelArgsAt(t, args, undo);
    }
    // The same solver object the node owns, shared rather than copied.
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() const override { return this->m_node->m_faceSolver; }
    // The head tracker keeps no edge data.
    boost::shared_ptr<edges::detail::Mesh> loadEdjustingMesh() override { return {}; }
    boost::shared_ptr<const edges::KeyFrameData> loadEdjustingKeyFrameDataAt(double) override { return {}; }
};

class MienwatchNode : public posed_node::PosedNode<MienwatchNode, DD::Image::ModifyGeo>, public DD::Image::LinkableI {
public:
    // Members are built in declaration order, which this list follows. Each adapter gets this. The
    // base receives its own image adapter for input 0, beside the one m_imageInput gets.
    // m_faceSolver is made last, from *this.
    explicit MienwatchNode(DD::Image::Node* node)
        : PosedNode(node, INPUTS, KEY_VALUE_STORAGE_KNOB,
                    boost::make_shared<ImageInputAdapter<MienwatchNode>>(this, imageInputNumber)),
          m_armapose(boost::make_shared<APSWithEmotionsGeo<MienwatchNode>>(this)),
          m_imageInput(boost::make_shared<ImageInputAdapter<MienwatchNode>>(this, imageInputNumber)),
          m_cameraInput(boost::make_shared<CameraInputAdapter<MienwatchNode>>(this, cameraInputNumber)),
          m_textureLoader(boost::make_shared<TextureLoaderAdapter<MienwatchNode>>(this, textureInputNumber)),
          m_textureHandle(boost::make_shared<TextureHandleAdapter<MienwatchNode>>(this)),
          m_render(boost::make_shared<WithTextureRender2dAdapter<MienwatchNode>>(this), false),
          m_keyframes(boost::make_shared<MienwatchKFManagmentAdapter<MienwatchNode>>(this)),
          m_likenerInput(boost::make_shared<LikenerInputAdapter<MienwatchNode>>(this, geometryInputNumber)),
          m_faceGeo(boost::make_shared<FaceEmotionsGeoAdapter<MienwatchNode>>(this)),
          m_tackmark(boost::make_shared<LikenerEmotionsAdapter<MienwatchNode>>(this)),
          m_masks(boost::make_shared<MasksAdapter<MienwatchNode>>(this, maskInputNumber)),
          m_precalc(boost::make_shared<PrecalcCalculationAdapter<MienwatchNode>>(this, imageInputNumber)),
          m_helpers(boost::make_shared<HelpersLoaderAdapter<MienwatchNode>>(this)),
          m_exporting(buildTrackerExportModes(), boost::make_shared<ExportingAdapter<MienwatchNode>>(this)),
          m_controller(boost::make_shared<MWSolidtrailAdapter<MienwatchNode>>(this)),
          m_faceSolver(std::make_shared<FaceSolverAdapter<MienwatchNode>>(*this)) {
        // The transform and camera callbacks are wired together; a change of focal-length mode is
        // passed on to the controller.
        wireTransformAndCameraCallbacks(*this, [this] { m_controller.onCameraFocalLengthModeChangedCallback(); });
        // The controller's debug drawing runs as an extra pass of the 2D render.
        m_render.addExtraRenderPass([this] { m_controller.doDebugRenderPass(); });
    }

    const char* Class() const override { return CLASS_NAME; }
    const char* node_help() const override { return ui_strings::constructMienwatchHelpString().c_str(); }
    // User-track and keyframe handles are built in every viewer; the rest only while m_watcher is
    // active. A 3D viewer gets ModifyGeo's geometry handles; a 2D viewer, or a null context, gets
    // the 2D render's.
    void build_handles(DD::Image::ViewerContext* context) override {
        m_helpers.build_handles(context);
        m_keyframes.build_handles(context);
        if (!m_watcher.isActive()) return;
        if (context && compat::viewerMode(*context) != compat::VIEWER_MODE_2D) {
            DD::Image::ModifyGeo::build_handles(context);
        } else {
            m_render.build_handles(context);
        }
        build_knob_handles(context);
    }

    void knobs(DD::Image::Knob_Callback f) override {
        // Update checking runs only when Class() is exactly this node's class; a node reporting
        // another class skips it.
        if (std::string(Class()) == CLASS_NAME) cn::initUpdateChecking(f, *this, CLASS_NAME);
        storageKnob(f);

        // Both toolbars share TOOLBAR_NAME. The first holds tracking and the surface-mask brush;
        // the second holds centering, pins, the focal length view and keyframes.
        compat::beginToolbar(f, TOOLBAR_NAME, compat::VIEWER_TOOLBAR_POSITION);
        m_controller.processTrackingKnobs(f);
        m_masks.process3dMaskKnobs(f);
        DD::Image::Spacer(f, 0);
        compat::endToolbar(f);

        compat::beginToolbar(f, TOOLBAR_NAME, compat::VIEWER_TOOLBAR_POSITION);
        m_tackmark.processCenteringKnobs(f);
        m_tackmark.processTackmarkKnobs(f);
        m_cameraInput.processFocalLengthViewKnobs(f);
        DD::Image::Spacer(f, 5);
        m_render.processCenteringViewKnobs(f);
        m_keyframes.processKeyFrameKnobs(f);
        m_keyframes.processMetaKeyFrameKnobs(f);
        compat::endToolbar(f);

        // The panel order: warnings, scene, analysis, then the titled sections Model, Focal
        // Length, Mask and Render.
        m_warnings->knobs(f);
        m_armapose.processSceneHolderKnobs(f);
        m_precalc.processAnalysisKnobs(f);
        compat::makeTextKnob(f, nullptr, nullptr, "<b>Model</b>");
        m_tackmark.processModelKnobs(f);
        m_faceGeo.processModelKnobs(f);
        compat::makeTextKnob(f, nullptr, nullptr, "<b>Focal Length</b>");
        m_cameraInput.processLKFocalLengthModeKnobs(f);
        m_controller.processFocalLengthKnobs(f);
        compat::makeTextKnob(f, nullptr, nullptr, "<b>Mask</b>");
        m_masks.process2dMaskKnobs(f);
        compat::makeTextKnob(f, nullptr, nullptr, "<b>Render</b>");
        // ModifyGeo's own knobs sit under Render, before the render setup.
        DD::Image::ModifyGeo::knobs(f);
        m_render.processRenderSetupKnobs(f, true);
        // No bone colours: the head has no bones.
        compat::beginClosedGroup(f, "colors", "Colors");
        m_helpers.processColorsSetupKnobs(f);
        m_masks.processColorsSetupKnobs(f);
        m_tackmark.processColorsSetupKnobs(f);
        m_render.processColorsSetupKnobs(f);
        compat::endGroup(f);

        // Two more tabs follow: Smoothing, with the user-tracks table, and Results, with the
        // camera, the pose, the expression and export.
        compat::makeTabKnob(f, "Smoothing");
        m_controller.processSmoothingKnobs(f);
        m_helpers.processHelpersTableTabKnobs(f);
        compat::makeTabKnob(f, "Results");
        m_cameraInput.processResultKnobs(f, true);
        m_armapose.processResultKnobs(f, true);
        compat::makeTextKnob(f, nullptr, nullptr, "");
        m_faceGeo.processResultsKnobs(f);
        compat::makeTextKnob(f, nullptr, nullptr, "");
        // Stored in m_outputTransformedGeo, whose default is true.
        compat::makeBoolKnob(f, &m_outputTransformedGeo, "output_transformed_geo", "output transformed geometry");
        m_exporting.processExportKnobs(f);
    }

    int knob_changed(DD::Image::Knob* k) override {
        // The same class test as in knobs.
        if (std::string(Class()) == CLASS_NAME) cn::checkForUpdates(CLASS_NAME, *this);
        // A run that stops on an error keeps the keys of the frames it solved.
        if (offerToComponents([&] { return handledByComponents(k); })) return 1;
        // "output_transformed_geo" lands here: its effect comes through the geometry hash.
        return DD::Image::ModifyGeo::knob_changed(k);
    }

    void append(DD::Image::Hash& hash) override {
        // The op hash follows the pose at the output frame and the head's expression geometry
        // there.
        const double t = frame();
        m_armapose.appendAt(t, hash);
        hash.append(m_faceGeo.geometryHashAt(t));
    }

    void get_geometry_hash() override {
        const double t = frame();
        m_armapose.getGeometryHashAt(t);
        const DD::Image::Hash head = m_faceGeo.geometryHashAt(t);
        // The head's hash is appended to each of the six groups, so any change of the expression
        // geometry at t invalidates all of them.
        for (int group : {compat::GROUP_PRIMITIVES, compat::GROUP_VERTICES, compat::GROUP_POINTS, compat::GROUP_OBJECT,
                          compat::GROUP_MATRIX, compat::GROUP_ATTRIBUTES})
            hash(group).append(head);
        // Only the matrix group also records the output flag, which decides the global transform
        // that geometry_engine writes.
        hash(compat::GROUP_MATRIX).append(m_outputTransformedGeo);
    }

    // Only the points change: the head keeps the normals and UVs it came with. Without
    // "output_transformed_geo" the head stays in model space.
    void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& list) override {
        // Cleared first, so an absent or self-referencing head input yields an empty output.
        list.delete_objects();
        DD::Image::GeoOp* in = geometryOp();
        if (!in) return;
        const double t = frame();
        // The input's objects are taken as they are. Their points are then replaced by the posed
        // head, and their transforms set to the tracked pose or to identity.
        in->get_geometry(scene, list);
        const glm::mat4 matrix = m_outputTransformedGeo ? m_armapose.globalTransformationMatAt(t) : glm::mat4(1.0f);
        rg::rewritePoints(m_armapose.transformedGeoAt(t), list);
        rg::rewriteGlobalTransforms(matrix, list);
    }
    // Empty: geometry_engine does all the work.
    void modify_geometry(int, DD::Image::Scene&, DD::Image::GeometryList&) override {}

    // The linkable knobs are the user tracks' knobs.
    std::vector<DD::Image::LinkableKnobInfo> getLinkableKnobs(int type) const override {
        return m_helpers.getLinkableKnobs(type);
    }
    bool canCreateNewLinkableKnob(int type) const override { return m_helpers.canCreateNewLinkableKnob(type); }
    DD::Image::LinkableKnobInfo createNewLinkableKnob(int type) const override {
        return m_helpers.createNewLinkableKnob(type);
    }

    // No input has a second instance: an input at another frame moves the whole node there.
    DD::Image::Op* putInputAt(double t, int n) { return inputMovingNodeTo(*this, t, n); }

    // Public so the adapter templates above can reach the components through the node pointer.
    Armapose m_armapose;
    ImageInput m_imageInput;
    CameraInput m_cameraInput;
    mw::tm::TextureLoader m_textureLoader;
    cn::render::TextureHandle m_textureHandle;
    Render2d m_render;
    KFManagment m_keyframes;
    mw::tm::LikenerInput m_likenerInput;
    FaceEmotionsGeo m_faceGeo;
    mw::tm::FaceEmotions m_tackmark;
    Masks m_masks;
    PrecalcCalculation m_precalc;
    HelpersLoader m_helpers;
    Exporting m_exporting;
    Solidtrail m_controller;
    // Shared with the controller through MWSolidtrailAdapter::faceModel.
    std::shared_ptr<mw::solver::SolverFaceModelI> m_faceSolver;
    // Backs the output_transformed_geo knob.
    bool m_outputTransformedGeo = true;

private:
    // The head input accepts whatever the head input component accepts.
    bool testHeadInput(DD::Image::Op* op) const override { return m_likenerInput.test_input(op); }
    double frame() const { return compat::outputFrame(*this); }
    DD::Image::GeoOp* geometryOp() const {
        // Null when the input is not a geometry operator or is this node itself.
        auto* in = dynamic_cast<DD::Image::GeoOp*>(input(geometryInputNumber));
        return in != this ? in : nullptr;
    }
    bool handledByComponents(DD::Image::Knob* k) {
        // Short-circuits: the first component that claims the knob wins, so this order decides
        // which component sees a knob that more than one could claim.
        return m_controller.knob_changed(k) || m_precalc.knob_changed(k) || m_masks.knob_changed(k) ||
               m_tackmark.knob_changed(k) || m_render.knob_changed(k) || m_helpers.knob_changed(k) ||
               m_cameraInput.knob_changed(k) || m_armapose.knob_changed(k) || m_warnings->knobChanged(k) ||
               m_exporting.knob_changed(k) || m_faceGeo.knob_changed(k);
    }
};

// The factory that the description registers for CLASS_NAME.
DD::Image::Op* createMienwatch(DD::Image::Node* node) { return new MienwatchNode(node); }

const DD::Image::Op::Description MIENWATCH_DESCRIPTION(CLASS_NAME, &createMienwatch, "Nov 13 2019 for 8.0v6");

}  // namespace

// The object tracker node: a plate, a rigid or rigged geometry, a camera and an optional mask in;
// the geometry out at the pose tracked through the plate from the clip's analysis file. The node
// itself only owns its components, routes its inputs and writes the posed geometry; tracking,
// analysis, user tracks, masks and pins are the components' own.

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
#include "edges/edge_keyframe.h"
#include "plugin/armapose.h"
#include "plugin/armapose_adapter.h"
#include "plugin/cn/camera_input.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/update_checking.h"
#include "plugin/exporting.h"
#include "plugin/helpers_loader.h"
#include "plugin/kf_managment.h"
#include "plugin/magic_key.h"
#include "plugin/magic_key_i.h"
#include "plugin/masks.h"
#include "plugin/node_adapters.h"
#include "plugin/node_geometry.h"
#include "plugin/posed_node.h"
#include "plugin/precalc_calculation.h"
#include "plugin/rg/geo_list.h"
#include "plugin/solidtrail.h"
#include "plugin/tackmark.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/rigged/scene_holder.h"

namespace {

using namespace node_adapters;

// Used as Class(), as the name for update checking and as the name the node is registered under at
// the end of the file.
const char* const CLASS_NAME = "Solidtrail";
const char* const KEY_VALUE_STORAGE_KNOB = "_solidtrail_key_value_storage";
// Both viewer toolbars built in knobs() take this same name.
const char* const TOOLBAR_NAME = "solid_trail_toolbar";
constexpr int imageInputNumber = 0;
constexpr int geometryInputNumber = 1;
constexpr int cameraInputNumber = 2;
constexpr int maskInputNumber = 3;
// The numbers here are the ones isSplit() and the component adapters below use; plate and mask are
// split inputs, geometry and camera are not.
const posed_node::Input INPUTS[] = {{imageInputNumber, "bg", posed_node::InputKind::Plate},
                                    {geometryInputNumber, "geo", posed_node::InputKind::Geometry},
                                    {cameraInputNumber, "cam", posed_node::InputKind::Camera},
                                    {maskInputNumber, "mask", posed_node::InputKind::Mask}};

// Object tracking only: the face-model members hand back empty or null values and
// setFaceModelArgsAt does nothing.
template <class Node>
class SolidtrailAdapter : public SolidtrailAdapterBase<Node> {
public:
    using SolidtrailAdapterBase<Node>::SolidtrailAdapterBase;
    // Results go in every focal-length mode: a focal key left behind would bend the next track.
    void removeResultKeysAt(double t, cn::Undo& undo) override {
        // Clears every armapose key at t (global and bone transforms), then the camera input's
        // focal-length key there.
        this->m_node->m_armapose.removeAllKeysAt(t, undo);
        this->m_node->m_cameraInput.removeCameraFocalLengthKeyAt(t, undo);
    }
    bool faceTracking() const override { return false; }
    std::vector<double> faceModelArgsAt(double) const override { return {}; }
    void setFaceModelArgsAt(double, const std::vector<double>&, cn::Undo&) override {}
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() const override { return nullptr; }
    // The magic keyframe's cached edge data, in the controller's pointer type.
    boost::shared_ptr<edges::detail::Mesh> loadEdjustingMesh() override {
        std::shared_ptr<edges::detail::Mesh> mesh = this->m_node->m_magicKey.loadEdjustingMesh();
        if (!mesh) return {};
        // Wraps the std::shared_ptr in a boost::shared_ptr whose deleter holds a copy of it, so
        // the mesh stays alive while any boost copy exists; the deleter only drops that copy and
        // never deletes the raw pointer itself. mutable lets the lambda call reset() on its
        // captured copy.
        return boost::shared_ptr<edges::detail::Mesh>(mesh.get(),
                                                      [mesh](edges::detail::Mesh*) mutable { mesh.reset(); });
    }
    boost::shared_ptr<const edges::KeyFrameData> loadEdjustingKeyFrameDataAt(double frame) override {
        boost::optional<edges::KeyFrameData> data =
            this->m_node->m_magicKey.loadEdjustingKeyFrameDataAt(static_cast<int>(frame));
        // No data at that frame gives an empty pointer, not an error.
        if (!data) return {};
        return boost::make_shared<const edges::KeyFrameData>(std::move(*data));
    }
};

template <class Node>
class MagicKeyAdapter : public MagicKeyAdapterBase<Node> {
public:
    using MagicKeyAdapterBase<Node>::MagicKeyAdapterBase;
    // The mask input as the detector reads it: 255 where the plate is to be ignored.
    bool load2dMaskAt(double t, cv::Mat_<unsigned char>& mask) override {
        cv::Mat_<float> alpha;
        bool inverted = false;
        // With no mask at t, the output mask is left untouched and the caller is told so.
        if (!this->m_node->m_masks.load2dMaskAt(t, alpha, inverted)) return false;
        // Sized to the alpha image; create() reallocates only when the size or type differs.
        mask.create(alpha.rows, alpha.cols);
        for (int y = 0; y < alpha.rows; ++y)
            for (int x = 0; x < alpha.cols; ++x) mask(y, x) = ((alpha(y, x) != 0.0f) != inverted) ? 255 : 0;
        return true;
    }
    rg::FaceIdSet ignorableFaceIds() const override { return this->m_node->m_masks.getIgnorableFaceIds(); }
    std::vector<ot::Helper> loadHelpersAt(double t) override { return this->m_node->m_helpers.loadHelpersAt(t); }
    DD::Image::Hash mask2dInputHash(double t) const override { return this->m_node->m_masks.hashMask2dAt(t); }
};

// A geometry modifier, built on the posed-node base with this class as its template argument, that
// also offers linkable knobs through the helpers component.
class SolidtrailNode : public posed_node::PosedNode<SolidtrailNode, DD::Image::ModifyGeo>, public DD::Image::LinkableI {
public:
    // Members are initialized in declaration order, which this list follows, so the controller
    // comes last and its adapter is made after every component it reaches through the node. The
    // base and m_imageInput each get their own adapter on input 0.
    explicit SolidtrailNode(DD::Image::Node* node)
        : PosedNode(node, INPUTS, KEY_VALUE_STORAGE_KNOB,
                    boost::make_shared<ImageInputAdapter<SolidtrailNode>>(this, imageInputNumber)),
          m_armapose(boost::make_shared<ArmaposeAdapter<SolidtrailNode>>(this, geometryInputNumber)),
          m_imageInput(boost::make_shared<ImageInputAdapter<SolidtrailNode>>(this, imageInputNumber)),
          m_cameraInput(boost::make_shared<CameraInputAdapter<SolidtrailNode>>(this, cameraInputNumber)),
          m_exporting(buildTrackerExportModes(), boost::make_shared<ExportingAdapter<SolidtrailNode>>(this)),
          m_render(boost::make_shared<Render2dAdapter<SolidtrailNode>>(this), true),
          m_keyframes(boost::make_shared<KFManagmentAdapter<SolidtrailNode>>(this)),
          m_tackmark(boost::make_shared<TackmarkAdapter<SolidtrailNode>>(this)),
          m_magicKey(boost::make_shared<MagicKeyAdapter<SolidtrailNode>>(this)),
          m_masks(boost::make_shared<MasksAdapter<SolidtrailNode>>(this, maskInputNumber)),
          m_precalc(boost::make_shared<PrecalcCalculationAdapter<SolidtrailNode>>(this, imageInputNumber)),
          m_helpers(boost::make_shared<HelpersLoaderAdapter<SolidtrailNode>>(this)),
          m_controller(boost::make_shared<SolidtrailAdapter<SolidtrailNode>>(this)) {
        // Focal-length mode changes reach the controller through this callback.
        wireTransformAndCameraCallbacks(*this, [this] { m_controller.onCameraFocalLengthModeChangedCallback(); });
        // Extra viewer passes after the wireframe: the magic keyframe's debug pass goes first, then
        // the tracking controller's.
        m_render.addExtraRenderPass([this] { m_magicKey.doDebugRenderPass(); });
        m_render.addExtraRenderPass([this] { m_controller.doDebugRenderPass(); });
    }

    const char* Class() const override { return CLASS_NAME; }
    const char* node_help() const override { return ui_strings::constructSolidtrailHelpString().c_str(); }
    // The plate and the mask each get two instances: copy 0 at the node's frame, copy 1 at
    // m_otherFrame.
    int split_input(int input) const override { return isSplit(input) ? 2 : 1; }
    void inputContext(int input, int copy, DD::Image::OutputContext& context) const override {
        context = outputContext();
        // Only the second instance of a split input is moved, to the frame putInputAt last asked
        // for.
        if (isSplit(input) && copy == 1) cn::compat::setContextFrame(context, m_otherFrame);
    }
    void build_handles(DD::Image::ViewerContext* context) override {
        m_helpers.build_handles(context);
        m_keyframes.build_handles(context);
        // While m_watcher is inactive, only the helper and keyframe handles are built.
        if (!m_watcher.isActive()) return;
        // A null context, or a 2D viewer, takes the 2D render handles; a 3D viewer takes the
        // geometry handles of ModifyGeo.
        if (context && cn::compat::viewerMode(*context) != cn::compat::VIEWER_MODE_2D) {
            DD::Image::ModifyGeo::build_handles(context);
        } else {
            m_render.build_handles(context);
        }
        build_knob_handles(context);
    }

    void knobs(DD::Image::Knob_Callback f) override {
        // Update checking runs only when Class() reports this node's own name, so a subclass with
        // another name skips it.
        const bool own = std::string(Class()) == CLASS_NAME;
        if (own) cn::initUpdateChecking(f, *this, CLASS_NAME);
        storageKnob(f);

        // The order of the calls below sets the order of the knobs on the panel and in the
        // toolbars.
        cn::compat::beginToolbar(f, TOOLBAR_NAME, cn::compat::VIEWER_TOOLBAR_POSITION);
        m_controller.processTrackingKnobs(f);
        m_masks.process3dMaskKnobs(f);
        DD::Image::Spacer(f, 0);
        cn::compat::endToolbar(f);

        cn::compat::beginToolbar(f, TOOLBAR_NAME, cn::compat::VIEWER_TOOLBAR_POSITION);
        m_magicKey.processMagicKeyframeKnobs(f);
        m_tackmark.processCenteringKnobs(f);
        m_tackmark.processTackmarkKnobs(f);
        m_cameraInput.processFocalLengthViewKnobs(f);
        DD::Image::Spacer(f, 5);
        m_render.processCenteringViewKnobs(f);
        m_keyframes.processKeyFrameKnobs(f);
        m_keyframes.processMetaKeyFrameKnobs(f);
        cn::compat::endToolbar(f);

        m_warnings->knobs(f);
        m_armapose.processSceneHolderKnobs(f);
        m_precalc.processAnalysisKnobs(f);
        cn::compat::makeTextKnob(f, nullptr, nullptr, "<b>Focal Length</b>");
        m_cameraInput.processFocalLengthModeKnobs(f);
        m_controller.processFocalLengthKnobs(f);
        cn::compat::makeTextKnob(f, nullptr, nullptr, "<b>Mask</b>");
        m_masks.process2dMaskKnobs(f);
        cn::compat::makeTextKnob(f, nullptr, nullptr, "<b>Render</b>");
        DD::Image::ModifyGeo::knobs(f);
        m_render.processRenderSetupKnobs(f, true);
        cn::compat::beginClosedGroup(f, "colors", "Colors");
        m_helpers.processColorsSetupKnobs(f);
        m_masks.processColorsSetupKnobs(f);
        m_tackmark.processColorsSetupKnobs(f);
        m_render.processColorsSetupKnobs(f);
        m_armapose.processColorsSetupKnobs(f);
        cn::compat::endGroup(f);

        // The Smoothing tab holds the controller's smoothing knobs and the helpers table; the
        // Results tab holds the camera and pose result knobs and export.
        cn::compat::makeTabKnob(f, "Smoothing");
        m_controller.processSmoothingKnobs(f);
        m_helpers.processHelpersTableTabKnobs(f);
        cn::compat::makeTabKnob(f, "Results");
        m_cameraInput.processResultKnobs(f, true);
        m_armapose.processResultKnobs(f, true);
        m_exporting.processExportKnobs(f);
    }

    int knob_changed(DD::Image::Knob* k) override {
        if (std::string(Class()) == CLASS_NAME) cn::checkForUpdates(CLASS_NAME, *this);
        // A run that stops on an error keeps the keys of the frames it solved.
        if (offerToComponents([&] { return handledByComponents(k); })) return 1;
        // Knobs no component claims go to ModifyGeo.
        return DD::Image::ModifyGeo::knob_changed(k);
    }

    // The hash follows the armapose at the output frame, so the geometry recooks whenever the pose
    // there changes.
    void append(DD::Image::Hash& hash) override { m_armapose.appendAt(frame(), hash); }
    void get_geometry_hash() override { m_armapose.getGeometryHashAt(frame()); }

    void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& list) override {
        // geometryOp() may be null when nothing usable is connected.
        node_geometry::writePosedGeometry(geometryOp(), m_armapose, frame(), scene, list);
    }
    // Left empty because geometry_engine writes the whole output.
    void modify_geometry(int, DD::Image::Scene&, DD::Image::GeometryList&) override {}

    // Linkable knobs are all the helpers component's.
    std::vector<DD::Image::LinkableKnobInfo> getLinkableKnobs(int type) const override {
        return m_helpers.getLinkableKnobs(type);
    }
    bool canCreateNewLinkableKnob(int type) const override { return m_helpers.canCreateNewLinkableKnob(type); }
    DD::Image::LinkableKnobInfo createNewLinkableKnob(int type) const override {
        return m_helpers.createNewLinkableKnob(type);
    }

    // The operator of input n set up for frame t. The plate and the mask are read at one other
    // frame through their second instances without moving the node; the geometry and the camera
    // follow the node, which moves there.
    DD::Image::Op* putInputAt(double t, int n) {
        DD::Image::OutputContext context = outputContext();
        // At the node's own frame the first instance serves directly and nothing moves.
        if (t == cn::compat::outputFrame(*this)) return input(n, 0);
        if (isSplit(n)) {
            // The node is re-evaluated only when the other frame changes: with the node at 10, a
            // first call for 12 sets m_otherFrame to 12 and calls gotoContext at frame 10; a
            // second call for 12 skips gotoContext and returns copy 1 as it stands.
            if (t != m_otherFrame) {
                m_otherFrame = t;
                gotoContext(context, true);
            }
            return input(n, 1);
        }
        // Non-split inputs have no second instance, so the node itself moves to t and stays there
        // for later callers.
        cn::compat::setContextFrame(context, t);
        gotoContext(context, true);
        return input(n, 0);
    }

    Armapose m_armapose;
    ImageInput m_imageInput;
    CameraInput m_cameraInput;
    Exporting m_exporting;
    Render2d m_render;
    KFManagment m_keyframes;
    // The pin knob's drawing counter lives in the knob the pin tool made, which the host keeps
    // beyond the node's members; the masks below may hold a guard on it until they go.
    Tackmark m_tackmark;
    MagicKey m_magicKey;
    Masks m_masks;
    PrecalcCalculation m_precalc;
    HelpersLoader m_helpers;
    // The frame that inputContext gives the second instance of the plate and the mask.
    double m_otherFrame = 0;
    // Declared last, so it is constructed after and destroyed before every other component member.
    Solidtrail m_controller;

private:
    // Only the plate and the mask have a second instance; split_input, inputContext and putInputAt
    // all rely on this test.
    static bool isSplit(int input) { return input == imageInputNumber || input == maskInputNumber; }
    double frame() const { return cn::compat::outputFrame(*this); }
    DD::Image::GeoOp* geometryOp() const {
        auto* in = dynamic_cast<DD::Image::GeoOp*>(input(geometryInputNumber));
        // The node's own output on its geometry input counts as nothing, just as a non-geometry
        // input does.
        return in != this ? in : nullptr;
    }
    // The controller is asked first and the warnings manager last; the first component that
    // handles the knob stops the chain, so a knob is never handled twice.
    bool handledByComponents(DD::Image::Knob* k) {
        if (m_controller.knob_changed(k)) return true;
        if (m_render.knob_changed(k)) return true;
        if (m_helpers.knob_changed(k)) return true;
        if (m_precalc.knob_changed(k)) return true;
        if (m_masks.knob_changed(k)) return true;
        if (m_magicKey.knob_changed(k)) return true;
        if (m_tackmark.knob_changed(k)) return true;
        if (m_cameraInput.knob_changed(k)) return true;
        if (m_armapose.knob_changed(k)) return true;
        if (m_exporting.knob_changed(k)) return true;
        return m_warnings->knobChanged(k);
    }
};

// The host's factory: each node instance gets a fresh SolidtrailNode.
DD::Image::Op* createSolidtrail(DD::Image::Node* node) { return new SolidtrailNode(node); }

// Registers the factory under CLASS_NAME with the host.
const DD::Image::Op::Description SOLIDTRAIL_DESCRIPTION(CLASS_NAME, &createSolidtrail, "Nov 13 2019 for 8.0v6");

}  // namespace

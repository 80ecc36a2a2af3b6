// The pin node: a plate, a geometry and a camera in; the geometry out, posed on the current frame
// by the pins the user drags in the viewer (rigid, or rigged with bones), optionally with an
// estimated focal length.

#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/gtc/matrix_inverse.hpp>

#include "DDImage/Format.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Knobs.h"
#include "DDImage/ModifyGeo.h"
#include "DDImage/Scene.h"
#include "DDImage/ViewerContext.h"
#include "plugin/armapose.h"
#include "plugin/armapose_adapter.h"
#include "plugin/cn/camera_input.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/update_checking.h"
#include "plugin/exporting.h"
#include "plugin/kf_managment.h"
#include "plugin/magic_key.h"
#include "plugin/node_adapters.h"
#include "plugin/node_geometry.h"
#include "plugin/posed_node.h"
#include "plugin/rg/geo_list.h"
#include "plugin/tackmark.h"
#include "plugin/ui_strings.h"

namespace {

using namespace node_adapters;

// Registered as the op's class. knobs and knob_changed compare Class() against it, so update
// checking runs only when Class() returns exactly this name.
const char* const CLASS_NAME = "Tackmark";
const char* const KEY_VALUE_STORAGE_KNOB = "_tackmark_key_value_storage";
constexpr int imageInputNumber = 0;
constexpr int geometryInputNumber = 1;
constexpr int cameraInputNumber = 2;
// Each entry's number must match its constant above, because the other members use those constants
// to reach the inputs.
const posed_node::Input INPUTS[] = {{imageInputNumber, "bg", posed_node::InputKind::Plate},
                                    {geometryInputNumber, "geo", posed_node::InputKind::Geometry},
                                    {cameraInputNumber, "cam", posed_node::InputKind::Camera}};

// The pin node has no mask input, no surface mask and no user tracks.
template <class Node>
class MagicKeyAdapter : public MagicKeyAdapterBase<Node> {
public:
    using MagicKeyAdapterBase<Node>::MagicKeyAdapterBase;
    bool load2dMaskAt(double, cv::Mat_<unsigned char>&) override { return false; }
    rg::FaceIdSet ignorableFaceIds() const override { return rg::FaceIdSet(); }
    std::vector<ot::Helper> loadHelpersAt(double) override { return {}; }
    // Returns a fixed hash, so the missing mask never changes the magic key's input hash.
    DD::Image::Hash mask2dInputHash(double) const override { return DD::Image::Hash(~0ull); }
};

class TackmarkNode : public posed_node::PosedNode<TackmarkNode, DD::Image::ModifyGeo> {
public:
    explicit TackmarkNode(DD::Image::Node* node)
        : PosedNode(node, INPUTS, KEY_VALUE_STORAGE_KNOB,
                    boost::make_shared<ImageInputAdapter<TackmarkNode>>(this, imageInputNumber)),
          m_armapose(boost::make_shared<ArmaposeAdapter<TackmarkNode>>(this, geometryInputNumber)),
          m_imageInput(boost::make_shared<ImageInputAdapter<TackmarkNode>>(this, imageInputNumber)),
          m_cameraInput(boost::make_shared<CameraInputAdapter<TackmarkNode>>(this, cameraInputNumber)),
          m_exporting(buildTrackerExportModes(), boost::make_shared<ExportingAdapter<TackmarkNode>>(this)),
          m_render(boost::make_shared<Render2dAdapter<TackmarkNode>>(this), true),
          m_keyframes(boost::make_shared<KFManagmentAdapter<TackmarkNode>>(this)),
          m_tackmark(boost::make_shared<TackmarkAdapter<TackmarkNode>>(this)),
          m_magicKey(boost::make_shared<MagicKeyAdapter<TackmarkNode>>(this)) {
        // The magic key's debug drawing runs as an extra pass of the 2D render.
        wireTransformAndCameraCallbacks(*this);
        m_render.addExtraRenderPass([this] { m_magicKey.doDebugRenderPass(); });
    }

    const char* Class() const override { return CLASS_NAME; }
    const char* node_help() const override { return ui_strings::constructTackmarkHelpString().c_str(); }
    // The plate input has two copies. inputContext gives copy 0 the output frame and copy 1
    // m_otherFrame, so two frames of the plate can be read at once.
    int split_input(int input) const override { return input == imageInputNumber ? 2 : 1; }
    void inputContext(int input, int copy, DD::Image::OutputContext& context) const override {
        context = outputContext();
        if (input == imageInputNumber && copy == 1) cn::compat::setContextFrame(context, m_otherFrame);
    }
    // Keyframe handles are built in every case. The rest are built only while the watcher is
    // active. A 3D viewer gets the base geometry handles, and a 2D viewer or a null context gets
    // the 2D render handles.
    void build_handles(DD::Image::ViewerContext* context) override {
        m_keyframes.build_handles(context);
        if (!m_watcher.isActive()) return;
        if (context && cn::compat::viewerMode(*context) != cn::compat::VIEWER_MODE_2D) {
            DD::Image::ModifyGeo::build_handles(context);
        } else {
            m_render.build_handles(context);
        }
        build_knob_handles(context);
    }

    // Calls are made in the order of the panel. Everything between beginToolbar and endToolbar
    // lands in the viewer toolbar, and the colour knobs of three components share the closed
    // Colors group.
    void knobs(DD::Image::Knob_Callback f) override {
        const bool own = std::string(Class()) == CLASS_NAME;
        if (own) cn::initUpdateChecking(f, *this, CLASS_NAME);
        storageKnob(f);
        cn::compat::beginToolbar(f, "tackmark_toolbar", cn::compat::VIEWER_TOOLBAR_POSITION);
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
        cn::compat::makeTextKnob(f, nullptr, nullptr, "<b>Results</b>");
        m_cameraInput.processFocalLengthModeKnobs(f);
        m_cameraInput.processResultKnobs(f, true);
        m_armapose.processResultKnobs(f, true);
        m_exporting.processExportKnobs(f);
        cn::compat::makeTextKnob(f, nullptr, nullptr, "<b>Render</b>");
        DD::Image::ModifyGeo::knobs(f);
        m_render.processRenderSetupKnobs(f, true);
        cn::compat::beginClosedGroup(f, "colors", "Colors");
        m_tackmark.processColorsSetupKnobs(f);
        m_render.processColorsSetupKnobs(f);
        m_armapose.processColorsSetupKnobs(f);
        cn::compat::endGroup(f);
    }

    // Components are asked in a fixed order, and the first one that returns true stops the chain.
    // Only a change that no component handles reaches the base class.
    int knob_changed(DD::Image::Knob* k) override {
        if (std::string(Class()) == CLASS_NAME) cn::checkForUpdates(CLASS_NAME, *this);
        const bool handled = offerToComponents([&] {
            return m_magicKey.knob_changed(k) || m_tackmark.knob_changed(k) || m_render.knob_changed(k) ||
                   m_cameraInput.knob_changed(k) || m_armapose.knob_changed(k) || m_exporting.knob_changed(k);
        });
        return handled ? 1 : DD::Image::ModifyGeo::knob_changed(k);
    }

    // Both the hash and the geometry hash follow the pose at the output frame, so a change of
    // frame produces a new hash.
    void append(DD::Image::Hash& hash) override { m_armapose.appendAt(frame(), hash); }
    void get_geometry_hash() override { m_armapose.getGeometryHashAt(frame()); }

    void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& list) override {
        node_geometry::writePosedGeometry(geometryOp(), m_armapose, frame(), scene, list);
    }
    // Left empty, because geometry_engine already writes the posed geometry.
    void modify_geometry(int, DD::Image::Scene&, DD::Image::GeometryList&) override {}

    // Asking for the output frame returns copy 0 directly. Asking for another frame on a non-plate
    // input moves the whole node to that frame. For the plate, m_otherFrame is set and the context
    // is re-evaluated so that copy 1 is at t. For example, at output frame 10, asking for the
    // plate at 12 returns copy 1 at 12. Asking again at 12 skips the re-evaluation.
    DD::Image::Op* putInputAt(double t, int n) {
        if (t == frame()) return input(n, 0);
        if (n != imageInputNumber) {
            DD::Image::OutputContext context = outputContext();
            cn::compat::setContextFrame(context, t);
            gotoContext(context, false);
            return input(n, 0);
        }
        if (t != m_otherFrame) {
            m_otherFrame = t;
            gotoContext(outputContext(), false);
        }
        return input(imageInputNumber, 1);
    }

    Armapose m_armapose;
    ImageInput m_imageInput;
    CameraInput m_cameraInput;
    Exporting m_exporting;
    Render2d m_render;
    KFManagment m_keyframes;
    // This is the frame of the plate's copy 1. It is read by inputContext and changed only by
    // putInputAt.
    double m_otherFrame = 0;
    Tackmark m_tackmark;
    MagicKey m_magicKey;

private:
    double frame() const { return cn::compat::outputFrame(*this); }
    DD::Image::GeoOp* geometryOp() const {
        // Any input that is not a GeoOp, or that is this node itself, yields null.
        auto* in = dynamic_cast<DD::Image::GeoOp*>(input(geometryInputNumber));
        return in != this ? in : nullptr;
    }
};

DD::Image::Op* createTackmark(DD::Image::Node* node) { return new TackmarkNode(node); }

// Registers the factory under the class name.
const DD::Image::Op::Description TACKMARK_DESCRIPTION(CLASS_NAME, &createTackmark, "Nov 13 2019 for 8.0v6");

}  // namespace

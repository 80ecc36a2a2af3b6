// The head builder: photographs or frames of a person in, pins placed on the face at a few
// keyframes, one head shape and a pose per keyframe solved from them; the head mesh of the face
// model, deformed by that shape, out as geometry.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "DDImage/Format.h"
#include "DDImage/GeoInfo.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Knobs.h"
#include "DDImage/Scene.h"
#include "DDImage/SourceGeo.h"
#include "DDImage/ViewerContext.h"
#include "geo_processing/placement.h"
#include "plugin/armapose.h"
#include "plugin/cn/camera_input.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/render/texture_handle.h"
#include "plugin/cn/update_checking.h"
#include "plugin/exporting.h"
#include "plugin/face_geo.h"
#include "plugin/kf_managment.h"
#include "plugin/mw/tm/face_tackmark.h"
#include "plugin/mw/tm/face_tackmark_i.h"
#include "plugin/mw/tm/texture_loader.h"
#include "plugin/node_adapters.h"
#include "plugin/posed_node.h"
#include "plugin/rg/geo_list.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/rigged/geo_node.h"
#include "rigged_geo/rigged/rigged_geo.h"

namespace {

using namespace node_adapters;

namespace compat = cn::compat;

const char* const CLASS_NAME = "Likener";
// The knob name under which PosedNode keeps this node's stored values.
const char* const KEY_VALUE_STORAGE_KNOB = "_likener_key_value_storage";
constexpr int textureInputNumber = 0;
constexpr int imageInputNumber = 1;
constexpr int cameraInputNumber = 2;
// Each entry pairs an input number with its label and kind. The adapters built in the constructor
// take the same numbers, so a change must be made in both places.
const posed_node::Input INPUTS[] = {{textureInputNumber, "tex", posed_node::InputKind::Texture},
                                    {imageInputNumber, "bg", posed_node::InputKind::Plate},
                                    {cameraInputNumber, "cam", posed_node::InputKind::Camera}};
// The matrix group's hash while the head is output untransformed: a constant, so that a new solved
// pose re-cooks nothing downstream that reads only the geometry.
constexpr std::uint64_t UNTRANSFORMED_MATRIX_HASH = 10823;

// The transform component's side of the node: the head geometry stands where an input would.
template <class Node>
class APSWithFaceGeo : public ArmaposeI {
public:
    explicit APSWithFaceGeo(Node* node) : m_node(node) {}
    DD::Image::Hash& hash(int group) override { return m_node->hash(group); }
    void validateInput() override {}
    // The time and index are ignored: the input hash is always the head geometry's hash.
    DD::Image::Hash inputGeometryHashAt(double, int) override { return m_node->m_faceGeo.geometryHash(); }
    void inputGeometryAt(double, rg::RiggedGeo& riggedGeo, glm::mat4& matrix) override {
        // The pose component receives the head as unrigged geometry: no bones, an identity root
        // node, and an identity input matrix.
        riggedGeo = rg::RiggedGeo(m_node->m_faceGeo.geometry(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)),
                                  std::vector<glm::mat4>(), true);
        matrix = glm::mat4(1.0f);
    }
    // Scenes are read at the node's output frame.
    double defaultSceneReadFrame() override { return compat::outputFrame(*m_node); }
    // The head geometry component has scaled the head already.
    bool inputGeoScaled() const override { return true; }

private:
    Node* m_node;
};

// A keyframe of the head builder keys the pose alone: its focal length is one for every keyframe,
// whatever the mode says.
template <class Node>
class PoseOnlyKFManagmentAdapter : public KFManagmentAdapter<Node> {
public:
    using KFManagmentAdapter<Node>::KFManagmentAdapter;
    void setKeysAt(double t, cn::Undo& undo) override {
        // Only the global transformation is keyed, so keying never touches the camera's focal
        // length.
        this->m_node->m_armapose.setGlobalTransformationKeyAt(t, undo);
    }
    // The pose keys and the pins of that keyframe.
    void removeKeysAt(double t, cn::Undo& undo) override {
        // Removing a keyframe deletes every pose key there first, and then that frame's pins, all
        // in the caller's Undo.
        this->m_node->m_armapose.removeAllKeysAt(t, undo);
        this->m_node->m_tackmark.removeKeysAt(t, undo);
    }
};

template <class Node>
class FaceGeoAdapter : public mw::tm::FaceGeoBaseI {
public:
    explicit FaceGeoAdapter(Node* node) : m_node(node) {}
    DD::Image::Op* op() override { return m_node; }
    // The scale is read from the pose component's input geometry scale.
    float scale() override { return m_node->m_armapose.inputGeoScale(); }
    void showWarning(const std::string& key, const std::string& text) override {
        m_node->warningsManager().showWarning(key, text);
    }

private:
    Node* m_node;
};

// The face pin tool's view of the head builder: one head shape for every frame.
template <class Node>
class LikenerAdapter : public FaceTackmarkAdapter<Node> {
public:
    using FaceTackmarkAdapter<Node>::FaceTackmarkAdapter;
    // The time is ignored in both directions, so setting the arguments at any frame changes the
    // shape seen at all frames.
    std::vector<double> modelArgsAt(double) override { return this->m_node->m_faceGeo.modelArgs(); }
    void setModelArgsAt(double, const std::vector<double>& args, cn::Undo& undo) override {
        this->m_node->m_faceGeo.setModelArgs(args, undo);
    }
};

class LikenerNode : public posed_node::PosedNode<LikenerNode, DD::Image::SourceGeo> {
public:
    // Each component gets an adapter holding this node. Members are built in declaration order,
    // m_armapose through m_exporting, while the node is still being constructed.
    explicit LikenerNode(DD::Image::Node* node)
        : PosedNode(node, INPUTS, KEY_VALUE_STORAGE_KNOB,
                    boost::make_shared<ImageInputAdapter<LikenerNode>>(this, imageInputNumber)),
          m_armapose(boost::make_shared<APSWithFaceGeo<LikenerNode>>(this)),
          m_imageInput(boost::make_shared<ImageInputAdapter<LikenerNode>>(this, imageInputNumber)),
          m_cameraInput(boost::make_shared<CameraInputAdapter<LikenerNode>>(this, cameraInputNumber)),
          m_textureLoader(boost::make_shared<TextureLoaderAdapter<LikenerNode>>(this, textureInputNumber)),
          m_textureHandle(boost::make_shared<TextureHandleAdapter<LikenerNode>>(this)),
          m_render(boost::make_shared<WithTextureRender2dAdapter<LikenerNode>>(this), false),
          m_keyframes(boost::make_shared<PoseOnlyKFManagmentAdapter<LikenerNode>>(this)),
          m_faceGeo(boost::make_shared<FaceGeoAdapter<LikenerNode>>(this)),
          m_tackmark(boost::make_shared<LikenerAdapter<LikenerNode>>(this)),
          m_exporting(buildLikenerExportModes(), boost::make_shared<ExportingAdapter<LikenerNode>>(this)) {
        // Callbacks are wired only once every component exists.
        wireTransformAndCameraCallbacks(*this);
    }

    const char* Class() const override { return CLASS_NAME; }
    const char* node_help() const override { return ui_strings::constructLikenerHelpString().c_str(); }
    void build_handles(DD::Image::ViewerContext* context) override {
        // The keyframe display is updated even when the watcher is inactive.
        m_keyframes.build_handles(context);
        if (!m_watcher.isActive()) return;
        // A viewer in a mode other than 2D gets SourceGeo's own 3D handles. A 2D viewer, or a null
        // context, gets the 2D render's handles.
        if (context && compat::viewerMode(*context) != compat::VIEWER_MODE_2D) {
            DD::Image::SourceGeo::build_handles(context);
        } else {
            m_render.build_handles(context);
        }
        build_knob_handles(context);
    }

    void knobs(DD::Image::Knob_Callback f) override {
        // Update checking runs only while Class() still returns CLASS_NAME.
        if (std::string(Class()) == CLASS_NAME) cn::initUpdateChecking(f, *this, CLASS_NAME);
        storageKnob(f);
        compat::beginToolbar(f, "tackmark_toolbar", compat::VIEWER_TOOLBAR_POSITION);
        m_tackmark.processCenteringKnobs(f);
        m_tackmark.processTackmarkKnobs(f);
        m_cameraInput.processFocalLengthViewKnobs(f);
        compat::setKnobFlags(f, compat::FLAG_HIDDEN | compat::FLAG_NO_RERENDER);
        DD::Image::Spacer(f, 5);
        // The keyframe storage and its toolbar are created inside the pin tool's viewer toolbar.
        m_keyframes.processKeyFrameKnobs(f);
        m_keyframes.processMetaKeyFrameKnobs(f);
        compat::endToolbar(f);
        m_warnings->knobs(f);
        m_armapose.processSceneHolderKnobs(f);
        compat::makeTextKnob(f, nullptr, "<b>Model</b>", "");
        m_tackmark.processModelKnobs(f);
        m_faceGeo.processModelKnobs(f);
        compat::makeTextKnob(f, nullptr, "<b>Camera</b>", "");
        m_cameraInput.processLKFocalLengthModeKnobs(f);
        m_cameraInput.processResultKnobs(f, true);
        compat::makeTextKnob(f, nullptr, "<b>Render</b>", "");
        // SourceGeo's own knobs are placed under the Render heading.
        DD::Image::SourceGeo::knobs(f);
        m_render.processRenderSetupKnobs(f, false);
        compat::beginClosedGroup(f, "colors", "Colors");
        m_tackmark.processColorsSetupKnobs(f);
        m_render.processColorsSetupKnobs(f);
        compat::endGroup(f);
        compat::makeTabKnob(f, "Results");
        m_armapose.processResultKnobs(f, true);
        compat::makeTextKnob(f, nullptr, "", "");
        // This toggle decides both the output matrix and the matrix hash. It is marked as
        // modifying geometry, so flipping it re-cooks the output.
        compat::makeBoolKnob(f, &m_outputTransformedGeo, "output_transformed_geo", "output transformed geometry");
        compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY);
        m_exporting.processExportKnobs(f);
    }

    int knob_changed(DD::Image::Knob* k) override {
        if (std::string(Class()) == CLASS_NAME) cn::checkForUpdates(CLASS_NAME, *this);
        // The || chain stops at the first component that claims the knob, so the order decides
        // which component sees a shared name.
        const bool handled = offerToComponents([&] {
            return m_tackmark.knob_changed(k) || m_render.knob_changed(k) || m_cameraInput.knob_changed(k) ||
                   m_armapose.knob_changed(k) || m_warnings->knobChanged(k) || m_exporting.knob_changed(k);
        });
        // Knobs that no component claims fall through to SourceGeo.
        return handled ? 1 : DD::Image::SourceGeo::knob_changed(k);
    }

    void append(DD::Image::Hash& hash) override {
        // The node's hash covers the pose at the output frame and the head shape.
        m_armapose.appendAt(frame(), hash);
        hash.append(m_faceGeo.geometryHash());
    }

    void get_geometry_hash() override {
        // The host's own part first, so that the matrix group ends as exactly the constant.
        DD::Image::SourceGeo::get_geometry_hash();
        // The pose's geometry hash is folded in after the host's own part.
        m_armapose.getGeometryHashAt(frame());
        if (!m_outputTransformedGeo) hash(compat::GROUP_MATRIX) = DD::Image::Hash(UNTRANSFORMED_MATRIX_HASH);
    }

    void create_geometry(DD::Image::Scene&, DD::Image::GeometryList& out) override {
        // The geometry is written posed at the output frame, and the host's rebuild mask limits
        // what is rewritten.
        rg::writeGeo(out, m_armapose.transformedGeoAt(frame()), static_cast<unsigned>(compat::rebuildMask(*this)));
    }

    void init_geoinfo_parms(DD::Image::GeoInfo& info) override {
        DD::Image::SourceGeo::init_geoinfo_parms(info);
        // The transform travels as the geometry's matrix, so with the toggle off the head stays at
        // the origin whatever pose was solved.
        info.matrix =
            cn::toHost(m_outputTransformedGeo ? m_armapose.globalTransformationMatAt(frame()) : glm::mat4(1.0f));
    }

    // Serves the components' requests for input n at time t.
    DD::Image::Op* putInputAt(double t, int n) { return inputMovingNodeTo(*this, t, n); }

    Armapose m_armapose;
    ImageInput m_imageInput;
    CameraInput m_cameraInput;
    mw::tm::TextureLoader m_textureLoader;
    cn::render::TextureHandle m_textureHandle;
    Render2d m_render;
    KFManagment m_keyframes;
    FaceGeo m_faceGeo;
    mw::tm::Likener m_tackmark;
    Exporting m_exporting;
    // Off by default, so the head is output untransformed.
    bool m_outputTransformedGeo = false;

private:
    // Every geometry and hash call uses the output frame, not the UI frame.
    double frame() const { return compat::outputFrame(*this); }
};

// Factory the host calls to create each new node of this class.
DD::Image::Op* createLikener(DD::Image::Node* node) { return new LikenerNode(node); }

// Registers the factory under CLASS_NAME.
const DD::Image::Op::Description LIKENER_DESCRIPTION(CLASS_NAME, &createLikener, "Nov 13 2019 for 8.0v6");

}  // namespace

// The head builder: photographs or frames of a person in, pins placed on the face at a few
// keyframes, one head shape and a pose per keyframe solved from them; the head mesh of the face
// model, deformed by that shape, out as geometry.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "DDImage/CameraOp.h"
#include "DDImage/Format.h"
#include "DDImage/GeoInfo.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Iop.h"
#include "DDImage/Knobs.h"
#include "DDImage/Scene.h"
#include "DDImage/SourceGeo.h"
#include "DDImage/ViewerContext.h"
#include "geo_processing/placement.h"
#include "plugin/armapose.h"
#include "plugin/cn/active_node_watcher.h"
#include "plugin/cn/camera_input.h"
#include "plugin/cn/convertible_to_iop_impl.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/key_value_storage_knob.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/render/texture_handle.h"
#include "plugin/cn/update_checking.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/exporting.h"
#include "plugin/face_geo.h"
#include "plugin/kf_managment.h"
#include "plugin/mw/tm/face_tackmark.h"
#include "plugin/mw/tm/face_tackmark_i.h"
#include "plugin/mw/tm/texture_loader.h"
#include "plugin/node_adapters.h"
#include "plugin/rg/geo_list.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/rigged/geo_node.h"
#include "rigged_geo/rigged/rigged_geo.h"

namespace {

using namespace node_adapters;

namespace compat = cn::compat;

const char* const CLASS_NAME = "Likener";
constexpr int textureInputNumber = 0;
constexpr int imageInputNumber = 1;
constexpr int cameraInputNumber = 2;
// The matrix group's hash while the head is output untransformed: a constant, so that a new solved
// pose re-cooks nothing downstream that reads only the geometry.
constexpr std::uint64_t UNTRANSFORMED_MATRIX_HASH = 10823;

// The format the node's components fall back to while the plate gives none.
const DD::Image::Format& noFormat() {
    static const DD::Image::Format format(1, 1);
    return format;
}

// The transform component's side of the node: the head geometry stands where an input would.
template <class Node>
class APSWithFaceGeo : public ArmaposeI {
public:
    explicit APSWithFaceGeo(Node* node) : m_node(node) {}
    DD::Image::Hash& hash(int group) override { return m_node->hash(group); }
    void validateInput() override {}
    DD::Image::Hash inputGeometryHashAt(double, int) override { return m_node->m_faceGeo.geometryHash(); }
    void inputGeometryAt(double, rg::RiggedGeo& riggedGeo, glm::mat4& matrix) override {
        riggedGeo = rg::RiggedGeo(m_node->m_faceGeo.geometry(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)),
                                  std::vector<glm::mat4>(), true);
        matrix = glm::mat4(1.0f);
    }
    double defaultSceneReadFrame() override { return compat::outputFrame(*m_node); }
    // The head geometry component has scaled the head already.
    bool inputGeoScaled() const override { return true; }

private:
    Node* m_node;
};

// The posed head with the default texture's UVs, which the viewer draws while that texture is in
// use; rebuilt only when the posed head changes.
template <class Node>
class ReplacedUvCachedGeometry {
public:
    explicit ReplacedUvCachedGeometry(Node* node) : m_node(node) {}

    const rg::Geo& replacedUvGeomteryAt(double t) {
        const DD::Image::Hash hash = m_node->m_armapose.singleGeometryHashAt(t);
        if (m_hash && *m_hash == hash) return m_geometry;
        const mw::FaceModel model = m_node->m_faceGeo.faceModel();
        const std::optional<mw::TextureInfo> info = model.defaultTextureInfo();
        const rg::Geo& posed = m_node->m_armapose.transformedGeoAt(t);
        if (!info || model.geo().meshesCount() == 0 || posed.meshesCount() == 0) return posed;
        rg::Mesh source = model.geo().mesh(0);
        // The texture's UVs are laid out like the head mesh's own; a mismatch keeps the mesh's.
        if (info->uvs.size() == source.uvsCount()) std::copy(info->uvs.begin(), info->uvs.end(), source.uvBegin());
        rg::Geo replaced;
        replaced.addMesh(geo_processing::replaceUvs(source, posed.mesh(0), info->pointBasedUvs));
        m_geometry = std::move(replaced);
        m_hash = hash;
        return m_geometry;
    }

private:
    Node* m_node;
    std::optional<DD::Image::Hash> m_hash;
    rg::Geo m_geometry;
};

template <class Node>
class WithTextureRender2dAdapter : public Render2dI {
public:
    explicit WithTextureRender2dAdapter(Node* node) : m_node(node), m_replacedUv(node) {}
    DD::Image::Node* node() const override { return m_node->node(); }
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    bool panel_visible() const override { return m_node->panel_visible(); }
    glm::mat4 globalTransformationMatAt(double t) const override {
        return m_node->m_armapose.globalTransformationMatAt(t);
    }
    DD::Image::Hash singleGeometryHashAt(double t) override {
        DD::Image::Hash hash = m_node->m_armapose.singleGeometryHashAt(t);
        hash.append(m_node->m_textureLoader.isDefaultTextureInput());
        return hash;
    }
    const rg::Geo& transformedGeoAt(double t) override {
        const rg::Geo& posed = m_node->m_armapose.transformedGeoAt(t);
        if (m_node->m_textureLoader.isDefaultTextureInput() &&
            m_node->m_faceGeo.faceModel().defaultTextureInfo().has_value() && posed.meshesCount() == 1)
            return m_replacedUv.replacedUvGeomteryAt(t);
        return posed;
    }
    // The head has no skeleton to draw.
    const rg::RiggedGeo* riggedGeo() override { return nullptr; }
    bool isNodeActive() const override { return m_node->m_watcher.isActive(); }
    const DD::Image::Format& imageFormat() const override { return m_node->imageFormat(); }
    glm::mat4 cameraViewMatAt(double t) const override { return m_node->m_cameraInput.cameraViewMatAt(t); }
    glm::mat4 cameraProjMatAt(double t) const override { return m_node->m_cameraInput.cameraProjMatAt(t); }
    glm::mat4 cameraViewProjMatAt(double t) const override { return m_node->m_cameraInput.cameraViewProjMatAt(t); }
    WarningsManager& warningsManager() override { return m_node->warningsManager(); }
    bool textureAvailable() const override { return true; }
    unsigned textureIdx() const override { return m_node->m_textureHandle.textureIdx(); }
    void loadOrUpdateTexture() override { m_node->m_textureHandle.update(); }
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_node->m_armapose.addSceneChangeCallback(callback);
    }

private:
    Node* m_node;
    ReplacedUvCachedGeometry<Node> m_replacedUv;
};

template <class Node>
class KFManagmentAdapter : public KFManagmentI {
public:
    explicit KFManagmentAdapter(Node* node) : m_node(node) {}
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    DD::Image::Knob* knob(const char* name) const override { return m_node->knob(name); }
    bool isNodeActive() const override { return m_node->m_watcher.isActive(); }
    void setCameraFocalLengthKeyAt(double t) override { m_node->m_cameraInput.setCameraFocalLengthKeyAt(t); }
    void removeCameraFocalLengthKeyAt(double t) override { m_node->m_cameraInput.removeCameraFocalLengthKeyAt(t); }
    int cameraFocalLengthMode() const override { return m_node->m_cameraInput.cameraFocalLengthMode(); }
    void setKeysAt(double t, cn::Undo& undo) override { m_node->m_armapose.setGlobalTransformationKeyAt(t, undo); }
    // The pose keys and the pins of that keyframe.
    void removeKeysAt(double t, cn::Undo& undo) override {
        m_node->m_armapose.removeAllKeysAt(t, undo);
        m_node->m_tackmark.removeKeysAt(t, undo);
    }

private:
    Node* m_node;
};

template <class Node>
class FaceGeoAdapter : public mw::tm::FaceGeoBaseI {
public:
    explicit FaceGeoAdapter(Node* node) : m_node(node) {}
    DD::Image::Op* op() override { return m_node; }
    float scale() override { return m_node->m_armapose.inputGeoScale(); }
    void showWarning(const std::string& key, const std::string& text) override {
        m_node->warningsManager().showWarning(key, text);
    }

private:
    Node* m_node;
};

template <class Node>
class LikenerAdapter : public mw::tm::FaceTackmarkI {
public:
    explicit LikenerAdapter(Node* node) : m_node(node) {}
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    DD::Image::Op* op() override { return m_node; }
    const DD::Image::Op* op() const override { return m_node; }
    std::vector<double> knobsKeyFrames() const override { return m_node->m_armapose.knobsKeyFrames(); }
    void setGlobalTransformationAt(double t, const glm::vec3& rotation, const glm::vec3& translation,
                                   cn::Undo& undo) override {
        m_node->m_armapose.setGlobalTransformationAt(t, rotation, translation, undo);
    }
    void setGlobalTransformationMatAt(double t, const glm::mat4& matrix, cn::Undo& undo) override {
        m_node->m_armapose.setGlobalTransformationMatAt(t, matrix, undo);
    }
    std::vector<Transform> allTransformationsAt(double t) override {
        return m_node->m_armapose.allTransformationsAt(t);
    }
    glm::mat4 globalTransformationMatAt(double t) const override {
        return m_node->m_armapose.globalTransformationMatAt(t);
    }
    void setBoneTransformationAt(double t, std::size_t bone, const glm::vec3& rotation, const glm::vec3& translation,
                                 cn::Undo& undo) override {
        m_node->m_armapose.setBoneTransformationAt(t, bone, rotation, translation, undo);
    }
    void loadInitialBoneTransforms(double t, cn::Undo& undo) override {
        m_node->m_armapose.loadInitialBoneTransforms(t, undo);
    }
    rg::SceneHolder& sceneHolder() override { return m_node->m_armapose.sceneHolder(); }
    const rg::Geo& transformedGeoAt(double t) override { return m_node->m_armapose.transformedGeoAt(t); }
    std::vector<bool> fixedDoF() const override { return m_node->m_armapose.fixedDoF(); }
    float cameraFocalLengthAt(double t) const override { return m_node->m_cameraInput.cameraFocalLengthAt(t); }
    float prevCameraFocalLength() const override { return m_node->m_cameraInput.prevCameraFocalLength(); }
    void setCameraFocalLength(float f) override { m_node->m_cameraInput.setCameraFocalLength(f); }
    void setCameraFocalLengthAt(double t, float f) override { m_node->m_cameraInput.setCameraFocalLengthAt(t, f); }
    void setCameraFocalLengthAt(double t, float f, cn::Undo& undo) override {
        m_node->m_cameraInput.setCameraFocalLengthAt(t, f, undo);
    }
    int cameraFocalLengthMode() const override { return m_node->m_cameraInput.cameraFocalLengthMode(); }
    glm::mat4 cameraViewMatAt(double t) const override { return m_node->m_cameraInput.cameraViewMatAt(t); }
    glm::mat4 cameraInverseViewMatAt(double t) const override {
        return m_node->m_cameraInput.cameraInverseViewMatAt(t);
    }
    glm::mat4 cameraProjMatAt(double t) const override { return m_node->m_cameraInput.cameraProjMatAt(t); }
    std::pair<glm::vec3, glm::vec3> transformedGeoBBox() override {
        const DD::Image::Box3 box = m_node->m_render.transformedGeoBBox();
        return {glm::vec3(box.min().x, box.min().y, box.min().z), glm::vec3(box.max().x, box.max().y, box.max().z)};
    }
    bool backFaceCulling() const override { return m_node->m_render.backFaceCulling(); }
    void setKeyAt(double t, cn::Undo& undo) override { m_node->m_keyframes.setKeyAt(t, undo); }
    std::vector<double> allKeyFrames() const override { return m_node->m_keyframes.allKeyFrames(); }
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_node->m_armapose.addSceneChangeCallback(callback);
    }
    const mw::ModsData& mods() override { return m_node->m_faceGeo.mods(); }
    const rg::Geo& modelGeometry() override { return m_node->m_faceGeo.modelGeometry(); }
    // One head shape for every frame.
    std::vector<double> modelArgsAt(double) override { return m_node->m_faceGeo.modelArgs(); }
    void setModelArgsAt(double, const std::vector<double>& args, cn::Undo& undo) override {
        m_node->m_faceGeo.setModelArgs(args, undo);
    }
    std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const override {
        return m_node->m_armapose.globalTransformationAt(t);
    }

private:
    Node* m_node;
};

template <class Node>
class TextureLoaderAdapter : public mw::tm::TextureLoaderI {
public:
    TextureLoaderAdapter(Node* node, int input) : m_node(node), m_input(input) {}
    DD::Image::Op* textureInput() const override { return m_node->getInput(m_input); }
    std::string getDefaultTexturePath() override {
        const std::optional<mw::TextureInfo>& info = m_node->m_faceGeo.faceModel().defaultTextureInfo();
        return info ? info->path : std::string();
    }
    bool isDefaultTextureInput() const override {
        return m_node->getInput(m_input) == m_node->default_input(m_input) &&
               m_node->m_faceGeo.faceModel().defaultTextureInfo().has_value();
    }

private:
    Node* m_node;
    int m_input;
};

template <class Node>
class TextureHandleAdapter : public cn::render::TextureHandleI {
public:
    explicit TextureHandleAdapter(Node* node) : m_node(node) {}
    cv::Mat textureImage() const override { return m_node->m_textureLoader.textureImage(); }
    DD::Image::Hash textureHash() const override { return m_node->m_textureLoader.textureHash(); }

private:
    Node* m_node;
};

class LikenerNode : public DD::Image::SourceGeo, public ConvertibleToIopImpl {
public:
    explicit LikenerNode(DD::Image::Node* node)
        : DD::Image::SourceGeo(node),
          ConvertibleToIopImpl(boost::make_shared<ImageInputAdapter<LikenerNode>>(this, imageInputNumber)),
          m_watcher(*this),
          m_warnings(WarningsManager::getWarningsManagerForNode(*this)),
          m_armapose(boost::make_shared<APSWithFaceGeo<LikenerNode>>(this)),
          m_imageInput(boost::make_shared<ImageInputAdapter<LikenerNode>>(this, imageInputNumber)),
          m_cameraInput(boost::make_shared<CameraInputAdapter<LikenerNode>>(this, cameraInputNumber)),
          m_textureLoader(boost::make_shared<TextureLoaderAdapter<LikenerNode>>(this, textureInputNumber)),
          m_textureHandle(boost::make_shared<TextureHandleAdapter<LikenerNode>>(this)),
          m_render(boost::make_shared<WithTextureRender2dAdapter<LikenerNode>>(this), false),
          m_keyframes(boost::make_shared<KFManagmentAdapter<LikenerNode>>(this)),
          m_faceGeo(boost::make_shared<FaceGeoAdapter<LikenerNode>>(this)),
          m_tackmark(boost::make_shared<LikenerAdapter<LikenerNode>>(this)),
          m_exporting(buildLikenerExportModes(), boost::make_shared<ExportingAdapter<LikenerNode>>(this)) {
        m_armapose.setScaleChangeCallback([this](float oldScale, float newScale, cn::Undo& undo) {
            m_cameraInput.onScaleChangeCallback(oldScale, newScale, undo);
            m_armapose.onScaleChangeCallback(oldScale, newScale, undo);
        });
        m_cameraInput.setCameraFocalLengthModeChangedCallback([this] {
            m_tackmark.onCameraFocalLengthModeChangedCallback();
            m_cameraInput.onCameraFocalLengthModeChangedCallback();
            m_keyframes.onCameraFocalLengthModeChangedCallback();
        });
        m_cameraInput.setCameraFocalLengthChangedCallback([this](bool includeCurrentFrame, bool useAllKeyFrames) {
            m_tackmark.onCameraFocalLengthChangedCallback(includeCurrentFrame, useAllKeyFrames);
            m_cameraInput.onCameraFocalLengthChangedCallback(includeCurrentFrame, useAllKeyFrames);
        });
    }

    const char* Class() const override { return CLASS_NAME; }
    const char* node_help() const override { return ui_strings::constructLikenerHelpString().c_str(); }
    int minimum_inputs() const override { return 3; }
    int maximum_inputs() const override { return 3; }
    const char* input_label(int input, char* buffer) const override {
        switch (input) {
            case textureInputNumber:
                return "tex";
            case imageInputNumber:
                return "bg";
            case cameraInputNumber:
                return "cam";
            default:
                return DD::Image::SourceGeo::input_label(input, buffer);
        }
    }
    bool test_input(int input, DD::Image::Op* op) const override {
        if (input == cameraInputNumber) return dynamic_cast<DD::Image::CameraOp*>(op) != nullptr;
        return dynamic_cast<DD::Image::Iop*>(op) != nullptr;
    }
    DD::Image::Op* default_input(int input) const override {
        if (input == imageInputNumber) return DD::Image::Iop::default_input(outputContext());
        if (input == cameraInputNumber) return DD::Image::CameraOp::default_camera();
        return nullptr;
    }
    int getViewableModes() const override { return 3; }
    int doAnyHandles(DD::Image::ViewerContext*) override { return 3; }

    void build_handles(DD::Image::ViewerContext* context) override {
        m_keyframes.build_handles(context);
        if (!m_watcher.isActive()) return;
        if (context && compat::viewerMode(*context) != compat::VIEWER_MODE_2D) {
            DD::Image::SourceGeo::build_handles(context);
        } else {
            m_render.build_handles(context);
        }
        build_knob_handles(context);
    }

    void knobs(DD::Image::Knob_Callback f) override {
        if (std::string(Class()) == CLASS_NAME) cn::initUpdateChecking(f, *this, CLASS_NAME);
        auto* storage = compat::makeCustomKnob<cn::KeyValueStorageKnob>(f, "_likener_key_value_storage");
        if (compat::makingKnobs(f) && storage) m_keyValueStorage = storage;
        compat::beginToolbar(f, "tackmark_toolbar", 16);
        m_tackmark.processCenteringKnobs(f);
        m_tackmark.processTackmarkKnobs(f);
        m_cameraInput.processFocalLengthViewKnobs(f);
        compat::setKnobFlags(f, compat::FLAG_HIDDEN | compat::FLAG_NO_RERENDER);
        DD::Image::Spacer(f, 5);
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
        DD::Image::SourceGeo::knobs(f);
        m_render.processRenderSetupKnobs(f, false);
        compat::beginClosedGroup(f, "colors", "Colors");
        m_tackmark.processColorsSetupKnobs(f);
        m_render.processColorsSetupKnobs(f);
        compat::endGroup(f);
        compat::makeTabKnob(f, "Results");
        m_armapose.processResultKnobs(f, true);
        compat::makeTextKnob(f, nullptr, "", "");
        compat::makeBoolKnob(f, &m_outputTransformedGeo, "output_transformed_geo", "output transformed geometry");
        compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY);
        m_exporting.processExportKnobs(f);
    }

    int knob_changed(DD::Image::Knob* k) override {
        if (std::string(Class()) == CLASS_NAME) cn::checkForUpdates(CLASS_NAME, *this);
        try {
            if (m_tackmark.knob_changed(k)) return 1;
            if (m_render.knob_changed(k)) return 1;
            if (m_cameraInput.knob_changed(k)) return 1;
            if (m_armapose.knob_changed(k)) return 1;
            if (m_warnings->knobChanged(k)) return 1;
            if (m_exporting.knob_changed(k)) return 1;
        } catch (const std::exception& e) {
            // The action's scope guards and undo group are gone by now; the user sees why it stopped.
            DD::Image::Op::message_f('!', "%s", e.what());
            return 1;
        }
        return DD::Image::SourceGeo::knob_changed(k);
    }

    void append(DD::Image::Hash& hash) override {
        m_armapose.appendAt(frame(), hash);
        hash.append(m_faceGeo.geometryHash());
    }

    void get_geometry_hash() override {
        // The host's own part first, so that the matrix group ends as exactly the constant.
        DD::Image::SourceGeo::get_geometry_hash();
        m_armapose.getGeometryHashAt(frame());
        if (!m_outputTransformedGeo) hash(compat::GROUP_MATRIX) = DD::Image::Hash(UNTRANSFORMED_MATRIX_HASH);
    }

    void create_geometry(DD::Image::Scene&, DD::Image::GeometryList& out) override {
        rg::writeGeo(out, m_armapose.transformedGeoAt(frame()), static_cast<unsigned>(compat::rebuildMask(*this)));
    }

    void init_geoinfo_parms(DD::Image::GeoInfo& info) override {
        DD::Image::SourceGeo::init_geoinfo_parms(info);
        info.matrix =
            cn::toHost(m_outputTransformedGeo ? m_armapose.globalTransformationMatAt(frame()) : glm::mat4(1.0f));
    }

    WarningsManager& warningsManager() override { return *m_warnings; }
    DD::Image::Op* getInput(int n) const { return input(n); }
    DD::Image::Op* putInputAt(double t, int n) {
        if (t != frame()) {
            DD::Image::OutputContext context = outputContext();
            compat::setContextFrame(context, t);
            gotoContext(context, true);
        }
        return input(n);
    }
    const DD::Image::Format& imageFormat() const {
        const DD::Image::Format* format = m_imageInput.imageFormat();
        return format ? *format : noFormat();
    }

    cn::ActiveNodeWatcher m_watcher;
    boost::shared_ptr<WarningsManager> m_warnings;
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
    bool m_outputTransformedGeo = false;
    cn::KeyValueStorageKnob* m_keyValueStorage = nullptr;

private:
    double frame() const { return compat::outputFrame(*this); }
};

DD::Image::Op* createLikener(DD::Image::Node* node) { return new LikenerNode(node); }

const DD::Image::Op::Description LIKENER_DESCRIPTION(CLASS_NAME, &createLikener, "Nov 13 2019 for 8.0v6");

}  // namespace

/*
 * Each adapter implements one component interface by forwarding calls to the node's members, so
 * the components see only their interfaces and the node is just a template argument. Adapters keep
 * a raw, non-owning Node pointer, plus an input number for those on an input, so the node must
 * outlive them. The one exception is ReplacedUvCachedGeometry, which also caches a rebuilt head.
 * Adapters on an input share NodeInputAdapter, which fetches the input by number and, for another
 * frame, through the node's putInputAt. The free functions give a fallback format, move a node to
 * a frame before reading an input, wire the pose and camera callbacks, and turn a component's
 * exception into a host alert.
 */
#pragma once

// The adapters through which the node components reach the node that owns them: one class template
// per component interface, over any node that holds the components as members of the usual names
// (`m_armapose`, `m_cameraInput`, `m_imageInput`, `m_render`, `m_keyframes`, `m_tackmark`, `m_watcher`;
// the head nodes also `m_faceGeo`, `m_textureLoader`, `m_textureHandle`; the tracker nodes `m_masks`,
// `m_precalc`, `m_helpers`). Only node sources include this.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <glm/glm.hpp>

#include "DDImage/Format.h"
#include "DDImage/Op.h"
#include "face_core/model/face_model.h"
#include "geo_processing/placement.h"
#include "plugin/armapose.h"
#include "plugin/cn/camera_input.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/render/texture_handle.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/exporting.h"
#include "plugin/helpers_loader.h"
#include "plugin/kf_managment.h"
#include "plugin/magic_key_i.h"
#include "plugin/masks_i.h"
#include "plugin/mw/tm/face_tackmark_i.h"
#include "plugin/mw/tm/texture_loader.h"
#include "plugin/precalc_calculation.h"
#include "plugin/solidtrail_i.h"
#include "plugin/tackmark.h"

namespace node_adapters {

// The format the node's components fall back to while the plate gives none.
inline const DD::Image::Format& noFormat() {
    // A function-local static is built once, on first use, and lives to program end, so the
    // returned reference never dangles; its size is 1 by 1.
    static const DD::Image::Format format(1, 1);
    return format;
}

// The plate's format, or the fallback while the plate gives none.
template <class Node>
const DD::Image::Format& plateFormat(const Node& node) {
    const DD::Image::Format* format = node.m_imageInput.imageFormat();
    return format ? *format : noFormat();
}

// Input n of a node without second input instances, at frame t: for another frame than its own the
// whole node moves there first.
template <class Node>
DD::Image::Op* inputMovingNodeTo(Node& node, double t, int n) {
    // Asking for the frame the node already stands at skips the context change, e.g. frame 10
    // while at 10 reads input n directly.
    if (t != cn::compat::outputFrame(node)) {
        // Only the frame of a copy of the node's own output context changes, so its other settings
        // carry over when the node moves.
        DD::Image::OutputContext context = node.outputContext();
        cn::compat::setContextFrame(context, t);
        node.gotoContext(context, true);
    }
    // Read after the move, so the input belongs to frame t.
    return node.input(n);
}

// The callbacks a posed node wires between its transform, camera, keyframes and pin tool: a scale
// change rescales the camera's distance and the transform; a focal-length mode or value change
// reaches the pin tool, the camera and the keyframes. A tracker's controller hears of a mode change
// first (`first`).
template <class Node>
void wireTransformAndCameraCallbacks(Node& node, boost::function<void()> first = {}) {
    // The lambdas hold the node by reference; they are stored in the node's own members, so they
    // do not outlive it. On a scale change the camera rescales before the transform, both into the
    // same undo.
    node.m_armapose.setScaleChangeCallback([&node](float oldScale, float newScale, cn::Undo& undo) {
        node.m_cameraInput.onScaleChangeCallback(oldScale, newScale, undo);
        node.m_armapose.onScaleChangeCallback(oldScale, newScale, undo);
    });
    // first is captured by value so it lives as long as the callback; an empty function is
    // skipped.
    node.m_cameraInput.setCameraFocalLengthModeChangedCallback([&node, first] {
        if (first) first();
        // The order is pin tool, then camera, then keyframes, after the tracker's controller when
        // first is given.
        node.m_tackmark.onCameraFocalLengthModeChangedCallback();
        node.m_cameraInput.onCameraFocalLengthModeChangedCallback();
        node.m_keyframes.onCameraFocalLengthModeChangedCallback();
    });
    // A focal-length value change reaches the pin tool and then the camera, but not the keyframes.
    node.m_cameraInput.setCameraFocalLengthChangedCallback([&node](bool includeCurrentFrame, bool useAllKeyFrames) {
        node.m_tackmark.onCameraFocalLengthChangedCallback(includeCurrentFrame, useAllKeyFrames);
        node.m_cameraInput.onCameraFocalLengthChangedCallback(includeCurrentFrame, useAllKeyFrames);
    });
}

// Runs a node's component chain for a changed knob; true when a component took the knob. An
// exception leaving a user action (a press, a track, refine or analysis run, a magic keyframe) has
// released the action's drawing guards and closed its undo group on the way out; the user sees why
// it stopped in the host's alert box, and the knob counts as handled.
template <class Chain>
bool offerToComponents(Chain&& chain) {
    try {
        // A normal finish returns the chain's own answer.
        return chain();
    } catch (const std::exception& e) {
        // The text goes through a fixed %s, so percent signs in an exception message are printed
        // and not read as format directives. Exceptions not derived from std::exception are not
        // caught here.
        DD::Image::Op::message_f('!', "%s", e.what());
        return true;
    }
}

// What every adapter on one of the node's inputs holds: the node and the input's number. The input
// asked for at a frame comes from the node's putInputAt, which moves the node there when the frame is
// not its own.
template <class Node>
class NodeInputAdapter {
public:
    // Holds the node without owning it; input is the node's input number for every lookup.
    NodeInputAdapter(Node* node, int input) : m_node(node), m_input(input) {}

protected:
    // Reads the input as the node currently stands, without any change of frame.
    DD::Image::Op* nodeInput() const { return m_node->getInput(m_input); }
    DD::Image::Op* nodeInputAt(double t) const { return m_node->putInputAt(t, m_input); }

    Node* m_node;
    int m_input;
};

// The image input component's view: the plate by input number, at the current or a given frame,
// and the node's warnings.
template <class Node>
class ImageInputAdapter : public ImageInputI, private NodeInputAdapter<Node> {
public:
    using NodeInputAdapter<Node>::NodeInputAdapter;
    DD::Image::Op* imageInput() const override { return this->nodeInput(); }
    DD::Image::Op* imageInputAt(double t) const override { return this->nodeInputAt(t); }
    WarningsManager& warningsManager() override { return this->m_node->warningsManager(); }
};

// The camera component's view: the camera input, the node's contexts and format, and the global
// transform it can read and key.
template <class Node>
class CameraInputAdapter : public CameraInputI, private NodeInputAdapter<Node> {
public:
    using NodeInputAdapter<Node>::NodeInputAdapter;
    DD::Image::Op* cameraInput() const override { return this->nodeInput(); }
    const DD::Image::OutputContext& outputContext() const override { return m_node->outputContext(); }
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    // The transform's keyframes are the armapose's knob keyframes, the same list the tracking
    // controller gets.
    std::vector<double> globalTransformationKeyFrames() const override { return m_node->m_armapose.knobsKeyFrames(); }
    void setGlobalTransformationAt(double t, const glm::vec3& rotation, const glm::vec3& translation,
                                   cn::Undo& undo) override {
        m_node->m_armapose.setGlobalTransformationAt(t, rotation, translation, undo);
    }
    std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const override {
        return m_node->m_armapose.globalTransformationAt(t);
    }
    const DD::Image::Format& imageFormat() const override { return m_node->imageFormat(); }

private:
    using NodeInputAdapter<Node>::m_node;
};

// Drawing for a node without a texture: pose and geometry come from m_armapose, matrices from
// m_cameraInput, and activity from m_watcher.
template <class Node>
class Render2dAdapter : public Render2dI {
public:
    explicit Render2dAdapter(Node* node) : m_node(node) {}
    DD::Image::Node* node() const override { return m_node->node(); }
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    bool panel_visible() const override { return m_node->panel_visible(); }
    glm::mat4 globalTransformationMatAt(double t) const override {
        return m_node->m_armapose.globalTransformationMatAt(t);
    }
    // The geometry hash is the armapose's alone; WithTextureRender2dAdapter adds the texture
    // choice to it.
    DD::Image::Hash singleGeometryHashAt(double t) override { return m_node->m_armapose.singleGeometryHashAt(t); }
    const rg::Geo& transformedGeoAt(double t) override { return m_node->m_armapose.transformedGeoAt(t); }
    // Gives the address of the rigged geometry inside the scene holder, which stays valid as long
    // as the holder keeps it.
    const rg::RiggedGeo* riggedGeo() override { return &m_node->m_armapose.sceneHolder().riggedGeo(); }
    bool isNodeActive() const override { return m_node->m_watcher.isActive(); }
    const DD::Image::Format& imageFormat() const override { return m_node->imageFormat(); }
    glm::mat4 cameraViewMatAt(double t) const override { return m_node->m_cameraInput.cameraViewMatAt(t); }
    glm::mat4 cameraProjMatAt(double t) const override { return m_node->m_cameraInput.cameraProjMatAt(t); }
    glm::mat4 cameraViewProjMatAt(double t) const override { return m_node->m_cameraInput.cameraViewProjMatAt(t); }
    WarningsManager& warningsManager() override { return m_node->warningsManager(); }
    // Without a texture there is no index to draw and nothing to load, so these three calls do
    // nothing.
    bool textureAvailable() const override { return false; }
    unsigned textureIdx() const override { return 0; }
    void loadOrUpdateTexture() override {}
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_node->m_armapose.addSceneChangeCallback(callback);
    }

protected:
    Node* m_node;
};

// The keyframe component's view: knobs by name, node activity, and the transform and focal-length
// keys it sets or removes together.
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
    // The transform is keyed at t; the focal length is keyed too only in varying focal-length
    // mode, both into the caller's undo.
    void setKeysAt(double t, cn::Undo& undo) override {
        m_node->m_armapose.setGlobalTransformationKeyAt(t, undo);
        if (cameraFocalLengthMode() == KFManagment::VARYING_FOCAL_LENGTH_MODE)
            m_node->m_cameraInput.setCameraFocalLengthKeyAt(t, undo);
    }
    void removeKeysAt(double t, cn::Undo& undo) override {
        // Removal clears every armapose key at t, the focal-length key only in varying mode, and
        // the pin tool's keys; setting keys leaves the pin tool alone.
        m_node->m_armapose.removeAllKeysAt(t, undo);
        if (cameraFocalLengthMode() == KFManagment::VARYING_FOCAL_LENGTH_MODE)
            m_node->m_cameraInput.removeCameraFocalLengthKeyAt(t, undo);
        m_node->m_tackmark.removeKeysAt(t, undo);
    }

protected:
    Node* m_node;
};

// The exporter's view: transforms, keyframes, scene holders, the camera's state, scripting and a
// yes/no dialog.
template <class Node>
class ExportingAdapter : public ExportingI {
public:
    explicit ExportingAdapter(Node* node) : m_node(node) {}
    glm::mat4 globalTransformationMatAt(double t) const override {
        return m_node->m_armapose.globalTransformationMatAt(t);
    }
    glm::mat4 cameraInverseViewMatAt(double t) const override {
        return m_node->m_cameraInput.cameraInverseViewMatAt(t);
    }
    bool isDefaultCameraOrNotConstantFL() override {
        // True for any focal-length mode other than 0, or whenever the camera is the default one.
        return m_node->m_cameraInput.cameraFocalLengthMode() != 0 || m_node->m_cameraInput.isDefaultCamera();
    }
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_node->m_armapose.addSceneChangeCallback(callback);
    }
    void runPythonScriptInNuke(const std::string& script) override {
        // A successful script_command leaves the host's script lock held, so it is released here;
        // a failed one needs no unlock.
        if (m_node->script_command(script.c_str(), true, false)) DD::Image::Op::script_unlock();
    }
    std::vector<double> knobsKeyFrames() const override { return m_node->m_armapose.knobsKeyFrames(); }
    const rg::SceneHolder& sceneHolder() override { return m_node->m_armapose.sceneHolder(); }
    const rg::SceneHolder& sceneHolderAt(double t) override { return m_node->m_armapose.sceneHolderAt(t); }
    bool showQuestionDialog(const std::string& text) override {
        // The '?' message type puts a yes/no question to the user, and the answer is returned.
        return DD::Image::Op::message_f('?', "%s", text.c_str());
    }

private:
    Node* m_node;
};

// What the pin tool and the tracking controller both ask of a node: its context and op, its pose
// through `m_armapose`, its camera, its render and its keyframes. `Interface` is the tool's view of
// the node, which declares these calls alike.
template <class Node, class Interface>
class PoseToolAdapter : public Interface {
public:
    using Transform = typename Interface::Transform;
    // Shared by the pin tool and the tracking controller; Interface must declare every call
    // overridden here.
    explicit PoseToolAdapter(Node* node) : m_node(node) {}
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    // The node itself is the op handed to the tool.
    DD::Image::Op* op() override { return m_node; }
    void setGlobalTransformationAt(double t, const glm::vec3& rotation, const glm::vec3& translation,
                                   cn::Undo& undo) override {
        m_node->m_armapose.setGlobalTransformationAt(t, rotation, translation, undo);
    }
    void setGlobalTransformationMatAt(double t, const glm::mat4& matrix, cn::Undo& undo) override {
        m_node->m_armapose.setGlobalTransformationMatAt(t, matrix, undo);
    }
    // Transform is the interface's own type, so the armapose's result must convert to it.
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
    const rg::Geo& transformedGeoAt(double t) override { return m_node->m_armapose.transformedGeoAt(t); }
    std::vector<bool> fixedDoF() const override { return m_node->m_armapose.fixedDoF(); }
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_node->m_armapose.addSceneChangeCallback(callback);
    }
    float cameraFocalLengthAt(double t) const override { return m_node->m_cameraInput.cameraFocalLengthAt(t); }
    void setCameraFocalLengthAt(double t, float focal, cn::Undo& undo) override {
        m_node->m_cameraInput.setCameraFocalLengthAt(t, focal, undo);
    }
    int cameraFocalLengthMode() const override { return m_node->m_cameraInput.cameraFocalLengthMode(); }
    glm::mat4 cameraViewMatAt(double t) const override { return m_node->m_cameraInput.cameraViewMatAt(t); }
    glm::mat4 cameraInverseViewMatAt(double t) const override {
        return m_node->m_cameraInput.cameraInverseViewMatAt(t);
    }
    glm::mat4 cameraProjMatAt(double t) const override { return m_node->m_cameraInput.cameraProjMatAt(t); }
    // Culling follows the render component's setting, so tools pick faces the same way the viewer
    // draws them.
    bool backFaceCulling() const override { return m_node->m_render.backFaceCulling(); }
    void setKeyAt(double t, cn::Undo& undo) override { m_node->m_keyframes.setKeyAt(t, undo); }
    std::vector<double> allKeyFrames() const override { return m_node->m_keyframes.allKeyFrames(); }

protected:
    Node* m_node;
};

// The pin tool's view of a node; `Interface` is TackmarkI or the face pin tool's extension of it.
template <class Node, class Interface = TackmarkI>
class TackmarkAdapter : public PoseToolAdapter<Node, Interface> {
public:
    using PoseToolAdapter<Node, Interface>::PoseToolAdapter;
    using PoseToolAdapter<Node, Interface>::op;
    using PoseToolAdapter<Node, Interface>::setCameraFocalLengthAt;
    // Declaring op and setCameraFocalLengthAt here would hide the base's overloads of those names;
    // the using declarations above keep the non-const op and the undoable setter callable.
    const DD::Image::Op* op() const override { return m_node; }
    std::vector<double> knobsKeyFrames() const override { return m_node->m_armapose.knobsKeyFrames(); }
    void loadInitialBoneTransforms(double t, cn::Undo& undo) override {
        m_node->m_armapose.loadInitialBoneTransforms(t, undo);
    }
    rg::SceneHolder& sceneHolder() override { return m_node->m_armapose.sceneHolder(); }
    float prevCameraFocalLength() const override { return m_node->m_cameraInput.prevCameraFocalLength(); }
    void setCameraFocalLength(float f) override { m_node->m_cameraInput.setCameraFocalLength(f); }
    // This overload takes no undo, unlike the base's one with the same name.
    void setCameraFocalLengthAt(double t, float f) override { m_node->m_cameraInput.setCameraFocalLengthAt(t, f); }
    std::pair<glm::vec3, glm::vec3> transformedGeoBBox() override {
        // The render's box corners are copied component by component into a min and max pair.
        const DD::Image::Box3 box = m_node->m_render.transformedGeoBBox();
        return {glm::vec3(box.min().x, box.min().y, box.min().z), glm::vec3(box.max().x, box.max().y, box.max().z)};
    }

protected:
    using PoseToolAdapter<Node, Interface>::m_node;
};

// The face pin tool's view of a head node: the head model of its head geometry `m_faceGeo`; the node
// says which arguments hold at which frame.
template <class Node>
class FaceTackmarkAdapter : public TackmarkAdapter<Node, mw::tm::FaceTackmarkI> {
public:
    using TackmarkAdapter<Node, mw::tm::FaceTackmarkI>::TackmarkAdapter;
    // Mods and model geometry come from the head geometry, m_faceGeo, not from the armapose.
    const mw::ModsData& mods() override { return this->m_node->m_faceGeo.mods(); }
    const rg::Geo& modelGeometry() override { return this->m_node->m_faceGeo.modelGeometry(); }
    std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const override {
        return this->m_node->m_armapose.globalTransformationAt(t);
    }
};

// The posed head with the default texture's UVs, which the viewer draws while that texture is in
// use; rebuilt only when the posed head changes.
template <class Node>
class ReplacedUvCachedGeometry {
public:
    explicit ReplacedUvCachedGeometry(Node* node) : m_node(node) {}

    const rg::Geo& replacedUvGeomteryAt(double t) {
        // The armapose's geometry hash for t is the cache key; an equal hash returns the stored
        // head without posing again.
        const DD::Image::Hash hash = m_node->m_armapose.singleGeometryHashAt(t);
        // m_hash is empty before the first rebuild, so the first call always builds.
        if (m_hash && *m_hash == hash) return m_geometry;
        // The posed head first: posing may bring the face model up to date.
        const rg::Geo& posed = m_node->m_armapose.transformedGeoAt(t);
        const mw::FaceModel& model = m_node->m_faceGeo.faceModel();
        const std::optional<mw::TextureInfo>& info = model.defaultTextureInfo();
        // Without a default texture, or with no meshes on either side, the posed head is returned
        // and nothing is cached, so the next call checks again.
        if (!info || model.geo().meshesCount() == 0 || posed.meshesCount() == 0) return posed;
        // UVs are written into this local mesh taken from the model's first mesh.
        rg::Mesh source = model.geo().mesh(0);
        // The texture's UVs are laid out like the head mesh's own; a mismatch keeps the mesh's.
        if (info->uvs.size() == source.uvsCount()) std::copy(info->uvs.begin(), info->uvs.end(), source.uvBegin());
        rg::Geo replaced;
        // Only mesh 0 takes part: the UV source and the posed first mesh go to replaceUvs, along
        // with the texture's pointBasedUvs flag.
        replaced.addMesh(geo_processing::replaceUvs(source, posed.mesh(0), info->pointBasedUvs));
        m_geometry = std::move(replaced);
        // The hash is stored last, once the new geometry is in place; the returned reference stays
        // valid until the next rebuild replaces m_geometry.
        m_hash = hash;
        return m_geometry;
    }

private:
    Node* m_node;
    // Empty until the first rebuild, so no hash value, zero included, can match by accident.
    std::optional<DD::Image::Hash> m_hash;
    rg::Geo m_geometry;
};

// A head node's drawing: its texture, or the face model's default texture on a single-mesh head
// with that texture's UVs.
template <class Node>
class WithTextureRender2dAdapter : public Render2dAdapter<Node> {
public:
    // The cache gets the same node, so its hash and geometry follow this adapter's node.
    explicit WithTextureRender2dAdapter(Node* node) : Render2dAdapter<Node>(node), m_replacedUv(node) {}
    // Switching between the texture input and the default texture redraws the head.
    DD::Image::Hash singleGeometryHashAt(double t) override {
        // Appending the flag gives the same pose different hashes with and without the default
        // texture.
        DD::Image::Hash hash = this->m_node->m_armapose.singleGeometryHashAt(t);
        hash.append(this->m_node->m_textureLoader.isDefaultTextureInput());
        return hash;
    }
    const rg::Geo& transformedGeoAt(double t) override {
        const rg::Geo& posed = this->m_node->m_armapose.transformedGeoAt(t);
        // Only a head of exactly one mesh gets the replaced UVs; with two meshes the posed head is
        // drawn as it is.
        if (this->m_node->m_textureLoader.isDefaultTextureInput() &&
            this->m_node->m_faceGeo.faceModel().defaultTextureInfo().has_value() && posed.meshesCount() == 1)
            return m_replacedUv.replacedUvGeomteryAt(t);
        return posed;
    }
    // The head has no skeleton to draw.
    const rg::RiggedGeo* riggedGeo() override { return nullptr; }
    // Head nodes always report a texture; its index and loading come from m_textureHandle.
    bool textureAvailable() const override { return true; }
    unsigned textureIdx() const override { return this->m_node->m_textureHandle.textureIdx(); }
    void loadOrUpdateTexture() override { this->m_node->m_textureHandle.update(); }

private:
    ReplacedUvCachedGeometry<Node> m_replacedUv;
};

// The texture loader's view: the texture input by number and the face model's default texture.
template <class Node>
class TextureLoaderAdapter : public mw::tm::TextureLoaderI, private NodeInputAdapter<Node> {
public:
    using NodeInputAdapter<Node>::NodeInputAdapter;
    DD::Image::Op* textureInput() const override { return this->nodeInput(); }
    std::string getDefaultTexturePath() override {
        const std::optional<mw::TextureInfo>& info = m_node->m_faceGeo.faceModel().defaultTextureInfo();
        // An empty string when the model has no default texture; textureImage reads this path only
        // when isDefaultTextureInput holds, which also requires one.
        return info ? info->path : std::string();
    }
    // Nothing connected (the input holds its default) and a model that has a default texture.
    bool isDefaultTextureInput() const override {
        // Both must hold: an input still at its default and a model with a default texture; either
        // alone uses the connected image.
        return this->nodeInput() == m_node->default_input(this->m_input) &&
               m_node->m_faceGeo.faceModel().defaultTextureInfo().has_value();
    }

private:
    using NodeInputAdapter<Node>::m_node;
};

// The texture handle gets pixels and hash through the node's texture loader, so a new texture
// input or a switch to the default shows in the hash.
template <class Node>
class TextureHandleAdapter : public cn::render::TextureHandleI {
public:
    explicit TextureHandleAdapter(Node* node) : m_node(node) {}
    // The float RGB image is returned as a plain cv::Mat, whose header shares the same pixel data.
    cv::Mat textureImage() const override { return m_node->m_textureLoader.textureImage(); }
    DD::Image::Hash textureHash() const override { return m_node->m_textureLoader.textureHash(); }

private:
    Node* m_node;
};

// The magic keyframe's view of a node; the node adds its masks and user tracks (load2dMaskAt,
// ignorableFaceIds, loadHelpersAt, mask2dInputHash).
template <class Node>
class MagicKeyAdapterBase : public MagicKeyI {
public:
    // The magic keyframe's view of the pose, images, camera, keyframes and hashes; derived
    // adapters add masks and user tracks.
    explicit MagicKeyAdapterBase(Node* node) : m_node(node) {}
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    DD::Image::Op* op() override { return m_node; }
    const DD::Image::Op* op() const override { return m_node; }
    void setGlobalTransformationMatAt(double t, const glm::mat4& model, cn::Undo& undo) override {
        m_node->m_armapose.setGlobalTransformationMatAt(t, model, undo);
    }
    glm::mat4 globalTransformationMatAt(double t) const override {
        return m_node->m_armapose.globalTransformationMatAt(t);
    }
    rg::SceneHolder& sceneHolder() override { return m_node->m_armapose.sceneHolder(); }
    const rg::Geo& transformedGeoAt(double t) override { return m_node->m_armapose.transformedGeoAt(t); }
    bool loadBGGrayscaleEqualizedImageAt(double t, cv::Mat_<unsigned char>& image,
                                         DD::Image::ChannelSet channels) override {
        return m_node->m_imageInput.loadBGGrayscaleEqualizedImageAt(t, image, channels);
    }
    bool loadBgRgbImageAt(double t, cv::Mat_<cv::Vec<float, 3>>& image) override {
        return m_node->m_imageInput.loadBgRgbImageAt(t, image);
    }
    glm::mat4 cameraViewMatAt(double t) const override { return m_node->m_cameraInput.cameraViewMatAt(t); }
    glm::mat4 cameraProjMatAt(double t) const override { return m_node->m_cameraInput.cameraProjMatAt(t); }
    std::pair<glm::vec3, glm::vec3> transformedGeoBBox() override {
        const DD::Image::Box3 box = m_node->m_render.transformedGeoBBox();
        return {glm::vec3(box.min().x, box.min().y, box.min().z), glm::vec3(box.max().x, box.max().y, box.max().z)};
    }
    void setKeyAt(double t, cn::Undo& undo) override { m_node->m_keyframes.setKeyAt(t, undo); }
    std::vector<double> allKeyFrames() const override { return m_node->m_keyframes.allKeyFrames(); }
    DD::Image::Hash imageInputHash(double t) const override { return m_node->m_imageInput.hashAt(t); }
    DD::Image::Hash singleGeometryHashAt(double t) const override { return m_node->m_armapose.singleGeometryHashAt(t); }
    const DD::Image::Format& imageFormat() const override { return m_node->imageFormat(); }
    // Cache entries are tagged with the host node as their owner.
    cn::caching::OwnerId ownerId() const override { return cn::caching::OwnerId(m_node->node()); }
    void showWarningMessage(const std::string& text) override { DD::Image::Op::message_f('!', "%s", text.c_str()); }
    // Forwards to the node's store, the same one SolidtrailAdapterBase reaches, keyed by the
    // string given.
    boost::any& getStored(const std::string& key, const boost::function0<boost::any>& factory) override {
        return m_node->getStored(key, factory);
    }

protected:
    Node* m_node;
};

// The masks component's view: the mask input at the current or a given frame, and the node's
// context, pose, background alpha and warnings.
template <class Node>
class MasksAdapter : public MasksI, private NodeInputAdapter<Node> {
public:
    using NodeInputAdapter<Node>::NodeInputAdapter;
    DD::Image::Op* maskInput() const override { return this->nodeInput(); }
    DD::Image::Op* maskInputAt(double t) const override { return this->nodeInputAt(t); }
    const DD::Image::OutputContext& outputContext() const override { return m_node->outputContext(); }
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    // Lets the masks component move the whole node to another context, as inputMovingNodeTo does.
    void gotoContext(const DD::Image::OutputContext& context, bool update) override {
        m_node->gotoContext(context, update);
    }
    int display3d() const override { return m_node->display3d(); }
    glm::mat4 globalTransformationMatAt(double t) const override {
        return m_node->m_armapose.globalTransformationMatAt(t);
    }
    DD::Image::Hash singleGeometryHashAt(double t) override { return m_node->m_armapose.singleGeometryHashAt(t); }
    rg::SceneHolder& sceneHolder() override { return m_node->m_armapose.sceneHolder(); }
    const rg::Geo& transformedGeoAt(double t) override { return m_node->m_armapose.transformedGeoAt(t); }
    bool loadBGAlpfa(cv::Mat_<float>& alpha) override { return m_node->m_imageInput.loadBGAlpfa(alpha); }
    bool loadBGAlpfaAt(double t, cv::Mat_<float>& alpha) override {
        return m_node->m_imageInput.loadBGAlpfaAt(t, alpha);
    }
    DD::Image::Hash bgHashAt(double t) const override { return m_node->m_imageInput.hashAt(t); }
    glm::mat4 cameraViewMatAt(double t) const override { return m_node->m_cameraInput.cameraViewMatAt(t); }
    glm::mat4 cameraProjMatAt(double t) const override { return m_node->m_cameraInput.cameraProjMatAt(t); }
    void renderInputGeo() override { m_node->m_render.renderInputGeo(); }
    bool backFaceCulling() const override { return m_node->m_render.backFaceCulling(); }
    cn::DrawingDisabler disablePinsDrawing() override { return m_node->m_tackmark.disablePinsDrawing(); }
    // Returned by value here, unlike the reference the other adapters return.
    DD::Image::Format imageFormat() const override { return m_node->imageFormat(); }
    // Per-frame format with the same fallback as plateFormat when the input gives none.
    DD::Image::Format imageFormatAt(double t) const override {
        const DD::Image::Format* format = m_node->m_imageInput.imageFormatAt(t);
        return format ? *format : noFormat();
    }
    void showWarning(const std::string& key, const std::string& text, unsigned long timeoutSeconds) override {
        // The caller's timeout passes through; the final argument is always false.
        m_node->warningsManager().showWarning(key, text, timeoutSeconds, false);
    }
    void hideWarning(const std::string& key) override { m_node->warningsManager().hideWarning(key); }

private:
    using NodeInputAdapter<Node>::m_node;
};

// The precalculation's view: the plate's input number, knobs, the equalized gray image and the
// drawing disablers.
template <class Node>
class PrecalcCalculationAdapter : public PrecalcCalculationI, private NodeInputAdapter<Node> {
public:
    using NodeInputAdapter<Node>::NodeInputAdapter;
    const DD::Image::Format& imageFormat() const override { return m_node->imageFormat(); }
    // The input number given at construction, not the op behind it.
    int imageInputNumber() const override { return this->m_input; }
    DD::Image::Op* op() override { return m_node; }
    DD::Image::Knob* knob(const char* name) const override { return m_node->knob(name); }
    bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, DD::Image::ChannelSet channels) override {
        return m_node->m_imageInput.loadBGGrayscaleEqualizedImage(image, channels);
    }
    // Each disabler comes from the component whose drawing it stops: wireframe from render, pins
    // from the pin tool, 3d mask from masks.
    cn::DrawingDisabler disableWireframeDrawing() override { return m_node->m_render.disableWireframeDrawing(); }
    cn::DrawingDisabler disablePinsDrawing() override { return m_node->m_tackmark.disablePinsDrawing(); }
    cn::DrawingDisabler disable3dMaskDrawing() override { return m_node->m_masks.disable3dMaskDrawing(); }

private:
    using NodeInputAdapter<Node>::m_node;
};

// The user-track loader's view: node, panel, knobs, pose, camera matrices, keyframes and warnings.
template <class Node>
class HelpersLoaderAdapter : public HelpersLoaderI {
public:
    explicit HelpersLoaderAdapter(Node* node) : m_node(node) {}
    DD::Image::Op* op() override { return m_node; }
    DD::Image::Node* node() const override { return m_node->node(); }
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
    bool panel_visible() const override { return m_node->panel_visible(); }
    DD::Image::Knob* knob(const char* name) const override { return m_node->knob(name); }
    glm::mat4 globalTransformationMatAt(double t) const override {
        return m_node->m_armapose.globalTransformationMatAt(t);
    }
    const rg::Geo& transformedGeoAt(double t) override { return m_node->m_armapose.transformedGeoAt(t); }
    glm::mat4 cameraViewMatAt(double t) const override { return m_node->m_cameraInput.cameraViewMatAt(t); }
    glm::mat4 cameraProjMatAt(double t) const override { return m_node->m_cameraInput.cameraProjMatAt(t); }
    glm::mat4 cameraViewProjMatAt(double t) const override { return m_node->m_cameraInput.cameraViewProjMatAt(t); }
    std::vector<double> allKeyFrames() const override { return m_node->m_keyframes.allKeyFrames(); }
    void showWarning(const std::string& key, const std::string& text) override {
        // Helper warnings are always shown with a timeout of 0.
        m_node->warningsManager().showWarning(key, text, 0, false);
    }
    void hideWarning(const std::string& key) override { m_node->warningsManager().hideWarning(key); }
    // Modal warnings go to the host's alert box instead of the warnings manager.
    void showModalWarning(const std::string& text) override { DD::Image::Op::message_f('!', "%s", text.c_str()); }

private:
    Node* m_node;
};

// The tracking controller's view of a tracker node; each node adds its results, its head model (or
// none) and its edge data (or none).
template <class Node>
class SolidtrailAdapterBase : public PoseToolAdapter<Node, SolidtrailI> {
public:
    using typename PoseToolAdapter<Node, SolidtrailI>::Transform;
    using PoseToolAdapter<Node, SolidtrailI>::PoseToolAdapter;
    // The tracking controller's view, adding to the shared pose calls: context moves, keys, bone
    // matrices, masks, analysis data, helpers and the stored-value cache.
    void gotoContext(const DD::Image::OutputContext& context, bool update) override {
        m_node->gotoContext(context, update);
    }
    DD::Image::Knob* knob(const char* name) const override { return m_node->knob(name); }
    bool isGlobalTransformationKeyAt(double t) const override {
        return m_node->m_armapose.isGlobalTransformationKeyAt(t);
    }
    // The same armapose keyframe list the camera adapter gives for the global transform.
    std::vector<double> globalTransformationKeyFrames() const override { return m_node->m_armapose.knobsKeyFrames(); }
    Transform globalTransformationAt(double t) const override { return m_node->m_armapose.globalTransformationAt(t); }
    void setBoneTransformationMatAt(double t, std::size_t bone, const glm::mat4& matrix, cn::Undo& undo) override {
        m_node->m_armapose.setBoneTransformationMatAt(t, bone, matrix, undo);
    }
    glm::mat4 boneTransformationMatAt(double t, std::size_t bone) const override {
        return m_node->m_armapose.boneTransformationMatAt(t, bone);
    }
    const rg::SceneHolder& sceneHolder() override { return m_node->m_armapose.sceneHolder(); }
    const DD::Image::Format& imageFormat() const override { return m_node->imageFormat(); }
    bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, DD::Image::ChannelSet channels) override {
        return m_node->m_imageInput.loadBGGrayscaleEqualizedImage(image, channels);
    }
    bool loadBgRgbImageAt(double t, cv::Mat_<cv::Vec3f>& image) override {
        return m_node->m_imageInput.loadBgRgbImageAt(t, image);
    }
    glm::mat4 cameraViewProjMatAt(double t) const override { return m_node->m_cameraInput.cameraViewProjMatAt(t); }
    // The box is passed on as it is, unlike the pin tool's min and max pair.
    DD::Image::Box3 transformedGeoBBox() override { return m_node->m_render.transformedGeoBBox(); }
    cn::DrawingDisabler disableWireframeDrawing() override { return m_node->m_render.disableWireframeDrawing(); }
    bool isKeyAt(double t) const override { return m_node->m_keyframes.isKeyAt(t); }
    void removeKeyAt(double t, cn::Undo& undo) override { m_node->m_keyframes.removeKeyAt(t, undo); }
    cn::DrawingDisabler disablePinsDrawing() override { return m_node->m_tackmark.disablePinsDrawing(); }
    cn::DrawingDisabler disable3dMaskDrawing() override { return m_node->m_masks.disable3dMaskDrawing(); }
    bool load2dMask(cv::Mat_<float>& mask, bool& inverted, double t) override {
        return m_node->m_masks.load2dMask(mask, inverted, t);
    }
    const rg::FaceIdSet& getIgnorableFaceIds() const override { return m_node->m_masks.getIgnorableFaceIds(); }
    std::string getAnalysisFilename() const override { return m_node->m_precalc.getAnalysisFilename(); }
    ot::precalc::Info getPrecalcInfo() const override { return m_node->m_precalc.getPrecalcInfo(); }
    cn::DrawingDisabler disableHelpersDrawing() override { return m_node->m_helpers.disableHelpersDrawing(); }
    std::vector<ot::Helper> calcHelperPointPairs(double t, double next) override {
        // The pairs for the step from frame t to frame next come from the helpers loader.
        return m_node->m_helpers.loadHelpersAtNextFrame(t, next);
    }
    WarningsManager& warningsManager() override { return m_node->warningsManager(); }
    boost::any& getStored(const std::string& key, const boost::function<boost::any()>& factory) override {
        return m_node->getStored(key, factory);
    }

protected:
    using PoseToolAdapter<Node, SolidtrailI>::m_node;
};

}  // namespace node_adapters

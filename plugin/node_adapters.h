#pragma once

// The adapters through which the node components reach the node that owns them: one class template
// per component interface, over any node that holds the components as members of the usual names
// (`m_armapose`, `m_cameraInput`, `m_imageInput`, `m_render`, `m_keyframes`, `m_tackmark`, `m_watcher`).
// Only node sources include this.

#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <glm/glm.hpp>

#include "DDImage/Format.h"
#include "DDImage/Op.h"
#include "plugin/armapose.h"
#include "plugin/cn/camera_input.h"
#include "plugin/cn/image_input.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/exporting.h"
#include "plugin/kf_managment.h"
#include "plugin/magic_key_i.h"
#include "plugin/tackmark.h"

namespace node_adapters {

template <class Node>
class ImageInputAdapter : public ImageInputI {
public:
    ImageInputAdapter(Node* node, int input) : m_node(node), m_input(input) {}
    DD::Image::Op* imageInput() const override { return m_node->getInput(m_input); }
    DD::Image::Op* imageInputAt(double t) const override { return m_node->putInputAt(t, m_input); }
    WarningsManager& warningsManager() override { return m_node->warningsManager(); }

private:
    Node* m_node;
    int m_input;
};

template <class Node>
class CameraInputAdapter : public CameraInputI {
public:
    CameraInputAdapter(Node* node, int input) : m_node(node), m_input(input) {}
    DD::Image::Op* cameraInput() const override { return m_node->getInput(m_input); }
    const DD::Image::OutputContext& outputContext() const override { return m_node->outputContext(); }
    const DD::Image::OutputContext& uiContext() const override { return m_node->uiContext(); }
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
    Node* m_node;
    int m_input;
};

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
    DD::Image::Hash singleGeometryHashAt(double t) override { return m_node->m_armapose.singleGeometryHashAt(t); }
    const rg::Geo& transformedGeoAt(double t) override { return m_node->m_armapose.transformedGeoAt(t); }
    const rg::RiggedGeo* riggedGeo() override { return &m_node->m_armapose.sceneHolder().riggedGeo(); }
    bool isNodeActive() const override { return m_node->m_watcher.isActive(); }
    const DD::Image::Format& imageFormat() const override { return m_node->imageFormat(); }
    glm::mat4 cameraViewMatAt(double t) const override { return m_node->m_cameraInput.cameraViewMatAt(t); }
    glm::mat4 cameraProjMatAt(double t) const override { return m_node->m_cameraInput.cameraProjMatAt(t); }
    glm::mat4 cameraViewProjMatAt(double t) const override { return m_node->m_cameraInput.cameraViewProjMatAt(t); }
    WarningsManager& warningsManager() override { return m_node->warningsManager(); }
    bool textureAvailable() const override { return false; }
    unsigned textureIdx() const override { return 0; }
    void loadOrUpdateTexture() override {}
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_node->m_armapose.addSceneChangeCallback(callback);
    }

private:
    Node* m_node;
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
    void setKeysAt(double t, cn::Undo& undo) override {
        m_node->m_armapose.setGlobalTransformationKeyAt(t, undo);
        if (cameraFocalLengthMode() == KFManagment::VARYING_FOCAL_LENGTH_MODE)
            m_node->m_cameraInput.setCameraFocalLengthKeyAt(t, undo);
    }
    void removeKeysAt(double t, cn::Undo& undo) override {
        m_node->m_armapose.removeAllKeysAt(t, undo);
        if (cameraFocalLengthMode() == KFManagment::VARYING_FOCAL_LENGTH_MODE)
            m_node->m_cameraInput.removeCameraFocalLengthKeyAt(t, undo);
        m_node->m_tackmark.removeKeysAt(t, undo);
    }

private:
    Node* m_node;
};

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
        return m_node->m_cameraInput.cameraFocalLengthMode() != 0 || m_node->m_cameraInput.isDefaultCamera();
    }
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override {
        m_node->m_armapose.addSceneChangeCallback(callback);
    }
    void runPythonScriptInNuke(const std::string& script) override {
        if (m_node->script_command(script.c_str(), true, false)) DD::Image::Op::script_unlock();
    }
    std::vector<double> knobsKeyFrames() const override { return m_node->m_armapose.knobsKeyFrames(); }
    const rg::SceneHolder& sceneHolder() override { return m_node->m_armapose.sceneHolder(); }
    const rg::SceneHolder& sceneHolderAt(double t) override { return m_node->m_armapose.sceneHolderAt(t); }
    bool showQuestionDialog(const std::string& text) override {
        return DD::Image::Op::message_f('?', "%s", text.c_str());
    }

private:
    Node* m_node;
};

template <class Node>
class TackmarkAdapter : public TackmarkI {
public:
    explicit TackmarkAdapter(Node* node) : m_node(node) {}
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

private:
    Node* m_node;
};

// The magic keyframe's view of a node; the node adds its masks and user tracks (load2dMaskAt,
// ignorableFaceIds, loadHelpersAt, mask2dInputHash).
template <class Node>
class MagicKeyAdapterBase : public MagicKeyI {
public:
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
    cn::caching::OwnerId ownerId() const override { return cn::caching::OwnerId(m_node->node()); }
    void showWarningMessage(const std::string& text) override { DD::Image::Op::message_f('!', "%s", text.c_str()); }
    boost::any& getStored(const std::string& key, const boost::function0<boost::any>& factory) override {
        return m_node->getStored(key, factory);
    }

protected:
    Node* m_node;
};

}  // namespace node_adapters

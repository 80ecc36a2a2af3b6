#pragma once

#include <boost/function.hpp>
#include <glm/mat4x4.hpp>

#include "DDImage/Hash.h"

namespace DD {
namespace Image {
class Node;
class OutputContext;
class Format;
}  // namespace Image
}  // namespace DD

namespace rg {
class Geo;
class RiggedGeo;
class SceneHolder;
}  // namespace rg

class WarningsManager;

// What the viewer component needs of its node; t is a host frame.
class Render2dI {
public:
    virtual ~Render2dI() = default;

    virtual DD::Image::Node* node() const = 0;
    // Its frame is the current frame.
    virtual const DD::Image::OutputContext& uiContext() const = 0;
    virtual bool panel_visible() const = 0;
    // The node's global (object) transform.
    virtual glm::mat4 globalTransformationMatAt(double t) const = 0;
    // Changes whenever the geometry at t changes.
    virtual DD::Image::Hash singleGeometryHashAt(double t) = 0;
    // The posed geometry at t in object space, without the global transform.
    virtual const rg::Geo& transformedGeoAt(double t) = 0;
    // The rigged geometry whose bones colour the wireframe, or null.
    virtual const rg::RiggedGeo* riggedGeo() = 0;
    virtual bool isNodeActive() const = 0;
    virtual const DD::Image::Format& imageFormat() const = 0;
    virtual glm::mat4 cameraViewMatAt(double t) const = 0;
    // Camera space to image pixels.
    virtual glm::mat4 cameraProjMatAt(double t) const = 0;
    virtual glm::mat4 cameraViewProjMatAt(double t) const = 0;
    virtual WarningsManager& warningsManager() = 0;
    virtual bool textureAvailable() const = 0;
    // The GL texture name to bind; 0 without a texture.
    virtual unsigned textureIdx() const = 0;
    virtual void loadOrUpdateTexture() = 0;
    // The node calls back with its scene holder whenever the rigged scene is (re)loaded. Called while
    // the component is being built, so what it touches must already exist.
    virtual void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) = 0;
};

#pragma once

#include <string>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "DDImage/Format.h"
#include "DDImage/Hash.h"
#include "DDImage/OutputContext.h"
#include "utils/drawing_disabler.h"

namespace DD {
namespace Image {
class Op;
}  // namespace Image
}  // namespace DD

namespace rg {
class Geo;
class SceneHolder;
}  // namespace rg

// What the masks component and its surface mask knob need of a tracker node.
class MasksI {
public:
    virtual ~MasksI() = default;

    // The operator on the mask input at the node's context, and set up for frame t.
    virtual DD::Image::Op* maskInput() const = 0;
    virtual DD::Image::Op* maskInputAt(double t) const = 0;
    virtual const DD::Image::OutputContext& outputContext() const = 0;
    // Its frame is the current time.
    virtual const DD::Image::OutputContext& uiContext() const = 0;
    virtual void gotoContext(const DD::Image::OutputContext& context, bool update) = 0;
    // 0: the node draws nothing in a 3D viewer.
    virtual int display3d() const = 0;
    virtual glm::mat4 globalTransformationMatAt(double t) const = 0;
    virtual DD::Image::Hash singleGeometryHashAt(double t) = 0;
    // Empty when no geometry is loaded.
    virtual rg::SceneHolder& sceneHolder() = 0;
    // Posed, without the global transform.
    virtual const rg::Geo& transformedGeoAt(double t) = 0;
    // False when the host aborted.
    virtual bool loadBGAlpfa(cv::Mat_<float>& alpha) = 0;
    virtual bool loadBGAlpfaAt(double t, cv::Mat_<float>& alpha) = 0;
    virtual DD::Image::Hash bgHashAt(double t) const = 0;
    virtual glm::mat4 cameraViewMatAt(double t) const = 0;
    // To image pixels.
    virtual glm::mat4 cameraProjMatAt(double t) const = 0;
    // The posed geometry of the current time without the global transform, in the current GL state.
    virtual void renderInputGeo() = 0;
    virtual bool backFaceCulling() const = 0;
    // A guard under which the pin knob draws nothing and takes no events. The masks component holds
    // it while the brush is on and releases it when destroyed, so the node keeps the guarded counter
    // alive at least as long as its masks component.
    virtual cn::DrawingDisabler disablePinsDrawing() = 0;
    virtual DD::Image::Format imageFormat() const = 0;
    virtual DD::Image::Format imageFormatAt(double t) const = 0;
    virtual void showWarning(const std::string& key, const std::string& text, unsigned long timeoutSeconds) = 0;
    virtual void hideWarning(const std::string& key) = 0;
};

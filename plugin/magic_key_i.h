#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "DDImage/ChannelSet.h"
#include "DDImage/Hash.h"
#include "plugin/cn/lru_cache.h"
#include "tracking/executor_client.h"

namespace DD {
namespace Image {
class Format;
class Op;
class OutputContext;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}

namespace rg {
class Geo;
class FaceIdSet;
class SceneHolder;
}  // namespace rg

// What the magic keyframe needs of its node. A node implements it with a thin adapter that forwards
// to its other components. Frames t are host frames. A node without a 2D mask, user tracks or a
// surface mask answers false, an empty list, an empty set and an all-ones hash (load2dMaskAt,
// loadHelpersAt, ignorableFaceIds, mask2dInputHash).
class MagicKeyI {
public:
    virtual ~MagicKeyI() = default;

    // Its frame is the current frame.
    virtual const DD::Image::OutputContext& uiContext() const = 0;
    // Progress, cancel and messages of a press go through it.
    virtual DD::Image::Op* op() = 0;
    virtual const DD::Image::Op* op() const = 0;
    // Keys the global transformation at t inside the group.
    virtual void setGlobalTransformationMatAt(double t, const glm::mat4& model, cn::Undo& undo) = 0;
    virtual glm::mat4 globalTransformationMatAt(double t) const = 0;
    // empty() without geometry; getBonesCount() of a rigged one.
    virtual rg::SceneHolder& sceneHolder() = 0;
    // The geometry at t with its bone poses, before the global transformation.
    virtual const rg::Geo& transformedGeoAt(double t) = 0;
    virtual bool loadBGGrayscaleEqualizedImageAt(double t, cv::Mat_<unsigned char>& image,
                                                 DD::Image::ChannelSet channels) = 0;
    // Float RGB, the host's row order; false when the image cannot be loaded.
    virtual bool loadBgRgbImageAt(double t, cv::Mat_<cv::Vec<float, 3> >& image) = 0;
    virtual glm::mat4 cameraViewMatAt(double t) const = 0;
    // Camera space to image pixels.
    virtual glm::mat4 cameraProjMatAt(double t) const = 0;
    // Minimum and maximum corner of the geometry before the global transformation.
    virtual std::pair<glm::vec3, glm::vec3> transformedGeoBBox() = 0;
    // Makes t a keyframe inside the group.
    virtual void setKeyAt(double t, cn::Undo& undo) = 0;
    // Ascending.
    virtual std::vector<double> allKeyFrames() const = 0;
    // The 2D mask of pixels to ignore at t (non-zero ignored); false when the node has none.
    virtual bool load2dMaskAt(double t, cv::Mat_<unsigned char>& mask) = 0;
    virtual rg::FaceIdSet ignorableFaceIds() const = 0;
    // User tracks at t.
    virtual std::vector<ot::Helper> loadHelpersAt(double t) = 0;
    // Changes whenever the bg image at t changes.
    virtual DD::Image::Hash imageInputHash(double t) const = 0;
    // Changes whenever the 2D mask at t changes; all bits set without a mask.
    virtual DD::Image::Hash mask2dInputHash(double t) const = 0;
    // Changes whenever the geometry at t changes.
    virtual DD::Image::Hash singleGeometryHashAt(double t) const = 0;
    // Its box is the image box.
    virtual const DD::Image::Format& imageFormat() const = 0;
    // The host node, shared by all of the node's operators.
    virtual cn::caching::OwnerId ownerId() const = 0;
    // The host's alert box, text verbatim.
    virtual void showWarningMessage(const std::string& text) = 0;
    // The node's in-memory key-value store; a missing key gets factory()'s value first.
    virtual boost::any& getStored(const std::string& key, const boost::function0<boost::any>& factory) = 0;
};

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "DDImage/Box3.h"
#include "DDImage/ChannelSet.h"
#include "precalc/feature_info.h"
#include "rigged_geo/geo.h"
#include "tracking/executor_client.h"
#include "utils/drawing_disabler.h"

namespace DD {
namespace Image {
class Op;
class Knob;
class Format;
class OutputContext;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}
namespace rg {
class SceneHolder;
}
namespace mw::solver {
class SolverFaceModelI;
}
namespace edges {
namespace detail {
struct Mesh;
}
struct KeyFrameData;
}  // namespace edges

class WarningsManager;

// What a tracker node gives its tracking controller. Frame times are doubles; the frames the engine
// solves are whole numbers. Transforms are (Euler angles in radians, translation).
class SolidtrailI {
public:
    using Transform = std::pair<glm::vec3, glm::vec3>;
    using SceneChangeCallback = boost::function<void(const rg::SceneHolder&)>;

    virtual ~SolidtrailI() = default;

    virtual DD::Image::Op* op() = 0;
    virtual const DD::Image::OutputContext& uiContext() const = 0;
    virtual void gotoContext(const DD::Image::OutputContext& context, bool update) = 0;
    virtual DD::Image::Knob* knob(const char* name) const = 0;
    virtual bool isGlobalTransformationKeyAt(double t) const = 0;
    // Every time keyed on the global transform, ascending.
    virtual std::vector<double> globalTransformationKeyFrames() const = 0;
    virtual void setGlobalTransformationAt(double t, const glm::vec3& rotation, const glm::vec3& translation,
                                           cn::Undo& undo) = 0;
    virtual void setGlobalTransformationMatAt(double t, const glm::mat4& matrix, cn::Undo& undo) = 0;
    virtual Transform globalTransformationAt(double t) const = 0;
    // The global transform first, then one per bone.
    virtual std::vector<Transform> allTransformationsAt(double t) = 0;
    virtual glm::mat4 globalTransformationMatAt(double t) const = 0;
    virtual void setBoneTransformationAt(double t, std::size_t bone, const glm::vec3& rotation,
                                         const glm::vec3& translation, cn::Undo& undo) = 0;
    virtual void setBoneTransformationMatAt(double t, std::size_t bone, const glm::mat4& matrix, cn::Undo& undo) = 0;
    virtual glm::mat4 boneTransformationMatAt(double t, std::size_t bone) const = 0;
    virtual const rg::SceneHolder& sceneHolder() = 0;
    // Posed by the bone transforms of t, in model space.
    virtual const rg::Geo& transformedGeoAt(double t) = 0;
    virtual std::vector<bool> fixedDoF() const = 0;
    virtual const DD::Image::Format& imageFormat() const = 0;
    virtual bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, DD::Image::ChannelSet channels) = 0;
    virtual bool loadBgRgbImageAt(double t, cv::Mat_<cv::Vec3f>& image) = 0;
    // Pixels.
    virtual float cameraFocalLengthAt(double t) const = 0;
    virtual void setCameraFocalLengthAt(double t, float focal, cn::Undo& undo) = 0;
    // 0 from the camera, 1 custom constant, 2 custom varying.
    virtual int cameraFocalLengthMode() const = 0;
    virtual glm::mat4 cameraViewMatAt(double t) const = 0;
    virtual glm::mat4 cameraInverseViewMatAt(double t) const = 0;
    // Onto image pixels; element [0][0] is the focal length in pixels.
    virtual glm::mat4 cameraProjMatAt(double t) const = 0;
    virtual glm::mat4 cameraViewProjMatAt(double t) const = 0;
    virtual DD::Image::Box3 transformedGeoBBox() = 0;
    virtual cn::DrawingDisabler disableWireframeDrawing() = 0;
    virtual bool backFaceCulling() const = 0;
    virtual bool isKeyAt(double t) const = 0;
    // Removes keyframe t with the node's result keys there.
    virtual void removeKeyAt(double t, cn::Undo& undo) = 0;
    virtual void setKeyAt(double t, cn::Undo& undo) = 0;
    // Ascending.
    virtual std::vector<double> allKeyFrames() const = 0;
    virtual cn::DrawingDisabler disablePinsDrawing() = 0;
    virtual cn::DrawingDisabler disable3dMaskDrawing() = 0;
    virtual bool load2dMask(cv::Mat_<float>& mask, bool& inverted, double t) = 0;
    virtual const rg::FaceIdSet& getIgnorableFaceIds() const = 0;
    virtual std::string getAnalysisFilename() const = 0;
    // Reads the analysis file's header anew; throws when the file cannot be read.
    virtual ot::precalc::Info getPrecalcInfo() const = 0;
    virtual cn::DrawingDisabler disableHelpersDrawing() = 0;
    // The user tracks for solving the step from t to next.
    virtual std::vector<ot::Helper> calcHelperPointPairs(double t, double next) = 0;
    virtual WarningsManager& warningsManager() = 0;
    // The transform, bone, focal-length and expression keys at t.
    virtual void removeResultKeysAt(double t, cn::Undo& undo) = 0;
    virtual bool faceTracking() const = 0;
    virtual std::vector<double> faceModelArgsAt(double t) const = 0;
    virtual void setFaceModelArgsAt(double t, const std::vector<double>& args, cn::Undo& undo) = 0;
    virtual std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() const = 0;
    // The node's value under key, made by factory on first request.
    virtual boost::any& getStored(const std::string& key, const boost::function<boost::any()>& factory) = 0;
    virtual void addSceneChangeCallback(const SceneChangeCallback& callback) = 0;
    virtual boost::shared_ptr<edges::detail::Mesh> loadEdjustingMesh() = 0;
    virtual boost::shared_ptr<const edges::KeyFrameData> loadEdjustingKeyFrameDataAt(double frame) = 0;
};

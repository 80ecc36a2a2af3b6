#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "zantrope_cpp/api.h"
#include "zantrope_cpp/geo.h"
#include "zantrope_cpp/pin.h"

namespace zp::detail {

// What the head and body builders offer: pins per keyframe tie image points to points of the model's
// surface; a solve poses the model on each keyframe (and reshapes it) so that the pinned points project
// onto their image points; a texture can then be baked from the keyframe images. The camera is fixed at
// the origin looking along -z, one projection (to image pixels, y up) serves every keyframe, and each
// keyframe's model matrix places the model.
//
// pin, movePin, pinEnable and removePin throw InvalidArgumentException for a frame without pins or an
// index at or beyond pinsCount(keyframe).
class ZP_API Builder {
public:
    virtual ~Builder();

    virtual std::string serialize() const = 0;
    // False when the text cannot be read; fields read before the failure keep their new values.
    virtual bool deserialize(const std::string& text) = 0;

    virtual void setProjectionMat(const glm::mat4& projection) = 0;
    virtual glm::mat4 projectionMat() const = 0;
    // The model with its current shape, in model space.
    virtual Geo appliedArgsModel() const = 0;
    // Its points, mesh by mesh.
    virtual std::vector<glm::vec3> appliedArgsModelVertices() const = 0;
    // With 1 to 3 enabled pins poses this keyframe alone; with more fits the model to the pins of every
    // keyframe and poses them all. A frame outside the keyframe set or without enabled pins is left alone.
    virtual void solveForCurrentPins(int keyframe) = 0;
    // Back to the model's neutral shape.
    virtual void unmorph() = 0;

    virtual std::size_t pinsCount(int keyframe) const = 0;
    virtual Pin pin(int keyframe, std::size_t index) const = 0;
    // A pin on the front-most face under the image point; none when no face is there.
    virtual boost::optional<Pin> addPin(int keyframe, const glm::vec2& imagePoint) = 0;
    // Also enables the pin.
    virtual void movePin(int keyframe, std::size_t index, const glm::vec2& imagePoint) = 0;
    virtual void pinEnable(int keyframe, std::size_t index, bool enabled) = 0;
    virtual void removePin(int keyframe, std::size_t index) = 0;
    virtual void removePins(int keyframe) = 0;

    // Makes the frame a keyframe.
    virtual void setModelMat(int keyframe, const glm::mat4& model) = 0;
    virtual void centerModelMat(int keyframe) = 0;
    // The identity for a frame without a model matrix.
    virtual glm::mat4 modelMat(int keyframe) const = 0;
    virtual std::vector<int> keyframes() const = 0;
    virtual std::size_t keyframesCount() const = 0;
    // Takes the keyframe's model matrix and pins along.
    virtual void removeKeyframe(int keyframe) = 0;
    virtual void setKeyframe(int keyframe) = 0;

    // A rows x cols texture (four float channels) of the model's UVs from the images of the given
    // keyframes (frames[i] is the image of keyframes[i], y up as the projection); throws
    // InvalidArgumentException when the two lists differ in length.
    virtual cv::Mat_<cv::Vec4f> buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                             const std::vector<int>& keyframes, int rows, int cols,
                                             float faceAnglesAffection, float uvExpandPercents, bool backFaceCulling,
                                             bool equalizeBrightness, bool equalizeColour) const = 0;
};

}  // namespace zp::detail

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "zantrope_cpp/api.h"
#include "zantrope_cpp/geo.h"
#include "zantrope_cpp/pin.h"

namespace zp {

namespace detail {
class TackmarkImpl;
}

// Places a geometry on keyframes by pins, optionally estimating the focal length. The camera sits at the
// origin looking along -z; each keyframe's model matrix places the object in camera space, and one
// projection (to image pixels, y up) serves every keyframe. Pins are shared by all keyframes; at a
// keyframe a pin holds the position the user gave it there, or else follows the projection of its
// surface point.
//
// Operations that need the geometry throw AbsentGeoException ("the operation requires geo") without one;
// pin indices at or beyond pinsCount() throw InvalidArgumentException. Copies share one tool.
class ZP_API Tackmark {
public:
    Tackmark();

    void setGeo(const Geo& geo);
    Geo geo() const;

    void setProjectionMat(const glm::mat4& projection);
    glm::mat4 projectionMat() const;

    void setKeyframe(int keyframe);
    // Forgets the keyframe's model matrix as well.
    void removeKeyframe(int keyframe);
    std::vector<int> keyframes() const;
    std::size_t keyframesCount() const;

    // Makes the frame a keyframe.
    void setModelMat(int keyframe, const glm::mat4& model);
    // The identity for a frame without a model matrix.
    glm::mat4 modelMat(int keyframe) const;
    // Places the geometry's bounding box, centred, in front of the camera.
    void centerModelMat(int keyframe);

    // A pin on the front-most face under the image point, keyed at the keyframe; none when no face is
    // there. The keyframe set is not touched.
    boost::optional<Pin> addPin(int keyframe, const glm::vec2& imgPos);
    void movePin(int keyframe, std::size_t index, const glm::vec2& imgPos);
    void pinEnable(int keyframe, std::size_t index, bool enabled);
    void removePin(std::size_t index);
    void removePins();
    // Pins keyed at the keyframe go back to following the projection there.
    void springPinsBack(int keyframe);
    std::size_t pinsCount() const;
    Pin pin(int keyframe, std::size_t index) const;

    void setFocalLengthEstimation(bool estimate);
    // Solves the keyframe's model matrix from its enabled pins, and the focal length too when estimation
    // is on and at least four pins are enabled; makes the frame a keyframe.
    void solveForCurrentPins(int keyframe);

    // Everything but the geometry, as text; deserialize keeps the geometry and returns false for a text
    // it cannot read.
    std::string serialize() const;
    bool deserialize(const std::string& text);

private:
    std::shared_ptr<detail::TackmarkImpl> m_impl;
};

}  // namespace zp

/*
 * Declares the rigid-fit state: an optional geo, one projection matrix shared by all keyframes, a
 * model matrix per keyframe, the set of keyframes, the pins and a focal-estimation flag. Keyframes
 * and model matrices are kept apart: setModelMat adds a keyframe, while setKeyframe alone leaves
 * that frame's matrix at the identity. Pin indices are shared across keyframes, while pin
 * positions are read per keyframe through a projector.
 */
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "zantrope_cpp/detail/animated_pins_storage.h"
#include "zantrope_cpp/pin.h"

namespace zp::detail {

class TextIArchive;
class TextOArchive;

class TackmarkImpl {
public:
    TackmarkImpl() = default;

    // Takes the geo by move; until it is called, the operations that need geometry throw
    // AbsentGeoException.
    void setGeo(rg::Geo&& geo) { m_geo = std::move(geo); }
    const rg::Geo& geo() const;

    void setProjectionMat(const glm::mat4& projection) { m_projection = projection; }
    const glm::mat4& projectionMat() const { return m_projection; }
    // The keyframe argument is not used: one projection serves every keyframe.
    void setFocalLength(int keyframe, float focal);

    // Adding a keyframe that is already present changes nothing, since the keyframes form a set.
    void setKeyframe(int keyframe) { m_keyframes.insert(keyframe); }
    void removeKeyframe(int keyframe);
    // Ascending order, as the set keeps it.
    std::vector<int> keyframes() const { return {m_keyframes.begin(), m_keyframes.end()}; }
    std::size_t keyframesCount() const { return m_keyframes.size(); }
    void setModelMat(int keyframe, const glm::mat4& model);
    glm::mat4 modelMat(int keyframe) const;
    void centerModelMat(int keyframe);

    boost::optional<Pin> addPin(int keyframe, const glm::vec2& imgPos);
    void movePin(int keyframe, std::size_t index, const glm::vec2& imgPos);
    void pinEnable(int keyframe, std::size_t index, bool enabled);
    // Removes a pin by index from every keyframe at once, unlike move and enable, which take a
    // keyframe.
    void removePin(std::size_t index);
    void removePins() { m_pins.removePins(); }
    void springPinsBack(int keyframe) { m_pins.springPinsBack(keyframe); }
    std::size_t pinsCount() const { return m_pins.pinsCount(); }
    Pin pin(int keyframe, std::size_t index) const;

    void setFocalLengthEstimation(bool estimate) { m_estimateFocalLength = estimate; }
    bool focalLengthEstimation() const { return m_estimateFocalLength; }
    // Needs the geo; with fewer than four enabled pins the focal length stays as it was.
    void solveForCurrentPins(int keyframe);

    // Image position (pixels) of a surface point at the keyframe; a surface point naming missing points
    // sits at the model's origin.
    glm::vec2 project(int keyframe, const SurfacePoint& sp) const;
    // Valid while this object lives and is not changed.
    AnimatedPinsStorage::Projector getProjector(int keyframe) const;
    cn::scene::Mvp getMvp(int keyframe) const;

    std::string serialize() const;
    bool deserialize(const std::string& text);

    void save(TextOArchive& ar) const;
    void load(TextIArchive& ar, unsigned classVersion);

private:
    void checkPinIndex(std::size_t index) const;
    glm::vec3 modelPoint(const SurfacePoint& sp) const;

    AnimatedPinsStorage m_pins;
    // Identity until setProjectionMat; setFocalLength edits this one matrix in place.
    glm::mat4 m_projection{1.0f};
    std::map<int, glm::mat4> m_modelMats;
    std::set<int> m_keyframes;
    bool m_estimateFocalLength = false;
    // Empty until setGeo, and never written by save.
    boost::optional<rg::Geo> m_geo;
};

}  // namespace zp::detail

/*
 * Forwards each public Tackmark call to one detail::TackmarkImpl held by shared pointer, so copies
 * of a Tackmark act on the same pins, keyframes and matrices. Geometry is the only argument that
 * changes form on the way: setGeo converts it to the impl's form and geo() converts the impl's
 * copy back. Everything else, including matrices, pin data and text, passes through unchanged. The
 * rules on keyframes, pins, solving and the text form are therefore those of the impl.
 */
#include "zantrope_cpp/tackmark.h"

#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/detail/tackmark_impl.h"

namespace zp {

// Each default-constructed Tackmark gets its own impl. Copying copies only the shared pointer,
// which is why copies share one tool.
Tackmark::Tackmark() : m_impl(std::make_shared<detail::TackmarkImpl>()) {}

// The impl stores the converted geometry, so geo() below returns a new conversion of that copy
// rather than the object passed here.
void Tackmark::setGeo(const Geo& geo) { m_impl->setGeo(detail::convert(geo)); }
Geo Tackmark::geo() const { return detail::convert(m_impl->geo()); }

void Tackmark::setProjectionMat(const glm::mat4& projection) { m_impl->setProjectionMat(projection); }
glm::mat4 Tackmark::projectionMat() const { return m_impl->projectionMat(); }

void Tackmark::setKeyframe(int keyframe) { m_impl->setKeyframe(keyframe); }
void Tackmark::removeKeyframe(int keyframe) { m_impl->removeKeyframe(keyframe); }
std::vector<int> Tackmark::keyframes() const { return m_impl->keyframes(); }
std::size_t Tackmark::keyframesCount() const { return m_impl->keyframesCount(); }

void Tackmark::setModelMat(int keyframe, const glm::mat4& model) { m_impl->setModelMat(keyframe, model); }
glm::mat4 Tackmark::modelMat(int keyframe) const { return m_impl->modelMat(keyframe); }
void Tackmark::centerModelMat(int keyframe) { m_impl->centerModelMat(keyframe); }

boost::optional<Pin> Tackmark::addPin(int keyframe, const glm::vec2& imgPos) {
    return m_impl->addPin(keyframe, imgPos);
}
void Tackmark::movePin(int keyframe, std::size_t index, const glm::vec2& imgPos) {
    m_impl->movePin(keyframe, index, imgPos);
}
void Tackmark::pinEnable(int keyframe, std::size_t index, bool enabled) { m_impl->pinEnable(keyframe, index, enabled); }
void Tackmark::removePin(std::size_t index) { m_impl->removePin(index); }
void Tackmark::removePins() { m_impl->removePins(); }
void Tackmark::springPinsBack(int keyframe) { m_impl->springPinsBack(keyframe); }
std::size_t Tackmark::pinsCount() const { return m_impl->pinsCount(); }
Pin Tackmark::pin(int keyframe, std::size_t index) const { return m_impl->pin(keyframe, index); }

void Tackmark::setFocalLengthEstimation(bool estimate) { m_impl->setFocalLengthEstimation(estimate); }
// Whether the focal length is also solved depends on the flag last given to
// setFocalLengthEstimation.
void Tackmark::solveForCurrentPins(int keyframe) { m_impl->solveForCurrentPins(keyframe); }

// Only this pair reaches the text form; the geometry set above is kept by deserialize.
std::string Tackmark::serialize() const { return m_impl->serialize(); }
bool Tackmark::deserialize(const std::string& text) { return m_impl->deserialize(text); }

}  // namespace zp

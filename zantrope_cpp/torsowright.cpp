/*
 * Torsowright is a thin front for TorsowrightImpl. The constructor creates the one implementation
 * object that m_impl owns, which loads the body from a data folder, and every method forwards its
 * arguments and result to it unchanged. Errors reach the caller as the implementation throws them,
 * such as ModelLoadingException for a folder without the body file and InvalidArgumentException
 * for a bone index past the end.
 */
#include "zantrope_cpp/torsowright.h"

#include "zantrope_cpp/detail/torsowright_impl.h"

namespace zp {

using detail::TorsowrightImpl;

// Without a folder, the body loads from TorsowrightImpl::defaultDataPath().
Torsowright::Torsowright() : m_impl(new TorsowrightImpl(TorsowrightImpl::defaultDataPath())) {}
Torsowright::Torsowright(const std::string& dataPath) : m_impl(new TorsowrightImpl(dataPath)) {}
// Defaulted here, where TorsowrightImpl is a complete type, so destroying m_impl compiles against
// its full definition.
Torsowright::~Torsowright() = default;

std::string Torsowright::serialize() const { return m_impl->serialize(); }
bool Torsowright::deserialize(const std::string& text) { return m_impl->deserialize(text); }
void Torsowright::setProjectionMat(const glm::mat4& projection) { m_impl->setProjectionMat(projection); }
glm::mat4 Torsowright::projectionMat() const { return m_impl->projectionMat(); }
Geo Torsowright::appliedArgsModel() const { return m_impl->appliedArgsModel(); }
std::vector<glm::vec3> Torsowright::appliedArgsModelVertices() const { return m_impl->appliedArgsModelVertices(); }
void Torsowright::solveForCurrentPins(int keyframe) { m_impl->solveForCurrentPins(keyframe); }
void Torsowright::unmorph() { m_impl->unmorph(); }
std::size_t Torsowright::pinsCount(int keyframe) const { return m_impl->pinsCount(keyframe); }
Pin Torsowright::pin(int keyframe, std::size_t index) const { return m_impl->pin(keyframe, index); }
// An empty result means the image point found no place on the model; the tests treat an engaged
// result as a placed pin.
boost::optional<Pin> Torsowright::addPin(int keyframe, const glm::vec2& imagePoint) {
    return m_impl->addPin(keyframe, imagePoint);
}
void Torsowright::movePin(int keyframe, std::size_t index, const glm::vec2& imagePoint) {
    m_impl->movePin(keyframe, index, imagePoint);
}
void Torsowright::pinEnable(int keyframe, std::size_t index, bool enabled) {
    m_impl->pinEnable(keyframe, index, enabled);
}
// Pins are kept per keyframe here, so removing and counting both take a keyframe.
void Torsowright::removePin(int keyframe, std::size_t index) { m_impl->removePin(keyframe, index); }
void Torsowright::removePins(int keyframe) { m_impl->removePins(keyframe); }
void Torsowright::setModelMat(int keyframe, const glm::mat4& model) { m_impl->setModelMat(keyframe, model); }
void Torsowright::centerModelMat(int keyframe) { m_impl->centerModelMat(keyframe); }
glm::mat4 Torsowright::modelMat(int keyframe) const { return m_impl->modelMat(keyframe); }
std::vector<int> Torsowright::keyframes() const { return m_impl->keyframes(); }
std::size_t Torsowright::keyframesCount() const { return m_impl->keyframesCount(); }
void Torsowright::removeKeyframe(int keyframe) { m_impl->removeKeyframe(keyframe); }
void Torsowright::setKeyframe(int keyframe) { m_impl->setKeyframe(keyframe); }
cv::Mat_<cv::Vec4f> Torsowright::buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                              const std::vector<int>& keyframes, int rows, int cols,
                                              float faceAnglesAffection, float uvExpandPercents, bool backFaceCulling,
                                              bool equalizeBrightness, bool equalizeColour) const {
    return m_impl->buildTexture(frames, keyframes, rows, cols, faceAnglesAffection, uvExpandPercents, backFaceCulling,
                                equalizeBrightness, equalizeColour);
}

// boneMat and setBoneMat take indices below bonesCount(); the tests read a bone's unedited matrix
// as its offset from its parent.
std::size_t Torsowright::bonesCount() const { return m_impl->bonesCount(); }
glm::mat4 Torsowright::boneMat(std::size_t index) const { return m_impl->boneMat(index); }
void Torsowright::setBoneMat(std::size_t index, const glm::mat4& local) { m_impl->setBoneMat(index, local); }

}  // namespace zp

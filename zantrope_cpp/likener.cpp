/*
 * Forwards every call of the public Likener facade to the one LikenerImpl the object owns, and
 * adds no checks or state of its own. The static queries go to LikenerImpl's statics, so limits
 * and defaults are known before any Likener exists, including the constructor's default version
 * and data path. Pins, keyframes, model matrices, solving and texture baking all act on that
 * single implementation. The order in which those calls may be made, and what they do to one
 * another, is therefore decided entirely by LikenerImpl.
 */
#include "zantrope_cpp/likener.h"

#include "zantrope_cpp/detail/likener_impl.h"

namespace zp {

using detail::LikenerImpl;

double Likener::minRigidity() { return LikenerImpl::minRigidity(); }
double Likener::maxRigidity() { return LikenerImpl::maxRigidity(); }
double Likener::defaultRigidity() { return LikenerImpl::defaultRigidity(); }
int Likener::latestFaceVersion() { return LikenerImpl::latestFaceVersion(); }
std::string Likener::defaultFaceDataPath() { return LikenerImpl::defaultFaceDataPath(); }

// The implementation is built before the owner takes it. If that constructor throws, no Likener
// comes into being and the exception reaches the caller unchanged.
Likener::Likener(int faceModelVersion, const std::string& dataPath)
    : m_impl(new LikenerImpl(faceModelVersion, dataPath)) {}
// Defined here, where LikenerImpl is a complete type, rather than in the header.
Likener::~Likener() = default;

std::string Likener::serialize() const { return m_impl->serialize(); }
bool Likener::deserialize(const std::string& text) { return m_impl->deserialize(text); }
void Likener::setProjectionMat(const glm::mat4& projection) { m_impl->setProjectionMat(projection); }
glm::mat4 Likener::projectionMat() const { return m_impl->projectionMat(); }
Geo Likener::appliedArgsModel() const { return m_impl->appliedArgsModel(); }
std::vector<glm::vec3> Likener::appliedArgsModelVertices() const { return m_impl->appliedArgsModelVertices(); }
void Likener::solveForCurrentPins(int keyframe) { m_impl->solveForCurrentPins(keyframe); }
void Likener::unmorph() { m_impl->unmorph(); }
std::size_t Likener::pinsCount(int keyframe) const { return m_impl->pinsCount(keyframe); }
Pin Likener::pin(int keyframe, std::size_t index) const { return m_impl->pin(keyframe, index); }
// The result is empty when the implementation makes no pin for that image point. A pin that is
// made is returned by value, so later moves or enable changes to the stored pin do not reach it.
boost::optional<Pin> Likener::addPin(int keyframe, const glm::vec2& imagePoint) {
    return m_impl->addPin(keyframe, imagePoint);
}
void Likener::movePin(int keyframe, std::size_t index, const glm::vec2& imagePoint) {
    m_impl->movePin(keyframe, index, imagePoint);
}
void Likener::pinEnable(int keyframe, std::size_t index, bool enabled) { m_impl->pinEnable(keyframe, index, enabled); }
void Likener::removePin(int keyframe, std::size_t index) { m_impl->removePin(keyframe, index); }
void Likener::removePins(int keyframe) { m_impl->removePins(keyframe); }
void Likener::setModelMat(int keyframe, const glm::mat4& model) { m_impl->setModelMat(keyframe, model); }
void Likener::centerModelMat(int keyframe) { m_impl->centerModelMat(keyframe); }
glm::mat4 Likener::modelMat(int keyframe) const { return m_impl->modelMat(keyframe); }
std::vector<int> Likener::keyframes() const { return m_impl->keyframes(); }
std::size_t Likener::keyframesCount() const { return m_impl->keyframesCount(); }
void Likener::removeKeyframe(int keyframe) { m_impl->removeKeyframe(keyframe); }
void Likener::setKeyframe(int keyframe) { m_impl->setKeyframe(keyframe); }
// The nine arguments go through in their declared order. Two floats and three trailing flags sit
// side by side, so swapping two of them would still compile; keep the order in step whenever
// either signature changes.
cv::Mat_<cv::Vec4f> Likener::buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                          const std::vector<int>& keyframes, int rows, int cols,
                                          float faceAnglesAffection, float uvExpandPercents, bool backFaceCulling,
                                          bool equalizeBrightness, bool equalizeColour) const {
    return m_impl->buildTexture(frames, keyframes, rows, cols, faceAnglesAffection, uvExpandPercents, backFaceCulling,
                                equalizeBrightness, equalizeColour);
}

// This wrapper neither clamps nor checks the value. Validation, and how a manual value interacts
// with automatic rigidity, happen in LikenerImpl.
void Likener::setRigidity(double rigidity) { m_impl->setRigidity(rigidity); }
double Likener::currentRigidity() const { return m_impl->currentRigidity(); }
void Likener::setAutoRigidity(bool automatic) { m_impl->setAutoRigidity(automatic); }
bool Likener::autoRigidity() const { return m_impl->autoRigidity(); }
void Likener::setFocalLengthEstimation(bool estimate) { m_impl->setFocalLengthEstimation(estimate); }
bool Likener::focalLengthEstimation() const { return m_impl->focalLengthEstimation(); }
void Likener::selectUvSet(std::size_t index) { m_impl->selectUvSet(index); }
std::size_t Likener::selectedUvSet() const { return m_impl->selectedUvSet(); }
std::vector<std::string> Likener::uvSetsList() const { return m_impl->uvSetsList(); }
void Likener::setMask(std::size_t index, bool enabled) { m_impl->setMask(index, enabled); }
std::vector<bool> Likener::masks() const { return m_impl->masks(); }
std::vector<std::string> Likener::masksNames() const { return m_impl->masksNames(); }

}  // namespace zp

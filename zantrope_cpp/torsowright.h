#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zantrope_cpp/api.h"
#include "zantrope_cpp/builder.h"
#include "zantrope_cpp/impl_ptr.h"

namespace zp {

namespace detail {
class TorsowrightImpl;
}

// Builds a person's body pose from photographs: pins tie image points of keyframes to points of a rigged
// mean body ("mh_rigged_man.fbx" in the data folder); a solve with four or more enabled pins on a
// keyframe turns the body's bones to fit the pins of every keyframe.
class ZP_API Torsowright : public detail::Builder {
public:
    // From the face data folder, or from the given folder. Throws ModelLoadingException when the body
    // file cannot be loaded.
    Torsowright();
    explicit Torsowright(const std::string& dataPath);
    ~Torsowright() override;
    Torsowright(const Torsowright&) = delete;
    Torsowright& operator=(const Torsowright&) = delete;

    std::string serialize() const override;
    bool deserialize(const std::string& text) override;
    void setProjectionMat(const glm::mat4& projection) override;
    glm::mat4 projectionMat() const override;
    Geo appliedArgsModel() const override;
    std::vector<glm::vec3> appliedArgsModelVertices() const override;
    void solveForCurrentPins(int keyframe) override;
    void unmorph() override;
    std::size_t pinsCount(int keyframe) const override;
    Pin pin(int keyframe, std::size_t index) const override;
    boost::optional<Pin> addPin(int keyframe, const glm::vec2& imagePoint) override;
    void movePin(int keyframe, std::size_t index, const glm::vec2& imagePoint) override;
    void pinEnable(int keyframe, std::size_t index, bool enabled) override;
    void removePin(int keyframe, std::size_t index) override;
    void removePins(int keyframe) override;
    void setModelMat(int keyframe, const glm::mat4& model) override;
    void centerModelMat(int keyframe) override;
    glm::mat4 modelMat(int keyframe) const override;
    std::vector<int> keyframes() const override;
    std::size_t keyframesCount() const override;
    void removeKeyframe(int keyframe) override;
    void setKeyframe(int keyframe) override;
    cv::Mat_<cv::Vec4f> buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& frames, const std::vector<int>& keyframes,
                                     int rows, int cols, float faceAnglesAffection, float uvExpandPercents,
                                     bool backFaceCulling, bool equalizeBrightness, bool equalizeColour) const override;

    std::size_t bonesCount() const;
    // A bone's local transform; throws InvalidArgumentException for an index at or beyond bonesCount().
    glm::mat4 boneMat(std::size_t index) const;
    void setBoneMat(std::size_t index, const glm::mat4& local);

private:
    detail::UniqueImplPtr<detail::TorsowrightImpl> m_impl;
};

}  // namespace zp

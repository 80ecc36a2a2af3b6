#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zantrope_cpp/api.h"
#include "zantrope_cpp/builder.h"
#include "zantrope_cpp/impl_ptr.h"

namespace zp {

namespace detail {
class LikenerImpl;
}

// Builds a person's head from photographs: pins tie image points of keyframes to points of a parametric
// head model; a solve with four or more enabled pins on a keyframe poses the head on every keyframe and
// fits its identity arguments (and, on request, the focal length) to the pins of all keyframes.
class ZP_API Likener : public detail::Builder {
public:
    static double minRigidity();
    static double maxRigidity();
    static double defaultRigidity();
    static int latestFaceVersion();
    static std::string defaultFaceDataPath();

    // Throws ModelLoadingException for a version the model table lacks or head data that cannot be read.
    Likener(int faceModelVersion = latestFaceVersion(), const std::string& dataPath = defaultFaceDataPath());
    ~Likener() override;
    Likener(const Likener&) = delete;
    Likener& operator=(const Likener&) = delete;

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

    // How strongly the fit holds the head to plausible shapes; with automatic rigidity on, each fit
    // sets it from how large the head appears. Throws InvalidArgumentException for a value that is not
    // a finite positive number.
    void setRigidity(double rigidity);
    double currentRigidity() const;
    void setAutoRigidity(bool automatic);
    bool autoRigidity() const;
    void setFocalLengthEstimation(bool estimate);
    bool focalLengthEstimation() const;

    // An index at or beyond the number of UV sets changes nothing.
    void selectUvSet(std::size_t index);
    std::size_t selectedUvSet() const;
    std::vector<std::string> uvSetsList() const;

    // The model keeps the faces of the face masks whose flag is set. Throws InvalidArgumentException for
    // an index at or beyond the number of masks.
    void setMask(std::size_t index, bool enabled);
    std::vector<bool> masks() const;
    std::vector<std::string> masksNames() const;

private:
    detail::UniqueImplPtr<detail::LikenerImpl> m_impl;
};

}  // namespace zp

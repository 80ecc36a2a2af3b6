#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/face/key_frame_matchings.h"
#include "zantrope_cpp/builder.h"
#include "zantrope_cpp/detail/pins_storage.h"
#include "zantrope_cpp/detail/text_archive.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace zp::detail {

// Pins per keyframe, the projection, a model matrix per keyframe and the keyframe set, shared by the head
// and body builders; the model itself (its shape, its arguments and the fit to all keyframes) is theirs.
class BuilderImpl : public Builder {
public:
    BuilderImpl() = default;

    void setProjectionMat(const glm::mat4& projection) override { m_projection = projection; }
    glm::mat4 projectionMat() const override { return m_projection; }
    Geo appliedArgsModel() const override;
    std::vector<glm::vec3> appliedArgsModelVertices() const override;
    void solveForCurrentPins(int keyframe) override;

    std::size_t pinsCount(int keyframe) const override { return m_pins.pinsCount(keyframe); }
    Pin pin(int keyframe, std::size_t index) const override;
    boost::optional<Pin> addPin(int keyframe, const glm::vec2& imagePoint) override;
    void movePin(int keyframe, std::size_t index, const glm::vec2& imagePoint) override;
    void pinEnable(int keyframe, std::size_t index, bool enabled) override;
    void removePin(int keyframe, std::size_t index) override;
    void removePins(int keyframe) override { m_pins.removePins(keyframe); }

    void setModelMat(int keyframe, const glm::mat4& model) override;
    void centerModelMat(int keyframe) override;
    glm::mat4 modelMat(int keyframe) const override;
    std::vector<int> keyframes() const override { return {m_keyframes.begin(), m_keyframes.end()}; }
    std::size_t keyframesCount() const override { return m_keyframes.size(); }
    void removeKeyframe(int keyframe) override;
    void setKeyframe(int keyframe) override { m_keyframes.insert(keyframe); }

    cv::Mat_<cv::Vec4f> buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& frames, const std::vector<int>& keyframes,
                                     int rows, int cols, float faceAnglesAffection, float uvExpandPercents,
                                     bool backFaceCulling, bool equalizeBrightness, bool equalizeColour) const override;

    // The model with the current arguments applied, in model space.
    virtual const rg::Geo& appliedArgsModelRg() const = 0;
    // The current model arguments as text.
    virtual std::string currentArgs() const = 0;
    virtual bool setArgs(const std::string& text) = 0;
    // Fits the model to the matchings of all keyframes; one model matrix per keyframe, in their order.
    virtual std::vector<glm::mat4> solveForMatchings(const std::vector<mw::solver::KeyFrameMatchings>& keyframes,
                                                     std::size_t currentIndex) = 0;

    // The whole pin store as its archive text.
    bool setPins(const std::string& text) { return m_pins.deserialize(text); }
    std::string currentPins() const { return m_pins.serialize(); }
    // Sets the focal length (pixels), keeping the pixel aspect.
    void setFocalLength(float focal);

    cn::scene::Mvp kfMpv(int keyframe) const;
    // Matchings of the enabled pins of every keyframe that has any, ascending, with those keyframes in
    // usedKeyframes. A pin whose surface point names points the model lacks takes no part.
    std::vector<mw::solver::KeyFrameMatchings> loadMatchings(std::vector<int>& usedKeyframes) const;

    // The shared members inside the archive of a derived builder.
    void save(TextOArchive& ar) const;
    void load(TextIArchive& ar, unsigned classVersion);

private:
    void checkPin(int keyframe, std::size_t index) const;
    bool loadBuildTextureInputs(const std::vector<cv::Mat_<cv::Vec4f>>& frames, const std::vector<int>& keyframes,
                                unsigned long i, cv::Mat_<cv::Vec4f>& image, cn::scene::Mvp& mvp, rg::Geo& geo) const;

    PinsStorage m_pins;
    glm::mat4 m_projection{1.0f};
    std::map<int, glm::mat4> m_modelMats;
    std::set<int> m_keyframes;
};

// Replaces the store's arguments from a model-arguments text when it holds one finite value per argument of
// the store's model; otherwise returns false and keeps the store as it was, so that a text written for
// another model cannot feed a fit arguments it does not have.
bool replaceModelArgs(mw::tm::ModelArgsAnimatedStorage& store, const std::string& text);

// Writes the getter's text, or reads a text and hands it to the setter (whose answer is not used).
template <class Object, class Getter, class Setter>
void archiveProperty(TextOArchive& ar, const Object& object, Getter getter, Setter) {
    ar.writeString((object.*getter)());
}

template <class Object, class Getter, class Setter>
void archiveProperty(TextIArchive& ar, Object& object, Getter, Setter setter) {
    (object.*setter)(ar.readString());
}

}  // namespace zp::detail

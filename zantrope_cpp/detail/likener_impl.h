#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "face_core/model/face_model.h"
#include "rigged_geo/geo.h"
#include "zantrope_cpp/detail/builder_impl.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace zp::detail {

// The version row of the model table with that number; ModelLoadingException when the table lacks it.
mw::FaceModelVersion getFaceModelVersionOrThrowError(int version);

// Why a head-model version cannot be loaded: the build is older or newer than the version asked for.
std::string likenerCannotFindVersionSpecified(int version, int latestVersion);

class LikenerImpl : public BuilderImpl {
public:
    static double minRigidity() { return 0.001; }
    static double maxRigidity() { return 1000.0; }
    static double defaultRigidity() { return 1.0 / 600.0; }
    static int latestFaceVersion();
    static std::string defaultFaceDataPath();

    LikenerImpl(int faceModelVersion, const std::string& dataPath);

    std::string serialize() const override;
    bool deserialize(const std::string& text) override;
    void unmorph() override { m_args.clear(); }

    const rg::Geo& appliedArgsModelRg() const override;
    std::string currentArgs() const override;
    bool setArgs(const std::string& text) override { return replaceModelArgs(m_args, text); }
    std::vector<glm::mat4> solveForMatchings(const std::vector<mw::solver::KeyFrameMatchings>& keyframes,
                                             std::size_t currentIndex) override;

    void setRigidity(double rigidity);
    double currentRigidity() const { return m_rigidity; }
    void setAutoRigidity(bool automatic) { m_autoRigidity = automatic; }
    bool autoRigidity() const { return m_autoRigidity; }
    void setFocalLengthEstimation(bool estimate) { m_estimateFocalLength = estimate; }
    bool focalLengthEstimation() const { return m_estimateFocalLength; }

    void selectUvSet(std::size_t index);
    std::size_t selectedUvSet() const { return m_faceModel.currentSelectedUv(); }
    std::vector<std::string> uvSetsList() const { return m_faceModel.uvSetNames(); }

    void setMask(std::size_t index, bool enabled);
    const std::vector<bool>& masks() const { return m_masks; }
    std::vector<std::string> masksNames() const;

    // The identity arguments of the head, not animated.
    std::vector<double> modelArgs() const { return m_args.modelArgs(); }

    void save(TextOArchive& ar) const;
    void load(TextIArchive& ar, unsigned classVersion);

private:
    // The fit's residual scale; with automatic rigidity on it first sets the rigidity from how large
    // the head appears on the keyframes.
    double getResidualsScale(const std::vector<mw::solver::KeyFrameMatchings>& keyframes);

    mw::FaceModel m_faceModel;
    mw::tm::ModelArgsAnimatedStorage m_args;
    double m_rigidity = defaultRigidity();
    bool m_autoRigidity = true;
    bool m_estimateFocalLength = false;
    std::vector<bool> m_masks;
    mutable rg::Geo m_appliedArgsModel;
};

}  // namespace zp::detail

#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "face_core/model/lk_model.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "zantrope_cpp/detail/builder_impl.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace zp::detail {

class TorsowrightImpl : public BuilderImpl {
public:
    // The body file in a data folder.
    static constexpr const char* BODY_FILE_NAME = "mh_rigged_man.fbx";
    static constexpr std::size_t BODY_ARGS_COUNT = 100;

    static std::string defaultDataPath();

    explicit TorsowrightImpl(const std::string& dataPath);

    std::string serialize() const override;
    bool deserialize(const std::string& text) override;
    void unmorph() override;

    // The body posed by the stored bone transforms; the model arguments do not change it.
    const rg::Geo& appliedArgsModelRg() const override;
    std::string currentArgs() const override;
    bool setArgs(const std::string& text) override { return replaceModelArgs(m_args, text); }
    std::vector<glm::mat4> solveForMatchings(const std::vector<mw::solver::KeyFrameMatchings>& keyframes,
                                             std::size_t currentIndex) override;

    std::size_t bonesCount() const { return m_body.getBonesCount(); }
    glm::mat4 boneMat(std::size_t index) const;
    void setBoneMat(std::size_t index, const glm::mat4& local);

    void save(TextOArchive& ar) const;
    void load(TextIArchive& ar, unsigned classVersion);

private:
    void checkBone(std::size_t index) const;

    rg::SceneHolder m_body;
    mw::model::LKModel m_modifiers;
    mw::tm::ModelArgsAnimatedStorage m_args;
    std::vector<glm::mat4> m_boneTransforms;
    mutable rg::Geo m_appliedArgsModel;
};

// Offsets of the body's modifier model: every argument moves each point along x by its own x.
mw::model::LKModel loadBodyModifiers(const rg::Geo& body, std::size_t argsCount);

}  // namespace zp::detail

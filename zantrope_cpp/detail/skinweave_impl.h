/*
 * Declares the texture-building settings: each has a static default, a getter and a setter, and
 * the members start at those defaults. The size and float setters check their values in the source
 * file and throw InvalidArgumentException on bad input, while the flag setters accept any value.
 * buildTexture takes one geometry, 4-channel float frame, view matrix and projection matrix per
 * index.
 */
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "zantrope_cpp/geo.h"

namespace zp::detail {

class SkinweaveImpl {
public:
    SkinweaveImpl() = default;

    // First element 1920, second 1080; buildTexture passes them to the reprojector as second, then
    // first.
    static std::pair<std::size_t, std::size_t> defaultOutputTextureSize() { return {1920, 1080}; }
    static float defaultFaceAnglesAffection() { return 10.0f; }
    static float defaultUvExpandPercents() { return 0.0f; }
    static bool defaultBackFaceCulling() { return true; }
    static bool defaultEqualizeBrightness() { return false; }
    static bool defaultEqualizeColour() { return false; }

    std::pair<std::size_t, std::size_t> outputTextureSize() const { return m_outputTextureSize; }
    float faceAnglesAffection() const { return m_faceAnglesAffection; }
    float uvExpandPercents() const { return m_uvExpandPercents; }
    bool backFaceCulling() const { return m_backFaceCulling; }
    bool equalizeBrightness() const { return m_equalizeBrightness; }
    bool equalizeColour() const { return m_equalizeColour; }

    void setOutputTextureSize(const std::pair<std::size_t, std::size_t>& size);
    void setFaceAnglesAffection(float affection);
    void setUvExpandPercents(float percents);
    void setBackFaceCulling(bool cull) { m_backFaceCulling = cull; }
    void setEqualizeBrightness(bool equalize) { m_equalizeBrightness = equalize; }
    void setEqualizeColour(bool equalize) { m_equalizeColour = equalize; }

    // All four vectors must have the same length, otherwise InvalidArgumentException is thrown
    // before any work starts.
    cv::Mat_<cv::Vec4f> buildTexture(const std::vector<Geo>& geos, const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                     const std::vector<glm::mat4>& viewMats,
                                     const std::vector<glm::mat4>& projectionMats) const;

    // Space-separated text of all six settings; deserialize returns false on bad text and may
    // leave the settings partly updated.
    std::string serialize() const;
    bool deserialize(const std::string& text);

private:
    // Both elements must fit in int; the setter and deserialize refuse larger values.
    std::pair<std::size_t, std::size_t> m_outputTextureSize = defaultOutputTextureSize();
    float m_faceAnglesAffection = defaultFaceAnglesAffection();
    float m_uvExpandPercents = defaultUvExpandPercents();
    bool m_backFaceCulling = defaultBackFaceCulling();
    bool m_equalizeBrightness = defaultEqualizeBrightness();
    bool m_equalizeColour = defaultEqualizeColour();
};

}  // namespace zp::detail

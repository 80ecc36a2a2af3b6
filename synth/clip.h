#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "rigged_geo/geo.h"
#include "synth/camera_path.h"
#include "synth/renderer.h"

namespace synth {

// A whole synthetic clip: a textured box seen by a camera orbiting it. Everything follows from the
// settings, so two clips with equal settings give equal frames.
struct ClipSettings {
    int width = 320;
    int height = 240;
    std::size_t frames = 10;
    std::uint64_t seed = 1;
    glm::vec3 boxSize{1.6f, 1.2f, 0.9f};
    int textureSize = 768;
    float fovDegrees = 50.0f;
    OrbitSettings orbit{};
    RenderSettings render{};
};

class SyntheticClip {
public:
    explicit SyntheticClip(const ClipSettings& settings);

    std::size_t frameCount() const { return m_path.size(); }
    // Throws std::out_of_range for a frame outside the clip.
    cv::Mat frame(std::size_t i);

    const ClipSettings& settings() const { return m_settings; }
    const rg::Geo& geo() const { return m_geo; }
    const cv::Mat& texture() const { return m_texture; }
    const CameraPath& path() const { return m_path; }

private:
    ClipSettings m_settings;
    rg::Geo m_geo;
    cv::Mat m_texture;
    CameraPath m_path;
    Renderer m_renderer;
};

}  // namespace synth

#pragma once

// A textured box under a camera four units away, rendered and put through the detector's key-point
// stage: the frames that the detection tests match against each other.

#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "features/matching.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/renderer.h"

namespace feature_test {

class TexturedBox {
public:
    // A box of `size` centred at the origin, its faces covered by `texture`, seen in width x height frames.
    TexturedBox(const glm::vec3& size, cv::Mat texture, int width, int height);

    // The camera's view of the box turned by the Euler angles and moved by shift.
    cn::scene::Mvp viewAt(const glm::vec3& angles, const glm::vec3& shift) const;
    // The key points and descriptors of the frame the camera sees at mvp.
    features::detail::FrameData dataOf(const cn::scene::Mvp& mvp);

    const glm::vec3 size;
    const rg::Geo geo;

private:
    int m_width;
    int m_height;
    synth::Renderer m_renderer;
};

}  // namespace feature_test

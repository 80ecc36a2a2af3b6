/*
 * Builds the textured-box fixture from a box mesh, a camera four units away and a renderer. dataOf
 * renders the view and runs it through key-frame detection.
 */
#include "support/textured_box.h"

#include <utility>

#include "features/feature_calculator.h"
#include "math/geometry.h"
#include "support/textured_scene.h"
#include "synth/box_mesh.h"
#include "synth/texture.h"

namespace feature_test {

// The renderer is given geo, which is already constructed because it is declared before
// m_renderer.
TexturedBox::TexturedBox(const glm::vec3& boxSize, cv::Mat texture, int width, int height)
    : size(boxSize),
      geo(synth::makeBoxGeo(boxSize)),
      m_width(width),
      m_height(height),
      m_renderer(geo, std::move(texture), width, height) {}

cn::scene::Mvp TexturedBox::viewAt(const glm::vec3& angles, const glm::vec3& shift) const {
    return cameraAt(m_width, m_height, 4.0f, math::toMat4(angles, shift));
}

features::detail::FrameData TexturedBox::dataOf(const cn::scene::Mvp& mvp) {
    return features::detail::toFrameData(features::computeKeyFrameData(synth::toHostFrame(m_renderer.render(mvp)), {}));
}

}  // namespace feature_test

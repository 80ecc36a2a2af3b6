/*
 * Member initialisers run in declaration order, so the geometry and texture exist before the
 * renderer is given them. frame(i) renders frame i's MVP from the path, which throws for frames
 * outside it.
 */
#include "synth/clip.h"

#include "synth/box_mesh.h"
#include "synth/texture.h"

namespace synth {

SyntheticClip::SyntheticClip(const ClipSettings& settings)
    : m_settings(settings),
      m_geo(makeBoxGeo(settings.boxSize)),
      m_texture(makeTexture(settings.textureSize, settings.textureSize, settings.seed)),
      m_path(orbitPath(makeCamera(settings.width, settings.height, settings.fovDegrees), settings.frames, settings.seed,
                       settings.orbit)),
      m_renderer(m_geo, m_texture, settings.width, settings.height, settings.render) {}

cv::Mat SyntheticClip::frame(std::size_t i) { return m_renderer.render(m_path.mvp(i)); }

}  // namespace synth

/*
 * Forwards each call of the Skinweave facade to one owned SkinweaveImpl, which holds the six bake
 * settings, checks them, bakes and serializes; the wrapper adds nothing. The static defaults come
 * from SkinweaveImpl's statics and need no instance.
 */
#include "zantrope_cpp/skinweave.h"

#include "zantrope_cpp/detail/skinweave_impl.h"

namespace zp {

using detail::SkinweaveImpl;

// Copying is deleted, so each Skinweave owns the one implementation made here for its whole
// lifetime.
Skinweave::Skinweave() : m_impl(new SkinweaveImpl()) {}
// Defined here, where SkinweaveImpl is a complete type.
Skinweave::~Skinweave() = default;

std::pair<std::size_t, std::size_t> Skinweave::defaultOutputTextureSize() {
    return SkinweaveImpl::defaultOutputTextureSize();
}
float Skinweave::defaultFaceAnglesAffection() { return SkinweaveImpl::defaultFaceAnglesAffection(); }
float Skinweave::defaultUvExpandPercents() { return SkinweaveImpl::defaultUvExpandPercents(); }
bool Skinweave::defaultBackFaceCulling() { return SkinweaveImpl::defaultBackFaceCulling(); }
bool Skinweave::defaultEqualizeBrightness() { return SkinweaveImpl::defaultEqualizeBrightness(); }
bool Skinweave::defaultEqualizeColour() { return SkinweaveImpl::defaultEqualizeColour(); }

std::pair<std::size_t, std::size_t> Skinweave::outputTextureSize() const { return m_impl->outputTextureSize(); }
float Skinweave::faceAnglesAffection() const { return m_impl->faceAnglesAffection(); }
float Skinweave::uvExpandPercents() const { return m_impl->uvExpandPercents(); }
bool Skinweave::backFaceCulling() const { return m_impl->backFaceCulling(); }
bool Skinweave::equalizeBrightness() const { return m_impl->equalizeBrightness(); }
bool Skinweave::equalizeColour() const { return m_impl->equalizeColour(); }

// The pair is (width, height). Passing (rows, cols) in OpenCV's order would give a transposed
// texture size.
void Skinweave::setOutputTextureSize(const std::pair<std::size_t, std::size_t>& size) {
    m_impl->setOutputTextureSize(size);
}
void Skinweave::setFaceAnglesAffection(float affection) { m_impl->setFaceAnglesAffection(affection); }
void Skinweave::setUvExpandPercents(float percents) { m_impl->setUvExpandPercents(percents); }
void Skinweave::setBackFaceCulling(bool cull) { m_impl->setBackFaceCulling(cull); }
void Skinweave::setEqualizeBrightness(bool equalize) { m_impl->setEqualizeBrightness(equalize); }
void Skinweave::setEqualizeColour(bool equalize) { m_impl->setEqualizeColour(equalize); }

// The four lists pass through by reference, untouched, and their lengths are compared inside.
// Entry i of each list describes the same frame.
cv::Mat_<cv::Vec4f> Skinweave::buildTexture(const std::vector<Geo>& geos,
                                            const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                            const std::vector<glm::mat4>& viewMats,
                                            const std::vector<glm::mat4>& projectionMats) const {
    return m_impl->buildTexture(geos, frames, viewMats, projectionMats);
}

std::string Skinweave::serialize() const { return m_impl->serialize(); }
// On false, settings read before the bad field may already have changed. Keeping the earlier
// serialize() text allows them to be restored.
bool Skinweave::deserialize(const std::string& text) { return m_impl->deserialize(text); }

}  // namespace zp

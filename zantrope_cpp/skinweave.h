#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "zantrope_cpp/api.h"
#include "zantrope_cpp/geo.h"
#include "zantrope_cpp/impl_ptr.h"

namespace zp {

namespace detail {
class SkinweaveImpl;
}

// Bakes a texture of a model's UVs from frames, each with the model's geometry, a view matrix (world to
// camera) and a projection (camera to image pixels, y up). Six settings steer the bake.
class ZP_API Skinweave {
public:
    Skinweave();
    ~Skinweave();
    Skinweave(const Skinweave&) = delete;
    Skinweave& operator=(const Skinweave&) = delete;

    static std::pair<std::size_t, std::size_t> defaultOutputTextureSize();
    static float defaultFaceAnglesAffection();
    static float defaultUvExpandPercents();
    static bool defaultBackFaceCulling();
    static bool defaultEqualizeBrightness();
    static bool defaultEqualizeColour();

    // (width, height) in pixels.
    std::pair<std::size_t, std::size_t> outputTextureSize() const;
    // The exponent of |cos| of the angle between a face and the view ray that weighs a frame's pixels.
    float faceAnglesAffection() const;
    // How far, in percent of the texture's height, colours grow into texels no frame saw.
    float uvExpandPercents() const;
    bool backFaceCulling() const;
    bool equalizeBrightness() const;
    bool equalizeColour() const;

    // Throws InvalidArgumentException for a size beyond what an image can hold, or a negative or
    // non-finite number; nothing changes then.
    void setOutputTextureSize(const std::pair<std::size_t, std::size_t>& size);
    void setFaceAnglesAffection(float affection);
    void setUvExpandPercents(float percents);
    void setBackFaceCulling(bool cull);
    void setEqualizeBrightness(bool equalize);
    void setEqualizeColour(bool equalize);

    // One entry of each list per frame; throws InvalidArgumentException when the lists differ in length.
    cv::Mat_<cv::Vec4f> buildTexture(const std::vector<Geo>& geos, const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                     const std::vector<glm::mat4>& viewMats,
                                     const std::vector<glm::mat4>& projectionMats) const;

    // One line: "0 width height affection expansion culling brightness colour".
    std::string serialize() const;
    // False, with nothing changed, for a text of another format version; false, keeping what was read,
    // for a text that ends early or holds something else than the numbers due.
    bool deserialize(const std::string& text);

private:
    detail::UniqueImplPtr<detail::SkinweaveImpl> m_impl;
};

}  // namespace zp

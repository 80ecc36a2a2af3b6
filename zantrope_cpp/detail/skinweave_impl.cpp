/*
 * Holds the texture-building settings, checks each one as it is set, and hands them, with one
 * image, camera and geometry per frame, to texture_reproject::buildTexture. The settings also
 * round-trip through a space-separated text: format version, the two size elements, the two float
 * settings, then the three flags as 0 or 1. Both directions use the classic locale, so the decimal
 * separator does not depend on the host. Reading fails on a wrong version or on any field that is
 * missing or out of range.
 */
#include "zantrope_cpp/detail/skinweave_impl.h"

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "geo_processing/texture_reproject.h"
#include "utils/progress.h"
#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/exceptions.h"

namespace zp::detail {

namespace {

constexpr int SETTINGS_FORMAT_VERSION = 0;

// Each side must fit the int of an image's rows and columns.
void checkSize(const std::pair<std::size_t, std::size_t>& size) {
    // Both elements are cast to int when passed to the reprojector, so each must be at most
    // INT_MAX.
    const auto limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (size.first > limit || size.second > limit) {
        throw InvalidArgumentException("texture size " + std::to_string(size.first) + " x " +
                                       std::to_string(size.second) + " is too large");
    }
}

void checkNonNegative(const char* what, float value) {
    // NaN and infinities are refused as well as negatives; 0 itself is allowed.
    if (!std::isfinite(value) || value < 0.0f) {
        throw InvalidArgumentException(std::string(what) + " must be a finite number of at least 0");
    }
}

// A side read from a settings text: a non-negative integer that fits an image.
bool readSide(std::istream& in, std::size_t& side) {
    long long value = 0;
    // Read as long long so that a negative or oversized side is caught instead of wrapping; "-5"
    // or "3000000000" fails here.
    if (!(in >> value) || value < 0 || value > std::numeric_limits<int>::max()) {
        return false;
    }
    side = static_cast<std::size_t>(value);
    return true;
}

bool readSetting(std::istream& in, float& setting) {
    float value = 0.0f;
    if (!(in >> value) || !std::isfinite(value) || value < 0.0f) {
        return false;
    }
    setting = value;
    return true;
}

bool readFlag(std::istream& in, bool& flag) {
    bool value = false;
    // Without boolalpha, extraction into bool accepts only 0 or 1, which is what serialize writes.
    if (!(in >> value)) {
        return false;
    }
    flag = value;
    return true;
}

}  // namespace

void SkinweaveImpl::setOutputTextureSize(const std::pair<std::size_t, std::size_t>& size) {
    checkSize(size);
    m_outputTextureSize = size;
}

void SkinweaveImpl::setFaceAnglesAffection(float affection) {
    checkNonNegative("face angles affection", affection);
    m_faceAnglesAffection = affection;
}

void SkinweaveImpl::setUvExpandPercents(float percents) {
    checkNonNegative("uv expansion", percents);
    m_uvExpandPercents = percents;
}

cv::Mat_<cv::Vec4f> SkinweaveImpl::buildTexture(const std::vector<Geo>& geos,
                                                const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                                const std::vector<glm::mat4>& viewMats,
                                                const std::vector<glm::mat4>& projectionMats) const {
    // The loader indexes all four lists with the same i, so their lengths must match.
    if (frames.size() != geos.size() || viewMats.size() != geos.size() || projectionMats.size() != geos.size()) {
        throw InvalidArgumentException("buildTexture: the geometry, frame, view and projection lists differ in length");
    }
    utils::NoProgressCallback progress;
    cv::Mat_<cv::Vec4f> texture;
    // Called by the reprojector for each frame index: fills the image, a camera with an identity
    // model matrix, and the converted geometry, and always reports success.
    const auto loader = [&](unsigned long i, cv::Mat_<cv::Vec4f>& image, cn::scene::Mvp& mvp, rg::Geo& geo) {
        image = frames[i];
        mvp.model = glm::mat4(1.0f);
        mvp.view = viewMats[i];
        mvp.viewInverse = glm::inverse(viewMats[i]);
        mvp.projection = projectionMats[i];
        geo = convert(geos[i]);
        return true;
    };
    // The size's second element is passed before its first, the reverse of the order in which it
    // is stored.
    texture_reproject::buildTexture(geos.size(), static_cast<int>(m_outputTextureSize.second),
                                    static_cast<int>(m_outputTextureSize.first), m_faceAnglesAffection,
                                    m_uvExpandPercents, m_backFaceCulling, m_equalizeBrightness, m_equalizeColour,
                                    loader, texture, progress);
    return texture;
}

std::string SkinweaveImpl::serialize() const {
    std::ostringstream out;
    // The classic locale keeps the decimal point as '.', so deserialize can read the text back on
    // any host.
    out.imbue(std::locale::classic());
    out << SETTINGS_FORMAT_VERSION << ' ' << m_outputTextureSize.first << ' ' << m_outputTextureSize.second << ' '
        << m_faceAnglesAffection << ' ' << m_uvExpandPercents << ' ' << m_backFaceCulling << ' ' << m_equalizeBrightness
        << ' ' << m_equalizeColour;
    return out.str();
}

bool SkinweaveImpl::deserialize(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    int version = -1;
    // Only the single current format version is accepted.
    if (!(in >> version) || version != SETTINGS_FORMAT_VERSION) {
        return false;
    }
    // Fields are read in the order serialize writes them and reading stops at the first bad one;
    // fields read before it keep their new values, so a false return can leave the settings partly
    // replaced.
    return readSide(in, m_outputTextureSize.first) && readSide(in, m_outputTextureSize.second) &&
           readSetting(in, m_faceAnglesAffection) && readSetting(in, m_uvExpandPercents) &&
           readFlag(in, m_backFaceCulling) && readFlag(in, m_equalizeBrightness) && readFlag(in, m_equalizeColour);
}

}  // namespace zp::detail

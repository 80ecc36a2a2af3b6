#include "plugin/mw/tm/texture_loader.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <vector>

#include "DDImage/Iop.h"
#include "plugin/cn/image_loading.h"
#include "utils/blocking_file.h"

namespace mw::tm {

namespace {

// A face texture is a few thousand pixels a side; larger sizes are damage, and reading them would
// allocate from a broken header.
constexpr long MAX_PPM_SIDE = 16384;

// Skips white space, then reads a decimal number of at most 9 digits; false for anything else.
bool readHeaderNumber(std::istream& in, long& value) {
    int c = in.get();
    while (c != EOF && std::isspace(c)) c = in.get();
    if (c == EOF || !std::isdigit(c)) return false;
    value = 0;
    int digits = 0;
    while (c != EOF && std::isdigit(c)) {
        if (++digits > 9) return false;
        value = value * 10 + (c - '0');
        c = in.get();
    }
    // The character after the number is one white-space byte, which ends the header after the
    // maximum; put it back so that the caller decides.
    if (c != EOF) in.unget();
    return true;
}

}  // namespace

bool readPPM(const std::string& path, cv::Mat_<cv::Vec3f>& image) {
    std::ifstream in = utils::openInput(path, std::ios::binary);
    if (!in) return false;
    char magic[2] = {0, 0};
    if (!in.read(magic, 2) || magic[0] != 'P' || magic[1] != '6') return false;
    long width = 0, height = 0, maximum = 0;
    if (!readHeaderNumber(in, width) || !readHeaderNumber(in, height) || !readHeaderNumber(in, maximum)) return false;
    if (width <= 0 || height <= 0 || width > MAX_PPM_SIDE || height > MAX_PPM_SIDE || maximum != 255) return false;
    const int separator = in.get();
    if (separator == EOF || !std::isspace(separator)) return false;

    const std::streamoff start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    const std::streamoff bytes = static_cast<std::streamoff>(width) * height * 3;
    if (start < 0 || end - start < bytes) return false;
    in.seekg(start);
    std::vector<unsigned char> raster(static_cast<std::size_t>(bytes));
    if (!in.read(reinterpret_cast<char*>(raster.data()), bytes)) return false;

    cv::Mat_<cv::Vec3f> read(static_cast<int>(height), static_cast<int>(width));
    const float unit = 1.0f / 255.0f;
    for (int row = 0; row < read.rows; ++row) {
        // The file holds the top row first.
        const unsigned char* src = raster.data() + static_cast<std::size_t>(read.rows - 1 - row) * width * 3;
        cv::Vec3f* dst = read[row];
        for (int x = 0; x < read.cols; ++x, src += 3) dst[x] = cv::Vec3f(src[0] * unit, src[1] * unit, src[2] * unit);
    }
    image = read;
    return true;
}

TextureLoader::TextureLoader(const boost::shared_ptr<TextureLoaderI>& loader) : m_loader(loader) {}

DD::Image::Iop* TextureLoader::image() const { return dynamic_cast<DD::Image::Iop*>(m_loader->textureInput()); }

DD::Image::Hash TextureLoader::textureHash() const {
    DD::Image::Iop* iop = image();
    return iop ? iop->hash() : DD::Image::Hash(~std::uint64_t(0));
}

bool TextureLoader::isDefaultTextureInput() const { return m_loader->isDefaultTextureInput(); }

cv::Mat_<cv::Vec3f> TextureLoader::textureImage() const {
    cv::Mat_<cv::Vec3f> texture;
    if (isDefaultTextureInput()) {
        if (readPPM(m_loader->getDefaultTexturePath(), texture)) return texture;
    } else if (DD::Image::Iop* iop = image()) {
        if (cn::loadRgbMat(iop, texture)) return texture;
    }
    return cv::Mat_<cv::Vec3f>(1, 1, cv::Vec3f(0.0f, 1.0f, 0.0f));
}

}  // namespace mw::tm

#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <opencv2/core/mat.hpp>

#include "DDImage/Hash.h"

namespace DD {
namespace Image {
class Op;
class Iop;
}  // namespace Image
}  // namespace DD

namespace mw::tm {

// What a head node gives the loader of its model texture.
class TextureLoaderI {
public:
    virtual ~TextureLoaderI() = default;
    // The operator at the node's texture input ("tex").
    virtual DD::Image::Op* textureInput() const = 0;
    // The image file of the current face model's default texture.
    virtual std::string getDefaultTexturePath() = 0;
    // True when the default texture stands in for the input.
    virtual bool isDefaultTextureInput() const = 0;
};

// The texture drawn on a head in the viewer: the face model's default texture while nothing is
// connected, else the connected image, else one green pixel. Red, green, blue in channels 0 to 2;
// row 0 is the bottom of the picture.
class TextureLoader {
public:
    explicit TextureLoader(const boost::shared_ptr<TextureLoaderI>& loader);

    DD::Image::Iop* image() const;
    // The image's hash; all bits set without an image.
    DD::Image::Hash textureHash() const;
    bool isDefaultTextureInput() const;
    cv::Mat_<cv::Vec3f> textureImage() const;

private:
    boost::shared_ptr<TextureLoaderI> m_loader;
};

// Reads a binary 8-bit RGB PPM file ("P6", maximum 255, no comments) into a float image, rows
// flipped so that row 0 is the bottom row and each sample divided by 255. False, with image
// untouched, for anything else: a file that cannot be opened (or that a read would wait on, such as a
// FIFO), another magic or maximum, sizes that
// are not positive or beyond 16384 per side, a header that does not read, a raster shorter than
// announced.
bool readPPM(const std::string& path, cv::Mat_<cv::Vec3f>& image);

}  // namespace mw::tm

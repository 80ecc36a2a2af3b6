#pragma once

#include <boost/shared_ptr.hpp>

#include "DDImage/ConvertibleToIop.h"
#include "plugin/cn/image_input_i.h"

namespace DD {
namespace Image {
class Format;
class Iop;
}  // namespace Image
}  // namespace DD

// Lets the host show a node that makes geometry where it expects an image: the host puts the
// hidden operator "APSWithImageInputToImage" on the node, which passes on the node's background.
// warningsManager() stays with the node.
class ConvertibleToIopImpl : public DD::Image::ConvertibleToIop, public ImageInputI {
public:
    explicit ConvertibleToIopImpl(const boost::shared_ptr<ImageInputI>& imageInput);

    const char* conversionHelperNodeClass() const override;
    // The background's format; null when the background is no image.
    virtual const DD::Image::Format* convertibleFormat() const;
    virtual DD::Image::Iop* conversionPassThroughIop() const;

    DD::Image::Op* imageInput() const override;
    DD::Image::Op* imageInputAt(double t) const override;

private:
    boost::shared_ptr<ImageInputI> m_imageInput;
};

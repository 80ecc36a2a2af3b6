#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "DDImage/Hash.h"

namespace cv {
class Mat;
}

namespace cn::render {

class TextureHandleI {
public:
    virtual ~TextureHandleI() = default;
    // Three float channels, RGB, row 0 uploaded first.
    virtual cv::Mat textureImage() const = 0;
    virtual DD::Image::Hash textureHash() const = 0;
};

// A GL texture kept in step with its source: uploaded again only when the source's hash changes.
// Needs the GL context current at update and destruction.
class TextureHandle {
public:
    explicit TextureHandle(const boost::shared_ptr<TextureHandleI>& source);
    ~TextureHandle();
    TextureHandle(const TextureHandle&) = delete;
    TextureHandle& operator=(const TextureHandle&) = delete;

    void update();
    // 0 before the first update.
    unsigned int textureIdx() const { return m_texture ? *m_texture : 0u; }

private:
    boost::shared_ptr<TextureHandleI> m_source;
    boost::optional<DD::Image::Hash> m_hash;
    boost::optional<unsigned int> m_texture;
};

}  // namespace cn::render

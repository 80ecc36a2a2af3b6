/*
 * Keeps one GL texture name for the source's image. update() compares the source hash with the
 * last one seen, and only on a change does it fetch the image and upload it again as
 * linear-filtered, edge-clamped RGB float data. The name is generated on the first changed hash
 * and deleted with the handle.
 */
#include "plugin/cn/render/texture_handle.h"

#include <GL/gl.h>

#include <opencv2/core.hpp>

namespace cn::render {

TextureHandle::TextureHandle(const boost::shared_ptr<TextureHandleI>& source) : m_source(source) {}

TextureHandle::~TextureHandle() {
    if (m_texture) {
        GLuint name = *m_texture;
        glDeleteTextures(1, &name);
    }
}

void TextureHandle::update() {
    const DD::Image::Hash hash = m_source->textureHash();
    if (m_hash && *m_hash == hash) {
        return;
    }
    // The hash is stored before the image is checked, so an unusable image is not fetched again
    // until the hash changes.
    m_hash = hash;
    if (!m_texture) {
        GLuint name = 0;
        glGenTextures(1, &name);
        m_texture = name;
    }
    cv::Mat image = m_source->textureImage();
    // Anything but three float channels would be read past its end; such an image leaves the
    // texture as it was.
    if (image.empty() || image.type() != CV_32FC3) {
        return;
    }
    if (!image.isContinuous()) {
        // glTexImage2D reads rows packed end to end, so a view into a larger matrix is copied
        // first.
        image = image.clone();
    }
    glBindTexture(GL_TEXTURE_2D, *m_texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, image.cols, image.rows, 0, GL_RGB, GL_FLOAT, image.ptr());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace cn::render

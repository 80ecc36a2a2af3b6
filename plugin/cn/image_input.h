#pragma once

#include <boost/shared_ptr.hpp>
#include <opencv2/core/mat.hpp>

#include "DDImage/ChannelSet.h"
#include "DDImage/Hash.h"
#include "plugin/cn/image_input_i.h"

namespace DD {
namespace Image {
class Format;
class Iop;
}  // namespace Image
}  // namespace DD

// Reads a node's background image at the current frame or at any frame, as float RGB, float
// alpha or 8-bit grey prepared for analysis. Matrices keep the host's row order (row 0 is the
// bottom row). Pixel values outside [0, 1] are kept as loaded; they raise the node's warning
// "ABNORMAL_IMAGE_VALUES". Every call asks the node for the operator anew. When the input is no
// image operator, loads answer false, hashes are empty, formats null and frames 0.
class ImageInput {
public:
    explicit ImageInput(const boost::shared_ptr<ImageInputI>& input);

    DD::Image::Iop* image() const;
    DD::Image::Iop* imageAt(double t) const;
    void validate(bool forReal) const;
    // Read without validating.
    DD::Image::Hash hash() const;
    DD::Image::Hash hashAt(double t) const;
    const DD::Image::Format* imageFormat() const;
    const DD::Image::Format* imageFormatAt(double t) const;
    int inputFirstFrame() const;
    int inputLastFrame() const;

    // False when the host aborted the operator; the matrix is then untouched.
    bool loadBgRgbImage(cv::Mat_<cv::Vec<float, 3> >& image);
    bool loadBgRgbImageAt(double t, cv::Mat_<cv::Vec<float, 3> >& image);
    bool loadBGAlpfa(cv::Mat_<float>& alpha);
    bool loadBGAlpfaAt(double t, cv::Mat_<float>& alpha);
    // Grey of the given channels (red, green and blue weighted for luminance, renormalised over
    // those present; any other channel weighs nothing), equalised into 8 bits for analysis.
    bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, DD::Image::ChannelSet channels);
    bool loadBGGrayscaleEqualizedImageAt(double t, cv::Mat_<unsigned char>& image, DD::Image::ChannelSet channels);

    // The warning of values outside [0, 1], as the panel shows it.
    static const char* const ABNORMAL_IMAGE_VALUES_KEY;
    static const char* const ABNORMAL_IMAGE_VALUES_TEXT;
    // The warning of a grey image asked of channels without red, green or blue.
    static const char* const NO_GREY_CHANNELS_KEY;
    static const char* const NO_GREY_CHANNELS_TEXT;

private:
    bool loadRgbFrom(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 3> >& image);
    bool loadAlphaFrom(DD::Image::Iop* iop, cv::Mat_<float>& alpha);
    bool loadBGGrayscaleEqualizedImageFromIop(DD::Image::Iop* iop, cv::Mat_<unsigned char>& image,
                                              DD::Image::ChannelSet channels);
    template <class Mat>
    void checkImageValues(const Mat& image);

    boost::shared_ptr<ImageInputI> m_input;
};

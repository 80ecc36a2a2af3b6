/*
 * Reads a node's background image through ImageInputI, which supplies both the operator for a
 * frame and the node's warnings manager. Each accessor asks for the operator again and casts it to
 * Iop. The format and frame accessors validate the operator before reading, while the hash
 * accessors do not. Each loader passes a per-channel weight function to the loaders in
 * image_loading, then scans the result for out-of-range values. The grey loader also warns when
 * the chosen channels hold no colour, and it equalises the float grey into 8 bits, stopping if the
 * operator is cancelled.
 */
#include "plugin/cn/image_input.h"

#include "DDImage/Format.h"
#include "DDImage/Iop.h"
#include "math/image/preprocessing.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_loading.h"
#include "plugin/cn/warnings_manager.h"

namespace {

using DD::Image::Channel;

// Weight of each channel in the grey: red, green and blue take the luminance coefficients, and any
// other channel weighs 0.
float calcRgbCoef(Channel channel) {
    if (channel == cn::compat::CHANNEL_RED) return math::RGB_TO_GRAY_COEFFS.x;
    if (channel == cn::compat::CHANNEL_GREEN) return math::RGB_TO_GRAY_COEFFS.y;
    if (channel == cn::compat::CHANNEL_BLUE) return math::RGB_TO_GRAY_COEFFS.z;
    return 0;
}

// Weight for the alpha load: the single alpha channel is copied unscaled.
float const1(Channel) { return 1; }

// False for a set such as alpha alone, where every channel would weigh 0 under calcRgbCoef.
bool holdsColour(const DD::Image::ChannelSet& channels) {
    return channels.contains(cn::compat::CHANNEL_RED) || channels.contains(cn::compat::CHANNEL_GREEN) ||
           channels.contains(cn::compat::CHANNEL_BLUE);
}

}  // namespace

const char* const ImageInput::ABNORMAL_IMAGE_VALUES_KEY = "ABNORMAL_IMAGE_VALUES";
// The panel holds texts as the user reads them and escapes the line break where it meets Python.
const char* const ImageInput::ABNORMAL_IMAGE_VALUES_TEXT =
    "Some input pixel values are less than 0 or greater than 1.\nIt may decrease tracking quality";
const char* const ImageInput::NO_GREY_CHANNELS_KEY = "NO_GREY_CHANNELS";
const char* const ImageInput::NO_GREY_CHANNELS_TEXT =
    "The chosen channels hold no red, green or blue: no grey image can be made for tracking.";

ImageInput::ImageInput(const boost::shared_ptr<ImageInputI>& input) : m_input(input) {}

// The cast yields null when the input is not an image operator; every caller below checks for
// that.
DD::Image::Iop* ImageInput::image() const { return dynamic_cast<DD::Image::Iop*>(m_input->imageInput()); }

DD::Image::Iop* ImageInput::imageAt(double t) const { return dynamic_cast<DD::Image::Iop*>(m_input->imageInputAt(t)); }

// Does nothing when there is no image operator.
void ImageInput::validate(bool forReal) const {
    if (DD::Image::Iop* iop = image()) iop->validate(forReal);
}

DD::Image::Hash ImageInput::hash() const {
    const DD::Image::Iop* iop = image();
    // A default hash stands for "no image", so it differs from any image's hash only as far as
    // Hash defaults do.
    return iop ? iop->hash() : DD::Image::Hash();
}

DD::Image::Hash ImageInput::hashAt(double t) const {
    const DD::Image::Iop* iop = imageAt(t);
    return iop ? iop->hash() : DD::Image::Hash();
}

const DD::Image::Format* ImageInput::imageFormat() const {
    DD::Image::Iop* iop = image();
    if (!iop) return nullptr;
    // Validation comes before the format is read, so the format matches the operator's current
    // state.
    iop->validate(true);
    return &iop->format();
}

const DD::Image::Format* ImageInput::imageFormatAt(double t) const {
    DD::Image::Iop* iop = imageAt(t);
    if (!iop) return nullptr;
    iop->validate(true);
    return &iop->format();
}

int ImageInput::inputFirstFrame() const {
    DD::Image::Iop* iop = image();
    if (!iop) return 0;
    // The frame range is read only after validation.
    iop->validate(true);
    return iop->first_frame();
}

int ImageInput::inputLastFrame() const {
    DD::Image::Iop* iop = image();
    if (!iop) return 0;
    iop->validate(true);
    return iop->last_frame();
}

bool ImageInput::loadBgRgbImage(cv::Mat_<cv::Vec<float, 3> >& image) { return loadRgbFrom(this->image(), image); }

bool ImageInput::loadBgRgbImageAt(double t, cv::Mat_<cv::Vec<float, 3> >& image) {
    return loadRgbFrom(imageAt(t), image);
}

bool ImageInput::loadBGAlpfa(cv::Mat_<float>& alpha) { return loadAlphaFrom(image(), alpha); }

bool ImageInput::loadBGAlpfaAt(double t, cv::Mat_<float>& alpha) { return loadAlphaFrom(imageAt(t), alpha); }

bool ImageInput::loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, DD::Image::ChannelSet channels) {
    return loadBGGrayscaleEqualizedImageFromIop(this->image(), image, channels);
}

bool ImageInput::loadBGGrayscaleEqualizedImageAt(double t, cv::Mat_<unsigned char>& image,
                                                 DD::Image::ChannelSet channels) {
    return loadBGGrayscaleEqualizedImageFromIop(imageAt(t), image, channels);
}

bool ImageInput::loadRgbFrom(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 3> >& image) {
    if (!cn::loadRgbMat(iop, image)) return false;
    checkImageValues(image);
    return true;
}

bool ImageInput::loadAlphaFrom(DD::Image::Iop* iop, cv::Mat_<float>& alpha) {
    DD::Image::ChannelSet channels;
    channels += cn::compat::CHANNEL_ALPHA;
    // A one-channel set gives a one-channel float matrix.
    if (!cn::loadMat(iop, channels, const1, alpha)) return false;
    checkImageValues(alpha);
    return true;
}

bool ImageInput::loadBGGrayscaleEqualizedImageFromIop(DD::Image::Iop* iop, cv::Mat_<unsigned char>& image,
                                                      DD::Image::ChannelSet channels) {
    // Weighing nothing, such a set would give a grey of NaN; the loader refuses it, and the
    // user learns why on the panel.
    statusWarning(m_input->warningsManager(), !holdsColour(channels), NO_GREY_CHANNELS_KEY, NO_GREY_CHANNELS_TEXT);
    cv::Mat_<float> grey;
    // Red, green and blue are weighted by calcRgbCoef; a false return leaves the out-of-range
    // check and equalisation undone.
    if (!cn::loadMat(iop, channels, calcRgbCoef, grey)) return false;
    // The scan runs on the float grey, before it is equalised into 8 bits.
    checkImageValues(grey);
    // The user's cancel stops a large frame's preparation too; the frame then counts as not loaded.
    return math::preprocessForBetterPrecalc(grey, image, [iop] { return iop->cancelled(); });
}

template <class Mat>
void ImageInput::checkImageValues(const Mat& image) {
    // The warning is raised under the same key each time, and nothing here clears it when the
    // values are back in range.
    if (math::containsAbnormalValues(image))
        m_input->warningsManager().showWarning(ABNORMAL_IMAGE_VALUES_KEY, ABNORMAL_IMAGE_VALUES_TEXT, 0, false);
}
